"""Replies while other work takes the cores: a busy loop on every CPU preempts the server's
threads anywhere, in a command, in a hand-off of the global lock, between a transaction's
commands. Each client's replies must still be what running its own commands one after another
predicts, its commands must run in the order it sent them, and commands of different clients
must still exclude one another. Correctness only: nothing here is timed.

The busy loops are our own processes, one pinned to each CPU this test may use; each ends when
the test ends it, when the test process is gone, or after a bound of its own."""

import contextlib
import os
import random
import re
import subprocess
import sys
import threading

import pytest

from conftest import TIME_SCALE
from qspclient import ReplyError

CLIENTS = 6
STEPS = 400  # round trips per client: the workload is bounded by count, never by time
KEYS = 10  # per client: two for each kind of command, which now and then takes any other

BUSY_LOOP = r"""
import os, sys, time
cpu, parent, end = int(sys.argv[1]), int(sys.argv[2]), time.monotonic() + float(sys.argv[3])
os.sched_setaffinity(0, {cpu})
print("spinning", flush=True)
n = 0
while True:
    n += 1
    if n % 200000 == 0 and (os.getppid() != parent or time.monotonic() > end):
        break
"""


@contextlib.contextmanager
def busy_loops():
    """A busy loop on each CPU for the length of the block; they are ended whatever happens."""
    loops = []
    try:
        for cpu in sorted(os.sched_getaffinity(0)):
            loops.append(subprocess.Popen(
                [sys.executable, "-c", BUSY_LOOP, str(cpu), str(os.getpid()), str(900 * TIME_SCALE)],
                stdout=subprocess.PIPE, stdin=subprocess.DEVNULL))
        for p in loops:
            assert p.stdout.readline() == b"spinning\n", "a busy loop did not start"
        yield len(loops)
    finally:
        for p in loops:
            p.kill()
        for p in loops:
            p.wait()
            p.stdout.close()


class Err:
    """An expected error reply, by its code word."""

    def __init__(self, code):
        self.code = code

    def __repr__(self):
        return "Err(%s)" % self.code


WRONGTYPE = Err("WRONGTYPE")
NOT_INTEGER = Err("ERR")
INTEGER = re.compile(rb"-?[1-9][0-9]*|0")


def is_integer(reply):
    return type(reply) is int


def matches(expected, got):
    if isinstance(expected, Err):
        return isinstance(got, ReplyError) and got.code == expected.code
    if callable(expected):
        return expected(got)
    if isinstance(expected, list):
        return isinstance(got, list) and len(got) == len(expected) and all(map(matches, expected, got))
    return type(got) is not ReplyError and got == expected


class Model:
    """What one client's keys hold, and the reply each command on them gets: each key is None
    (absent), bytes (a string), a list, a dict (a hash) or a set."""

    def __init__(self):
        self.data = {}

    def typed(self, key, kind):
        """The key's value when absent (None) or of that kind; WRONGTYPE otherwise."""
        value = self.data.get(key)
        return value if value is None or isinstance(value, kind) else WRONGTYPE

    def copy_of(self, key, kind):
        """A copy of the key's aggregate of that kind (empty when absent), or WRONGTYPE."""
        value = self.typed(key, kind)
        return value if value is WRONGTYPE else kind(value or ())

    def store(self, key, value):
        if value:
            self.data[key] = value
        else:
            self.data.pop(key, None)  # an aggregate left empty is deleted

    def incr(self, key, by):
        value = self.typed(key, bytes)
        if value is WRONGTYPE:
            return value
        if value is not None and not INTEGER.fullmatch(value):
            return NOT_INTEGER
        n = int(value or 0) + by
        self.data[key] = str(n).encode()
        return n

    def apply(self, cmd, *args):
        key = args[0]
        d = self.data
        if cmd == "SET":
            d[key] = args[1]
            return "OK"
        if cmd == "GET":
            return self.typed(key, bytes)
        if cmd == "INCR":
            return self.incr(key, 1)
        if cmd == "INCRBY":
            return self.incr(key, int(args[1]))
        if cmd == "APPEND":
            value = self.typed(key, bytes)
            if value is WRONGTYPE:
                return value
            d[key] = (value or b"") + args[1]
            return len(d[key])
        if cmd == "DEL":
            return sum(d.pop(k, None) is not None for k in args)
        if cmd == "EXISTS":
            return sum(k in d for k in args)
        if cmd == "TYPE":
            kinds = {bytes: "string", list: "list", dict: "hash", set: "set"}
            return kinds[type(d[key])] if key in d else "none"
        if cmd == "MSET":
            for k, v in zip(args[::2], args[1::2]):
                d[k] = v
            return "OK"
        if cmd == "MGET":
            return [d[k] if isinstance(d.get(k), bytes) else None for k in args]
        if cmd in ("LPUSH", "RPUSH", "LPOP", "LRANGE", "LLEN"):
            items = self.copy_of(key, list)
            if items is WRONGTYPE:
                return items
            if cmd == "LPUSH":
                items[:0] = reversed(args[1:])
                reply = len(items)
            elif cmd == "RPUSH":
                items += args[1:]
                reply = len(items)
            elif cmd == "LPOP":
                reply = items.pop(0) if items else None
            elif cmd == "LRANGE":
                return items
            else:
                return len(items)
            self.store(key, items)
            return reply
        if cmd in ("HSET", "HGET", "HINCRBY", "HLEN"):
            fields = self.copy_of(key, dict)
            if fields is WRONGTYPE:
                return fields
            if cmd == "HGET":
                return fields.get(args[1])
            if cmd == "HLEN":
                return len(fields)
            if cmd == "HSET":
                pairs = dict(zip(args[1::2], args[2::2]))
                reply = sum(f not in fields for f in pairs)
                fields.update(pairs)
            else:
                old = fields.get(args[1], b"0")
                if not INTEGER.fullmatch(old):
                    return NOT_INTEGER
                reply = int(old) + int(args[2])
                fields[args[1]] = str(reply).encode()
            self.store(key, fields)
            return reply
        if cmd in ("SADD", "SREM", "SCARD", "SISMEMBER"):
            members = self.copy_of(key, set)
            if members is WRONGTYPE:
                return members
            if cmd == "SCARD":
                return len(members)
            if cmd == "SISMEMBER":
                return int(args[1] in members)
            if cmd == "SADD":
                reply = len(set(args[1:]) - members)
                members |= set(args[1:])
            else:
                reply = len(set(args[1:]) & members)
                members -= set(args[1:])
            self.store(key, members)
            return reply
        raise ValueError("the model has no " + cmd)


def random_command(rng, keys):
    """A command on one of keys: mostly one of its kind's own, now and then any (a wrong type)."""
    kind = rng.randrange(5)

    def pick():
        return keys[kind * 2 + rng.randrange(2)] if rng.random() < 0.95 else rng.choice(keys)

    k, other = pick(), pick()
    word = rng.choice([b"a", b"b", b"c", b"d"])
    number = str(rng.randint(-20, 20)).encode()
    return rng.choice([
        [("SET", k, number), ("SET", k, b"v" + word), ("GET", k), ("INCR", k), ("INCRBY", k, number),
         ("APPEND", k, word), ("MSET", k, number, other, b"v" + word), ("MGET", k, other, other)],
        [("LPUSH", k, word, number), ("RPUSH", k, word), ("LPOP", k), ("LRANGE", k, 0, -1), ("LLEN", k)],
        [("HSET", k, word, number), ("HSET", k, word, b"v", b"z", number), ("HGET", k, word),
         ("HINCRBY", k, word, number), ("HLEN", k)],
        [("SADD", k, word, b"z"), ("SREM", k, word), ("SCARD", k), ("SISMEMBER", k, word)],
        [("DEL", k), ("DEL", k, other), ("EXISTS", k, other), ("TYPE", k)],
    ][kind])


class Workload:
    """One client's share: commands on its own keys, sent one at a time, pipelined or in a
    transaction, each reply checked against its Model; and its share of the keys every client
    touches, whose replies are gathered for the checks across clients."""

    def __init__(self, conn, index):
        self.conn = conn
        self.index = index
        self.rng = random.Random(1000 + index)
        self.keys = ["c%d:k%d" % (index, i) for i in range(KEYS)]
        self.model = Model()
        self.counter_replies = []  # INCR shared:counter
        self.pair_replies = []  # MULTI INCR shared:a INCR shared:b EXEC
        self.log_lengths = []  # RPUSH shared:log, in the order sent
        self.logged = 0

    def check(self, step, sent, expected, got):
        assert matches(expected, got), (
            "client %d, step %d: %r replied %r, expected %r" % (self.index, step, sent, got, expected))

    def own(self):
        """(command, expected reply, None) on the client's own keys."""
        cmd = random_command(self.rng, self.keys)
        return cmd, self.model.apply(*cmd), None

    def shared(self):
        """(command, a check of its reply, where the reply goes) on the keys every client touches."""
        if self.rng.random() < 0.5:
            return ("INCR", "shared:counter"), is_integer, self.counter_replies
        self.logged += 1
        return ("RPUSH", "shared:log", "%d:%d" % (self.index, self.logged)), is_integer, self.log_lengths

    def step(self, step):
        mode = self.rng.random()
        if mode < 0.4:
            batch = [self.own()]
        elif mode < 0.7:
            batch = [self.own() if self.rng.random() < 0.8 else self.shared()
                     for _ in range(self.rng.randint(2, 12))]
        elif mode < 0.9:
            self.transaction(step, [self.own() for _ in range(self.rng.randint(1, 6))])
            return
        else:
            self.transaction(step, None)
            return
        for cmd, _, _ in batch:
            self.conn.send_command(*cmd)
        for cmd, expected, sink in batch:
            got = self.conn.read_response()
            self.check(step, cmd, expected, got)
            if sink is not None:
                sink.append(got)

    def transaction(self, step, queued):
        """MULTI, the queued commands, EXEC; None queues the increments of the shared pair."""
        pair = queued is None
        if pair:
            queued = [(("INCR", "shared:a"), None, None), (("INCR", "shared:b"), None, None)]
        cmds = [("MULTI",)] + [cmd for cmd, _, _ in queued] + [("EXEC",)]
        for cmd in cmds:
            self.conn.send_command(*cmd)
        self.check(step, cmds[0], "OK", self.conn.read_response())
        for cmd in cmds[1:-1]:
            self.check(step, cmd, "QUEUED", self.conn.read_response())
        got = self.conn.read_response()
        if pair:  # both counters move together
            self.check(step, cmds, lambda r: isinstance(r, list) and len(r) == 2 and r[0] == r[1], got)
            self.pair_replies.append(got[0])
        else:
            self.check(step, cmds, [expected for _, expected, _ in queued], got)

    def run(self):
        for step in range(STEPS):
            self.step(step)

    def check_keys(self):
        """What the client's keys hold at the end, read back one by one."""
        for key in self.keys:
            want = self.model.data.get(key)
            if want is None:
                assert self.conn.execute("EXISTS", key) == 0, key
            elif isinstance(want, bytes):
                assert self.conn.execute("GET", key) == want, key
            elif isinstance(want, list):
                assert self.conn.execute("LRANGE", key, 0, -1) == want, key
            elif isinstance(want, dict):
                flat = self.conn.execute("HGETALL", key)
                assert dict(zip(flat[::2], flat[1::2])) == want, key
            else:
                assert set(self.conn.execute("SMEMBERS", key)) == want, key


def run_clients(workloads):
    failures = []

    def run(w):
        try:
            w.run()
        except BaseException as e:  # reported below, with the client's own message
            failures.append(e)

    threads = [threading.Thread(target=run, args=(w,)) for w in workloads]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if failures:
        raise failures[0]


@pytest.mark.parametrize("async_reads", [False, True], ids=["locked-reads", "async-reads"])
def test_mixed_workload_replies_under_cpu_contention(start_server, async_reads):
    # testmode lets every read take the lock-free path, not only those that meet a held lock.
    srv = start_server(server_threads=4, min_clients_per_thread=1, enable_async_commands=async_reads,
                       testmode=async_reads)
    workloads = [Workload(srv.client(), i) for i in range(CLIENTS)]
    with busy_loops():
        run_clients(workloads)
        for w in workloads:
            w.check_keys()

    c = srv.client()
    # Every INCR of the shared counter saw a value of its own: none was lost or seen twice.
    counts = sorted(n for w in workloads for n in w.counter_replies)
    assert counts == list(range(1, len(counts) + 1))
    assert c.execute("GET", "shared:counter") == (str(len(counts)).encode() if counts else None)
    # The transactions on the pair were never interleaved: each saw its own pair of values.
    pairs = sorted(n for w in workloads for n in w.pair_replies)
    assert pairs == list(range(1, len(pairs) + 1))
    # The shared log grew by one with each RPUSH, and holds each client's entries in the order
    # that client sent them.
    lengths = sorted(n for w in workloads for n in w.log_lengths)
    assert lengths == list(range(1, len(lengths) + 1))
    entries = c.execute("LRANGE", "shared:log", 0, -1)
    for w in workloads:
        mine = [e for e in entries if e.startswith(b"%d:" % w.index)]
        assert mine == [b"%d:%d" % (w.index, n) for n in range(1, w.logged + 1)]
