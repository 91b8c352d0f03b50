"""A scripted replication peer speaking raw bytes over loopback.

As a replica: `ReplicaPeer(host, port)` introduces itself with REPLCONF, asks with PSYNC or
SYNC, reads +FULLRESYNC or +CONTINUE, skips the keep-alive newlines a master sends while a
snapshot is made, reads a "$<size>" or "$EOF:<mark>" payload into a file, then reads the
stream only when told to (so a test can make it stop reading) and acknowledges the offsets a
test chooses. It keeps `offset`: the master offset of the last stream byte it has read, as a
replica must report it.

The class knows nothing of one side only: `send`, `read_line` and `read_exact` let the same
object script a master's side of a link too.
"""

import socket
import time

from conftest import wait_for
from qspclient import encode_command

EOF_MARK_LEN = 40


class PeerError(Exception):
    pass


class ReplicaPeer:
    def __init__(self, host, port, timeout=30.0):
        self.sock = socket.create_connection((host, port), timeout=timeout)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.timeout = timeout
        self.buf = bytearray()
        self.replid = None
        self.offset = None
        self.keepalives = 0

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

    def reset(self):
        """Closes with a reset (RST) instead of an orderly end."""
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
        self.close()

    # ---- Raw bytes ----

    def send(self, *args):
        self.sock.sendall(encode_command(*args))

    def _fill(self, timeout=None):
        self.sock.settimeout(self.timeout if timeout is None else timeout)
        data = self.sock.recv(1 << 16)
        if not data:
            raise PeerError("the connection was closed (%d bytes left unread)" % len(self.buf))
        self.buf += data

    def read_exact(self, n, timeout=None):
        while len(self.buf) < n:
            self._fill(timeout)
        out = bytes(self.buf[:n])
        del self.buf[:n]
        return out

    def read_line(self, timeout=None):
        while b"\r\n" not in self.buf:
            self._fill(timeout)
        line, _, rest = bytes(self.buf).partition(b"\r\n")
        self.buf = bytearray(rest)
        return line

    def read_available(self, timeout=0.2):
        """Whatever arrives within timeout (possibly nothing)."""
        try:
            self._fill(timeout)
        except socket.timeout:
            pass
        out = bytes(self.buf)
        self.buf.clear()
        return out

    def command(self, *args):
        """Sends a command and returns its one-line reply (status, error or integer)."""
        self.send(*args)
        return self.read_line().decode()

    # ---- The replica's handshake ----

    def replconf(self, *pairs):
        return self.command("REPLCONF", *pairs)

    def _skip_keepalives(self):
        while True:
            while not self.buf:
                self._fill()
            if self.buf[0:1] != b"\n":
                return
            del self.buf[0:1]
            self.keepalives += 1

    def psync(self, replid="?", offset=-1):
        """Sends PSYNC and returns the answer line; a full or a partial one sets replid and
        offset (a partial one keeps the offset asked for, less one)."""
        self.send_psync(replid, offset)
        return self.psync_answer()

    def send_psync(self, replid="?", offset=-1):
        """PSYNC without waiting for its answer (which a delayed snapshot holds back)."""
        self._asked = (replid, offset)
        self.send("PSYNC", replid, str(offset))

    def psync_answer(self):
        replid, offset = self._asked
        self._skip_keepalives()
        line = self.read_line().decode()
        if line.startswith("+FULLRESYNC"):
            _, self.replid, off = line.split()
            self.offset = int(off)
        elif line.startswith("+CONTINUE"):
            words = line.split()
            if len(words) > 1:
                self.replid = words[1]
            elif replid != "?":
                self.replid = replid
            self.offset = int(offset) - 1
        return line

    def sync(self):
        self.send("SYNC")

    def read_payload(self, path):
        """Reads a snapshot payload into path. Returns ("size", n) or ("eof", mark)."""
        self._skip_keepalives()
        head = self.read_line().decode()
        if not head.startswith("$"):
            raise PeerError("not a payload: %r" % head)
        with open(path, "wb") as f:
            if head.startswith("$EOF:"):
                mark = head[5:].encode()
                if len(mark) != EOF_MARK_LEN:
                    raise PeerError("bad end mark %r" % head)
                while True:
                    while len(self.buf) < EOF_MARK_LEN:
                        self._fill()
                    if self.buf.endswith(mark):
                        f.write(self.buf[:-EOF_MARK_LEN])
                        self.buf.clear()
                        return ("eof", mark.decode())
                    keep = EOF_MARK_LEN - 1
                    f.write(self.buf[:-keep])
                    del self.buf[:-keep]
                    self._fill()
            size = int(head[1:])
            left = size
            while left > 0:
                if not self.buf:
                    self._fill()
                chunk = self.buf[:left]
                f.write(chunk)
                del self.buf[:len(chunk)]
                left -= len(chunk)
            return ("size", size)

    # ---- The stream ----

    def read_stream(self, n, timeout=None):
        """Exactly n stream bytes; offset advances by n."""
        data = self.read_exact(n, timeout)
        self.offset += n
        return data

    def read_stream_until(self, end_offset, timeout=None):
        """The stream bytes up to end_offset (a master offset)."""
        return self.read_stream(end_offset - self.offset, timeout)

    def ack(self, offset=None):
        self.send("REPLCONF", "ACK", str(self.offset if offset is None else offset))

    def psync_next(self):
        """The PSYNC a replica sends to resume after the bytes it has."""
        return self.psync(self.replid, self.offset + 1)


def full_sync_payload(srv, path):
    """The payload of a full sync from srv, sized and written through a file at path."""
    r = ReplicaPeer(srv.host, srv.port)
    r.replconf("capa", "psync2")
    assert r.psync().startswith("+FULLRESYNC ")
    assert r.read_payload(path)[0] == "size"
    r.close()
    with open(path, "rb") as f:
        return f.read()


def info_field(client, section, name):
    text = client.execute("INFO", section).decode()
    for line in text.split("\r\n"):
        if line.startswith(name + ":"):
            return line.split(":", 1)[1]
    return None


def master_offset(client):
    return int(info_field(client, "replication", "master_repl_offset"))


def ack_until_online(r, c):
    """Acknowledges as a replica does, once a second, until the master streams to it. An ack
    that arrives before the master has seen its snapshot writer end is not the one that puts
    it online, and INFO already says "online" while the master waits for that ack: the ack
    sent after INFO said so is the one that counts."""
    def online():
        r.ack()
        return "state=online" in c.execute("INFO", "replication").decode()
    wait_for(online, what="the replica online")
    r.ack()


def scripted_master(payload_parts, capa_answer=b"+OK\r\n"):
    """A handler for hiquarv_fake.FakeServer: a master that answers the handshake (REPLCONF
    capa with capa_answer), then sends the parts with a pause between them (so that the
    replica reads each apart), and keeps the link open."""
    def handler(conn, server):
        while True:
            req = conn.read_request()
            if req is None:
                return
            server.requests.append(req)
            name = req[0].upper()
            option = req[1].lower() if len(req) > 1 else b""
            if name == b"PSYNC":
                conn.send(b"+FULLRESYNC " + b"c" * 40 + b" 100\r\n")
                for part in payload_parts:
                    conn.send(part)
                    time.sleep(0.3)
            elif name == b"REPLCONF" and option == b"capa":
                conn.send(capa_answer)
            elif name == b"REPLCONF" and option == b"uuid":
                conn.send(b"-ERR unknown option\r\n")
            elif name != b"REPLCONF" or option != b"ack":
                conn.send(b"+OK\r\n")
    return handler
