// Questions to the operator. Every question is logged with its title, its
// buttons and the answer given. The answer comes from an interactive console
// when one is attached and answers in time; otherwise the question's
// unattended default is taken: the choice that loses nothing.
// While a question waits, messages keep being handled (the tick, sockets).
#pragma once
#include <string>

enum Answer : int { kAnsOk = 1, kAnsCancel = 2, kAnsAbort = 3, kAnsRetry = 4, kAnsIgnore = 5, kAnsYes = 6, kAnsNo = 7 };
enum Buttons : int { kBtnOk, kBtnOkCancel, kBtnAbortRetryIgnore, kBtnYesNo, kBtnYesNoCancel };

int Ask(const char* text, const char* title, Buttons buttons, Answer unattended);
// A notice with an OK button only.
void Notify(const char* text, const char* title);

// Seconds an interactive console has to answer before the default is taken.
extern int question_timeout;

// Called by the console when an interactive operator typed a line while a
// question waits; returns true when the line was taken as the answer.
bool QuestionAnswer(const char* line);
bool QuestionPending();

// The operator's side (the console): whether someone can answer now, and
// how a question's text reaches them. Without one every question takes its
// unattended default.
struct QuestionAnswerer {
  bool (*interactive)() = nullptr;
  void (*show)(const std::string& text) = nullptr;
};
void SetQuestionAnswerer(QuestionAnswerer a);
