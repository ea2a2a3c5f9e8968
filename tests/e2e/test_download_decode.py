"""Automatic decoding of fetched bodies: a yEnc post on a real INN server is
downloaded into a group set to decode, and its file appears in the group's
folder below the files folder, identical to the original; a group without
the setting gets no file. The quick start's configuration decodes binary
groups and leaves the others alone."""
import os
import random
import subprocess
import time
import zlib

import harness
import inn_peer
from test_bag_decode import yenc

GROUP = "alt.orvalt.decode"
PLAIN = "alt.orvalt.plain"
BINARIES = "alt.binaries.orvalt"
SOURCE = os.environ.get("ORVALT_SOURCE_DIR",
                        os.path.join(os.path.dirname(os.path.abspath(__file__)), "../.."))


def job_line(number, msgid, group):
    return harness.job_line(number, msgid, group, "any")



@harness.needs_peer(inn_peer.AVAILABLE, inn_peer.WHY_NOT)
class DownloadDecode(harness.ServerTest):

    @classmethod
    def setUpClass(cls):
        cls.inn = inn_peer.InnPeer("127.0.0.9")
        cls.inn.groups(GROUP, PLAIN, BINARIES)
        cls.data = bytes(random.Random(4).randrange(256) for _ in range(40000))
        with cls.inn.reader() as c:
            for g, mid in ((GROUP, "<dec.1@t.test>"), (PLAIN, "<dec.2@t.test>"), (BINARIES, "<dec.3@t.test>")):
                head = "From: p@example.invalid\r\nNewsgroups: %s\r\nSubject: pic.jpg yEnc (1/1)\r\nMessage-ID: %s\r\n\r\n" % (g, mid)
                c.post(head.encode() + yenc(cls.data, b"pic.jpg"))

    @classmethod
    def tearDownClass(cls):
        cls.inn.stop()

    def test_fetched_yenc_post_is_decoded_into_the_group_folder(self):
        s = self.server(settings={"server": {"down_idle_time": 30}})
        harness.add_groups(s, {GROUP: {"downopt": 1, "autodecode": 1}, PLAIN: {}})
        s.write("Jobs/multi1.ini", "[default]\r\nserver=%s\r\nport=%d\r\n" % (self.inn.address, self.inn.port))
        s.write("data/DownFile.txt", job_line(1, "<dec.1@t.test>", GROUP) + job_line(2, "<dec.2@t.test>", PLAIN))
        s.start()
        self.assertIn("Download queued (marked).", s.ctl("download", "marked"))
        end = time.time() + 60
        while time.time() < end and s.log().count("Success:") < 2:
            time.sleep(0.1)
        self.assertGreaterEqual(s.log().count("Success:"), 2, s.log()[-3000:])
        target = s.path("files", GROUP, "pic.jpg")
        s.wait_log("Attachment: %s" % target)
        with open(target, "rb") as f:
            self.assertEqual(zlib.crc32(f.read()), zlib.crc32(self.data))
        self.assertFalse(os.path.exists(s.path("files", PLAIN)))

    def test_quickstart_configuration_decodes_binary_groups(self):
        s = self.server(write_ini=False)
        harness.add_groups(s, [BINARIES, PLAIN])
        subprocess.run([os.path.join(SOURCE, "tools/quickstart.sh"), s.dir], check=True, capture_output=True)
        with open(s.path("orvalt.ini"), newline="") as f:
            ini = f.read()
        s.write("orvalt.ini", ini.replace("MyNNTP=1119", "MyNNTP=%d" % s.nntp_port) +
                "MyHTTP=0\r\ndown_idle_time=30\r\n")
        s.write("Jobs/multi1.ini", "[default]\r\nserver=%s\r\nport=%d\r\n" % (self.inn.address, self.inn.port))
        s.write("data/DownFile.txt", job_line(1, "<dec.3@t.test>", BINARIES) + job_line(2, "<dec.2@t.test>", PLAIN))
        s.start()
        self.assertIn("Download queued (marked).", s.ctl("download", "marked"))
        target = s.path("files", BINARIES, "pic.jpg")
        s.wait_log("Attachment: %s" % target, timeout=60)
        with open(target, "rb") as f:
            self.assertEqual(zlib.crc32(f.read()), zlib.crc32(self.data))
        end = time.time() + 60
        while time.time() < end and s.log().count("Success:") < 2:
            time.sleep(0.1)
        self.assertEqual(s.log().count("Success:"), 2, s.log()[-3000:])
        self.assertFalse(os.path.exists(s.path("files", PLAIN)))


if __name__ == "__main__":
    harness.main()
