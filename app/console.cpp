// Console connections and the standard-input reader.
//
// Each line from a client becomes a command message (kMsgCommand with the
// command's number and a request id), so commands reach the dispatcher like
// every other event and are refused while a long operation runs.
#include "app/console.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <map>
#include <memory>
#include <thread>

#include "app/commands.h"
#include "core/messages.h"
#include "core/pump.h"
#include "core/question.h"
#include "platform/events.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace {

// -2 is no socket number, so it marks the terminal in requests and WriteTo without clashing with a
// client.
constexpr int kStdin = -2;  // pseudo socket of the terminal console

// A client stays open while outstanding is above 0, even after eof, so the replies to its last
// commands still reach it.
struct Client {
  std::string in;
  bool interactive = false;
  bool eof = false;
  int outstanding = 0;
};

int listen_fd = -1;
std::string sock_path;
std::map<int, Client> clients;
bool stdin_console = false;

struct Request {
  int fd;
  std::string args;
};
// Entries go in when a line becomes a command and leave in ConsoleCommandDone, whether the command
// ran or was refused.
std::map<long, Request> requests;
// Numbering starts at 1 because request 0 means an internal command.
long next_request = 1;
long running_request = 0;  // request whose command runs now

void WriteTo(int fd, const std::string& text) {
  if (fd == kStdin) {
    fwrite(text.data(), 1, text.size(), stdout);
    fflush(stdout);
    return;
  }
  size_t off = 0;
  int tries = 0;
  while (off < text.size()) {
    int err = 0;
    int n = plat::Send(fd, text.data() + off, text.size() - off, &err);
    if (n > 0) {
      off += size_t(n);
      continue;
    }
    // A full socket buffer is waited on 100 ms at a time, at most 20 times; any other send error
    // drops the rest of the text.
    if (err != plat::kWouldBlock || ++tries > 20) return;  // the operator's client is gone or stuck
    plat::WaitWritable(fd, 100);
  }
}

void CloseClient(int fd) {
  clients.erase(fd);
  plat::CloseSocket(fd);
}

void MaybeClose(int fd) {
  auto it = clients.find(fd);
  if (it != clients.end() && it->second.eof && it->second.outstanding == 0) CloseClient(fd);
}

// Each log line goes to the terminal console, to every interactive client and to the client whose
// request runs. Kind 1 gets the prefix "! " and kind 2 gets "* ".
void Sink(const char* text, int kind) {
  std::string t = text;
  if (kind == 1) t = "! " + t;
  if (kind == 2) t = "* " + t;
  if (stdin_console) WriteTo(kStdin, t);
  // -100 matches no client, so when no request runs only the interactive clients get the line.
  int reply_fd = -100;
  if (running_request) {
    auto r = requests.find(running_request);
    if (r != requests.end()) reply_fd = r->second.fd;
  }
  for (auto& [fd, c] : clients)
    if (c.interactive || fd == reply_fd) WriteTo(fd, t);
}

void HandleLine(int fd, std::string line) {
  // Terminal lines come with their line feed; a client may send CR LF.
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
    line.pop_back();
  if (line.empty()) return;
  // "interactive" is taken only from socket clients; the terminal always gets the log.
  if (fd != kStdin && line == "interactive") {
    clients[fd].interactive = true;
    WriteTo(fd, "Orvalt console. Type help for the commands.\r\n");
    return;
  }
  if (QuestionAnswer(line.c_str())) return;
  size_t sp = line.find(' ');
  std::string word = line.substr(0, sp);
  std::string args = sp == std::string::npos ? "" : line.substr(sp + 1);
  int id = CommandId(word);
  if (id == 0) {
    WriteTo(fd, "Unknown command: " + word + " (type help)\r\n");
    return;
  }
  // The command is not run here but posted, so it reaches the dispatcher in order and can be
  // refused as busy. The outstanding count keeps the socket open until the request is done.
  long req = next_request++;
  requests[req] = {fd, args};
  if (fd != kStdin) ++clients[fd].outstanding;
  plat::PostMsg(plat::kMsgCommand, uintptr_t(id), intptr_t(req));
}

void TakeLines(int fd, std::string& buf) {
  for (size_t nl; (nl = buf.find('\n')) != std::string::npos;) {
    std::string line = buf.substr(0, nl);
    buf.erase(0, nl + 1);
    HandleLine(fd, line);
  }
  // A partial line over 4096 bytes is thrown away whole.
  if (buf.size() > 4096) buf.clear();  // no command is that long
}

// Each line is copied to the heap and posted, and ConsoleMessage takes ownership and frees it. A
// line longer than the buffer arrives in pieces.
void StdinThread() {
  char line[4096];
  while (fgets(line, sizeof line, stdin)) plat::PostMsg(kMsgConsoleLine, 0, intptr_t(new std::string(line)));
}

}  // namespace

// A socket failure is logged, but the terminal console still starts; the result only tells whether
// the socket listens.
bool ConsoleStart() {
  SetLogSink(Sink);
  SetQuestionAnswerer({ConsoleInteractive, [](const std::string& text) { Sink(text.c_str(), 0); }});
  SetBusyRefusal(ConsoleRefuseBusy);
  sock_path = plat::PathIn(plat::Dir::Data, "console.sock");
  listen_fd = plat::ListenLocal(sock_path, kMsgConsoleListen);
  if (listen_fd < 0) eprint("Console: cannot listen on %s (%s)\r\n", sock_path.c_str(), std::strerror(errno));
  if (isatty(0)) {
    stdin_console = true;
    std::thread(StdinThread).detach();
  }
  return listen_fd >= 0;
}

void ConsoleStop() {
  for (auto it = clients.begin(); it != clients.end();) {
    plat::CloseSocket(it->first);
    it = clients.erase(it);
  }
  if (listen_fd >= 0) {
    plat::CloseSocket(listen_fd);
    listen_fd = -1;
    plat::RemoveFile(sock_path);
  }
  SetLogSink(nullptr);
  SetQuestionAnswerer({});
  SetBusyRefusal(nullptr);
}

// The terminal always counts; a socket client counts only while it is interactive and has not
// closed.
bool ConsoleInteractive() {
  if (stdin_console) return true;
  for (auto& [fd, c] : clients)
    if (c.interactive && !c.eof) return true;
  return false;
}

void ConsoleBroadcast(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string text = FormatText(fmt, ap);
  va_end(ap);
  Sink(text.c_str(), 0);
}

void ConsoleRefuseBusy(long req) {
  // The operator cannot start a second operation meanwhile.
  ConsoleReplyTo(req, "\aBusy: a long operation is running. Command refused.\r\n");
  // Finishing the refused request lowers outstanding, so a closed one-shot client can go.
  ConsoleCommandDone(req);
}

void ConsoleReplyTo(long req, const std::string& text) {
  auto r = requests.find(req);
  if (r == requests.end()) return;
  // A client that has meanwhile gone gets nothing; the request entry stays until
  // ConsoleCommandDone.
  if (r->second.fd == kStdin || clients.count(r->second.fd)) WriteTo(r->second.fd, text);
}

void ConsoleMessage(uint32_t msg, uintptr_t wparam, intptr_t lparam) {
  if (msg == kMsgConsoleLine) {
    std::unique_ptr<std::string> line(reinterpret_cast<std::string*>(lparam));
    HandleLine(kStdin, *line);
    return;
  }
  int fd = int(wparam);
  uint32_t ev = plat::EventOf(lparam);
  if (msg == kMsgConsoleListen) {
    int c = plat::Accept(fd, nullptr, nullptr);
    if (c >= 0) {
      clients[c] = Client{};
      plat::Watch(c, kMsgConsole, plat::kRead | plat::kClose);
    }
    return;
  }
  auto it = clients.find(fd);
  if (it == clients.end()) return;
  // A read of 0 bytes means the peer closed and is handled as a close event; a negative result is
  // left alone.
  if (ev & plat::kRead) {
    char buf[4096];
    int n = plat::Recv(fd, buf, sizeof buf);
    if (n > 0) {
      it->second.in.append(buf, size_t(n));
      TakeLines(fd, it->second.in);
    } else if (n == 0) {
      ev |= plat::kClose;
    }
  }
  if (ev & plat::kClose) {
    auto c = clients.find(fd);
    if (c == clients.end()) return;
    // An unterminated last line gets a line feed so it still runs as a command.
    if (!c->second.in.empty()) {
      std::string rest = c->second.in + "\n";
      c->second.in.clear();
      TakeLines(fd, rest);
    }
    // The client is looked up again after its lines ran, then marked eof. It closes now only if
    // none of its requests are outstanding.
    c = clients.find(fd);
    if (c == clients.end()) return;
    c->second.eof = true;
    MaybeClose(fd);
  }
}

// Runs the command of a request with its output going to the requesting client.
void ConsoleRun(long req, int id) {
  auto r = requests.find(req);
  // An unknown request runs with empty arguments.
  std::string args = r == requests.end() ? "" : r->second.args;
  // The previous running request is restored afterwards, so the replies of an enclosing run keep
  // their client.
  long prev = running_request;
  running_request = req;
  RunCommand(id, args, req);
  running_request = prev;
  ConsoleCommandDone(req);
}

void ConsoleCommandDone(long req) {
  auto r = requests.find(req);
  if (r == requests.end()) return;
  int fd = r->second.fd;
  requests.erase(r);
  auto c = clients.find(fd);
  if (c != clients.end()) {
    --c->second.outstanding;
    MaybeClose(fd);
  }
}
