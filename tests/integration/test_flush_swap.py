"""Emptying and swapping databases, seen from clients: FLUSHDB and FLUSHALL, synchronous and
asynchronous (the lazy-free counters follow the keys handed to the lazy-free thread), WATCH
failing on a flush or a swap, client-side caches dropped, SWAPDB seen by every client on its
own number (blocked ones too), the argument errors, and readers of snapshots never shown a
key after the flush that removed it returned. With one and with four server threads."""

import pytest

from conftest import wait_for
from qspclient import Push, ReplyError

THREADS = [1, 4]


@pytest.fixture(params=THREADS, ids=lambda n: "threads%d" % n)
def threads(request):
    return request.param


@pytest.fixture
def srv(start_server, threads):
    return start_server(server_threads=threads, min_clients_per_thread=1)


def info_fields(c, section):
    fields = {}
    for line in c.execute("INFO", section).decode().splitlines():
        name, sep, value = line.partition(":")
        if sep and not line.startswith("#"):
            fields[name] = value
    return fields


def lazy_counts(c):
    fields = info_fields(c, "memory")
    return int(fields["lazyfree_pending_objects"]), int(fields["lazyfreed_objects"])


def fill(c, db, keys):
    c.execute("SELECT", db)
    p = c.pipeline()
    for k in keys:
        p("SET", k, "v")
    p.execute()


def dbsizes(c, dbs=(0, 1)):
    sizes = []
    for db in dbs:
        c.execute("SELECT", db)
        sizes.append(c.execute("DBSIZE"))
    c.execute("SELECT", 0)
    return sizes


# (command, lazyfree-lazy-user-flush, asynchronous, databases emptied of 0 and 1)
FLUSHES = [
    (("FLUSHDB",), False, False, [0]),
    (("FLUSHDB",), True, True, [0]),
    (("FLUSHDB", "SYNC"), True, False, [0]),
    (("flushdb", "async"), False, True, [0]),
    (("FLUSHALL",), False, False, [0, 1]),
    (("FLUSHALL",), True, True, [0, 1]),
    (("FLUSHALL", "sync"), True, False, [0, 1]),
    (("FLUSHALL", "ASYNC"), False, True, [0, 1]),
]


@pytest.mark.parametrize("command,lazy,is_async,emptied", FLUSHES,
                         ids=["%s-lazy%s" % ("-".join(f[0]), f[1]) for f in FLUSHES])
def test_flushes_empty_their_databases_on_the_thread_the_mode_says(start_server, threads, command, lazy,
                                                                   is_async, emptied):
    srv = start_server(server_threads=threads, min_clients_per_thread=1, lazyfree_lazy_user_flush=lazy)
    c = srv.client()
    fill(c, 1, ["b%d" % i for i in range(5)])
    fill(c, 0, ["a%d" % i for i in range(3)])
    # A hash large enough that freeing it inline would be worth moving off the thread.
    c.execute("HSET", "big", *[x for i in range(1000) for x in ("f%d" % i, "v")])
    wait_for(lambda: lazy_counts(c)[0] == 0, "no lazy free pending")
    before = lazy_counts(c)[1]

    assert c.execute(*command) == "OK"
    assert dbsizes(c) == [0 if db in emptied else n for db, n in ((0, 4), (1, 5))]
    # The whole table goes to the thread as one job counting each of its keys.
    freed = sum(n for db, n in ((0, 4), (1, 5)) if db in emptied) if is_async else 0
    wait_for(lambda: lazy_counts(c) == (0, before + freed), "lazyfreed_objects reaching %d" % (before + freed))
    assert c.execute("PING") == "PONG"


def test_flushall_on_an_empty_server_still_counts_a_change(srv):
    c = srv.client()
    assert c.execute("FLUSHALL") == "OK"
    before = int(info_fields(c, "persistence")["qdb_changes_since_last_save"])
    assert c.execute("FLUSHDB") == "OK"
    assert c.execute("FLUSHALL") == "OK"
    assert int(info_fields(c, "persistence")["qdb_changes_since_last_save"]) == before + 1


def test_flushall_with_save_points_writes_the_emptied_data(start_server):
    srv = start_server(save=[3600, 1000])
    c = srv.client()
    c.execute("SET", "k", "v")
    assert c.execute("SAVE") == "OK"
    c.execute("SET", "k2", "v")
    assert c.execute("FLUSHALL") == "OK"
    # Killed, so that no shutdown save writes the file in FLUSHALL's place.
    srv.check_exit = False
    srv.process.kill()
    srv.process.wait()
    again = start_server(dir=srv.directives["dir"], save="")
    assert again.client().execute("DBSIZE") == 0


# (setup in databases 0 and 1 as {db: [keys]}, the command run by another client, whether
# the EXEC of a client watching "k" on database 0 fails)
WATCHES = [
    ({0: ["k"]}, ("FLUSHDB",), True),
    ({0: ["k"]}, ("FLUSHALL", "ASYNC"), True),
    ({0: ["other"]}, ("FLUSHDB",), False),
    ({0: ["k"]}, ("SWAPDB", 0, 1), True),
    ({1: ["k"]}, ("SWAPDB", 0, 1), True),  # absent before the swap, present after
    ({1: ["k"]}, ("SWAPDB", 1, 0), True),
    ({0: ["other"], 1: ["other"]}, ("SWAPDB", 0, 1), False),
    ({2: ["k"]}, ("SWAPDB", 1, 2), False),
]


@pytest.mark.parametrize("setup,command,aborted", WATCHES,
                         ids=["%s-%s" % ("-".join(map(str, w[1])), w[2]) for w in WATCHES])
def test_watch_fails_when_a_flush_or_swap_changes_the_watched_key(srv, setup, command, aborted):
    watcher, other = srv.client(), srv.client()
    for db, keys in setup.items():
        fill(other, db, keys)
    other.execute("SELECT", 0)
    assert watcher.execute("WATCH", "k") == "OK"
    assert watcher.execute("MULTI") == "OK"
    assert watcher.execute("SET", "done", "1") == "QUEUED"
    assert other.execute(*command) == "OK"
    assert watcher.execute("EXEC") == (None if aborted else ["OK"])


@pytest.mark.parametrize("command", [("FLUSHDB",), ("FLUSHALL", "ASYNC"), ("SWAPDB", 0, 1)])
def test_tracking_clients_drop_their_caches_on_a_flush_or_a_swap(srv, command):
    reader, writer = srv.client(), srv.client()
    reader.execute("HELLO", "3")
    assert reader.execute("CLIENT", "TRACKING", "ON") == "OK"
    writer.execute("SET", "k", "v")
    assert reader.execute("GET", "k") == b"v"
    assert writer.execute(*command) == "OK"
    # A null in place of the keys: everything the client cached.
    assert reader.next_push() == Push([b"invalidate", None])
    # Tracking goes on for what it reads next.
    writer.execute("SET", "k2", "v")
    reader.execute("GET", "k2")
    writer.execute("SET", "k2", "w")
    assert reader.next_push() == Push([b"invalidate", [b"k2"]])


def test_after_swapdb_every_client_stays_on_its_number_and_sees_the_other_data(start_server, threads):
    # Lock-free reads from the threads' snapshots too: a snapshot made before the swap must
    # not answer for its old number afterwards.
    srv = start_server(server_threads=threads, min_clients_per_thread=1, enable_async_commands=True, testmode=True)
    swapper, on0, on1 = srv.client(), srv.client(), srv.client()
    swapper.execute("SET", "k", "zero")
    swapper.execute("SELECT", 1)
    swapper.execute("SET", "k", "one")
    on1.execute("SELECT", 1)
    for _ in range(3):
        assert on0.execute("GET", "k") == b"zero"
        assert on1.execute("MGET", "k") == [b"one"]

    assert swapper.execute("SWAPDB", 0, 1) == "OK"
    assert swapper.execute("GET", "k") == b"zero"  # the caller is still on database 1
    assert on0.execute("GET", "k") == b"one"
    assert on1.execute("MGET", "k") == [b"zero"]
    # Writes land on the number the client selected.
    on0.execute("SET", "w", "by-on0")
    assert swapper.execute("GET", "w") is None
    swapper.execute("SELECT", 0)
    assert swapper.execute("GET", "w") == b"by-on0"
    rows = {}
    for line in swapper.execute("CLIENT", "LIST").decode().splitlines():
        fields = dict(f.split("=", 1) for f in line.split(" ") if "=" in f)
        rows[fields["id"]] = fields["db"]
    assert rows[str(on0.execute("CLIENT", "ID"))] == "0"
    assert rows[str(on1.execute("CLIENT", "ID"))] == "1"


def test_a_client_blocked_on_a_list_is_served_when_a_swap_brings_the_list_in(srv):
    blocked, admin = srv.client(), srv.client()
    blocked.send_command("BLPOP", "queue", 0)
    wait_for(lambda: int(info_fields(admin, "clients")["blocked_clients"]) == 1, "BLPOP to block")
    admin.execute("SELECT", 1)
    admin.execute("RPUSH", "queue", "job")
    assert admin.execute("SWAPDB", 0, 1) == "OK"
    assert blocked.read_response() == [b"queue", b"job"]
    # The element was taken from database 0, where the list now lives.
    assert admin.execute("EXISTS", "queue") == 0
    admin.execute("SELECT", 0)
    assert admin.execute("EXISTS", "queue") == 0


ERRORS = [
    (("FLUSHDB", "now"), "ERR syntax error"),
    (("FLUSHDB", "ASYNC", "SYNC"), "ERR syntax error"),
    (("FLUSHALL", "lazy"), "ERR syntax error"),
    (("FLUSHDB", "CACHE"), "ERR Cannot flush cache without a storage provider set"),
    (("FLUSHALL", "cache"), "ERR Cannot flush cache without a storage provider set"),
    (("SWAPDB", "x", 1), "ERR invalid first DB index"),
    (("SWAPDB", 0, "1.5"), "ERR invalid second DB index"),
    (("SWAPDB", 0, 4294967296), "ERR invalid second DB index"),
    (("SWAPDB", 0, 16), "ERR DB index is out of range"),
    (("SWAPDB", -1, 0), "ERR DB index is out of range"),
    (("SWAPDB", 0), "ERR wrong number of arguments for 'swapdb' command"),
]


@pytest.mark.parametrize("command,message", ERRORS, ids=["-".join(map(str, e[0])) for e in ERRORS])
def test_argument_errors_change_nothing(srv, command, message):
    c = srv.client()
    fill(c, 1, ["one"])
    fill(c, 0, ["zero"])
    with pytest.raises(ReplyError) as e:
        c.execute(*command)
    assert e.value.message == message
    assert c.execute("GET", "zero") == b"v"
    assert dbsizes(c) == [1, 1]


@pytest.mark.parametrize("mode", ["SYNC", "ASYNC"])
def test_no_reader_sees_a_key_after_the_flush_that_removed_it_returned(start_server, threads, mode):
    srv = start_server(server_threads=threads, min_clients_per_thread=1, enable_async_commands=True, testmode=True)
    flusher, reader = srv.client(), srv.client()
    for rnd in range(20):
        keys = ["r%d:%d" % (rnd, i) for i in range(200)]
        fill(flusher, 0, keys)
        # Snapshots the reads can be served from, made while the keys are there.
        p = reader.pipeline()
        p("KEYS", "r%d:*" % rnd)("SCAN", 0, "COUNT", 1000)("GET", keys[0])
        listed, _, value = p.execute()
        assert len(listed) == 200 and value == b"v"
        p = flusher.pipeline()
        p("GET", keys[1])("FLUSHDB", mode)("GET", keys[1])("MGET", keys[2], keys[3])("KEYS", "*")("DBSIZE")
        assert p.execute() == [b"v", "OK", None, [None, None], [], 0]
        p = reader.pipeline()
        p("KEYS", "*")("SCAN", 0, "COUNT", 1000)
        assert p.execute() == [[], [b"0", []]]
