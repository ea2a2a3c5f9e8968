"""The upstream session engine against a scripted upstream: greeting, login
with AUTHINFO and MODE READER, odd greetings and replies, replies cut at
every byte or run together, silence in each login state, a reset, a refused
connect, an unknown name, and the idle QUIT."""
import os
import socket
import time

import harness
from fake_upstream import FakeUpstream

PASSWORD = "s3cr3t-Pw9"
LOGIN = [("send", "200 news.example ready\r\n"), ("expect", "authinfo user joe"),
         ("send", "381 password please\r\n"), ("expect", "authinfo pass " + PASSWORD),
         ("send", "281 welcome\r\n"), ("expect", "mode reader"), ("send", "200 reader ok\r\n")]
# An idle connection is given up after down_idle_time with QUIT.
QUIT = [("expect", "quit"), ("send", "205 bye\r\n")]
DONE = ["----- Connection to news-server is done. Now ACTION !",
        "DownloadFromHost(): Connection established. Done.",
        "Closing inactive download connection"]


def multi(s, n, server, port, auth=False):
    text = "[default]\r\nserver=%s\r\nport=%d\r\n" % (server, port)
    if auth:
        text += "auth=1\r\nuser=joe\r\npass=%s\r\n" % PASSWORD
    s.write("Jobs/multi%d.ini" % n, text)


def closed_port(address):
    with socket.socket() as t:
        t.bind((address, 0))
        return t.getsockname()[1]


class UpstreamSession(harness.ServerTest):

    def run_cases(self, cases):
        """cases: (name, script or None, options); options: split, auth,
        logs (texts that must follow), server (a name instead of the fake),
        refused (nobody listens). One server, one host per case, in turn."""
        s = self.server(settings={"server": {"down_idle_time": 2}, "timer": {"to200": 2}})
        fakes = []
        for i, (name, script, opt) in enumerate(cases, 1):
            address = "127.0.0.%d" % (10 + i)
            fake = None
            if opt.get("server"):
                multi(s, i, opt["server"], 119)
            elif opt.get("refused"):
                multi(s, i, address, closed_port(address))
            else:
                fake = FakeUpstream(script, address, split=opt.get("split", False))
                self.addCleanup(fake.stop)
                multi(s, i, address, fake.port, opt.get("auth", False))
            fakes.append(fake)
        s.start()
        for i, ((name, script, opt), fake) in enumerate(zip(cases, fakes), 1):
            with self.subTest(name):
                since = len(s.log())
                self.assertIn("Connecting to host %d." % i, s.ctl("asyncconnectone", str(i)))
                if fake:
                    fake.wait_finished()
                    self.assertEqual(fake.errors, [])
                ip = {"ip": "127.0.0.%d" % (10 + i)}
                for text in opt.get("logs", []):
                    if isinstance(text, tuple):
                        self.wait_any(s, [t % ip for t in text], since)
                    else:
                        s.wait_log(text % ip, since=since)
        return s, fakes

    def wait_any(self, s, texts, since, timeout=30):
        end = time.time() + timeout
        while time.time() < end:
            if any(t in s.log()[since:] for t in texts):
                return
            time.sleep(0.05)
        self.fail("none of %r in the log\n%s" % (texts, s.log()[-3000:]))

    def assert_no_password(self, s):
        for root, _, files in os.walk(s.dir):
            for f in files:
                if f.startswith("multi") or not os.path.isfile(os.path.join(root, f)):
                    continue
                with open(os.path.join(root, f), "rb") as fh:
                    self.assertNotIn(PASSWORD.encode(), fh.read(), os.path.join(root, f))

    def test_login_and_idle_quit(self):
        logs = DONE + ["asOut(1): xxx password xxx"]
        cases = [
            ("plain", [("send", "200 ready\r\n"), ("expect", "mode reader"), ("send", "200 ok\r\n")] + QUIT,
             {"logs": DONE}),
            ("authinfo", LOGIN + QUIT, {"auth": True, "logs": logs}),
            ("authinfo, every byte in a read of its own", LOGIN + QUIT, {"auth": True, "split": True, "logs": logs}),
# Replies run together : the greeting and the reply to USER in one
# read, then the reply to PASS and to MODE READER in one read.
            ("replies run together",
             [("send", "200 hi\r\n381 go on\r\n"), ("expect", "authinfo user joe"),
              ("expect", "authinfo pass " + PASSWORD), ("send", "281 ok\r\n200 reader ok\r\n"),
              ("expect", "mode reader")] + QUIT, {"auth": True, "logs": logs}),
            ("greeting 201", [("send", "201 no posting\r\n"), ("expect", "mode reader"), ("send", "201 ok\r\n")] + QUIT,
             {"logs": ["No posting on this server (%(ip)s) - reading only:"] + DONE}),
            # A peer of the own kind is told our name and listening port, and
            # hears "idle" when the connection has nothing to do.
            ("peer greeting", [("send", "200 Orvalt <PeerOne> ready\r\n"), ("expect", "mode Orvalt testserver:"),
                               ("send", "200 welcome\r\n"), ("expect", "idle")] + QUIT,
             {"logs": ["[%(ip)s] calls itself (peerone): configured name kept."] + DONE}),
            # A name that could climb out of a folder is no name: the host is
            # treated as a plain server.
            ("peer greeting with a climbing name", [("send", "200 Orvalt <../etc> ready\r\n"),
                                                    ("expect", "mode reader"), ("send", "200 ok\r\n")] + QUIT,
             {"logs": ["delivers illegal name: (../etc)"] + DONE}),
            ("peer greeting with a short name", [("send", "200 Orvalt <a> ready\r\n"), ("expect", "mode reader"),
                                                 ("send", "200 ok\r\n")] + QUIT,
             {"logs": ["delivers illegal short name: (a)"] + DONE}),
            ("mode reply with OK.", [("send", "200 hi\r\n"), ("expect", "mode reader"),
                                     ("send", "299 Fine OK.\r\n")] + QUIT, {"logs": DONE}),
        ]
        s, fakes = self.run_cases(cases)
        for fake in fakes:
            self.assertEqual(fake.lines[-1], "quit")
        self.assert_no_password(s)

    def test_refusals_and_failures(self):
        cases = [
            ("greeting 400", [("send", "400 too busy\r\n")],
             {
  "logs" : [
    "Server temporarily unavailable server skipped (400 too busy).", "OpenServer [%(ip)s] failed: (%(ip)s:",
    "Code#400: Service discontinued - Usually overload, quota exceeded or host is shutting down"
  ]}),
            ("greeting 502", [("send", "502 go away\r\n")],
             {
  "logs" : [
    "Cannot use this server(%(ip)s). Answer was (502 go away)", "HostKill(%(ip)s): Host no longer accessed",
    "Code#502: No Access for you - usually Username/Password wrong or missing"
  ]}),
            ("greeting 502 and nothing else", [("send", "502\r\n")],
             {"logs": ["Cannot use this server(%(ip)s). Answer was (502)"]}),
            ("greeting not a reply", [("send", "hello there\r\n")],
             {
  "logs" : ["Unexpected answer from server (not 200): (hello there)"]}),
            ("USER answered without 381", [("send", "200 hi\r\n"), ("expect", "authinfo user"), ("send", "480 no\r\n")],
             {
  "auth" : True, "logs" : [ "! 381 Pass required missing !", "Answer was: (480 no)", "Code#480" ]}),
            ("PASS refused with 502", LOGIN[:4] + [("send", "502 wrong password\r\n")],
             {
  "auth" : True, "logs" : [ "Authentication failed - server disabled now!", "HostKill(%(ip)s)" ]}),
            ("PASS answered without 281", LOGIN[:4] + [("send", "481 hmm\r\n")],
             {
  "auth" : True, "logs" : ["! 281 OK missing (after PASS)!"]}),
            ("MODE READER refused", [("send", "200 hi\r\n"), ("expect", "mode reader"), ("send", "480 who\r\n")],
             {
  "logs" : ["! 200 OK missing (after MODE READER)!"]}),
            ("connect refused", None,
             {"refused": True, "logs": ["CONNECT to (%(ip)s) failed: code=10061",
                                        "Code#10061: Reject - HostComputer active, but no server program running"]}),
            ("unknown name", None,
             {"server": "no-such-host.invalid", "logs": ["OpenServer [no-such-host.invalid] failed:", "Code#1100"]}),
        ]
        s, _ = self.run_cases(cases)
# A host given up is passed over until the user switches it on again.
        self.assertIn("Host 2 passed over.", s.ctl("asyncconnectone", "2"))
        with open(s.path("Jobs", "multi2.ini"), "rb") as f:
            self.assertIn(b"disable=1", f.read())
        self.assert_no_password(s)

    def test_silence_and_reset_in_each_state(self):
        cases = [
            ("silent before the greeting", [],
             {
  "logs" : [ "TimeOut. Mode= 200. Socket closed.", "Code#19999: Inactivity timeout" ]}),
            ("silent after USER", LOGIN[:2], {"auth": True, "logs": ["TimeOut. Mode=201. Close connection."]}),
            ("silent after PASS", LOGIN[:4], {"auth": True, "logs": ["TimeOut. Mode=202. Close connection."]}),
            ("silent after MODE READER", [("send", "200 hi\r\n"), ("expect", "mode reader")],
             {
  "logs" : ["TimeOut. Mode=203. Close connection."]}),
# The reset can reach the connect's own result before the greeting state.
            ("reset before the greeting", [("reset",)],
             {
  "logs" : [
    ("Unusable (mode: 200)", "CONNECT to (%(ip)s) failed: code=10054"),
    ("Code#20200: Host rejects CONNECT", "Code#10054: Connection reset by peer")
  ]}),
            ("reset after USER", LOGIN[:2] + [("reset",)],
             {
  "auth" : True, "logs" : [
    "closes connection during Connect/Auth/Mode. Unusable (mode: 201)",
    "Code#20201: Host closes connection during auth-username"
  ]}),
            ("closed after a split greeting", [("send", "200 hel"), ("send", "lo\r\n"), ("expect", "mode reader"),
                                               ("close",)],
             {
  "logs" : [ "Unusable (mode: 203)", "Code#20203" ]}),
        ]
        self.run_cases(cases)

    def test_backsharing(self):
        """An idle connection to a peer is offered back with "sharing"; on
        200 the peer reads from us over it, admitted by the listener's
        rules, and a command that came right behind the 200 is answered.
        A peer the rules refuse (its address locked out) gets QUIT."""
        s = self.server(settings={"server": {"down_idle_time": 5, "flag_backsharing": 1}})
        shared = FakeUpstream([("send", "200 Orvalt <peerone> ready\r\n"), ("expect", "mode Orvalt testserver:"),
                               ("send", "200 welcome\r\n"), ("expect", "sharing"),
                               ("send", "200 sharing on\r\ndate\r\n"), ("expect", "111 "),
                               ("send", "group no.such.group\r\n"), ("expect", "411"),
                               ("send", "quit\r\n"), ("expect", "205")], "127.0.0.31")
        locked = FakeUpstream([("send", "200 Orvalt <peertwo> ready\r\n"), ("expect", "mode Orvalt testserver:"),
                               ("send", "200 welcome\r\n"), ("expect", "sharing"), ("send", "200 sharing on\r\n"),
                               ("expect", "quit"), ("send", "205 bye\r\n")], "127.0.0.32")
        for fake in (shared, locked):
            self.addCleanup(fake.stop)
        multi(s, 1, shared.address, shared.port)
        multi(s, 2, locked.address, locked.port)
        s.write("data/NoAccess.txt", "127.0.0.32\r\n")
        s.start()
        for n, fake in ((1, shared), (2, locked)):
            s.ctl("asyncconnectone", str(n))
            fake.wait_finished()
            self.assertEqual(fake.errors, [])
        self.assertTrue(shared.lines[0].endswith(" /sharing"), shared.lines[0])
        s.wait_log("handed to the server side (sharing)")
        s.wait_log("Sharing with [127.0.0.32] (127.0.0.32) refused")
        self.assertEqual(locked.lines[-1], "quit")

    def test_operator_kills_a_connection(self):
        s = self.server(settings={"server": {"down_idle_time": 300}})
        fake = FakeUpstream([("send", "200 hi\r\n"), ("expect", "mode reader"), ("send", "200 ok\r\n")], "127.0.0.33")
        self.addCleanup(fake.stop)
        multi(s, 1, fake.address, fake.port)
        s.start()
        self.assertIn("Illegal value for socket", s.ctl("killsocket", "55"))
        s.ctl("asyncconnectone", "1")
        s.wait_log("DownloadFromHost(): Connection established. Done.")
        self.assertIn("Socket 1 killed.", s.ctl("killsocket", "1"))
        fake.wait_finished()
        self.assertNotIn("quit", fake.lines)
        self.assertNotRegex(s.ctl("status"), r"#1 socket")

    def test_slots_above_the_callers_time_out_too(self):
        """Callers fill slots 1..90; upstream connections take 91..100 and
        time out there like anywhere else; one more finds no slot."""
        s = self.server(settings={"server": {"down_idle_time": 2}, "timer": {"to200": 2}})
        fakes = []
        for n in range(1, 12):
            fake = FakeUpstream([], "127.0.0.%d" % (100 + n))
            self.addCleanup(fake.stop)
            multi(s, n, fake.address, fake.port)
            fakes.append(fake)
        s.start()
        callers = [self.client(s) for _ in range(90)]
        self.assertEqual(len(callers), 90)
        for n in range(1, 12):
            s.ctl("asyncconnectone", str(n))
        s.wait_log("AsAction(Download): Cannot get a logical socket for download (max reached?)!")
        for fake in fakes[:10]:
            fake.wait_finished()
        for slot in range(91, 101):
            s.wait_log("(%d) [#" % slot)
        self.assertEqual(s.log().count("TimeOut. Mode= 200. Socket closed."), 10)
        self.assertEqual(fakes[10].connections, 0)


if __name__ == "__main__":
    harness.main()
