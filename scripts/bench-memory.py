#!/usr/bin/env python3
"""The client-side parts of scripts/bench-memory.sh, against a running tamzo-server.

    bench-memory.py unlink PORT RUNS   UNLINK of a 1,000,000-field hash against DEL of an equal one
                                       with lazy freeing off; medians of RUNS round trips
    bench-memory.py defrag PORT RUNS   1,000,000 keys of 100 bytes, 80% deleted at random, then
                                       activedefrag on: the fragmentation each second for 60 s
"""
import importlib
import os
import random
import socket
import statistics
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
bench_fill = importlib.import_module("bench-fill")  # its request encoder


class Conn:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.buf = b""

    request = staticmethod(bench_fill.request)

    def _line(self):
        while b"\r\n" not in self.buf:
            chunk = self.sock.recv(1 << 20)
            if not chunk:
                raise ConnectionError("the server closed the connection")
            self.buf += chunk
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line

    def _reply(self):
        line = self._line()
        kind, rest = line[:1], line[1:]
        if kind == b"-":
            raise RuntimeError(rest.decode())
        if kind in (b"+", b":"):
            return int(rest) if kind == b":" else rest.decode()
        if kind == b"$":
            n = int(rest)
            if n < 0:
                return None
            while len(self.buf) < n + 2:
                self.buf += self.sock.recv(1 << 20)
            data, self.buf = self.buf[:n], self.buf[n + 2:]
            return data
        if kind == b"*":
            return [self._reply() for _ in range(int(rest))]
        raise RuntimeError("unexpected reply %r" % line)

    def call(self, *args):
        self.sock.sendall(self.request(*args))
        return self._reply()

    def pipeline(self, commands, batch=2000):
        for start in range(0, len(commands), batch):
            part = commands[start:start + batch]
            self.sock.sendall(b"".join(self.request(*c) for c in part))
            for _ in part:
                self._reply()

    def info(self, section):
        text = self.call("INFO", section).decode()
        return dict(l.split(":", 1) for l in text.splitlines() if ":" in l)


def fill_hash(c, key, fields):
    for start in range(0, fields, 1000):
        c.pipeline([("HSET", key, *sum((["f%d" % j, "v"] for j in range(start, min(start + 1000, fields))), []))],
                   batch=1)


def unlink(c, runs):
    fields = 1000000
    unlinks, dels = [], []
    for _ in range(runs):
        c.call("CONFIG", "SET", "lazyfree-lazy-user-del", "no")
        fill_hash(c, "h", fields)
        t = time.perf_counter()
        c.call("UNLINK", "h")
        unlinks.append(time.perf_counter() - t)
        deadline = time.time() + 60
        while int(c.info("memory")["lazyfree_pending_objects"]) and time.time() < deadline:
            time.sleep(0.05)
        pending = int(c.info("memory")["lazyfree_pending_objects"])
        fill_hash(c, "h", fields)
        t = time.perf_counter()
        c.call("DEL", "h")
        dels.append(time.perf_counter() - t)
    u, d = statistics.median(unlinks), statistics.median(dels)
    print("UNLINK against DEL of a %d-field hash (lazy freeing off for DEL), %d runs:" % (fields, runs))
    print("  UNLINK %.3f ms (runs %s)" % (u * 1e3, " ".join("%.3f" % (x * 1e3) for x in unlinks)))
    print("  DEL    %.3f ms (runs %s)" % (d * 1e3, " ".join("%.3f" % (x * 1e3) for x in dels)))
    print("  DEL / UNLINK %.0f (target at least 20); lazyfree_pending_objects after the last UNLINK: %d"
          % (d / u, pending))


def defrag(c, runs):
    del runs  # one pass: the run is a minute long
    keys, value = 1000000, b"x" * 100
    c.pipeline([("SET", "k:%d" % j, value) for j in range(keys)])
    gone = random.Random(7).sample(range(keys), keys * 8 // 10)
    c.pipeline([("DEL", "k:%d" % j) for j in gone])
    digest = c.call("DEBUG", "DIGEST")
    mem = c.info("memory")
    start_bytes = int(mem["allocator_frag_bytes"])
    print("Defragmentation: %d keys of 100 bytes, %d deleted at random; before: allocator_frag_bytes %d,"
          " allocator_frag_ratio %s" % (keys, len(gone), start_bytes, mem["allocator_frag_ratio"]))
    c.call("CONFIG", "SET", "activedefrag", "yes")
    t0 = time.time()
    met = None
    while time.time() - t0 < 60:
        time.sleep(1)
        mem, stats = c.info("memory"), c.info("stats")
        now = int(mem["allocator_frag_bytes"])
        ratio = float(mem["allocator_frag_ratio"])
        print("  %4.0f s: allocator_frag_bytes %d (%.0f%% of before), ratio %.2f, active_defrag_hits %s, running %s"
              % (time.time() - t0, now, 100.0 * now / max(start_bytes, 1), ratio, stats.get("active_defrag_hits"),
                 mem.get("active_defrag_running", "?")))
        if met is None and now <= 0.3 * start_bytes and ratio < 1.2:
            met = time.time() - t0
        if met is not None and time.time() - t0 > met + 3:
            break
    same = c.call("DEBUG", "DIGEST") == digest
    print("  target (bytes down 70%% and ratio below 1.2 within 60 s): %s; digest unchanged: %s"
          % ("met after %.0f s" % met if met is not None else "MISSED", same))


def main():
    if len(sys.argv) != 4 or sys.argv[1] not in ("unlink", "defrag"):
        sys.exit(__doc__)
    part, port, runs = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    c = Conn(port)
    {"unlink": unlink, "defrag": defrag}[part](c, runs)


if __name__ == "__main__":
    main()
