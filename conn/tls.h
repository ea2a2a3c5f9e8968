// Encrypted connections: a TLS session per slot on top of its non-blocking
// socket, and the receive and send calls every protocol uses for a slot
// (they fall back to the plain socket calls when the slot has no session).
//
// The session reads and writes the socket through memory buffers, so the
// socket keeps the notification rules of platform/events.h: every raw read
// goes through plat::Recv (re-arming read), every raw send through
// plat::Send (would-block arms write). Decrypted bytes can wait in the
// session after a read: SlotPending() says so, and the owner reads again
// without waiting for a socket event.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

// How a client session checks its server.
struct TlsClientOptions {
  std::string host;     // name (or address) the certificate must carry; sent as SNI when a name
  std::string ca_file;  // PEM file with further trusted CA certificates
  std::string pin;      // SHA-256 of the server's certificate (hex, ':' allowed): trusted by itself
  bool verify = true;   // false: no check at all
};

// Starts a client session on the slot's connected socket (cs[slot].sId). False
// with a reason in `error` (CA file unreadable, bad pin, no memory).
bool TlsStartClient(int slot, const TlsClientOptions& opt, std::string* error);

// Loads the listener's certificate chain and private key (PEM). False with a
// reason in `error`.
bool TlsServerInit(const std::string& cert_file, const std::string& key_file, std::string* error);
bool TlsServerReady();
// Starts a server session on the slot's accepted socket.
bool TlsStartServer(int slot, std::string* error);

// Moves the handshake on after a socket event: 1 done, 0 waiting for the
// socket, -1 failed with the reason in `error`.
int TlsHandshake(int slot, std::string* error);
// The slot has a session whose handshake is not done yet.
bool TlsHandshaking(int slot);
// The slot has a session.
bool TlsActive(int slot);
// "TLSv1.3 TLS_AES_256_GCM_SHA384" for an established session, else "".
std::string TlsDescribe(int slot);
// Frees the slot's session (the socket is the owner's).
void TlsEnd(int slot);

// recv/send for a slot, with the return and error conventions of plat::Recv
// and plat::Send. On a session the counts are of the decrypted stream; a
// send takes the whole buffer or nothing (would-block) once earlier output
// has left.
int SlotRecv(int slot, void* buf, size_t len, int* err = nullptr);
int SlotSend(int slot, const void* buf, size_t len, int* err = nullptr);
// plat::SendFile for a plain slot; on a session -1 with error 0, and the
// caller copies through its buffer.
int SlotSendFile(int slot, int in_fd, int64_t* offset, size_t count, int* err = nullptr);
// Sends all of `data`, waiting while the socket would block (at most 10 s),
// as SocketSendData does for a bare socket. 1 sent, 0 failed.
int SlotSendData(int slot, const char* data, long length, int* err = nullptr, long* sent = nullptr);
// Sends encrypted bytes a blocked socket did not take yet: true when none
// are left (or on a plain slot), false while the socket would block or after
// an error (`*err`).
bool TlsFlush(int slot, int* err = nullptr);
// Bytes received and not yet handed out wait in the slot's session.
bool SlotPending(int slot);
