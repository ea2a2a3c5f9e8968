"""Black-box test harness: runs the real orvalt binary in a temporary start
folder and stops it on teardown, collecting its logs and exit code. Also the
pieces the tests share: group folders written before a start, article texts,
a raw line-based NNTP client and nntplib from a chosen source address."""
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import warnings

with warnings.catch_warnings():
    # Deprecated but still the standard library's independent client.
    warnings.simplefilter("ignore", DeprecationWarning)
    import nntplib

BIN = os.path.abspath(os.environ.get("ORVALT_BIN", os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../build/orvalt")))
CTL = os.path.abspath(os.environ.get("ORVALT_CTL", os.path.join(os.path.dirname(BIN), "orvalt-ctl")))
READY = "Orvalt ready."
# Replies to a stored POST and IHAVE while feeds to upstream servers are not built.
POSTED = "240 article posted ok (stored locally only, not sent upstream)"
TRANSFERRED = "235 article transferred ok (stored locally only, not sent upstream)"
# Callers other than 127.0.0.1 count as outside callers with this LAN prefix.
OUTSIDE = {"subnet_ip": "10.9.9.0"}
# With this one, 127.0.0.x callers are in the LAN.
LAN = {"subnet_ip": "127.0.0.0"}


def wait_for(check, what, s=None, timeout=60, every=0.1):
    """Polls `check` until it gives a true value and returns it; fails
    naming `what` (with the end of the server's log when `s` is given)."""
    end = time.time() + timeout
    while time.time() < end:
        value = check()
        if value:
            return value
        time.sleep(every)
    raise AssertionError("timed out waiting for %s\n%s" % (what, s.log()[-4000:] if s else ""))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def ini_text(sections):
    """{'server': {'MyNNTP': 1119}} -> INI text with CR LF."""
    out = []
    for sec, keys in sections.items():
        out.append("[%s]" % sec)
        for k, v in keys.items():
            out.append("%s=%s" % (k, v))
    return "\r\n".join(out) + "\r\n"


def add_groups(s, groups):
    """Writes the group list and each group's folder before the server starts.
    groups: names, or {name: {option: value}}; for a dict each group also gets
    an !options.ini ("date"/"time" go to its creation section)."""
    s.write("data/grp-list.dat", "".join(n + "\r\n" for n in groups))
    for name in groups:
        s.write("server/%s/!data.txt" % name, "[data]\r\nname=%s\r\n" % name)
    if not isinstance(groups, dict):
        return
    for name, opts in groups.items():
        settings = {k: v for k, v in opts.items() if k not in ("date", "time")}
        text = "[settings]\r\n" + "".join("%s=%s\r\n" % kv for kv in settings.items())
        if "date" in opts:
            text += "[creation]\r\ndate=%s\r\ntime=%s\r\n" % (opts["date"], opts.get("time", 0))
        s.write("server/%s/!options.ini" % name, text)


def article(group, msgid=None, subject="s", extra="", body=None, sender="poster@example.invalid"):
    """An article's text with CR LF line ends: From, Newsgroups, Subject, a
    Message-ID line for msgid (one for each when it is a list, none for None),
    the extra header lines, then the body ("body of <msgid>" by default)."""
    ids = [] if msgid is None else [msgid] if isinstance(msgid, str) else list(msgid)
    head = "From: %s\r\nNewsgroups: %s\r\nSubject: %s\r\n" % (sender, group, subject)
    head += "".join("Message-ID: %s\r\n" % m for m in ids) + extra
    return head + "\r\n" + (body if body is not None else "body of %s\r\n" % msgid)


def article_numbers(s, group):
    """{message-id: article number} of a group's stored articles, from its
    article index (the numbering an outside caller sees)."""
    with open(s.path("server", group, "!index.txt"), "rb") as f:
        rows = [l.rstrip(b"\r\n").split(b",", 1) for l in f if l.strip() and not l.startswith(b"*")]
    return {mid.decode(): int(n) for n, mid in rows}


class Client:
    """A raw NNTP connection from a chosen loopback address. Lines end at
    eol (the bytes of a reply line's end this client insists on)."""

    def __init__(self, port, source="127.0.0.1", timeout=15, rcvbuf=None, eol=b"\n"):
        self.sock = socket.socket()
        if rcvbuf:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.sock.settimeout(timeout)
        self.sock.bind((source, 0))
        self.sock.connect(("127.0.0.1", port))
        self.eol = eol
        self.buf = b""
        self.greeting = self.line()

    def readline(self):
        """The next line as received, its line end included."""
        while self.eol not in self.buf:
            data = self.sock.recv(65536)
            if not data:
                raise EOFError(self.buf)
            self.buf += data
        at = self.buf.index(self.eol) + len(self.eol)
        line, self.buf = self.buf[:at], self.buf[at:]
        return line

    def line(self):
        return self.readline().decode("latin-1").rstrip("\r\n")

    def send(self, data):
        self.sock.sendall(data if isinstance(data, bytes) else data.encode("latin-1"))

    def cmd(self, text):
        """Sends one command line; its reply line."""
        self.send(text + "\r\n")
        return self.line()

    def request(self, data):
        """Sends data as it is (line ends included); the next reply line."""
        self.send(data)
        return self.line()

    def data(self, raw=False):
        """The lines up to the terminating dot; raw: as received bytes."""
        lines = []
        while True:
            l = self.readline()
            if l.rstrip(b"\r\n") == b".":
                return lines
            lines.append(l if raw else l.decode("latin-1").rstrip("\r\n"))

    def listing(self, command):
        """A command and, for a reply that has them, its data lines."""
        reply = self.cmd(command)
        multi = ("215", "231", "220", "221", "222", "224") + (("211",) if command.upper().startswith("LISTGROUP") else ())
        return reply, (self.data() if reply[:3] in multi else None)

    def post(self, text, command="POST"):
        """POST (or IHAVE <id>) and the article; the two replies."""
        first = self.cmd(command)
        if not first.startswith(("340", "335")):
            return first, None
        self.send(text + ".\r\n")
        return first, self.line()

    def closed(self):
        """True when the server ends the connection after what was read."""
        try:
            while True:
                data = self.sock.recv(65536)
                if not data:
                    return True
                self.buf += data
        except (ConnectionResetError, socket.timeout):
            return False

    def close(self, quit=False):
        if quit:
            try:
                self.sock.sendall(b"QUIT\r\n")
            except OSError:
                pass
        self.sock.close()


class SourceNNTP(nntplib.NNTP):
    """nntplib from a chosen loopback address."""

    def __init__(self, host, port, source, **kw):
        self.source = source
        super().__init__(host, port, **kw)

    def _create_socket(self, timeout):
        return socket.create_connection((self.host, self.port), timeout, source_address=(self.source, 0))


class Server:
    """One server process in its own start folder."""

    def __init__(self, directory=None, settings=None, write_ini=True):
        self.owned = directory is None
        self.dir = directory or tempfile.mkdtemp(prefix="orvalt-test-")
        self.proc = None
        self.returncode = None
        self.nntp_port = free_port()
        if write_ini:
            base = {"server": {"MyName": "testserver", "MyNNTP": self.nntp_port, "MyHTTP": 0,
                               "bind_nntp": "127.0.0.1", "server_act": 1}}
            for sec, keys in (settings or {}).items():
                base.setdefault(sec, {}).update(keys)
            self.write("orvalt.ini", ini_text(base))

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def write(self, name, text, mode="w"):
        os.makedirs(os.path.dirname(self.path(name)) or self.dir, exist_ok=True)
        with open(self.path(name), mode, newline="") as f:
            f.write(text)

    def start(self, args=(), wait_ready=True, timeout=30):
        # Only text logged by this run counts when waiting for it to be ready.
        self.run_offset = len(self.log())
        with open(self.path("stdout.txt"), "ab") as out:
            self.proc = subprocess.Popen([BIN, *args], cwd=self.dir, stdin=subprocess.DEVNULL,
                                         stdout=out, stderr=subprocess.STDOUT)
        if wait_ready:
            self.wait_log(READY, timeout, since=self.run_offset)
        return self

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def log(self):
        """The running log plus every archived log, oldest first."""
        text = ""
        logdir = self.path("log")
        if os.path.isdir(logdir):
            for name in sorted(os.listdir(logdir)):
                if re.match(r"log\d{5}\.txt$", name):
                    with open(os.path.join(logdir, name), "rb") as f:
                        text += f.read().decode("latin-1")
        if os.path.exists(self.path("log.tmp")):
            with open(self.path("log.tmp"), "rb") as f:
                text += f.read().decode("latin-1")
        return text

    def side_log(self, name):
        p = self.path(name)
        if not os.path.exists(p):
            return ""
        with open(p, "rb") as f:
            return f.read().decode("latin-1")

    def run_log(self):
        """What the current (or last) run logged."""
        return self.log()[getattr(self, "run_offset", 0):]

    def wait_log(self, text, timeout=30, since=0):
        end = time.time() + timeout
        while time.time() < end:
            if text in self.log()[since:]:
                return True
            if self.proc is not None and self.proc.poll() is not None and text not in self.log()[since:]:
                raise AssertionError("server ended (code %s) before logging %r\n%s" %
                                     (self.proc.returncode, text, self.log()[-3000:]))
            time.sleep(0.05)
        raise AssertionError("timed out waiting for %r in the log\n%s" % (text, self.log()[-3000:]))

    def wait_exit(self, timeout=30):
        try:
            self.returncode = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.returncode = self.proc.wait()
            raise AssertionError("server did not exit in time\n" + self.log()[-3000:])
        return self.returncode

    def stop(self, sig=signal.SIGTERM, timeout=30):
        if self.running():
            self.proc.send_signal(sig)
            return self.wait_exit(timeout)
        if self.proc is not None:
            self.returncode = self.proc.wait()
        return self.returncode

    def ctl(self, *command, timeout=30):
        r = subprocess.run([CTL, *command], cwd=self.dir, capture_output=True, timeout=timeout)
        return r.stdout.decode("latin-1") + r.stderr.decode("latin-1")

    def cleanup(self, failed=False):
        if self.running():
            self.proc.kill()
            self.proc.wait()
        if failed:
            sys.stderr.write("---- server log (%s) ----\n%s\n" % (self.dir, self.log()[-6000:]))
        if self.owned and not failed:
            shutil.rmtree(self.dir, ignore_errors=True)


def job_line(number, msgid, group, host="any.example"):
    """An order line of a job file (the marked-articles file, a host's own)."""
    return ("+000000000\t%d\tsubject %d\tposter@example.invalid\tMon, 14 Dec 2026 01:00:00 GMT\t%s\t\t1000\t20\t"
            "%s\t%s\t\x1e1765674000\r\n" % (number, number, msgid, host, group))


class ServerTest(unittest.TestCase):
    """Base class: servers made with self.server() are stopped and their logs
    shown when the test fails."""

    def setUp(self):
        self._servers = []

    def server(self, **kw):
        s = Server(**kw)
        self._servers.append(s)
        return s

    def start_server(self, settings=None, groups=None, files=None, sections=None):
        """A started server: settings for [server], other sections as they
        are, groups as for add_groups, files {relative path: text}."""
        conf = {"server": dict(settings or {})}
        conf.update(sections or {})
        s = self.server(settings=conf)
        if groups is not None:
            add_groups(s, groups)
        for name, text in (files or {}).items():
            s.write(name, text)
        return s.start()

    def client(self, s, source="127.0.0.1", **kw):
        """A raw client greeted with 200, closed with QUIT at the end."""
        c = Client(s.nntp_port, source, **kw)
        self.addCleanup(c.close, True)
        self.assertTrue(c.greeting.startswith("200 "), c.greeting)
        return c

    def connect(self, s):
        """nntplib without MODE READER."""
        return nntplib.NNTP("127.0.0.1", s.nntp_port, readermode=False, timeout=30)

    def create(self, s, *groups):
        """Makes groups by selecting them (with group_autocreate on)."""
        c = self.connect(s)
        for g in groups:
            c.group(g)
        c.quit()

    def _failed(self):
        # Python 3.11 records failures in the result at once and leaves the
        # outcome's success flag set until after tearDown.
        outcome = getattr(self, "_outcome", None)
        if outcome is None:
            return False
        if not getattr(outcome, "success", True):
            return True
        result = getattr(outcome, "result", None)
        return any(t is self for t, _ in getattr(result, "failures", []) + getattr(result, "errors", []))

    def tearDown(self):
        failed = self._failed()
        for s in self._servers:
            s.cleanup(failed)


def main():
    unittest.main(verbosity=2)
