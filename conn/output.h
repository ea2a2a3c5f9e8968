// Output to a connection, and the ways a connection ends: the soft close
// after a last reply, the close reported by the peer, the close after an
// error and the operator's kill.
#pragma once
#include <string_view>

// Sends `data` on a bare socket, waiting while it would block (at most 10 s);
// 1 sent, 0 failed (`err` gets the socket error, `sent` the bytes that left).
int SocketSendData(int sock, const char* data, long length, int* err = nullptr, long* sent = nullptr);
// Sends a reply (status line and any data that belongs to it, in one piece)
// to a slot. What the socket does not take at once is kept in the slot's
// output queue and sent on the next write notification, in order; the
// interpreter reads no further commands while the queue is not empty.
// Returns 0 or the socket error.
int cOut(int slot, int sock, std::string_view text);
// Sends what is queued for the slot; true when the queue is empty.
bool SlotFlush(int slot);
int sOut(int sock, std::string_view text);
int sOutNoprint(int sock, std::string_view text);

// How a connection ended, for the owners of what hangs on a slot.
enum class SlotEnd { PeerClosed, Error, Killed, Inactive, QuitTimeout };
// Called, in the order registered, before the socket of an ending slot is
// closed: the posting intake drops an unfinished posting, the host table
// takes out the caller's reader entry.
using SlotEndHook = void (*)(int slot, SlotEnd why);
void AddSlotEndHook(SlotEndHook fn);

// State 20 with a 2-second pacing timer: the tick closes the socket after the
// last reply had time to leave.
void SoftClose(int slot);
// Closing state with the given pacing timer (seconds).
void CloseAfter(int slot, int state, int seconds);
// The peer closed the connection.
void SlotClosed(int slot);
// A notification came in a state that does not expect it.
void ErrorClose(int slot);
// The operator's kill of a slot.
void KillSock(int slot);
// The inactivity countdown of a caller's slot ran out.
void InactiveClose(int slot);
// A closing slot's last reply had its time: the socket is shut down.
void QuitTimeoutClose(int slot);
