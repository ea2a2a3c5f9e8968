"""The session engine's login against a real upstream: a private INN
started from the shared tools (it needs root, and fetches its Debian
packages with apt-get download on the first run)."""

import harness
import inn_peer

INN_ADDR = "127.0.0.2"
# INN asks for AUTHINFO from this address: the connections start from it.
AUTH_ADDR = "127.0.0.4"


@harness.needs_peer(inn_peer.AVAILABLE, inn_peer.WHY_NOT)
class UpstreamInn(harness.ServerTest):

    @classmethod
    def setUpClass(cls):
        cls.peer = inn_peer.InnPeer(INN_ADDR)
        cls.inn = cls.peer.info

    @classmethod
    def tearDownClass(cls):
        cls.peer.stop()

    def login(self, password):
        s = self.server(settings={"server": {"bind_nntp": AUTH_ADDR, "down_idle_time": 2}})
        s.write("Jobs/multi1.ini", "[default]\r\nserver=%s\r\nport=%s\r\nauth=1\r\nuser=%s\r\npass=%s\r\n" %
                (INN_ADDR, self.inn["INN_PORT"], self.inn["INN_AUTHUSER"], password))
        s.start()
        self.assertIn("Connecting to host 1.", s.ctl("asyncconnectone", "1"))
        return s

    def test_authinfo_login_then_idle_quit(self):
        s = self.login(self.inn["INN_AUTHPASS"])
        s.wait_log("----- Connection to news-server is done. Now ACTION !")
        s.wait_log("Closing inactive download connection")
        s.wait_log("asOut(1): quit")
        s.wait_log("asOut(1): xxx password xxx")
        self.assertNotIn("authinfo pass " + self.inn["INN_AUTHPASS"], s.log())

    def test_wrong_password_fails_the_login(self):
        s = self.login("not-the-password")
        s.wait_log("! 281 OK missing (after PASS)!")
        s.wait_log("Code#481: Unusual NNTP-error code - delivered from host")
        self.assertNotIn("not-the-password", s.log())


if __name__ == "__main__":
    harness.main()
