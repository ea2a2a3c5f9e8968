// The listening sockets (NNTP, web pages, mail) and the admission of NNTP
// callers into the connection table, with the chain of refusals.
#pragma once
#include <cstdint>

// -1 while the listener is open, 0 otherwise.
extern int fsServ, fsWWW, fsSmtp, fsServTls;
extern int server_socket, www_socket, smtp_socket, server_tls_socket;

int StartServer();  // 0 when the listeners started
void StopServer();
// Socket messages of the NNTP family (listener and connections).
void ServerMessage(uint32_t msg, uintptr_t wparam, intptr_t lparam);
// Number of refused callers whose socket is still waiting to be closed.
int RefusedPending();
// A connection of ours that a peer takes over to read from us (sharing):
// admitted by the same rules as a caller of the listener, and set up as a
// caller's slot; false (logged) when the rules refuse it.
bool AdmitSharedConnection(int slot);
