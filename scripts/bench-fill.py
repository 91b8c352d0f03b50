#!/usr/bin/env python3
"""Fills a server with exact shapes for the data-type benchmarks, pipelined over one connection.

    bench-fill.py PORT SHAPE...

A shape is KIND:KEYS:MEMBERS[:FIRST] with KIND one of string (MEMBERS is ignored), list, numlist
(numbers, for SORT), set, hash, zset, geo (points spread over the globe), stream, hll: KEYS keys
named "key:%012d" (the load generator's names) from number FIRST (0), each with MEMBERS elements,
members or fields named like keys too, so that the generator's random names hit them. A KIND of
"one-" plus the kind (one-zset:NAME:MEMBERS) fills the single key NAME; one-string:NAME:BYTES sets
NAME to BYTES bytes.
"""
import socket
import sys

BATCH = 2000


def request(*args):
    out = [b"*%d\r\n" % len(args)]
    for a in args:
        a = a if isinstance(a, bytes) else str(a).encode()
        out.append(b"$%d\r\n%s\r\n" % (len(a), a))
    return b"".join(out)


def name(n):
    return "key:%012d" % n


def commands(kind, key, members):
    data = b"x" * 64
    if kind == "string":
        yield request("SET", key, data)
        return
    for m in range(members):
        if kind == "list":
            yield request("RPUSH", key, data)
        elif kind == "numlist":
            yield request("RPUSH", key, (m * 7919) % 100003)
        elif kind == "set":
            yield request("SADD", key, name(m))
        elif kind == "hash":
            yield request("HSET", key, name(m), data)
        elif kind == "zset":
            yield request("ZADD", key, m, name(m))
        elif kind == "geo":
            lon = -180 + (m * 7919 % 36000) / 100.0
            lat = -85 + (m * 104729 % 17000) / 100.0
            yield request("GEOADD", key, "%.2f" % lon, "%.2f" % lat, name(m))
        elif kind == "stream":
            yield request("XADD", key, "*", "f", data)
        elif kind == "hll":
            yield request("PFADD", key, name(m))
        else:
            sys.exit("bench-fill: unknown kind " + kind)


def shape_commands(shape):
    kind, keys, members, *first = shape.split(":")
    if kind == "one-string":
        yield request("SET", keys, bytes(range(256)) * (int(members) // 256) + b"x" * (int(members) % 256))
        return
    if kind.startswith("one-"):
        yield from commands(kind[4:], keys, int(members))
        return
    start = int(first[0]) if first else 0
    for k in range(start, start + int(keys)):
        yield from commands(kind, name(k), int(members))


def read_replies(sock, buf, count):
    """Reads count simple replies; fails on an error reply. Returns what is left of buf."""
    while count > 0:
        end = buf.find(b"\r\n")
        if end < 0:
            chunk = sock.recv(1 << 20)
            if not chunk:
                sys.exit("bench-fill: the server closed the connection")
            buf += chunk
            continue
        line = buf[:end]
        if line.startswith(b"-"):
            sys.exit("bench-fill: " + line.decode(errors="replace"))
        if line.startswith(b"$") and line != b"$-1":  # a bulk reply (XADD's id)
            need = end + 2 + int(line[1:]) + 2
            while len(buf) < need:
                buf += sock.recv(1 << 20)
            buf = buf[need:]
        else:
            buf = buf[end + 2:]
        count -= 1
    return buf


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    sock = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
    buf = b""
    pending = []
    for shape in sys.argv[2:]:
        for cmd in shape_commands(shape):
            pending.append(cmd)
            if len(pending) == BATCH:
                sock.sendall(b"".join(pending))
                buf = read_replies(sock, buf, len(pending))
                pending = []
    if pending:
        sock.sendall(b"".join(pending))
        read_replies(sock, buf, len(pending))


if __name__ == "__main__":
    main()
