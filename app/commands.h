// The operator commands of the main window, reached through the console.
#pragma once
#include <string>

#include "core/log.h"

// Number of the command named `word` (0 when unknown).
int CommandId(const std::string& word);
// Runs command `id`; `req` identifies the console request (0: internal).
void RunCommand(int id, const std::string& args, long req);

// Exit requests (also used by signals and the window-close path).
void OrderlyExit();  // after confirmation: save peers, close upstream, exit
void QuickExit();
// Saves the logged-in peer list, closes upstream sessions and sets the exit flags.
void ExitNow();

// A confirmation line to the console client of the running command (and the
// running log); text of several lines goes as it is.
void CommandReply(const char* fmt, ...) ORVALT_PRINTF(1, 2);
void CommandReplyText(const std::string& text);
// A host number from the host list, or 0 (the usage is replied).
int HostArg(const std::string& word, const char* usage);

// The verbs that choose groups (app/commands_groups.cpp).
void CmdGroups(const std::string& args);
void CmdSubscribe(const std::string& args);
void CmdUnsubscribe(const std::string& args);
void CmdHostGroups(const std::string& args);

// nzb FILE: read an NZB file and list its files (app/commands_nzb.cpp).
void CmdNzb(const std::string& args);
