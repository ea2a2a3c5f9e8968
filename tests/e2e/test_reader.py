"""The reader's header list driven through the console, black-box: headers
filed by the overview analysis are listed one per line, marked, sorted,
threaded and filtered; the marks live in the header file's status prefixes
and come back byte for byte after a restart."""
import datetime
import email.utils
import io
import os
import unittest

import harness

HOST = "news.example.net"
GROUP = "alt.bin.reader"


def over(num, subject, msgid, sender="poster@example.invalid", refs="", size=1000, lines=10):
    # Recent dates (older headers are discarded), one minute apart.
    t = datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(minutes=60 - num)
    date = email.utils.format_datetime(t)
    return "\t".join([str(num), subject, sender, date, msgid, refs, str(size), str(lines)]) + "\r\n"


HEADERS = [
    over(1, "holiday pictures (1/3)", "<p1@x.invalid>"),
    over(2, "holiday pictures (2/3)", "<p2@x.invalid>"),
    over(3, "question", "<q@x.invalid>", sender="asker@example.invalid"),
    over(4, "Re: question", "<a@x.invalid>", refs="<q@x.invalid>", sender="troll@bad.invalid"),
    over(5, "Re: question", "<b@x.invalid>", refs="<q@x.invalid> <a@x.invalid>"),
    over(6, "zebra", "<z@x.invalid>"),
]


def entries(reply):
    """xlist reply -> {message subject position: fields}; checks the end line."""
    lines = [l for l in reply.replace("\r", "").split("\n") if l]
    assert lines and lines[-1] == ".", reply
    out = []
    for l in lines[:-1]:
        f = l.split("\t")
        assert len(f) == 9, l
        out.append({"pos": int(f[0]), "flags": int(f[1], 16), "hidden": int(f[2]), "level": int(f[3]),
                    "subject": f[4], "author": f[5], "date": f[6], "bytes": f[7], "article": int(f[8])})
    return out


def prefixes(path):
    """{message-id: status prefix} of a header file."""
    with open(path, "rb") as f:
        out = {}
        for line in f.read().split(b"\r\n"):
            if line:
                fields = line.decode("latin-1").split("\t")
                out[fields[5]] = fields[0]
        return out


class ReaderTest(harness.ServerTest):
    def start(self, files=None, sections=None, headers=HEADERS):
        s = self.start_server(groups=[GROUP], files=files, sections=sections)
        s.write("server/%s/%s-x000001-12141010.xov" % (GROUP, HOST),
                "Server: %s\r\nNewsgroup: %s\r\n%s" % (HOST, GROUP, "".join(headers)))
        since = len(s.log())
        self.assertIn("queued for the analysis", s.ctl("analyse", GROUP))
        s.wait_log("Over-Stats: headers:", since=since)
        s.wait_log("Analyse Headers: done.", since=since)
        return s

    def test_marks_survive_a_restart_byte_for_byte(self):
        s = self.start()
        head = s.path("server", GROUP, "x-head.dat")
        self.assertIn("%s: 6 entries, 6 unread" % GROUP, s.ctl("xopen", GROUP))
        listed = entries(s.ctl("xlist", "all"))
        self.assertEqual(len(listed), 6)
        by_subject = {e["subject"]: e["pos"] for e in listed}

        s.ctl("xgo", str(by_subject["question"]))
        self.assertIn("xmark read: 1 done", s.ctl("xmark", "read"))
        s.ctl("xgo", str(by_subject["zebra"]))
        self.assertIn("xmark keep: 1 done", s.ctl("xmark", "keep"))
        self.assertIn("xmark ignore: 1 done", s.ctl("xmark", "ignore"))
        s.ctl("xgo", "<p2@x.invalid>")
        self.assertIn("xmark download: 1 done", s.ctl("xmark", "download"))
        with open(s.path("data", "DownFile.txt"), "rb") as f:
            job = f.read().decode("latin-1")
        self.assertIn("\t<p2@x.invalid>\t\t1000\t10\tMark\t%s\t\x1e" % GROUP, job)

        marks = prefixes(head)
        self.assertEqual(marks["<q@x.invalid>"], "+001000000")
        self.assertEqual(marks["<z@x.invalid>"], "+020200000")
        self.assertEqual(marks["<p2@x.invalid>"], "+010000000")
        self.assertEqual(marks["<p1@x.invalid>"], "+000000000")
        with open(head, "rb") as f:
            before = f.read()
        # The job file is a source of its own: the marked header is listed there.
        self.assertIn("~inbox: 1 entries", s.ctl("xopen", "inbox"))
        self.assertEqual(entries(s.ctl("xlist", "all"))[0]["subject"], "holiday pictures (2/3)")

        self.assertEqual(s.stop(), 0)
        s.start()
        with open(head, "rb") as f:
            self.assertEqual(f.read(), before)
        self.assertIn("6 entries, 5 unread", s.ctl("xopen", GROUP))
        flags = {e["subject"]: e["flags"] for e in entries(s.ctl("xlist", "all"))}
        self.assertEqual(flags["question"] & 0x10, 0x10)
        self.assertEqual(flags["zebra"] & 0x202, 0x202)
        self.assertEqual(flags["holiday pictures (2/3)"] & 0x1, 0x1)
        self.assertIn("Verify dld-markers: nothing todo. all ok.", s.ctl("xmark", "validate"))
        # Unmarking writes the prefix back as it was.
        s.ctl("xgo", "<z@x.invalid>")
        s.ctl("xmark", "unkeep")
        s.ctl("xmark", "unignore")
        self.assertEqual(prefixes(head)["<z@x.invalid>"], "+000000000")

    def test_sort_thread_filter_and_block(self):
        s = self.start(files={"data/!kill.txt": "# trolls\r\ntroll@\r\n"}, sections={"reader": {"hide_bad": 1}})
        s.ctl("xopen", GROUP)
        listed = entries(s.ctl("xlist", "all"))
        order = [e["subject"] for e in listed]
        # Threaded by date: the replies follow the question, the deeper one last.
        q = order.index("question")
        self.assertEqual([e["level"] for e in listed[q:q + 3]], [0, 1, 2])
        self.assertEqual(listed[q + 1]["author"], "troll@bad.invalid")
        # The later part of a multipart post is hidden, the kill-listed reply too.
        visible = [e["subject"] for e in entries(s.ctl("xlist"))]
        self.assertNotIn("holiday pictures (2/3)", visible)
        self.assertEqual(visible.count("Re: question"), 1)
        self.assertTrue(listed[q + 1]["flags"] & 0x40)

        self.assertIn("Sorted by: Subject", s.ctl("xsort", "subject"))
        self.assertIn("threading off", s.ctl("xthread", "off"))
        subjects = [e["subject"] for e in entries(s.ctl("xlist", "all"))]
        self.assertEqual(subjects, ["holiday pictures (1/3)", "holiday pictures (2/3)", "question", "Re: question",
                                    "Re: question", "zebra"])
        self.assertIn("Sorted by: Author", s.ctl("xsort", "author", "reverse"))
        self.assertEqual(entries(s.ctl("xlist", "1", "1", "all"))[0]["author"], "troll@bad.invalid")

        self.assertIn("filters: 0 good, 1 kill, 0 server kill; 2 hidden", s.ctl("xfilter"))
        self.assertIn("; 0 hidden", s.ctl("xfilter", "show"))

        self.assertIn("block 2-4", s.ctl("xblock", "2", "4"))
        self.assertIn("xmark read: 3 done", s.ctl("xmark", "read"))
        self.assertEqual(sum(1 for p in prefixes(s.path("server", GROUP, "x-head.dat")).values()
                             if p == "+001000000"), 3)
        self.assertIn("usage", s.ctl("xblock", "4", "2"))
        self.assertIn("no such entry", s.ctl("xgo", "99"))
        self.assertIn("unknown group", s.ctl("xopen", "no.such.group"))

    def test_unknown_keywords_are_refused_with_the_valid_ones(self):
        s = self.start()
        s.ctl("xopen", GROUP)
        self.assertIn("Sorted by: Subject", s.ctl("xsort", "subject"))
        before = [e["subject"] for e in entries(s.ctl("xlist", "all"))]
        for command, valid in ((("xsort", "foo"), "date|subject|author"),
                               (("xsort", "date", "backwards"), "[reverse]"),
                               (("xmark", "foo"), "read|unread|keep"),
                               (("xthread", "maybe"), "on|off"),
                               (("xfilter", "everything"), "show|hide"),
                               (("xgo", "first"), "POSITION|next|prev"),
                               (("xlist", "some"), "[FROM [TO]] [all]"),
                               (("xopen", GROUP, "local"), "inbox|outbox")):
            reply = s.ctl(*command)
            self.assertIn("%s: unknown argument '%s'; valid: " % (command[0], command[-1]), reply)
            self.assertIn(valid, reply)
            self.assertNotIn("Sorted by", reply)
        # Nothing changed: the order and the marks are as before.
        self.assertEqual([e["subject"] for e in entries(s.ctl("xlist", "all"))], before)
        self.assertTrue(all(p == "+000000000" for p in prefixes(s.path("server", GROUP, "x-head.dat")).values()))

    def test_marking_a_multipart_entry_marks_every_part(self):
        post = [over(k, "big.rar (%d/6)" % k, "<part%d@x.invalid>" % k) for k in range(1, 7)]
        others = [over(7, "first single", "<s1@x.invalid>"), over(8, "second single", "<s2@x.invalid>"),
                  over(9, "third single", "<s3@x.invalid>")]
        # Parts 4 to 6 are filed first: the walk finds parts on either side.
        s = self.start(headers=post[3:] + others + post[:3])
        self.assertIn("9 entries", s.ctl("xopen", GROUP))
        self.assertIn("Sorted by: Not.", s.ctl("xsort", "none"))
        visible = entries(s.ctl("xlist"))
        self.assertEqual(len(visible), 4)
        self.assertIn("block 1-9", s.ctl("xblock", "1", "9"))
        self.assertIn("xmark download: 9 done, 0 not", s.ctl("xmark", "download"))
        with open(s.path("data", "DownFile.txt"), "rb") as f:
            job = f.read().decode("latin-1")
        for k in range(1, 7):
            self.assertEqual(job.count("\t<part%d@x.invalid>\t" % k), 1, k)
        marks = prefixes(s.path("server", GROUP, "x-head.dat"))
        self.assertEqual(sorted(marks.values()), ["+010000000"] * 9)
        # Read marks follow part 1 the same way; a later part alone stays alone.
        s.ctl("xblock", "off")
        s.ctl("xgo", "<part1@x.invalid>")
        self.assertIn("xmark read: 6 done", s.ctl("xmark", "read"))
        s.ctl("xgo", "<part5@x.invalid>")
        self.assertIn("xmark unread: 1 done", s.ctl("xmark", "unread"))

    def test_posted_article_is_shown_and_removed_from_disk(self):
        s = self.start_server(groups=["local.read"])
        n = harness.nntplib.NNTP("127.0.0.1", s.nntp_port, readermode=False, timeout=30)
        text = harness.article("local.read", "<shown@example.invalid>", subject="to read", body="line one\r\nline two\r\n")
        self.assertTrue(n.post(io.BytesIO(text.encode())).startswith("240"))
        n.quit()
        self.assertIn("1 entries, 1 unread", s.ctl("xopen", "local.read"))
        # The last column is the article number a newsreader (and decode) uses.
        c = self.connect(s)
        first = c.group("local.read")[2]
        c.quit()
        self.assertEqual(entries(s.ctl("xlist", "all"))[0]["article"], first)
        s.ctl("xgo", "<shown@example.invalid>")
        shown = s.ctl("xshow").replace("\r", "").split("\n")
        self.assertTrue(shown[0].startswith("article "), shown)
        self.assertIn("Subject: to read", shown)
        self.assertEqual(shown[-3:-1], ["line two", "."])
        stored = [f for f in os.listdir(s.path("server", "local.read")) if f.endswith(".ntx")]
        self.assertEqual(len(stored), 1)
        # Kept articles stay; unkept ones go to the deleted folder.
        s.ctl("xmark", "keep")
        self.assertIn("Message is marked as 'keep' - not removed from disk!", s.ctl("xmark", "remove"))
        s.ctl("xmark", "unkeep")
        self.assertIn("xmark remove: 1 done", s.ctl("xmark", "remove"))
        self.assertFalse(os.path.exists(s.path("server", "local.read", stored[0])))
        self.assertTrue(os.path.exists(s.path("deleted.ntx", "local.read", stored[0])))
        self.assertTrue(prefixes(s.path("server", "local.read", "x-head.dat"))["<shown@example.invalid>"]
                        .startswith("+080"))
        self.assertIn("Message already expired!", s.ctl("xshow"))

    def test_removed_data_base_article_is_marked_deleted_in_its_record(self):
        s = self.start_server(groups={"local.base": {"base": 1}})
        n = harness.nntplib.NNTP("127.0.0.1", s.nntp_port, readermode=False, timeout=30)
        text = harness.article("local.base", "<gone@example.invalid>", subject="to remove", body="line one\r\n")
        self.assertTrue(n.post(io.BytesIO(text.encode())).startswith("240"))
        n.quit()
        data = s.path("Base", "b0000001.dat")
        with open(data, "rb") as f:
            self.assertTrue(b"#! rnews " in f.read(), "the record is stored live")
        self.assertIn("1 entries, 1 unread", s.ctl("xopen", "local.base"))
        s.ctl("xgo", "<gone@example.invalid>")
        self.assertIn("xmark remove: 1 done", s.ctl("xmark", "remove"))
        with open(data, "rb") as f:
            stored = f.read()
        # The data file is large: no dump of it when this fails.
        self.assertTrue(b"#! rdels " in stored and b"#! rnews " not in stored, "the record is marked deleted")
        self.assertNotIn("record of <gone@example.invalid> not found", "".join(s.log()))
        c = self.connect(s)
        with self.assertRaises(harness.nntplib.NNTPTemporaryError) as e:
            c.article("<gone@example.invalid>")
        self.assertTrue(str(e.exception).startswith("430"), str(e.exception))
        c.quit()


if __name__ == "__main__":
    harness.main()
