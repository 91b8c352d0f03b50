#!/usr/bin/env python3
"""How long one client's glob pattern keeps every other client waiting.

Starts a tamzo-server (4 server threads by default) on a free loopback port and runs three
heavy commands, each while other connections time a PING (and, for KEYS, a cheap KEYS)
again and again; prints the slowest round trip seen beside each, and how long the heavy
command took. A case still running after --timeout seconds is reported as "> timeout" and
the server is killed.

    scripts/glob-stall.py [--server build/tamzo-server] [--threads 4] [--timeout 600]

Cases:
  scan-long-key   SCAN 0 MATCH "*" + 100,000 "a" + "b" COUNT 10, over one 200,000-byte key
  scan-stars      SCAN 0 MATCH <10 MB of "*"> COUNT 10000, over 100,000 keys
  keys-stars      eight KEYS <10 MB of "*" + ":1234?"> at once, over the same keys, while
                  another client repeats KEYS key:1234?
"""

import argparse
import multiprocessing as mp
import os
import pathlib
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

REPO = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "integration"))
from qspclient import Client  # noqa: E402


def probe(port, command, stop, out):
    """Runs one command from its own connection until stopped; reports the slowest round trip.
    A process of its own, so that the heavy command's client never delays it."""
    client = Client("127.0.0.1", port, timeout=3600)
    worst = 0.0
    while not stop.is_set():
        start = time.monotonic()
        client.execute(*command)
        worst = max(worst, time.monotonic() - start)
    out.put(worst)


class Prober:
    def __init__(self, port, *command):
        self.stop = mp.Event()
        self.out = mp.Queue()
        self.process = mp.Process(target=probe, args=(port, command, self.stop, self.out), daemon=True)
        self.process.start()

    def finish(self, timed_out):
        """The slowest round trip, or None when the case gave up with one still in flight."""
        self.stop.set()
        if timed_out:
            self.process.kill()
            return None
        worst = self.out.get()
        self.process.join()
        return worst


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_ready(port, deadline=30):
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        try:
            with Client("127.0.0.1", port, timeout=1) as c:
                c.execute("PING")
                return
        except OSError:
            time.sleep(0.05)
    raise SystemExit("the server did not answer PING")


def run_case(port, timeout, heavy, probes):
    """Runs heavy() (which returns when the heavy command is answered) beside the probes."""
    probers = [Prober(port, *p) for p in probes]
    time.sleep(0.5)  # the probes are running before the heavy command goes out
    done = threading.Event()
    start = time.monotonic()

    def body():
        heavy()
        done.set()

    threading.Thread(target=body, daemon=True).start()
    finished = done.wait(timeout)
    took = time.monotonic() - start
    return took, finished, [p.finish(not finished) for p in probers]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--server", default=str(REPO / "build" / "tamzo-server"))
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--timeout", type=float, default=600)
    ap.add_argument("--cases", default="scan-long-key,scan-stars,keys-stars")
    args = ap.parse_args()

    work = tempfile.mkdtemp(prefix="glob-stall-")
    port = free_port()
    proc = subprocess.Popen([args.server, "--port", str(port), "--bind", "127.0.0.1", "--server-threads",
                             str(args.threads), "--min-clients-per-thread", "1", "--dir", work, "--logfile",
                             os.path.join(work, "tamzo.log")], stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
    try:
        wait_ready(port)
        setup = Client("127.0.0.1", port, timeout=600)
        setup.execute("SELECT", "1")
        setup.execute("SET", b"a" * 200000, "v")
        setup.execute("SELECT", "0")
        for i in range(0, 100000, 1000):
            setup.execute("MSET", *[a for k in range(i, i + 1000) for a in (b"key:%d" % k, b"v")])
        stars = b"*" * (10 * 1024 * 1024)

        def scan_long_key():
            c = Client("127.0.0.1", port, timeout=3600)
            c.execute("SELECT", "1")
            c.execute("SCAN", "0", "MATCH", b"*" + b"a" * 100000 + b"b", "COUNT", "10")

        def scan_stars():
            Client("127.0.0.1", port, timeout=3600).execute("SCAN", "0", "MATCH", stars, "COUNT", "10000")

        def keys_stars():
            clients = [Client("127.0.0.1", port, timeout=3600) for _ in range(8)]
            for c in clients:
                c.send_command("KEYS", stars + b":1234?")
            for c in clients:
                c.read_response()

        cases = {
            "scan-long-key": (scan_long_key, [("PING",)]),
            "scan-stars": (scan_stars, [("PING",)]),
            "keys-stars": (keys_stars, [("PING",), ("KEYS", "key:1234?")]),
        }
        print("server %s, %d threads, load average %s" % (args.server, args.threads,
                                                            " ".join(open("/proc/loadavg").read().split()[:3])))
        for name in args.cases.split(","):
            heavy, probes = cases[name]
            took, finished, worst = run_case(port, args.timeout, heavy, probes)
            fmt = (lambda v: "%.3f s" % v) if finished else (lambda v: "> %.0f s" % took)
            line = "%-14s heavy command %s" % (name, fmt(took))
            for probe, w in zip(probes, worst):
                line += "; slowest %s %s" % (" ".join(probe), fmt(w) if w is not None else "> %.0f s" % took)
            print(line, flush=True)
            if not finished:
                break
    finally:
        proc.kill()
        proc.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
