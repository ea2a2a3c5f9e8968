// TLS sessions per slot over memory buffers (see tls.h).
#include "conn/tls.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "conn/output.h"
#include "conn/slots.h"
#include "core/log.h"
#include "platform/events.h"

namespace {

// Size of the stack buffer that Fill reads the socket into, once per call.
constexpr size_t kRawRead = 32768;

// A slot has a session only while ssl is set; once SSL_set_bio has run, the SSL owns both memory
// BIOs.
struct Session {
  SSL* ssl = nullptr;
  BIO* in = nullptr;   // raw bytes from the socket, read by the session
  BIO* out = nullptr;  // encrypted bytes for the socket
  bool done = false;
  std::string pin;     // normalised pin, checked after the handshake
  // Bytes from queued_off to the end have not left yet; the string is cleared only once all of it
  // went out.
  std::string queued;  // encrypted bytes the socket did not take yet
  size_t queued_off = 0;
};

// Indexed by slot like the connection table; row 0 is never used.
Session sessions[kSlotArray];
// Client contexts by extra CA file ("" the system store only), kept for the
// life of the process (held through a pointer, so no destructor at exit
// drops them while a session may still use one).
auto& client_ctx = *new std::map<std::string, SSL_CTX*>;
// Replaced by each successful TlsServerInit. Sessions that already run keep the context they were
// created with, because OpenSSL counts its references.
SSL_CTX* server_ctx = nullptr;

bool ValidSlot(int slot) { return slot >= 1 && slot <= kMaxSlots; }

// Null for slot numbers out of range and for slots without a session; every public call below
// starts here.
Session* Of(int slot) { return ValidSlot(slot) && sessions[slot].ssl ? &sessions[slot] : nullptr; }

// The queued OpenSSL errors as one line (the queue is emptied).
std::string SslErrors() {
  // Each error taken from the queue is appended, so the queue is empty afterwards and cannot leak
  // into the next call's report.
  std::string text;
  while (unsigned long e = ERR_get_error()) {
    char b[256];
    ERR_error_string_n(e, b, sizeof b);
    if (!text.empty()) text += "; ";
    text += b;
  }
  return text.empty() ? "no further detail" : text;
}

// TLS 1.2 is the lowest version allowed. Partial writes let SSL_write_ex take part of a buffer,
// and a moving buffer lets a write be retried from another address, as happens when sOutQ is
// erased between tries.
SSL_CTX* NewContext(const SSL_METHOD* method) {
  SSL_CTX* ctx = SSL_CTX_new(method);
  if (!ctx) return nullptr;
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  return ctx;
}

SSL_CTX* ClientContext(const std::string& ca_file, std::string* error) {
  // One context per CA file name. A failed load is not cached, so the next call tries again.
  if (auto it = client_ctx.find(ca_file); it != client_ctx.end()) return it->second;
  SSL_CTX* ctx = NewContext(TLS_client_method());
  if (!ctx) {
    *error = "cannot create a TLS context: " + SslErrors();
    return nullptr;
  }
  SSL_CTX_set_default_verify_paths(ctx);
  // The system store is always loaded; an extra CA file is added on top of it.
  if (!ca_file.empty() && SSL_CTX_load_verify_locations(ctx, ca_file.c_str(), nullptr) != 1) {
    *error = "cannot load the CA file " + ca_file + ": " + SslErrors();
    SSL_CTX_free(ctx);
    return nullptr;
  }
  client_ctx[ca_file] = ctx;
  return ctx;
}

// Lower-case hex without separators; "" when `pin` is not 64 hex digits.
std::string NormalPin(const std::string& pin) {
  // Example: "AB:CD 12…" becomes "abcd12…". Any other character makes the pin invalid, and only 64
  // digits (a SHA-256 digest) pass.
  std::string hex;
  for (char c : pin) {
    if (c == ':' || c == ' ') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) return "";
    hex += char(std::tolower(static_cast<unsigned char>(c)));
  }
  return hex.size() == 64 ? hex : "";
}

// SHA-256 of the peer certificate as lower-case hex without separators, the same form NormalPin
// gives, so the two compare as strings. It is "" when there is no certificate or the digest fails.
std::string PeerFingerprint(SSL* ssl) {
  X509* cert = SSL_get1_peer_certificate(ssl);
  if (!cert) return "";
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  std::string hex;
  if (X509_digest(cert, EVP_sha256(), md, &len) == 1) {
    static const char kDigits[] = "0123456789abcdef";
    for (unsigned int i = 0; i < len; ++i) hex += kDigits[md[i] >> 4], hex += kDigits[md[i] & 15];
  }
  X509_free(cert);
  return hex;
}

// The pin alone decides: the chain and the name are not looked at.
int AcceptAny(int, X509_STORE_CTX*) { return 1; }

// Any earlier session of the slot is ended first. On failure the parts already made are freed and
// the row reset, so the slot has no session afterwards.
bool NewSession(int slot, SSL_CTX* ctx, std::string* error) {
  TlsEnd(slot);
  Session& t = sessions[slot];
  t.ssl = SSL_new(ctx);
  t.in = BIO_new(BIO_s_mem());
  t.out = BIO_new(BIO_s_mem());
  if (!t.ssl || !t.in || !t.out) {
    *error = "cannot create a TLS session: " + SslErrors();
    if (t.ssl) SSL_free(t.ssl);
    BIO_free(t.in);
    BIO_free(t.out);
    t = Session();
    return false;
  }
  // With -1, an empty input BIO makes OpenSSL report WANT_READ instead of end of stream, which
  // drives the Fill loops below.
  BIO_set_mem_eof_return(t.in, -1);  // empty means "wait for the socket", not end of stream
  SSL_set_bio(t.ssl, t.in, t.out);
  return true;
}

// Moves what the session wrote into the send queue and sends as much as the
// socket takes. False on a socket error other than would-block.
bool Drain(int slot, Session& t, int* err) {
  char b[16384];
  // Everything the session wrote is moved to the send queue first, so the output BIO is empty even
  // when the socket takes nothing.
  for (int n; (n = BIO_read(t.out, b, sizeof b)) > 0;) t.queued.append(b, size_t(n));
  while (t.queued_off < t.queued.size()) {
    int e = 0;
    int n = plat::Send(cs[slot].sId, t.queued.data() + t.queued_off, t.queued.size() - t.queued_off, &e);
    if (n <= 0) {
      if (err) *err = e;
      // Would-block counts as success: the bytes stay queued for a later Drain. `err` is set only
      // when a send fails.
      return e == plat::kWouldBlock;
    }
    t.queued_off += size_t(n);
  }
  t.queued.clear();
  t.queued_off = 0;
  return true;
}

bool Queued(const Session& t) { return t.queued_off < t.queued.size(); }

// Reads once from the socket into the session: >0 bytes, 0 peer closed,
// -1 with `*err`.
int Fill(int slot, Session& t, int* err) {
  char raw[kRawRead];
  int n = plat::Recv(cs[slot].sId, raw, sizeof raw, err);
  // Only what recv returned is written to the session; errors and a close leave the input BIO
  // unchanged.
  if (n > 0) BIO_write(t.in, raw, n);
  return n;
}

}  // namespace

bool TlsStartClient(int slot, const TlsClientOptions& opt, std::string* error) {
  std::string pin;
  // A pin that is given but malformed is an error; it never falls back to no checking.
  if (!opt.pin.empty() && (pin = NormalPin(opt.pin)).empty()) {
    *error = "the pinned fingerprint is not 64 hex digits";
    return false;
  }
  // With a pin, or without verification, the context is the one for the system store alone,
  // because the CA file plays no part in that check.
  SSL_CTX* ctx = ClientContext(opt.verify && pin.empty() ? opt.ca_file : "", error);
  if (!ctx || !NewSession(slot, ctx, error)) return false;
  Session& t = sessions[slot];
  SSL* ssl = t.ssl;
  unsigned char addr[16];
  bool is_address = inet_pton(AF_INET, opt.host.c_str(), addr) == 1 || inet_pton(AF_INET6, opt.host.c_str(), addr) == 1;
  // SNI is sent only for a host name, never for an IPv4 or IPv6 literal.
  if (!is_address && !opt.host.empty()) SSL_set_tlsext_host_name(ssl, opt.host.c_str());
  // Three modes: with a pin, every chain is accepted and the fingerprint is checked after the
  // handshake; without verification, nothing is checked; otherwise the chain is verified and so is
  // the host name or IP address.
  if (!pin.empty()) {
    SSL_set_verify(ssl, SSL_VERIFY_PEER, AcceptAny);
    t.pin = pin;
  } else if (!opt.verify) {
    SSL_set_verify(ssl, SSL_VERIFY_NONE, nullptr);
  } else {
    SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    int ok = is_address ? X509_VERIFY_PARAM_set1_ip_asc(param, opt.host.c_str())
                        : X509_VERIFY_PARAM_set1_host(param, opt.host.c_str(), 0);
    if (ok != 1) {
      *error = "cannot set the name to check (" + opt.host + ")";
      TlsEnd(slot);
      return false;
    }
  }
  // Nothing is sent yet; the first TlsHandshake call produces the ClientHello.
  SSL_set_connect_state(ssl);
  return true;
}

bool TlsServerInit(const std::string& cert_file, const std::string& key_file, std::string* error) {
  SSL_CTX* ctx = NewContext(TLS_server_method());
  if (!ctx) {
    *error = "cannot create a TLS context: " + SslErrors();
    return false;
  }
  // Certificate, key and the match between them are checked in turn. The first failure frees the
  // new context and leaves any server_ctx already loaded in place.
  if (SSL_CTX_use_certificate_chain_file(ctx, cert_file.c_str()) != 1) {
    *error = "cannot load the certificate " + cert_file + ": " + SslErrors();
  } else if (SSL_CTX_use_PrivateKey_file(ctx, key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    *error = "cannot load the private key " + key_file + ": " + SslErrors();
  } else if (SSL_CTX_check_private_key(ctx) != 1) {
    *error = "the private key does not match the certificate: " + SslErrors();
  } else {
    if (server_ctx) SSL_CTX_free(server_ctx);
    server_ctx = ctx;
    return true;
  }
  SSL_CTX_free(ctx);
  return false;
}

bool TlsServerReady() { return server_ctx != nullptr; }

bool TlsStartServer(int slot, std::string* error) {
  if (!server_ctx) {
    *error = "no certificate loaded";
    return false;
  }
  if (!NewSession(slot, server_ctx, error)) return false;
  SSL_set_accept_state(sessions[slot].ssl);
  return true;
}

// 1 when done, 0 when it must wait for more data from the socket (call again on the next read
// notification), -1 with `error` when it failed. A finished session returns 1 at once.
int TlsHandshake(int slot, std::string* error) {
  Session* t = Of(slot);
  if (!t) {
    *error = "no TLS session";
    return -1;
  }
  if (t->done) return 1;
  for (;;) {
    ERR_clear_error();
    int r = SSL_do_handshake(t->ssl);
    int err = 0;
    // Output is drained after every step, so the handshake messages go out before more input is
    // awaited; bytes the socket does not take stay queued.
    if (!Drain(slot, *t, &err)) {
      *error = "send failed during the TLS handshake (code:" + std::to_string(err) + ")";
      return -1;
    }
    if (r == 1) break;
    int e = SSL_get_error(t->ssl, r);
    // Any result other than WANT_READ ends the handshake. A failed certificate check is reported
    // ahead of the general OpenSSL error text.
    if (e != SSL_ERROR_WANT_READ) {
      long v = SSL_get_verify_result(t->ssl);
      if (v != X509_V_OK)
        *error = std::string("certificate not accepted: ") + X509_verify_cert_error_string(v);
      else if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)
        *error = "connection closed during the TLS handshake";
      else
        *error = "TLS handshake failed: " + SslErrors();
      ERR_clear_error();
      return -1;
    }
    int n = Fill(slot, *t, &err);
    if (n == 0) {
      *error = "connection closed during the TLS handshake";
      return -1;
    }
    if (n < 0) {
      // Would-block leaves the session mid-handshake; its state and any bytes read so far stay in
      // the session.
      if (err == plat::kWouldBlock) return 0;
      *error = "receive failed during the TLS handshake (code:" + std::to_string(err) + ")";
      return -1;
    }
  }
  // The pin check comes after the handshake, because AcceptAny let every chain through.
  if (!t->pin.empty()) {
    std::string got = PeerFingerprint(t->ssl);
    if (got != t->pin) {
      *error = "certificate not accepted: its SHA-256 fingerprint " + (got.empty() ? "(none)" : got) +
               " is not the pinned one";
      return -1;
    }
  }
  // `done` is set only after the pin matched, so TlsDescribe and SlotPending see only sessions
  // that were accepted.
  t->done = true;
  return 1;
}

bool TlsHandshaking(int slot) {
  Session* t = Of(slot);
  return t && !t->done;
}

bool TlsActive(int slot) { return Of(slot) != nullptr; }

std::string TlsDescribe(int slot) {
  Session* t = Of(slot);
  if (!t || !t->done) return "";
  return std::string(SSL_get_version(t->ssl)) + " " + SSL_get_cipher_name(t->ssl);
}

void TlsEnd(int slot) {
  if (!ValidSlot(slot)) return;
  Session& t = sessions[slot];
  // SSL_free also frees both memory BIOs, because SSL_set_bio gave them to the SSL.
  if (t.ssl) SSL_free(t.ssl);  // frees both memory buffers with it
  t = Session();
}

int SlotRecv(int slot, void* buf, size_t len, int* err) {
  Session* t = Of(slot);
  if (!t) return plat::Recv(cs[slot].sId, buf, len, err);
  // A zero-length read returns at once, without calling SSL_read_ex.
  if (len == 0) return 0;
  for (;;) {
    ERR_clear_error();
    size_t got = 0;
    int r = SSL_read_ex(t->ssl, buf, len, &got);
    int e = 0;
    // Reading can make the session answer (key updates, alerts).
    if (!Drain(slot, *t, &e)) {
      if (err) *err = e;
      return -1;
    }
    // Each pass either returns decrypted bytes or feeds one socket read into the session and tries
    // again. Fill's 0 (peer closed) and -1 (with `err`) are passed straight to the caller.
    if (r == 1) return int(got);
    int why = SSL_get_error(t->ssl, r);
    // 0 means the peer sent close_notify, the same result as a plain socket that was closed.
    if (why == SSL_ERROR_ZERO_RETURN) return 0;  // close_notify: the close event follows
    if (why != SSL_ERROR_WANT_READ) {
      eprint("(%d) TLS receive error: %s\r\n", slot, SslErrors().c_str());
      if (err) *err = plat::kConnAborted;
      return -1;
    }
    int n = Fill(slot, *t, err);
    if (n <= 0) return n;
  }
}

int SlotSend(int slot, const void* buf, size_t len, int* err) {
  Session* t = Of(slot);
  if (!t) return plat::Send(cs[slot].sId, buf, len, err);
  int e = 0;
  // New plaintext is refused while earlier encrypted bytes are still waiting, and is reported as
  // would-block. This keeps the session's send queue from growing, and the caller keeps the
  // plaintext in sOutQ instead.
  if (!Drain(slot, *t, &e) || Queued(*t)) {
    if (err) *err = e ? e : plat::kWouldBlock;
    return -1;
  }
  if (len == 0) return 0;
  ERR_clear_error();
  size_t done = 0;
  if (SSL_write_ex(t->ssl, buf, len, &done) != 1) {
    eprint("(%d) TLS send error: %s\r\n", slot, SslErrors().c_str());
    if (err) *err = plat::kConnAborted;
    return -1;
  }
  // The bytes are taken; what the socket leaves waits for the write event.
  if (!Drain(slot, *t, &e) && e != plat::kWouldBlock) {
    if (err) *err = e;
    return -1;
  }
  return int(done);
}

int SlotSendFile(int slot, int in_fd, int64_t* offset, size_t count, int* err) {
  // With a TLS session there is no sendfile; the call fails with error 0, which is not
  // would-block.
  if (!Of(slot)) return plat::SendFile(cs[slot].sId, in_fd, offset, count, err);
  if (err) *err = 0;
  return -1;
}

int SlotSendData(int slot, const char* data, long length, int* err, long* sent) {
  Session* t = Of(slot);
  if (!t) return SocketSendData(cs[slot].sId, data, length, err, sent);
  long done = 0;
  int e = 0;
  int ok = 1;
  // The loop also runs while encrypted bytes are still queued after all plaintext was taken, so
  // success means everything left the socket. A flush that empties the queue gives n == 0, and the
  // loop condition then ends it.
  for (int tries = 0; done < length || Queued(*t);) {
    int n = done < length ? SlotSend(slot, data + done, size_t(length - done), &e) : (TlsFlush(slot, &e) ? 0 : -1);
    if (n > 0) {
      done += n;
      continue;
    }
    // A zero result does not count as a wait; only a would-block adds to tries.
    if (n == 0) continue;
    if (e != plat::kWouldBlock) {
      ok = 0;
      break;
    }
    if (++tries > 1000) {
      print("!! SendData stopped after 10 seconds (socket=%d)!!\r\n", cs[slot].sId);
      ok = 0;
      break;
    }
    plat::WaitWritable(cs[slot].sId, 10);
  }
  if (err) *err = e;
  if (sent) *sent = done;
  return ok;
}

// True only when nothing encrypted is left to send; a slot without a session has nothing to flush.
bool TlsFlush(int slot, int* err) {
  Session* t = Of(slot);
  if (!t) return true;
  int e = 0;
  bool ok = Drain(slot, *t, &e);
  if (err) *err = e;
  return ok && !Queued(*t);
}

// Data already read into memory gets no read notification from the socket. This tells the caller
// that SlotRecv can give data without waiting.
bool SlotPending(int slot) {
  Session* t = Of(slot);
  if (!t || !t->done) return false;
  // SSL_pending counts bytes already decrypted and not yet read.
  if (SSL_pending(t->ssl) > 0) return true;
  // A whole record waiting counts; a part of one needs the socket first.
  char* p = nullptr;
  long have = BIO_get_mem_data(t->in, &p);
  if (have < 5 || !p) return false;
  // A TLS record starts with a 5-byte header whose bytes 3 and 4 hold the body length, big-endian.
  // Example: 0x01 and 0x00 give 256, so the record needs 261 bytes. Only the first record is
  // checked.
  long record = 5 + ((long(static_cast<unsigned char>(p[3])) << 8) | static_cast<unsigned char>(p[4]));
  return have >= record;
}
