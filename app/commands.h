// The operator commands of the main window, reached through the console.
#pragma once
#include <string>

// Number of the command named `word` (0 when unknown).
int CommandId(const std::string& word);
// Runs command `id`; `req` identifies the console request (0: internal).
void RunCommand(int id, const std::string& args, long req);

// Exit requests (also used by signals and the window-close path).
void OrderlyExit();  // after confirmation: save peers, close upstream, exit
void QuickExit();
// Saves the logged-in peer list, closes upstream sessions and sets the exit flags.
void ExitNow();
