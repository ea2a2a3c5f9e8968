// TLS for the session engine: the handshake runs between the connect and the
// greeting, inside the connect state (300) and its countdown.
#pragma once
#include <cstdint>

// After a successful connect: starts the handshake when the slot's host asks
// for TLS. True when the handshake owns the slot from here on: it reports the
// connect (or the failure) to the engine itself.
bool AsTlsBegin(int s);
// A socket event of an upstream slot; true when the handshake took it.
bool AsTlsEvent(int s, uint32_t ev, int err);
