// Time texts used everywhere: the network date of articles and state files,
// and the seconds counter.
#pragma once
#include <ctime>
#include <string>

// "dd Mon yyyy hh:mm:ss +hhmm" of the local time. A zone at or west of UTC
// (bias 0 or more) is written with "-", east of it with "+".
std::string CreateNetDate();
std::string NetDateOf(std::time_t t);
long GetSecTime();
// A new message-id of this installation, "<...@MyName.MyDomain>", from the
// current UTC time and a counter that wraps at 3600.
std::string CreateOwnMessageId();
