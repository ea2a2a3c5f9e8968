// The NNTP command interpreter of an admitted connection: greeting, reading
// command lines through the slot's line buffer, and dispatch.
//
// Reading: every read appends to the slot's line buffer (sTelnet); each
// complete line is executed in order. Lines stay buffered while the slot is
// not ready for commands (an article or overview transfer or a posting runs,
// or replies are still queued); whoever ends such a state calls NntpResume.
// A posting (state 3) takes its data from the front of sTelnet first.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

// One command line as the handlers see it.
struct NntpLine {
  std::string_view raw;   // the line as sent, without its line end
  std::string_view cmd;   // the same in lower case
  std::string_view word;  // the command word, lower case
  std::string_view args;  // the rest after the word and its blanks, as sent
};

using NntpHandler = void (*)(int slot, const NntpLine& line);

// The longest command line accepted, line end included.
constexpr size_t kNntpLineMax = 1000;

// First write notification in state 1.
void NntpGreeting(int slot);
// Read notification.
void NntpRead(int slot);
// Write notification in a command state: sends queued replies and goes on
// with buffered commands.
void NntpWritable(int slot);
// Executes the lines already buffered once the slot is ready for commands
// again (state 2 or 4, no queued replies).
void NntpResume(int slot);
// Interprets one command line (without its line end) on a slot in state 2 or 4.
void NntpCommand(int slot, std::string_view line);

// Reply helpers for handlers: the lower-case command line in "(%s)" replies.
void NntpReply(int slot, std::string_view text);
// Caller's text as a reply may echo it: control bytes become '?', and it is
// cut to the length of a command line.
std::string NntpEcho(std::string_view text);
