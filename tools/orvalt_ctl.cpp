// orvalt-ctl: sends operator commands to the server running in the current
// directory and prints its replies.
//
//   orvalt-ctl COMMAND [ARGS...]   one command; exits when the reply is done
//   orvalt-ctl                     interactive: lines from standard input
//   orvalt-ctl -d DIR ...          the server's start directory is DIR
//
// The server listens on the Unix socket "console.sock" in its data folder
// (the [default] datadir setting of orvalt.ini, "data" when unset).
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace {

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) s.pop_back();
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return s.substr(i);
}

std::string DataDir(const std::string& start) {
  std::ifstream ini(start + "/orvalt.ini");
  std::string line, section, dir = "data";
  while (std::getline(ini, line)) {
    line = Trim(line);
    if (!line.empty() && line[0] == '[') {
      section = line;
      continue;
    }
    if (strncasecmp(section.c_str(), "[default]", 9) != 0) continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    if (strcasecmp(Trim(line.substr(0, eq)).c_str(), "datadir") == 0) {
      std::string v = Trim(line.substr(eq + 1));
      for (char& c : v)
        if (c == '\\') c = '/';
      if (!v.empty()) dir = v;
      break;
    }
  }
  return dir[0] == '/' ? dir : start + "/" + dir;
}

bool WriteAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = write(fd, s.data() + off, s.size() - off);
    if (n <= 0) return false;
    off += size_t(n);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string start = ".";
  int i = 1;
  if (i + 1 < argc && std::strcmp(argv[i], "-d") == 0) {
    start = argv[i + 1];
    i += 2;
  }
  std::string cmd;
  for (; i < argc; ++i) cmd += (cmd.empty() ? "" : " ") + std::string(argv[i]);

  std::string path = DataDir(start) + "/console.sock";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    std::fprintf(stderr, "orvalt-ctl: socket path too long: %s\n", path.c_str());
    return 2;
  }
  std::strcpy(addr.sun_path, path.c_str());
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::fprintf(stderr, "orvalt-ctl: no server running here (%s): %s\n", path.c_str(), std::strerror(errno));
    return 2;
  }

  if (!cmd.empty()) {
    if (!WriteAll(fd, cmd + "\n")) return 2;
    shutdown(fd, SHUT_WR);  // one command: the server closes after its reply
  }
  char buf[4096];
  bool in_open = cmd.empty();
  for (;;) {
    pollfd p[2] = {{fd, POLLIN, 0}, {0, POLLIN, 0}};
    int n = poll(p, in_open ? 2 : 1, -1);
    if (n < 0) break;
    if (p[0].revents) {
      ssize_t r = read(fd, buf, sizeof buf);
      if (r <= 0) break;
      fwrite(buf, 1, size_t(r), stdout);
      fflush(stdout);
    }
    if (in_open && p[1].revents) {
      ssize_t r = read(0, buf, sizeof buf);
      if (r <= 0) {
        shutdown(fd, SHUT_WR);
        in_open = false;
      } else if (!WriteAll(fd, std::string(buf, size_t(r)))) {
        break;
      }
    }
  }
  close(fd);
  return 0;
}
