"""The store's bookkeeping through the real binary: group counters after a
kill -9, refused postings that leave nothing behind, IHAVE of an article
without a Message-ID line, and the console's rebuild that keeps the
message-id index."""
import io
import signal

import harness
from harness import nntplib


def article(msgid_lines, subject, body=b"body\r\n"):
    text = harness.article("local.test", [m.decode() for m in msgid_lines], subject.decode(), body=body.decode(),
                           sender="a@example.invalid")
    return io.BytesIO(text.encode())


def refused_code(call):
    try:
        call()
    except nntplib.NNTPError as e:
        return str(e)[:3]
    return None


class StoreIntegrity(harness.ServerTest):

    def start(self, base=False, all_headers=1):
        # all_headers 0: this machine sees article numbers, as other callers do.
        return self.start_server({"flag_all_headers": all_headers}, {"local.test": {"base": 1 if base else 0}})

    def assert_numbers_agree(self, c, expected_ids):
        """Every overview line's number reads the article of its message-id."""
        _, count, first, last, _ = c.group("local.test")
        self.assertEqual(count, len(expected_ids))
        _, overs = c.over((first, last)) if count else (None, [])
        self.assertEqual([o[1]["message-id"] for o in overs], expected_ids)
        for number, fields in overs:
            _, num, mid = c.stat(number)
            self.assertEqual((num, mid), (number, fields["message-id"]))
            _, head = c.head(number)
            self.assertEqual(head.message_id, fields["message-id"])

    def test_counts_survive_kill(self):
        for base in (False, True):
            with self.subTest(base=base):
                s = self.start(base, all_headers=0)
                c = self.connect(s)
                n = 25
                for i in range(n):
                    c.post(article([b"<count%d.%d@example.invalid>" % (i, base)], b"count %d" % i))
                c.quit()
                s.stop(signal.SIGKILL)
                s.start()
                c = self.connect(s)
                _, count, first, last, _ = c.group("local.test")
                self.assertEqual((count, first, last), (n, 2, n + 1))
                # The next article goes on from the numbers on disk.
                c.post(article([b"<after.%d@example.invalid>" % base], b"after"))
                _, count, first, last, _ = c.group("local.test")
                self.assertEqual((count, last), (n + 1, n + 2))
                c.quit()
                self.assertEqual(s.stop(), 0)

    def test_refused_post_leaves_nothing(self):
        refused = [
            ("two different ids", [b"<first@example.invalid>", b"<second@example.invalid>"]),
            ("the same id twice", [b"<twice@example.invalid>", b"<twice@example.invalid>"]),
        ]
        for base in (False, True):
            with self.subTest(base=base):
                s = self.start(base)
                c = self.connect(s)
                good = ["<good1.%d@example.invalid>" % base]
                c.post(article([good[0].encode()], b"good"))
                for why, ids in refused:
                    self.assertEqual(refused_code(lambda: c.post(article(ids, why.encode()))), "441", why)
                    for m in ids:
                        self.assertEqual(refused_code(lambda: c.stat(m.decode())), "430", why)
                self.assert_numbers_agree(c, good)
                good.append("<good2.%d@example.invalid>" % base)
                c.post(article([good[1].encode()], b"good again", b"second body\r\n"))
                self.assert_numbers_agree(c, good)
                _, info = c.article(good[1])
                self.assertIn(b"second body", info.lines)
                c.quit()
                s.stop()

    def test_ihave_takes_the_offered_id(self):
        s = self.start()
        c = self.connect(s)
        no_id = article([], b"offered")
        self.assertTrue(c.ihave("<offered@example.invalid>", no_id).startswith("235"))
        _, info = c.article("<offered@example.invalid>")
        self.assertIn(b"Message-ID: <offered@example.invalid>", info.lines)
        self.assertEqual(refused_code(lambda: c.ihave("<offered@example.invalid>", article([], b"again"))), "435")
        other = article([b"<own@example.invalid>"], b"other")
        self.assertEqual(refused_code(lambda: c.ihave("<named@example.invalid>", other)), "437")
        for m in ("<own@example.invalid>", "<named@example.invalid>"):
            self.assertEqual(refused_code(lambda: c.stat(m)), "430", m)
        self.assert_numbers_agree(c, ["<offered@example.invalid>"])
        c.quit()
        s.stop()

    def test_rebuild_refuses_and_keeps_the_index(self):
        s = self.start()
        c = self.connect(s)
        ids = ["<keep%d@example.invalid>" % i for i in range(3)]
        for m in ids:
            c.post(article([m.encode()], b"keep"))
        c.quit()
        reply = s.ctl("rebuild", "yes")
        self.assertIn("Rebuild refused", reply)
        for restart in (False, True):
            if restart:
                self.assertEqual(s.stop(), 0)
                s.start()
            c = self.connect(s)
            for m in ids:
                _, info = c.article(m)
                self.assertIn(b"Message-ID: " + m.encode(), info.lines)
            c.quit()
        s.stop()


if __name__ == "__main__":
    harness.main()
