// The question service.
#include "core/question.h"

#include <strings.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "core/log.h"
#include "core/pump.h"

// The timeout is read each time Ask starts waiting, so a change applies from the next question on.
int question_timeout = 120;

namespace {

const char* Name(int a) {
  // clang-format off
  switch (a) {
    case kAnsOk: return "OK";
    case kAnsCancel: return "Cancel";
    case kAnsAbort: return "Abort";
    case kAnsRetry: return "Retry";
    case kAnsIgnore: return "Ignore";
    case kAnsYes: return "Yes";
    case kAnsNo: return "No";
  }
  // clang-format on
  return "?";
}

const char* ButtonText(Buttons b) {
  // clang-format off
  switch (b) {
    case kBtnOk: return "OK";
    case kBtnOkCancel: return "OK/Cancel";
    case kBtnAbortRetryIgnore: return "Abort/Retry/Ignore";
    case kBtnYesNo: return "Yes/No";
    case kBtnYesNoCancel: return "Yes/No/Cancel";
  }
  // clang-format on
  return "";
}

// An answer must match one of the buttons shown; for kBtnYesNo, for example, "ok" is refused and
// the choices are shown again.
bool Allowed(Buttons b, int a) {
  // clang-format off
  switch (b) {
    case kBtnOk: return a == kAnsOk;
    case kBtnOkCancel: return a == kAnsOk || a == kAnsCancel;
    case kBtnAbortRetryIgnore: return a == kAnsAbort || a == kAnsRetry || a == kAnsIgnore;
    case kBtnYesNo: return a == kAnsYes || a == kAnsNo;
    case kBtnYesNoCancel: return a == kAnsYes || a == kAnsNo || a == kAnsCancel;
  }
  // clang-format on
  return false;
}

// Only one question waits at a time; a nested question while one waits
// takes its default at once.
bool waiting = false;
Buttons waiting_buttons = kBtnOk;
// 0 means no answer yet; the kAns values start at 1, so 0 can never be a real answer.
int given = 0;
QuestionAnswerer answerer;

// This is false when no answerer was set or it has no interactive callback.
bool Interactive() { return answerer.interactive && answerer.interactive(); }

void Show(const char* fmt, ...) ORVALT_PRINTF(1, 2);
void Show(const char* fmt, ...) {
  // Without a show callback the text is discarded, but Ask and Notify still log it.
  if (!answerer.show) return;
  va_list ap;
  va_start(ap, fmt);
  std::string text = FormatText(fmt, ap);
  va_end(ap);
  answerer.show(text);
}

std::string OneLine(const char* text) {
  std::string s;
  for (const char* p = text; *p; ++p) {
    // Carriage returns are dropped and line feeds become spaces, so "a\r\nb" becomes "a b".
    if (*p == '\r') continue;
    s += *p == '\n' ? ' ' : *p;
  }
  return s;
}

}  // namespace

void SetQuestionAnswerer(QuestionAnswerer a) { answerer = a; }

bool QuestionPending() { return waiting; }

bool QuestionAnswer(const char* line) {
  if (!waiting) return false;
  // Names are compared case-insensitively for every value from kAnsOk to kAnsNo, which relies on
  // the enum running contiguously from 1 to 7.
  for (int a = kAnsOk; a <= kAnsNo; ++a)
    if (::strcasecmp(line, Name(a)) == 0 && Allowed(waiting_buttons, a)) {
      given = a;
      return true;
    }
  Show("Answer one of: %s\r\n", ButtonText(waiting_buttons));
  // A refused line still returns true: the waiting question takes the line, and it keeps waiting.
  return true;
}

int Ask(const char* text, const char* title, Buttons buttons, Answer unattended) {
  std::string q = OneLine(text);
  print("Question [%s]: %s (%s)\r\n", title, q.c_str(), ButtonText(buttons));
  int answer = unattended;
  const char* how = "unattended default";
  // A question asked while another waits, for example from a handler run by Pump below, skips the
  // console and takes its default.
  if (!waiting && Interactive()) {
    waiting = true;
    waiting_buttons = buttons;
    given = 0;
    Show("? [%s] %s\r\n? Answer %s (default %s in %d s): ", title, q.c_str(), ButtonText(buttons), Name(unattended),
         question_timeout);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(question_timeout);
    while (given == 0 && std::chrono::steady_clock::now() < until && Interactive()) Pump(250);
    waiting = false;
    if (given) {
      answer = given;
      how = "operator";
    }
  }
  print("Answer [%s]: %s (%s)\r\n", title, Name(answer), how);
  return answer;
}

void Notify(const char* text, const char* title) {
  std::string q = OneLine(text);
  print("Notice [%s]: %s\r\n", title, q.c_str());
  Show("[%s] %s\r\n", title, q.c_str());
}
