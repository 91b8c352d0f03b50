#!/usr/bin/env python3
"""A stream consumer for scripts/bench-replication.sh: attaches to a master as a replica
(PSYNC ? -1), takes the payload, then reads the stream as fast as it can and acknowledges
once a second, until killed. With --payload-only it prints the payload's size and the seconds
from PSYNC to its last byte, and exits.

    bench-replica.py PORT [--payload-only] [--capa-eof]"""
import socket
import sys
import time


def main():
    port = int(sys.argv[1])
    payload_only = "--payload-only" in sys.argv
    s = socket.create_connection(("127.0.0.1", port))
    buf = bytearray()

    def fill():
        data = s.recv(1 << 20)
        if not data:
            sys.exit("bench-replica: the master closed the link")
        buf.extend(data)

    def line():
        while b"\r\n" not in buf:
            fill()
        i = buf.index(b"\r\n")
        out = bytes(buf[:i])
        del buf[:i + 2]
        return out

    def send(*args):
        s.sendall(b"*%d\r\n" % len(args) + b"".join(b"$%d\r\n%s\r\n" % (len(a), a) for a in args))

    if "--capa-eof" in sys.argv:
        send(b"REPLCONF", b"capa", b"eof")
        line()
    start = time.monotonic()
    send(b"PSYNC", b"?", b"-1")
    while True:
        while not buf:
            fill()
        if buf[:1] == b"\n":
            del buf[:1]
            continue
        break
    offset = int(line().split()[2])
    while True:
        while not buf:
            fill()
        if buf[:1] == b"\n":
            del buf[:1]
            continue
        break
    head = line().decode()
    if head.startswith("$EOF:"):
        mark = head[5:].encode()
        size = 0
        while True:
            if len(buf) >= 40 and buf.endswith(mark):
                size += len(buf) - 40
                buf.clear()
                break
            if len(buf) > 40:
                size += len(buf) - 40
                del buf[:-40]
            fill()
    else:
        size = int(head[1:])
        while len(buf) < size:
            fill()
        del buf[:size]
    elapsed = time.monotonic() - start
    if payload_only:
        print(size, "%.3f" % elapsed)
        return
    offset += len(buf)
    buf.clear()
    last = time.monotonic()
    while True:
        data = s.recv(1 << 20)
        if not data:
            return
        offset += len(data)
        now = time.monotonic()
        if now - last >= 1.0:
            send(b"REPLCONF", b"ACK", str(offset).encode())
            last = now


if __name__ == "__main__":
    main()
