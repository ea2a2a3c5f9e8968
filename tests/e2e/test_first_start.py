"""A new installation made by the quick start: its first start is clean,
the groups it made are consistent, the web port stays closed, and posting
files left by a killed run are removed at the next start."""
import os
import re
import socket
import subprocess
import time

import harness
from harness import nntplib

SOURCE = os.environ.get("ORVALT_SOURCE_DIR",
                        os.path.join(os.path.dirname(os.path.abspath(__file__)), "../.."))


class FirstStart(harness.ServerTest):

    def quickstart(self):
        s = self.server(write_ini=False)
        # Free ports instead of the quick start's fixed one, so tests can run
        # beside a server someone started by hand (make run PORT=...).
        subprocess.run([os.path.join(SOURCE, "tools/quickstart.sh"), s.dir, str(s.nntp_port)], check=True,
                       capture_output=True)
        with open(s.path("orvalt.ini"), newline="") as f:
            ini = f.read()
        self.assertIn("hDsp=0\r\n", ini)
        self.assertIn("MyNNTP=%d\r\n" % s.nntp_port, ini)
        self.assertNotIn("MyHTTP", ini)
        s.http_port = harness.free_port()
        ini += "MyHTTP=%d\r\n" % s.http_port
        s.write("orvalt.ini", ini)
        return s

    def test_quickstart_folder_starts_clean(self):
        s = self.quickstart()
        s.start()
        log = s.run_log()
        for bad in ("Wrong group code", "defective", "Last shutdown was not regular.", "Illegal group",
                    "database verification"):
            self.assertNotIn(bad, log)
        self.assertEqual(s.side_log("!warning.log"), "")
        # What a new folder lacks is expected there: no event, no console line.
        self.assertEqual(s.side_log("!event.log"), "")
        self.assertNotIn("Cannot find volume file", log)
        reply = s.ctl("hostadd", "server=news.example.invalid")
        self.assertIn("added in multi1.ini", reply)
        self.assertNotIn("MultiDownload-Parameters", reply + s.run_log())
        with nntplib.NNTP("127.0.0.1", s.nntp_port) as c:
            resp, count, first, last, name = c.group("local.test")
            self.assertEqual((count, name), (0, "local.test"))
            c.post(b"From: a@b.example\r\nNewsgroups: local.test\r\nSubject: first\r\n\r\nhello\r\n")
            self.assertEqual(c.group("local.test")[1], 1)
        # The web pages do not exist yet: the port is not opened at all, so a
        # browser is refused at once instead of waiting for a time-out.
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", s.http_port), timeout=5).close()
        self.assertIn("WWW-Server not started", s.run_log())
        self.assertEqual(s.stop(), 0)
        # The second start of the folder is regular too.
        s.start()
        self.assertNotIn("Last shutdown was not regular.", s.run_log())
        self.assertEqual(s.stop(), 0)

    def test_killed_new_folder_is_checked_at_next_start(self):
        s = self.quickstart()
        s.start()
        s.proc.kill()
        s.wait_exit()
        s.start()
        self.assertIn("Last shutdown was not regular.", s.run_log())
        self.assertEqual(s.stop(), 0)

    def test_posting_files_of_a_killed_run_are_removed(self):
        s = self.quickstart()
        s.start()
        s.proc.kill()
        s.wait_exit()
        stale = [s.path("Temp", "post%04d.txt" % n) for n in (7, 8)]
        s.write("Temp/post0007.txt", "")
        s.write("Temp/post0008.txt", "Newsgroups: local.test\r\nSubject: half\r\n")
        s.write("Temp/keep.txt", "not a posting file")
        old = time.time() - 60
        for p in stale:
            os.utime(p, (old, old))
        s.start()
        for p in stale:
            self.assertFalse(os.path.exists(p), p)
        self.assertTrue(os.path.exists(s.path("Temp", "keep.txt")))
        self.assertIn("Removed 2 unfinished posting file(s)", s.run_log())
        with nntplib.NNTP("127.0.0.1", s.nntp_port) as c:
            self.assertEqual(c.group("local.test")[1], 0)
        self.assertEqual(s.stop(), 0)


if __name__ == "__main__":
    harness.main()
