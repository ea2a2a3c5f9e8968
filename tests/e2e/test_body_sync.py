"""The synchronous body pass over a request connection, against a real INN:
list entries of "GetFile.txt" (pass mode 8; those not stored stay), the overview pass with its
download decisions and then the bodies it chose (6), the host's own job file
with a message limit (3); an article fetched by the pass is stored exactly
as the queue's body run stores it. Against the scripted fake: a user stop
in the middle of an article keeps every order not stored."""
import nntplib
import os
import time

import harness
import inn_peer
from fake_upstream import FakeUpstream

GROUP = "alt.orvalt.bsync"
PICKGROUP = "alt.orvalt.bpick"
MISSINGGROUP = "alt.orvalt.bmissing"  # ours, not INN's
WAIT = 60


def list_entry(msgid, group=GROUP, lines=20):
    """An entry of "GetFile.txt" as the group store's order writes it."""
    return "[%s]\r\n{%d lines}\r\n(14 Dec 2026 05:00:00 GMT)\r\n%s\r\n" % (group, lines, msgid)


def job_line(number, msgid, host="any.example", group=GROUP):
    return harness.job_line(number, msgid, group, host)



def read(path):
    with open(path, "rb") as f:
        return f.read().decode("latin-1")


def stats(s, since=0):
    """The last statistics line of the pass."""
    lines = [l for l in s.log()[since:].splitlines() if l.startswith("=====> Stats: ")]
    return lines[-1] if lines else None


@harness.needs_peer(inn_peer.AVAILABLE, inn_peer.WHY_NOT)
class BodySyncFromInn(harness.ServerTest):

    @classmethod
    def setUpClass(cls):
        cls.inn = inn_peer.InnPeer("127.0.0.2")
        cls.inn.groups(GROUP, PICKGROUP)
        cls.ids = cls.inn.fill(GROUP, 6, "bsync")
        cls.picks = cls.inn.fill(PICKGROUP, 5, "pick")
        # An article that carries its own Lines header (the fill tool's do not).
        cls.with_lines = "<lines.1@bodysync.test>"
        with cls.inn.reader() as c:
            c.post(("From: poster@example.invalid\r\nNewsgroups: %s\r\nSubject: counted\r\nMessage-ID: %s\r\n"
                    "Lines: 3\r\n\r\none\r\n.two with a dot\r\nthree\r\n" % (GROUP, cls.with_lines)).encode())

    @classmethod
    def tearDownClass(cls):
        cls.inn.stop()

    def orvalt(self, default=None):
        s = self.server(settings={"server": {"down_idle_time": 30}, "default": dict(default or {})})
        harness.add_groups(s, {g: {"usenet": 1, "orvalt": 1, "visible": 1} for g in (GROUP, PICKGROUP, MISSINGGROUP)})
        s.write("Jobs/multi1.ini", "[default]\r\nserver=%s\r\nport=%d\r\n" % (self.inn.address, self.inn.port))
        return s

    def run_pass(self, s, *args):
        since = len(s.log())
        self.assertIn("Header run started on host 1.", s.ctl("headers", "1", "--request", *args))
        s.wait_log("=====> Stats: ", timeout=WAIT, since=since)
        return since

    def ours(self, s):
        return nntplib.NNTP("127.0.0.1", s.nntp_port, readermode=True, timeout=30)

    def test_getfile_entries_are_stored_and_leave_the_file(self):
        s = self.orvalt()
        absent = "<absent.1@nowhere.test>"
        # Three to store; one INN does not have (430); two of a group INN
        # does not carry (411: asked once, both skipped).
        entries = [list_entry(m) for m in self.ids[:3]] + [list_entry(absent)] + [
            list_entry(m, MISSINGGROUP) for m in self.ids[3:5]]
        s.write("data/GetFile.txt", "".join(entries))
        s.start()
        since = self.run_pass(s, "--pass", "8")
        kbytes = stats(s, since).split("kBytes: ")[1].split(",")[0]
        self.assertEqual(stats(s, since), "=====> Stats: Received: 3, kBytes: %s, Skipped: 1 [2-1-0] " % kbytes)
        self.assertEqual(s.log()[since:].count("Download: Group not found (%s)!" % MISSINGGROUP), 1)
        self.assertEqual(read(s.path("data", "GetFile.txt")), "".join(entries[3:]))
        self.assertEqual(read(s.path("data", "GetFile.txt.old")), "".join(entries))
        numbers = harness.article_numbers(s, GROUP)
        with self.ours(s) as c:
            for msgid in self.ids[:3]:
                theirs = self.inn.article(msgid)
                split = theirs.index(b"")
                self.assertEqual(c.body(msgid)[1].lines, theirs[split + 1:], msgid)
                head = c.head(msgid)[1].lines
                # INN's header with our name in front of the Path, our own
                # Xref and the line count added at its end.
                ours = {b"Path": lambda l: b"Path: testserver-orvalt!" + l[6:],
                        b"Xref": lambda l: b"Xref: testserver %s:%d" % (GROUP.encode(), numbers[msgid])}
                expect = [ours.get(l.split(b":", 1)[0], lambda l: l)(l) for l in theirs[:split]]
                self.assertEqual(head, expect + [b"Lines: %d" % (len(theirs) - split - 1)])
        # A second pass finds nothing more to store and keeps the entry.
        since = self.run_pass(s, "--pass", "8")
        self.assertIn("Received: 0, kBytes: 0, Skipped: 1 [2-1-0]", stats(s, since))
        self.assertEqual(read(s.path("data", "GetFile.txt")), "".join(entries[3:]))

    def test_overview_pass_then_the_bodies_it_chose(self):
        s = self.orvalt()
        # The global filters choose two of the five.
        s.write("data/filters.txt", "M+ pick.2@\r\nM+ pick.4@\r\n*-\r\n")
        s.start()
        since = self.run_pass(s, PICKGROUP, "--pass", "6")
        log = s.log()[since:]
        self.assertIn("=====> xStats: Headers:5, known:0, new:5, good:0, Get:2 ", log)
        self.assertIn("=====> Stats: Received: 2, ", log)
        self.assertIn("Skipped: 0 [0-0-0] ", stats(s, since))
        self.assertLess(log.index("End of Grouplist reached."), log.index("=====> Stats: "))
        with self.ours(s) as c:
            _, count, first, last, _ = c.group(PICKGROUP)
            self.assertEqual([f["message-id"] for _, f in c.over((first, last))[1]], self.picks)
            for msgid in (self.picks[1], self.picks[3]):
                self.assertEqual(c.body(msgid)[1].lines, self.inn.body(msgid), msgid)
        # The host's job file holds no order any more.
        jobs = s.path("Temp", "DownFile-%s.txt" % self.inn.address)
        self.assertNotIn("pick.", read(jobs) if os.path.exists(jobs) else "")

    def test_message_limit_stops_and_keeps_the_rest(self):
        # The pass mode comes from the settings here, as a scheduled
        # parameter file sets it.
        s = self.orvalt({"mode": 3, "max_messages": 2})
        lines = [job_line(n, m, self.inn.address) for n, m in enumerate(self.ids[:5], 1)]
        s.write("Temp/DownFile-%s.txt" % self.inn.address, "".join(lines))
        s.start()
        since = self.run_pass(s)
        log = s.log()[since:]
        self.assertIn("! Stopped because maximum messages are received (2)!", log)
        self.assertIn("=====> Stats: Received: 2, ", log)
        self.assertEqual(read(s.path("Temp", "DownFile-%s.txt" % self.inn.address)), "".join(lines[2:]))
        with self.ours(s) as c:
            self.assertEqual(c.body(self.ids[1])[1].lines, self.inn.body(self.ids[1]))
        # The next pass takes the next two.
        since = self.run_pass(s)
        self.assertIn("=====> Stats: Received: 2, ", s.log()[since:])
        self.assertEqual(read(s.path("Temp", "DownFile-%s.txt" % self.inn.address)), lines[4])

    def test_stored_as_the_queue_stores_it(self):
        """The same articles fetched by the pass on one server and by the
        queue's body run on another are served byte for byte alike; only
        the line count the pass adds where the article had none differs."""
        cases = [(self.with_lines, False), (self.ids[5], True)]
        by_pass = self.orvalt()
        by_pass.write("data/GetFile.txt", "".join(list_entry(m) for m, _ in cases))
        by_pass.start()
        self.run_pass(by_pass, "--pass", "8")
        by_queue = self.orvalt()
        by_queue.write("data/DownFile.txt", "".join(job_line(n, m) for n, (m, _) in enumerate(cases, 1)))
        by_queue.start()
        self.assertIn("Download queued (marked).", by_queue.ctl("download", "marked"))
        by_queue.wait_log("Download complete. Switching to idle.", timeout=WAIT)
        with self.ours(by_pass) as a, self.ours(by_queue) as b:
            for msgid, added in cases:
                mine, queued = a.article(msgid)[1].lines, b.article(msgid)[1].lines
                if added:
                    blank = queued.index(b"")
                    body = len(queued) - blank - 1
                    queued = queued[:blank] + [b"Lines: %d" % body] + queued[blank:]
                self.assertEqual(mine, queued, msgid)
                self.assertIn(b"Path: testserver-orvalt!", b"\n".join(mine))


GREET = [("send", "200 fake ready\r\n"), ("expect", "mode reader"), ("send", "200 ok\r\n")]


class BodySyncStopped(harness.ServerTest):

    def test_user_stop_mid_article_keeps_what_was_not_stored(self):
        ids = ["<a%d@fake.test>" % n for n in (1, 2, 3)]
        article = ("Path: fake!not-for-mail\r\nFrom: x@example.invalid\r\nNewsgroups: fake.group\r\n"
                   "Subject: one\r\nMessage-ID: %s\r\n\r\nfirst\r\n..dotted\r\nlast\r\n" % ids[0])
        fake = FakeUpstream(GREET + [("expect", "GROUP fake.group"), ("send", "211 3 1 3 fake.group\r\n"),
                                     ("expect", "ARTICLE " + ids[0]), ("send", "220 1 %s\r\n%s.\r\n" % (ids[0], article)),
                                     ("expect", "ARTICLE " + ids[1]), ("send", "220 2 %s\r\nPath: x\r\n" % ids[1]),
                                     ("expect", "never")], "127.0.0.31")
        self.addCleanup(fake.stop)
        s = self.server(settings={"server": {"down_idle_time": 30}})
        harness.add_groups(s, ["fake.group"])
        s.write("Jobs/multi1.ini", "[default]\r\nserver=%s\r\nport=%d\r\n" % (fake.address, fake.port))
        entries = [list_entry(m, "fake.group") for m in ids]
        s.write("data/GetFile.txt", "".join(entries))
        s.start()
        self.assertIn("Header run started on host 1.", s.ctl("headers", "1", "--request", "--pass", "8"))
        end = time.time() + WAIT
        while "ARTICLE " + ids[1] not in fake.lines and time.time() < end:
            time.sleep(0.05)
        self.assertIn("ARTICLE " + ids[1], fake.lines)
        s.ctl("stopdownload")
        s.wait_log("Download terminated by users request!")
        self.assertIn("=====> Stats: Received: 1, kBytes: 0, Skipped: 0 [0-0-0] ", s.log())
        self.assertEqual(read(s.path("data", "GetFile.txt")), "".join(entries[1:]))
        s.ctl("stopdownload")  # downloads on again
        # Stored as it came: dot-stuffed, our name in the Path, the line count added.
        c = self.client(s)
        c.cmd("ARTICLE " + ids[0])
        got = b"".join(c.data(raw=True)).decode("latin-1")
        expect = article.replace("Path: fake!", "Path: testserver-orvalt!fake!").replace(
            "\r\n\r\n", "\r\nLines: 3\r\n\r\n", 1)
        self.assertEqual(got, expect)


if __name__ == "__main__":
    harness.main()
