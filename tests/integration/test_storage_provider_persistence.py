"""A storage provider behind the databases, continued: what reaches the provider through the
append-only file's preamble, a reload while clients write, a background save and a snapshot
load; eviction that drops values and keeps keys; the start-up refusals; and a replica that starts
from the master status its provider keeps. Most run in writethrough and writeback mode, with one
and four server threads (the `provider` fixture)."""

import subprocess

import pytest

from conftest import free_port, server_binary, wait_for
from qspclient import ReplyError, Status
from replpeer import info_field
from test_snapshot_files import digest, persistence, populate_every_type, restart, wait_bgsave_done
from test_storage_provider import cached_keys, info, keyspace_lines, provider, run_threads  # noqa: F401 (a fixture)

OK = Status("OK")

def test_append_only_file_preamble_loads_into_the_provider(provider):
    srv = provider(appendonly="yes")
    c = srv.client()
    assert c.execute("DEBUG", "POPULATE", "2000", "key") == OK
    assert c.execute("BGREWRITEAOF") == Status("Background append only file rewriting started")
    wait_for(lambda: persistence(c)["aof_rewrite_in_progress"] == "0", what="the rewrite to end")
    assert c.execute("SET", "after", "1") == OK
    before = digest(c)
    srv = restart(provider, srv, appendonly="yes")
    c = srv.client()
    assert c.execute("DBSIZE") == 2001
    # The preamble's keys went on to the provider; the command logged after it stays cached.
    assert cached_keys(c) == 1
    assert digest(c) == before
    assert c.execute("FLUSHALL", "CACHE") == OK
    assert digest(c) == before


def test_reload_while_clients_write_hands_the_data_to_the_provider(provider):
    """DEBUG RELOAD, with the load worker, again and again while other clients write and
    writeback flushes run: the server keeps answering, and a reload of data at rest leaves it
    whole, in the provider and not in memory."""
    srv = provider(multithread_load_enabled="yes")
    c = srv.client()
    assert c.execute("DEBUG", "POPULATE", "3000", "key", "100") == OK

    def write(worker):
        def run():
            cw = srv.client()
            for i in range(400):
                try:
                    cw.execute("SET", "w%d:%d" % (worker, i % 100), str(i))
                except ReplyError as e:
                    # The reload answers other clients with LOADING while it reads.
                    assert e.code == "LOADING", e
        return run

    def reload():
        cr = srv.client()
        for _ in range(5):
            assert cr.execute("DEBUG", "RELOAD") == OK

    run_threads([write(0), write(1), reload])
    before = digest(c)

    # A writeback flush that is still ending when a reload starts sits below the live tables,
    # whose keys then stay in memory, written at the load's end: once nothing is below, a
    # reload hands everything over.
    def reload_hands_over():
        assert c.execute("DEBUG", "RELOAD") == OK
        assert digest(c) == before
        return cached_keys(c) == 0

    wait_for(reload_hands_over, what="a reload that leaves nothing in memory")
    assert c.execute("FLUSHALL", "CACHE") == OK
    assert digest(c) == before
    assert c.execute("GET", "key:2999").startswith(b"value:2999")


@pytest.mark.parametrize("use_fork", [True, False], ids=["fork", "thread"])
def test_background_save_of_provider_only_keys_restarts_to_the_same_digest(provider, start_server, use_fork):
    srv = provider(use_fork=use_fork)
    c = srv.client()
    populate_every_type(c)
    assert c.execute("FLUSHALL", "CACHE") == OK
    c.execute("GET", "short")  # partly cached, partly in the provider only
    before = digest(c)
    assert c.execute("BGSAVE") == Status("Background saving started")
    wait_bgsave_done(c)
    assert persistence(c)["qdb_last_bgsave_status"] == "ok"
    again = restart(provider, srv, use_fork=use_fork)
    assert digest(again.client()) == before


# Values of 2000 bytes: 5000 keys make about 10 MB of data, more than the 4 MB limit below.
LOAD_KEYS, LOAD_VALUE = 5000, 2000


@pytest.mark.parametrize("loader, maxmemory", [("no", None), ("yes", None), ("yes", "4mb")],
                         ids=["one-thread", "worker", "worker-over-maxmemory"])
def test_snapshot_load_hands_every_key_to_the_provider(provider, loader, maxmemory):
    srv = provider()
    c = srv.client()
    populate_every_type(c)
    # Several batches of the load's hand-over, in two databases.
    assert c.execute("DEBUG", "POPULATE", str(LOAD_KEYS), "key", str(LOAD_VALUE)) == OK
    c.execute("SELECT", "3")
    assert c.execute("DEBUG", "POPULATE", "1500", "three") == OK
    c.execute("SELECT", "0")
    before, sizes = digest(c), {db: fields["keys"] for db, fields in keyspace_lines(c).items()}
    assert c.execute("SAVE") == OK
    extra = {"maxmemory": maxmemory} if maxmemory else {}
    srv = restart(provider, srv, multithread_load_enabled=loader, **extra)
    c = srv.client()
    lines = keyspace_lines(c)
    assert {db: fields["keys"] for db, fields in lines.items()} == sizes
    # Every loaded key went on to the provider: nothing is left cached before a read.
    assert all(fields["cached_keys"] == "0" for fields in lines.values()), lines
    assert digest(c) == before
    assert c.execute("FLUSHALL", "CACHE") == OK
    assert digest(c) == before
    assert c.execute("GET", "key:%d" % (LOAD_KEYS - 1)).startswith(b"value:%d" % (LOAD_KEYS - 1))
    assert c.execute("HGET", "hash-exp", "keep") == b"1"


def test_eviction_drops_values_and_keeps_keys(provider):
    srv = provider(maxmemory="4mb")
    c = srv.client()
    value = "x" * 2000
    count = 4000
    for start in range(0, count, 200):
        p = c.pipeline()
        for i in range(start, start + 200):
            p("SET", "big%d" % i, value)
        assert all(r == OK for r in p.execute())
    assert c.execute("DBSIZE") == count
    assert cached_keys(c) < count
    full = digest(c)
    assert c.execute("FLUSHALL", "CACHE") == OK
    assert digest(c) == full
    for i in range(0, count, 97):
        assert c.execute("GET", "big%d" % i) == value.encode()


@pytest.mark.parametrize("args, out", [
    (["--storage-provider", "nosuch"],
     "Failed to initialize storage provider: Unknown storage provider (built in: test)"),
    (["--storage-provider", "test", "extra"],
     "Failed to initialize storage provider: Unknown storage provider (built in: test)"),
    (["--storage-provider", "flash", "/tmp/x"], "To use the flash storage provider please compile Tamzo with "
                                                "ENABLE_FLASH=yes"),
])
def test_start_up_refuses_other_providers(tmp_path, args, out):
    proc = subprocess.run([server_binary(), "--port", str(free_port()), "--bind", "127.0.0.1", *args],
                          cwd=tmp_path, stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
    assert proc.returncode == 1
    assert out in proc.stdout.decode()


def test_flush_cache_without_a_provider_is_refused(server):
    c = server.client()
    for flush in ("FLUSHDB", "FLUSHALL"):
        with pytest.raises(ReplyError, match="Cannot flush cache without a storage provider set"):
            c.execute(flush, "CACHE")
    assert info(c, "memory")["storage_provider"] == "none"


def test_replica_with_a_provider_offers_its_own_history_to_its_master(start_server):
    master = start_server()
    mc = master.client()
    replica = start_server(storage_provider="test", replicaof=["127.0.0.1", master.port])
    rc = replica.client()
    wait_for(lambda: info_field(rc, "replication", "master_link_status") == "up", what="the link up")
    # It asks to continue its own history (which this master never had, hence the refusal and
    # the full copy) instead of asking for a full copy outright.
    assert info_field(mc, "stats", "sync_partial_err") == "1"
    assert info_field(mc, "stats", "sync_full") == "1"
