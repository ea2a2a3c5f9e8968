"""A provider that misbehaves on purpose, against the real binary: a line
that never ends, a flood of overview lines, bytes dripped one at a time.
Meanwhile newsreaders are greeted and answered, the console answers, memory
stays bounded and the connection is given up when it stops making progress;
and a name server that answers slowly holds only the connection that asked."""
import os
import shutil
import socket
import struct
import threading

import harness
from fake_upstream import FakeUpstream

WAIT = 60
MB = 1024 * 1024
GREET = [("send", "200 fake ready\r\n"), ("expect", "mode reader"), ("send", "200 ok\r\n"),
         ("expect", "group fake.group"), ("send", "211 10 1 10 fake.group\r\n"), ("expect", "xover 1-10")]


def over_line(n):
    return "%d\tsubject %d\tx@example.invalid\tMon, 14 Dec 2026 01:00:00 +0000\t<%d@fake>\t\t300\t5\r\n" % (n, n, n)


def multi(s, n, server, port):
    s.write("Jobs/multi%d.ini" % n, "[default]\r\nserver=%s\r\nport=%d\r\n" % (server, port))


class SlowNameServer:
    """A name server on 127.0.0.53:53 that holds every question until
    `release` is set, then answers A questions with `address` (others with
    no record). The server under test is started in a mount namespace whose
    /etc/resolv.conf names it (root only)."""

    def __init__(self, address):
        self.address = address
        self.release = threading.Event()
        self.asked = threading.Event()
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.53", 53))
        self.sock.settimeout(0.2)
        self.stopping = False
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        held = []
        while not self.stopping:
            try:
                held.append(self.sock.recvfrom(512))
                self.asked.set()
            except socket.timeout:
                pass
            if self.release.is_set():
                for query, peer in held:
                    self.sock.sendto(self._answer(query), peer)
                held = []

    def _answer(self, query):
        end = 12
        while query[end]:
            end += 1 + query[end]
        question = query[12:end + 5]
        qtype = struct.unpack("!H", query[end + 1:end + 3])[0]
        answers = b""
        if qtype == 1:
            answers = b"\xc0\x0c" + struct.pack("!HHIH", 1, 1, 60, 4) + socket.inet_aton(self.address)
        return query[:2] + struct.pack("!HHHHH", 0x8180, 1, 1 if answers else 0, 0, 0) + question + answers

    def prefix(self, directory):
        conf = os.path.join(directory, "resolv.conf")
        with open(conf, "w") as f:
            f.write("nameserver 127.0.0.53\noptions timeout:30 attempts:1\n")
        return ["unshare", "-m", "sh", "-c", 'mount --bind "$0" /etc/resolv.conf && exec "$@"', conf]

    def stop(self):
        self.release.set()
        self.stopping = True
        self.thread.join(5)
        self.sock.close()


def rss(s):
    """The server process's resident memory in bytes."""
    with open("/proc/%d/status" % s.proc.pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS")


class HostileProvider(harness.ServerTest):

    def serving(self, s):
        """A newsreader is greeted and answered, and the console answers."""
        c = harness.Client(s.nntp_port, timeout=WAIT)
        self.assertTrue(c.greeting.startswith("20"), c.greeting)
        self.assertTrue(c.cmd("DATE").startswith("111"))
        c.close(True)
        self.assertNotEqual(s.ctl("status").strip(), "")

    def test_endless_line_is_dropped_and_the_server_serves_on(self):
        # (name, script before the flood, command that starts it, script after, log line)
        cases = [
            ("greeting without end", [], ("asyncconnectone", "1"), [],
             "Reply line longer than 4096 bytes: connection given up"),
            ("overview line without end", GREET + [("send", "224 data\r\n" + over_line(1))], ("headers", "1"),
             [("send", "\r\n" + over_line(2) + ".\r\n")], "Line longer than 262144 bytes dropped"),
        ]
        for i, (name, before, command, after, text) in enumerate(cases, 1):
            with self.subTest(name):
                stop = threading.Event()
                fake = FakeUpstream(before + [("flood", "x" * 65536, stop)] + after, "127.0.0.%d" % (30 + i))
                self.addCleanup(fake.stop)
                self.addCleanup(stop.set)
                s = self.server(settings={"server": {"down_idle_time": 30}})
                harness.add_groups(s, {"fake.group": {"usenet": 1, "orvalt": 1, "visible": 1}})
                multi(s, 1, fake.address, fake.port)
                s.start()
                base = rss(s)
                s.ctl(*command)
                if not after:
                    s.wait_log(text, timeout=WAIT)
                    fake.wait_finished()
                else:
                    # The server keeps reading the line: far more than any
                    # bound on memory passes through it.
                    harness.wait_for(lambda: fake.sent >= 256 * MB, "256 MB of one line to be read", s, WAIT)
                    self.serving(s)
                    self.assertLess(rss(s) - base, 64 * MB)
                    stop.set()
                    s.wait_log("End of Grouplist reached.", timeout=WAIT)
                    self.assertIn("xStats: Headers:2,", s.log())
                self.serving(s)
                self.assertLess(rss(s) - base, 64 * MB)
                self.assertEqual(s.log().count(text), 1)
                self.assertEqual(fake.errors, [])

    def test_flood_of_overview_lines_lets_newsreaders_in(self):
        # The reply's end is held back until a newsreader has been answered
        # while the socket stays full: the newsreader can only be served in
        # the middle of the reply.
        answered = threading.Event()
        lines = "".join(over_line(n) for n in range(1, 11)) * 2000
        # A range wide enough that the flood stays inside it (a reply far
        # beyond its range ends the run).
        greet = GREET[:-2] + [("send", "211 1000000000 1 1000000000 fake.group\r\n"), ("expect", "xover 1-1000000000")]
        fake = FakeUpstream(greet + [("send", "224 data\r\n"), ("flood", lines, answered), ("send", ".\r\n")],
                            "127.0.0.35")
        self.addCleanup(fake.stop)
        self.addCleanup(answered.set)
        s = self.server(settings={"server": {"down_idle_time": 30}, "default": {"max_firstcontact": 0, "xmax": 0}})
        harness.add_groups(s, {"fake.group": {"usenet": 1, "orvalt": 1, "visible": 1}})
        multi(s, 1, fake.address, fake.port)
        s.start()
        self.assertIn("Header run started on host 1.", s.ctl("headers", "1"))
        harness.wait_for(lambda: fake.sent >= 4 * MB, "the flood to be under way", s, WAIT)
        for _ in range(3):  # each one an exchange of its own in the middle of the reply
            self.serving(s)
        self.assertNotIn("End of Grouplist reached.", s.log())
        answered.set()
        s.wait_log("End of Grouplist reached.", timeout=WAIT)
        self.assertEqual(fake.errors, [])
        self.assertRegex(s.log(), r"xStats: Headers:\d{5,},")

    def test_dripping_provider_loses_its_connection(self):
        # One byte a second against time-outs of 3 seconds: each byte would
        # keep a countdown reset by bytes alive; a countdown reset by lines
        # runs out long before a line is complete.
        slow = "x" * 200
        # (name, script, command, log line)
        cases = [
            ("greeting", [("drip", "200 " + slow + "\r\n", 1)], ("asyncconnectone", "1"),
             "TimeOut. Mode= 200. Socket closed."),
            ("overview data", GREET + [("send", "224 data\r\n" + over_line(1)), ("drip", over_line(2) + slow, 1)],
             ("headers", "1"), "InBuf: TIMEOUT (3 secs)"),
        ]
        s = self.server(settings={"server": {"down_idle_time": 3}, "timer": {"to200": 3}, "default": {"timeout": 3}})
        harness.add_groups(s, {"fake.group": {"usenet": 1, "orvalt": 1, "visible": 1}})
        fakes = []
        for i, (name, script, command, text) in enumerate(cases, 1):
            fake = FakeUpstream(script, "127.0.0.%d" % (40 + i))
            self.addCleanup(fake.stop)
            multi(s, i, fake.address, fake.port)
            fakes.append(fake)
        s.start()
        for i, ((name, script, command, text), fake) in enumerate(zip(cases, fakes), 1):
            with self.subTest(name):
                since = len(s.log())
                s.ctl(command[0], str(i))
                s.wait_log(text, timeout=WAIT, since=since)
                self.assertLess(fake.dripped, len(slow))
                self.assertEqual(fake.errors, [])

    @harness.needs_peer(os.geteuid() == 0 and shutil.which("unshare"),
                        "a name server of its own needs root and unshare")
    def test_slow_name_server_holds_only_the_request(self):
        fake = FakeUpstream(GREET + [("send", "224 data\r\n" + over_line(1) + ".\r\n")], "127.0.0.45")
        self.addCleanup(fake.stop)
        dns = SlowNameServer(fake.address)
        self.addCleanup(dns.stop)
        s = self.server(settings={"server": {"down_idle_time": 30}})
        harness.add_groups(s, {"fake.group": {"usenet": 1, "orvalt": 1, "visible": 1}})
        multi(s, 1, "news.slow.example", fake.port)
        s.start(prefix=dns.prefix(s.dir))
        replies = []
        command = threading.Thread(target=lambda: replies.append(s.ctl("headers", "1", "--request", timeout=WAIT)))
        command.start()
        self.assertTrue(dns.asked.wait(WAIT), "no question reached the name server")
        # The name server holds its answer until a newsreader has been served.
        self.serving(s)
        dns.release.set()
        command.join(WAIT)
        self.assertIn("Header run started on host 1.", replies[0])
        s.wait_log("End of Grouplist reached.", timeout=WAIT)
        self.assertEqual(fake.errors, [])


if __name__ == "__main__":
    harness.main()
