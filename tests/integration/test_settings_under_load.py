"""Settings changed by CONFIG SET while other server threads serve clients: the threads that
read a setting without the global lock (reply writing, SCAN on a work-queue worker) must read
it as the store writes it. The thread-sanitizer run reports any read that is not."""

import threading

import pytest

from conftest import wait_for


def run_beside(work, change, rounds):
    """Runs work() on four threads until change(i) has run for i in range(rounds)."""
    done = threading.Event()
    failures = []

    def loop():
        try:
            while not done.is_set():
                work()
        except Exception as e:  # reported below
            failures.append(e)

    threads = [threading.Thread(target=loop) for _ in range(4)]
    for t in threads:
        t.start()
    try:
        for i in range(rounds):
            change(i)
    finally:
        done.set()
        for t in threads:
            t.join()
    assert failures == []


@pytest.fixture
def srv(start_server):
    return start_server(server_threads=4, min_clients_per_thread=1, enable_async_commands=True)


def test_appendfsync_changes_beside_writers(srv):
    admin = srv.client()
    admin.execute("CONFIG", "SET", "appendonly", "yes")
    wait_for(lambda: b"aof_rewrite_in_progress:0" in admin.execute("INFO", "persistence")
             and b"aof_enabled:1" in admin.execute("INFO", "persistence"), "the append-only file on")
    writers = threading.local()

    def write():
        if not hasattr(writers, "c"):
            writers.c = srv.client()
        p = writers.c.pipeline()
        for i in range(50):
            p("SET", "k%d" % i, i)
        assert set(p.execute()) == {"OK"}

    policies = ["always", "everysec", "no"]
    run_beside(write, lambda i: admin.execute("CONFIG", "SET", "appendfsync", policies[i % 3]), 60)
    assert admin.execute("GET", "k49") == b"49"


def test_maxmemory_policy_changes_beside_scans(srv):
    admin = srv.client()
    p = admin.pipeline()
    for i in range(2000):
        p("SET", "key:%d" % i, i)
    p.execute()
    scanners = threading.local()

    def scan():
        if not hasattr(scanners, "c"):
            scanners.c = srv.client()
        cursor, seen = b"0", set()
        while True:
            cursor, keys = scanners.c.execute("SCAN", cursor, "COUNT", 500)
            seen.update(keys)
            if cursor == b"0":
                break
        assert len(seen) == 2000

    policies = ["allkeys-lfu", "allkeys-lru", "volatile-lfu", "noeviction"]
    run_beside(scan, lambda i: admin.execute("CONFIG", "SET", "maxmemory-policy", policies[i % 4]), 60)
