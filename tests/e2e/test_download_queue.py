"""The body download queue against two real INN servers: orders from the
marked-articles file fail over from a host without the group to one that has
it, are stored and served to a newsreader, and an article no host has lands
on the retry list unchanged; the job file is rewritten without losing lines."""
import nntplib
import os
import signal
import time

import fake_upstream
import harness
import inn_peer

GROUP = "alt.orvalt.dl"
KILLGROUP = "alt.orvalt.kill"


def job_line(number, msgid, host="any.example", group=GROUP):
    return harness.job_line(number, msgid, group, host)



@harness.needs_peer(inn_peer.AVAILABLE, inn_peer.WHY_NOT)
class DownloadQueue(harness.ServerTest):

    @classmethod
    def setUpClass(cls):
        # Host 1 does not carry the group; host 2 does.
        cls.without = inn_peer.InnPeer("127.0.0.2")
        cls.carrier = inn_peer.InnPeer("127.0.0.5")
        cls.carrier.groups(GROUP)
        cls.ids = cls.carrier.fill(GROUP, 3, "dlq")
        cls.wait_ids = cls.carrier.fill(GROUP, 1, "wait")
        cls.carrier.groups(KILLGROUP)
        cls.kill_ids = cls.carrier.fill(KILLGROUP, 2000, "kill", 2000)

    @classmethod
    def tearDownClass(cls):
        cls.without.stop()
        cls.carrier.stop()

    def wait_for(self, s, pred, what, timeout=60, every=0.1):
        end = time.time() + timeout
        while time.time() < end:
            if pred():
                return
            time.sleep(every)
        # The polling readers' own session lines would hide the run's.
        lines = [l for l in s.log().splitlines() if l and "Quit: (127.0.0.1)" not in l]
        self.fail("%s did not happen\n%s" % (what, "\n".join(lines[-60:])))

    def test_fail_over_store_and_retry_list(self):
        s = self.server(settings={"server": {"down_idle_time": 30}})
        harness.add_groups(s, [GROUP])
        for n, peer in ((1, self.without), (2, self.carrier)):
            s.write("Jobs/multi%d.ini" % n, "[default]\r\nserver=%s\r\nport=%d\r\n" % (peer.address, peer.port))
        gone = "<gone.1@nowhere.test>"
        lines = [job_line(1, self.ids[0]), job_line(2, self.ids[1]), job_line(3, gone)]
        s.write("data/DownFile.txt", "".join(lines))
        s.start()
        self.assertIn("Download queued (marked).", s.ctl("download", "marked"))
        self.wait_for(s, lambda: "Message added to 'missing-list' (%s)" % gone in s.log(), "the retry list")
        self.wait_for(s, lambda: s.log().count("Success:") >= 2, "two stored articles")
        s.wait_log("Download: Group not found")
        # A newsreader reads what the queue stored: INN's article, with our
        # name in front of its Path and our own Xref (group and number here).
        numbers = harness.article_numbers(s, GROUP)
        with nntplib.NNTP("127.0.0.1", s.nntp_port, readermode=True, timeout=30) as c:
            for msgid in self.ids[:2]:
                ours = c.article(msgid)[1].lines
                theirs = self.carrier.article(msgid)
                self.assertEqual([l for l in ours if not l.startswith((b"Path: ", b"Xref: "))],
                                 [l for l in theirs if not l.startswith((b"Path: ", b"Xref: "))])
                path = [l for l in ours if l.startswith(b"Path: ")][0]
                self.assertTrue(path.startswith(b"Path: testserver-orvalt!"), path)
                self.assertEqual(len([l for l in theirs if l.startswith(b"Xref: ")]), 1, theirs)
                self.assertEqual([l for l in ours if l.startswith(b"Xref: ")],
                                 [b"Xref: testserver %s:%d" % (GROUP.encode(), numbers[msgid])])
        with open(s.path("data", "DownMiss.txt"), "rb") as f:
            self.assertEqual(f.read().decode(), lines[2])
        # The marked file was replaced by its reduced copy, the previous
        # version kept; no line was lost on the way.
        with open(s.path("data", "DownFile.txt.old"), "rb") as f:
            self.assertEqual(f.read().decode(), "".join(lines))
        self.assertFalse(os.path.exists(s.path("data", "DownFile.txt.new")))
        # Each stored article also went into a bag, whole.
        bags = [f for f in os.listdir(s.path("bag")) if f.endswith(".bag")] if os.path.isdir(s.path("bag")) else []
        self.assertTrue(bags, s.log()[-3000:])
        with open(s.path("bag", sorted(bags)[0]), "rb") as f:
            data = f.read()
        count = 0
        while data:
            head, _, rest = data.partition(b"\n")
            self.assertTrue(head.startswith(b"#! rnews "), head)
            size = int(head[9:])
            self.assertEqual(rest[size - 2:size], b"\r\n")
            data = rest[size:]
            count += 1
        self.assertEqual(count, 2)
        # A run of more than one message ends with its summary.
        s.wait_log("+----- Download summary: -----\r\n| Messages: 2 done, 1 failed (of 3)")
        s.stop()
        # At start-up the marked file counts only the order not on disk, and
        # the retry list its one entry.
        s.start()
        s.wait_log("Analysing marked messages 1 (1.000 kBytes)", since=s.run_offset)
        s.wait_log("Analysing missing messages 1 (1.000 kBytes)", since=s.run_offset)
        status = s.ctl("queue")
        self.assertIn("Marked messages:     1 (1.000 kBytes)", status)
        self.assertIn("Missing messages:    1 (1.000 kBytes)", status)
        # Loaded again, the orders already on disk are dropped: only the
        # missing one is queued (and fails again), and the file keeps only it.
        self.assertIn("Download queued (marked).", s.ctl("download", "marked"))
        self.wait_for(s, lambda: "Message added to 'missing-list' (%s)" % gone in s.log()[s.run_offset:],
                      "the second failure")
        s.wait_log("ReadDownloadFile(%s): 1 items added." % s.path("data", "DownFile.txt"), since=s.run_offset)
        with open(s.path("data", "DownFile.txt"), "rb") as f:
            self.assertEqual(f.read().decode(), lines[2])
        s.stop()
    def carrier_copy(self, msgid):
        """The carrier's overview line and article of `msgid`."""
        with self.carrier.reader() as inn:
            inn.group(GROUP)
            over = [l for l in inn._longcmdstring("XOVER 1-")[1] if ("\t%s\t" % msgid) in l]
            theirs = inn.article(msgid)[1].lines
        self.assertEqual(len(over), 1)
        return over[0], theirs

    def header_only_server(self, over, hosts, **settings):
        """A server that knows one article of the carrier by its overview
        line only (filed by the analysis), with `hosts` as hosts 1, 2, ..."""
        s = self.server(settings={"server": dict({"down_idle_time": 30}, **settings)})
        harness.add_groups(s, [GROUP])
        for n, h in enumerate(hosts, 1):
            s.write("Jobs/multi%d.ini" % n, "[default]\r\nserver=%s\r\nport=%d\r\n" % (h.address, h.port))
        s.write("server/%s/%s-x000001-12141010.xov" % (GROUP, self.carrier.address),
                "Server: %s\r\nNewsgroup: %s\r\n%s\r\n" % (self.carrier.address, GROUP, over))
        s.start()
        s.ctl("analyse", GROUP)
        s.wait_log("Analyse Headers: done.")
        return s

    def test_proxy_reader_gets_the_article_as_it_arrives(self):
        """A local newsreader asks for an article whose header only is here:
        it is fetched from the host and handed over as it arrives; the
        reader gets INN's article (our name in front of the Path, without INN's Xref)."""
        msgid = self.ids[2]
        over, theirs = self.carrier_copy(msgid)
        s = self.header_only_server(over, [self.carrier])
        with nntplib.NNTP("127.0.0.1", s.nntp_port, readermode=True, timeout=30) as c:
            c.group(GROUP)
            resp, info = c.article(msgid)
            self.assertTrue(resp.startswith("220 "), resp)
            ours = info.lines
            # The connection is back in the command state.
            self.assertTrue(c.date())
        s.wait_log("Article found. Start download")
        # INN's Xref names INN's numbers: the reader gets the article without it.
        self.assertEqual(len([l for l in theirs if l.startswith(b"Xref: ")]), 1, theirs)
        self.assertEqual([l for l in ours if l.lower().startswith(b"xref:")], [])
        self.assertEqual([l for l in ours if not l.startswith(b"Path: ")],
                         [l for l in theirs if not l.startswith((b"Path: ", b"Xref: "))])
        path = [l for l in ours if l.startswith(b"Path: ")][0]
        self.assertEqual(path, b"Path: testserver-orvalt!" + [l for l in theirs if l.startswith(b"Path: ")][0][6:])
        s.stop()

    def test_silent_host_does_not_hold_a_waiting_reader(self):
        """Host 1 accepts and says nothing: the waiting reader is answered
        after to_order_wait seconds, the order goes to host 2, which has the
        article, and the next request gets it from the store."""
        msgid = self.wait_ids[0]
        over, theirs = self.carrier_copy(msgid)
        silent = fake_upstream.FakeUpstream([], address="127.0.0.6")
        self.addCleanup(silent.stop)
        s = self.header_only_server(over, [silent, self.carrier], to_order_wait=2)
        # The client's own time-out is only a safety net, far above the wait.
        with nntplib.NNTP("127.0.0.1", s.nntp_port, readermode=True, timeout=60) as c:
            c.group(GROUP)
            with self.assertRaises(nntplib.NNTPTemporaryError) as refused:
                c.article(msgid)
            self.assertTrue(str(refused.exception).startswith("430 "), refused.exception)
            self.assertTrue(c.date())  # back in the command state
            s.wait_log("Order (%s) not delivered in time: trying host 2" % msgid)
            self.wait_for(s, lambda: "Success:" in s.log(), "the article stored from host 2")
            ours = c.article(msgid)[1].lines
        self.assertGreaterEqual(silent.connections, 1)
        self.assertEqual(ours[ours.index(b""):], theirs[theirs.index(b""):])
        s.stop()

    def test_kill_in_the_middle_loses_nothing(self):
        """kill -9 while 2,000 ordered articles arrive: after a restart each
        is either stored whole or still in the job file; a second run stores
        the rest, and none is stored twice."""
        s = self.server(settings={"server": {"down_idle_time": 30, "flag_keep_bags": 0}})
        harness.add_groups(s, [KILLGROUP])
        s.write("Jobs/multi1.ini", "[default]\r\nserver=%s\r\nport=%d\r\n" % (self.carrier.address, self.carrier.port))
        s.write("data/DownFile.txt", "".join(job_line(i, m, group=KILLGROUP) for i, m in enumerate(self.kill_ids, 1)))
        s.start()
        s.ctl("download", "marked")
        self.wait_for(s, lambda: s.log().count("Success:") >= 500, "500 stored articles")
        s.stop(sig=signal.SIGKILL)
        s.start()
        with open(s.path("data", "DownFile.txt"), "rb") as f:
            queued = set(l.split("\t")[5] for l in f.read().decode().split("\r\n") if l)
        with nntplib.NNTP("127.0.0.1", s.nntp_port, readermode=True, timeout=30) as c, self.carrier.reader() as inn:
            stored = 0
            for msgid in self.kill_ids:
                try:
                    body = c.body(msgid)[1].lines
                except nntplib.NNTPTemporaryError:
                    self.assertIn(msgid, queued)
                    continue
                stored += 1
                self.assertEqual(body, inn.body(msgid)[1].lines, msgid)
        self.assertGreaterEqual(stored, 500)
        since = len(s.log())
        s.ctl("download", "marked")
        # The sanitizer build takes minutes for the rest; the wait only
        # guards against a hang.
        s.wait_log("Download complete. Switching to idle.", timeout=480, since=since)
        with nntplib.NNTP("127.0.0.1", s.nntp_port, readermode=True, timeout=30) as c, self.carrier.reader() as inn:
            count = c.group(KILLGROUP)[1]
            self.assertEqual(count, 2000)
            for msgid in self.kill_ids[::97]:
                self.assertEqual(c.body(msgid)[1].lines, inn.body(msgid)[1].lines, msgid)
        self.assertNotIn("Message added to 'missing-list'", s.log())
        s.stop()


if __name__ == "__main__":
    harness.main()
