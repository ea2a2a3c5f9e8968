"""A provider that misbehaves on purpose, against the real binary: a line
that never ends, a flood of overview lines, bytes dripped one at a time.
Meanwhile newsreaders are greeted and answered, the console answers, memory
stays bounded and the connection is given up when it stops making progress."""
import threading

import harness
from fake_upstream import FakeUpstream

WAIT = 60
MB = 1024 * 1024
GREET = [("send", "200 fake ready\r\n"), ("expect", "mode reader"), ("send", "200 ok\r\n"),
         ("expect", "group fake.group"), ("send", "211 10 1 10 fake.group\r\n"), ("expect", "xover 1-10")]


def over_line(n):
    return "%d\tsubject %d\tx@example.invalid\tMon, 14 Dec 2026 01:00:00 +0000\t<%d@fake>\t\t300\t5\r\n" % (n, n, n)


def multi(s, n, server, port):
    s.write("Jobs/multi%d.ini" % n, "[default]\r\nserver=%s\r\nport=%d\r\n" % (server, port))


def rss(s):
    """The server process's resident memory in bytes."""
    with open("/proc/%d/status" % s.proc.pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS")


class HostileProvider(harness.ServerTest):

    def serving(self, s):
        """A newsreader is greeted and answered, and the console answers."""
        c = harness.Client(s.nntp_port, timeout=WAIT)
        self.assertTrue(c.greeting.startswith("20"), c.greeting)
        self.assertTrue(c.cmd("DATE").startswith("111"))
        c.close(True)
        self.assertNotEqual(s.ctl("status").strip(), "")

    def test_endless_line_is_dropped_and_the_server_serves_on(self):
        # (name, script before the flood, command that starts it, script after, log line)
        cases = [
            ("greeting without end", [], ("asyncconnectone", "1"), [],
             "Reply line longer than 4096 bytes: connection given up"),
            ("overview line without end", GREET + [("send", "224 data\r\n" + over_line(1))], ("headers", "1"),
             [("send", "\r\n" + over_line(2) + ".\r\n")], "Line longer than 262144 bytes dropped"),
        ]
        for i, (name, before, command, after, text) in enumerate(cases, 1):
            with self.subTest(name):
                stop = threading.Event()
                fake = FakeUpstream(before + [("flood", "x" * 65536, stop)] + after, "127.0.0.%d" % (30 + i))
                self.addCleanup(fake.stop)
                self.addCleanup(stop.set)
                s = self.server(settings={"server": {"down_idle_time": 30}})
                harness.add_groups(s, {"fake.group": {"usenet": 1, "orvalt": 1, "visible": 1}})
                multi(s, 1, fake.address, fake.port)
                s.start()
                base = rss(s)
                s.ctl(*command)
                if not after:
                    s.wait_log(text, timeout=WAIT)
                    fake.wait_finished()
                else:
                    # The server keeps reading the line: far more than any
                    # bound on memory passes through it.
                    harness.wait_for(lambda: fake.sent >= 256 * MB, "256 MB of one line to be read", s, WAIT)
                    self.serving(s)
                    self.assertLess(rss(s) - base, 64 * MB)
                    stop.set()
                    s.wait_log("End of Grouplist reached.", timeout=WAIT)
                    self.assertIn("xStats: Headers:2,", s.log())
                self.serving(s)
                self.assertLess(rss(s) - base, 64 * MB)
                self.assertEqual(s.log().count(text), 1)
                self.assertEqual(fake.errors, [])

    def test_flood_of_overview_lines_lets_newsreaders_in(self):
        # The reply's end is held back until a newsreader has been answered
        # while the socket stays full: the newsreader can only be served in
        # the middle of the reply.
        answered = threading.Event()
        lines = "".join(over_line(n) for n in range(1, 11)) * 2000
        fake = FakeUpstream(GREET + [("send", "224 data\r\n"), ("flood", lines, answered), ("send", ".\r\n")],
                            "127.0.0.35")
        self.addCleanup(fake.stop)
        self.addCleanup(answered.set)
        s = self.server(settings={"server": {"down_idle_time": 30}})
        harness.add_groups(s, {"fake.group": {"usenet": 1, "orvalt": 1, "visible": 1}})
        multi(s, 1, fake.address, fake.port)
        s.start()
        self.assertIn("Header run started on host 1.", s.ctl("headers", "1"))
        harness.wait_for(lambda: fake.sent >= 4 * MB, "the flood to be under way", s, WAIT)
        self.serving(s)
        self.assertNotIn("End of Grouplist reached.", s.log())
        answered.set()
        s.wait_log("End of Grouplist reached.", timeout=WAIT)
        self.assertEqual(fake.errors, [])
        self.assertRegex(s.log(), r"xStats: Headers:\d{5,},")

    def test_dripping_provider_loses_its_connection(self):
        # One byte a second against time-outs of 3 seconds: each byte would
        # keep a countdown reset by bytes alive; a countdown reset by lines
        # runs out long before a line is complete.
        slow = "x" * 200
        # (name, script, command, log line)
        cases = [
            ("greeting", [("drip", "200 " + slow + "\r\n", 1)], ("asyncconnectone", "1"),
             "TimeOut. Mode= 200. Socket closed."),
            ("overview data", GREET + [("send", "224 data\r\n" + over_line(1)), ("drip", over_line(2) + slow, 1)],
             ("headers", "1"), "InBuf: TIMEOUT (3 secs)"),
        ]
        s = self.server(settings={"server": {"down_idle_time": 3}, "timer": {"to200": 3}, "default": {"timeout": 3}})
        harness.add_groups(s, {"fake.group": {"usenet": 1, "orvalt": 1, "visible": 1}})
        fakes = []
        for i, (name, script, command, text) in enumerate(cases, 1):
            fake = FakeUpstream(script, "127.0.0.%d" % (40 + i))
            self.addCleanup(fake.stop)
            multi(s, i, fake.address, fake.port)
            fakes.append(fake)
        s.start()
        for i, ((name, script, command, text), fake) in enumerate(zip(cases, fakes), 1):
            with self.subTest(name):
                since = len(s.log())
                s.ctl(command[0], str(i))
                s.wait_log(text, timeout=WAIT, since=since)
                self.assertLess(fake.dripped, len(slow))
                self.assertEqual(fake.errors, [])


if __name__ == "__main__":
    harness.main()
