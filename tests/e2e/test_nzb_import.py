"""NZB files read through the console of the real binary: the verb lists the
files of an NZB (names cleaned and distinct, segments present of total,
bytes, groups, what was dropped), refuses hostile NZBs with a clear line,
never shows the password, and says that downloading is not built yet."""
import os
import shutil

import harness

FIXTURE = os.path.join(os.environ.get("ORVALT_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", "..")),
                       "tests", "fixtures", "nzb", "two_files.nzb")

BOMB = ('<?xml version="1.0"?>\n<!DOCTYPE nzb [<!ENTITY a "aaaaaaaaaa">'
        '<!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;"><!ENTITY c "&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;">]>\n'
        '<nzb><file subject="&c;"><groups><group>g</group></groups>'
        '<segments><segment bytes="1" number="1">a@x</segment></segments></file></nzb>\n')


class NzbVerb(harness.ServerTest):

    def test_lists_files_and_refusals(self):
        s = self.start_server()
        shutil.copy(FIXTURE, s.path("two.nzb"))
        reply = s.ctl("nzb", "two.nzb")
        lines = [l.strip() for l in reply.splitlines() if l.strip()]
        expected = [
            "NZB two.nzb: 2 files, 5 segments, 2200 bytes, title Fixture job, a password is given (not shown)",
            "photo.bin: 3/3 segments, 1200 bytes, groups alt.binaries.test,alt.binaries.misc",
            "photo (2).bin: 2/4 segments, 1000 bytes, groups alt.binaries.test; incomplete, missing 2-3",
            'two.nzb: file 2 (photo (2).bin): segment 3 dropped: "bad id@example.invalid" is not a message-id',
            "two.nzb: file 2 (photo (2).bin): segment 1 named twice; the first one is kept",
            "NZB two.nzb parsed; downloading NZB jobs is not built yet.",
        ]
        for want in expected:
            self.assertIn(want, lines, reply)
        self.assertNotIn("fixture-secret", reply + s.log())

        # Hostile or missing files: one clear refusal each, and the server goes on.
        s.write("bomb.nzb", BOMB)
        self.assertIn("NZB bomb.nzb refused: it holds a DTD (an internal DOCTYPE subset)", s.ctl("nzb", "bomb.nzb"))
        s.write("cut.nzb", open(FIXTURE).read()[:400])
        self.assertIn("NZB cut.nzb refused: not well-formed XML", s.ctl("nzb", "cut.nzb"))
        self.assertIn("NZB none.nzb refused: it cannot be read", s.ctl("nzb", "none.nzb"))
        self.assertIn("Usage: nzb FILE", s.ctl("nzb"))
        self.assertIn("NZB bomb.nzb refused", s.log())
        self.assertTrue(s.running())
        self.assertIn("two.nzb parsed", s.ctl("nzb", s.path("two.nzb")).replace(s.dir + "/", ""))
        # Nothing was written for the NZB's names, inside the folder or above it.
        self.assertFalse(os.path.exists(s.path("photo.bin")))
        self.assertFalse(os.path.exists(os.path.join(os.path.dirname(s.dir), "photo.bin")))


if __name__ == "__main__":
    harness.main()
