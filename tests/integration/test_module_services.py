"""The small module services: context flags, replica-traffic avoidance, memory ratio, random
bytes, time, version, logging, latency samples, publishing and assertions."""

import signal
import time

import pytest

from conftest import free_port, persistence, wait_for
from qspclient import Status
from test_diagnostics import assert_in_order, crash
from test_modules import module_path

LUA, MULTI, MASTER, SLAVE, READONLY = 0x1, 0x2, 0x4, 0x8, 0x10
AOF, QDB, MAXMEMORY, EVICT, OOM, OOM_WARNING = 0x40, 0x80, 0x100, 0x200, 0x400, 0x800
STALE, CONNECTING, TRANSFERRING, ONLINE = 0x4000, 0x8000, 0x10000, 0x20000
CLUSTER = 0x20


@pytest.fixture
def srv(start_server, threads):
    return start_server(server_threads=threads, loadmodule=module_path("services"))


@pytest.mark.parametrize("config,present,absent", [
    ([], MASTER, SLAVE | READONLY | MAXMEMORY | LUA | MULTI | OOM | CLUSTER),
    (["save", "900 1"], QDB, 0),
    (["save", ""], 0, QDB),
    (["appendonly", "yes"], AOF, 0),
    (["maxmemory", "1gb", "maxmemory-policy", "noeviction"], MAXMEMORY, EVICT | OOM | OOM_WARNING),
    (["maxmemory", "1gb", "maxmemory-policy", "allkeys-lru"], MAXMEMORY | EVICT, OOM),
    (["maxmemory", "1", "maxmemory-policy", "noeviction"], MAXMEMORY | OOM | OOM_WARNING, 0),
    (["replicaof", "127.0.0.1", "PORT"], SLAVE | READONLY | STALE | CONNECTING, MASTER),
])
def test_context_flags_follow_the_server_state(srv, config, present, absent):
    c = srv.client()
    for name, value in zip(config[0::2], config[1::2]):
        if name == "replicaof":
            # A master that is never there: the link stays in its connect states.
            port = str(free_port())
            assert c.execute("REPLICAOF", value, port) == Status("OK")
            continue
        assert c.execute("CONFIG", "SET", name, value) == Status("OK")
    flags = c.execute("services.flags")
    assert flags & present == present
    assert flags & absent == 0
    # Without a context only the thread and server bits remain, the same server bits.
    assert c.execute("services.flags", "nullctx") & present == present
    # The server cannot stop while its first rewrite is still writing the file.
    wait_for(lambda: persistence(c)["aof_rewrite_in_progress"] == "0", "the first rewrite done")


def test_context_flags_follow_the_replica_link_through_a_transfer(start_server, threads):
    # A socket transfer that takes 20 keys at 100 ms each: the replica's link stays in its
    # transfer state long enough to be seen there.
    master = start_server(server_threads=threads, repl_diskless_sync=True, repl_diskless_sync_delay=0,
                          qdb_key_save_delay=100000)
    mc = master.client()
    for i in range(20):
        mc.execute("SET", "k%d" % i, "v")
    replica = start_server(server_threads=threads, loadmodule=module_path("services"))
    c = replica.client()
    assert c.execute("REPLICAOF", "127.0.0.1", master.port) == Status("OK")
    wait_for(lambda: c.execute("services.flags") & TRANSFERRING, "the transfer state")
    assert c.execute("services.flags") & (ONLINE | CONNECTING) == 0
    wait_for(lambda: c.execute("services.flags") & ONLINE, "the link up", 60)
    assert c.execute("services.flags") & (TRANSFERRING | CONNECTING | STALE) == 0


def test_context_flags_inside_exec_and_a_script(srv):
    c = srv.client()
    assert c.execute("MULTI") == Status("OK")
    c.execute("services.flags")
    assert c.execute("EXEC")[0] & MULTI
    assert c.execute("EVAL", "return quarv.call('services.flags')", 0) & LUA
    assert c.execute("services.flags") & (MULTI | LUA) == 0
    assert c.execute("services.flagsall") == 0x3FFFFF


def test_avoid_replica_traffic_while_clients_are_paused(srv):
    c = srv.client()
    assert c.execute("services.avoid") == 0
    assert c.execute("CLIENT", "PAUSE", 100000, "WRITE") == Status("OK")
    assert c.execute("services.avoid") == 1
    assert c.execute("CLIENT", "UNPAUSE") == Status("OK")
    assert c.execute("services.avoid") == 0
    # A pause that has run out is lifted by the call itself.
    assert c.execute("CLIENT", "PAUSE", 1, "WRITE") == Status("OK")
    wait_for(lambda: c.execute("services.avoid") == 0, "the short pause ending")


def test_used_memory_ratio(srv):
    c = srv.client()
    assert c.execute("CONFIG", "SET", "maxmemory", "1gb") == Status("OK")
    used = int(c.execute("INFO", "memory").split(b"used_memory:")[1].split(b"\r\n")[0])
    ratio = float(c.execute("services.ratio"))
    assert 0 < ratio < 1
    assert ratio == pytest.approx(used / (1 << 30), rel=0.5)


def test_random_bytes_hex_time_and_version(srv):
    c = srv.client()
    a, b = c.execute("services.random", 32), c.execute("services.random", 32)
    assert len(a) == 32 and a != b
    hexed = c.execute("services.hex", 200)
    assert len(hexed) == 200 and set(hexed) <= set(b"0123456789abcdef") and len(set(hexed)) > 8
    now = time.time() * 1000
    assert abs(c.execute("services.ms") - now) < 60000
    assert c.execute("services.version") == 0xFFFFFF


@pytest.mark.parametrize("word,logged,mark", [
    ("WARNING", True, "#"),
    ("notice", True, "*"),
    ("verbose", False, None),
    ("debug", False, None),
    ("loud", False, None),
])
def test_log_levels(srv, word, logged, mark):
    c = srv.client()
    text = "services-log-%s" % word
    assert c.execute("services.log", word, text) == Status("OK")
    assert c.execute("CONFIG", "SET", "loglevel", "verbose") == Status("OK")
    marker = "services-log-after-%s" % word
    # A verbose line written after ours: once it is in the file ours is too.
    assert c.execute("services.log", "other", marker) == Status("OK")
    wait_for(lambda: marker in open(srv.logfile, errors="replace").read(), "the marker line")
    lines = [line for line in open(srv.logfile, errors="replace") if "<services> " + text in line]
    assert bool(lines) == logged
    if logged:
        assert " %s <services> %s" % (mark, text) in lines[0]


@pytest.mark.parametrize("threshold,sample,recorded", [(0, 1, True), (100, 99, False), (100, 100, True)])
def test_latency_samples_against_the_threshold(srv, threshold, sample, recorded):
    c = srv.client()
    assert c.execute("CONFIG", "SET", "latency-monitor-threshold", threshold) == Status("OK")
    assert c.execute("services.latency", "module-event", sample) == Status("OK")
    events = {row[0]: row[2] for row in c.execute("LATENCY", "LATEST")}
    assert (events.get(b"module-event") == sample) == recorded


def test_publish_reaches_local_subscribers(srv):
    sub = srv.client()
    sub.execute("SUBSCRIBE", "news")
    c = srv.client()
    assert c.execute("services.publish", "news", "hello") == 1
    assert sub.read_reply() == [b"message", b"news", b"hello"]
    assert c.execute("services.publish", "nobody", "x") == 0


def test_client_id(srv):
    c = srv.client()
    assert c.execute("services.clientid") == c.execute("CLIENT", "ID")


def test_failed_assertion_reports_and_ends_the_server(start_server):
    srv = start_server(loadmodule=module_path("services"))
    assert srv.client().execute("services.assert", 1) == Status("OK")
    code, log = crash(srv, "services.assert", 0)
    assert code == -signal.SIGABRT
    assert_in_order(log, ["=== ASSERTION FAILED", "'v != 0' is not true"])
