"""Tests against a real peer skip where the peer cannot be started, except
under CI (CI=true), where they fail: a suite that passes there has run them."""
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))


def run(test_file, ci):
    """Runs a peer test file with the shared peer tools out of reach."""
    with tempfile.TemporaryDirectory() as nowhere:
        env = dict(os.environ, ORVALT_SOURCE_DIR=os.path.join(nowhere, "checkout"))
        env.pop("CI", None)
        if ci:
            env["CI"] = "true"
        return subprocess.run([sys.executable, os.path.join(HERE, test_file)], env=env, capture_output=True,
                              text=True, timeout=120)


class PeersInCi(unittest.TestCase):

    def test_missing_peer_fails_under_ci_and_skips_elsewhere(self):
        for test_file in ("test_upstream_inn.py", "test_body_sync.py"):
            with self.subTest(test_file):
                out = run(test_file, ci=True)
                self.assertNotEqual(out.returncode, 0, out.stderr[-2000:])
                self.assertIn("CI=true and the peer cannot be started", out.stderr)
                out = run(test_file, ci=False)
                self.assertEqual(out.returncode, 0, out.stderr[-2000:])
                self.assertIn("skipped", out.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
