"""Overview analysis, black-box: overview files dropped into a group's folder
are filed by `analyse GROUP` and served to a newsreader; filters and the good
list choose the job lines; scan files become range files; damaged files are
reported and lose nothing else."""
import datetime
import email.utils
import os
import unittest

import harness
from harness import nntplib

HOST = "news.example.net"


def date(days_ago=0):
    t = datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(days=days_ago, minutes=5)
    return email.utils.format_datetime(t)


def over(num, subject, msgid, sender="poster@example.invalid", days=0, refs="", size=1000, lines=10, xref=True):
    fields = [str(num), subject, sender, date(days), msgid, refs, str(size), str(lines)]
    # Servers may end the line right after the line count.
    if xref:
        fields.append("Xref: %s g:%d" % (HOST, num))
    return "\t".join(fields) + "\r\n"


def xov(host, group, lines):
    return "Server: %s\r\nNewsgroup: %s\r\n%s" % (host, group, "".join(lines))


class AnalysisTest(harness.ServerTest):
    counter = 0

    def start(self, groups, settings=None, files=None):
        return self.start_server(settings=settings, groups=groups, files=files)

    def drop(self, s, group, text, host=HOST):
        AnalysisTest.counter += 1
        name = "server/%s/%s-x%06d-12141010.xov" % (group, host, AnalysisTest.counter)
        s.write(name, text)
        return s.path(name)

    def analyse(self, s, group, expect="Over-Stats: headers:"):
        since = len(s.log())
        reply = s.ctl("analyse", group)
        self.assertIn("queued for the analysis", reply)
        s.wait_log(expect, since=since)
        s.wait_log("Analyse Headers: done.", since=since)
        return s.log()[since:]

    def jobs(self, s, host=HOST):
        p = s.path("Temp", "DownFile-%s.txt" % host)
        if not os.path.exists(p):
            return []
        with open(p, "rb") as f:
            return [l.decode("latin-1") for l in f.read().split(b"\r\n") if l]

    def test_filed_headers_are_served_and_a_second_file_adds_nothing(self):
        s = self.start(["alt.bin.a"])
        lines = [over(101, "first [1/2]", "<a1@x.invalid>"),
                 over(102, "second", "<a2@x.invalid>", refs="<a1@x.invalid>", size=2345, lines=44),
                 over(103, "third", "<a3@x.invalid>", xref=False)]
        path = self.drop(s, "alt.bin.a", xov(HOST, "alt.bin.a", lines))
        log = self.analyse(s, "alt.bin.a")
        self.assertIn("Over-Stats: headers: 3, new: 3, known:0", log)
        self.assertFalse(os.path.exists(path))
        self.assertTrue(os.path.exists(s.path("expired.xov", "alt.bin.a", os.path.basename(path))))

        n = nntplib.NNTP("127.0.0.1", s.nntp_port, readermode=False, timeout=30)
        _, count, first, last, _ = n.group("alt.bin.a")
        self.assertEqual((count, first, last), (3, 2, 4))
        _, got = n.over((first, last))
        for (num, fields), line in zip(got, lines):
            sent = line.rstrip("\r\n").split("\t")
            self.assertEqual([fields["subject"], fields["from"], fields["date"], fields["message-id"],
                              fields["references"], fields[":bytes"], fields[":lines"]], sent[1:8])
        n.quit()

        self.drop(s, "alt.bin.a", xov(HOST, "alt.bin.a", lines))
        log = self.analyse(s, "alt.bin.a")
        self.assertIn("Over-Stats: headers: 3, new: 0, known:3", log)
        n = nntplib.NNTP("127.0.0.1", s.nntp_port, readermode=False, timeout=30)
        self.assertEqual(n.group("alt.bin.a")[1:4], (3, 2, 4))
        n.quit()

    def test_cross_post_is_added_to_the_second_group_once(self):
        s = self.start(["alt.bin.a", "alt.bin.b"], settings={"flag_xpost": 1})
        self.drop(s, "alt.bin.a", xov(HOST, "alt.bin.a", [over(5, "x", "<xp@x.invalid>")]))
        self.analyse(s, "alt.bin.a")
        for _ in range(2):
            self.drop(s, "alt.bin.b", xov(HOST, "alt.bin.b", [over(7, "x", "<xp@x.invalid>")]))
            self.analyse(s, "alt.bin.b")
        n = nntplib.NNTP("127.0.0.1", s.nntp_port, readermode=False, timeout=30)
        for g in ("alt.bin.a", "alt.bin.b"):
            _, count, first, last, _ = n.group(g)
            self.assertEqual(count, 1, g)
            self.assertEqual(n.over((first, last))[1][0][1]["message-id"], "<xp@x.invalid>")
        n.quit()

    def test_filters_and_good_list_choose_the_job_lines(self):
        group = "alt.bin.f"
        s = self.server(settings={"server": {}})
        harness.add_groups(s, {group: {"downopt": 1}})
        s.write("server/%s/!options.ini" % group,
                "[settings]\r\ndownopt=1\r\n[default]\r\nonlygood=1\r\nreplyflag=20\r\nflocal=1\r\n")
        s.write("server/%s/!filters.txt" % group,
                "; rules of this group\r\nsx spam\r\ns- nodl\r\nS+ ORDERME\r\nQ+ bad field\r\n")
        s.write("data/!good.txt", "good@example.invalid\r\n")
        s.start()
        refs = "<" + "r" * 28 + "@x.invalid>"  # 40 characters
        self.assertEqual(len(refs), 40)
        cases = [  # (subject, sender, days old, references, lines, filed, ordered)
            ("Buy SPAM now", "bad@example.invalid", 0, "", 10, False, False),
            ("please NODL this", "good@example.invalid", 0, "", 10, True, False),
            ("Re: a reply", "bad@example.invalid", 0, refs, 15, True, True),
            ("from a good sender", "good@example.invalid", 0, "", 500, True, True),
            ("from anybody", "bad@example.invalid", 0, "", 500, True, False),
            ("very old", "good@example.invalid", 61, "", 10, False, False),
            ("eight days old", "good@example.invalid", 8, "", 10, True, False),
            ("ORDERME please", "bad@example.invalid", 0, "", 10, True, True),
        ]
        lines = [over(200 + i, c[0], "<f%d@x.invalid>" % i, sender=c[1], days=c[2], refs=c[3], lines=c[4])
                 for i, c in enumerate(cases)]
        self.drop(s, group, xov(HOST, group, lines))
        log = self.analyse(s, group)
        self.assertIn("Filter: 1. char (Q) illegal (Q+ bad field)", log)
        self.assertIn("1 very old headers discarded.", s.side_log("!warning.log") + log)

        jobs = self.jobs(s)
        ordered = [j.split("\t")[5] for j in jobs]
        self.assertEqual(ordered, ["<f%d@x.invalid>" % i for i, c in enumerate(cases) if c[6]])
        f = jobs[0].split("\t")
        self.assertEqual(f[0], "+000000000")
        self.assertEqual(f[1:6], ["202", "Re: a reply", "bad@example.invalid", lines[2].split("\t")[3],
                                  "<f2@x.invalid>"])
        self.assertEqual(f[6:11], ["", "1000", "15", HOST, group])
        self.assertTrue(f[11].startswith("\x1e") and f[11][1:].isdigit(), f[11])
        self.assertEqual(f[12], "")

        n = nntplib.NNTP("127.0.0.1", s.nntp_port, readermode=False, timeout=30)
        _, count, first, last, _ = n.group(group)
        _, got = n.over((first, last))
        self.assertEqual([o["message-id"] for _, o in got],
                         ["<f%d@x.invalid>" % i for i, c in enumerate(cases) if c[5]])
        n.quit()

    def test_scan_file_gives_ranges(self):
        group = "alt.bin.s"
        s = self.start([group, "alt.bin.other"])
        self.assertIn("added in multi1.ini", s.ctl("hostadd", "server=%s" % HOST, "port=%d" % harness.free_port()))
        self.drop(s, group, xov(HOST, group, [over(16, "known", "<m16@x.invalid>")]))
        self.analyse(s, group)
        # 15 is filed in another group only: a cross-post, still wanted here.
        self.drop(s, "alt.bin.other", xov(HOST, "alt.bin.other", [over(3, "other", "<m15@x.invalid>")]))
        self.analyse(s, "alt.bin.other")
        scan = "Temp/%s--%s.xhdr.dat" % (HOST, group)
        s.write(scan, "Server: %s\r\nNewsgroup: %s\r\n" % (HOST, group) +
                "".join("%d <m%d@x.invalid>\r\n" % (i, i) for i in (10, 11, 15, 16, 20, 21)))
        since = len(s.log())
        self.assertIn("1 scan files queued", s.ctl("analyse", "hdr"))
        s.wait_log("Hdr-Stats New: 4, known hdr: 1, known art: 0, xposts: 1, total: 6, ranges:2", since=since)
        with open(s.path(scan + ".range"), "rb") as f:
            self.assertEqual(f.read().decode().split("\r\n"),
                             ["Server: " + HOST, "Newsgroup: " + group, "10-15", "20-21", ""])
        self.assertFalse(os.path.exists(s.path(scan)))

    def test_damaged_files_are_reported_and_lose_nothing_else(self):
        group = "alt.bin.d"
        s = self.start([group, "alt.bin.e"])
        no_server = self.drop(s, group, "Newsgroup: %s\r\n" % group + over(1, "s", "<d1@x.invalid>"))
        log = self.analyse(s, group, expect="1st line no 'Server: '")
        self.assertTrue(os.path.exists(no_server + ".prob"))
        wrong_group = self.drop(s, group, xov(HOST, "alt.bin.e", [over(1, "s", "<d2@x.invalid>")]))
        log = self.analyse(s, group, expect="Wrong GroupLine (Newsgroup: alt.bin.e)")
        self.assertTrue(os.path.exists(wrong_group + ".prob"))
        good = [over(1, "s1", "<d3@x.invalid>"), "2\tbroken line without tabs\r\n", over(3, "s3", "<d4@x.invalid>")]
        self.drop(s, group, xov(HOST, group, good))
        log = self.analyse(s, group)
        self.assertIn("ScanXover: error occured (No tab behind subject)", log)
        self.assertIn("Over-Stats: headers: 2, new: 2", log)
        n = nntplib.NNTP("127.0.0.1", s.nntp_port, readermode=False, timeout=30)
        _, count, first, last, _ = n.group(group)
        self.assertEqual([o["message-id"] for _, o in n.over((first, last))[1]], ["<d3@x.invalid>", "<d4@x.invalid>"])
        n.quit()

        # A scan file with an unreadable line keeps its content as ".prob".
        self.assertIn("added in multi1.ini", s.ctl("hostadd", "server=%s" % HOST, "port=%d" % harness.free_port()))
        scan = "Temp/%s--%s.xhdr.dat" % (HOST, group)
        s.write(scan, "Server: %s\r\nNewsgroup: %s\r\n5 <n5@x.invalid>\r\nrubbish\r\n6 <n6@x.invalid>\r\n" % (HOST, group))
        since = len(s.log())
        s.ctl("analyse", "hdr")
        s.wait_log("ranges:1", since=since)
        self.assertIn("AnalyseHDR(). ArticleNr is <=0  (rubbish) [r]", s.log()[since:])
        self.assertTrue(os.path.exists(s.path(scan + ".prob")))
        with open(s.path(scan + ".range"), "rb") as f:
            self.assertIn(b"5-6\r\n", f.read())


if __name__ == "__main__":
    harness.main()
