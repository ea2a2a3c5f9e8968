"""Traffic accounting against the real binary: per-host totals that survive a
restart, the download limit at start, and per-host rates in the status."""
import os
import re
import time

import harness


def status_host(s, name):
    """(in rate, out rate, total in, total out) of the host line in the status."""
    for line in s.ctl("status").splitlines():
        m = re.search(r"Host #\d+ %s \(\w+\): in (\d+) B/s, out (\d+) B/s, total in (\d+), out (\d+) bytes"
                      % re.escape(name), line)
        if m:
            return tuple(int(x) for x in m.groups())
    return None


class Traffic(harness.ServerTest):

    def test_totals_survive_a_restart_and_the_limit_is_checked(self):
        cases = [
            # ilimit, flag_volstop, expected log lines, lines that must not appear
            (0, 1, [], ["exceeded download volume"]),
            (1, 0, ["Host # 1 (news.example.com) exceeded download volume."], ["disabled: Download"]),
            (1, 1, ["Host # 1 (news.example.com) exceeded download volume.",
                    "Host # 1 (news.example.com) disabled: Download volume exceeded."], []),
        ]
        for ilimit, volstop, present, absent in cases:
            with self.subTest(ilimit=ilimit, volstop=volstop):
                s = self.server(settings={"server": {"flag_volstop": volstop}})
                s.write("Jobs/multi1.ini", "[default]\r\nserver=news.example.com\r\nilimit=%d\r\n" % ilimit)
                line = "1,1572864.000000,2048.000000,UseNet-1,news.example.com\r\n"
                s.write("data/volume.dat", line + "3,5.0,5.0,UseNet-3,gone.example.com\r\n")
                s.start()
                self.assertEqual(status_host(s, "news.example.com")[2:], (1572864, 2048))
                self.assertIn("in=1.5 MB", s.ctl("hosts"))
                for text in present:
                    s.wait_log(text)
                for text in absent:
                    self.assertNotIn(text, s.log())
                s.wait_log("Host removed - volume discarded (3,5.0,5.0,UseNet-3,gone.example.com)")
                self.assertEqual(s.stop(), 0)
                # Written again by the host's file number (and port).
                with open(s.path("data", "volume.dat"), "rb") as f:
                    self.assertEqual(f.read().decode(), line.replace("\r\n", ",119,1\r\n"))
                s.start()
                self.assertEqual(status_host(s, "news.example.com")[2:], (1572864, 2048))
                s.stop()

    def test_reader_traffic_is_counted_for_its_host(self):
        # A caller from another address of the LAN gets a reader entry.
        s = self.server(settings={"server": dict(harness.LAN)})
        s.start()
        c = harness.Client(s.nntp_port, source="127.0.0.5")
        self.addCleanup(c.sock.close)
        for _ in range(5):
            c.cmd("DATE")
        totals = None
        end = time.time() + 20
        while time.time() < end:
            totals = status_host(s, "unknown")
            if totals and totals[2] > 0 and totals[3] > 0:
                break
            time.sleep(0.2)
        self.assertIsNotNone(totals, s.ctl("status"))
        self.assertGreaterEqual(totals[2], len("DATE\r\n") * 5)
        self.assertGreater(totals[3], 0)
        self.assertRegex(s.ctl("status"), r"Traffic: in \d+ B/s, out \d+ B/s")
        # A reader that leaves keeps its totals in its own file.
        c.close(quit=True)
        path = s.path("hosts", "Vol-unknown.ini")
        end = time.time() + 20
        while time.time() < end and not os.path.exists(path):
            time.sleep(0.2)
        with open(path, "rb") as f:
            text = f.read().decode()
        self.assertTrue(text.startswith("[unknown]\r\nin="), text)
        self.assertRegex(text, r"in=\d+\.\d{6}\r\nout=\d+\.\d{6}\r\n")
        s.stop()

    def test_resets(self):
        """A host's totals can be reset, and every counter deleted; both
        survive a restart, and a wrong host is refused."""
        s = self.server()
        s.write("Jobs/multi1.ini", "[default]\r\nserver=one.example.com\r\n")
        s.write("Jobs/multi2.ini", "[default]\r\nserver=two.example.com\r\n")
        s.write("data/volume.dat", "1,1000.0,10.0,UseNet-1,one.example.com\r\n2,2000.0,20.0,UseNet-2,two.example.com\r\n")
        s.write("hosts/Vol-peer.example.ini", "[peer.example]\r\nin=5.000000\r\nout=6.000000\r\n")
        s.start()
        self.assertIn("Usage: trafficreset HOST|all", s.ctl("trafficreset", "77"))
        self.assertIn("Traffic of host #1 reset.", s.ctl("trafficreset", "1"))
        self.assertEqual(status_host(s, "one.example.com")[2:], (0, 0))
        self.assertEqual(status_host(s, "two.example.com")[2:], (2000, 20))
        s.stop()
        s.start()
        self.assertEqual(status_host(s, "one.example.com")[2:], (0, 0))
        self.assertEqual(status_host(s, "two.example.com")[2:], (2000, 20))
        self.assertIn("All traffic counters deleted.", s.ctl("trafficreset", "all"))
        self.assertFalse(os.path.exists(s.path("hosts", "Vol-peer.example.ini")))
        s.stop()
        s.start()
        self.assertEqual(status_host(s, "two.example.com")[2:], (0, 0))
        s.stop()


if __name__ == "__main__":
    harness.main()
