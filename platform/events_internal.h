// Hooks between the socket operations (events_sockets.cpp) and the queue
// (events.cpp): each socket call tells the queue what it did, so that the
// one-shot notifications are re-armed exactly as the rules in events.h say.
#pragma once

namespace plat::detail {

void SocketOpened(int fd);                  // a new socket has this number: new generation
void SocketConnecting(int fd);              // non-blocking connect under way
void SocketConnectFailed(int fd, int err);  // connect refused at once: report as event
void SocketClosing(int fd);                 // forget it; queued events become stale
void ReadDone(int fd, int err);             // recv() was called (errno or 0)
void WriteDone(int fd, int err);            // send() was called (errno or 0)
void AcceptDone(int fd);                    // accept() was called on a listener

}  // namespace plat::detail
