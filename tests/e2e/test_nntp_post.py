"""Posting against the real binary: POST round trips through ARTICLE (only
the lines the server adds may differ), dot lines, bare line feeds, IHAVE,
refusals and abandoned postings, with nntplib and raw sockets."""
import glob
import io
import os
import time

import harness
from harness import nntplib

ADDED = (b"Date:", b"Message-ID:", b"Path:", b"Lines:", b"X-Newsreader:")


class PostTest(harness.ServerTest):
    def post_server(self):
        return self.start_server(groups=["local.test", "local.other"])

    def test_round_trip(self):
        s = self.post_server()
        n = nntplib.NNTP("127.0.0.1", s.nntp_port, readermode=False)
        plain = (b"From: a@example.invalid\r\nNewsgroups: local.test, local.other\r\nSubject: plain\r\n"
                 b"Message-ID: <plain@example.invalid>\r\n\r\n.starts with a dot\r\n..two dots\r\n.\tdot tab\r\nend\r\n")
        full = (b"From: a@example.invalid\r\nNewsgroups: local.test\r\nSubject: full\r\nDate: 01 Jan 2026 00:00:00 -0000\r\n"
                b"Message-ID: <full@example.invalid>\r\nLines: 1\r\nX-Newsreader: mine\r\nPath: up.example!poster\r\n"
                b"X-Long: " + b"x" * 1015 + b"\r\n\r\nbody\r\n")
        for text in (plain, full):
            self.assertTrue(n.post(io.BytesIO(text)).startswith("240"))
        n.group("local.test")
        for text in (plain, full):
            sent_head, sent_body = text.split(b"\r\n\r\n", 1)
            mid = [l for l in sent_head.split(b"\r\n") if l.startswith(b"Message-ID:")][0].split(b" ", 1)[1]
            _, info = n.article(mid.decode())
            sep = info.lines.index(b"")
            got_head, got_body = info.lines[:sep], info.lines[sep + 1:]
            self.assertEqual(got_body, sent_body.split(b"\r\n")[:-1])
            kept = [l for l in got_head if not l.startswith(ADDED)]
            sent = [l for l in sent_head.split(b"\r\n") if not l.startswith(ADDED)]
            self.assertEqual(kept, sent)
            paths = [l for l in got_head if l.startswith(b"Path:")]
            self.assertEqual(len(paths), 1)
        _, info = n.head("<full@example.invalid>")
        self.assertIn(b"Path: testserver.orvalt.invalid!up.example!poster", info.lines)
        self.assertIn(b"X-Newsreader: mine", info.lines)
        self.assertIn(b"Date: 01 Jan 2026 00:00:00 -0000", info.lines)
        # Stored in the first group only.
        self.assertEqual(n.group("local.other")[1], 0)
        n.quit()

    def test_bare_line_feeds_and_pipelined_command(self):
        s = self.post_server()
        c = harness.Client(s.nntp_port, timeout=10)
        self.assertTrue(c.request(b"POST\r\n").startswith("340"))
        reply = c.request(b"Newsgroups: local.test\nX-Long: " + b"y" * 5000 + b"\nSubject: lf\n"
                      b"Message-ID: <lf@example.invalid>\n\nx\ry\x00z\n.\nDATE\r\n")
        self.assertTrue(reply.startswith("240"), reply)
        self.assertTrue(c.line().startswith("111"))
        self.assertTrue(c.request(b"BODY <lf@example.invalid>\r\n").startswith("222"))
        self.assertEqual(c.readline(), b"xyz\r\n")

    def test_refusals(self):
        s = self.post_server()
        c = harness.Client(s.nntp_port, timeout=10)
        art = "Newsgroups: %s\r\nSubject: r\r\nMessage-ID: %s\r\n\r\nbody\r\n.\r\n"
        cases = [
            (b"POST\r\n", art % ("local.test", "<dup@example.invalid>"), "240"),
            (b"POST\r\n", art % ("local.test", "<dup@example.invalid>"), "441"),
            (b"POST\r\n", art % ("local.test", "no-brackets"), "441"),
            (b"POST\r\n", art % ("local.test", "<two words@example.invalid>"), "441"),
            (b"POST\r\n", art % ("local.none", "<ng@example.invalid>"), "441"),
            (b"IHAVE <dup@example.invalid>\r\n", None, "435"),
            (b"IHAVE nothing\r\n", None, "435"),
            (b"IHAVE <new@example.invalid>\r\n", art % ("local.test", "<new@example.invalid>"), "235"),
            (b"IHAVE <new@example.invalid>\r\n", None, "435"),
        ]
        for command, text, code in cases:
            reply = c.request(command)
            if text is not None:
                self.assertTrue(reply.startswith(("340", "335")), (command, reply))
                reply = c.request(text.encode())
            self.assertTrue(reply.startswith(code), (command, text, reply))
            # Nothing goes upstream yet: a stored article's reply and log say so.
            if code in ("240", "235"):
                self.assertEqual(reply, harness.POSTED if code == "240" else harness.TRANSFERRED)
                msgid = text.split("Message-ID: ")[1].split("\r\n")[0]
                s.wait_log("Article %s stored locally only, not sent upstream." % msgid)
        self.assertEqual(glob.glob(s.path("Temp", "post*.txt")), [])

    def test_abandoned_posting_leaves_no_file(self):
        s = self.post_server()
        c = harness.Client(s.nntp_port, timeout=10)
        self.assertTrue(c.request(b"POST\r\n").startswith("340"))
        c.sock.sendall(b"Newsgroups: local.test\r\nSubject: half\r\n")
        time.sleep(0.5)
        c.close()
        deadline = time.time() + 20
        while glob.glob(s.path("Temp", "post*.txt")) and time.time() < deadline:
            time.sleep(0.1)
        d = harness.Client(s.nntp_port, timeout=10)  # the server still serves
        self.assertTrue(d.request(b"DATE\r\n").startswith("111"))
        self.assertEqual(glob.glob(s.path("Temp", "post*.txt")), [])

    def test_quiet_callers_are_closed_and_half_posting_dropped(self):
        # The inactivity countdown closes an idle reader and one that stopped
        # in the middle of a posting; the posting is dropped and posting
        # still works afterwards.
        s = self.start_server(settings={"timer_inact": 2}, groups=["local.test"])
        idle = harness.Client(s.nntp_port, timeout=20)
        half = harness.Client(s.nntp_port, timeout=20)
        self.assertTrue(half.request(b"POST\r\n").startswith("340"))
        half.sock.sendall(b"Newsgroups: local.test\r\nSubject: half\r\n")
        for c in (idle, half):
            harness.wait_for(c.closed, "the quiet caller is closed", s, timeout=30)
        s.wait_log("Timeout! Closing the active PostFile")
        self.assertEqual(glob.glob(s.path("Temp", "post*.txt")), [])
        n = nntplib.NNTP("127.0.0.1", s.nntp_port, readermode=False)
        text = b"From: a@example.invalid\r\nNewsgroups: local.test\r\nSubject: after\r\n\r\nbody\r\n"
        self.assertTrue(n.post(io.BytesIO(text)).startswith("240"))
        n.quit()

    def test_posting_after_temp_folder_removed(self):
        # The posting file's folder is made again when it went away while
        # the server was running.
        s = self.post_server()
        c = harness.Client(s.nntp_port, timeout=10)
        art = "Newsgroups: local.test\r\nSubject: t\r\nMessage-ID: %s\r\n\r\nbody\r\n.\r\n"
        for i in range(2):
            self.assertTrue(c.request(b"POST\r\n").startswith("340"))
            self.assertTrue(c.request((art % ("<t%d@example.invalid>" % i)).encode()).startswith("240"))
            if i == 0:
                for name in os.listdir(s.path("Temp")):
                    os.remove(s.path("Temp", name))
                os.rmdir(s.path("Temp"))
        self.assertTrue(os.path.isdir(s.path("Temp")))
        self.assertTrue(c.request(b"STAT <t1@example.invalid>\r\n").startswith("223"))


if __name__ == "__main__":
    harness.main()
