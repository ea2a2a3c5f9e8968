// The upstream data path against a plain socket copy.
//
// A loopback server thread holds one long ARTICLE reply in memory (default
// 50 MB of 128-character lines, some dot-stuffed, behind a header with Path,
// Message-ID and Newsgroups) and sends it whole to every connection after its
// first command line. The engine receives it on an upstream slot through the
// real event queue: reads as the read-size rule allows, line assembly, the
// header checks, the Path rewrite and the writes to the article file. Beside
// it, in the same run and from the same server, a plain client reads the same
// bytes and writes them to a file, once with reads of 8192 bytes (the
// engine's largest read) and once with reads of 64 KB. Each is run three
// times, interleaved; the best time counts.
//
// Then the throttle: "down_speed" 4000 bytes/s, a reply of a few seconds'
// worth, and the rate achieved from the first paced read to the end.
//
// The same article also comes over TLS from a second server thread on the
// same loopback (OpenSSL on both ends, a throw-away self-signed P-256
// certificate, the client without a certificate check): the engine reads it
// through the slot's TLS session, and "ratio tls_vs_plain" is the plain
// engine time over the TLS engine time.
//
// Arguments: --mb=N (default 50). Ends with the lines
// "ratio datapath_vs_read VALUE" (against the 8192-byte plain read),
// "ratio tls_vs_plain VALUE" and "throttle_rate_vs_set VALUE".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "bench/loopback_server.h"
#include "conn/slots.h"
#include "conn/tls.h"
#include "core/messages.h"
#include "core/settings.h"
#include "core/tracked.h"
#include "platform/events.h"
#include "platform/paths.h"
#include "upstream/bodies/queue.h"
#include "upstream/headers/header_fetch.h"
#include "upstream/sessions/session.h"

namespace {

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Serves `reply` to every connection once its first line has come.
class Server : public bench::LoopbackServer {
 public:
  // With `tls`, every connection is served over TLS.
  explicit Server(const std::string* reply, SSL_CTX* tls = nullptr)
      : bench::LoopbackServer([reply, tls](int c) { tls ? ServeTls(c, tls, *reply) : ServePlain(c, *reply); }) {}

 private:
  static void ServePlain(int c, const std::string& reply) {
    char ch;
    while (read(c, &ch, 1) == 1 && ch != '\n') {
    }
    WriteAll(c, reply);
  }

  static void ServeTls(int c, SSL_CTX* tls, const std::string& reply) {
    SSL* ssl = SSL_new(tls);
    SSL_set_fd(ssl, c);
    if (SSL_accept(ssl) == 1) {
      char ch;
      while (SSL_read(ssl, &ch, 1) == 1 && ch != '\n') {
      }
      size_t done = 0;
      while (done < reply.size()) {
        size_t n = 0;
        if (SSL_write_ex(ssl, reply.data() + done, reply.size() - done, &n) != 1) break;
        done += n;
      }
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
  }
};

const std::string kHeader =
    "Path: up.example!not-for-mail\r\n"
    "From: bench <bench@example.com>\r\n"
    "Newsgroups: alt.bench,alt.other\r\n"
    "Subject: one long article\r\n"
    "Message-ID: <bench@example.com>\r\n"
    "\r\n";

std::string MakeReply(size_t bytes) {
  std::string r = "220 1 <bench@example.com> article\r\n" + kHeader;
  r.reserve(bytes + 256);
  std::string line(128, 'x');
  for (size_t i = 0; r.size() < bytes; ++i) {
    for (size_t k = 0; k < line.size(); ++k) line[k] = char('!' + (i * 7 + k) % 90);
    if (i % 97 == 0) line[0] = line[1] = '.';  // a dot-stuffed line now and then
    r += line;
    r += "\r\n";
  }
  r += ".\r\n";
  return r;
}

// A server context with a fresh self-signed P-256 certificate.
SSL_CTX* ServerContext() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("bench"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_sign(cert, key, EVP_sha256());
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!key || SSL_CTX_use_certificate(ctx, cert) != 1 || SSL_CTX_use_PrivateKey(ctx, key) != 1) {
    std::fprintf(stderr, "cannot make the TLS server context\n");
    std::exit(1);
  }
  X509_free(cert);
  EVP_PKEY_free(key);
  return ctx;
}

// The client handshake on slot 1, waiting on the socket between steps.
void Handshake(int fd) {
  TlsClientOptions opt;
  opt.verify = false;
  std::string why;
  if (!TlsStartClient(1, opt, &why)) {
    std::fprintf(stderr, "TLS start: %s\n", why.c_str());
    std::exit(1);
  }
  for (int r; (r = TlsHandshake(1, &why)) != 1;) {
    if (r < 0) {
      std::fprintf(stderr, "TLS handshake: %s\n", why.c_str());
      std::exit(1);
    }
    pollfd p{fd, POLLIN, 0};
    poll(&p, 1, 5000);
  }
}

// Slot 1 on a fresh connection, waiting for the reply to its ARTICLE.
void Order(const Server& srv, const std::string& file, bool tls = false) {
  int fd = srv.Connect();
  if (plat::Watch(fd, kMsgUpstream, plat::kRead | plat::kClose) != 0) std::exit(1);
  ResetSocket(1);
  cs[1].sUse = 1;
  cs[1].sMode = kSlotUpstream;
  cs[1].sAction = kAsDownload;
  cs[1].sId = fd;
  if (tls) Handshake(fd);
  cs[1].asHostName = "127.0.0.1";
  as[1].as_msgid = "<bench@example.com>";
  as[1].as_newsgroup = "alt.bench";
  as[1].as_problem = 0;
  cs[1].sTrafin = 0;
  cs[1].asFile = copen(file.c_str(), "wb");
  if (!cs[1].asFile) std::exit(1);
  asOut(1, "article <bench@example.com>\r\n");
  cs[1].asMode = kAsArticle;
}

// Delivers queued events to the engine until the article is in (kAsIdle);
// `paced` is called after each one.
template <class F>
bool Pump(F paced) {
  plat::Message m;
  while (cs[1].asMode != kAsIdle) {
    if (cs[1].sUse <= 0) return false;
    if (!plat::GetMessage(m, true, 5000)) return false;
    if (m.msg == kMsgUpstream || m.msg == plat::kMsgTimer) AsProc(m.msg, m.wparam, m.lparam);
    paced();
  }
  return true;
}

double EngineRun(const Server& srv, const std::string& file, bool tls = false) {
  auto t0 = Clock::now();
  Order(srv, file, tls);
  if (!Pump([] {})) {
    std::fprintf(stderr, "engine run did not finish\n");
    std::exit(1);
  }
  double t = Since(t0);
  CloseAllUpstream();
  return t;
}

// The throttle at 4000 bytes/s: rate from the first paced read to the end.
double ThrottleRun(const std::string& dir) {
  const long rate = 4000;
  const int seconds = 4;
  down_speed = rate;
  // The first read takes the ARTICLE reply at full size, the next one starts
  // pacing; after it `seconds` more reads of the set share end the article.
  std::string reply = "220 1 <bench@example.com> article\r\n" + kHeader;
  size_t total = 8192 + size_t(rate) * (seconds + 1);
  while (reply.size() + 3 < total) reply += std::string(std::min<size_t>(78, total - reply.size() - 5), 'y') + "\r\n";
  reply.resize(total - 3, 'y');
  reply.replace(reply.size() - 2, 2, "\r\n");
  reply += ".\r\n";
  Server srv(&reply);
  Order(srv, dir + "/throttle.txt");
  Clock::time_point t0;
  long bytes0 = -1;
  bool ok = Pump([&] {
    if (bytes0 < 0 && cs[1].sFlag != 0) {
      t0 = Clock::now();
      bytes0 = cs[1].sTrafin;
    }
  });
  double t = Since(t0);
  long bytes = cs[1].sTrafin - bytes0;
  CloseAllUpstream();
  down_speed = 0;
  if (!ok || bytes0 < 0) {
    std::fprintf(stderr, "throttled run did not finish\n");
    std::exit(1);
  }
  double achieved = double(bytes) / t;
  std::printf("throttle: %ld bytes in %.3f s after the first pause: %.0f B/s (set %ld B/s)\n", bytes, t, achieved,
              rate);
  return achieved / double(rate);
}

}  // namespace

int main(int argc, char** argv) {
  RegisterHeaderRuns();  // the owners the program registers at start-up
  RegisterBodyRuns();
  size_t mb = 50;
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--mb=", 5) == 0) mb = size_t(std::atol(argv[i] + 5));
  char t[] = "/tmp/orvalt-bench-upstream-XXXXXX";
  std::string dir = mkdtemp(t);
  plat::SetStartDir(dir);
  for (auto d : {plat::Dir::Data, plat::Dir::Server, plat::Dir::Temp, plat::Dir::Base, plat::Dir::Log})
    std::filesystem::create_directories(plat::DirPath(d));
  if (!plat::EventsInit()) return 1;
  ResetAllSockets();
  std::strcpy(MyName, "bench");
  down_speed = 0;

  const std::string reply = MakeReply(mb << 20);
  const double size_mb = double(reply.size()) / 1e6;
  // What the article file must hold: no status line, no final dot, own name in the Path.
  const size_t want = reply.size() - reply.find("\r\n") - 2 - 3 + std::strlen("bench-orvalt!");
  Server srv(&reply);
  SSL_CTX* tls_ctx = ServerContext();
  Server tls_srv(&reply, tls_ctx);
  const std::string art = dir + "/article.txt", plain = dir + "/plain.txt";
  double engine = 1e9, engine_tls = 1e9, read8 = 1e9, read64 = 1e9;
  auto check = [&](const char* what) {
    if (std::filesystem::file_size(art) != want || as[1].as_problem != 0) {
      std::fprintf(stderr, "%s: article file has %zu bytes, expected %zu (problem %d)\n", what,
                   size_t(std::filesystem::file_size(art)), want, as[1].as_problem);
      std::exit(1);
    }
    std::filesystem::remove(art);
  };
  for (int round = 0; round < 3; ++round) {
    engine = std::min(engine, EngineRun(srv, art));
    check("plain");
    engine_tls = std::min(engine_tls, EngineRun(tls_srv, art, true));
    check("tls");
    read8 = std::min(read8, srv.PlainFetch("article <bench@example.com>\r\n", plain, 8192));
    std::filesystem::remove(plain);
    read64 = std::min(read64, srv.PlainFetch("article <bench@example.com>\r\n", plain, 65536));
    std::filesystem::remove(plain);
  }
  std::printf("reply %.1f MB\n", size_mb);
  std::printf("engine data path   %7.3f s %8.1f MB/s\n", engine, size_mb / engine);
  std::printf("engine over TLS     %7.3f s %8.1f MB/s\n", engine_tls, size_mb / engine_tls);
  std::printf("plain read 8192    %7.3f s %8.1f MB/s\n", read8, size_mb / read8);
  std::printf("plain read 65536   %7.3f s %8.1f MB/s\n", read64, size_mb / read64);
  std::printf("ratio datapath_vs_read64k %.2f\n", read64 / engine);
  double throttle = ThrottleRun(dir);
  std::printf("ratio datapath_vs_read %.2f\n", read8 / engine);
  std::printf("ratio tls_vs_plain %.2f\n", engine / engine_tls);
  std::printf("throttle_rate_vs_set %.3f\n", throttle);
  plat::EventsShutdown();
  std::filesystem::remove_all(dir);
  return 0;
}
