"""Bag import and attachment decoding through the real binary: an rnews
batch with yEnc, UU and MIME posts is imported with decoding; the decoded
files are compared with the originals and with independent decoders
(uudeview for UU and yEnc, Python's binascii/base64 for MIME); names that
climb out of the folder, damaged input and prose "begin" lines are shown to
stay harmless; the bags a download writes import back into a fresh start
folder as the same articles and files."""
import base64
import binascii
import glob
import hashlib
import os
import random
import re
import shutil
import subprocess
import tempfile
import zlib

import harness
from fake_upstream import FakeUpstream

GROUP = "alt.binaries.test"


def yenc(data, name, line=128, crc=None, size=None, cut=False):
    """A single-part yEnc block written here (not by the program)."""
    out, col, cur = [], 0, bytearray()
    for b in data:
        e = (b + 42) % 256
        if e in (0, 10, 13, 61) or (e == 46 and col == 0):
            cur += bytes([61, (e + 64) % 256])
            col += 2
        else:
            cur.append(e)
            col += 1
        if col >= line:
            out.append(bytes(cur))
            cur, col = bytearray(), 0
    if cur:
        out.append(bytes(cur))
    if cut:
        out[len(out) // 2] = out[len(out) // 2][:40]
    crc = zlib.crc32(data) if crc is None else crc
    head = b"=ybegin line=%d size=%d name=%s\r\n" % (line, len(data) if size is None else size, name)
    tail = b"=yend size=%d crc32=%08x \r\n" % (len(data), crc)
    return head + b"".join(l + b"\r\n" for l in out) + tail


def yenc_parts(data, name, parts, line=128):
    """A multipart yEnc post: one body per part, the last one with the
    file's CRC as well."""
    step = -(-len(data) // parts)
    out = []
    for k in range(parts):
        chunk = data[k * step:(k + 1) * step]
        lines = yenc(chunk, name, line=line).split(b"\r\n")[1:-2]
        head = b"=ybegin part=%d total=%d line=%d size=%d name=%s\r\n=ypart begin=%d end=%d\r\n" % (
            k + 1, parts, line, len(data), name, k * step + 1, k * step + len(chunk))
        tail = b"=yend size=%d part=%d pcrc32=%08x" % (len(chunk), k + 1, zlib.crc32(chunk))
        if k == parts - 1:
            tail += b" crc32=%08x" % zlib.crc32(data)
        out.append(head + b"".join(l + b"\r\n" for l in lines) + tail + b" \r\n")
    return out


def uu(data, name, perm=b"644"):
    lines = [binascii.b2a_uu(data[i:i + 45]).rstrip(b"\n") for i in range(0, len(data), 45)]
    return b"begin " + perm + b" " + name + b"\r\n" + b"".join(l + b"\r\n" for l in lines) + b"`\r\nend\r\n"


def mime(data, name):
    b64 = base64.encodebytes(data).replace(b"\n", b"\r\n")
    return (b"Content-Type: multipart/mixed; boundary=\"XX\"\r\n\r\n--XX\r\n"
            b"Content-Type: image/jpeg; name=\"" + name + b"\"\r\n"
            b"Content-Transfer-Encoding: base64\r\n\r\n" + b64 + b"--XX--\r\n")


def post(mid, subject, body, group=GROUP, extra=""):
    head = ("From: poster@example.invalid\r\nNewsgroups: %s\r\nSubject: %s\r\nMessage-ID: %s\r\n%s"
            "Date: Mon, 14 Dec 2026 03:00:00 +0000\r\n\r\n" % (group, subject, mid, extra)).encode()
    return head + body


def rnews(articles):
    return b"".join(b"#! rnews %d\n" % len(a) + a for a in articles)


def sha(data):
    return hashlib.sha256(data).hexdigest()


def tagged(name, data):
    base, dot, ext = name.rpartition(".")
    return "%s__$F%d$R%08x$.%s" % (base, len(data), zlib.crc32(data), ext) if dot else \
        "%s__$F%d$R%08x$" % (name, len(data), zlib.crc32(data))


def put(s, name, data):
    os.makedirs(os.path.dirname(s.path(name)), exist_ok=True)
    with open(s.path(name), "wb") as f:
        f.write(data)


def tree(root):
    found = set()
    for d, _, files in os.walk(root):
        for f in files:
            found.add(os.path.relpath(os.path.join(d, f), root))
    return found


class BagImport(harness.ServerTest):

    def setUp(self):
        super().setUp()
        rnd = random.Random(19)
        self.pic = bytes(rnd.randrange(256) for _ in range(30000))
        self.doc = bytes(rnd.randrange(256) for _ in range(7000))
        self.img = bytes(rnd.randrange(256) for _ in range(5000))
        self.bin = bytes(rnd.randrange(256) for _ in range(3000))

    def start(self):
        s = self.start_server({"ab_create": 1}, [GROUP])
        return s

    def import_bag(self, s, articles, *options):
        put(s, "BagInput/in1.bag", rnews(articles))
        return s.ctl("readbag", *options)

    def test_batch_is_imported_decoded_and_kept_inside_the_folder(self):
        s = self.start()
        with open("/etc/passwd", "rb") as f:
            passwd = f.read()
        arts = [
            post("<y1@t>", "climbing yenc", b"text before\r\n" + yenc(self.pic, b"../x.jpg")),
            post("<u1@t>", "uu post", b"begin 1st we talk\r\nmore prose\r\n" + uu(self.doc, b"/etc/passwd")),
            post("<m1@t>", "mime post", mime(self.img, b"a/../../b.gif")),
            post("<y2@t>", "same picture again", yenc(self.pic, b"../x.jpg")),
            post("<u2@t>", "binary uu", uu(self.bin, b"a/../../b")),
        ]
        before = tree(s.dir)
        reply = self.import_bag(s, arts, "clean", "decode")
        self.assertIn("received 5, accepted 5, duplicate 0, rejected 0, errors 0, duppics 1, errpics 0, errmove 0",
                      reply)
        folder = s.path("files", GROUP)
        want = {tagged("x.jpg", self.pic): self.pic, tagged("passwd.jpeg", self.doc): self.doc,
                tagged("b.gif", self.img): self.img, tagged("b.jpeg", self.bin): self.bin}
        self.assertEqual(set(os.listdir(folder)), set(want))
        for name, data in want.items():
            with open(os.path.join(folder, name), "rb") as f:
                self.assertEqual(sha(f.read()), sha(data), name)
            self.assertEqual(os.stat(os.path.join(folder, name)).st_mode & 0o111, 0, name)
        # Nothing new outside the folder except the program's own files.
        new = tree(s.dir) - before
        stray = [p for p in new if not re.match(r"(files/%s/|BagInput\.don/|data/|log|server/|msg/|Temp/|"
                                                r"stdout|orvalt)" % re.escape(GROUP), p)]
        self.assertEqual(stray, [])
        with open("/etc/passwd", "rb") as f:
            self.assertEqual(f.read(), passwd)
        self.assertEqual(os.listdir(s.path("BagInput.don")), ["in1.bag"])
        self.assertEqual(os.listdir(s.path("BagInput.err")), [])
        self.assertEqual(os.listdir(s.path("BagInput")), [])
        # The clean copies are stored: a marker instead of the data, lines
        # beginning with a dot stuffed.
        c = self.connect(s)
        _, info = c.article("<y1@t>")
        lines = [l.decode("latin-1") for l in info.lines]
        self.assertIn("#!a Attachment stored as: %s " % tagged("x.jpg", self.pic), lines)
        self.assertLess(len(lines), 20)
        c.quit()
        listing = s.ctl("decoded")
        self.assertIn("%s 30000 crc ok" % os.path.join(folder, tagged("x.jpg", self.pic)), listing)
        self.assertIn("duplicate", listing)
        # A second import of the same batch stores nothing more.
        reply = self.import_bag(s, arts, "clean", "decode")
        self.assertIn("received 5, accepted 0, duplicate 5", reply)

    def test_plain_import_stores_articles_dot_stuffed(self):
        s = self.start()
        body = b".dot line\r\n..two\r\nplain\n"
        reply = self.import_bag(s, [post("<d1@t>", "dots", body), post("no-angle", "own id", b"x\r\n")])
        self.assertIn("received 2, accepted 2", reply)
        c = self.connect(s)
        _, info = c.article("<d1@t>")
        self.assertEqual(info.lines[-3:], [b".dot line", b"..two", b"plain"])
        c.quit()
        s.wait_log("Own Message ID created")

    def test_subjects_ending_in_a_bracket_are_imported(self):
        """Clean mode looks for part markers in the Subject: one cut off at
        the end of the line is no marker, and the run finishes and answers."""
        s = self.start()
        subjects = ["ends in (", "ends in [", "two (1", "long (1/99999999999999999999)", "big (99999999999999999999/2)"]
        arts = [post("<b%d@t>" % i, subj, b"x\r\n") for i, subj in enumerate(subjects)]
        reply = self.import_bag(s, arts, "clean")
        self.assertIn("received %d, accepted %d" % (len(arts), len(arts)), reply)
        self.assertEqual(os.listdir(s.path("BagInput")), [])
        c = self.connect(s)
        for i in range(len(arts)):
            self.assertEqual(c.stat("<b%d@t>" % i)[2], "<b%d@t>" % i)
        c.quit()
        s.wait_log("ReadBagDirect(): Feeding disabled while reading bags directly.")

    def test_bad_group_names_and_counts(self):
        s = self.start()
        arts = [post("<g1@t>", "climb", b"x\r\n", group="../../etc"),
                post("<g2@t>", "dots", b"x\r\n", group="a..b"),
                post("<g3@t>", "new", b"x\r\n", group="alt.new.group")]
        reply = self.import_bag(s, arts)
        self.assertIn("received 3, accepted 1, duplicate 0, rejected 2", reply)
        self.assertFalse(os.path.exists(os.path.join(s.dir, "..", "etc")))
        self.assertTrue(os.path.isdir(s.path("server", "alt.new.group")))
        self.assertEqual(len(os.listdir(s.path("BagInput.err"))), 2)

    def test_mail_files_go_to_the_mail_group(self):
        s = self.start()
        mail = (b"Received: from somewhere\r\nTo: me@example.invalid\r\n\tcontinued\r\nFrom: a@example.invalid\r\n"
                b"Newsgroups: elsewhere\r\nSubject: hello\r\nMessage-ID: <mail1@t>\r\n\r\n.body\r\n")
        put(s, "BagInput/m1.in", mail)
        put(s, "BagInput/other.bag", rnews([post("<nomail@t>", "x", b"x\r\n")]))
        reply = s.ctl("readbag", "mail=local.mail#x")
        self.assertIn("received 1, accepted 1", reply)
        c = self.connect(s)
        _, info = c.article("<mail1@t>")
        lines = info.lines
        self.assertIn(b"Approved: moderator@testserver.orvalt.invalid", lines)
        self.assertIn(b"Newsgroups: local.mail", lines)
        self.assertFalse([l for l in lines if l.startswith((b"To:", b"Received:", b"\tcontinued", b"Newsgroups: else"))])
        self.assertEqual(lines[-1], b".body")
        self.assertEqual(c.group("local.mail.box")[1], 1)
        c.quit()
        self.assertTrue(os.path.exists(s.path("BagInput", "other.bag")))

    def test_zero_count_ends_the_run(self):
        s = self.start()
        s.write("BagInput/b0.bag", "#! rnews 0\n")
        self.assertIn("ReadBag result 3", s.ctl("readbag"))
        s.wait_log("Article-Count wrong")

    def test_damaged_input_gives_verdicts_and_markers(self):
        s = self.start()
        trunc = yenc(self.pic, b"trunc.jpg")
        arts = [
            post("<t1@t>", "truncated", trunc[:len(trunc) // 2]),
            post("<c1@t>", "wrong crc", yenc(self.img, b"crc.jpg", crc=0x12345678)),
            post("<l1@t>", "cut line", yenc(self.bin, b"cut.bin", cut=True)),
            post("<n1@t>", "nul bytes", b"te\x00xt\r\n" + yenc(b"\x00\x00abc" * 50, b"nul\x00.bin")),
            post("<b1@t>", "huge claim", yenc(self.bin, b"big.bin", size=2 * 1024 ** 3)),
        ]
        reply = self.import_bag(s, arts, "decode")
        self.assertIn("received 5, accepted 5", reply)
        reply = s.ctl("decode", GROUP, "1-99")
        self.assertIn("5 read, 4 files written, 0 already there, 1 failed", reply)
        self.assertIn("failed: article", reply)
        names = sorted(os.listdir(s.path("files", GROUP)))
        crc = "crc(crc=$%08x).jpg" % zlib.crc32(self.img)
        self.assertIn(crc, names)
        self.assertTrue(any(n.startswith("cut(size=") for n in names), names)
        self.assertTrue(any(n.startswith("big(len=3000)") for n in names), names)
        self.assertTrue(any(n.startswith("nul") for n in names), names)
        self.assertFalse(any(n.startswith("trunc") for n in names), names)
        s.wait_log("yDecode failed (reason: 1)")
        listing = s.ctl("decoded")
        self.assertIn("crc mismatch", listing)
        self.assertIn("size mismatch", listing)
        self.assertTrue(s.running())
        # Clean import of the same damage: the failed decode goes to .err.
        s2 = self.start()
        reply = self.import_bag(s2, arts, "clean", "decode")
        self.assertIn("received 5, accepted 4", reply)
        self.assertEqual(len(os.listdir(s2.path("BagInput.err"))), 1)


# yEnc posters often label the body as binary data.
BINARY = "MIME-Version: 1.0\r\nContent-Type: application/octet-stream\r\n"


def article_numbers(s):
    """{subject: local article number} from the header list."""
    s.ctl("xrefresh", GROUP)
    out = {}
    for line in s.ctl("xlist", "all").replace("\r", "").split("\n"):
        f = line.split("\t")
        if len(f) == 9:
            out[f[4]] = int(f[8])
    return out


def reply_lines(reply, starts=("Articles ", "written: ", "already there: ", "failed: ", "/")):
    """The answer's own lines (the console shows the log lines of the
    command too)."""
    return [l for l in reply.replace("\r", "").split("\n") if l.startswith(starts)]


class RangeDecode(harness.ServerTest):

    def test_multipart_post_decodes_whole_in_order_or_fails_honestly(self):
        rnd = random.Random(23)
        big = bytes(rnd.randrange(256) for _ in range(60000))
        single = bytes(rnd.randrange(256) for _ in range(5000))
        arts = [post("<s1@t>", "single.jpg yEnc (1/1)", yenc(single, b"single.jpg"), extra=BINARY)]
        arts += [post("<p%d@t>" % k, "big.bin yEnc (%d/6)" % k, body, extra=BINARY)
                 for k, body in enumerate(yenc_parts(big, b"big.bin", 6), 1)]
        s = self.start_server({}, [GROUP])
        put(s, "BagInput/in.bag", rnews(arts))
        self.assertIn("accepted 7", s.ctl("readbag"))
        numbers = article_numbers(s)
        first = numbers["single.jpg yEnc (1/1)"]
        part = [numbers["big.bin yEnc (%d/6)" % k] for k in range(1, 7)]
        self.assertEqual(part, list(range(first + 1, first + 7)))
        folder = s.path("files", GROUP)
        leftovers = lambda: [p for p in (s.path("data", "decode.tmp"), s.path("Temp", "decode.join"))
                             if os.path.exists(p)]
        # Part 1 alone fails and says why; the later parts alone are passed over.
        cases = [
            ("%d" % part[0], "1 read, 0 files written, 0 already there, 1 failed, 0 later parts passed over",
             ["failed: article %d: yEnc big.bin: part 1 of a multipart post without the parts that follow it "
              "(reason 101)" % part[0]]),
            ("%d-%d" % (part[1], part[5]),
             "5 read, 0 files written, 0 already there, 0 failed, 5 later parts passed over", []),
            ("%d-%d" % (part[0], part[3]),
             "4 read, 0 files written, 0 already there, 1 failed, 0 later parts passed over",
             ["failed: articles %d-%d: yEnc big.bin: part 1 of a multipart post without the parts that follow it "
              "(reason 101)" % (part[0], part[3])]),
        ]
        for numbers_given, counts, details in cases:
            lines = reply_lines(s.ctl("decode", GROUP, numbers_given))
            self.assertEqual(lines[0], "Articles %s of (%s): %s." % (
                numbers_given if "-" in numbers_given else "%s-%s" % (numbers_given, numbers_given), GROUP, counts))
            self.assertEqual(lines[1:], details)
            self.assertFalse(os.path.isdir(folder) and os.listdir(folder), numbers_given)
            self.assertEqual(leftovers(), [])
        # The whole range in order: the single file and the joined one.
        lines = reply_lines(s.ctl("decode", GROUP, "%d-%d" % (first, part[5])))
        self.assertEqual(lines[0], "Articles %d-%d of (%s): 7 read, 2 files written, 0 already there, 0 failed, "
                         "0 later parts passed over." % (first, part[5], GROUP))
        self.assertEqual(sorted(lines[1:]), ["written: " + os.path.join(folder, n) for n in ("big.bin", "single.jpg")])
        self.assertEqual(sorted(os.listdir(folder)), ["big.bin", "single.jpg"])
        for name, data in (("big.bin", big), ("single.jpg", single)):
            with open(os.path.join(folder, name), "rb") as f:
                self.assertEqual(sha(f.read()), sha(data), name)
        # Again: both are already there, and the listing names just these.
        lines = reply_lines(s.ctl("decode", GROUP, "%d-%d" % (first, part[5])))
        self.assertIn("7 read, 0 files written, 2 already there, 0 failed", lines[0])
        listing = [l.split(" ") for l in reply_lines(s.ctl("decoded")) if l.startswith("/")]
        self.assertEqual(sorted((os.path.basename(p), v) for p, _, *v in listing),
                         [("big.bin", ["crc", "ok"]), ("big.bin", ["duplicate"]),
                          ("single.jpg", ["crc", "ok"]), ("single.jpg", ["duplicate"])])
        self.assertEqual(leftovers(), [])

    def test_mime_parts_of_every_file_type_are_decoded_or_said_why_not(self):
        rnd = random.Random(29)
        pdf = b"%PDF-1.4\n" + bytes(rnd.randrange(256) for _ in range(6000))
        notes = b"shopping list\r\n" * 40
        song = bytes(rnd.randrange(256) for _ in range(3000))

        def part(ctype, data, encoding="base64"):
            text = base64.encodebytes(data).replace(b"\n", b"\r\n") if encoding == "base64" else \
                binascii.b2a_qp(data).replace(b"\n", b"\r\n") + b"\r\n"
            return (b"--XX\r\nContent-Type: " + ctype + b"\r\nContent-Transfer-Encoding: " + encoding.encode() +
                    b"\r\n\r\n" + text)

        body = (b"Content-Type: multipart/mixed; boundary=\"XX\"\r\n\r\n"
                b"--XX\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\nthe files, as promised\r\n" +
                part(b"application/pdf; name=\"report.pdf\"", pdf) +
                part(b"text/plain; name=\"notes.txt\"", notes) +
                part(b"audio/mpeg;\r\n\tname=\"song.mp3\"", song) +
                part(b"application/zip; name=\"q.zip\"", b"PK\x03\x04 not really", "quoted-printable") +
                b"--XX--\r\n")
        s = self.start_server({}, [GROUP])
        put(s, "BagInput/in.bag", rnews([post("<mime@t>", "three files", body, extra="MIME-Version: 1.0\r\n")]))
        self.assertIn("accepted 1", s.ctl("readbag"))
        number = article_numbers(s)["three files"]
        lines = reply_lines(s.ctl("decode", GROUP, str(number)))
        self.assertIn("3 files written", lines[0])
        folder = s.path("files", GROUP)
        self.assertEqual(sorted(os.listdir(folder)), ["notes.txt", "report.pdf", "song.mp3"])
        for name, data in (("report.pdf", pdf), ("notes.txt", notes), ("song.mp3", song)):
            with open(os.path.join(folder, name), "rb") as f:
                self.assertEqual(f.read(), data, name)
        s.wait_log("MIME part (q.zip) in transfer encoding quoted-printable: not base64")


class CrossCheck(harness.ServerTest):
    """The same articles decoded by the program and by other decoders."""

    def test_same_files_as_independent_decoders(self):
        rnd = random.Random(7)
        payloads = {n: bytes(rnd.randrange(256) for _ in range(k)) for n, k in
                    (("p1.jpg", 20000), ("p2.zip", 4500), ("p3.png", 9999))}
        arts = [post("<x1@t>", "yenc", yenc(payloads["p1.jpg"], b"p1.jpg")),
                post("<x2@t>", "uu", uu(payloads["p2.zip"], b"p2.zip")),
                post("<x3@t>", "mime", mime(payloads["p3.png"], b"p3.png"))]
        s = self.start_server({}, [GROUP])
        put(s, "BagInput/in.bag", rnews(arts))
        self.assertIn("accepted 3", s.ctl("readbag"))
        self.assertIn("3 read, 3 files written", s.ctl("decode", GROUP, "1-99"))
        ours = {}
        for n in payloads:
            with open(s.path("files", GROUP, n), "rb") as f:
                ours[n] = f.read()
        work = tempfile.mkdtemp(prefix="orvalt-uud-")
        self.addCleanup(shutil.rmtree, work, True)
        for i, a in enumerate(arts[:2]):
            src = os.path.join(work, "a%d.txt" % i)
            with open(src, "wb") as f:
                f.write(a)
            subprocess.run(["uudeview", "-i", "-o", "-q", "-p", work + "/", src], check=True,
                           capture_output=True, timeout=60)
        for n in ("p1.jpg", "p2.zip"):
            with open(os.path.join(work, n), "rb") as f:
                self.assertEqual(f.read(), ours[n], n)
        # MIME: the base64 body taken by hand and decoded with binascii.
        body = arts[2].split(b"base64\r\n\r\n", 1)[1].split(b"--XX--", 1)[0]
        self.assertEqual(binascii.a2b_base64(body), ours["p3.png"])
        for n, data in payloads.items():
            self.assertEqual(ours[n], data, n)


def wire(article):
    """An article as it goes over NNTP: dot-stuffed, behind its reply."""
    return b"".join(b"." + l if l.startswith(b".") else l for l in article.splitlines(keepends=True))


def raw_article(s, msgid):
    """The article as the server sends it, without its Path and Xref lines."""
    c = harness.Client(s.nntp_port)
    try:
        assert c.cmd("ARTICLE " + msgid).startswith("220"), msgid
        return b"".join(l for l in c.data(raw=True) if not l.startswith((b"Path: ", b"Xref: ")))
    finally:
        c.close(True)


def file_contents(folder):
    found = []
    for name in os.listdir(folder):
        with open(os.path.join(folder, name), "rb") as f:
            found.append(sha(f.read()))
    return sorted(found)


class BagRoundTrip(harness.ServerTest):

    def test_download_bags_import_as_the_same_articles_and_files(self):
        """Bags written by a download (from a scripted provider) imported
        into a fresh start folder: every article and decoded file byte for
        byte. Lines beginning with a dot (text, and a UU line of 14 bytes)
        are stuffed on the wire and in the store, and not in a bag."""
        rnd = random.Random(27)
        uu_data = bytes(rnd.randrange(256) for _ in range(45 * 10 + 14))
        y_data = bytes(rnd.randrange(256) for _ in range(9000))
        arts = [("<rt1@t>", post("<rt1@t>", "dots", b".dot line\r\n..two\r\n.\r\nplain\r\n")),
                ("<rt2@t>", post("<rt2@t>", "uu.bin", uu(uu_data, b"uu.bin"))),
                ("<rt3@t>", post("<rt3@t>", "y.bin yEnc (1/1)", yenc(y_data, b"y.bin")))]
        script = [("send", "200 fake ready\r\n"), ("expect", "mode reader"), ("send", "200 ok\r\n"),
                  ("expect", "group " + GROUP), ("send", "211 3 1 3 %s\r\n" % GROUP)]
        for n, (mid, a) in enumerate(arts, 1):
            reply = b"220 %d %s\r\n" % (n, mid.encode()) + wire(a) + b".\r\n"
            script += [("expect", "ARTICLE " + mid), ("send", reply.decode("latin-1"))]
        fake = FakeUpstream(script, "127.0.0.33")
        self.addCleanup(fake.stop)
        decode = {GROUP: {"downopt": 1, "autodecode": 1}}
        down = self.server(settings={"server": {"down_idle_time": 30, "flag_keep_bags": 1}})
        harness.add_groups(down, decode)
        down.write("Jobs/multi1.ini", "[default]\r\nserver=%s\r\nport=%d\r\n" % (fake.address, fake.port))
        down.write("data/DownFile.txt", "".join(harness.job_line(n, mid, GROUP) for n, (mid, _) in enumerate(arts, 1)))
        down.start()
        self.assertIn("Download queued (marked).", down.ctl("download", "marked"))
        harness.wait_for(lambda: down.log().count("Success:") >= 3, "three stored articles")
        self.assertEqual(fake.errors, [])
        up = self.server(settings={"server": {"ab_create": 1}})
        harness.add_groups(up, decode)
        bags = sorted(glob.glob(down.path("bag", "*.bag")))
        self.assertTrue(bags)
        os.makedirs(up.path("BagInput"))
        for b in bags:
            shutil.copy(b, up.path("BagInput", os.path.basename(b)))
        up.start()
        self.assertIn("received 3, accepted 3", up.ctl("readbag"))
        for mid, a in arts:
            self.assertEqual(raw_article(up, mid), raw_article(down, mid), mid)
            self.assertEqual(raw_article(down, mid), wire(a), mid)
        self.assertIn("3 read, 2 files written", up.ctl("decode", GROUP, "1-99"))
        originals = sorted(sha(d) for d in (uu_data, y_data))
        self.assertEqual(file_contents(down.path("files", GROUP)), originals)
        self.assertEqual(file_contents(up.path("files", GROUP)), originals)


if __name__ == "__main__":
    harness.main()
