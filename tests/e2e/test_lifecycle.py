"""Start-up, shutdown, the single-instance lock and the operator console,
driven against the real binary."""
import os
import pty
import re
import select
import signal
import socket
import subprocess
import threading
import time

import harness


class Lifecycle(harness.ServerTest):

    def test_empty_directory_ends_with_missing_settings_message(self):
        s = self.server(write_ini=False)
        s.start(wait_ready=False)
        code = s.wait_exit()
        self.assertNotEqual(code, 0)
        s.wait_log("Cannot start without the ORVALT.INI - file !")
        self.assertFalse(os.path.exists(s.path("log.tmp")), "the running log is archived")

    def test_orderly_stop_writes_mark_and_archives_log(self):
        s = self.server()
        s.start()
        self.assertTrue(os.path.exists(s.path("lock.dat")))
        self.assertEqual(s.stop(signal.SIGTERM), 0)
        with open(s.path("data", "shutdown.ini"), "rb") as f:
            mark = f.read().decode()
        self.assertTrue(mark.startswith("[shutdown]\r\ntime="), mark)
        self.assertRegex(mark, r"time=\d\d \w{3} \d{4} \d\d:\d\d:\d\d [+-]\d{4}\r\n")
        self.assertFalse(os.path.exists(s.path("log.tmp")))
        self.assertFalse(os.path.exists(s.path("lock.dat")))
        archives = [n for n in os.listdir(s.path("log")) if re.match(r"log\d{5}\.txt$", n)]
        self.assertEqual(len(archives), 1)
        log = s.log()
        for line in ("TreeStop done.", "----------> Server shutdown", "WindowTest terminated.",
                     "WSACleanup done."):
            self.assertIn(line, log)
        # The next start finds the mark, removes it and runs no check.
        s.start()
        self.assertFalse(os.path.exists(s.path("data", "shutdown.ini")))
        self.assertEqual(s.stop(), 0)
        self.assertNotIn("Last shutdown was not regular.", s.log())  # a new folder has no earlier run to judge

    def test_sigint_is_an_orderly_exit_too(self):
        s = self.server()
        s.start()
        self.assertEqual(s.stop(signal.SIGINT), 0)
        self.assertTrue(os.path.exists(s.path("data", "shutdown.ini")))

    def test_kill_then_restart_reports_irregular_shutdown(self):
        cases = [
            ({}, "Automatic start of database verification"),
            ({"fRepair": 2}, "Intensive database test started..."),
            ({"fRepair": 7}, "Unknown value in 'fRepair' (0..2):  [7] ignored."),
            ({"fRepair": 0}, "Answer [Orvalt - Database test]: No (unattended default)"),
        ]
        for settings, expected in cases:
            with self.subTest(settings=settings):
                s = self.server(settings={"server": settings})
                s.start()
                s.stop()  # a regular first run leaves the mark
                s.start()
                s.proc.kill()
                s.wait_exit()
                s.start()
                s.stop()
                tail = s.run_log()
                self.assertIn("Last shutdown was not regular.", tail)
                self.assertIn(expected, tail)
                self.assertIn("Last shutdown was not regular.", s.side_log("!warning.log"))

    def test_second_instance_is_refused_and_first_keeps_serving(self):
        s = self.server()
        s.start()
        second = harness.Server(directory=s.dir, write_ini=False)
        second.start(wait_ready=False)
        code = second.wait_exit()
        self.assertNotEqual(code, 0)
        log = s.log()
        self.assertIn("Question [Orvalt: Startup]: Orvalt already started!", log)
        self.assertIn("Answer [Orvalt: Startup]: Abort (unattended default)", log)
        self.assertTrue(s.running())
        self.assertIn("State: running", s.ctl("status"))
        self.assertTrue(os.path.exists(s.path("lock.dat")))
        self.assertTrue(os.path.exists(s.path("log.tmp")), "the first instance's running log stays in place")
        self.assertEqual(s.stop(), 0)

    def test_console_commands(self):
        s = self.server()
        s.start()
        status = s.ctl("status")
        for field in ("Connections:", "Memory blocks:", "Open files:", "Download: inactive"):
            self.assertIn(field, status)
        self.assertIn("Server parameters reloaded.", s.ctl("reload"))
        self.assertIn("Stop acknowledged.", s.ctl("stopdownload"))
        self.assertIn("downloads stopped", s.ctl("status"))
        self.assertIn("Download was already stopped. Now enabled again.", s.ctl("stopdownload"))
        s.ctl("stopdownload")
        self.assertIn("Download is now enabled.", s.ctl("restartdownload"))
        self.assertIn("Download was not stopped.", s.ctl("restartdownload"))
        self.assertIn("Output Speed is set to:", s.ctl("speed", "2"))
        self.assertIn("Unknown command", s.ctl("frobnicate"))
        self.assertIn("Not deleted.", s.ctl("delete", "downfile"))
        s.ctl("exit")
        self.assertEqual(s.wait_exit(), 0)
        self.assertTrue(os.path.exists(s.path("data", "shutdown.ini")))

    def test_console_replies_come_once(self):
        """Each client sees a reply once; the log keeps its own copy."""
        s = self.server()
        s.start()
        for command, reply in ((("reload",), "Server parameters reloaded."), (("speed", "2"), "Output Speed is set to:")):
            with self.subTest(command=command):
                out = s.ctl(*command)
                self.assertEqual(out.count(reply), 1, out)
                self.assertNotIn("Console: ", out)
                # The log copy may reach the file after the reply.
                s.wait_log("Console: " + reply)
        # The interactive client, which also shows the log, sees it once too.
        c = socket.socket(socket.AF_UNIX)
        c.settimeout(30)
        c.connect(s.path("data", "console.sock"))
        c.sendall(b"interactive\nreload\nstatus\n")
        seen = b""
        while b"Connections:" not in seen:
            data = c.recv(65536)
            self.assertTrue(data, seen)
            seen += data
        c.close()
        self.assertEqual(seen.count(b"Server parameters reloaded."), 1, seen)
        self.assertEqual(s.stop(), 0)

    def test_commands_typed_at_the_terminal(self):
        """The server started in a terminal takes the operator's typed lines."""
        s = self.server()
        master, slave = pty.openpty()
        s.run_offset = len(s.log())
        s.proc = subprocess.Popen([harness.BIN], cwd=s.dir, stdin=slave, stdout=slave, stderr=slave)
        os.close(slave)
        out = b""

        def read_until(text):
            nonlocal out
            end = time.time() + 30
            while text not in out and time.time() < end:
                if select.select([master], [], [], 0.2)[0]:
                    try:
                        out += os.read(master, 65536)
                    except OSError:  # the terminal closed with the process
                        break
            self.assertIn(text, out)

        try:
            s.wait_log(harness.READY)
            for typed, reply in ((b"status\n", b"Connections:"), (b"reload\r\n", b"Server parameters reloaded.")):
                os.write(master, typed)
                read_until(reply)
            self.assertNotIn(b"Unknown command", out)
            self.assertEqual(out.count(b"Server parameters reloaded."), 1, out)
            os.write(master, b"exit\n")
            self.assertEqual(s.wait_exit(), 0)
        finally:
            os.close(master)

    def test_port_in_use_ends_the_start(self):
        """A listener that cannot be opened ends the start with a message
        naming the port, not a server that only looks ready."""
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen(1)
            port = taken.getsockname()[1]
            s = self.server(settings={"server": {"MyNNTP": port}})
            s.start(wait_ready=False)
            self.assertNotEqual(s.wait_exit(), 0)
        self.assertIn("Cannot listen for nntp callers on port %d (address 127.0.0.1): the port is in use by another "
                      "program." % port, s.side_log("stdout.txt"))
        self.assertIn("port %d" % port, s.side_log("!event.log"))
        self.assertNotIn(harness.READY, s.log())
        # Nothing was left half done: the next start on a free port is regular.
        s.write("orvalt.ini", s.side_log("orvalt.ini").replace("MyNNTP=%d" % port, "MyNNTP=%d" % s.nntp_port))
        s.start()
        self.assertNotIn("Last shutdown was not regular.", s.run_log())
        self.assertEqual(s.stop(), 0)

    def test_quick_exit_writes_mark_and_ends_with_code_9(self):
        s = self.server()
        s.start()
        s.ctl("quickexit")
        self.assertEqual(s.wait_exit(), 9)
        self.assertTrue(os.path.exists(s.path("data", "shutdown.ini")))

    def test_reload_rereads_the_file_the_server_started_with(self):
        s = self.server()
        s.write("other.ini", harness.ini_text({"server": {"MyName": "other", "MyNNTP": s.nntp_port,
                                                          "server_act": 1, "title": "FromOther"}}))
        s.start(args=["other.ini"])
        s.wait_log("Using INI-File: other.ini")
        with open(s.path("other.ini"), "a", newline="") as f:
            f.write("[root]\r\nheaderlines=1\r\nhd1=NoColonHere\r\n")
        s.ctl("reload")
        self.assertIn("Illegal root-header-line#1 (colon space missing): NoColonHere", s.side_log("!event.log"))
        self.assertEqual(s.stop(), 0)

    def test_long_operation_keeps_serving_events(self):
        s = self.server()
        s.start()
        result = {}
        t = threading.Thread(target=lambda: result.setdefault("pump", s.ctl("pump", "3")))
        t.start()
        time.sleep(0.5)
        # A second command during the operation is answered (refused), so the
        # console socket is served while the operation runs.
        self.assertIn("Busy", s.ctl("status"))
        t.join(30)
        m = re.search(r"Pump done: (\d+) ticks", result.get("pump", ""))
        self.assertIsNotNone(m, result)
        self.assertGreaterEqual(int(m.group(1)), 1, "the one-second tick ran during the operation")
        self.assertIn("State: running", s.ctl("status"))
        self.assertEqual(s.stop(), 0)

    def test_idle_connections_do_not_make_the_loop_spin(self):
        s = self.server()
        s.start()
        socks = []
        for _ in range(50):
            c = socket.socket(socket.AF_UNIX)
            c.connect(s.path("data", "console.sock"))
            socks.append(c)
        def wakeups():
            st = s.ctl("status")
            return int(re.search(r"Event loop wakeups: (\d+)", st).group(1)), \
                int(re.search(r"Ticks: (\d+)", st).group(1))
        w1, t1 = wakeups()
        time.sleep(3)
        w2, t2 = wakeups()
        # About one wakeup per tick plus the status requests themselves.
        self.assertLess(w2 - w1, 10 * (t2 - t1) + 50)
        for c in socks:
            c.close()
        self.assertEqual(s.stop(), 0)

    def test_settings_clamps_logged(self):
        s = self.server(settings={"server": {"share_max": 50}})
        s.start()
        self.assertIn("Maximum sharing conections limited to 20", s.side_log("!warning.log"))
        self.assertEqual(s.stop(), 0)


if __name__ == "__main__":
    harness.main()
