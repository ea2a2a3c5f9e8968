"""Provider data that could poison later runs, black-box: message-ids that
are not message-ids (control bytes, blanks, no "@") are refused wherever
they come in (overview lines, job files) and each costs only its own line;
line breaks in overview fields reach no newsreader; an article that is not
the one asked is neither stored nor passed to a waiting reader; the
console's delete verbs remove the files they name."""
import os
import unittest

import harness
from fake_upstream import FakeUpstream

GROUP = "alt.poison"
HOST = "news.example.net"

# (case, message-id) a provider might send; none of them may be filed or ordered.
BAD_IDS = [
    ("NUL", "<nul\x00byte@x.invalid>"),
    ("bare CR", "<cr\rbyte@x.invalid>"),
    ("escape", "<esc\x1b[2Jbyte@x.invalid>"),
    ("blank", "<a blank@x.invalid>"),
    ("8-bit", "<eight\xe9bit@x.invalid>"),
    ("no @", "<noat.x.invalid>"),
    ("no brackets", "plain@x.invalid"),
    ("too long", "<" + "l" * 250 + "@x.invalid>"),
]


def over(num, msgid, subject="s"):
    return "\t".join([str(num), subject, "poster@example.invalid", "Mon, 14 Dec 2026 01:00:00 +0000", msgid, "",
                      "1000", "10"]) + "\r\n"


def article(msgid):
    return ("From: poster@example.invalid\r\nNewsgroups: %s\r\nSubject: good\r\nMessage-ID: %s\r\n\r\nbody\r\n"
            % (GROUP, msgid))


class OverviewFields(harness.ServerTest):

    def test_line_breaks_in_fields_reach_no_newsreader(self):
        """A provider's fields with bare CR or NUL are filed and served with
        spaces in their place; a line with a bad id is left out."""
        cases = [  # (field values as sent, as a newsreader must see them)
            (("subj\r.\r211 fake", "x@example.invalid", ""), ("subj . 211 fake", "x@example.invalid", "")),
            (("nul", "x\x00y@example.invalid", ""), ("nul", "x y@example.invalid", "")),
            (("refs", "x@example.invalid", "<r@x.invalid>\r"), ("refs", "x@example.invalid", "<r@x.invalid> ")),
        ]
        date = "Mon, 14 Dec 2026 01:00:00 +0000"
        sent = ["\t".join([str(n), subj, sender, date, "<%d@fake>" % n, refs, "300", "5"]) + "\r\n"
                for n, ((subj, sender, refs), _) in enumerate(cases, 1)]
        sent.append("\t".join(["4", "bad id", "x@example.invalid", date, "<4\r@fake>", "", "300", "5"]) + "\r\n")
        fake = FakeUpstream([("send", "200 fake ready\r\n"), ("expect", "mode reader"), ("send", "200 ok\r\n"),
                             ("expect", "group %s" % GROUP), ("send", "211 4 1 4 %s\r\n" % GROUP),
                             ("expect", "xover 1-4"), ("send", "224 data\r\n" + "".join(sent) + ".\r\n")])
        self.addCleanup(fake.stop)
        s = self.server(settings={"server": {"flag_fastheader": 1, "down_idle_time": 30}})
        harness.add_groups(s, {GROUP: {"usenet": 1, "orvalt": 1, "visible": 1}})
        s.write("Jobs/multi1.ini", "[default]\r\nserver=%s\r\nport=%d\r\n" % (fake.address, fake.port))
        s.start()
        since = len(s.log())
        self.assertIn("Header run started on host 1.", s.ctl("headers", "1"))
        s.wait_log("-> Goto MWAIT - XOVER for analysis waiting.", since=since)
        since = len(s.log())
        self.assertIn("queued for the analysis", s.ctl("analyse", GROUP))
        s.wait_log("Analyse Headers: done.", since=since)
        self.assertEqual(fake.errors, [])
        c = self.client(s)
        self.assertTrue(c.cmd("GROUP %s" % GROUP).startswith("211 3 "))
        for command in ("OVER 1-10", "XOVER 1-10"):
            self.assertTrue(c.cmd(command).startswith("224"), command)
            got = c.data(raw=True)
            for line in got:
                self.assertNotIn(b"\r", line[:-2], command)
                self.assertNotIn(b"\x00", line, command)
            fields = [l.decode("latin-1").rstrip("\r\n").split("\t") for l in got]
            self.assertEqual([(f[1], f[2], f[5]) for f in fields], [want for _, want in cases], command)
            self.assertEqual([f[4] for f in fields], ["<1@fake>", "<2@fake>", "<3@fake>"], command)


class BadMessageIds(harness.ServerTest):

    def write_bytes(self, s, name, text):
        with open(s.path(name), "wb") as f:
            f.write(text.encode("latin-1"))

    def test_overview_lines_with_bad_ids_are_skipped_alone(self):
        s = self.start_server(groups=[GROUP])
        good = ["<good1@x.invalid>", "<good2@x.invalid>"]
        lines = [over(1, good[0])] + [over(10 + i, m) for i, (_, m) in enumerate(BAD_IDS)] + [over(2, good[1])]
        os.makedirs(s.path("server", GROUP), exist_ok=True)
        self.write_bytes(s, "server/%s/%s-x000001-12141010.xov" % (GROUP, HOST),
                         "Server: %s\r\nNewsgroup: %s\r\n%s" % (HOST, GROUP, "".join(lines)))
        since = len(s.log())
        self.assertIn("queued for the analysis", s.ctl("analyse", GROUP))
        s.wait_log("Analyse Headers: done.", since=since)
        self.assertIn("Over-Stats: headers: 2, new: 2", s.log()[since:])
        n = self.connect(s)
        _, count, first, last, _ = n.group(GROUP)
        self.assertEqual([o["message-id"] for _, o in n.over((first, last))[1]], good)
        n.quit()

    def test_bad_job_lines_are_skipped_and_the_rest_is_downloaded(self):
        good = "<good.job@x.invalid>"
        fake = FakeUpstream([("send", "200 fake ready\r\n"), ("expect", "mode reader"), ("send", "200 ok\r\n"),
                             ("expect", "group %s" % GROUP), ("send", "211 1 1 1 %s\r\n" % GROUP),
                             ("expect", "ARTICLE %s" % good),
                             ("send", "220 1 %s\r\n%s.\r\n" % (good, article(good))), ("expect", "quit"),
                             ("send", "205 bye\r\n")])
        self.addCleanup(fake.stop)
        s = self.server(settings={"server": {"down_idle_time": 30}})
        harness.add_groups(s, [GROUP])
        s.write("Jobs/multi1.ini", "[default]\r\nserver=%s\r\nport=%d\r\n" % (fake.address, fake.port))
        jobs = [harness.job_line(10 + i, m, GROUP) for i, (_, m) in enumerate(BAD_IDS)]
        # A list entry with a bad id, as the group store's order writes one.
        jobs.append("[%s]\r\n{20 lines}\r\n<list\x07bell@x.invalid>\r\n" % GROUP)
        jobs.insert(3, harness.job_line(1, good, GROUP))
        self.write_bytes(s, "data/DownFile.txt", "".join(jobs))
        s.start()
        self.assertIn("Download queued (marked).", s.ctl("download", "marked"))
        s.wait_log("ReadDownloadFile(%s): 1 items added." % s.path("data", "DownFile.txt"), since=s.run_offset)
        s.wait_log("Success:", since=s.run_offset)
        log = s.log()[s.run_offset:]
        self.assertNotIn("Fatal error in TreeFind", log)
        self.assertEqual(log.count("Illegal line in Download-File skipped:"), len(BAD_IDS) + 1)
        # The lines are shown with their control bytes escaped.
        self.assertIn("<esc\\x1b[2Jbyte@x.invalid>", log)
        self.assertIn("<list\\x07bell@x.invalid>", log)
        for control in ("\x1b", "\x07", "\x00"):
            self.assertNotIn(control, log)
        with self.connect(s) as n:
            self.assertEqual(n.article(good)[1].lines[-1], b"body")

    def test_delete_verbs_remove_the_files_they_name(self):
        s = self.start_server()
        for verb, name in (("downfile", "data/DownFile.txt"), ("downmiss", "data/DownMiss.txt"),
                           ("upstream", "Jobs/feed-def.txt")):
            s.write(name, harness.job_line(1, "<d@x.invalid>", GROUP))
            reply = s.ctl("delete", verb, "yes")
            self.assertIn("%s deleted." % s.path(*name.split("/")), reply, verb)
            self.assertFalse(os.path.exists(s.path(name)), verb)


class ControlBytesInTheLog(harness.ServerTest):

    def test_reply_lines_are_logged_escaped(self):
        cases = [  # (script after the greeting's connection, the text the log must show)
            ([("send", "400 \x1b[2Jbusy\x07\r\n")], "400 \\x1b[2Jbusy\\x07"),
            ([("send", "200 fake ready\r\n"), ("expect", "mode reader"), ("send", "200 ok\r\n"),
              ("expect", "group %s" % GROUP), ("send", "503 \x1b]0;title\x07\x1b[31mred\r\n")],
             "503 \\x1b]0;title\\x07\\x1b[31mred"),
        ]
        for script, shown in cases:
            with self.subTest(shown=shown):
                fake = FakeUpstream(script)
                self.addCleanup(fake.stop)
                s = self.server(settings={"server": {"down_idle_time": 30}})
                harness.add_groups(s, {GROUP: {"usenet": 1, "orvalt": 1, "visible": 1}})
                s.write("Jobs/multi1.ini", "[default]\r\nserver=%s\r\nport=%d\r\n" % (fake.address, fake.port))
                s.start()
                self.assertIn("Header run started on host 1.", s.ctl("headers", "1"))
                s.wait_log(shown)
                for name in ("log.tmp", "!event.log", "!warning.log"):
                    for control in ("\x1b", "\x07"):
                        self.assertNotIn(control, s.side_log(name), name)
                s.stop()


class WrongArticle(harness.ServerTest):

    def test_waiting_reader_gets_430_for_another_article(self):
        asked = "<asked@x.invalid>"
        for header in ("Message-ID: <other@x.invalid>", "Message-Id: <other@x.invalid>",
                       "message-id:<other@x.invalid>", "Message-ID: <asked@x.invalid.other>"):
            with self.subTest(header=header):
                wrong = ("220 1 %s\r\nFrom: poster@example.invalid\r\nNewsgroups: %s\r\nSubject: wrong\r\n%s\r\n"
                         "\r\nnot the asked body\r\n.\r\n" % (asked, GROUP, header))
                fake = FakeUpstream([("send", "200 fake ready\r\n"), ("expect", "mode reader"), ("send", "200 ok\r\n"),
                                     ("expect", "group %s" % GROUP), ("send", "211 1 1 1 %s\r\n" % GROUP),
                                     ("expect", "ARTICLE %s" % asked), ("send", wrong),
                                     ("expect", "ARTICLE %s" % asked), ("send", wrong)])
                self.addCleanup(fake.stop)
                s = self.server(settings={"server": {"down_idle_time": 30, "flag_keep_bags": 0}})
                harness.add_groups(s, [GROUP])
                s.write("Jobs/multi1.ini", "[default]\r\nserver=%s\r\nport=%d\r\n" % (fake.address, fake.port))
                s.write("server/%s/%s-x000001-12141010.xov" % (GROUP, fake.address),
                        "Server: %s\r\nNewsgroup: %s\r\n%s" % (fake.address, GROUP, over(1, asked)))
                s.start()
                s.ctl("analyse", GROUP)
                s.wait_log("Analyse Headers: done.")
                c = self.client(s, timeout=60)
                self.assertTrue(c.cmd("GROUP %s" % GROUP).startswith("211 "))
                # No 220 and no line of the wrong article: only the refusal,
                # and the connection is back in the command state.
                self.assertTrue(c.cmd("ARTICLE %s" % asked).startswith("430 "))
                self.assertTrue(c.cmd("DATE").startswith("111 "))
                s.wait_log("delivered wrong message: (%s)" % asked)
                s.wait_log("Message added to 'missing-list' (%s)" % asked)
                self.assertNotIn("Success:", s.log())
                # Bags are off: the wrong article is not kept in one either.
                bags = s.path("bag")
                self.assertEqual(os.listdir(bags) if os.path.isdir(bags) else [], [])
                s.stop()


if __name__ == "__main__":
    harness.main()
