"""Choosing groups against a real upstream (a private INN from the shared
tools): the README's quick start walked with the same commands; subscribe,
unsubscribe, a host's own list and a newsreader's GROUP; the reports of a
download (units, the run's time, whether it runs)."""
import nntplib
import os
import re
import shlex
import shutil
import subprocess
import tempfile
import threading
import time

import harness
import inn_peer
from fake_upstream import FakeUpstream

INN_ADDR = "127.0.0.2"
WAIT = 90
BIG = 300000  # bytes of each paced article
README = os.path.join(inn_peer.SOURCE, "README.md")
QUICKSTART = os.path.join(inn_peer.SOURCE, "tools", "quickstart.sh")


def quick_start_commands():
    """The orvalt-ctl lines of the README's quick start, split into words."""
    with open(README) as f:
        section = f.read().split("## Quick start", 1)[1].split("\n## ", 1)[0]
    return [shlex.split(l.strip()) for l in section.splitlines() if l.strip().startswith("build/orvalt-ctl ")]


def wait_for(check, what, s=None, timeout=WAIT):
    return harness.wait_for(check, what, s, timeout, every=0.2)


def group_count(s, group):
    try:
        with nntplib.NNTP("127.0.0.1", s.nntp_port, readermode=True, timeout=30) as c:
            return c.group(group)[1]
    except nntplib.NNTPTemporaryError:
        return 0


def gtx(s, n=1):
    path = s.path("Jobs", "multi%d.gtx" % n)
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return f.read().split()


@harness.needs_peer(inn_peer.AVAILABLE, inn_peer.WHY_NOT)
class Subscribe(harness.ServerTest):

    @classmethod
    def setUpClass(cls):
        cls.peer = inn_peer.InnPeer(INN_ADDR)
        cls.peer.groups("alt.binaries.test", "alt.orvalt.one", "alt.orvalt.two", "alt.orvalt.three")
        cls.ids = cls.peer.fill("alt.binaries.test", 3, "qs", 2000)
        cls.peer.fill("alt.orvalt.one", 2, "one", 500)
        cls.peer.fill("alt.orvalt.three", 1, "three", 500)
        cls.peer.groups("alt.orvalt.big")
        cls.big = cls.peer.fill("alt.orvalt.big", 3, "big", BIG)

    @classmethod
    def tearDownClass(cls):
        cls.peer.stop()

    def host(self, settings=None, groups=None, file=1):
        s = self.server(settings={"server": dict(settings or {})})
        if groups:
            harness.add_groups(s, groups)
        s.write("Jobs/multi%d.ini" % file, "[default]\r\nserver=%s\r\nport=%d\r\n" % (INN_ADDR, self.peer.port))
        return s.start()

    def test_readme_quick_start(self):
        run = tempfile.mkdtemp(prefix="orvalt-quickstart-")
        self.addCleanup(shutil.rmtree, run, True)
        subprocess.run([QUICKSTART, run], check=True, capture_output=True)
        s = self.server(directory=run, write_ini=False)
        with open(s.path("orvalt.ini"), newline="") as f:
            ini = f.read().replace("MyNNTP=1119", "MyNNTP=%d\r\nMyHTTP=0" % s.nntp_port)
        s.write("orvalt.ini", ini)
        s.start()
        commands = quick_start_commands()
        self.assertEqual([c[3] for c in commands], ["hostadd", "groups", "subscribe", "download", "queue"])
        replies = {}
        for words in commands:
            words = [w.replace("news.example.com", INN_ADDR).replace("port=119", "port=%d" % self.peer.port)
                     for w in words]
            self.assertEqual(words[:3], ["build/orvalt-ctl", "-d", "run"])
            out = subprocess.run([harness.CTL, "-d", run] + words[3:], capture_output=True, timeout=WAIT)
            replies[words[3]] = out.stdout.decode("latin-1")
        self.assertIn("Host #1 (%s:%d) added" % (INN_ADDR, self.peer.port), replies["hostadd"])
        self.assertRegex(replies["groups"], r"alt\.binaries\.test 3 articles \(1-3\)")
        self.assertNotIn("alt.orvalt.one", replies["groups"])
        self.assertIn("Subscribed alt.binaries.test on host #1 (group created)", replies["subscribe"])
        self.assertIn("Download queued (new).", replies["download"])
        # Read: the headers arrive, and each article opened comes from the
        # provider as it is there.
        wait_for(lambda: group_count(s, "alt.binaries.test") == 3, "the headers", s)
        with nntplib.NNTP("127.0.0.1", s.nntp_port, readermode=True, timeout=60) as c:
            c.group("alt.binaries.test")
            for msgid in self.ids[:2]:
                ours = c.article(msgid)[1].lines
                theirs = self.peer.article(msgid)
                self.assertEqual(ours[ours.index(b""):], theirs[theirs.index(b""):])

    def test_download_reports(self):
        """Newsreaders order three articles at once (the orders paced, so
        that they make one run): the status tells the run, and its figures
        say what they count."""
        # The host's own list written beforehand: these reports do not
        # depend on how the group was chosen.
        s = self.server(settings={"server": {"order_speed": 100000}})
        harness.add_groups(s, {"alt.orvalt.big": {"visible": 1}})
        s.write("Jobs/multi1.ini", "[default]\r\nserver=%s\r\nport=%d\r\nowngroups=1\r\n" % (INN_ADDR, self.peer.port))
        s.write("Jobs/multi1.gtx", "alt.orvalt.big\r\n")
        s.start()
        # A header run of its own: no download run has started the clock.
        self.assertIn("Header run started on host 1.", s.ctl("headers", "1"))
        wait_for(lambda: group_count(s, "alt.orvalt.big") == 3, "the headers", s)
        # Marked for later: counted in bytes.
        s.ctl("xopen", "alt.orvalt.big")
        s.ctl("xblock", "1", "3")
        self.assertIn("xmark download: 3 done", s.ctl("xmark", "download"))
        marked = re.search(r"Marked messages:\s+3 \(([\d.]+) kBytes\)", s.ctl("queue"))
        self.assertGreaterEqual(float(marked.group(1)) * 1000, 3 * BIG)
        started = time.time()
        got = {}

        def read(msgid):
            with nntplib.NNTP("127.0.0.1", s.nntp_port, readermode=True, timeout=WAIT) as c:
                got[msgid] = c.article(msgid)[1].lines

        readers = [threading.Thread(target=read, args=(m,)) for m in self.big]
        for t in readers:
            t.start()
        wait_for(lambda: re.search(r"Download: active \(1 hosts working", s.ctl("status")), "an active status", s)
        for t in readers:
            t.join(WAIT)
        self.assertEqual(sorted(got), sorted(self.big))
        s.wait_log("+----- Download summary: -----")
        log = s.log()
        self.assertEqual(len(re.findall(r"Success: (\d+) bytes \(now done", log)), 3)
        self.assertNotIn(" lines (now done", log)
        self.assertIn("| Messages: 3 done, 0 failed (of 3)", log)
        seconds = int(re.search(r"\| Time:\s+(\d+) s", log).group(1))
        self.assertLessEqual(seconds, time.time() - started + 1)
        for m in re.finditer(r"Success: (\d+) bytes", log):
            self.assertGreaterEqual(int(m.group(1)), BIG)
            self.assertLess(int(m.group(1)), 2 * BIG)
        queue = s.ctl("queue")
        self.assertIn("Download messages:   idle, last run: ", queue)
        self.assertIn("[3 of 3 msgs - 0 failed]", queue)
        self.assertIn("Download: inactive", s.ctl("status"))

    def test_subscribe_unsubscribe_and_the_host_list(self):
        # Host 1 is defined by the file multi2.ini: its list is multi2.gtx.
        s = self.host(file=2)
        self.assertIn("No groups subscribed: use subscribe GROUP [HOST].", s.ctl("download", "new"))
        cases = [
            # command, expected reply part, groups in the host's list after it
            (["subscribe", "alt.orvalt.missing", "1"], "Not offered by host #1: alt.orvalt.missing.", []),
            (["subscribe", "alt.orvalt.one"], "Subscribed alt.orvalt.one on host #1 (group created)",
             ["alt.orvalt.one"]),
            (["hostgroups", "1", "add", "alt.orvalt.two"], "Host #1: 1 groups added.", ["alt.orvalt.one", "alt.orvalt.two"]),
            (["hostgroups", "1", "add", "alt.orvalt.nowhere"], "Not offered by host #1: alt.orvalt.nowhere.",
             ["alt.orvalt.one", "alt.orvalt.two"]),
            (["unsubscribe", "alt.orvalt.two", "1"], "Unsubscribed alt.orvalt.two on host #1.", ["alt.orvalt.one"]),
            (["unsubscribe", "alt.orvalt.two"], "alt.orvalt.two is in no host's own list.", ["alt.orvalt.one"]),
        ]
        for command, reply, listed in cases:
            with self.subTest(command=command):
                self.assertIn(reply, s.ctl(*command))
                self.assertEqual(gtx(s, 2), listed)
        self.assertNotIn("(owngroups off", s.ctl("hostgroups", "1"))
        with open(s.path("Jobs", "multi2.ini")) as f:
            self.assertIn("owngroups=1", f.read())
        self.assertEqual(group_count(s, "alt.orvalt.missing"), 0)
        listing = s.ctl("groups", "1", "alt.orvalt.*")
        self.assertRegex(listing, r"alt\.orvalt\.one 2 articles \(1-2\) subscribed")
        self.assertRegex(listing, r"4 groups of host #1 \(%s\) matching alt\.orvalt\.\*\." % re.escape(INN_ADDR))
        self.assertIn("Download queued (new).", s.ctl("download", "new"))
        wait_for(lambda: group_count(s, "alt.orvalt.one") == 2, "the headers", s)
        # The list survives a restart with the switch on.
        s.stop()
        s.start()
        self.assertRegex(s.ctl("hostgroups", "1"), r"(?m)^alt\.orvalt\.one\r?$")

    def test_newsreader_group_subscribes_a_listed_group(self):
        s = self.host({"group_autocreate": 1}, {"local.autocreate": {"visible": 1}})
        self.assertIn("groups of host #1", s.ctl("groups", "1"))
        with nntplib.NNTP("127.0.0.1", s.nntp_port, readermode=True, timeout=30) as c:
            c.group("alt.orvalt.three")
            c.group("alt.orvalt.notlisted")
        self.assertEqual(gtx(s), ["alt.orvalt.three"])
        self.assertIn("Download queued (new).", s.ctl("download", "new"))
        wait_for(lambda: group_count(s, "alt.orvalt.three") == 1, "the headers", s)


class Reports(harness.ServerTest):

    def test_busy_host_tells_one_story(self):
        """A header run asked for while the host's connection is still in one
        is reported as not started."""
        s = self.server(settings={"server": {"flag_fastheader": 1, "down_idle_time": 30}})
        harness.add_groups(s, {"alt.orvalt.slow": {"usenet": 1, "visible": 1}})
        fake = FakeUpstream([("send", "200 hi\r\n"), ("expect", "mode reader"), ("send", "200 ok\r\n"),
                             ("expect", "group alt.orvalt.slow")], "127.0.0.41")
        self.addCleanup(fake.stop)
        s.write("Jobs/multi1.ini", "[default]\r\nserver=%s\r\nport=%d\r\n" % (fake.address, fake.port))
        s.start()
        self.assertIn("Header run started on host 1.", s.ctl("headers", "1"))
        wait_for(lambda: "group alt.orvalt.slow" in fake.lines, "the GROUP command", s)
        self.assertIn("Host 1 is busy with another job: no header run started.", s.ctl("headers", "1"))
        self.assertEqual(s.log().count("Header run started on host 1."), 1)
        s.wait_log("Host still busy")
        self.assertRegex(s.ctl("status"), r"Download: active \(1 hosts working")

    def test_traffic_totals_follow_the_host_file(self):
        """Three hosts on one server, by port: each keeps its own totals over
        restarts, from the older form of the file too."""
        s = self.server()
        for n in (1, 2, 3):
            s.write("Jobs/multi%d.ini" % n, "[default]\r\nserver=news.example.com\r\nport=%d\r\n" % (1000 + n))
        # The older form: number, totals, address, name.
        s.write("data/volume.dat", "".join("%d,%d.0,%d.0,0.0.0.0,news.example.com\r\n" % (n, 100 * n, n)
                                           for n in (1, 2, 3)))
        for round in range(2):
            s.start()
            hosts = s.ctl("hosts")
            for n in (1, 2, 3):
                self.assertIn("#%d [%d] Usenet news.example.com:%d" % (n, n, 1000 + n), hosts)
            status = s.ctl("status")
            for n in (1, 2, 3):
                self.assertRegex(status, r"Host #%d news\.example\.com \(\w+\): .*total in %d, out %d bytes"
                                 % (n, 100 * n, n))
            s.stop()
            with open(s.path("data", "volume.dat")) as f:
                self.assertIn("2,200.000000,2.000000,UseNet-2,news.example.com,1002,2", f.read())
            # The second start finds host 1's file gone: the others keep theirs.
            if round == 0:
                os.remove(s.path("Jobs", "multi1.ini"))
                s.write("Jobs/multi1.ini", "[default]\r\nserver=news.example.com\r\nport=1001\r\n")

    def test_hostflip_survives_a_restart(self):
        s = self.server()
        s.write("Jobs/multi1.ini", "[default]\r\nserver=news.example.com\r\n")
        s.start()
        self.assertIn("Host #1 (news.example.com) off", s.ctl("hostflip", "1"))
        s.stop()
        s.start()
        self.assertIn("disable=1", s.ctl("hosts"))
        self.assertIn("Host #1 (news.example.com) on", s.ctl("hostflip", "1"))
        s.stop()
        s.start()
        self.assertIn("disable=0", s.ctl("hosts"))


if __name__ == "__main__":
    harness.main()
