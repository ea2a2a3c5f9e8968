"""The NNTP front door against the real binary: admission and its refusals,
the access list, line reading, authentication, MODE and the basic commands,
with raw sockets and Python's nntplib as independent clients."""
import os
import time

import harness
from harness import OUTSIDE, SourceNNTP, nntplib


class NntpFront(harness.ServerTest):

    def start(self, settings=None, files=None):
        return self.start_server(settings, files=files)

    def greet(self, s, source="127.0.0.1"):
        # Replies here must end in CR LF; a bare line feed ends no line.
        c = harness.Client(s.nntp_port, source, timeout=10, eol=b"\r\n")
        return c, c.greeting

    def test_line_reading(self):
        s = self.start()
        c, greeting = self.greet(s)
        self.assertEqual(greeting, "200 Orvalt <testserver> ver2016 bw1460,1 Posting OK")
        # Two commands in one segment: two replies, in order.
        c.send("DATE\r\nXYZZY now\r\n")
        self.assertRegex(c.line(), r"^111 \d{14}$")
        self.assertEqual(c.line(), "500 Command not recognized (xyzzy now)")
        # One command over three segments: one reply once the line is complete.
        for piece in ("DA", "T", "E\r\n"):
            c.send(piece)
            time.sleep(0.1)
        self.assertRegex(c.line(), r"^111 \d{14}$")
        # Over-long lines are refused; the connection stays usable.
        for line in ("X" * 999 + "\r\n", "X" * 3000 + "\r\n", "X" * 20000 + "\r\n"):
            c.send(line)
            self.assertEqual(c.line(), "501 Your command was faaar too long !")
            self.assertRegex(c.cmd("DATE"), r"^111 ")
        self.assertEqual(c.cmd("X" * 997), "500 Command not recognized (%s)" % ("x" * 997))
        cases = [("MODE", "501 "), ("AUTHINFO", "501 "), ("AUTHINFO GENERIC x", "501 "), ("IDLE", None),
                 ("GROUP alt.test", "411 "), ("ARTICLE <Mixed@Case>", "430 "), ("last", "420 ")]
        for command, prefix in cases:
            with self.subTest(command=command):
                c.send(command + "\r\n")
                if prefix:
                    self.assertTrue(c.line().startswith(prefix))
        self.assertEqual(c.cmd("HELP"), "100 help text follows")
        while c.line() != ".":
            pass
        self.assertEqual(c.cmd("QUIT"), "205 closing connection - goodbye !")
        self.assertTrue(c.closed())
        c.close()

    def test_standard_client(self):
        s = self.start()
        with nntplib.NNTP("127.0.0.1", s.nntp_port) as n:
            self.assertTrue(n.getwelcome().startswith("200 "))
            caps = n.getcapabilities()
            self.assertEqual(caps["VERSION"], ["2"])
            self.assertIn("AUTHINFO", caps)
            self.assertIn("READER", caps)
            self.assertIn("POST", caps)
            date = n.date()
            self.assertEqual(date[0][:4], "111 ")

    def test_access_list_cases(self):
        # (access.dat, caller, greeting, line expected in the running log)
        bulk = ("#" + "x" * 98 + "\n") * 700
        cases = [
            (b"127.0.0.7,rx\n", "127.0.0.7", "200 ", "IpCmp(127.0.0.7)[127.0.0.7,rx]"),
            (b"127.0.0.7,rx\n", "127.0.0.70", "502 Orvalt <testserver> You have no permission to talk.",
             "Access rejected (127.0.0.70)."),
            (b"127.0.0.70,rx\n", "127.0.0.7", "502 ", "Access rejected by IP (127.0.0.7)."),
            (b"127.0.0.7*,rx\n", "127.0.0.70", "200 ", "Access granted."),
            (b"  127.0.0.2,rx\n127. 0.0.2 ,rx\n", "127.0.0.2", "200 ", "Access granted."),
            (b"127.0.0.2,rxK\n", "127.0.0.2", "502 ", "Access rejected by IP (127.0.0.2)."),
            (b"127.0.0.2,rx", "127.0.0.2", "200 ", "Access granted."),
            (b"127.0.0.2,rx\r\n", "127.0.0.2", "200 ", "Access granted."),
            (b"127.0.0.1,rx\n++\n127.0.0.2,rx\n", "127.0.0.2", "200 ", "Authentication required."),
            (b"127.0.0.1,rx\n+\n127.0.0.2,rx\n", "127.0.0.2", "200 ", "Access granted."),  # too short: skipped
            (b"xyz,rx\n127.0.0.1,rx\n", "127.0.0.2", "502 ", "Access rejected (127.0.0.2)."),
            ((bulk + "127.0.0.2,rx\n").encode(), "127.0.0.2", "502 ", "Warning: Access-file too long (70013 bytes)"),
            (b"", "127.0.0.2", "502 ", "Access-file is empty"),
            (None, "127.0.0.1", "200 ", "Access-file not found"),
            (None, "127.0.0.2", "502 ", "Access-file not found"),
        ]
        s = self.start(dict(OUTSIDE, access_selective=1, aDsp=1))
        for text, caller, greeting, logged in cases:
            with self.subTest(access=text[:40] if text else text, caller=caller):
                path = s.path("data", "access.dat")
                if text is None:
                    if os.path.exists(path):
                        os.remove(path)
                else:
                    with open(path, "wb") as f:
                        f.write(text)
                before = len(s.log())
                c, line = self.greet(s, caller)
                self.assertTrue(line.startswith(greeting), line)
                if greeting.startswith("502"):
                    self.assertTrue(c.closed())
                else:
                    self.assertEqual(c.cmd("QUIT"), "205 closing connection - goodbye !")
                c.close()
                s.wait_log(logged, since=before, timeout=10)
        if os.path.exists(s.path("data", "access.dat")):
            self.assertEqual(os.stat(s.path("data", "access.dat")).st_mode & 0o777, 0o600)
        # Outside callers are recorded in the connection log.
        self.assertIn("NNTP-Connect from (127.0.0.2)", s.side_log("!connect.log"))

    def test_login_and_peer_greeting(self):
        access = "127.0.0.1,rxg\n127.0.0.2,rx\n*,bob,MiXeD-Secret,rxg\n!friendly,rx\n"
        s = self.start(dict(OUTSIDE, access_selective=1, aDsp=1, ioDsp=1), {"data/access.dat": access})
        c, line = self.greet(s, "127.0.0.3")
        self.assertTrue(line.startswith("200 "))
        self.assertEqual(c.cmd("GROUP alt.test"), "480 User and password still required, authinfo command")
        # Neither an unknown peer name nor the name of an address line lifts the login.
        for name in ("stranger", "27.0.0.2"):
            self.assertEqual(c.cmd("MODE ORVALT %s:119" % name), "480 User and password still required, authinfo command")
            self.assertEqual(c.cmd("GROUP alt.test"), "480 User and password still required, authinfo command")
        self.assertEqual(c.cmd("MODE READER"), "480 User and password still required, authinfo command")
        self.assertEqual(c.cmd("AUTHINFO USER Bob"), "381 password required")
        self.assertEqual(c.cmd("AUTHINFO PASS mixed-secret"), "502 authentication error")
        self.assertEqual(c.cmd("AUTHINFO USER Bob"), "381 password required")
        self.assertEqual(c.cmd("AUTHINFO PASS MiXeD-Secret"), "281 OK")
        self.assertEqual(c.cmd("GROUP alt.test"), "411 no such group (alt.test)")
        c.cmd("QUIT")
        c.close()
        # A standard client logs in the same way.
        with SourceNNTP("127.0.0.1", s.nntp_port, "127.0.0.4", user="bob", password="MiXeD-Secret",
                        usenetrc=False) as n:
            self.assertTrue(n.getwelcome().startswith("200 "))
        # A peer line lifts the login.
        c, _ = self.greet(s, "127.0.0.5")
        self.assertEqual(c.cmd("MODE ORVALT friendly:119"), "200 OK")
        self.assertTrue(c.cmd("GROUP alt.test").startswith("411 "))
        self.assertEqual(c.cmd("MODE ORVALT testserver"), "400 Dont download from myself!")
        c.close()
        time.sleep(0.5)
        for name in ("log.tmp", "!event.log", "!warning.log", "!connect.log"):
            self.assertNotIn("MiXeD-Secret", s.side_log(name), name)
            self.assertNotIn("mixed-secret", s.side_log(name), name)
        s.wait_log("CheckUser(bob , xxx )")

    def test_refusals(self):
        cases = [
            ({"server": {}, "basic": {"sharing": 0}}, {}, "127.0.0.1", "502 Orvalt <testserver> No sharing.",
             "NoSharing: External user (127.0.0.1) attempt to connect NNTP - rejected!"),
            ({"server": dict(OUTSIDE, access_localonly=1)}, {}, "127.0.0.2",
             "502 Orvalt <testserver> No remote access.", "LocalOnly: External user (127.0.0.2)"),
            ({"server": {}}, {"data/NoAccess.txt": "# list\n127.0.0.2*\n127.0.0.9\n"}, "127.0.0.20",
             "502 Orvalt-NNTP-Server: You are locked out!", "Access denied to IP: 127.0.0.20 [mask:127.0.0.2*]"),
            ({"server": {}}, {"data/NoAccess.txt": "127.0.0.9\n"}, "127.0.0.9",
             "502 Orvalt-NNTP-Server: You are locked out!", "Access denied to IP: 127.0.0.9 [mask:127.0.0.9]"),
            ({"server": OUTSIDE}, {"data/NoAccess.txt": "127.0.0.9\n"}, "127.0.0.91", "200 ", "NNTP-Connect from (127.0.0.91)"),
        ]
        for settings, files, caller, reply, logged in cases:
            with self.subTest(reply=reply, caller=caller):
                s = self.server(settings=settings)
                for name, text in files.items():
                    s.write(name, text)
                s.start()
                c, line = self.greet(s, caller)
                self.assertTrue(line.startswith(reply), line)
                if reply.startswith("502"):
                    self.assertTrue(c.closed())
                c.close()
                s.stop()
                self.assertIn(logged, s.log() + s.side_log("!connect.log"))

    def test_multiple_connections_from_one_address(self):
        s = self.start(dict(OUTSIDE, no_multi=1))
        first = [self.greet(s, "127.0.0.2") for _ in range(2)]
        for c, line in first:
            self.assertTrue(line.startswith("200 "))
        c, line = self.greet(s, "127.0.0.2")
        self.assertEqual(line, "502 Orvalt-NNTP-Server: Multiple connections not allowed.")
        self.assertTrue(c.closed())
        # The reader entry of the address stays while one connection is open.
        first[0][0].cmd("QUIT")
        self.assertRegex(first[1][0].cmd("DATE"), r"^111 ")
        for c, _ in first:
            c.close()

    def test_ninety_callers_then_overload(self):
        s = self.start()
        callers = []
        for _ in range(90):
            c, line = self.greet(s)
            self.assertTrue(line.startswith("200 "), line)
            callers.append(c)
        c, line = self.greet(s)
        self.assertEqual(line, "400 Orvalt-NNTP-Server: Overload. Try later.")
        self.assertTrue(c.closed())
        c.close()
        s.wait_log("Maximum number of incoming connections (90) reached.")
        # The 90 keep working, and a freed slot admits the next caller.
        for c in callers:
            c.send("DATE\r\n")
        for c in callers:
            self.assertRegex(c.line(), r"^111 ")
        self.assertEqual(callers[0].cmd("QUIT"), "205 closing connection - goodbye !")
        self.assertTrue(callers[0].closed())
        late, line = self.greet(s)
        self.assertTrue(line.startswith("200 "), line)
        for c in callers + [late]:
            c.close()


if __name__ == "__main__":
    harness.main()
