"""Reading against the real binary: group lists, selection, overview data,
articles by number and by message-id, the paced and full-speed senders, and a
slow reader of a large overview transfer, with Python's nntplib and raw
sockets as independent clients."""
import datetime
import io
import struct
import time

import harness
from harness import nntplib


def article(group, subject, body, msgid=None):
    return harness.article(group, msgid, subject, body=body, sender="tester@example.invalid").encode()


class ReadTest(harness.ServerTest):
    def reader_server(self, **server_settings):
        return self.start_server(server_settings, ["local.a", "local.b"])

    def test_newsreader_session(self):
        s = self.reader_server()
        n = nntplib.NNTP("127.0.0.1", s.nntp_port, readermode=False)
        ids = {}
        for g in ("local.a", "local.b"):
            for i in range(3):
                mid = "<%s-%d@test.invalid>" % (g, i)
                n.post(io.BytesIO(article(g, "%s %d" % (g, i), "line %d\r\n" % i, mid)))
                ids[(g, i)] = mid
        _, groups = n.list()
        self.assertEqual({g.group for g in groups}, {"local.a", "local.b"})
        self.assertEqual([g.group for g in n.list("local.b")[1]], ["local.b"])
        self.assertTrue(n.newgroups(datetime.date(2000, 1, 1))[1])
        _, count, first, last, _ = n.group("local.a")
        self.assertEqual(count, 3)
        _, over = n.over((first, last))
        self.assertEqual([o[0] for o in over], list(range(first, last + 1)))
        self.assertEqual([o[1]["subject"] for o in over], ["local.a 0", "local.a 1", "local.a 2"])
        self.assertEqual(n.xover(first, last)[1][1][1]["message-id"], ids[("local.a", 1)])
        _, info = n.article(first)
        self.assertEqual(info.message_id, ids[("local.a", 0)])
        self.assertIn(b"Subject: local.a 0", info.lines)
        resp, info = n.head(first)
        self.assertTrue(resp.startswith("221"))
        self.assertNotIn(b"", info.lines)
        resp, info = n.body(first)
        self.assertTrue(resp.startswith("222"))
        self.assertEqual(info.lines, [b"line 0"])
        self.assertEqual(n.stat(first)[1], first)
        self.assertEqual(n.next()[1], first + 1)
        self.assertEqual(n.last()[1], first)
        with self.assertRaises(nntplib.NNTPTemporaryError):
            n.last()
        # An article of another group by message-id: that article, and the
        # current article stays.
        _, info = n.article(ids[("local.b", 2)])
        self.assertIn(b"Subject: local.b 2", info.lines)
        self.assertEqual(n.stat(ids[("local.b", 1)])[2], ids[("local.b", 1)])
        self.assertEqual(n.next()[1], first + 1)
        resp, numbers = n._longcmd("LISTGROUP local.b")
        self.assertTrue(resp.startswith("211"))
        self.assertEqual(len(numbers), 3, numbers)
        with self.assertRaises(nntplib.NNTPTemporaryError):
            n.article("<missing@test.invalid>")
        with self.assertRaises(nntplib.NNTPTemporaryError):
            n.group("local.none")
        n.quit()

    def test_raw_replies(self):
        s = self.reader_server()
        c = harness.Client(s.nntp_port, timeout=20)
        cases = [
            ("XOVER 1-5", "412"),
            ("NEXT", "420"),
            ("ARTICLE 2", "412"),
            ("LIST OVERVIEW.FMT", "215"),
            ("LIST MOTD", "503"),
            ("GROUP local.a", "211"),
            ("NEXT", "420"),
            ("XOVER 5-2", "224"),
            ("LISTGROUP", "211"),
        ]
        for command, code in cases:
            reply = c.cmd(command)
            self.assertTrue(reply.startswith(code), (command, reply))
            if code in ("215", "224", "211") and command != "GROUP local.a":
                c.data(raw=True)

    def test_pipelined_commands_answered_in_order(self):
        # Commands sent ahead of the replies (RFC 3977 pipelining), with
        # large articles among small ones: each reply comes whole and in order.
        s = self.reader_server()
        n = nntplib.NNTP("127.0.0.1", s.nntp_port, readermode=False)
        big = "".join("line %06d of a large article, long enough to fill buffers\r\n" % i for i in range(20000))
        ids = []
        for i in range(12):
            ids.append("<pipe%d@test.invalid>" % i)
            n.post(io.BytesIO(article("local.a", "pipe %d" % i, big if i % 4 == 3 else "small %d\r\n" % i, ids[-1])))
        n.quit()
        c = harness.Client(s.nntp_port, timeout=20, rcvbuf=8192)
        self.assertTrue(c.cmd("GROUP local.a").startswith("211"))
        c.sock.sendall(b"".join(b"ARTICLE %s\r\n" % i.encode() for i in ids) + b"XOVER 1-\r\nSTAT %s\r\nDATE\r\n" % ids[0].encode())
        for i, msgid in enumerate(ids):
            status = c.line()
            self.assertTrue(status.startswith("220") and msgid in status, (i, status))
            lines = c.data(raw=True)
            self.assertIn(b"Subject: pipe %d\r\n" % i, lines)
            self.assertEqual(len(lines) > 20000, i % 4 == 3)
        self.assertTrue(c.line().startswith("224"))
        self.assertEqual(len(c.data(raw=True)), 12)
        self.assertTrue(c.line().startswith("223"))
        self.assertTrue(c.line().startswith("111"))
        c.sock.close()

    def test_head_body_paced_and_full_speed(self):
        body = "".join("body line %05d with some text to make it longer\r\n" % i for i in range(600))
        for fullspeed in (1, 0):
            with self.subTest(fullspeed=fullspeed):
                s = self.reader_server(send_local_fullspeed=fullspeed, send_bytes=100000)
                n = nntplib.NNTP("127.0.0.1", s.nntp_port, readermode=False)
                n.post(io.BytesIO(article("local.a", "big", body, "<big@test.invalid>")))
                n.group("local.a")
                _, a = n.article("<big@test.invalid>")
                _, h = n.head("<big@test.invalid>")
                _, b = n.body("<big@test.invalid>")
                sep = a.lines.index(b"")
                self.assertEqual(h.lines, a.lines[:sep])
                self.assertEqual(b.lines, a.lines[sep + 1:])
                self.assertEqual(len(b.lines), 600)
                n.quit()
                s.stop()

    def test_slow_reader_of_large_overview(self):
        s = self.server()
        harness.add_groups(s, ["local.big"])
        total = 50000
        head, idx = [], []
        off = 0
        for i in range(total):
            num = i + 2
            line = "+000000000\t%d\tsubject %d\tfrom@x.invalid\tdate\t<n%d@x.invalid>\t\t100\t3\t\tlocal.big\t\r\n" % (
                num, num, num)
            idx.append(struct.pack("<i", off))
            head.append(line)
            off += len(line)
        s.write("server/local.big/x-head.dat", "".join(head))
        with open(s.path("server", "local.big", "x-idx.dat"), "wb") as f:
            f.write(b"".join(idx))
        s.write("server/local.big/!data.txt",
                "[data]\r\nname=local.big\r\nhdmin=2\r\nhdmax=%d\r\nhdctr=%d\r\n" % (total + 1, total))
        s.start()
        c = harness.Client(s.nntp_port, timeout=20, rcvbuf=4096)
        self.assertTrue(c.cmd("GROUP local.big").startswith("211 %d 2 %d" % (total, total + 1)))
        c.sock.sendall(b"XOVER 2-\r\nDATE\r\n")
        time.sleep(1)  # let the server fill the small buffer and park the transfer
        self.assertTrue(c.line().startswith("224"))
        numbers = [int(l.split(b"\t")[0]) for l in c.data(raw=True)]
        self.assertEqual(numbers, list(range(2, total + 2)))
        self.assertTrue(c.line().startswith("111"))


if __name__ == "__main__":
    harness.main()
