// The listening sockets (NNTP, web pages, mail) and the admission of NNTP
// callers into the connection table, with the chain of refusals.
#pragma once
#include <cstdint>

// -1 while the listener is open, 0 otherwise.
extern int fsServ, fsWWW, fsSmtp;
extern int server_socket, www_socket, smtp_socket;

// StartServer, StopServer and ServerMessage are declared in core/subsystems.h.
// Number of refused callers whose socket is still waiting to be closed.
int RefusedPending();
