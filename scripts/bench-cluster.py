#!/usr/bin/env python3
"""The cluster side of scripts/bench-cluster.sh, against tamzo-server nodes started in cluster mode.

    bench-cluster.py form MASTERS PORT...
        The first MASTERS nodes become masters that share the 16384 slots in contiguous ranges,
        the others replicas of them in turn. Waits until every node knows every other by name,
        connected, with the same slot owners and masters, every replica's link is up and every
        node reports cluster_state:ok; then prints one hash tag per master whose slot it serves.
    bench-cluster.py failover PID PORT HEIR TAG
        Once the write load on the master PORT is seen (its command count grows), kills its
        process PID with SIGKILL and prints the seconds until its replica HEIR answers OK to a
        SET of a key of hash tag TAG, asked every 5 ms.
    bench-cluster.py migrate FROM TO KEYS BATCH
        Writes KEYS keys of 64 bytes in one slot of FROM, then moves them to TO as a resharding
        does (SETSLOT IMPORTING and MIGRATING, then GETKEYSINSLOT and MIGRATE ... KEYS in
        batches of BATCH until the slot is empty, then SETSLOT NODE on both). Checks that every
        key arrived, and prints the keys, the seconds of the whole move and the seconds spent
        in MIGRATE alone.
"""
import importlib
import os
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
Conn = importlib.import_module("bench-memory").Conn  # its client: request encoder and reply reader

SLOTS = 16384
LIMIT_S = 60


def text(x):
    return x.decode() if isinstance(x, bytes) else x


def wait(what, check, limit=LIMIT_S, step=0.05):
    deadline = time.monotonic() + limit
    while not check():
        if time.monotonic() > deadline:
            sys.exit("bench-cluster: no %s after %d s" % (what, limit))
        time.sleep(step)


def slot_ranges(n):
    share = SLOTS // n
    return [(i * share, SLOTS - 1 if i == n - 1 else (i + 1) * share - 1) for i in range(n)]


def nodes(c):
    """CLUSTER NODES as {name: (flags, master, link, slots)}."""
    view = {}
    for line in text(c.call("CLUSTER", "NODES")).splitlines():
        f = line.split(" ")
        if len(f) >= 8:
            view[f[0]] = (set(f[2].split(",")), f[3], f[7], " ".join(f[8:]))
    return view


def cluster_ok(c):
    return "cluster_state:ok" in text(c.call("CLUSTER", "INFO"))


def tag_in(c, first, last):
    """A hash tag whose slot lies in first..last."""
    for i in range(100000):
        tag = "t%d" % i
        if first <= c.call("CLUSTER", "KEYSLOT", tag) <= last:
            return tag
    sys.exit("bench-cluster: no hash tag in slots %d-%d" % (first, last))


def form(masters, ports):
    conns = [Conn(p) for p in ports]
    ranges = slot_ranges(masters)
    for p in ports[1:]:
        if conns[0].call("CLUSTER", "MEET", "127.0.0.1", p) != "OK":
            sys.exit("bench-cluster: CLUSTER MEET %d failed" % p)
    for c, (first, last) in zip(conns, ranges):
        c.call("CLUSTER", "ADDSLOTS", *range(first, last + 1))
    names = [text(c.call("CLUSTER", "MYID")) for c in conns]
    want_slots = {names[i]: "%d-%d" % ranges[i] for i in range(masters)}
    want_master = {}
    for i in range(masters, len(ports)):
        master = names[(i - masters) % masters]
        wait("node %s known to %d" % (master, ports[i]), lambda: master in nodes(conns[i]))
        conns[i].call("CLUSTER", "REPLICATE", master)
        want_master[names[i]] = master

    def agreed(c):
        view = nodes(c)
        return (len(view) == len(ports)
                and all(not {"handshake", "noaddr"} & v[0] and v[2] == "connected" for v in view.values())
                and {n: v[3] for n, v in view.items() if n in want_slots} == want_slots
                and {n: v[1] for n, v in view.items() if n in want_master} == want_master
                and cluster_ok(c))

    def linked(c):
        return b"master_link_status:up" in c.call("INFO", "replication")

    wait("agreement on the cluster", lambda: all(agreed(c) for c in conns)
         and all(linked(c) for c in conns[masters:]))
    for c, (first, last) in zip(conns, ranges):
        print(tag_in(c, first, last))


def failover(pid, port, heir_port, tag):
    victim, heir = Conn(port), Conn(heir_port)
    key = "{%s}probe" % tag

    def commands():
        return int(victim.info("stats")["total_commands_processed"])
    before = commands()
    wait("write load on port %d" % port, lambda: commands() > before + 1000, 30, 0.01)
    os.kill(pid, signal.SIGKILL)
    killed = time.monotonic()
    while True:
        try:
            if heir.call("SET", key, "x") == "OK":
                break
        except RuntimeError:  # MOVED while still a replica, CLUSTERDOWN while the slots are uncovered
            pass
        if time.monotonic() - killed > LIMIT_S:
            sys.exit("bench-cluster: the replica did not serve its master's slots within %d s" % LIMIT_S)
        time.sleep(0.005)
    print("%.3f" % (time.monotonic() - killed))


def migrate(src_port, dst_port, keys, batch):
    src, dst = Conn(src_port), Conn(dst_port)
    src_name, dst_name = text(src.call("CLUSTER", "MYID")), text(dst.call("CLUSTER", "MYID"))
    first, last = next((int(a), int(b)) for a, b in
                       (r.split("-") for r in nodes(src)[src_name][3].split(" ")))
    tag = tag_in(src, first, last)
    slot = src.call("CLUSTER", "KEYSLOT", tag)
    value = "x" * 64
    src.pipeline([("SET", "{%s}:%d" % (tag, i), value) for i in range(keys)])
    if src.call("CLUSTER", "COUNTKEYSINSLOT", slot) != keys:
        sys.exit("bench-cluster: the fill did not make %d keys in slot %d" % (keys, slot))
    start = time.monotonic()
    dst.call("CLUSTER", "SETSLOT", slot, "IMPORTING", src_name)
    src.call("CLUSTER", "SETSLOT", slot, "MIGRATING", dst_name)
    in_migrate = 0.0
    for _ in range(-(-keys // batch) + 1):
        listed = src.call("CLUSTER", "GETKEYSINSLOT", slot, batch)
        if not listed:
            break
        t = time.monotonic()
        if src.call("MIGRATE", "127.0.0.1", dst_port, "", 0, 5000, "KEYS", *listed) != "OK":
            sys.exit("bench-cluster: MIGRATE failed")
        in_migrate += time.monotonic() - t
    else:
        sys.exit("bench-cluster: slot %d still holds keys after %d batches of %d" % (slot, -(-keys // batch), batch))
    dst.call("CLUSTER", "SETSLOT", slot, "NODE", dst_name)
    src.call("CLUSTER", "SETSLOT", slot, "NODE", dst_name)
    took = time.monotonic() - start
    moved = dst.call("CLUSTER", "COUNTKEYSINSLOT", slot)
    if moved != keys or dst.call("GET", "{%s}:%d" % (tag, keys - 1)) != value.encode():
        sys.exit("bench-cluster: %d of %d keys arrived" % (moved, keys))
    print(keys, "%.3f" % took, "%.3f" % in_migrate)


def main():
    args = sys.argv[1:]
    try:
        if len(args) >= 3 and args[0] == "form":
            form(int(args[1]), [int(p) for p in args[2:]])
        elif len(args) == 5 and args[0] == "failover":
            failover(int(args[1]), int(args[2]), int(args[3]), args[4])
        elif len(args) == 5 and args[0] == "migrate":
            migrate(int(args[1]), int(args[2]), int(args[3]), int(args[4]))
        else:
            sys.exit(__doc__)
    except (RuntimeError, ConnectionError) as e:
        sys.exit("bench-cluster: %s" % e)


if __name__ == "__main__":
    main()
