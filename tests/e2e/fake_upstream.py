"""A scripted upstream NNTP server on a loopback address, for driving the
session engine through what a real server cannot be made to do on demand:
odd greetings, replies cut at every byte, silence in a state, a reset.

Each accepted connection plays the script's steps in order:
  ("send", text)    send text (with split: one byte per write)
  ("expect", text)  wait for a command line that begins with text (any case)
  ("reset",)        abortive close (RST)
  ("close",)        orderly close
After the last step the connection is read until the peer closes it.
Every wait is bounded;
a broken expectation is recorded in .errors."""
import socket
import struct
import threading
import time

WAIT = 30  # seconds any single wait may take; a safety net, never a measure


class FakeUpstream:
    def __init__(self, script, address="127.0.0.1", split=False):
        self.script = list(script)
        self.split = split
        self.lines = []          # command lines received, in order
        self.errors = []
        self.connections = 0
        self.finished = threading.Event()  # a connection has ended
        self.sock = socket.socket(socket.AF_INET6 if ":" in address else socket.AF_INET)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((address, 0))
        self.sock.listen(4)
        self.sock.settimeout(0.2)
        self.address, self.port = self.sock.getsockname()[:2]
        self.stopping = False
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def stop(self):
        self.stopping = True
        self.thread.join(WAIT)
        self.sock.close()

    def wait_finished(self, timeout=WAIT):
        if not self.finished.wait(timeout):
            raise AssertionError("the upstream connection did not end; received %r" % self.lines)

    def _serve(self):
        while not self.stopping:
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            self.connections += 1
            try:
                self._play(conn)
            except Exception as e:  # recorded for the test to report
                self.errors.append(repr(e))
            finally:
                try:
                    conn.close()
                except OSError:
                    pass
                self.finished.set()

    def _send(self, conn, data):
        if not self.split:
            conn.sendall(data)
            return
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        for i in range(len(data)):
            conn.sendall(data[i:i + 1])
            time.sleep(0.003)  # lets each byte arrive in a read of its own

    def _play(self, conn):
        conn.settimeout(WAIT)
        buf = b""

        def next_line():
            nonlocal buf
            while b"\n" not in buf:
                data = conn.recv(4096)
                if not data:
                    return None
                buf += data
            line, buf = buf.split(b"\n", 1)
            text = line.decode("latin-1").rstrip("\r")
            self.lines.append(text)
            return text

        for step in self.script:
            kind = step[0]
            if kind == "send":
                self._send(conn, step[1].encode("latin-1"))
            elif kind == "expect":
                line = next_line()
                if line is None or not line.lower().startswith(step[1].lower()):
                    self.errors.append("expected %r, got %r" % (step[1], line))
                    return
            elif kind == "reset":
                conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                return
            elif kind == "close":
                return
        try:
            while next_line() is not None:
                pass
        except (socket.timeout, ConnectionResetError):
            pass
