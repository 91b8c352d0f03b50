"""A storage provider behind the databases (`storage-provider test`), in writethrough and in
writeback mode, with one and with four server threads: keys of every type that has a stored
form survive FLUSHDB CACHE and FLUSHALL CACHE with the same DBSIZE and digest, keys only the
provider holds are seen by every reading command, deleted keys never come back, and a mixed
load keeps its data across a save and a restart (test_storage_provider_persistence.py has the
rest). Every server's log must be free of the provider's change-tracking warning."""

import threading

import pytest

from conftest import wait_for
from qspclient import ReplyError, Status
from test_snapshot_files import digest, persistence, populate_every_type, restart, wait_bgsave_done

OK = Status("OK")
MODES = ["writethrough", "writeback"]
THREADS = [1, 4]
# The test provider's line for a write whose "replaces" flag disagrees with the key's presence.
TRACKING_WARNING = "Test storage provider: a write"


@pytest.fixture(params=[(m, t) for m in MODES for t in THREADS], ids=lambda p: "%s-threads%d" % p)
def provider(request, start_server):
    mode, threads = request.param
    started = []

    def start(**directives):
        directives.setdefault("storage_provider", "test")
        directives.setdefault("storage_cache_mode", mode)
        directives.setdefault("storage_flush_period", 1)
        directives.setdefault("server_threads", threads)
        directives.setdefault("save", "")
        srv = start_server(**directives)
        started.append(srv)
        return srv

    yield start
    for srv in started:
        assert TRACKING_WARNING not in srv.log()


def info(c, section):
    return info_lines(c.execute("INFO", section))


def info_lines(text):
    fields = {}
    for line in text.decode().split("\r\n"):
        if ":" in line and not line.startswith("#"):
            name, value = line.split(":", 1)
            fields[name] = value
    return fields


def cached_keys(c, db=0):
    line = info(c, "keyspace").get("db%d" % db)
    if line is None:
        return 0
    return int(dict(kv.split("=") for kv in line.split(","))["cached_keys"])


def keyspace_lines(c):
    return {db: dict(kv.split("=") for kv in line.split(","))
            for db, line in info(c, "keyspace").items()}


def read_every_key(c):
    for db in range(16):
        c.execute("SELECT", str(db))
        for key in c.execute("KEYS", "*"):
            c.execute("TYPE", key)
    c.execute("SELECT", "0")


def test_every_type_survives_dropping_the_cache(provider):
    srv = provider()
    c = srv.client()
    populate_every_type(c)
    c.execute("TAMZO.NHSET", "nested.a.b", "1")
    c.execute("SET", "gone-soon", "v", "PX", "50")
    wait_for(lambda: c.execute("EXISTS", "gone-soon") == 0, what="the short key to expire")
    size, before = c.execute("DBSIZE"), digest(c)
    for flush in (["FLUSHDB", "CACHE"], ["FLUSHALL", "CACHE"]):
        assert c.execute(*flush) == OK
        assert c.execute("DBSIZE") == size
        # Only the nested hash, which has no stored form, stays in memory.
        assert cached_keys(c) == 1
        assert digest(c) == before
        assert 0 < c.execute("PTTL", "ttl") <= 3600000
        assert c.execute("HGET", "hash-exp", "keep") == b"1"
        assert c.execute("GET", "long") == b"x" * 500
        assert cached_keys(c) >= 3
        assert c.execute("EXISTS", "gone-soon") == 0
    read_every_key(c)
    assert digest(c) == before
    c.execute("SELECT", "9")
    assert c.execute("GET", "in-nine") == b"9"
    assert srv.log().count("Nested hashes and scheduled jobs have no stored form") == 1


def set_then_drop_from_memory(c, names):
    """Each name set to itself, then every value left only in the provider."""
    p = c.pipeline()
    for name in names:
        p("SET", name, name)
    p.execute()
    assert c.execute("FLUSHDB", "CACHE") == OK
    assert cached_keys(c) == 0


def test_provider_only_keys_are_seen_by_every_read(provider):
    srv = provider()
    c = srv.client()
    names = ["k%d" % i for i in range(50)]
    set_then_drop_from_memory(c, names)
    assert c.execute("DBSIZE") == 50
    assert sorted(k.decode() for k in c.execute("KEYS", "*")) == sorted(names)
    cursor, seen = b"0", set()
    while True:
        cursor, keys = c.execute("SCAN", cursor, "COUNT", "5")
        seen.update(k.decode() for k in keys)
        if cursor == b"0":
            break
    assert seen == set(names)
    assert c.execute("EXISTS", "k1", "k2", "nope") == 2
    assert c.execute("RANDOMKEY").decode() in names
    assert c.execute("GET", "k3") == b"k3"
    assert c.execute("FLUSHDB", "CACHE") == OK
    assert c.execute("GET", "k4") == b"k4"
    assert c.execute("MGET", "k4", "k5", "nope") == [b"k4", b"k5", None]
    # Prefetching reads keys without counting them: the command itself must read here.
    assert c.execute("CONFIG", "SET", "prefetch-enabled", "no") == OK
    assert c.execute("FLUSHDB", "CACHE") == OK
    stats = info(c, "stats")
    assert c.execute("GET", "k6") == b"k6"
    assert c.execute("GET", "nope") is None
    after = info(c, "stats")
    assert int(after["storage_provider_read_hits"]) == int(stats["storage_provider_read_hits"]) + 1
    assert int(after["storage_provider_read_misses"]) >= int(stats["storage_provider_read_misses"]) + 1
    memory = info(c, "memory")
    assert memory["storage_provider"] == "TEST Storage Provider"
    assert "TEST Storage Provider_memory" in memory


def test_pipelined_reads_are_prefetched_from_the_provider(provider):
    srv = provider()
    c = srv.client()
    names = ["p%d" % i for i in range(200)]
    set_then_drop_from_memory(c, names)
    stats = info(c, "stats")
    # The reads queue together: those the prefetch brought in are not the commands' own reads.
    p = c.pipeline()
    for name in names:
        p("GET", name)
    assert p.execute() == [name.encode() for name in names]
    after = info(c, "stats")
    hits = int(after["storage_provider_read_hits"]) - int(stats["storage_provider_read_hits"])
    assert hits < len(names)
    assert cached_keys(c) == len(names)


def test_deleted_keys_never_come_back(provider):
    srv = provider()
    deleted = [set() for _ in range(4)]
    errors = []

    def churn(worker):
        try:
            c = srv.client()
            for round_ in range(300):
                key = "w%d:%d" % (worker, round_ % 40)
                c.execute("SET", key, "v%d" % round_)
                if round_ % 3 == 0:
                    c.execute("DEL", key)
                    deleted[worker].add(key)
                else:
                    deleted[worker].discard(key)
        except Exception as e:  # reported below, on the test's thread
            errors.append(e)

    def drop_cache():
        try:
            c = srv.client()
            for i in range(100):
                c.execute("FLUSHALL" if i % 2 else "FLUSHDB", "CACHE")
        except Exception as e:
            errors.append(e)

    threads = [threading.Thread(target=churn, args=(w,)) for w in range(4)] + [threading.Thread(target=drop_cache)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    c = srv.client()
    assert c.execute("FLUSHDB", "CACHE") == OK
    for keys in deleted:
        for key in keys:
            assert c.execute("GET", key) is None, key
    assert c.execute("DBSIZE") == len(c.execute("KEYS", "*"))
    assert srv.is_running()


def run_threads(targets):
    """Runs each callable on its own thread; the first exception any raised is raised here."""
    errors = []

    def guard(fn):
        try:
            fn()
        except Exception as e:  # reported below, on the test's thread
            errors.append(e)

    threads = [threading.Thread(target=guard, args=(fn,)) for fn in targets]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        raise errors[0]


MIXED_KEYS = 1000


@pytest.mark.parametrize("use_fork", [True, False], ids=["fork", "thread"])
def test_mixed_load_then_flushall_cache_keeps_the_dataset(provider, use_fork):
    """SET:GET 1:10 from two clients in two databases while a third deletes a set of keys
    and a fourth puts expiries on others: dropping the cache afterwards changes nothing a
    client can see, no deleted key reads back, and a save of it restarts to the same data."""
    srv = provider(use_fork=use_fork)
    c = srv.client()
    c.execute("SELECT", "1")
    assert c.execute("DEBUG", "POPULATE", "300", "del") == OK
    c.execute("SELECT", "0")
    assert c.execute("DEBUG", "POPULATE", "300", "del") == OK

    def set_get(db, seed):
        def run():
            cw = srv.client()
            cw.execute("SELECT", str(db))
            for round_ in range(150):
                p = cw.pipeline()
                key = "k%d" % ((round_ * 37 + seed) % MIXED_KEYS)
                p("SET", key, "v%d:%d" % (seed, round_))
                for g in range(10):
                    p("GET", "k%d" % ((round_ * 11 + g * 97 + seed) % MIXED_KEYS))
                assert not any(isinstance(r, ReplyError) for r in p.execute())
        return run

    def delete():
        cw = srv.client()
        for db in (0, 1):
            cw.execute("SELECT", str(db))
            for i in range(300):
                assert cw.execute("DEL", "del:%d" % i) == 1

    def expire():
        cw = srv.client()
        for i in range(0, 2 * MIXED_KEYS, 3):
            cw.execute("EXPIRE", "k%d" % (i % MIXED_KEYS), "100000")

    run_threads([set_get(0, 1), set_get(1, 2), delete, expire])
    sizes = {db: fields["keys"] for db, fields in keyspace_lines(c).items()}
    before = digest(c)
    assert c.execute("FLUSHALL", "CACHE") == OK
    lines = keyspace_lines(c)
    assert {db: fields["keys"] for db, fields in lines.items()} == sizes
    assert all(fields["cached_keys"] == "0" for fields in lines.values()), lines
    assert digest(c) == before
    for db in (0, 1):
        c.execute("SELECT", str(db))
        p = c.pipeline()
        for i in range(300):
            p("GET", "del:%d" % i)
        assert p.execute() == [None] * 300
    c.execute("SELECT", "0")
    assert c.execute("BGSAVE") == Status("Background saving started")
    wait_bgsave_done(c)
    assert persistence(c)["qdb_last_bgsave_status"] == "ok"
    again = restart(provider, srv, use_fork=use_fork)
    assert digest(again.client()) == before


def test_dropping_the_cache_while_flushes_write_several_databases(provider):
    """Large change sets in two databases, then the cache dropped at once, again and again:
    a drop that meets a writeback flush waits for it, and the flush must finish without the
    lock the drop holds."""
    srv = provider()
    c = srv.client()
    for round_ in range(20):
        for db in (0, 1):
            c.execute("SELECT", str(db))
            assert c.execute("DEBUG", "POPULATE", "3000", "r%d" % round_) == OK
        assert c.execute("FLUSHALL", "CACHE") == OK
    before = digest(c)
    assert c.execute("FLUSHALL", "CACHE") == OK
    assert digest(c) == before
    assert c.execute("DBSIZE") == 20 * 3000


@pytest.mark.parametrize("flush", [["FLUSHDB"], ["FLUSHALL"], ["SWAPDB", "0", "1"]])
def test_a_flush_aborts_transactions_watching_keys_only_the_provider_holds(provider, flush):
    srv = provider()
    c, watcher = srv.client(), srv.client()
    # A prefetch would bring the watched key back into memory and hide the provider's part.
    assert c.execute("CONFIG", "SET", "prefetch-enabled", "no") == OK
    set_then_drop_from_memory(c, ["watched"])
    assert watcher.execute("WATCH", "watched") == OK
    assert cached_keys(c) == 0
    assert c.execute(*flush) == OK
    assert watcher.execute("MULTI") == OK
    assert watcher.execute("SET", "watched", "mine") == Status("QUEUED")
    assert watcher.execute("EXEC") is None


def test_a_script_in_a_transaction_first_evicts_what_the_transaction_added(provider):
    srv = provider()
    c = srv.client()
    count = 2000
    for start in range(0, count, 500):
        p = c.pipeline()
        for i in range(start, start + 500):
            p("SET", "small%d" % i, "x" * 2000)
        assert all(r == OK for r in p.execute())
    # Back from the provider unchanged, the values may leave memory again at any time.
    assert c.execute("FLUSHALL", "CACHE") == OK
    p = c.pipeline()
    for i in range(count):
        p("GET", "small%d" % i)
    p.execute()
    assert cached_keys(c) == count
    used = int(info(c, "memory")["used_memory"])
    assert c.execute("CONFIG", "SET", "maxmemory", str(used + (2 << 20))) == OK
    # Nothing evicts between a transaction's commands: only the script's own start can make
    # room for the value the transaction just made (from a short command, so that the queued
    # transaction itself takes no room).
    p = c.pipeline()
    p("MULTI")
    p("SETRANGE", "huge", str(6 << 20), "y")
    p("EVAL", "return tamzo.call('INFO', 'keyspace')", "0")
    replies = p("EXEC").execute()
    assert replies[-1][0] == (6 << 20) + 1, replies[-1]
    seen = dict(kv.split("=") for kv in info_lines(replies[-1][1])["db0"].split(","))
    assert int(seen["keys"]) == count + 1
    assert int(seen["cached_keys"]) < count
