"""Loading a snapshot with the load worker (multithread-load-enabled yes): a large data set
comes back with the digest it was saved with, and a damaged file still ends the start-up with
status 1 and the loader's message, the worker stopped cleanly first."""

import os
import subprocess
import threading

import pytest

from conftest import TIME_SCALE, free_port, server_binary, wait_for
from qspclient import Status

OK = Status("OK")
# Small under the sanitizers, which run with a larger time scale.
KEYS = int(200000 // TIME_SCALE)


def saved_data_set(start_server):
    """A server holding KEYS strings in database 0 and keys of the other types in database 3,
    saved and stopped. Returns it and the digest of its data."""
    srv = start_server(save="")
    c = srv.client()
    assert c.execute("DEBUG", "POPULATE", str(KEYS)) == OK
    c.execute("SELECT", "3")
    for i in range(300):
        c.execute("RPUSH", "list:%d" % i, "a", str(i))
        c.execute("HSET", "hash:%d" % i, "f", str(i))
        c.execute("ZADD", "zset:%d" % i, str(i), "m")
        c.execute("SADD", "set:%d" % i, "x", "y%d" % i)
        c.execute("SET", "ttl:%d" % i, "v", "PX", "3600000")
    digest = c.execute("DEBUG", "DIGEST")
    assert c.execute("SAVE") == OK
    srv.stop()
    return srv, digest


def test_a_large_snapshot_loads_through_the_worker_with_its_digest(start_server):
    srv, before = saved_data_set(start_server)
    srv2 = start_server(dir=srv.directives["dir"], save="", multithread_load_enabled="yes")
    c = srv2.client()
    assert c.execute("DEBUG", "DIGEST") == before
    assert c.execute("DBSIZE") == KEYS
    c.execute("SELECT", "3")
    assert c.execute("DBSIZE") == 1500
    assert 0 < c.execute("PTTL", "ttl:7") <= 3600000
    assert "Done loading QDB, keys loaded: %d, keys expired: 0." % (KEYS + 1500) in srv2.log()

    # And once more through DEBUG RELOAD, which saves and loads the same data again.
    assert c.execute("DEBUG", "RELOAD") == OK
    assert c.execute("DEBUG", "DIGEST") == before


def threads_of(srv):
    """The server's own threads: the allocator starts background threads of its own, for
    new threads' arenas, that stay."""
    count = 0
    for tid in os.listdir("/proc/%d/task" % srv.process.pid):
        try:
            with open("/proc/%d/task/%s/comm" % (srv.process.pid, tid)) as f:
                count += not f.read().startswith("jemalloc")
        except (FileNotFoundError, ProcessLookupError):  # the thread ended meanwhile
            pass
    return count


@pytest.mark.parametrize("multithread_load, extra", [("yes", 1), ("no", 0)])
def test_the_worker_thread_runs_for_the_load_only(start_server, multithread_load, extra):
    # About 2 s of load (10 ms a key), long enough to see every thread the load has.
    srv = start_server(save="", multithread_load_enabled=multithread_load, key_load_delay=10000)
    c = srv.client()
    # The first server thread answers while the main thread may still be starting the others,
    # the last threads start-up makes: each logs its start as the first thing it does.
    threads = int(c.execute("INFO", "cpu").decode().split("server_threads:")[1].split()[0])
    wait_for(lambda: all("Thread %d alive." % i in srv.log() for i in range(threads)),
             what="every server thread to start")
    for i in range(200):
        c.execute("SET", "k%d" % i, "v")
    before = threads_of(srv)
    most = [before]
    reloaded = []
    reloader = threading.Thread(target=lambda: reloaded.append(srv.client().execute("DEBUG", "RELOAD")))
    reloader.start()
    try:
        while reloader.is_alive():
            most[0] = max(most[0], threads_of(srv))
    finally:
        reloader.join()
    assert reloaded == [OK]
    assert most[0] == before + extra
    wait_for(lambda: threads_of(srv) == before, what="the worker to be joined")
    assert c.execute("DBSIZE") == 200


def unknown_type_late(data):
    # The type byte of a key near the end, where the worker still has keys to insert.
    pos = data.find(b"key:", len(data) * 4 // 5)
    while not (data[pos - 2] == 0 and data[pos - 1] < 64):
        pos = data.find(b"key:", pos + 1)
    return data[:pos - 2] + bytes([200]) + data[pos - 1:]


def flipped_bit(data):
    # Inside a value's text, where only the checksum can see it.
    pos = data.find(b"value:", len(data) // 2)
    return data[:pos] + bytes([data[pos] ^ 0x01]) + data[pos + 1:]


def cut_short(data):
    return data[:len(data) * 2 // 3]


@pytest.mark.parametrize("damage, message", [
    pytest.param(unknown_type_late, "Unknown QDB encoding type 200", id="unknown-type"),
    pytest.param(flipped_bit, "Wrong QDB checksum", id="checksum"),
    pytest.param(cut_short, "Short read or OOM loading DB. Unrecoverable error, aborting now.", id="cut-short"),
])
def test_a_damaged_snapshot_with_the_worker_on_ends_the_start_up_with_status_1(start_server, tmp_path, damage,
                                                                             message):
    srv, _ = saved_data_set(start_server)
    directory = srv.directives["dir"]
    path = os.path.join(directory, "dump.qdb")
    with open(path, "rb") as f:
        data = f.read()
    with open(path, "wb") as f:
        f.write(damage(data))
    log = os.path.join(str(tmp_path), "server.log")
    proc = subprocess.run([server_binary(), "--port", str(free_port()), "--bind", "127.0.0.1", "--dir", directory,
                           "--logfile", log, "--multithread-load-enabled", "yes"],
                          capture_output=True, timeout=120 * TIME_SCALE)
    text = open(log).read()
    assert proc.returncode == 1, text
    assert message in text
    assert "Done loading QDB" not in text
    # Stopped on its own terms: no crash report, no sanitizer report from the worker.
    assert "crashed by signal" not in text
    assert b"Sanitizer" not in proc.stderr, proc.stderr.decode(errors="replace")
