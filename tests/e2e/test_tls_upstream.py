"""Upstream connections over TLS: the session engine against scripted
servers behind Python's ssl module (certificates made with the openssl
command line), one host per case: a verified login, certificates that must
be refused before anything is sent, a pinned self-signed certificate, the
check switched off, and a plain-text server, a drop and a stall during the
handshake; the request connection against a plain-text server. Against INN
behind stunnel4: every kind of header and body pass, and a provider reached
through a tunnel on 127.0.0.1."""
import glob
import os
import re
import shutil
import socket
import ssl
import subprocess
import tempfile
import time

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
TUNNEL_ADDR = "127.0.0.1"  # a local tunnel to a provider, beside our own listener
GROUP = "alt.orvalt.tls"
WAIT = 90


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


class PlainRecorder(FakeUpstream):
    """A plain-text server on a TLS port: greets at once, then keeps every
    byte it receives until the client hangs up; later connections may
    play a script over TLS."""

    def __init__(self, address, then=None):
        """then: (TLS context, script) for the connections after the first."""
        self.raw = b""
        self.then = then
        super().__init__(then[1] if then else [], address)

    def _play(self, conn):
        conn.settimeout(30)
        if self.then and self.connections > 1:
            with self.then[0].wrap_socket(conn, server_side=True) as tls:
                return super()._play(tls)
        conn.sendall(b"200 plain text news server ready\r\n")
        while True:
            data = conn.recv(4096)
            if not data:
                return
            self.raw += data


def tls_records(raw):
    """The content types of the TLS records in raw (22 handshake, 21 alert,
    23 application data); None when raw is not a whole number of records."""
    types = []
    while raw:
        if len(raw) < 5 or raw[1] != 3:
            return None
        end = 5 + (raw[3] << 8 | raw[4])
        if len(raw) < end:
            return None
        types.append(raw[0])
        raw = raw[end:]
    return types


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


    def test_plain_text_server_gets_no_command(self):
        """tls=1 on a port that answers in plain text: the header run of the
        engine and the request connection send their ClientHello and nothing
        else (no AUTHINFO, no command); the log says why."""
        for name, args in (("request connection", ["--request"]), ("engine", [])):
            with self.subTest(name):
                fake = PlainRecorder("127.0.0.40")
                self.addCleanup(fake.stop)
                s = self.server(settings={"server": {"down_idle_time": 2}, "timer": {"to200": 5}})
                s.write("Jobs/multi1.ini", "[default]\r\nserver=%s\r\nport=%d\r\nauth=1\r\nuser=joe\r\n"
                        "pass=%s\r\ntls=1\r\n" % (fake.address, fake.port, PASSWORD))
                s.start()
                self.assertIn("Header run started on host 1.", s.ctl("headers", "1", *args))
                s.wait_log("TLS handshake failed: ")
                s.wait_log(REFUSED)
                fake.wait_finished()
                self.assertEqual(fake.errors, [])
                self.assertEqual(set(tls_records(fake.raw) or [0]) - {21, 22}, set(), fake.raw[:200])
                for word in (b"authinfo", b"mode", b"group", b"quit", b"joe"):
                    self.assertNotIn(word, fake.raw.lower())
                self.assertNotIn("asOut(", s.log())
                self.assertNotIn(PASSWORD, s.log())
                self.assertTrue(s.running())

    def test_refused_request_leaves_no_pass_behind(self):
        """A body pass asked for a request connection that the handshake
        refused does not stick to the host: its next connection (which
        may get the same socket number) runs the header pass it was asked
        for."""
        address = "127.0.0.41"
        context = server_context(*self.pki.server("again", ["IP:" + address]))
        script = LOGIN[:-2] + [("expect", "group fake.group"), ("send", "211 0 1 0 fake.group\r\n")]
        fake = PlainRecorder(address, then=(context, script))
        self.addCleanup(fake.stop)
        s = self.server(settings={"server": {"down_idle_time": 2}})
        harness.add_groups(s, {"fake.group": {"usenet": 1, "orvalt": 1, "visible": 1}})
        s.write("Jobs/multi1.ini", "[default]\r\nserver=%s\r\nport=%d\r\nauth=1\r\nuser=joe\r\npass=%s\r\n"
                "tls=1\r\ntls_ca=%s\r\n" % (address, fake.port, PASSWORD, self.pki.ca[0]))
        s.start()
        self.assertIn("Header run started on host 1.", s.ctl("headers", "1", "--request", "--pass", "8"))
        s.wait_log(REFUSED)
        fake.wait_finished()
        since = len(s.log())
        self.assertIn("Header run started on host 1.", s.ctl("headers", "1"))
        s.wait_log("End of Grouplist reached.", since=since)
        self.assertIn("group fake.group", s.log()[since:])
        self.assertEqual(fake.errors, [])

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


@harness.needs_peer(inn_peer.AVAILABLE, inn_peer.WHY_NOT)
@harness.needs_peer(shutil.which("stunnel4"), "stunnel4 is not installed (tools/install-deps.sh)")
class UpstreamTlsInn(harness.ServerTest):
    """A real server behind a real TLS front: the private INN with stunnel4
    before it (connecting from the address INN asks for AUTHINFO), its
    certificate from the test CA; a second front on 127.0.0.1 stands for a
    local tunnel to a provider."""

    @classmethod
    def setUpClass(cls):
        cls.inn = inn_peer.InnPeer(INN_ADDR)
        cls.inn.groups(GROUP)
        # Articles of several TLS records each.
        cls.ids = cls.inn.fill(GROUP, 3, "tls", 150000)
        with cls.inn.reader() as c:
            c.group(GROUP)
            cls.over = c._longcmd("OVER 1-")[1]
        cls.pki = Pki(cls.inn.root)
        conf = os.path.join(cls.inn.root, "stunnel.conf")
        text = "foreground = yes\npid =\n"
        cls.front_port, cls.tunnel_port = harness.free_port(), harness.free_port()
        for name, address, port in (("nntps", FRONT_ADDR, cls.front_port), ("tunnel", TUNNEL_ADDR, cls.tunnel_port)):
            cert, key = cls.pki.server(name, ["IP:" + address])
            text += "[%s]\naccept = %s:%d\nconnect = %s:%d\nlocal = %s\ncert = %s\nkey = %s\n" % (
                name, address, port, INN_ADDR, cls.inn.port, AUTH_ADDR, cert, key)
        with open(conf, "w") as f:
            f.write(text)
        cls.front = subprocess.Popen(["stunnel4", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        end = time.time() + 30
        for address, port in ((FRONT_ADDR, cls.front_port), (TUNNEL_ADDR, cls.tunnel_port)):
            while True:
                try:
                    socket.create_connection((address, port), 1).close()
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

    def tls_server(self, idle, address=FRONT_ADDR, port=None, settings=None, extra=""):
        s = self.server(settings={"server": dict({"down_idle_time": idle}, **(settings or {}))})
        harness.add_groups(s, {GROUP: {"usenet": 1, "orvalt": 1, "visible": 1}})
        s.write("Jobs/multi1.ini", "[default]\r\nserver=%s\r\nport=%d\r\nauth=1\r\nuser=%s\r\npass=%s\r\n"
                "tls=1\r\ntls_ca=%s\r\n%s" % (address, port or self.front_port, self.inn.info["INN_AUTHUSER"],
                                                self.inn.info["INN_AUTHPASS"], self.pki.ca[0], extra))
        return s

    def ours(self, s):
        return nntplib.NNTP("127.0.0.1", s.nntp_port, readermode=True, timeout=30)

    def assert_overview_is_inns(self, s):
        """Our overview of the group carries INN's fields, line for line."""
        with self.ours(s) as c:
            _, count, first, last, _ = c.group(GROUP)
            ours = [l.encode("latin-1") for l in c._longcmdstring("XOVER %d-%d" % (first, last))[1]]
        self.assertEqual([l.split(b"\t")[1:8] for l in ours], [l.split(b"\t")[1:8] for l in self.over])

    def assert_bodies_are_inns(self, s, ids):
        with self.ours(s) as c:
            for msgid in ids:
                self.assertEqual(c.body(msgid)[1].lines, self.inn.body(msgid), msgid)

    def assert_xov_file_is_inns(self, s):
        files = glob.glob(s.path("server", GROUP, "%s-x*.xov" % FRONT_ADDR))
        self.assertEqual(len(files), 1, files)
        with open(files[0], "rb") as f:
            self.assertEqual(f.read().split(b"\r\n")[2:-1], self.over)

    def assert_clean_tls_log(self, s):
        log = s.log()
        self.assertIn("TLS established: TLSv1.3", log)
        for bad in ("TIMEOUT", "decryption failed", "bad record mac", "TLS receive error"):
            self.assertNotIn(bad, log)
        self.assertNotIn(self.inn.info["INN_AUTHPASS"], log)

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
        self.assert_bodies_are_inns(s, self.ids)

    def test_every_pass_over_tls(self):
        """Each kind of header and body pass through the TLS front gets
        INN's overview and bodies, and no read waits for its time-out."""
        def getfile(s):
            s.write("data/GetFile.txt", "".join("[%s]\r\n{20 lines}\r\n(14 Dec 2026 05:00:00 GMT)\r\n%s\r\n" %
                                                (GROUP, m) for m in self.ids))

        def host_jobs(s):
            s.write("Temp/DownFile-%s.txt" % FRONT_ADDR,
                    "".join(job_line(n, m).replace("any.example", FRONT_ADDR) for n, m in enumerate(self.ids, 1)))

        def choose_all(s):
            s.write("data/filters.txt", "*+\r\n")

        overview, xov, bodies = self.assert_overview_is_inns, self.assert_xov_file_is_inns, (
            lambda s: self.assert_bodies_are_inns(s, self.ids))
        cases = [
            # name, [server] settings, multi extras, headers arguments, files, the run's last line, checks
            ("synchronous header pass", {"flag_fastheader": 0}, "", [], None, "End of Grouplist reached.",
             [overview]),
            ("overview per group", {"flag_fastheader": 1}, "", [], None,
             "-> Goto MWAIT - XOVER for analysis waiting.", [xov]),
            ("message-id scan, then range fetch", {"flag_fastheader": 1}, "filler=1\r\n", [], None,
             "Over-Stats: headers: 3, new: 3", [overview]),
            ("request connection", {}, "", ["--request"], None, "End of Grouplist reached.", [overview]),
            ("body pass of the host's job file", {}, "", ["--request", "--pass", "3"], host_jobs,
             "=====> Stats: Received: 3, ", [bodies]),
            ("overview, then the bodies chosen", {}, "", ["--request", "--pass", "6"], choose_all,
             "=====> Stats: Received: 3, ", [overview, bodies]),
            ("body pass of the list file", {}, "", ["--request", "--pass", "8"], getfile,
             "=====> Stats: Received: 3, ", [bodies]),
        ]
        for name, settings, extra, args, files, done, checks in cases:
            with self.subTest(name):
                s = self.tls_server(30, settings=settings, extra=extra)
                if files:
                    files(s)
                s.start()
                self.assertIn("Header run started on host 1.", s.ctl("headers", "1", *args))
                s.wait_log(done, timeout=WAIT)
                for check in checks:
                    check(s)
                self.assert_clean_tls_log(s)
                s.stop()

    def test_choosing_groups_of_a_tls_only_provider(self):
        """The quick start's steps against a provider that speaks only TLS:
        its group list, a subscription and "download new" all go through
        the TLS front."""
        s = self.server(settings={"server": {"down_idle_time": 30}})
        s.write("Jobs/multi1.ini", "[default]\r\nserver=%s\r\nport=%d\r\nauth=1\r\nuser=%s\r\npass=%s\r\n"
                "tls=1\r\ntls_ca=%s\r\n" % (FRONT_ADDR, self.front_port, self.inn.info["INN_AUTHUSER"],
                                              self.inn.info["INN_AUTHPASS"], self.pki.ca[0]))
        s.start()
        self.assertRegex(s.ctl("groups", "1", GROUP), r"%s 3 articles \(1-3\)" % re.escape(GROUP))
        self.assertIn("Subscribed %s on host #1 (group created)" % GROUP, s.ctl("subscribe", GROUP, "1"))
        self.assertIn("Download queued (new).", s.ctl("download", "new"))
        s.wait_log("End of Grouplist reached.", timeout=WAIT)
        self.assert_overview_is_inns(s)
        self.assert_clean_tls_log(s)

    def test_provider_through_a_local_tunnel(self):
        """A provider reached through a TLS tunnel on 127.0.0.1 (another port
        than our own): "download new" takes its headers and the bodies the
        filters chose, and a local newsreader's order of another article
        is fetched from it too."""
        s = self.tls_server(3, TUNNEL_ADDR, self.tunnel_port)
        s.write("data/filters.txt", "M+ tls.1@\r\nM+ tls.2@\r\n*-\r\n")
        s.start()
        self.assertIn("Download queued (new).", s.ctl("download", "new"))
        s.wait_log("Download complete. Switching to idle.", timeout=WAIT)
        self.assertEqual(s.log().count("Success:"), 2, s.log()[-3000:])
        self.assert_overview_is_inns(s)
        self.assert_bodies_are_inns(s, self.ids[:2])
        # The order opens a new connection while the newsreader, on the
        # tunnel's address 127.0.0.1, waits for it.
        s.wait_log("Closing inactive download connection", timeout=WAIT)
        self.assert_bodies_are_inns(s, self.ids[2:])
        s.wait_log("Article found. Start download")
        self.assert_clean_tls_log(s)


if __name__ == "__main__":
    harness.main()
