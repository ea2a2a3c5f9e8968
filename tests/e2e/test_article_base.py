"""The article base through the real binary: articles stored by posting are
read back byte for byte after a kill -9 in the middle of a stream of posts,
with the data base on and off."""
import os
import signal
import threading

import harness
from harness import nntplib


def article(group, msgid, body_lines):
    body = b"".join(l + b"\r\n" for l in body_lines).decode("latin-1")
    return harness.article(group, msgid, "base test " + msgid, body=body).encode("latin-1")


def body_of(n):
    # Lines beginning with dots and an empty line exercise the stored form.
    return [b".leading dot %d" % n, b"", b"..two dots", b"line %d " % n + b"x" * (n % 300)]


class ArticleBase(harness.ServerTest):

    def start(self, base, extra=None):
        settings = {"group_autocreate": 1, "base_maxlen": 1}
        settings.update(extra or {})
        # New groups take their settings from the template group.
        return self.start_server(settings, {"local.autocreate": {"base": 1 if base else 0}})

    def test_kill_during_posting_loses_no_acknowledged_article(self):
        for base in (False, True):
            with self.subTest(base=base):
                s = self.start(base)
                self.create(s, "test.kill")
                acked = []
                stop = threading.Event()

                def poster():
                    c = self.connect(s)
                    n = 0
                    try:
                        while not stop.is_set():
                            mid = "<kill%d.%d@test.invalid>" % (n, int(base))
                            c.post(article("test.kill", mid, body_of(n)))
                            acked.append((mid, n))
                            n += 1
                    except (OSError, EOFError, nntplib.NNTPError):
                        pass

                t = threading.Thread(target=poster)
                t.start()
                while len(acked) < 40 and t.is_alive():
                    threading.Event().wait(0.05)
                s.proc.send_signal(signal.SIGKILL)
                stop.set()
                t.join(30)
                s.wait_exit()
                self.assertGreaterEqual(len(acked), 40)
                s.start()
                c = self.connect(s)
                for mid, n in acked:
                    _, info = c.article(mid)
                    lines = info.lines
                    body = lines[lines.index(b"") + 1:]
                    self.assertEqual(body, body_of(n), mid)
                # What was in flight is either complete or absent.
                mid = "<kill%d.%d@test.invalid>" % (len(acked), int(base))
                try:
                    _, info = c.article(mid)
                    lines = info.lines
                    self.assertEqual(lines[lines.index(b"") + 1:], body_of(len(acked)))
                except nntplib.NNTPTemporaryError as e:
                    self.assertTrue(str(e).startswith("430"), str(e))
                c.quit()
                self.assertEqual(s.stop(), 0)
                self.assertEqual(os.path.exists(s.path("Base", "b0000001.dat")), base)

    def test_large_article_opens_the_next_data_file(self):
        s = self.start(True)
        self.create(s, "test.big")
        c = self.connect(s)
        c.post(article("test.big", "<small@test.invalid>", [b"small"]))
        big = [b"y" * 998] * 1500
        c.post(article("test.big", "<big@test.invalid>", big))
        _, info = c.article("<big@test.invalid>")
        self.assertEqual(info.lines[info.lines.index(b"") + 1:], big)
        c.quit()
        s.stop()
        names = sorted(os.listdir(s.path("Base")))
        self.assertIn("b0000001.dat", names)
        self.assertIn("b0000002.dat", names)

    def test_article_by_id_comes_from_its_own_group(self):
        for base in (False, True):
            with self.subTest(base=base):
                s = self.start(base)
                self.create(s, "test.a", "test.b")
                c = self.connect(s)
                c.post(article("test.a", "<in-a@test.invalid>", [b"body of a"]))
                c.post(article("test.b", "<in-b@test.invalid>", [b"body of b"]))
                c.group("test.a")
                _, info = c.article("<in-b@test.invalid>")
                self.assertIn(b"body of b", info.lines)
                c.group("test.b")
                _, info = c.article("<in-a@test.invalid>")
                self.assertIn(b"body of a", info.lines)
                c.quit()
                s.stop()
                self.assertEqual(bool(os.listdir(s.path("Base"))), base, "articles went where the group keeps them")


if __name__ == "__main__":
    harness.main()
