// Message numbers of the main queue: socket families, timers and the
// program's own internal messages.
#pragma once
#include <cstdint>

enum : uint32_t {
  kMsgNntpListen = 1025,  // NNTP listening socket (accept)
  kMsgNntp = 1026,        // NNTP connection sockets
  kMsgWebListen = 1027,   // web-page listening socket
  kMsgWeb = 1028,         // web-page connection sockets
  kTimerTick = 1029,      // the one-second timer (a timer id, not a message)
  kMsgTlsListen = 1030,   // NNTPS listening socket (its callers come as kMsgNntp)
  kMsgIdent = 1031,       // completion of a reader identification
  kMsgSmtpListen = 1032,  // mail listening socket
  kMsgSmtp = 1033,        // mail connection sockets
  kMsgRequest = 1034,     // request connection while it connects
  kMsgRequest2 = 1035,    // request connection once connected
  kMsgUpstream = 1036,    // upstream connection sockets
  kMsgResolve = 1038,     // host-name resolution results
  kMsgResolve2 = 1039,
  kMsgRequestResolve = 1040,   // the request connection's name look-up: found
  kMsgRequestResolve2 = 1041,  // and failed
  // Internal messages of this build (the console and the signal thread).
  kMsgConsoleListen = 1100,
  kMsgConsole = 1101,
  kMsgSignal = 1102,       // wparam: signal number
  kMsgQuestion = 1103,     // an answer arrived for a pending question
  kMsgConsoleLine = 1104,  // a line typed on the terminal console
  kMsgUserLimit = 32767,   // user messages above this are ignored
};
