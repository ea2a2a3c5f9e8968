"""The NNTPS listener against independent TLS clients: Python's
nntplib.NNTP_SSL and `openssl s_client`. Articles read over TLS, paced and
at full speed and pipelined, are the bytes the plain port gives; the plain
port's admission rules hold on the TLS port; a caller that does not speak
TLS is dropped with a log line; a private key readable by others is warned
about."""
import io
import os
import shutil
import socket
import ssl
import subprocess
import tempfile

import harness
from harness import nntplib
from tls_pki import Pki

BODY = "".join("body line %05d of an article long enough for several TLS records\r\n" % i for i in range(3000))
# The paced sender's own rate makes a long article slow: a shorter one there.
PACED_BODY = BODY[:20000]


class Nntps(harness.ServerTest):

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="orvalt-nntps-")
        cls.pki = Pki(cls.tmp)
        cls.cert, cls.key = cls.pki.server("listener", ["IP:127.0.0.1", "DNS:news.test"])

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def tls_server(self, key_mode=0o600, **settings):
        os.chmod(self.key, key_mode)
        self.tls_port = harness.free_port()
        conf = {"portNntps": self.tls_port, "nntps_cert": self.cert, "nntps_key": self.key}
        conf.update(settings)
        s = self.start_server(conf, ["local.a"])
        s.wait_log("NNTPS-Server is running on port: %d" % self.tls_port)
        return s

    def context(self):
        ctx = ssl.create_default_context(cafile=self.pki.ca[0])
        return ctx

    def reader(self, source="127.0.0.1"):
        class Source(nntplib.NNTP_SSL):
            def _create_socket(self, timeout):
                sock = socket.create_connection((self.host, self.port), timeout, source_address=(source, 0))
                return self.ssl_context.wrap_socket(sock, server_hostname=self.host)
        return Source("127.0.0.1", self.tls_port, ssl_context=self.context(), readermode=False, timeout=30)

    def test_articles_over_tls_equal_the_plain_ones(self):
        for fullspeed in (1, 0):
            with self.subTest(fullspeed=fullspeed):
                s = self.tls_server(send_local_fullspeed=fullspeed, send_bytes=400000)
                plain = nntplib.NNTP("127.0.0.1", s.nntp_port, readermode=False, timeout=30)
                body = BODY if fullspeed else PACED_BODY
                ids = ["<tls%d@test.invalid>" % i for i in range(4)]
                for i, mid in enumerate(ids):
                    text = harness.article("local.a", mid, "tls %d" % i, body=body if i % 2 else "small %d\r\n" % i)
                    plain.post(io.BytesIO(text.encode()))
                secure = self.reader()
                # A post over TLS too.
                secure.post(io.BytesIO(harness.article("local.a", "<over-tls@test.invalid>", "x", body=body).encode()))
                ids.append("<over-tls@test.invalid>")
                self.assertEqual(secure.group("local.a")[1], plain.group("local.a")[1])
                for mid in ids:
                    self.assertEqual(secure.article(mid)[1].lines, plain.article(mid)[1].lines, mid)
                self.assertEqual(secure.over((1, 5))[1], plain.over((1, 5))[1])
                status = s.ctl("status")
                self.assertIn("[TLS TLSv1.3 ", status)
                secure.quit()
                plain.quit()
                s.stop()

    def test_openssl_s_client_pipelined(self):
        s = self.tls_server()
        c = nntplib.NNTP("127.0.0.1", s.nntp_port, readermode=False, timeout=30)
        c.post(io.BytesIO(harness.article("local.a", "<one@test.invalid>", "one", body=BODY).encode()))
        expected = b"\r\n".join(c.article("<one@test.invalid>")[1].lines)
        c.quit()
        out = subprocess.run(
            ["openssl", "s_client", "-connect", "127.0.0.1:%d" % self.tls_port, "-CAfile", self.pki.ca[0],
             "-verify_return_error", "-verify_ip", "127.0.0.1", "-quiet", "-ign_eof"],
            input=b"GROUP local.a\r\nARTICLE <one@test.invalid>\r\nQUIT\r\n", capture_output=True, timeout=60)
        text = out.stdout
        self.assertTrue(text.startswith(b"200 "), text[:200])
        self.assertIn(b"\r\n211 ", text)
        self.assertIn(b"\r\n220 ", text)
        self.assertIn(expected, text.replace(b"\r\n..", b"\r\n."))
        self.assertIn(b"\r\n205", text)

    def test_admission_rules_and_bad_callers(self):
        s = self.tls_server(key_mode=0o644, access_localonly=1)
        s.wait_log("NNTPS: the private key file (%s) can be read by other users" % self.key)
        # The plain port's rule: only this machine's 127.0.0.1 may talk.
        with self.assertRaises((ssl.SSLError, OSError, EOFError, nntplib.NNTPError)):
            self.reader("127.0.0.5")
        s.wait_log("LocalOnly: External user (127.0.0.5) attempt to connect NNTP - rejected!")
        # A caller that speaks plain NNTP on the TLS port.
        with socket.create_connection(("127.0.0.1", self.tls_port), 30) as raw:
            raw.sendall(b"GROUP local.a\r\n")
            raw.settimeout(30)
            while raw.recv(4096):
                pass
        s.wait_log("NNTPS handshake with (127.0.0.1) failed:")
        # A caller whose certificate check fails hangs up in the handshake.
        bad = ssl.create_default_context()
        with self.assertRaises(ssl.SSLError):
            with socket.create_connection(("127.0.0.1", self.tls_port), 30) as raw:
                bad.wrap_socket(raw, server_hostname="news.test")
        s.wait_log("NNTPS handshake with (127.0.0.1) failed:")
        # And the listener goes on serving.
        n = self.reader()
        self.assertEqual(n.group("local.a")[0][:3], "211")
        n.quit()
        self.assertTrue(s.running())


if __name__ == "__main__":
    harness.main()
