// TLS on upstream connections in process: the host settings from the
// "multi" files (TLS on by default for port 563) and their round trip through
// the editor, and an article arriving over TLS (OpenSSL's own server on the
// other end of a socket pair, the whole reply in one write, so the engine's
// 8 KB reads leave decrypted bytes in the session) ending up in the file
// byte for byte as over a plain socket.
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "conn/slots.h"
#include "conn/tls.h"
#include "core/messages.h"
#include "core/settings.h"
#include "core/tracked.h"
#include "platform/events.h"
#include "platform/paths.h"
#include "tests/support/start_folder.h"
#include "tests/upstream/host_table.h"
#include "upstream/sessions/hosts.h"
#include "upstream/sessions/session.h"

namespace {

using testsupport::ReadAll;
using testsupport::StartFolder;
using testsupport::WriteAll;

class HostTls : public ::testing::Test {
 protected:
  void SetUp() override {
    ClearHostTable();
    // Set again before every test so that no earlier test's value for the global port carries over
    // into these cases.
    portNntp = 119;
  }
  void TearDown() override { ClearHostTable(); }
  // The multi files are written into the Jobs folder, and the loader may also touch the Data and
  // Hosts folders, so all three are created fresh for each test.
  StartFolder folder_{{plat::Dir::Jobs, plat::Dir::Data, plat::Dir::Hosts}};
};

TEST_F(HostTls, SettingsFromTheMultiFiles) {
  struct Case {
    const char* body;
    int tls, verify;
    const char *ca, *pin;
  };
  // Verification defaults to on, and port 563 alone turns TLS on. An explicit tls=0 wins over the
  // port, and tls_verify=0 is the only case that turns verification off.
  const Case cases[] = {
      {"port=119\r\n", 0, 1, "", ""},
      {"port=563\r\n", 1, 1, "", ""},
      {"port=563\r\ntls=0\r\n", 0, 1, "", ""},
      {"port=8119\r\ntls=1\r\ntls_ca=/etc/ca.pem\r\n", 1, 1, "/etc/ca.pem", ""},
      {"port=443\r\ntls=1\r\ntls_pin=AB:CD\r\ntls_verify=0\r\n", 1, 0, "", "AB:CD"},
  };
  // Files are numbered multi1 to multi5 in case order. After the loop `file` is one past the last,
  // so f - 1 indexes the matching case.
  int file = 1;
  for (const Case& c : cases) {
    std::string n = std::to_string(file++);
    WriteAll(plat::PathIn(plat::Dir::Jobs, "multi" + n + ".ini"),
             "[default]\r\nserver=news" + n + ".example\r\n" + c.body);
  }
  LoadUsenetHosts();
  for (int f = 1; f < file; ++f) {
    const Case& c = cases[f - 1];
    // HostOfFile maps a file number to its host slot, and 0 means no host was loaded from that
    // file.
    int n = HostOfFile(f);
    ASSERT_NE(n, 0) << c.body;
    EXPECT_EQ(host[n].tls, c.tls) << c.body;
    EXPECT_EQ(host[n].tls_verify, c.verify) << c.body;
    EXPECT_EQ(host[n].tls_ca, c.ca) << c.body;
    EXPECT_EQ(host[n].tls_pin, c.pin) << c.body;
    // Written back by the editor and read again, nothing changes.
    MultiParams p;
    // Reading the parameters and writing them straight back must not change tls or the pin.
    ASSERT_EQ(GetMultiParameters(f, p), 0);
    ASSERT_EQ(PutMultiParameters(f, p), 0);
    EXPECT_EQ(host[n].tls, c.tls) << c.body;
    EXPECT_EQ(host[n].tls_pin, c.pin) << c.body;
  }
}

// A throw-away self-signed server certificate.
SSL_CTX* ServerContext() {
  // The key is an EC P-256 key, and the certificate is self-signed: subject and issuer are both
  // CN=up, and it is valid for one hour. The client below turns verification off, so this
  // certificate is accepted. The context takes its own references to the certificate and key, so
  // the local ones are freed before returning.
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("up"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_sign(cert, key, EVP_sha256());
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate(ctx, cert);
  SSL_CTX_use_PrivateKey(ctx, key);
  X509_free(cert);
  EVP_PKEY_free(key);
  return ctx;
}

class TlsData : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(plat::EventsInit());
    ResetAllSockets();
    std::strcpy(MyName, "me");
    // A rate of 0 gives full 8192-byte reads with no pause, so the long reply is never throttled
    // mid-test.
    down_speed = 0;
  }
  void TearDown() override {
    CloseAllUpstream();
    plat::EventsShutdown();
  }

  // The article file after `reply` came on slot 1, over TLS or not.
  std::string Receive(const std::string& reply, bool tls) {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    EXPECT_EQ(plat::Watch(sv[0], kMsgUpstream, plat::kRead | plat::kClose), 0);
    // Receive runs twice in one test, so slot 1 is cleared of the first run's state before it is
    // filled again.
    ResetSocket(1);
    cs[1].sUse = 1;
    cs[1].sMode = kSlotUpstream;
    cs[1].asMode = kAsArticle;
    cs[1].sId = sv[0];
    cs[1].asHostName = "up.example";
    as[1].as_msgid = "<a@b>";
    as[1].as_newsgroup = "alt.test";
    as[1].as_problem = 0;
    // The two runs use separate files, so the plain result is still there to compare with after
    // the TLS run.
    std::string path = folder_ / (tls ? "tls.txt" : "plain.txt");
    cs[1].asFile = copen(path.c_str(), "wb");
    // The server side needs its own thread: SSL_accept blocks until the client's handshake, which
    // the main thread drives. Either way the whole reply goes out in one write.
    std::thread peer([&] {
      if (!tls) {
        EXPECT_EQ(write(sv[1], reply.data(), reply.size()), ssize_t(reply.size()));
        return;
      }
      SSL_CTX* ctx = ServerContext();
      SSL* ssl = SSL_new(ctx);
      SSL_set_fd(ssl, sv[1]);
      if (SSL_accept(ssl) == 1) {
        size_t n = 0;
        EXPECT_EQ(SSL_write_ex(ssl, reply.data(), reply.size(), &n), 1);
      }
      SSL_free(ssl);
      SSL_CTX_free(ctx);
    });
    if (tls) {
      TlsClientOptions opt;
      opt.verify = false;
      std::string why;
      EXPECT_TRUE(TlsStartClient(1, opt, &why)) << why;
      // TlsHandshake returns 1 when done, 0 to try again and a negative value on failure. Between
      // tries, poll waits up to 5 s for the server's next bytes.
      for (int r; (r = TlsHandshake(1, &why)) != 1;) {
        EXPECT_EQ(r, 0) << why;
        if (r < 0) break;
        pollfd p{sv[0], POLLIN, 0};
        poll(&p, 1, 5000);
      }
    }
    plat::Message m;
    // This pumps the event queue until the slot leaves the article and data states, or until 5 s
    // pass without a message. Only upstream messages are handed to AsProc.
    while (cs[1].sUse > 0 && (cs[1].asMode == kAsArticle || cs[1].asMode == kAsData))
      if (!plat::GetMessage(m, true, 5000))
        break;
      else if (m.msg == kMsgUpstream)
        AsProc(m.msg, m.wparam, m.lparam);
    // Joined before the checks so the peer's write, and any expectation inside the thread, has
    // finished.
    peer.join();
    EXPECT_EQ(cs[1].asMode, kAsIdle);
    EXPECT_EQ(cs[1].sTrafin, long(reply.size()));  // decrypted bytes are counted
    CloseAllUpstream();
    close(sv[1]);
    return ReadAll(path);
  }

  StartFolder folder_;
};

TEST_F(TlsData, AnArticleOverTlsIsTheArticleOverPlain) {
  std::string reply =
      "220 1 <a@b> article\r\nPath: up!not-for-mail\r\nMessage-ID: <a@b>\r\nNewsgroups: alt.test\r\n\r\n";
  // This builds a reply of about 200000 bytes. Line i has i % 300 copies of one letter, and every
  // 50th line starts with "..", so i = 0 gives the line "..\r\n". Both runs must file these lines
  // the same way.
  for (int i = 0; reply.size() < 200000; ++i)
    reply += (i % 50 == 0 ? ".." : "") + std::string(size_t(i % 300), char('a' + i % 26)) + "\r\n";
  reply += ".\r\n";
  std::string plain = Receive(reply, false);
  // The lower bound keeps the final comparison from passing on two empty files.
  EXPECT_GT(plain.size(), 190000u);
  EXPECT_EQ(Receive(reply, true), plain);
}

}  // namespace
