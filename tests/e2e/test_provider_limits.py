"""What a provider may make Orvalt take, against a scripted provider: only
the overview lines of the asked range are filed, and a reply far beyond its
range ends the run with one log line."""
import glob
import nntplib
import unittest

import harness
from fake_upstream import FakeUpstream
from test_upstream_headers import groups, high, multi, over_line

ADDRESS = "127.0.0.31"
LOGIN = [("send", "200 fake ready\r\n"), ("expect", "mode reader"), ("send", "200 ok\r\n")]
SELECT = [("expect", "group fake.group"), ("send", "211 3 1 3 fake.group\r\n")]
ASKED = [1, 2, 3]
FLOOD = range(1, 3001)


def xover(numbers):
    return [("expect", "xover 1-3"), ("send", "224 data\r\n" + "".join(over_line(n) for n in numbers) + ".\r\n")]


def xhdr(numbers):
    return [("expect", "xhdr Message-ID 1-3"),
            ("send", "221 data\r\n" + "".join("%d <%d@fake>\r\n" % (n, n) for n in numbers) + ".\r\n")]


# The three methods: (name, settings, host file extra, console arguments).
SYNC = ("synchronous pass", 0, "", ())
PER_GROUP = ("overview per group", 1, "", ())
SCAN = ("message-id scan", 1, "filler=1\r\n", ())
RANGES = ("range fetch", 1, "", ("--ranges",))
RANGE_FILE = ("Temp/%s--fake.group.xhdr.dat.range" % ADDRESS,
              "Server: %s\r\nNewsgroup: fake.group\r\n1-3\r\n" % ADDRESS)


class ProviderRanges(harness.ServerTest):

    def run_against(self, method, script):
        name, fast, extra, args = method
        fake = FakeUpstream(LOGIN + script, ADDRESS)
        self.addCleanup(fake.stop)
        s = self.server(settings={"server": {"flag_fastheader": fast, "down_idle_time": 30}})
        groups(s, "fake.group")
        multi(s, 1, ADDRESS, fake.port, extra)
        if args:
            s.write(*RANGE_FILE)
        s.start()
        self.assertIn("Header run started on host 1.", s.ctl("headers", "1", *args))
        return s, fake

    def served(self, s):
        """The message-ids newsreaders are shown for the group."""
        with nntplib.NNTP("127.0.0.1", s.nntp_port, readermode=True, timeout=30) as c:
            _, count, first, last, _ = c.group("fake.group")
            if count == 0:
                return []
            _, over = c.over((first, last))
        return [fields["message-id"] for _, fields in over]

    def test_only_lines_inside_the_asked_range_are_filed(self):
        stray = [7, 50, 2 ** 40, 99999999999999999999]
        cases = [
            (SYNC, SELECT + xover(ASKED + stray), "End of Grouplist reached."),
            (PER_GROUP, SELECT + xover(ASKED + stray), "Over-Stats: headers:"),
            # The scan's stray numbers would become ranges of their own.
            (SCAN, SELECT + xhdr(ASKED + stray) + SELECT + xover(ASKED + stray), "Over-Stats: headers:"),
            (RANGES, SELECT + xover(ASKED + stray), "Over-Stats: headers:"),
        ]
        for method, script, done in cases:
            with self.subTest(method[0]):
                s, fake = self.run_against(method, script)
                s.wait_log(done)
                s.wait_log("lines outside the asked range [1-3] dropped.")
                self.assertEqual(self.served(s), ["<%d@fake>" % n for n in ASKED])
                self.assertEqual(fake.errors, [])
                if method is not RANGES:
                    self.assertEqual(high(s, ADDRESS, "fake.group"), 3)

    def test_a_reply_far_beyond_its_range_ends_the_run(self):
        cases = [
            (SYNC, SELECT + xover(FLOOD)),
            (PER_GROUP, SELECT + xover(FLOOD)),
            (SCAN, SELECT + xhdr(FLOOD)),
            (RANGES, SELECT + xover(FLOOD)),
        ]
        for method, script in cases:
            with self.subTest(method[0]):
                s, fake = self.run_against(method, script)
                s.wait_log("Reply to [1-3] far beyond its range")
                fake.wait_finished()
                self.assertEqual(s.log().count("far beyond its range"), 1)
                self.assertEqual(self.served(s), [])
                self.assertIsNone(high(s, ADDRESS, "fake.group"))
                self.assertEqual(glob.glob(s.path("server", "fake.group", "*.xov*")), [])
                self.assertEqual(glob.glob(s.path("Temp", "*.xhdr.dat")) + glob.glob(s.path("Temp", "*.tmp")), [])
                self.assertNotIn("Over-Stats", s.log())


if __name__ == "__main__":
    harness.main()
