// The listening sockets (NNTP, web pages, mail) and the admission of NNTP
// callers into the connection table, with the chain of refusals.
#pragma once
#include <cstdint>
#include <string>

// -1 while the listener is open, 0 otherwise.
extern int fsServ, fsWWW, fsSmtp, fsServTls;
extern int server_socket, www_socket, smtp_socket, server_tls_socket;

// 0 when the listeners started; otherwise `failure` (when given) receives a
// line naming the port that could not be opened and why.
int StartServer(std::string* failure = nullptr);
void StopServer();
// Socket messages of the NNTP family (listener and connections).
void ServerMessage(uint32_t msg, uintptr_t wparam, intptr_t lparam);
// Number of refused callers whose socket is still waiting to be closed.
int RefusedPending();
// A connection of ours that a peer takes over to read from us (sharing):
// admitted by the same rules as a caller of the listener, and set up as a
// caller's slot; false (logged) when the rules refuse it.
bool AdmitSharedConnection(int slot);
