#!/usr/bin/env python3
"""The data side of scripts/bench-cluster-reshard.sh, against a formed cluster.

    bench-cluster-reshard.py fill KEYS PORT...
        Writes KEYS keys of 64 bytes, spread evenly over the 16384 slots ("{tag}:i" with one
        hash tag per slot), each onto the master PORT that serves its slot, pipelined.
    bench-cluster-reshard.py load PORT STOPFILE LIMIT KEYS
        A write load until STOPFILE exists (at most LIMIT seconds): SET of one of the KEYS keys
        after another with a counter, following MOVED and ASK, backing off a little after a
        second redirection in a row. Then reads every acknowledged key back through the
        cluster and prints "writes W moved M ask A errors E lost L": errors are replies other
        than redirections, lost the keys whose last acknowledged value is not there.
"""
import importlib
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
Conn = importlib.import_module("bench-memory").Conn

SLOTS = 16384
VALUE = "v" * 64


def crc16(data):
    crc = 0
    for byte in data:
        crc ^= byte << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) if crc & 0x8000 else crc << 1
            crc &= 0xFFFF
    return crc


def tags():
    """One hash tag per slot."""
    out = [None] * SLOTS
    left, i = SLOTS, 0
    while left:
        t = "t%d" % i
        s = crc16(t.encode()) % SLOTS
        if out[s] is None:
            out[s] = t
            left -= 1
        i += 1
    return out


def key(tag_of, i):
    return "{%s}:%d" % (tag_of[i % SLOTS], i)


def owners(conn):
    out = [None] * SLOTS
    for first, last, master, *_ in conn.call("CLUSTER", "SLOTS"):
        for s in range(first, last + 1):
            out[s] = master[1]
    return out


def fill(keys, ports):
    tag_of = tags()
    conns = {p: Conn(p) for p in ports}
    owner = owners(conns[ports[0]])
    batches = {p: [] for p in ports}
    for i in range(keys):
        p = owner[i % SLOTS]  # tag_of[s] hashes to slot s
        batches[p].append(("SET", key(tag_of, i), VALUE))
        if len(batches[p]) >= 10000:
            conns[p].pipeline(batches[p])
            batches[p] = []
    for p, b in batches.items():
        conns[p].pipeline(b)
    print(sum(c.call("DBSIZE") for c in conns.values()))


class Cluster:
    def __init__(self, seed):
        self.seed, self.conns, self.routes = seed, {}, {}
        self.moved = self.ask = 0

    def conn(self, port):
        if port not in self.conns:
            self.conns[port] = Conn(port)
        return self.conns[port]

    def call(self, slot, *args):
        port, asking = self.routes.get(slot, self.seed), False
        for attempt in range(16):
            if attempt >= 2:
                time.sleep(0.002 * attempt)
            c = self.conn(port)
            try:
                if asking:
                    c.call("ASKING")
                return c.call(*args)
            except RuntimeError as e:
                word, _, rest = str(e).partition(" ")
                if word not in ("MOVED", "ASK"):
                    raise
                port = int(rest.split(" ")[1].rsplit(":", 1)[1])
                asking = word == "ASK"
                if asking:
                    self.ask += 1
                else:
                    self.moved += 1
                    self.routes[slot] = port
        raise RuntimeError("no node settled the slot %d" % slot)


def load(port, stopfile, limit, keys):
    tag_of = tags()
    cluster = Cluster(port)
    acked, errors, writes, seq = {}, 0, 0, 0
    deadline = time.monotonic() + limit
    while not os.path.exists(stopfile) and time.monotonic() < deadline:
        i = seq % keys
        seq += 1
        k = key(tag_of, i)
        try:
            if cluster.call(i % SLOTS, "SET", k, str(seq)) == "OK":
                acked[k] = (i % SLOTS, str(seq).encode())
                writes += 1
            else:
                errors += 1
        except (RuntimeError, ConnectionError):
            errors += 1
    lost = sum(1 for k, (slot, v) in acked.items() if cluster.call(slot, "GET", k) != v)
    print("writes %d moved %d ask %d errors %d lost %d" % (writes, cluster.moved, cluster.ask, errors, lost))


def main():
    args = sys.argv[1:]
    if len(args) >= 3 and args[0] == "fill":
        fill(int(args[1]), [int(p) for p in args[2:]])
    elif len(args) == 5 and args[0] == "load":
        load(int(args[1]), args[2], float(args[3]), int(args[4]))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
