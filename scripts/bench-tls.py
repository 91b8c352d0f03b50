#!/usr/bin/env python3
"""Correctness under load over TLS: CLIENTS connections spread over the server's threads, each
sending COMMANDS SET/GET requests with 1 KiB values, PIPELINE at a time, every reply checked.
The same run over plain TCP gives the time beside it. Exits non-zero when any reply is wrong or
a connection is lost.

    scripts/bench-tls.py [--server PATH] [--clients 200] [--commands 1000] [--pipeline 16]
                         [--threads 4] [--cpus 0-3] [--rounds 3]
"""
import argparse
import asyncio
import os
import pathlib
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "integration"))
from tlspki import make_ca, make_cert  # noqa: E402


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def request(*args):
    out = [b"*%d\r\n" % len(args)]
    for a in args:
        out.append(b"$%d\r\n%s\r\n" % (len(a), a))
    return b"".join(out)


async def read_reply(reader):
    line = await reader.readuntil(b"\r\n")
    if line[:1] == b"$":
        n = int(line[1:-2])
        if n < 0:
            return None
        data = await reader.readexactly(n + 2)
        return data[:-2]
    if line[:1] == b"-":
        raise RuntimeError(line.decode(errors="replace").strip())
    return line[:-2]


async def one_client(idx, port, ctx, commands, pipeline):
    reader, writer = await asyncio.open_connection("127.0.0.1", port, ssl=ctx,
                                                   server_hostname="127.0.0.1" if ctx else None)
    wrong = 0
    sent = 0
    while sent < commands:
        batch = []
        expect = []
        while len(batch) < pipeline and sent < commands:
            key = b"c%d:k%d" % (idx, sent // 2 % 64)
            if sent % 2 == 0:
                value = (b"%d:%d:" % (idx, sent)).ljust(1024, b"v")
                batch.append(request(b"SET", key, value))
                expect.append(b"+OK")
                last = value
            else:
                batch.append(request(b"GET", key))
                expect.append(last)
            sent += 1
        writer.write(b"".join(batch))
        await writer.drain()
        for want in expect:
            got = await read_reply(reader)
            if got != want:
                wrong += 1
    writer.close()
    await writer.wait_closed()
    return wrong


async def run_all(port, ctx, clients, commands, pipeline):
    results = await asyncio.gather(*(one_client(i, port, ctx, commands, pipeline) for i in range(clients)),
                                   return_exceptions=True)
    lost = [r for r in results if isinstance(r, BaseException)]
    wrong = sum(r for r in results if not isinstance(r, BaseException))
    return wrong, lost


def wait_ready(port, deadline=60):
    end = time.time() + deadline
    while time.time() < end:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1) as s:
                s.sendall(b"PING\r\n")
                if s.recv(16).startswith(b"+PONG"):
                    return
        except OSError:
            time.sleep(0.1)
    sys.exit("bench-tls: the server did not start")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    root = pathlib.Path(__file__).resolve().parent.parent
    ap.add_argument("--server", default=str(root / "build" / "tamzo-server"))
    ap.add_argument("--clients", type=int, default=200)
    ap.add_argument("--commands", type=int, default=1000)
    ap.add_argument("--pipeline", type=int, default=16)
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--cpus", default="0-3")
    ap.add_argument("--rounds", type=int, default=3)
    args = ap.parse_args()

    with tempfile.TemporaryDirectory() as tmp:
        d = pathlib.Path(tmp)
        make_ca(d, "ca")
        make_cert(d, "ca", "server", "IP:127.0.0.1")
        make_cert(d, "ca", "client", "DNS:client")
        port, tls_port = free_port(), free_port()
        cmd = ["taskset", "-c", args.cpus, args.server, "--port", str(port), "--bind", "127.0.0.1",
               "--dir", tmp, "--server-threads", str(args.threads), "--min-clients-per-thread", "1",
               "--maxclients", "1000", "--tls-port", str(tls_port), "--tls-cert-file", str(d / "server.crt"),
               "--tls-key-file", str(d / "server.key"), "--tls-ca-cert-file", str(d / "ca.crt")]
        proc = subprocess.Popen(cmd, stdout=open(d / "out", "w"), stderr=subprocess.STDOUT)
        try:
            wait_ready(port)
            ctx = ssl.create_default_context(cafile=str(d / "ca.crt"))
            ctx.load_cert_chain(str(d / "client.crt"), str(d / "client.key"))
            failed = False
            times = {"tcp": [], "tls": []}
            # Alternating rounds, so that neither side alone pays for warming up.
            for _ in range(args.rounds):
                for name, p, c in (("tcp", port, None), ("tls", tls_port, ctx)):
                    start = time.monotonic()
                    wrong, lost = asyncio.run(run_all(p, c, args.clients, args.commands, args.pipeline))
                    times[name].append(time.monotonic() - start)
                    print("%s: %d clients x %d commands, pipeline %d: %.2f s, %d wrong replies, %d connections lost%s"
                          % (name, args.clients, args.commands, args.pipeline, times[name][-1], wrong, len(lost),
                             (" (first: %r)" % lost[0]) if lost else ""))
                    failed = failed or wrong > 0 or bool(lost)
            tcp, tls = sorted(times["tcp"])[len(times["tcp"]) // 2], sorted(times["tls"])[len(times["tls"]) // 2]
            print("median: tcp %.2f s, tls %.2f s, tls / tcp time: %.2f" % (tcp, tls, tls / tcp))
        finally:
            proc.send_signal(signal.SIGTERM)
            try:
                rc = proc.wait(timeout=60)
            except subprocess.TimeoutExpired:
                proc.kill()
                rc = "killed"
        if rc != 0:
            print("bench-tls: the server ended with %s; its output:\n%s" % (rc, (d / "out").read_text()[-4000:]))
            failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
