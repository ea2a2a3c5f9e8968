"""The host table against the real binary: "multi" files loaded at start, and
the console verbs that list, add, change, switch and remove hosts."""
import os
import re
import stat

import harness


def multi(s, n, **keys):
    s.write("Jobs/multi%d.ini" % n, "[default]\r\n" + "".join("%s=%s\r\n" % kv for kv in keys.items()))


def host_lines(s):
    return [l for l in s.ctl("hosts").splitlines() if l.startswith("#")]


class Hosts(harness.ServerTest):

    def test_multi_files_are_loaded_at_start(self):
        s = self.server()
        multi(s, 1, server="secret.example.com", auth=1, user="me")  # no password: skipped
        multi(s, 2, server="news.example.com", port=563, farm=99, prio=3)
        multi(s, 3, server="localbox")
        multi(s, 4, server="root.example.org", root=1)
        s.start()
        lines = host_lines(s)
        cases = [
            ("news.example.com", "Usenet", 563, 2, "farm=10", "prio=3"),
            ("localbox", "Use-NA", 119, 3, "farm=0", "prio=6"),
            ("root.example.org", "Root", 119, 4, "farm=0", "prio=5"),
        ]
        self.assertEqual(len(lines), len(cases), lines)
        for name, label, port, file, farm, prio in cases:
            line = [l for l in lines if " %s:" % name in l]
            self.assertEqual(len(line), 1, (name, lines))
            self.assertIn(" %s %s:%d file=%d " % (label, name, port, file), line[0])
            self.assertIn(farm, line[0])
            self.assertIn(prio, line[0])
        self.assertNotIn("secret.example.com", s.ctl("hosts"))
        self.assertIn("Hosts: 3", s.ctl("status"))

    def test_console_adds_changes_and_removes_a_provider(self):
        s = self.server()
        s.start()
        self.assertIn("No hosts.", s.ctl("hosts"))
        reply = s.ctl("hostadd", "server=news.example.com", "port=1119", "auth=1", "user=alice", "pass=Sw0rdfish")
        self.assertIn("added in multi1.ini", reply)
        path = s.path("Jobs", "multi1.ini")
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
        with open(path, "rb") as f:
            text = f.read().decode()
        for line in ("server=news.example.com\r\n", "port=1119\r\n", "auth=1\r\n", "user=alice\r\n",
                     "pass=Sw0rdfish\r\n", "newsgroup=*usenet\r\n"):
            self.assertIn(line, text)
        lines = host_lines(s)
        self.assertEqual(len(lines), 1)
        self.assertIn("Usenet news.example.com:1119 file=1 ", lines[0])
        self.assertIn("user=alice", lines[0])
        # A second provider goes to the next file and leaves the first alone.
        self.assertIn("added in multi2.ini", s.ctl("hostadd", "server=other.example.net"))
        self.assertEqual(len(host_lines(s)), 2)
        # Changes keep what they do not name.
        self.assertIn("changed in multi1.ini", s.ctl("hostset", "1", "port=119", "maxcon=4", "farm=77"))
        line = [l for l in host_lines(s) if "news.example.com" in l][0]
        self.assertIn("news.example.com:119 file=1", line)
        self.assertIn("farm=10 maxcon=4", line)
        # Refused input changes nothing.
        for args, reply in ((("hostset", "1", "port=abc"), "Bad setting: port"),
                            (("hostset", "1", "colour=red"), "Bad setting: colour"),
                            (("hostset", "99", "port=1"), "Usage: hostset"),
                            (("hostadd", "port=1"), "A host needs server=NAME."),
                            (("hostadd", "server=x.example", "auth=1", "user=u"), "a host needs user= and pass=")):
            self.assertIn(reply, s.ctl(*args))
        self.assertEqual(len(host_lines(s)), 2)
        # A restart loads what the console wrote.
        s.stop()
        s.start()
        self.assertEqual(len(host_lines(s)), 2)
        # Removing takes the file and the host.
        self.assertIn("multi2.ini deleted.", s.ctl("hostdel", "2"))
        self.assertFalse(os.path.exists(s.path("Jobs", "multi2.ini")))
        self.assertEqual(len(host_lines(s)), 1)
        self.assertIn("No host file multi2.ini.", s.ctl("hostdel", "2"))
        s.stop()
        # The password was never logged or shown.
        for text in (s.log(), s.side_log("!event.log"), s.side_log("!warning.log"), s.side_log("stdout.txt")):
            self.assertNotIn("Sw0rdfish", text)

    def test_the_on_off_switch(self):
        s = self.server()
        multi(s, 1, server="news.example.com")
        multi(s, 2, server="conf.example.com", disable=1)
        s.start()
        n = {re.search(r" (\S+):\d+ ", l).group(1): l.split()[0][1:] for l in host_lines(s)}
        cases = [
            (n["news.example.com"], "off, mode Usenet", None),
            (n["news.example.com"], "on, mode Usenet", None),
            (n["conf.example.com"], "on, mode Usenet", "Host is disabled by config - now activated."),
            (n["conf.example.com"], "off, mode Usenet", None),
        ]
        for host, want, told in cases:
            reply = s.ctl("hostflip", host)
            self.assertIn(want, reply)
            if told:
                self.assertIn(told, reply)
        self.assertIn("Usage: hostflip", s.ctl("hostflip", "77"))

    def test_a_hosts_own_group_list(self):
        """Groups are added to and removed from a host's own list, which is
        its "multi" group file; unknown groups and hosts without a file of
        their own are refused."""
        s = self.server()
        harness.add_groups(s, ["alt.one", "alt.two"])
        multi(s, 1, server="news.example.com", owngroups=1)
        s.start()
        self.assertIn("1 groups added", s.ctl("hostgroups", "1", "add", "alt.two", "no.such.group"))
        # A group not here is looked for in the provider's list, which this
        # host (no such server) cannot give.
        self.assertIn("No group list of host #1", s.ctl("hostgroups", "1", "add", "no.such.group"))
        s.ctl("hostgroups", "1", "add", "alt.one")
        listing = s.ctl("hostgroups", "1").splitlines()
        self.assertEqual([l for l in listing if l.startswith("alt.")], ["alt.one", "alt.two"], listing)
        s.ctl("hostgroups", "1", "del", "alt.two")
        with open(s.path("Jobs", "multi1.gtx"), "rb") as f:
            self.assertEqual(f.read(), b"alt.one\r\n")
        s.stop()
        s.start()
        listing = s.ctl("hostgroups", "1")
        self.assertIn("alt.one", listing)
        self.assertNotIn("alt.two", listing)
        self.assertIn("Usage: hostgroups", s.ctl("hostgroups", "9"))


if __name__ == "__main__":
    harness.main()
