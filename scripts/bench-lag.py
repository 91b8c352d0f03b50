#!/usr/bin/env python3
"""The replica's lag sampler for scripts/bench-replication.sh: every 100 ms, asks the master for
INFO replication and the replica for the same at once, over one kept connection to each, and
prints the master's master_repl_offset minus the replica's slave_repl_offset in bytes, one line
per pair of replies, until killed. Requests go out on the tick without waiting for the replies
before, since a loaded master may take longer than a tick to answer; replies pair up in order.
A negative difference (the replica was read after more of the stream reached it) is 0.

    bench-lag.py MASTER_PORT REPLICA_PORT"""
import select
import socket
import sys
import time

REQUEST = b"*2\r\n$4\r\nINFO\r\n$11\r\nreplication\r\n"


class Link:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.buf = bytearray()

        self.replies = []

    def fill(self):
        data = self.sock.recv(65536)
        if not data:
            sys.exit("bench-lag: a server closed the connection")
        self.buf.extend(data)
        while b"\r\n" in self.buf:
            head = bytes(self.buf[:self.buf.index(b"\r\n")])
            if not head.startswith(b"$"):
                sys.exit("bench-lag: unexpected reply %r" % head)
            start, size = len(head) + 2, int(head[1:])
            if len(self.buf) < start + size + 2:
                return
            body = bytes(self.buf[start:start + size]).decode()
            del self.buf[:start + size + 2]
            self.replies.append(dict(line.split(":", 1) for line in body.split("\r\n") if ":" in line))


def main():
    master, replica = Link(int(sys.argv[1])), Link(int(sys.argv[2]))
    links = {master.sock: master, replica.sock: replica}
    tick = time.monotonic()
    while True:
        master.sock.sendall(REQUEST)
        replica.sock.sendall(REQUEST)
        tick += 0.1
        while (left := tick - time.monotonic()) > 0:
            ready, _, _ = select.select(list(links), [], [], left)
            for sock in ready:
                links[sock].fill()
            while master.replies and replica.replies:
                m, r = master.replies.pop(0), replica.replies.pop(0)
                print(max(0, int(m["master_repl_offset"]) - int(r["slave_repl_offset"])), flush=True)


if __name__ == "__main__":
    main()
