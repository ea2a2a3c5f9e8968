"""A scripted upstream NNTP server on a loopback address, for driving the
session engine through what a real server cannot be made to do on demand:
odd greetings, replies cut at every byte, silence in a state, a reset.

Each accepted connection plays the script's steps in order:
  ("send", text)    send text (with split: one byte per write)
  ("expect", text)  wait for a command line that begins with text (any case)
  ("reset",)        abortive close (RST)
  ("close",)        orderly close
  ("flood", text, event)   send text again and again until event is set
                    (or the peer stops reading); .sent counts the bytes
  ("wait", event)   wait until event is set (the test's own signal)
  ("drip", text, seconds)  send text one byte at a time, a pause between
                    bytes, until it is sent or the peer closes
After the last step the connection is read until the peer closes it.
Every wait is bounded;
a broken expectation is recorded in .errors."""
import select
import socket
import struct
import threading
import time

WAIT = 30  # seconds any single wait may take; a safety net, never a measure
FLOOD_BLOCK = 32 * 1024 * 1024  # bytes a flood step hands the kernel at once
SO_SNDBUFFORCE = 32  # Linux: a send buffer beyond the system's maximum (root)


class FakeUpstream:
    def __init__(self, script, address="127.0.0.1", split=False):
        self.script = list(script)
        self.split = split
        self.lines = []          # command lines received, in order
        self.errors = []
        self.connections = 0
        self.sent = 0            # bytes sent by flood steps
        self.dripped = 0         # bytes sent by drip steps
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
            elif kind == "flood":
                data = step[1].encode("latin-1")
                data *= max(1, FLOOD_BLOCK // len(data))
                # Blocking sends of large blocks into a send queue deeper than
                # a block: the peer's own acknowledgements move the queued
                # bytes on, so its socket never runs dry while this thread
                # waits for a processor.
                conn.settimeout(None)
                try:
                    conn.setsockopt(socket.SOL_SOCKET, SO_SNDBUFFORCE, 2 * FLOOD_BLOCK)
                except OSError:  # not root: as deep as the system allows
                    conn.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 2 * FLOOD_BLOCK)
                while not step[2].is_set() and not self.stopping:
                    try:
                        conn.sendall(data)
                    except OSError:  # the peer gave the connection up
                        return
                    self.sent += len(data)
                conn.settimeout(WAIT)
            elif kind == "wait":
                if not step[1].wait(WAIT):
                    self.errors.append("the test's signal did not come")
                    return
            elif kind == "drip":
                conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                for byte in step[1].encode("latin-1"):
                    try:
                        conn.sendall(bytes([byte]))
                    except OSError:
                        return
                    self.dripped += 1
                    # Commands meanwhile are taken unanswered; a close ends the drip.
                    end = time.time() + step[2]
                    while time.time() < end:
                        readable, _, _ = select.select([conn], [], [], end - time.time())
                        if readable:
                            data = conn.recv(4096)
                            if not data:
                                return
                            buf += data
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
