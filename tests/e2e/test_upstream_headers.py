"""Header retrieval against a real upstream (a private INN from the shared
tools): the synchronous pass files the headers for newsreaders, the
overview per group writes INN's overview lines unchanged, the message-id
scan and the range fetch, the group list; and, against the scripted fake,
a connection killed in the middle of XOVER."""
import glob
import io
import nntplib
import os
import socket
import time

import harness
import inn_peer
from fake_upstream import FakeUpstream

INN_ADDR = "127.0.0.2"
# INN asks for AUTHINFO from this address.
AUTH_ADDR = "127.0.0.4"
WAIT = 60


def multi(s, n, server, port, extra=""):
    s.write("Jobs/multi%d.ini" % n, "[default]\r\nserver=%s\r\nport=%d\r\n%s" % (server, port, extra))


def groups(s, *names):
    harness.add_groups(s, {g: {"usenet": 1, "orvalt": 1, "visible": 1} for g in names})


def high(s, hostname, group, section="High"):
    """A value of the high-water file, or None."""
    path = s.path("hosts", "High-%s.ini" % hostname)
    if not os.path.exists(path):
        return None
    current = None
    with open(path, newline="") as f:
        for line in f.read().splitlines():
            if line.startswith("["):
                current = line.strip("[]")
            elif current == section and line.split("=", 1)[0] == group:
                return int(line.split("=", 1)[1])
    return None


def fetched_overview(s, address, group, since=0):
    """The lines (after the two head lines) of the overview file a header run
    left for the analysis, or None when the timed analysis already took it:
    its count is then checked from the analysis' log line instead."""
    files = glob.glob(s.path("server", group, "%s-x*.xov" % address))
    try:
        assert len(files) <= 1, files
        with open(files[0], "rb") as f:
            return f.read().splitlines(keepends=True)
    except (IndexError, FileNotFoundError):
        return None


def wait_for(check, what, timeout=WAIT):
    return harness.wait_for(check, what, timeout=timeout)


class RawNntp:
    """A plain socket client of INN: replies and data as received bytes."""

    def __init__(self, port):
        self.sock = socket.create_connection((INN_ADDR, port), timeout=30)
        self.buf = b""
        self.line()

    def line(self):
        while b"\n" not in self.buf:
            data = self.sock.recv(65536)
            if not data:
                raise AssertionError("INN closed")
            self.buf += data
        l, self.buf = self.buf.split(b"\n", 1)
        return l + b"\n"

    def data(self, command):
        self.sock.sendall(command.encode() + b"\r\n")
        reply = self.line()
        lines = []
        while True:
            l = self.line()
            if l == b".\r\n":
                return reply, lines
            lines.append(l)

    def close(self):
        self.sock.sendall(b"QUIT\r\n")
        self.sock.close()


@harness.needs_peer(inn_peer.AVAILABLE, inn_peer.WHY_NOT)
class HeadersFromInn(harness.ServerTest):

    @classmethod
    def setUpClass(cls):
        cls.peer = inn_peer.InnPeer(INN_ADDR)
        cls.inn = cls.peer.info
        cls.port = cls.peer.port

    @classmethod
    def tearDownClass(cls):
        cls.peer.stop()

    def inn_group(self, name, articles):
        self.peer.groups(name)
        self.inn_fill(name, articles)

    def inn_fill(self, name, articles):
        self.peer.fill(name, articles, None, 600)

    def inn_over(self, group):
        c = RawNntp(self.port)
        c.sock.sendall(b"GROUP " + group.encode() + b"\r\n")
        c.line()
        reply, lines = c.data("OVER 1-")
        c.close()
        self.assertTrue(reply.startswith(b"224"), reply)
        return lines

    def orvalt(self, fast, *names, extra=""):
        s = self.server(settings={"server": {"flag_fastheader": fast, "down_idle_time": 30}})
        groups(s, *names)
        multi(s, 1, INN_ADDR, self.port, extra)
        s.start()
        return s

    def run_headers(self, s, *args, done):
        since = len(s.log())
        self.assertIn("Header run started on host 1.", s.ctl("headers", "1", *args))
        s.wait_log(done, timeout=WAIT, since=since)
        return s.log()[since:]

    def test_synchronous_pass_serves_newsreaders(self):
        self.inn_group("test.sync", 30)
        s = self.orvalt(0, "test.sync")
        self.run_headers(s, done="End of Grouplist reached.")
        self.assertEqual(high(s, INN_ADDR, "test.sync"), 30)
        self.assertEqual(high(s, INN_ADDR, "test.sync", "Low"), 1)
        inn_ids = [l.split(b"\t")[4].decode() for l in self.inn_over("test.sync")]

        def read_over():
            c = harness.SourceNNTP("127.0.0.1", s.nntp_port, "127.0.0.1", readermode=True, timeout=30)
            _, count, first, last, _ = c.group("test.sync")
            _, over = c.over((first, last))
            c.quit()
            return [fields["message-id"] for _, fields in over]

        self.assertEqual(read_over(), inn_ids)
        self.inn_fill("test.sync", 5)
        log = self.run_headers(s, done="End of Grouplist reached.")
        self.assertIn("xover 31-35", log)
        self.assertEqual(high(s, INN_ADDR, "test.sync"), 35)
        inn_ids = [l.split(b"\t")[4].decode() for l in self.inn_over("test.sync")]
        self.assertEqual(len(inn_ids), 35)
        self.assertEqual(read_over(), inn_ids)

    def test_group_missing_upstream_is_skipped_for_a_while(self):
        s = self.server(settings={"server": {"speedup_headers": 1, "down_idle_time": 30}})
        groups(s, "test.absent")
        multi(s, 1, INN_ADDR, self.port)
        s.start()
        self.run_headers(s, done="End of Grouplist reached.")
        self.assertEqual(high(s, INN_ADDR, "test.absent"), -10)
        log = self.run_headers(s, done="End of Grouplist reached.")
        self.assertIn("xGroup (test.absent) - n/a (-9).", log)
        self.assertNotIn("group test.absent", log)
        self.assertEqual(high(s, INN_ADDR, "test.absent"), -9)

    def test_group_options_limit_the_synchronous_pass(self):
        self.inn_group("test.limited", 30)
        s = self.server(settings={"server": {"down_idle_time": 30}})
        groups(s, "test.limited")
        s.write("server/test.limited/!options.ini",
                "[settings]\r\nusenet=1\r\norvalt=1\r\nvisible=1\r\ndownopt=1\r\n[default]\r\nxmax=10\r\n")
        multi(s, 1, INN_ADDR, self.port)
        s.start()
        log = self.run_headers(s, done="End of Grouplist reached.")
        self.assertIn("asOut(1): xover 1-10", log)
        self.assertEqual(high(s, INN_ADDR, "test.limited"), 10)
        log = self.run_headers(s, done="End of Grouplist reached.")
        self.assertIn("asOut(1): xover 11-20", log)
        self.assertEqual(high(s, INN_ADDR, "test.limited"), 20)

    def test_overview_per_group_keeps_inn_lines(self):
        self.inn_group("test.async", 30)
        s = self.orvalt(1, "test.async")
        since = len(s.log())
        self.run_headers(s, done="-> Goto MWAIT - XOVER for analysis waiting.")
        lines = fetched_overview(s, INN_ADDR, "test.async")
        if lines is None:  # the timed analysis came first
            s.wait_log("Over-Stats: headers: 30,", since=since)
        else:
            self.assertEqual(lines[:2], [b"Server: %s\r\n" % INN_ADDR.encode(), b"Newsgroup: test.async\r\n"])
            self.assertEqual(lines[2:], self.inn_over("test.async"))
        self.assertEqual(high(s, INN_ADDR, "test.async"), 30)
        # Once the analysis took the file the connection goes idle.
        s.wait_log("Over-Stats: headers: 30,", since=since)
        wait_for(lambda: "Headers #" not in s.ctl("status"), "the connection to go idle")
        self.inn_fill("test.async", 5)
        since = len(s.log())
        self.run_headers(s, done="-> Goto MWAIT - XOVER for analysis waiting.")
        lines = fetched_overview(s, INN_ADDR, "test.async")
        if lines is None:
            s.wait_log("Over-Stats: headers: 5,", since=since)
        else:
            self.assertEqual(lines[2:], self.inn_over("test.async")[30:])
            self.assertEqual(len(lines[2:]), 5)
        self.assertEqual(high(s, INN_ADDR, "test.async"), 35)
        self.assertEqual(glob.glob(s.path("server", "test.async", "*.tmp")), [])

    def test_scan_then_range_fetch(self):
        """A filler host: XHDR Message-ID per group, the analysis turns the
        scan into a range file, the range fetch brings the overview lines,
        and their analysis files them for newsreaders."""
        self.inn_group("test.scan", 30)
        s = self.server(settings={"server": {"flag_fastheader": 1, "down_idle_time": 30}})
        groups(s, "test.scan")
        multi(s, 1, INN_ADDR, self.port, "filler=1\r\n")
        # A range file for a group INN lacks: refused at once and parked.
        s.write("Temp/%s--test.gone.xhdr.dat.range" % INN_ADDR, "Server: %s\r\nNewsgroup: test.gone\r\n1-5\r\n" % INN_ADDR)
        s.start()
        log = self.run_headers(s, done="XHDR(1): download done")
        self.assertIn("asOut(1): xhdr Message-ID 1-30", log)
        s.wait_log("Hdr-Stats New: 30")
        s.wait_log("asOut(1): xover 1-30")
        s.wait_log("Over-Stats: headers: 30, new: 30")
        self.assertEqual(high(s, INN_ADDR, "test.scan"), 30)
        over = self.inn_over("test.scan")
        with nntplib.NNTP("127.0.0.1", s.nntp_port, readermode=True, timeout=30) as c:
            _, count, first, last, _ = c.group("test.scan")
            ours = [l.encode() + b"\r\n" for l in c._longcmdstring("XOVER %d-%d" % (first, last))[1]]
        # Our numbers are the group's own; the overview fields are INN's.
        self.assertEqual(count, 30)
        self.assertEqual([l.rstrip(b"\r\n").split(b"\t")[1:8] for l in ours],
                         [l.rstrip(b"\r\n").split(b"\t")[1:8] for l in over])
        s.wait_log("Range fetch: group (test.gone) refused [411]. Skipped.")
        self.assertTrue(os.path.exists(s.path("Temp", "%s--test.gone.xhdr.dat.range.skip" % INN_ADDR)))
        self.assertEqual(glob.glob(s.path("server", "test.gone", "*")), [])
        self.assertEqual(glob.glob(s.path("Temp", "*.range")), [])
        # A range file of two ranges: two XOVERs into one file (by ranges
        # alone, job bit 2048); its lines are known by now.
        wait_for(lambda: "Headers #" not in s.ctl("status"), "the connection to go idle")
        s.write("Temp/%s--test.scan.xhdr.dat.range" % INN_ADDR, "Server: %s\r\nNewsgroup: test.scan\r\n3-7\r\n9\r\n" % INN_ADDR)
        log = self.run_headers(s, "--ranges", done="ranges to check.")
        self.assertIn("asOut(1): xover 3-7", log)
        self.assertIn("asOut(1): xover 9", log)
        self.assertNotIn("xhdr", log)
        s.wait_log("Over-Stats: headers: 6, new: 0, known:6")
        kept = glob.glob(s.path("expired.xov", "test.scan", "*.xov*"))
        texts = []
        for k in kept:
            with open(k, "rb") as f:
                texts.append(f.read().splitlines(keepends=True)[2:])
        self.assertIn(over[2:7] + over[8:9], texts)

    def test_group_list(self):
        self.inn_group("test.listed", 1)
        s = self.orvalt(0)
        self.run_headers(s, "--list", done="-----> ")
        s.wait_log("Grouplist: ")
        with open(s.path("hosts", "GrpList-%s.txt" % INN_ADDR), "rb") as f:
            ours = sorted(l.split()[0] for l in f.read().splitlines())
        c = RawNntp(self.port)
        _, inn = c.data("LIST")
        c.close()
        self.assertEqual(ours, sorted(l.split()[0] for l in inn))
        self.assertIn(b"test.listed", ours)
        self.assertIsNotNone(high(s, INN_ADDR, "date", "newgroups"))
        # NEWGROUPS since then carries the zone.
        log = self.run_headers(s, "--newgroups", done="-----> ")
        self.assertRegex(log, r"asOut\(1\): newgroups \d{6} \d{6} GMT")

    def test_request_connection_logs_in_with_authinfo(self):
        self.inn_group("test.request", 3)
        s = self.server(settings={"server": {"bind_nntp": AUTH_ADDR, "down_idle_time": 30}})
        groups(s, "test.request")
        password = self.inn["INN_AUTHPASS"]
        multi(s, 1, INN_ADDR, self.port, "auth=1\r\nuser=%s\r\npass=%s\r\n" % (self.inn["INN_AUTHUSER"], password))
        s.start()
        since = len(s.log())
        self.assertIn("Header run started on host 1.", s.ctl("headers", "1", "--request"))
        s.wait_log("End of Grouplist reached.", since=since)
        self.assertEqual(high(s, INN_ADDR, "test.request"), 3, s.log()[-3000:])
        s.wait_log("asOut(1): xxx password xxx")
        for name in ("log.tmp", "!event.log", "!warning.log", "!connect.log", "hosts/High-%s.ini" % INN_ADDR):
            self.assertNotIn(password, s.side_log(name), name)


GREET = [("send", "200 fake ready\r\n"), ("expect", "mode reader"), ("send", "200 ok\r\n"),
         ("expect", "group fake.group"), ("send", "211 10 1 10 fake.group\r\n"), ("expect", "xover 1-10")]


def over_line(n):
    return "%d\tsubject %d\tx@example.invalid\tMon, 14 Dec 2026 01:00:00 +0000\t<%d@fake>\t\t300\t5\r\n" % (n, n, n)


class HeadersInterrupted(harness.ServerTest):

    def test_killed_mid_xover_is_fetched_again(self):
        address = "127.0.0.21"
        cut = FakeUpstream(GREET + [("send", "224 data\r\n" + over_line(1) + over_line(2)), ("reset",)], address)
        self.addCleanup(cut.stop)
        s = self.server(settings={"server": {"flag_fastheader": 1, "down_idle_time": 30}})
        groups(s, "fake.group")
        multi(s, 1, address, cut.port)
        s.start()
        since = len(s.log())
        self.assertIn("Header run started on host 1.", s.ctl("headers", "1"))
        cut.wait_finished()
        s.wait_log("Socket closed unexpected in Download (mode:800)", since=since)
        self.assertEqual(glob.glob(s.path("server", "fake.group", "*.xov*")), [])
        self.assertIsNone(high(s, address, "fake.group"))
        whole = FakeUpstream(GREET + [("send", "224 data\r\n" + "".join(over_line(n) for n in range(1, 11)) + ".\r\n")],
                             address)
        self.addCleanup(whole.stop)
        s.ctl("hostset", "1", "port=%d" % whole.port)
        since = len(s.log())
        self.assertIn("Header run started on host 1.", s.ctl("headers", "1"))
        s.wait_log("-> Goto MWAIT - XOVER for analysis waiting.", since=since)
        self.assertEqual(whole.errors, [])
        lines = fetched_overview(s, address, "fake.group")
        if lines is None:  # the timed analysis came first
            s.wait_log("Over-Stats: headers: 10,", since=since)
        else:
            self.assertEqual(lines[2:], [over_line(n).encode() for n in range(1, 11)])
        self.assertEqual(high(s, address, "fake.group"), 10)

    def test_status_shows_a_running_transfer(self):
        address = "127.0.0.22"
        held = FakeUpstream(GREET + [("send", "224 data\r\n" + over_line(1) + over_line(2)), ("expect", "never")],
                            address)
        self.addCleanup(held.stop)
        s = self.server(settings={"server": {"flag_fastheader": 1}})
        groups(s, "fake.group")
        multi(s, 1, address, held.port)
        s.start()
        self.assertIn("Header run started on host 1.", s.ctl("headers", "1"))
        wait_for(lambda: "Headers #1 %s fake.group [1-10]: 2 lines" % address in s.ctl("status"),
                 "the transfer in the status")

    def test_second_host_waits_for_the_synchronous_pass(self):
        fakes = []
        s = self.server(settings={"server": {"down_idle_time": 30}, "default": {"timeout": 2}})
        groups(s, "fake.group")
        for n in (1, 2):
            fake = FakeUpstream(GREET + [("send", "224 data\r\n" + over_line(1)), ("expect", "never")],
                                "127.0.0.%d" % (22 + n))
            self.addCleanup(fake.stop)
            multi(s, n, fake.address, fake.port)
            fakes.append(fake)
        s.start()
        self.assertIn("Header runs started: 2.", s.ctl("headers", "all"))
        s.wait_log("while still running on Host#")
        self.assertRegex(s.log(), r"Attempt to start Xover on Host#\d while still running on Host#\d. Skipped.")
        s.wait_log("InBuf: TIMEOUT (2 secs)")
        s.wait_log("): quit")
        self.assertFalse(os.path.exists(s.path("data", "xover.tmp")))
        self.assertEqual(glob.glob(s.path("server", "fake.group", "*.xov*")), [])
        self.assertIsNone(high(s, fakes[0].address, "fake.group"))
        self.assertIsNone(high(s, fakes[1].address, "fake.group"))


class HeadersFromPeer(harness.ServerTest):

    def test_peer_list_then_overview_per_listed_group(self):
        source = self.start_server(groups=["test.peer", "test.unwanted"])
        n = nntplib.NNTP("127.0.0.1", source.nntp_port, readermode=False)
        for i in range(3):
            text = harness.article("test.peer", "<peer%d@example.invalid>" % i, subject="peer %d" % i)
            self.assertTrue(n.post(io.BytesIO(text.encode())).startswith("240"))
        n.quit()
        c = harness.Client(source.nntp_port)
        c.cmd("GROUP test.peer")
        _, theirs = c.listing("XOVER 1-")
        c.close(True)
        s = self.server(settings={"server": {"MyName": "fetcher", "flag_fastheader": 1, "down_idle_time": 30}})
        harness.add_groups(s, {"test.peer": {"orvalt": 1}, "test.unwanted": {"orvalt": 0}})
        multi(s, 1, "127.0.0.1", source.nntp_port)
        s.start()
        self.assertIn("Header run started on host 1.", s.ctl("headers", "1"))
        s.wait_log("xovers to analyse. Switching to MWAIT.")
        s.wait_log("NextXover(1): Skip group (not Orvalt download): test.unwanted")
        # The analysis files it, keeping the file among the analysed ones.
        s.wait_log("Over-Stats: headers: 3, new: 3")
        # A configured host keeps its configured name whatever the peer
        # calls itself.
        files = glob.glob(s.path("expired.xov", "test.peer", "127.0.0.1-x*.xov*"))
        self.assertEqual(len(files), 1, (files, s.log()[-3000:]))
        with open(files[0], "rb") as f:
            lines = f.read().decode("latin-1").splitlines()
        self.assertEqual(lines[:2], ["Server: 127.0.0.1", "Newsgroup: test.peer"])
        # A peer gets the extended lines (group and more after the line count).
        self.assertEqual(["\t".join(l.split("\t")[:8]) for l in lines[2:]], theirs)
        self.assertEqual(len(theirs), 3)
        self.assertEqual(high(s, "127.0.0.1", "test.peer"), int(theirs[-1].split("\t")[0]))
        self.assertFalse(os.path.exists(s.path("Temp", "127.0.0.1.grp.dat")))
        # The bodies the analysis ordered follow on the same connection.
        s.wait_log("Download complete. Switching to idle.")
        self.assertEqual(s.log().count("Success:"), 3)


if __name__ == "__main__":
    harness.main()
