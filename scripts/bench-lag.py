#!/usr/bin/env python3
"""The replica's lag sampler for scripts/bench-replication.sh: every 100 ms, asks the master for
INFO replication and the replica for the same at once, over one kept connection to each, waits
for both replies, and prints the master's master_repl_offset minus the replica's
slave_repl_offset in bytes, one line per pair. Both replies of a pair are made between its
requests and the later reply, so a loaded master that answers late delays the next tick rather
than pairing its offset of a later moment with the replica's of an earlier one. A negative
difference (the replica was read after more of the stream reached it) is 0.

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
        while not (master.replies and replica.replies):
            ready, _, _ = select.select(list(links), [], [])
            for sock in ready:
                links[sock].fill()
        m, r = master.replies.pop(0), replica.replies.pop(0)
        print(max(0, int(m["master_repl_offset"]) - int(r["slave_repl_offset"])), flush=True)
        tick = max(tick + 0.1, time.monotonic())
        time.sleep(max(0.0, tick - time.monotonic()))


if __name__ == "__main__":
    main()
