"""Standard reading behaviour against the real binary (RFC 3977, RFC 5536):
ranges that cannot stall the server, the current article, argument checks,
LISTGROUP ranges, CAPABILITIES and the overview fields, echoed text in
replies and the names automatic group creation accepts. Raw sockets from
chosen loopback addresses are the clients: 127.0.0.1 sees the header
numbering of a group, 127.0.0.2 (outside) the article numbering."""
import os

import harness
from harness import OUTSIDE, article

ACCESS = "127.0.0.1,*\n127.0.0.2,rxgp\n127.0.0.3,rgp\n"
IDS = ["<std%d@test.invalid>" % i for i in range(3)]


class StandardsTest(harness.ServerTest):

    def start(self, extra=None):
        s = self.start_server(dict(OUTSIDE, access_selective=1, group_autocreate=1, **(extra or {})),
                              {"local.test": {"visible": 1}, "local.empty": {"visible": 1}, "local.autocreate": {}},
                              {"data/access.dat": ACCESS})
        poster = self.client(s)
        for mid in IDS:
            self.assertEqual(poster.post(article("local.test", mid))[1], harness.POSTED)
        return s

    def readers(self, s):
        """(name, client, low mark) for both numberings, each in local.test."""
        out = []
        for name, source in (("headers", "127.0.0.1"), ("articles", "127.0.0.2")):
            c = self.client(s, source)
            reply = c.cmd("GROUP local.test")
            self.assertTrue(reply.startswith("211 3 "), reply)
            out.append((name, c, int(reply.split()[2])))
        return out

    def test_ranges_that_cannot_exist_do_not_stall_the_server(self):
        s = self.start()
        other = self.client(s)
        # (command, reply code, overview lines)
        cases = [
            ("XOVER -9223372036854775808", "501", None),
            ("XOVER -100000000000", "501", None),
            ("OVER 1-9223372036854775807", "501", None),
            ("XOVER 0-9999999999999999", "224", 3),
            ("XOVER 9999999999999999-", "224", 0),
            ("XOVER 1-", "224", 3),
            ("OVER 0-0", "224", 0),
            ("LISTGROUP local.test 0-9999999999999999", "211", 3),
        ]
        for name, c, _ in self.readers(s):
            for command, code, lines in cases:
                with self.subTest(numbering=name, command=command):
                    reply = c.cmd(command)
                    self.assertEqual(reply[:3], code, reply)
                    if lines is not None:
                        self.assertEqual(len(c.data()), lines)
                    # Another caller is served right after.
                    self.assertRegex(other.cmd("DATE"), r"^111 \d{14}$")

    def test_current_article_moves_only_on_success(self):
        s = self.start()
        readers = self.readers(s)
        # The second stored article loses its file: a number in the range that
        # holds no article.
        os.remove(s.path("server", "local.test", "%08d.ntx" % (readers[1][2] + 1)))
        for name, c, low in readers:
            # (command, reply code, current article after it: offset from low)
            cases = [
                ("STAT", "223", 0),  # GROUP made the first article current
                ("NEXT", "223", 1),
                ("HEAD 99999999999999999999", "501", 1),
                ("ARTICLE 1a", "501", 1),
                ("ARTICLE 999999", "423", 1),
                ("BODY 0", "423", 1),
                ("STAT 999999", "423", 1),
                ("HEAD %d" % (low + 2), "221", 2),
                ("ARTICLE %d" % (low + 1), "423", 2),
                ("ARTICLE %d" % low, "220", 0),
                ("STAT %d" % (low + 2), "223", 2),
            ]
            for command, code, current in cases:
                with self.subTest(numbering=name, command=command):
                    reply, _ = c.listing(command)
                    self.assertEqual(reply[:3], code, reply)
                    self.assertEqual(c.cmd("STAT").split()[:3], ["223", str(low + current), IDS[current]])
            with self.subTest(numbering=name, group="empty"):
                self.assertTrue(c.cmd("GROUP local.empty").startswith("211 0 "))
                for command in ("STAT", "NEXT", "LAST", "ARTICLE", "HEAD"):
                    self.assertEqual(c.cmd(command)[:3], "420", command)

    def test_malformed_commands_answer_501_and_change_nothing(self):
        s = self.start()
        c = self.client(s)
        self.assertTrue(c.cmd("GROUP local.test").startswith("211 "))
        first = c.cmd("STAT")
        self.assertTrue(first.startswith("223 "), first)
        for command in ("QUIT SMOKING", "POST LETTER", "DATE ME", "MODE NONSENSE", "MODE READER NOW", "ARTICLE 1a",
                        "XOVER abc", "XOVER 1-2-3", "XOVER 1 2", "LIST OVERVIEW.FMT *", "NEXT 2", "LAST 1",
                        "HELP ME", "STAT -1", "HEAD +2", "LISTGROUP local.empty x-y", "LISTGROUP local.empty 1 2",
                        "GROUP", "CAPABILITIES A B", "LIST FOO", "LIST NEWSGROUPS.X",
                        # malformed message-ids
                        "ARTICLE <junk", "HEAD junk@x>", "BODY <a>b>", "STAT <junk", "STAT junk@x>", "ARTICLE <>",
                        "HEAD <a\x7fb@x>"):
            with self.subTest(command=command):
                self.assertEqual(c.cmd(command)[:4], "501 ")
                # Still in command state, same group and current article.
                self.assertEqual(c.cmd("STAT"), first)
        # The forms in use keep working; a keyword known but not kept is 503.
        for command, code in (("ARTICLE " + IDS[0], "220"), ("STAT " + IDS[1], "223"), ("HEAD <gone@test.invalid>", "430"),
                              ("LIST ACTIVE.TIMES", "503"), ("LIST HEADERS", "503")):
            with self.subTest(command=command):
                self.assertEqual(c.listing(command)[0][:3], code)
        self.assertEqual(c.cmd("STAT"), first)
        self.assertEqual(c.cmd("MODE READER"), "200 OK")
        peer = self.client(s)
        self.assertEqual(peer.cmd("MODE ORVALT otherserver:119 /sharing"), "200 OK")
        self.assertEqual(c.cmd("QUIT"), "205 closing connection - goodbye !")

    def test_listgroup_range(self):
        s = self.start()
        for name, c, low in self.readers(s):
            all_numbers = [str(low + i) for i in range(3)]
            # (range, numbers listed)
            cases = [("", all_numbers), (" %d-" % (low + 1), all_numbers[1:]), (" %d" % (low + 1), all_numbers[1:2]),
                     (" %d-%d" % (low, low + 1), all_numbers[:2]), (" %d-%d" % (low + 2, low), []),
                     (" 1-9999999999999999", all_numbers)]
            for rng, numbers in cases:
                with self.subTest(numbering=name, range=rng):
                    reply, listed = c.listing("LISTGROUP local.test" + rng)
                    self.assertTrue(reply.startswith("211 3 "), reply)
                    self.assertEqual(listed, numbers)

    def test_capabilities_and_overview_fields(self):
        s = self.start()
        c = self.client(s)
        reply, caps = c.listing("CAPABILITIES")
        self.assertTrue(reply.startswith("101 "), reply)
        caps = c.data()
        self.assertIn("OVER", caps)
        self.assertIn("READER", caps)
        reply, fmt = c.listing("LIST OVERVIEW.FMT")
        self.assertEqual(fmt, ["Subject:", "From:", "Date:", "Message-ID:", "References:", ":bytes", ":lines"])
        for name, r, low in self.readers(s):
            for command in ("XOVER %d-" % low, "OVER %d-%d" % (low, low + 2)):
                with self.subTest(numbering=name, command=command):
                    reply, lines = r.listing(command)
                    self.assertTrue(reply.startswith("224"), reply)
                    fields = [l.split("\t") for l in lines]
                    self.assertEqual([len(f) for f in fields], [1 + len(fmt)] * 3)
                    self.assertEqual([f[4] for f in fields], IDS)
                    self.assertEqual([f[0] for f in fields], [str(low + i) for i in range(3)])
        # A peer of the own kind keeps the stored layout.
        peer = self.client(s)
        self.assertEqual(peer.cmd("MODE ORVALT otherserver"), "200 OK")
        self.assertTrue(peer.cmd("GROUP local.test").startswith("211 "))
        _, lines = peer.listing("XOVER 1-")
        self.assertEqual(len(lines), 3)
        self.assertTrue(all(len(l.split("\t")) > 1 + len(fmt) for l in lines), lines)

    def test_echoed_text_has_no_control_bytes(self):
        s = self.start()
        c = self.client(s)
        limited = self.client(s, "127.0.0.3")  # no overview right
        # (client, command bytes, reply start)
        cases = [
            (c, b"XYZ\x00\x01\x1b[31m", b"500 Command not recognized (xyz???[31m)"),
            (c, b"GROUP a\x07b", b"411 no such group (a?b)"),
            (c, b"LIST bad\x7fword", b"501 list keyword not recognized (bad?word)"),
            (limited, b"XOVER \x08", b"502 no permission for (xover ?)"),
        ]
        for client, command, expected in cases:
            with self.subTest(command=command):
                client.send(command + b"\r\n")
                line = client.readline()
                self.assertEqual(line, expected + b"\r\n")
                self.assertRegex(client.cmd("DATE"), r"^111 ")

    def test_autocreate_names(self):
        s = self.start()
        c = self.client(s)
        accepted = ["test.created", "alt.bin.x-y_z+1", "a.b", "test.2x", "x.y.z"]
        refused = ["-rf", "con", "5-2", "99999999999", "test.-x", "test.+x", "test..x", ".test", "test.", "test.123",
                   "123.test", "Test.Upper", "bad/name", "te st.x", "test.x" + "y" * 300]
        for name in accepted + refused:
            with self.subTest(name=name[:40]):
                reply = c.cmd("GROUP " + name)
                if name in accepted:
                    self.assertTrue(reply.startswith("211 "), reply)
                    self.assertTrue(os.path.isdir(s.path("server", name)))
                else:
                    self.assertEqual(reply[:4], "411 ", reply)
        self.assertEqual(sorted(os.listdir(s.path("server"))),
                         sorted(accepted + ["local.test", "local.empty", "local.autocreate"]))


if __name__ == "__main__":
    harness.main()
