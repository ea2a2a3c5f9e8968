// The blocking request connection to the community's root (log in there):
// its socket moves from the connecting family to the connected one.
#pragma once
#include <cstdint>

// 0 connecting, 1 connected, 2 failed.
extern int connect_status;
extern int ConSocket;

// Events of the request connection's message families (connecting,
// connected, and the answers of its name look-up).
void RequestMessage(uint32_t msg, uintptr_t wparam, intptr_t lparam);

// Opens the blocking request connection: looks the name up on the resolver
// thread and connects, pumping messages until each result is known (a "name:port" overrides `port`; port 0 is
// "portNntp"). 0 with *sock, 2 failed (logged).
int RequestOpen(const char* name, int port, int* sock);
// Shuts the connection down both ways and closes it; 1 after a shutdown error.
int RequestClose(int sock);
