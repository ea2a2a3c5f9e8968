"""Reading and posting paths against the real binary that depend on who the
caller is: the moderation mailbox, the installation's extra header lines,
automatic group creation, restricted group lists, the delivery log, posting
and IHAVE rights, and NEWGROUPS around a group's creation. Raw sockets from
chosen loopback addresses and Python's nntplib are the clients."""
import datetime
import glob
import os
import re

import harness
from harness import LAN, OUTSIDE, article, nntplib


class MoreTest(harness.ServerTest):

    def start(self, groups, settings=None, files=None, sections=None):
        return self.start_server(settings, groups, files, sections)

    # ---- moderation mailbox ----

    def test_moderation_mailbox(self):
        access = "127.0.0.1,*\n127.0.0.2,rxgp\n127.0.0.3,rxgpm\n"
        groups = {"local.mod": {"modmail": 1, "visible": 1}, "local.free": {"visible": 1}}
        # (server kind, caller, group, Approved header, stored in the group)
        cases = [
            ("outside", "127.0.0.1", "local.mod", False, False),
            ("outside", "127.0.0.1", "local.mod", True, True),
            ("outside", "127.0.0.2", "local.mod", False, False),
            ("outside", "127.0.0.2", "local.mod", True, False),
            ("outside", "127.0.0.3", "local.mod", True, True),
            ("outside", "127.0.0.3", "local.mod", False, False),
            ("outside", "127.0.0.2", "local.free", False, True),
            ("lan", "127.0.0.2", "local.mod", True, True),
            ("lan", "127.0.0.2", "local.mod", False, False),
        ]
        servers = {
            "outside": self.start(groups, dict(OUTSIDE, access_selective=1), {"data/access.dat": access}),
            "lan": self.start(groups, dict(LAN, access_selective=1), {"data/access.dat": access}),
        }
        boxed = {"outside": [], "lan": []}
        for i, (kind, caller, group, approved, stored) in enumerate(cases):
            with self.subTest(kind=kind, caller=caller, group=group, approved=approved):
                s = servers[kind]
                mid = "<mod%d.%s@test.invalid>" % (i, kind)
                extra = "Approved: moderator@example.invalid\r\n" if approved else ""
                c = self.client(s, caller)
                self.assertEqual(c.post(article(group, mid, "case %d" % i, extra)),
                                 ("340 send article to be posted. End with <CR-LF>.<CR-LF>", harness.POSTED))
                local = self.client(s)
                self.assertEqual(local.cmd("STAT " + mid).startswith("223 "), stored)
                if not stored:
                    boxed[kind].append(mid)
        for kind, s in servers.items():
            with self.subTest(mailbox=kind):
                names = sorted(os.listdir(s.path("Mail", "local-mod")))
                files = [n for n in names if n.endswith(".in")]
                self.assertEqual(files, ["%08d.in" % (i + 1) for i in range(len(boxed[kind]))])
                for name, mid in zip(files, boxed[kind]):
                    with open(s.path("Mail", "local-mod", name), "rb") as f:
                        text = f.read()
                    head, body = text.split(b"\r\n\r\n", 1)
                    self.assertIn(b"Message-ID: " + mid.encode(), head.split(b"\r\n"))
                    self.assertIn(b"Path: testserver.orvalt.invalid!not-for-mail", head.split(b"\r\n"))
                    self.assertEqual(body, b"body of " + mid.encode() + b"\r\n")
                # The moderated group holds only what was approved by a trusted caller.
                c = self.client(s)
                reply = c.cmd("GROUP local.mod")
                stored = sum(1 for k, _, g, _, st in cases if k == kind and g == "local.mod" and st)
                self.assertTrue(reply.startswith("211 %d " % stored), reply)
                self.assertEqual(glob.glob(s.path("Temp", "post*.txt")), [])

    # ---- the installation's extra header lines ----

    def test_root_header_lines(self):
        root = {"headerlines": 5, "hd1": "NNTP-Posting-Host: filled in", "hd2": "Organization: Home Net",
                "hd3": "X-Trace: filled in", "hd4": "NoColonSpace", "hd5": "X-Last: five"}
        s = self.start({"local.test": {"visible": 1}}, dict(OUTSIDE, access_selective=1),
                       {"data/access.dat": "127.0.0.1,*\n127.0.0.2,rxgp\n"}, sections={"root": root})
        reader = self.client(s)
        # (caller, the caller's address as a signed 32-bit number, first byte lowest)
        for caller, packed in (("127.0.0.1", 0x0100007F), ("127.0.0.2", 0x0200007F)):
            with self.subTest(caller=caller):
                mid = "<root-%s@test.invalid>" % caller
                c = self.client(s, caller)
                self.assertEqual(c.post(article("local.test", mid))[1], harness.POSTED)
                reply, head = reader.listing("HEAD " + mid)
                self.assertTrue(reply.startswith("221 "), reply)
                # What the poster sent, then the completed lines in their order.
                self.assertEqual(head[:4], ["From: poster@example.invalid", "Newsgroups: local.test", "Subject: s",
                                            "Message-ID: " + mid])
                self.assertRegex(head[4], r"^Date: \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d [-+]\d{4}$")
                self.assertEqual(head[5:11], ["Path: testserver.orvalt.invalid!not-for-mail", "Lines: 1",
                                              "X-Newsreader: Orvalt", "NNTP-Posting-Host: " + caller,
                                              "Organization: Home Net", head[10]])
                m = re.match(r"^X-Trace: testserver\.orvalt\.invalid (\d+) (-?\d+)$", head[10])
                self.assertTrue(m, head[10])
                self.assertEqual(int(m.group(2)), packed)
                self.assertEqual(head[11:], ["X-Last: five"])
        self.assertIn("Illegal root-header-line#4 (colon space missing): NoColonSpace", s.side_log("!event.log"))

    # ---- automatic group creation ----

    def test_group_autocreate(self):
        access = "127.0.0.1,*\n127.0.0.2,rxgp\n+\n*,bob,secret,rxgp\n"
        groups = {"local.autocreate": {"visible": 1, "modmail": 1}}
        s = self.start(groups, dict(OUTSIDE, group_autocreate=1, access_selective=1), {"data/access.dat": access})
        local = self.client(s)
        outside = self.client(s, "127.0.0.2")
        login = self.client(s, "127.0.0.3")
        self.assertEqual(login.cmd("AUTHINFO USER bob"), "381 password required")
        self.assertEqual(login.cmd("AUTHINFO PASS secret"), "281 OK")
        # (client, name, created)
        cases = [
            (local, "test.created", True),
            (local, "test.created", True),  # now it exists
            (login, "test.by-login", True),
            (outside, "test.outside", False),
            (local, "bad/name", False),
            (local, "..", False),
            (local, "ab", False),
            (local, "two words", False),
            (local, "x" * 300, False),
            (local, "Test.Upper", False),
            (local, "Test.Upper", False),
        ]
        for c, name, created in cases:
            with self.subTest(caller=c.sock.getsockname()[0], name=name[:40]):
                reply = c.cmd("GROUP " + name)
                if created:
                    # This machine sees the numbering of all headers.
                    self.assertEqual(reply, "211 0 2 1 %s group selected%s" % (name, " (all headers)" if c is local else ""))
                else:
                    self.assertEqual(reply, "411 no such group (%s)" % name)
        _, listed = local.listing("LIST")
        self.assertEqual(sorted(l.split()[0] for l in listed), ["local.autocreate", "test.by-login", "test.created"])
        self.assertEqual(sorted(os.listdir(s.path("server"))), ["local.autocreate", "test.by-login", "test.created"])
        # The new group took the template's settings: unapproved posts go to its mailbox.
        self.assertEqual(local.post(article("test.created", "<auto@test.invalid>"))[1], harness.POSTED)
        self.assertEqual(os.listdir(s.path("Mail", "test-created")).count("00000001.in"), 1)
        # It survives a restart.
        s.stop()
        s.start()
        self.assertTrue(self.client(s).cmd("GROUP test.created").startswith("211 "))

    def test_group_autocreate_refusals(self):
        # (autocreate setting, template present, event logged)
        cases = [(0, True, None), (1, False, "GroupAutoCreate(test.new): Cannot find local.autocreate.")]
        for setting, template, event in cases:
            with self.subTest(setting=setting, template=template):
                groups = {"local.autocreate": {}} if template else {"local.other": {}}
                s = self.start(groups, {"group_autocreate": setting})
                c = self.client(s)
                self.assertEqual(c.cmd("GROUP test.new"), "411 no such group (test.new)")
                self.assertFalse(os.path.exists(s.path("server", "test.new")))
                if event:
                    s.wait_log(event)
                s.stop()

    # ---- restricted group lists ----

    def test_restricted_group_lists(self):
        groups = {"local.a": {"visible": 1}, "local.b": {"visible": 1}, "local.c": {"visible": 1},
                  "local.d": {"visible": 1, "base": 1}}
        access = "127.0.0.1,*\n127.0.0.2,rxgpS3\n127.0.0.3,rxgS4\n"
        files = {"data/access.dat": access, "Jobs/multi3.gtx": "local.b\r\n; a comment\r\n\r\n local.c\r\nlocal.none\r\nlocal.a\r\n"}
        s = self.start(groups, dict(OUTSIDE, access_selective=1), files)
        local = self.client(s)
        for g in groups:
            self.assertEqual(local.post(article(g, "<in-%s@test.invalid>" % g))[1], harness.POSTED)
        # Data-base articles name their groups only in their header, wherever
        # the line stands and however it is spelled.
        for msgid, head in (("<first-line@test.invalid>", "Newsgroups: local.d\r\nFrom: p@example.invalid\r\n"),
                            ("<capitals@test.invalid>", "From: p@example.invalid\r\nNEWSGROUPS: local.d\r\n")):
            text = head + "Subject: s\r\nMessage-ID: %s\r\n\r\nbody of %s\r\n" % (msgid, msgid)
            self.assertEqual(local.post(text)[1], harness.POSTED)
        listed = self.client(s, "127.0.0.2")
        missing = self.client(s, "127.0.0.3")
        # The list file's order; comments, indented lines and unknown groups skipped.
        reply, lines = listed.listing("LIST")
        self.assertEqual(reply, "215 list of newsgroups follows")
        self.assertEqual([l.split()[0] for l in lines], ["local.b", "local.a"])
        self.assertEqual([l.split()[0] for l in listed.listing("NEWGROUPS 000101 000000")[1]], ["local.b", "local.a"])
        self.assertEqual(missing.listing("LIST"), ("215 list of newsgroups follows", []))
        self.assertIn("Non existing group in external grouplist (local.none)", s.side_log("!event.log"))
        # (client, command, reply code)
        cases = [
            (listed, "GROUP local.c", "411"),
            (listed, "LISTGROUP local.d", "411"),
            (listed, "ARTICLE <in-local.c@test.invalid>", "430"),
            (listed, "HEAD <in-local.d@test.invalid>", "430"),
            (listed, "BODY <in-local.c@test.invalid>", "430"),
            (listed, "STAT <in-local.d@test.invalid>", "430"),
            (listed, "ARTICLE <in-local.b@test.invalid>", "220"),
            (listed, "GROUP local.a", "211"),
            (listed, "ARTICLE <in-local.d@test.invalid>", "430"),  # a group selected changes nothing
            (listed, "ARTICLE <first-line@test.invalid>", "430"),
            (listed, "HEAD <capitals@test.invalid>", "430"),
            (listed, "STAT <first-line@test.invalid>", "430"),
            (local, "ARTICLE <first-line@test.invalid>", "220"),
            (listed, "ARTICLE <in-local.a@test.invalid>", "220"),
            (missing, "GROUP local.a", "411"),
            (missing, "ARTICLE <in-local.a@test.invalid>", "430"),
            (local, "ARTICLE <in-local.d@test.invalid>", "220"),
            (local, "GROUP local.c", "211"),
        ]
        for c, command, code in cases:
            with self.subTest(caller=c.sock.getsockname()[0], command=command):
                reply, data = c.listing(command)
                self.assertEqual(reply[:3], code, reply)
                if code == "220":
                    self.assertEqual(data[-1], "body of " + command.split()[1])
        # A restricted caller posts only into the groups it sees; any other
        # group is answered as if it did not exist, and nothing is stored.
        for g, reply in (("local.c", "441 posting failed! Newsgroup not found (local.c)!"),
                         ("local.d", "441 posting failed! Newsgroup not found (local.d)!"),
                         ("local.a", harness.POSTED)):
            with self.subTest(post=g):
                msgid = "<restricted-%s@test.invalid>" % g
                self.assertEqual(listed.post(article(g, msgid))[1], reply)
                self.assertEqual(local.cmd("STAT " + msgid)[:3], "223" if reply == harness.POSTED else "430")

    def test_outside_callers_see_visible_dotted_groups(self):
        groups = {"local.seen": {"visible": 1}, "local.hidden": {"visible": 0}, "nodot": {"visible": 1}}
        s = self.start(groups, OUTSIDE)
        local = self.client(s)
        for g in groups:
            self.assertEqual(local.post(article(g, "<in-%s@test.invalid>" % g))[1], harness.POSTED)
        outside = self.client(s, "127.0.0.2")
        self.assertEqual(sorted(l.split()[0] for l in local.listing("LIST")[1]), sorted(groups))
        self.assertEqual([l.split()[0] for l in outside.listing("LIST")[1]], ["local.seen"])
        for g in groups:
            with self.subTest(group=g):
                seen = g == "local.seen"
                self.assertEqual(outside.cmd("GROUP " + g)[:3], "211" if seen else "411")
                reply, _ = outside.listing("ARTICLE <in-%s@test.invalid>" % g)
                self.assertEqual(reply[:3], "220" if seen else "430", reply)
                self.assertEqual(outside.cmd("STAT <in-%s@test.invalid>" % g)[:3], "223" if seen else "430")

    # ---- the delivery log ----

    def test_deliver_log(self):
        access = "127.0.0.1,*\n127.0.0.2,rxg\n127.0.0.3,rxgL\n"
        groups = {"local.test": {"visible": 1}}
        for deliver in (1, 0):
            with self.subTest(root_deliver=deliver):
                s = self.start(groups, dict(OUTSIDE, access_selective=1, root_deliver=deliver),
                               {"data/access.dat": access})
                local = self.client(s)
                for i in (1, 2):
                    self.assertEqual(local.post(article("local.test", "<d%d@test.invalid>" % i, "subject %d" % i))[1],
                                     harness.POSTED)
                self.assertEqual(local.listing("ARTICLE <d1@test.invalid>")[0][:3], "220")  # this machine
                nolog = self.client(s, "127.0.0.3")
                self.assertEqual(nolog.listing("ARTICLE <d1@test.invalid>")[0][:3], "220")  # L: no logs
                outside = self.client(s, "127.0.0.2")
                first = int(outside.cmd("GROUP local.test").split()[2])
                for command in ("ARTICLE %d" % first, "HEAD <d2@test.invalid>"):
                    self.assertEqual(outside.listing(command)[0][:2], "22")
                outside.cmd("DATE")  # the replies above are complete
                text = s.side_log(os.path.join("data", "deliver.txt"))
                if not deliver:
                    self.assertEqual(text, "")
                    continue
                self.assertTrue(text.endswith("\r\n"))
                rows = [l.split("\t") for l in text[:-2].split("\r\n")]
                self.assertEqual(len(rows), 2, text)
                for row, (number, mid, subject) in zip(rows, [(first, "<d1@test.invalid>", "subject 1"),
                                                              (0, "<d2@test.invalid>", "subject 2")]):
                    self.assertEqual(len(row), 13, row)
                    self.assertEqual(row[:4], ["+0000000000", str(number), subject, "127.0.0.2"])
                    self.assertRegex(row[4], r"^\d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d [-+]\d{4}$")
                    self.assertEqual(row[5:], [mid, mid, str(number), "1", "", "", "", row[12]])
                    self.assertRegex(row[12], "^\x1e\\d+$")

    def test_delivery_trace(self):
        # The running log names the header values of a delivered article: the
        # first line of each name, whatever its case, without its line end.
        s = self.start({"local.test": {"visible": 1}})
        local = self.client(s)
        extra = "LINES: 1\r\nsubject: a later subject line\r\nDATE: 05 Mar 2026 09:04:03 +0100\r\n"
        self.assertEqual(local.post(article("local.test", "<t1@test.invalid>", "first subject", extra))[1],
                         harness.POSTED)
        self.assertEqual(local.listing("ARTICLE <t1@test.invalid>")[0][:3], "220")
        s.wait_log("Lines: 1\r\n")
        m = re.search(r"<-\((\d+)\) Subject: .*\r\n(?:<-\(\1\) .*\r\n){4}", s.log())
        self.assertIsNotNone(m, s.log()[-2000:])
        slot = m.group(1)
        self.assertEqual(m.group(0), "".join("<-(%s) %s\r\n" % (slot, l) for l in [
            "Subject: first subject", "From: poster@example.invalid", "Date: 05 Mar 2026 09:04:03 +0100",
            "Newsgroups: local.test", "Lines: 1"]))

    # ---- posting and IHAVE rights ----

    def test_posting_and_ihave_rights(self):
        access = ("127.0.0.1,rxg\n127.0.0.2,rxg\n127.0.0.3,rxgp\n127.0.0.4,rxgi\n127.0.0.5,*N\n"
                  "127.0.0.6,rxgpi\n")
        # (caller, POST reply, IHAVE reply) for an outside configuration; in
        # the LAN only N bars posting.
        cases = [
            ("127.0.0.1", "340", "335"),
            ("127.0.0.2", "440", "502"),
            ("127.0.0.3", "340", "502"),
            ("127.0.0.4", "440", "335"),
            ("127.0.0.5", "440", "335"),
            ("127.0.0.6", "340", "335"),
        ]
        for net, flags in (("outside", 0), ("outside", 1), ("lan", 0)):
            with self.subTest(net=net, access_posting=flags):
                settings = dict(OUTSIDE if net == "outside" else LAN, access_selective=1, access_posting=flags,
                                access_ihave=flags)
                s = self.start({"local.test": {"visible": 1}}, settings, {"data/access.dat": access})
                for i, (caller, post, ihave) in enumerate(cases):
                    if net == "lan":
                        post, ihave = ("440" if caller == "127.0.0.5" else "340"), "335"
                    c = self.client(s, caller)
                    mid = "<right%d.%s.%d@test.invalid>" % (i, net, flags)
                    first, second = c.post(article("local.test", mid))
                    self.assertEqual(first[:3], post, (caller, first))
                    if post == "340":
                        self.assertEqual(second, harness.POSTED)
                    else:
                        self.assertEqual(first, "440 Error: No posting allowed.")
                    mid = mid.replace("right", "ihave")
                    first, second = c.post(article("local.test", mid), "IHAVE " + mid)
                    self.assertEqual(first[:3], ihave, (caller, first))
                    if ihave == "335":
                        self.assertEqual(second, harness.TRANSFERRED)
                    # The connection goes on after a refusal.
                    self.assertRegex(c.cmd("DATE"), r"^111 ")
                s.stop()
        # Without any access list an outside caller has been given no right to
        # post or offer articles; this machine still may.
        s = self.start({"local.test": {"visible": 1}}, dict(OUTSIDE))
        for caller, post, ihave in (("127.0.0.2", "440", "502"), ("127.0.0.1", "340", "335")):
            with self.subTest(caller=caller, access_list=False):
                c = self.client(s, caller)
                mid = "<nolist.%s@test.invalid>" % caller
                self.assertEqual(c.post(article("local.test", mid))[0][:3], post)
                mid = mid.replace("nolist", "nolist-ihave")
                self.assertEqual(c.post(article("local.test", mid), "IHAVE " + mid)[0][:3], ihave)
        s.stop()

    # ---- NEWGROUPS ----

    def test_newgroups_around_creation(self):
        groups = {"local.autocreate": {"date": 200601, "time": 120000}, "local.old": {}}
        s = self.start(groups, {"group_autocreate": 1})
        before = datetime.datetime.now(datetime.timezone.utc).date()
        c = self.client(s)
        self.assertTrue(c.cmd("GROUP test.fresh").startswith("211 "))
        after = datetime.datetime.now(datetime.timezone.utc).date()
        yesterday = (before - datetime.timedelta(days=1)).strftime("%Y%m%d")
        tomorrow = (after + datetime.timedelta(days=1)).strftime("%Y%m%d")
        everything = ["local.autocreate", "local.old", "test.fresh"]
        # (arguments, groups listed); local.old has no creation date (1 Jan 2001).
        cases = [
            ("200601 120000", ["local.autocreate", "test.fresh"]),
            ("200601 115959 GMT", ["local.autocreate", "test.fresh"]),
            ("200601 120001", ["test.fresh"]),
            ("20200601 120000", ["local.autocreate", "test.fresh"]),
            ("20200531 235959", ["local.autocreate", "test.fresh"]),
            ("010101 000000", everything),
            ("20001231 235959", everything),
            ("991231 235959", everything),  # two-digit year 99 is 1999
            ("19991231 235959", everything),
            (yesterday + " 000000", ["test.fresh"]),
            (yesterday[2:] + " 000000", ["test.fresh"]),
            (tomorrow + " 000000", []),
        ]
        for args, expected in cases:
            with self.subTest(args=args):
                reply, lines = c.listing("NEWGROUPS " + args)
                self.assertEqual(reply, "231 list of new newsgroups follows")
                self.assertEqual(sorted(l.split()[0] for l in lines), expected)
        with nntplib.NNTP("127.0.0.1", s.nntp_port, readermode=False) as n:
            self.assertEqual(sorted(g.group for g in n.newgroups(datetime.date(1999, 12, 31))[1]), everything)
            self.assertEqual(sorted(g.group for g in n.newgroups(before - datetime.timedelta(days=1))[1]),
                             ["test.fresh"])


if __name__ == "__main__":
    harness.main()
