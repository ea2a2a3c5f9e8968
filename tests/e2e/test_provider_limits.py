"""What a provider may make Orvalt take, against a scripted provider: only
the overview lines of the asked range are filed, and a reply far beyond its
range ends the run with one log line; an article past "max_article_mb" is
dropped and its order goes on to the next host or the retry list; the
memory a provider's bytes take (a reader that does not read, a greeting
without end) stays bounded, measured in the server's /proc status."""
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


BIG = "<big@fake>"


def article(msgid, body_lines):
    return ("Path: fake!not-for-mail\r\nFrom: x@example.invalid\r\nNewsgroups: fake.group\r\nSubject: big\r\n"
            "Message-ID: %s\r\n\r\n" % msgid + "".join("%099d\r\n" % n for n in range(body_lines)))


def carrier(address, body_lines, command="ARTICLE"):
    """A host that sends BIG with `body_lines` lines of 100 bytes."""
    fake = FakeUpstream(LOGIN + [("expect", "group fake.group"), ("send", "211 3 1 3 fake.group\r\n"),
                                 ("expect", "%s %s" % (command, BIG)),
                                 ("send", "220 1 %s\r\n%s.\r\n" % (BIG, article(BIG, body_lines)))], address)
    return fake


class ArticleSize(harness.ServerTest):

    def test_an_article_past_the_limit_fails_over(self):
        """1 MB allowed: 20,000 lines (2 MB) are dropped, 3 lines are stored."""
        order = harness.job_line(1, BIG, "fake.group")
        entry = "[fake.group]\r\n{3 lines}\r\n(14 Dec 2026 05:00:00 GMT)\r\n%s\r\n" % BIG
        cases = [
            # (name, body lines of hosts 1, 2, ..., how it runs, what is stored)
            ("queue, one host", [20000], "queue", None),
            ("queue, the next host has it", [20000, 3], "queue", 3),
            ("one-connection pass", [20000], "pass", None),
        ]
        for name, hosts, how, stored in cases:
            with self.subTest(name):
                s = self.server(settings={"server": {"down_idle_time": 30, "max_article_mb": 1}})
                groups(s, "fake.group")
                for n, lines in enumerate(hosts, 1):
                    fake = carrier("127.0.0.%d" % (40 + n), lines)
                    self.addCleanup(fake.stop)
                    multi(s, n, fake.address, fake.port)
                if how == "queue":
                    s.write("data/DownFile.txt", order)
                    s.start()
                    self.assertIn("Download queued (marked).", s.ctl("download", "marked"))
                    s.wait_log("Article larger than max_article_mb (1 MB) dropped: %s" % BIG)
                    s.wait_log("Success:" if stored else "Message added to 'missing-list' (%s)" % BIG)
                else:
                    s.write("data/GetFile.txt", entry)
                    s.start()
                    self.assertIn("Header run started on host 1.", s.ctl("headers", "1", "--request", "--pass", "8"))
                    s.wait_log("! Article too large (more than 1024 kB): %s" % BIG)
                    s.wait_log("=====> Stats: ")
                with nntplib.NNTP("127.0.0.1", s.nntp_port, readermode=True, timeout=30) as c:
                    if stored:
                        body = c.body(BIG)[1].lines
                        self.assertEqual(len(body), stored)
                    else:
                        with self.assertRaises(nntplib.NNTPTemporaryError):
                            c.body(BIG)
                if how == "queue" and not stored:
                    with open(s.path("data", "DownMiss.txt"), newline="") as f:
                        self.assertEqual(f.read(), order)
                if how == "pass":
                    with open(s.path("data", "GetFile.txt"), newline="") as f:
                        self.assertEqual(f.read(), entry)
                self.assertEqual(glob.glob(s.path("msg", "*.ntx")), [])


# What the server may grow by while 64 MB pass through it (generous: the
# bounded buffers are a few megabytes).
GROWTH_MAX_KB = 32 * 1024
PAYLOAD = 80 << 20  # above what an arrival reads into memory


def peak_kb(s):
    """The most memory the server process has held (VmHWM), in kB."""
    with open("/proc/%d/status" % s.proc.pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise AssertionError("no VmHWM")


class ProviderMemory(harness.ServerTest):

    def test_a_reader_that_does_not_read_holds_the_transfer(self):
        """A newsreader orders an article known by its header and reads
        nothing while 64 MB arrive: the transfer waits for it."""
        msgid = "<1@fake>"
        body_lines = PAYLOAD // 100
        fake = FakeUpstream(LOGIN + [("expect", "group fake.group"), ("send", "211 1 1 1 fake.group\r\n"),
                                     ("expect", "ARTICLE " + msgid),
                                     ("send", "220 1 %s\r\n%s.\r\n" % (msgid, article(msgid, body_lines)))], ADDRESS)
        self.addCleanup(fake.stop)
        s = self.server(settings={"server": {"down_idle_time": 30}})
        groups(s, "fake.group")
        multi(s, 1, ADDRESS, fake.port)
        s.write("server/fake.group/%s-x000001-12141010.xov" % ADDRESS,
                "Server: %s\r\nNewsgroup: fake.group\r\n%s" % (ADDRESS, over_line(1)))
        s.start()
        s.ctl("analyse", "fake.group")
        s.wait_log("Analyse Headers: done.")
        before = peak_kb(s)
        c = harness.Client(s.nntp_port, rcvbuf=4096, timeout=60)
        self.addCleanup(c.close)
        self.assertTrue(c.cmd("GROUP fake.group").startswith("211"))
        c.send("ARTICLE %s\r\n" % msgid)
        harness.wait_for(lambda: "transfer paced." in s.log() or peak_kb(s) - before > GROWTH_MAX_KB,
                         "the transfer paced (or held)")
        self.assertLess(peak_kb(s) - before, GROWTH_MAX_KB)
        self.assertTrue(c.line().startswith("220 "))
        lines = c.data(raw=True)
        self.assertEqual(len(lines), 6 + body_lines)
        s.wait_log("Success:")
        self.assertLess(peak_kb(s) - before, GROWTH_MAX_KB)
        with nntplib.NNTP("127.0.0.1", s.nntp_port, readermode=True, timeout=30) as n:
            self.assertEqual(len(n.body(msgid)[1].lines), body_lines)

    def test_a_greeting_without_end_is_bounded(self):
        fake = FakeUpstream([("send", "200 " + "x" * PAYLOAD)], ADDRESS)
        self.addCleanup(fake.stop)
        s = self.server(settings={"server": {"down_idle_time": 30}})
        groups(s, "fake.group")
        multi(s, 1, ADDRESS, fake.port)
        s.start()
        before = peak_kb(s)
        s.ctl("headers", "1")
        harness.wait_for(lambda: "Reply line longer than" in s.log() or peak_kb(s) - before > GROWTH_MAX_KB,
                         "the greeting refused (or held)")
        self.assertIn("Reply line longer than 4096 bytes: connection given up", s.log())
        self.assertLess(peak_kb(s) - before, GROWTH_MAX_KB)
        self.assertTrue(s.running())


if __name__ == "__main__":
    harness.main()
