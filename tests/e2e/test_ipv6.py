"""IPv6 callers on a listener bound to "::": ::1 is this machine,
IPv4-mapped callers are judged by their IPv4 address, under the same
access rules as on an IPv4 listener."""
import socket

import harness


class Ipv6Listener(harness.ServerTest):

    def test_dual_stack_listener_and_local_only_rule(self):
        s = self.start_server({"bind_nntp": "::", "access_localonly": 1})
        cases = [
            # (family, address, source, admitted)
            (socket.AF_INET6, "::1", "::1", True),
            (socket.AF_INET, "127.0.0.1", "127.0.0.1", True),
            (socket.AF_INET, "127.0.0.1", "127.0.0.5", False),
        ]
        for family, address, source, admitted in cases:
            with self.subTest(source=source):
                with socket.socket(family) as c:
                    c.settimeout(30)
                    c.bind((source, 0))
                    c.connect((address, s.nntp_port))
                    greeting = c.makefile("rb").readline()
                    if admitted:
                        self.assertTrue(greeting.startswith(b"200 "), greeting)
                        c.sendall(b"QUIT\r\n")
                    else:
                        self.assertTrue(greeting.startswith(b"502 "), greeting)
        s.wait_log("LocalOnly: External user (127.0.0.5) attempt to connect NNTP - rejected!")
        self.assertNotIn("External user (::1)", s.log())
        self.assertNotIn("External user (127.0.0.1)", s.log())


if __name__ == "__main__":
    harness.main()
