"""Black-box test harness: runs the real orvalt binary in a temporary start
folder and stops it on teardown, collecting its logs and exit code."""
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

BIN = os.path.abspath(os.environ.get("ORVALT_BIN", os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../build/orvalt")))
CTL = os.path.abspath(os.environ.get("ORVALT_CTL", os.path.join(os.path.dirname(BIN), "orvalt-ctl")))
READY = "Orvalt ready."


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


class ServerTest(unittest.TestCase):
    """Base class: servers made with self.server() are stopped and their logs
    shown when the test fails."""

    def setUp(self):
        self._servers = []

    def server(self, **kw):
        s = Server(**kw)
        self._servers.append(s)
        return s

    def tearDown(self):
        outcome = getattr(self, "_outcome", None)
        failed = outcome is not None and not getattr(outcome, "success", True)
        for s in self._servers:
            s.cleanup(failed)


def main():
    unittest.main(verbosity=2)
