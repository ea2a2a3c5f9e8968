"""Write errors and a full disk during downloads, against the real binary and
a scripted provider: success means stored. An article the store refuses is
not counted done and its order is not lost; an article file that cannot be
written whole (a file size limit makes every write past it fail as on a
full disk) is not stored, the run stops with one line naming the folder, and
the order is fetched once the disk has room again."""
import contextlib
import glob
import os
import resource
import threading
import unittest

import harness
from fake_upstream import WAIT, FakeUpstream

GREET = [("send", "200 fake ready\r\n"), ("expect", "mode reader"), ("send", "200 ok\r\n")]
LIMIT = 1 << 20  # bytes a file of the server may grow to in the disk-full runs


def article(msgid, group, body_lines=3):
    body = "".join("line %07d of the body, long enough to fill the disk quickly .....\r\n" % n for n in range(body_lines))
    return ("Path: fake!not-for-mail\r\nFrom: x@example.invalid\r\nNewsgroups: %s\r\nSubject: s %s\r\n"
            "Message-ID: %s\r\n\r\n%s" % (group, msgid, msgid, body))


def serves(group, msgid, text):
    """The provider's steps for one order: its group, then its article."""
    return [("expect", "group " + group), ("send", "211 1 1 1 %s\r\n" % group),
            ("expect", "ARTICLE " + msgid), ("send", "220 1 %s\r\n%s.\r\n" % (msgid, text))]


@contextlib.contextmanager
def small_disk():
    """A server started inside inherits a file size limit of LIMIT: a write
    past it fails with EFBIG as on a full disk (the server ignores SIGXFSZ).
    This process gets its own limit back afterwards."""
    soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
    resource.setrlimit(resource.RLIMIT_FSIZE, (LIMIT, hard))
    try:
        yield
    finally:
        resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))


class GatedUpstream(FakeUpstream):
    """A scripted provider that holds its article replies until .go is set."""

    def __init__(self, *args, **kw):
        self.go = threading.Event()
        super().__init__(*args, **kw)

    def _send(self, conn, data):
        if data.startswith(b"220 ") and not self.go.wait(WAIT):
            self.errors.append("the test did not let the article go")
        super()._send(conn, data)


class DiskTest(harness.ServerTest):
    """A server whose queue takes its orders from the marked-articles file
    and host 1 the scripted provider."""

    def queue_server(self, fake, groups, orders):
        s = self.server(settings={"server": {"down_idle_time": 30, "flag_keep_bags": 0}})
        harness.add_groups(s, groups)
        s.write("Jobs/multi1.ini", "[default]\r\nserver=%s\r\nport=%d\r\n" % (fake.address, fake.port))
        s.write("data/DownFile.txt", "".join(harness.job_line(n, m, g) for n, (g, m) in enumerate(orders, 1)))
        return s

    def stored(self, s, group, msgid):
        return self.client(s).cmd("STAT " + msgid)[:3] == "223"


class DownloadWriteErrors(DiskTest):

    def test_store_refused_is_not_success(self):
        """The store cannot take the first article (where its file should go
        a folder stands): it is not counted done but goes to the retry list,
        with the reason logged; the next order is stored."""
        bad, good = ("fake.refused", "<r1@fake.test>"), ("fake.fine", "<f1@fake.test>")
        fake = FakeUpstream(GREET + serves(bad[0], bad[1], article(bad[1], bad[0])) +
                            serves(good[0], good[1], article(good[1], good[0])), "127.0.0.41")
        self.addCleanup(fake.stop)
        s = self.queue_server(fake, [bad[0], good[0]], [bad, good])
        for n in (1, 2, 3):
            os.makedirs(s.path("server", bad[0], "%08d.ntx" % n))
        s.start()
        self.assertIn("Download queued (marked).", s.ctl("download", "marked"))
        s.wait_log("DownloadFail(")
        s.wait_log("Success:")
        s.wait_log("Download: article not stored (store error")
        self.assertTrue(self.stored(s, *good))
        self.assertFalse(self.stored(s, *bad))
        self.assertEqual(s.log().count("Success:"), 1, s.log()[-3000:])
        with open(s.path("data", "DownMiss.txt"), "rb") as f:
            self.assertEqual(f.read().decode(), harness.job_line(1, bad[1], bad[0]))
        s.stop()

    def test_full_disk_stops_the_run_and_keeps_the_order(self):
        """The article is larger than a file may grow: it is not stored, the
        run stops with one line naming the folder, and after a restart with
        room on the disk the same order is fetched and stored whole."""
        group, msgid = "fake.big", "<big1@fake.test>"
        text = article(msgid, group, body_lines=2 * LIMIT // 64)
        fake = FakeUpstream(GREET + serves(group, msgid, text), "127.0.0.42")
        self.addCleanup(fake.stop)
        s = self.queue_server(fake, [group], [(group, msgid)])
        with small_disk():
            s.start()
        self.assertIn("Download queued (marked).", s.ctl("download", "marked"))
        line = "Download stopped: disk full or write error in (%s)" % s.path("msg")
        s.wait_log(line)
        harness.wait_for(lambda: "quit" in fake.lines, "the run's end", s)
        self.assertEqual(s.log().count("disk full"), 1, s.log()[-3000:])
        self.assertNotIn("Success:", s.log())
        self.assertFalse(self.stored(s, group, msgid))
        self.assertEqual([f for f in os.listdir(s.path("msg")) if f.endswith(".ntx")], [])
        s.stop()
        s.start()
        self.assertIn("Download queued", s.ctl("download", "marked"))
        s.wait_log("Success:", since=s.run_offset)
        reply, lines = self.client(s).listing("BODY " + msgid)
        self.assertEqual(reply[:3], "222", reply)
        self.assertEqual(len(lines), 2 * LIMIT // 64)
        s.stop()

    def test_low_disk_space_stops_a_run(self):
        """The free space falls below the minimum while a run fetches: after
        the article that arrives, the run stops with one line and the other
        orders are neither asked for nor lost."""
        group = "fake.space"
        ids = ["<space%d@fake.test>" % n for n in (1, 2, 3)]
        fake = GatedUpstream(GREET + [("expect", "group " + group), ("send", "211 3 1 3 %s\r\n" % group),
                                      ("expect", "ARTICLE " + ids[0]),
                                      ("send", "220 1 %s\r\n%s.\r\n" % (ids[0], article(ids[0], group)))],
                             "127.0.0.46")
        self.addCleanup(fake.stop)
        self.addCleanup(fake.go.set)
        s = self.queue_server(fake, [group], [(group, m) for m in ids])
        s.write("Jobs/multi1.ini", "[default]\r\nserver=%s\r\nport=%d\r\npipeline=1\r\n" % (fake.address, fake.port))
        s.start()
        self.assertIn("Download queued (marked).", s.ctl("download", "marked"))
        harness.wait_for(lambda: "ARTICLE " + ids[0] in fake.lines, "the first order asked for", s)
        # No disk has this much room: from now on the space is too low.
        s.write("orvalt.ini", harness.ini_text({"server": {
            "MyName": "testserver", "MyNNTP": s.nntp_port, "MyHTTP": 0, "bind_nntp": "127.0.0.1", "server_act": 1,
            "down_idle_time": 30, "flag_keep_bags": 0, "min_disk_free": 1 << 30}}))
        s.ctl("reload")
        fake.go.set()
        s.wait_log("Download stopped. Diskspace low !")
        harness.wait_for(lambda: "quit" in fake.lines, "the run's end", s)
        self.assertEqual(s.log().count("Diskspace low"), 1, s.log()[-3000:])
        self.assertTrue(self.stored(s, group, ids[0]))
        self.assertEqual([l for l in fake.lines if l.startswith("ARTICLE")], ["ARTICLE " + ids[0]])
        kept = s.side_log(os.path.join("data", "DownFile.txt")) + s.side_log(os.path.join("data", "DownMiss.txt"))
        for msgid in ids[1:]:
            self.assertIn(msgid, kept)
        s.stop()


def over_line(n):
    return "%d\tsubject %d\tx@example.invalid\tMon, 14 Dec 2026 01:00:00 +0000\t<%d@fake>\t\t300\t5\r\n" % (n, n, n)


class HeaderWriteErrors(harness.ServerTest):

    def test_full_disk_keeps_the_high_water_mark(self):
        """An overview larger than a file may grow, fetched by the
        synchronous pass and by the per-group overview run: the run stops
        with one line naming the folder of the file, no overview file is left
        and the high-water mark is not set."""
        group, count = "fake.hdr", 2 * LIMIT // 70
        data = "224 data\r\n" + "".join(over_line(n) for n in range(1, count + 1)) + ".\r\n"
        for fast, folder in ((0, ("data",)), (1, ("server", group))):
            with self.subTest(fast=fast):
                fake = FakeUpstream(GREET + [("expect", "group " + group),
                                             ("send", "211 %d 1 %d %s\r\n" % (count, count, group)),
                                             ("expect", "xover "), ("send", data)], "127.0.0.%d" % (43 + fast))
                self.addCleanup(fake.stop)
                # The whole reply is asked for (no first-contact or batch limit).
                s = self.server(settings={"server": {"flag_fastheader": fast, "down_idle_time": 30},
                                          "default": {"max_firstcontact": 0, "xmax": 0}})
                harness.add_groups(s, {group: {"usenet": 1, "orvalt": 1, "visible": 1}})
                s.write("Jobs/multi1.ini", "[default]\r\nserver=%s\r\nport=%d\r\n" % (fake.address, fake.port))
                with small_disk():
                    s.start()
                self.assertIn("Header run started on host 1.", s.ctl("headers", "1"))
                s.wait_log("Header run stopped: disk full or write error in (%s)" % s.path(*folder))
                self.assertEqual(fake.errors, [])
                self.assertEqual(s.log().count("disk full"), 1, s.log()[-3000:])
                self.assertEqual(glob.glob(s.path("server", group, "*.xov*")), [])
                self.assertFalse(os.path.exists(s.path("data", "xover.tmp")))
                marks = s.side_log(os.path.join("hosts", "High-%s.ini" % fake.address))
                self.assertNotIn(group + "=", marks)
                s.stop()


class TemporaryArticleFiles(DiskTest):

    def test_existing_file_is_never_overwritten(self):
        """Files "%08d.ntx" already lie in the message folder (left over, or
        another path's): an article fetched by the queue and one imported
        from a bag pass their names over; every such file keeps its bytes
        and both articles are stored."""
        taken = {"%08d.ntx" % n: ("sentinel %d\r\n" % n).encode() for n in range(0, 6)}
        for how in ("download", "bag"):
            with self.subTest(how=how):
                group, msgid = "fake.tmp", "<tmp-%s@fake.test>" % how
                fake = FakeUpstream(GREET + serves(group, msgid, article(msgid, group)), "127.0.0.45")
                self.addCleanup(fake.stop)
                s = self.queue_server(fake, [group], [(group, msgid)]) if how == "download" else \
                    self.server(settings={"server": {"ab_create": 1}})
                if how == "bag":
                    harness.add_groups(s, [group])
                    text = article(msgid, group).encode()
                    s.write("BagInput/in1.bag", (b"#! rnews %d\n" % len(text) + text).decode("latin-1"))
                for name, data in taken.items():
                    s.write(os.path.join("msg", name), data.decode())
                s.start()
                if how == "download":
                    self.assertIn("Download queued (marked).", s.ctl("download", "marked"))
                    s.wait_log("Success:")
                else:
                    s.ctl("readbag")
                harness.wait_for(lambda: self.stored(s, group, msgid), "the article stored", s)
                for name, data in taken.items():
                    with open(s.path("msg", name), "rb") as f:
                        self.assertEqual(f.read(), data, name)
                s.stop()


if __name__ == "__main__":
    harness.main()
