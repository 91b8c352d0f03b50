"""Reads from MVCC snapshots, seen from clients: with several server threads and
asynchronous commands on, GET and MGET may answer from a thread's snapshot without the
global lock, KEYS walks a snapshot on a background worker and a SCAN with a large COUNT
goes through the asynchronous command path. None of that may hand a client a value older
than its own last write, or lose or invent keys; and while a monitor listens, every command
reaches it. Under the thread sanitizer these tests also check that the lock-free reads
share nothing unguarded with what runs beside them."""

import socket
import threading
import time

import pytest

from qspclient import Status, encode_command

DEADLINE = 10.0
THREADS = 4


@pytest.fixture(params=[False, True], ids=["contention", "testmode"])
def srv(request, start_server):
    # Test mode takes the lock-free read path at every read, not only under contention.
    return start_server(server_threads=THREADS, enable_async_commands=True, min_clients_per_thread=1,
                        testmode=request.param)


def pipeline(c, *commands):
    """Sends the commands in one write and returns their replies in order."""
    c.send_raw(b"".join(encode_command(*cmd) for cmd in commands))
    return [c.read_response() for _ in commands]


def run_clients(n, body):
    """Runs body(index) on n threads; re-raises the first failure."""
    errors = []

    def wrap(i):
        try:
            body(i)
        except BaseException as e:  # noqa: B902 - handed back to the test thread
            errors.append(e)

    threads = [threading.Thread(target=wrap, args=(i,)) for i in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(DEADLINE * 3)
        assert not t.is_alive(), "a client thread did not finish"
    if errors:
        raise errors[0]


def test_clients_always_read_their_own_latest_write(srv):
    rounds = 150
    shared = srv.client()
    shared.execute("SET", "shared", "0")

    def body(i):
        c = srv.client()
        key, counter = "key:%d" % i, "counter:%d" % i
        for r in range(rounds):
            value = "%d:%d" % (i, r)
            replies = pipeline(c, ("SET", key, value), ("GET", key), ("MGET", key, "shared", counter),
                               ("INCR", counter), ("GET", counter), ("SET", "shared", value))
            assert replies[0] == Status("OK")
            assert replies[1] == value.encode()
            assert replies[2][0] == value.encode()
            assert replies[2][2] == (str(r).encode() if r else None)
            assert replies[3] == r + 1
            assert replies[4] == str(r + 1).encode()

    run_clients(12, body)
    c = srv.client()
    assert c.execute("MGET", *["key:%d" % i for i in range(12)]) == [
        ("%d:%d" % (i, rounds - 1)).encode() for i in range(12)]


def info_fields(c, section):
    return dict(line.split(":", 1) for line in c.execute("INFO", section).decode().split("\r\n")
                if ":" in line)


def test_reads_beside_monitors_loglevel_changes_and_info(srv):
    # Readers that write first take the locked path and touch the values' clocks, while
    # the others read the same values from snapshots; a monitor comes and goes, the log
    # level flips and INFO reads the counters the readers move.
    rounds, readers, min_monitors = 60, 6, 3
    values = {"k%d" % j: "value-%d" % j for j in range(4)}
    pipeline(srv.client(), *[("SET", k, v) for k, v in values.items()])
    done = threading.Event()
    readers_left = [readers]
    lock = threading.Lock()

    def reader(i):
        c = srv.client()
        for r in range(rounds):
            replies = pipeline(c, ("SET", "own:%d" % i, r), ("GET", "k%d" % (r % 4)), ("MGET", *values))
            assert replies[1] == values["k%d" % (r % 4)].encode()
            assert replies[2] == [v.encode() for v in values.values()]
            assert pipeline(c, ("MGET", *values), ("GET", "k0")) == [replies[2], b"value-0"]

    def admin():
        c = srv.client()
        processed = 0
        while True:
            for level in ("verbose", "notice"):
                assert c.execute("CONFIG", "SET", "loglevel", level) == Status("OK")
            stats = info_fields(c, "stats")
            assert int(stats["total_commands_processed"]) >= processed
            processed = int(stats["total_commands_processed"])
            assert float(stats["avg_lock_contention"]) >= 0
            if done.is_set():
                return

    def monitor():
        probe = srv.client()
        n = 0
        while n < min_monitors or not done.is_set():
            m = srv.client()
            assert m.execute("MONITOR") == Status("OK")
            # A read sent after MONITOR answered is fed to it, not run where no monitor sees it.
            want = '"GET" "probe:%d"' % n
            assert probe.execute("GET", "probe:%d" % n) is None
            deadline = time.monotonic() + DEADLINE
            try:
                while want not in m.read_response(timeout=max(deadline - time.monotonic(), 0.01)):
                    pass
            except TimeoutError:
                pytest.fail("the monitor never saw GET probe:%d" % n)
            m.close()
            n += 1

    def body(i):
        if i == 0:
            admin()
        elif i == 1:
            monitor()
        else:
            try:
                reader(i)
            finally:
                with lock:
                    readers_left[0] -= 1
                    if readers_left[0] == 0:
                        done.set()

    run_clients(2 + readers, body)
    assert srv.client().execute("CONFIG", "GET", "loglevel") == [b"loglevel", b"notice"]


def scan_all(c, count):
    keys, cursor, steps = [], b"0", 0
    while True:
        cursor, batch = c.execute("SCAN", cursor, "COUNT", count)
        keys += batch
        steps += 1
        assert steps < 10000, "the scan did not end"
        if cursor == b"0":
            return keys


def test_keys_and_large_scans_return_exactly_the_keys_present_while_others_write(srv):
    c = srv.client()
    present = {("stable:%d" % i).encode() for i in range(3000)}
    for chunk in range(0, 3000, 500):
        pipeline(c, *[("SET", "stable:%d" % i, "v") for i in range(chunk, chunk + 500)])
    stop = threading.Event()

    def writer(i):
        w = srv.client()
        n = 0
        while not stop.is_set():
            pipeline(w, ("SET", "churn:%d:%d" % (i, n), "x"), ("DEL", "churn:%d:%d" % (i, n - 1)),
                     ("SET", "stable:%d" % (n % 3000), "w"))
            n += 1

    writers = [threading.Thread(target=writer, args=(i,)) for i in range(3)]
    for t in writers:
        t.start()
    try:
        for _ in range(5):
            listed = c.execute("KEYS", "stable:*")
            assert len(listed) == len(set(listed))
            assert set(listed) == present
            assert set(k for k in scan_all(c, 1000) if k.startswith(b"stable:")) == present
            # A pattern and a type go to the asynchronous scan too.
            cursor, batch = b"0", []
            while True:
                cursor, part = c.execute("SCAN", cursor, "COUNT", 1000, "MATCH", "stable:1*", "TYPE", "string")
                batch += part
                if cursor == b"0":
                    break
            assert set(batch) == {k for k in present if k.startswith(b"stable:1")}
    finally:
        stop.set()
        for t in writers:
            t.join(DEADLINE)
    assert c.execute("DBSIZE") == 3000 + sum(1 for k in c.execute("KEYS", "churn:*"))


def test_keys_and_async_scan_keep_their_place_in_a_pipeline(srv):
    c = srv.client()
    pipeline(c, *[("SET", "p:%d" % i, "v") for i in range(200)])
    replies = pipeline(c, ("KEYS", "p:1?"), ("PING",), ("SCAN", "0", "COUNT", "500"), ("GET", "p:1"))
    assert sorted(replies[0]) == sorted(("p:1%d" % i).encode() for i in range(10))
    assert replies[1] == Status("PONG")
    assert replies[2][0] == b"0" and len(replies[2][1]) == 200
    assert replies[3] == b"v"


def connected_clients(c):
    for line in c.execute("INFO", "clients").split(b"\r\n"):
        if line.startswith(b"connected_clients:"):
            return int(line.split(b":")[1])
    raise AssertionError("INFO has no connected_clients")


def test_a_client_leaving_while_its_keys_runs_does_not_bring_the_server_down(srv):
    c = srv.client()
    for chunk in range(0, 50000, 5000):
        pipeline(c, *[("SET", "many:%d" % i, "v") for i in range(chunk, chunk + 5000)])
    for _ in range(10):
        s = socket.create_connection((srv.host, srv.port))
        s.sendall(b"*2\r\n$4\r\nKEYS\r\n$1\r\n*\r\n")
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
        s.close()
    probe = srv.client()
    deadline = time.monotonic() + DEADLINE
    while connected_clients(probe) != 2:
        assert time.monotonic() < deadline, "the closed clients were never freed"
        time.sleep(0.01)
    assert probe.execute("PING") == Status("PONG")
    assert len(probe.execute("KEYS", "many:1*")) == 11111


def test_reads_from_snapshots_count_as_keyspace_hits_and_misses(start_server):
    # Test mode sends every GET and MGET down the lock-free path; INFO must count them as
    # it counts reads under the lock.
    srv = start_server(server_threads=2, enable_async_commands=True, testmode=True)
    c = srv.client()
    stats = lambda: info_fields(c, "stats")
    assert c.execute("SET", "present", "1") == Status("OK")
    replies = pipeline(c, *[("GET", "present")] * 3, ("GET", "m1"), ("GET", "m2"), ("MGET", "present", "m3"))
    assert replies == [b"1"] * 3 + [None, None, [b"1", None]]
    assert (stats()["keyspace_hits"], stats()["keyspace_misses"]) == ("4", "3")
    assert c.execute("CONFIG", "RESETSTAT") == Status("OK")
    assert (stats()["keyspace_hits"], stats()["keyspace_misses"]) == ("0", "0")
    assert c.execute("GET", "present") == b"1"
    assert (stats()["keyspace_hits"], stats()["keyspace_misses"]) == ("1", "0")


def test_a_key_miss_is_notified_when_every_read_could_go_off_the_lock(start_server):
    # Publishing needs the lock: with key misses notified, a GET must not run on a snapshot.
    srv = start_server(server_threads=2, enable_async_commands=True, testmode=True, notify_keyspace_events="Em")
    sub = srv.client()
    assert sub.execute("SUBSCRIBE", "__keyevent@0__:keymiss") == [b"subscribe", b"__keyevent@0__:keymiss", 1]
    c = srv.client()
    for n in range(3):
        assert c.execute("GET", "missing:%d" % n) is None
        assert sub.read_reply() == [b"message", b"__keyevent@0__:keymiss", b"missing:%d" % n]


def test_a_new_client_never_reads_older_than_its_connection(start_server):
    # Each thread keeps a snapshot for later reads; a client that connects after a write
    # must not be answered from one made before it, whichever thread it lands on.
    srv = start_server(server_threads=2, enable_async_commands=True, testmode=True)
    for round_ in range(5):
        old, new = b"old-%d" % round_, b"new-%d" % round_
        assert srv.client().execute("SET", "k", old) == Status("OK")
        for _ in range(4):  # warms a snapshot holding the old value on each thread
            assert srv.client().execute("GET", "k") == old
        assert srv.client().execute("SET", "k", new) == Status("OK")
        for _ in range(4):
            assert srv.client().execute("GET", "k") == new


def count_down(n, event):
    """A callable that sets event on its nth call, from any thread."""
    lock = threading.Lock()
    left = [n]

    def down():
        with lock:
            left[0] -= 1
            if left[0] == 0:
                event.set()

    return down


def test_a_clients_reads_of_a_counter_never_go_back_while_other_threads_increment_it(srv):
    writers, readers, batches, batch = 3, 2, 40, 50
    srv.client().execute("SET", "counter", "0")
    writes_done = threading.Event()
    writer_done = count_down(writers, writes_done)
    own_incrs = [0] * readers

    def body(i):
        cl = srv.client()
        if i < writers:
            try:
                for _ in range(batches):
                    pipeline(cl, *[("INCR", "counter")] * batch)
            finally:
                writer_done()
            return
        last, rounds = 0, 0
        while not writes_done.is_set() or rounds < 20:
            # Reads off the lock and under it (after the PING) in one go, and now and then a
            # write of the reader's own that the reads after it must not fall behind.
            commands = [("GET", "counter"), ("MGET", "other", "counter"), ("PING",), ("GET", "counter")]
            if rounds % 5 == 0:
                commands.insert(0, ("INCR", "counter"))
                own_incrs[i - writers] += 1
            for reply in pipeline(cl, *commands):
                if reply == Status("PONG"):
                    continue
                value = int(reply[1] if isinstance(reply, list) else reply)
                assert value >= last, "read %d after %d" % (value, last)
                last = value
            rounds += 1

    run_clients(writers + readers, body)
    # Writes acknowledged before a client connects are all there for it.
    assert srv.client().execute("GET", "counter") == str(writers * batches * batch + sum(own_incrs)).encode()


@pytest.mark.parametrize("testmode", [False, True], ids=["contention", "testmode"])
def test_a_read_after_writes_stop_for_longer_than_the_slip_returns_the_last_value(start_server, testmode):
    slip = 0.05
    srv = start_server(server_threads=THREADS, enable_async_commands=True, min_clients_per_thread=1,
                       testmode=testmode, max_snapshot_slip=int(slip * 1000))
    readers = [srv.client() for _ in range(THREADS)]
    writers, batches, batch = 2, 40, 50
    writes_done = threading.Event()
    writer_done = count_down(writers, writes_done)

    def body(i):
        if i < writers:
            try:
                w = srv.client()
                for _ in range(batches):
                    pipeline(w, *[("INCR", "counter")] * batch)
            finally:
                writer_done()
            return
        # The readers keep their threads' snapshots in use while the counter moves.
        r = readers[i - writers]
        while not writes_done.is_set():
            pipeline(r, ("GET", "counter"), ("MGET", "counter"))

    run_clients(writers + len(readers), body)
    total = str(writers * batches * batch).encode()
    # No command runs now: only the clock moves on, past the slip.
    quiet_until = time.monotonic() + 3 * slip
    while time.monotonic() < quiet_until:
        time.sleep(slip / 5)
    for r in readers:
        assert pipeline(r, ("GET", "counter"), ("MGET", "counter")) == [total, [total]]
