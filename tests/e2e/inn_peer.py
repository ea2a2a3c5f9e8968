"""A private INN on a loopback address, started and stopped through the
shared peer tools beside the checkout (they need root, and fetch INN's Debian
packages with apt-get download on the first run)."""
import nntplib
import os
import shlex
import shutil
import subprocess
import tempfile

import harness

SOURCE = os.environ.get("ORVALT_SOURCE_DIR", os.path.join(os.path.dirname(os.path.abspath(__file__)), "../.."))
TOOLS = os.path.abspath(os.path.join(SOURCE, "..", "shared", "tools"))
AVAILABLE = os.geteuid() == 0 and os.path.exists(os.path.join(TOOLS, "inn_up.sh"))
WHY_NOT = "the private INN needs root and the shared peer tools beside the checkout"


class InnPeer:
    def __init__(self, address="127.0.0.2"):
        self.root = tempfile.mkdtemp(prefix="orvalt-inn-")
        # innd runs as the user news, who must reach its tree.
        os.chmod(self.root, 0o755)
        self.address = address
        self.env = dict(os.environ, INNROOT=os.path.join(self.root, "inn"))
        port = harness.free_port()
        out = subprocess.run([os.path.join(TOOLS, "inn_up.sh"), str(port), address], env=self.env,
                             capture_output=True, timeout=300)
        if out.returncode != 0:
            shutil.rmtree(self.root, ignore_errors=True)
            raise AssertionError("INN did not start:\n" + out.stderr.decode("latin-1"))
        self.info = dict(shlex.split(l)[0].split("=", 1) for l in out.stdout.decode().splitlines() if "=" in l)
        self.port = int(self.info["INN_PORT"])

    def stop(self):
        subprocess.run([os.path.join(TOOLS, "inn_down.sh")], env=self.env, capture_output=True, timeout=120)
        shutil.rmtree(self.root, ignore_errors=True)

    def groups(self, *names):
        out = subprocess.run([os.path.join(TOOLS, "inn_group.sh"), *names], env=self.env, capture_output=True,
                             timeout=120)
        if out.returncode != 0:
            raise AssertionError("inn_group.sh failed:\n" + out.stdout.decode() + out.stderr.decode())

    def fill(self, group, n, prefix=None, size=1000):
        """Posts n articles <prefix.1@inn-fill.test> .. <prefix.n@inn-fill.test>
        (the fill tool's own prefix when none is given)."""
        args = [os.path.join(TOOLS, "inn_fill.py"), group, str(n), str(size)] + (["--prefix", prefix] if prefix else [])
        out = subprocess.run(args, env=self.env, capture_output=True, timeout=300)
        if out.returncode != 0:
            raise AssertionError("inn_fill.py failed:\n" + out.stdout.decode() + out.stderr.decode())
        return ["<%s.%d@inn-fill.test>" % (prefix, i) for i in range(1, n + 1)]

    def reader(self):
        return nntplib.NNTP(self.address, self.port, readermode=True, timeout=30)

    def article(self, msgid):
        with self.reader() as c:
            return c.article(msgid)[1].lines

    def body(self, msgid):
        with self.reader() as c:
            return c.body(msgid)[1].lines
