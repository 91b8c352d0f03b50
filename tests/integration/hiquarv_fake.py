"""Scripted fake servers for the client library's integration tests.

FakeServer listens on loopback TCP (or a Unix socket) and runs `handler(conn)` in a thread
for each accepted connection; Conn reads multibulk requests and sends fixed bytes. The
driver program (hiquarv-driver) takes one step per line on standard input.
"""

import os
import pathlib
import socket
import ssl
import subprocess
import threading

REPO = pathlib.Path(__file__).resolve().parents[2]


def driver_path():
    """$HIQUARV_DRIVER, else the driver in the build tree beside $TAMZO_SERVER."""
    candidates = []
    if os.environ.get("HIQUARV_DRIVER"):
        candidates.append(os.environ["HIQUARV_DRIVER"])
    server = os.environ.get("TAMZO_SERVER")
    if server:
        candidates.append(os.path.join(os.path.dirname(os.path.abspath(server)), "deps", "hiquarv", "hiquarv-driver"))
    candidates.append(str(REPO / "build" / "deps" / "hiquarv" / "hiquarv-driver"))
    for c in candidates:
        if os.path.isfile(c) and os.access(c, os.X_OK):
            return c
    return None


def run_driver(steps, timeout=30):
    """Runs the steps; returns the output lines. A non-zero exit (such as a sanitizer
    report) fails the test."""
    proc = subprocess.run([driver_path()], input="\n".join(steps) + "\n", capture_output=True, text=True,
                          timeout=timeout)
    assert proc.returncode == 0, f"driver exited {proc.returncode}\n{proc.stdout}\n{proc.stderr}"
    return proc.stdout.splitlines()


class Conn:
    def __init__(self, sock):
        self.sock = sock
        self.buf = b""

    def _fill(self):
        data = self.sock.recv(65536)
        if not data:
            raise EOFError
        self.buf += data

    def _line(self):
        while b"\r\n" not in self.buf:
            self._fill()
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line

    def read_request(self):
        """One multibulk request as a list of byte strings; None when the peer closed."""
        try:
            head = self._line()
            assert head[:1] == b"*", head
            args = []
            for _ in range(int(head[1:])):
                n = int(self._line()[1:])
                while len(self.buf) < n + 2:
                    self._fill()
                args.append(self.buf[:n])
                self.buf = self.buf[n + 2:]
            return args
        except (EOFError, ConnectionError, OSError):
            return None

    def send(self, data):
        self.sock.sendall(data)


class FakeServer:
    def __init__(self, handler, unix_path=None, tls_context=None):
        self.handler = handler
        self.tls_context = tls_context
        self.requests = []
        self.errors = []
        self.connections = 0
        if unix_path:
            self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            self.listener.bind(unix_path)
            self.port = None
        else:
            self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            self.listener.bind(("127.0.0.1", 0))
            self.port = self.listener.getsockname()[1]
        self.listener.listen(16)
        self.listener.settimeout(0.2)
        self.stopping = threading.Event()
        self.threads = []
        self.acceptor = threading.Thread(target=self._accept, daemon=True)
        self.acceptor.start()

    def _accept(self):
        while not self.stopping.is_set():
            try:
                sock, _ = self.listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            self.connections += 1
            t = threading.Thread(target=self._serve, args=(sock,), daemon=True)
            t.start()
            self.threads.append(t)

    def _serve(self, sock):
        sock.settimeout(20)
        try:
            if self.tls_context is not None:
                try:
                    sock = self.tls_context.wrap_socket(sock, server_side=True)
                except (ssl.SSLError, OSError) as e:
                    self.errors.append(e)
                    return
            self.handler(Conn(sock), self)
        except (OSError, EOFError):
            pass
        finally:
            try:
                sock.close()
            except OSError:
                pass

    def close(self):
        self.stopping.set()
        self.acceptor.join(5)
        self.listener.close()
        for t in self.threads:
            t.join(5)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def answer_each(replies):
    """A handler that answers the n-th request with replies[n], then waits for the peer."""
    def handler(conn, server):
        for reply in replies:
            req = conn.read_request()
            if req is None:
                return
            server.requests.append(req)
            if reply is not None:
                conn.send(reply)
        while conn.read_request() is not None:
            pass
    return handler
