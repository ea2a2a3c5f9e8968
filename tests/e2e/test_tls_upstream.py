"""Upstream connections over TLS: the session engine against scripted
servers behind Python's ssl module (certificates made with the openssl
command line), one host per case: a verified login, certificates that must
be refused before anything is sent, a pinned self-signed certificate, the
check switched off, and a plain-text server, a drop and a stall during the
handshake."""
import os
import shutil
import socket
import ssl
import subprocess
import tempfile
import time
import unittest

import harness
import inn_peer
from fake_upstream import FakeUpstream
from harness import nntplib
from tls_pki import Pki

PASSWORD = "tls-s3cret-Pw"
LOGIN = [("send", "200 news.example ready\r\n"), ("expect", "authinfo user joe"),
         ("send", "381 password please\r\n"), ("expect", "authinfo pass " + PASSWORD),
         ("send", "281 welcome\r\n"), ("expect", "mode reader"), ("send", "200 reader ok\r\n"),
         ("expect", "quit"), ("send", "205 bye\r\n")]
DONE = ["----- Connection to news-server is done. Now ACTION !", "Closing inactive download connection"]
REFUSED = "Connection refused, nothing sent."
INN_ADDR = "127.0.0.2"
AUTH_ADDR = "127.0.0.4"  # INN asks this address for AUTHINFO: the TLS front connects from it
FRONT_ADDR = "127.0.0.6"
GROUP = "alt.orvalt.tls"


def job_line(number, msgid, group=GROUP):
    return harness.job_line(number, msgid, group)



class TlsFake(FakeUpstream):
    """The scripted upstream behind TLS (context), or a peer that reads the
    client's first bytes and hangs up in the middle of the handshake (drop)."""

    def __init__(self, script, address, context=None, drop=False):
        self.context = context
        self.drop = drop
        super().__init__(script, address)

    def _play(self, conn):
        if self.drop:
            conn.settimeout(30)
            conn.recv(4096)
            return
        if self.context is None:
            return super()._play(conn)
        conn.settimeout(30)
        super()._play(self.context.wrap_socket(conn, server_side=True))


def server_context(cert, key):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    return ctx


class UpstreamTls(harness.ServerTest):

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="orvalt-tls-")
        cls.pki = Pki(cls.tmp)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def run_cases(self, cases):
        """cases: (name, peer, multi-file extras, texts the log must show,
        whether the login goes through). peer: a certificate name made for
        the case's address ("ca" signed, "self", "other-ca", "wrong-name"),
        or "plain", "drop", "stall". One server, one host per case, in turn."""
        s = self.server(settings={"server": {"down_idle_time": 2}, "timer": {"to200": 2}})
        other_ca = self.pki.authority("other-ca-%d" % id(cases))
        fakes = []
        for i, (name, peer, extra, _, ok) in enumerate(cases, 1):
            address = "127.0.0.%d" % (30 + i)
            ip = "IP:" + address
            context = None
            if peer == "ca":
                context = server_context(*self.pki.server("c%d" % i, [ip]))
            elif peer == "wrong-name":
                context = server_context(*self.pki.server("c%d" % i, ["IP:127.0.0.99", "DNS:other.example"]))
            elif peer == "other-ca":
                context = server_context(*self.pki.server("c%d" % i, [ip], ca=other_ca))
            elif peer == "self":
                cert, key = self.pki.server("c%d" % i, [ip], ca=False)
                context = server_context(cert, key)
                extra = {k: (Pki.fingerprint(cert) if v == "PIN" else v) for k, v in extra.items()}
            script = LOGIN if peer not in ("plain", "stall") else [("send", "200 plain text\r\n")] if peer == "plain" else []
            fake = TlsFake(script, address, context, drop=peer == "drop")
            self.addCleanup(fake.stop)
            text = "[default]\r\nserver=%s\r\nport=%d\r\nauth=1\r\nuser=joe\r\npass=%s\r\ntls=1\r\n" % (
                address, fake.port, PASSWORD)
            text += "".join("%s=%s\r\n" % kv for kv in extra.items())
            s.write("Jobs/multi%d.ini" % i, text)
            fakes.append(fake)
        s.start()
        for i, ((name, peer, extra, logs, ok), fake) in enumerate(zip(cases, fakes), 1):
            with self.subTest(name):
                since = len(s.log())
                self.assertIn("Connecting to host %d." % i, s.ctl("asyncconnectone", str(i)))
                for text in logs:
                    s.wait_log(text, since=since)
                fake.wait_finished()
                if ok:
                    self.assertEqual(fake.errors, [])
                    self.assertEqual(fake.lines[-1], "quit")
                elif peer in ("plain", "stall"):
                    # Only the handshake's own bytes went out, never a command.
                    self.assertEqual([l for l in fake.lines if "authinfo" in l.lower() or "mode" in l.lower()], [])
                else:
                    # Refused before the greeting: not one command reached the peer.
                    self.assertEqual(fake.lines, [])
        self.assertNotIn(PASSWORD, s.log())
        self.assertTrue(s.running())
        return s

    def test_verified_pinned_and_unchecked_logins(self):
        ca = self.pki.ca[0]
        self.run_cases([
            ("signed by the CA file", "ca", {"tls_ca": ca},
             ["TLS established: TLSv1.3", "asOut(1): xxx password xxx"] + DONE, True),
            ("pinned self-signed certificate", "self", {"tls_pin": "PIN"}, ["TLS established: TLSv1."] + DONE, True),
            ("check switched off", "self", {"tls_verify": 0},
             ["TLS certificate check is off for this host", "TLS established: TLSv1."] + DONE, True),
        ])

    def test_refusals_before_anything_is_sent(self):
        ca = self.pki.ca[0]
        self.run_cases([
            ("certificate for another host", "wrong-name", {"tls_ca": ca},
             ["certificate not accepted: IP address mismatch", REFUSED], False),
            ("unknown CA", "other-ca", {"tls_ca": ca},
             ["certificate not accepted: unable to get local issuer certificate", REFUSED], False),
            ("self-signed, not pinned", "self", {}, ["certificate not accepted: self-signed certificate", REFUSED],
             False),
            ("self-signed, another pin", "self", {"tls_pin": "00" * 32}, ["is not the pinned one", REFUSED], False),
            ("plain text on the TLS port", "plain", {}, ["TLS handshake failed: ", REFUSED], False),
            ("drop during the handshake", "drop", {}, ["connection closed during the TLS handshake", REFUSED], False),
            ("stall during the handshake", "stall", {},
             ["TLS: handshake timed out.", "TimeOut. Mode= 300. Socket closed.", "Code#19999"], False),
            # The failures above leave the engine as it was.
            ("a good host after them", "ca", {"tls_ca": ca}, ["TLS established: TLSv1.3"] + DONE, True),
        ])


    def test_ipv6_upstream(self):
        """A host reachable only at ::1, as a bare and as a bracketed address,
        plain and over TLS with the address in the certificate."""
        s = self.server(settings={"server": {"down_idle_time": 2}})
        plain = TlsFake([("send", "200 six\r\n"), ("expect", "mode reader"), ("send", "200 ok\r\n"),
                         ("expect", "quit"), ("send", "205 bye\r\n")], "::1")
        secure = TlsFake(LOGIN, "::1", server_context(*self.pki.server("six", ["IP:::1"])))
        for f in (plain, secure):
            self.addCleanup(f.stop)
        s.write("Jobs/multi1.ini", "[default]\r\nserver=::1\r\nport=%d\r\n" % plain.port)
        s.write("Jobs/multi2.ini", "[default]\r\nserver=[::1]\r\nport=%d\r\nauth=1\r\nuser=joe\r\npass=%s\r\n"
                "tls=1\r\ntls_ca=%s\r\n" % (secure.port, PASSWORD, self.pki.ca[0]))
        s.start()
        for n, fake in ((1, plain), (2, secure)):
            since = len(s.log())
            self.assertIn("Connecting to host %d." % n, s.ctl("asyncconnectone", str(n)))
            s.wait_log("----- Connection to news-server is done. Now ACTION !", since=since)
            fake.wait_finished()
            self.assertEqual(fake.errors, [])
            self.assertEqual(fake.lines[-1], "quit")
        s.wait_log("TLS established: TLSv1.3")
        self.assertNotIn(PASSWORD, s.log())


@unittest.skipUnless(inn_peer.AVAILABLE, inn_peer.WHY_NOT)
@unittest.skipUnless(shutil.which("stunnel4"), "stunnel4 is not installed (tools/install-deps.sh)")
class UpstreamTlsInn(harness.ServerTest):
    """A real server behind a real TLS front: the private INN with stunnel4
    before it (connecting from the address INN asks for AUTHINFO), its
    certificate from the test CA."""

    @classmethod
    def setUpClass(cls):
        cls.inn = inn_peer.InnPeer(INN_ADDR)
        cls.inn.groups(GROUP)
        # Articles of several TLS records each.
        cls.ids = cls.inn.fill(GROUP, 3, "tls", 150000)
        cls.pki = Pki(cls.inn.root)
        cert, key = cls.pki.server("front", ["IP:" + FRONT_ADDR])
        cls.front_port = harness.free_port()
        conf = os.path.join(cls.inn.root, "stunnel.conf")
        with open(conf, "w") as f:
            f.write("foreground = yes\npid =\n[nntps]\naccept = %s:%d\nconnect = %s:%d\nlocal = %s\n"
                    "cert = %s\nkey = %s\n" % (FRONT_ADDR, cls.front_port, INN_ADDR, cls.inn.port, AUTH_ADDR, cert,
                                              key))
        cls.front = subprocess.Popen(["stunnel4", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        end = time.time() + 30
        while True:
            try:
                socket.create_connection((FRONT_ADDR, cls.front_port), 1).close()
                break
            except OSError:
                if time.time() > end:
                    raise
                time.sleep(0.1)

    @classmethod
    def tearDownClass(cls):
        cls.front.terminate()
        cls.front.wait(30)
        cls.inn.stop()

    def tls_server(self, idle):
        s = self.server(settings={"server": {"down_idle_time": idle}})
        harness.add_groups(s, [GROUP])
        s.write("Jobs/multi1.ini", "[default]\r\nserver=%s\r\nport=%d\r\nauth=1\r\nuser=%s\r\npass=%s\r\n"
                "tls=1\r\ntls_ca=%s\r\n" % (FRONT_ADDR, self.front_port, self.inn.info["INN_AUTHUSER"],
                                             self.inn.info["INN_AUTHPASS"], self.pki.ca[0]))
        return s

    def test_authinfo_login_over_tls_then_idle_quit(self):
        s = self.tls_server(20).start()
        self.assertIn("Connecting to host 1.", s.ctl("asyncconnectone", "1"))
        s.wait_log("TLS established: TLSv1.3")
        s.wait_log("----- Connection to news-server is done. Now ACTION !")
        self.assertIn("connection #1: encrypted TLSv1.3 ", s.ctl("status"))
        s.wait_log("Closing inactive download connection", timeout=60)
        s.wait_log("asOut(1): quit")
        self.assertNotIn("Unexpected reply (not 205)", s.log())
        s.wait_log("asOut(1): xxx password xxx")
        self.assertNotIn(self.inn.info["INN_AUTHPASS"], s.log())

    def test_articles_downloaded_over_tls_are_the_servers_bytes(self):
        s = self.tls_server(30)
        s.write("data/DownFile.txt", "".join(job_line(n, msgid) for n, msgid in enumerate(self.ids, 1)))
        s.start()
        self.assertIn("Download queued (marked).", s.ctl("download", "marked"))
        end = time.time() + 120
        while s.log().count("Success:") < len(self.ids) and time.time() < end:
            time.sleep(0.1)
        self.assertEqual(s.log().count("Success:"), len(self.ids), s.log()[-3000:])
        s.wait_log("TLS established: TLSv1.3")
        with nntplib.NNTP("127.0.0.1", s.nntp_port, readermode=True, timeout=30) as c:
            for msgid in self.ids:
                self.assertEqual(c.body(msgid)[1].lines, self.inn.body(msgid), msgid)


if __name__ == "__main__":
    harness.main()
