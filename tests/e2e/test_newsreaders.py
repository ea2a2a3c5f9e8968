"""A real newsreader against the server: tin, driven in a tmux pane, lists
the groups, enters one and shows an article."""
import io
import os
import shutil
import subprocess
import tempfile
import time

import harness
from harness import nntplib


def post(port, group, subject, body):
    with nntplib.NNTP("127.0.0.1", port) as c:
        c.post(io.BytesIO(harness.article(group, None, subject, body=body + "\r\n",
                                          sender="reader@example.invalid").encode()))


@harness.needs_peer(shutil.which("tin") and shutil.which("tmux"), "tin and tmux are needed (tools/install-deps.sh)")
class Newsreaders(harness.ServerTest):

    def setUp(self):
        super().setUp()
        self.home = tempfile.mkdtemp(prefix="orvalt-tin-")
        self.session = "orvalt%d" % os.getpid()

    def tearDown(self):
        subprocess.run(["tmux", "kill-session", "-t", self.session], capture_output=True)
        shutil.rmtree(self.home, ignore_errors=True)
        super().tearDown()

    def screen(self):
        return subprocess.run(["tmux", "capture-pane", "-t", self.session, "-p"],
                              capture_output=True, text=True).stdout

    def wait_screen(self, text, timeout=20):
        end = time.time() + timeout
        while time.time() < end:
            if text in self.screen():
                return
            time.sleep(0.2)
        self.fail("%r never showed; screen:\n%s" % (text, self.screen()))

    def keys(self, *keys):
        subprocess.run(["tmux", "send-keys", "-t", self.session, *keys], check=True)

    def test_tin_lists_groups_and_reads_an_article(self):
        s = self.start_server(groups=["local.test"])
        post(s.nntp_port, "local.test", "first subject", "the body of the first post")
        env = "HOME=%s TERM=xterm" % self.home
        subprocess.run(["tmux", "new-session", "-d", "-s", self.session, "-x", "120", "-y", "35",
                        "env %s tin -r -g 127.0.0.1 -p %d -q; sleep 60" % (env, s.nntp_port)], check=True)
        self.wait_screen("Press <RETURN> to continue")
        self.keys("Enter")
        self.wait_screen("Group Selection")
        self.keys("y")  # show every group of the server
        self.wait_screen("local.test")
        self.keys("s")  # subscribe (a no-op when tin already did)
        time.sleep(1)
        self.keys("Enter")
        self.wait_screen("first subject")
        self.keys("Enter")
        self.wait_screen("the body of the first post")
        self.keys("q", "q", "q")


if __name__ == "__main__":
    harness.main()
