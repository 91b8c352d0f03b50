"""Emptying and swapping databases, seen from clients: FLUSHDB and FLUSHALL, synchronous and
asynchronous (the lazy-free counters follow the keys handed to the lazy-free thread), WATCH
failing on a flush or a swap, client-side caches dropped, SWAPDB moving only its caller to the
other data (every other client keeps its data under the other number, while clients blocked on
keys keep waiting on their number), the argument errors, and readers of snapshots never shown a
key after the flush that removed it returned; FLUSHALL stops a background save. With one and
with four server threads."""

import os
import threading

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


@pytest.mark.parametrize("use_fork", [True, False], ids=["fork", "thread"])
def test_flushall_stops_a_running_background_save(start_server, use_fork):
    # A second a key: the save would run on long after the flush.
    srv = start_server(save="", use_fork=use_fork, qdb_key_save_delay=1000000)
    c = srv.client()
    for i in range(20):
        c.execute("SET", "k%d" % i, "v")
    c.execute("BGSAVE")
    assert info_fields(c, "persistence")["qdb_bgsave_in_progress"] == "1"
    assert c.execute("FLUSHALL") == "OK"
    # Stopped before the reply: a snapshot of the data just flushed is never written.
    assert info_fields(c, "persistence")["qdb_bgsave_in_progress"] == "0"
    assert not os.path.exists(os.path.join(srv.dir, "dump.qdb"))
    assert c.execute("BGSAVE") == "Background saving started"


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


def client_dbs(c):
    """{client id: the number of its database} from CLIENT LIST."""
    rows = {}
    for line in c.execute("CLIENT", "LIST").decode().splitlines():
        fields = dict(f.split("=", 1) for f in line.split(" ") if "=" in f)
        rows[int(fields["id"])] = int(fields["db"])
    return rows


def test_after_swapdb_the_caller_stays_on_its_number_and_other_clients_keep_their_data(start_server, threads):
    # Lock-free reads from the threads' snapshots too: a snapshot of one database must never
    # answer for the other, whichever number each now has.
    srv = start_server(server_threads=threads, min_clients_per_thread=1, enable_async_commands=True, testmode=True)
    swapper, b, on1 = srv.client(), srv.client(), srv.client()
    swapper.execute("SET", "k", "zero")
    swapper.execute("SELECT", 1)
    swapper.execute("SET", "k", "one")
    on1.execute("SELECT", 1)
    for _ in range(3):
        assert b.execute("GET", "k") == b"zero"
        assert on1.execute("MGET", "k") == [b"one"]

    assert swapper.execute("SWAPDB", 0, 1) == "OK"
    # The caller is still on database 1, which now holds what database 0 held.
    assert swapper.execute("GET", "k") == b"zero"
    # Client B was on database 0: it keeps its data, now under number 1; and so the other way.
    for _ in range(3):
        assert b.execute("GET", "k") == b"zero"
        assert on1.execute("MGET", "k") == [b"one"]
    dbs = client_dbs(swapper)
    assert dbs[swapper.execute("CLIENT", "ID")] == 1
    assert dbs[b.execute("CLIENT", "ID")] == 1
    assert dbs[on1.execute("CLIENT", "ID")] == 0
    # Writes land in the client's data, under its new number.
    b.execute("SET", "w", "by-b")
    assert swapper.execute("GET", "w") == b"by-b"
    swapper.execute("SELECT", 0)
    assert swapper.execute("GET", "w") is None
    assert swapper.execute("GET", "k") == b"one"
    # SELECT after the swap goes by the new numbers.
    assert b.execute("SELECT", 0) == "OK"
    assert b.execute("GET", "k") == b"one"
    assert b.execute("GET", "w") is None
    assert b.execute("SELECT", 1) == "OK"
    assert b.execute("MGET", "k", "w") == [b"zero", b"by-b"]
    # Swapping back gives each number its first data again; the clients follow their data.
    assert swapper.execute("SWAPDB", 1, 0) == "OK"
    assert swapper.execute("GET", "k") == b"zero"  # the caller is on database 0
    assert b.execute("GET", "k") == b"zero"
    assert on1.execute("GET", "k") == b"one"
    dbs = client_dbs(swapper)
    assert dbs[b.execute("CLIENT", "ID")] == 0
    assert dbs[on1.execute("CLIENT", "ID")] == 1


def test_swapdb_inside_a_transaction_moves_the_caller_for_the_commands_after_it(srv):
    c, other = srv.client(), srv.client()
    c.execute("SET", "k", "zero")
    other.execute("SELECT", 1)
    other.execute("SET", "k", "one")
    p = c.pipeline()
    p("MULTI")("GET", "k")("SWAPDB", 0, 1)("GET", "k")("EXEC")
    assert p.execute()[-1] == [b"zero", "OK", b"one"]
    assert other.execute("GET", "k") == b"one"


def test_a_client_blocked_on_a_list_is_served_when_a_swap_brings_the_list_in(srv):
    blocked, admin = srv.client(), srv.client()
    blocked.send_command("BLPOP", "queue", 0)
    wait_for(lambda: int(info_fields(admin, "clients")["blocked_clients"]) == 1, "BLPOP to block")
    admin.execute("SELECT", 1)
    admin.execute("RPUSH", "queue", "job", "next")
    admin.execute("SET", "mark", "was-1")
    assert admin.execute("SWAPDB", 0, 1) == "OK"
    assert blocked.read_response() == [b"queue", b"job"]
    # The element was taken from database 0, where the list now lives.
    assert admin.execute("LRANGE", "queue", 0, -1) == []
    admin.execute("SELECT", 0)
    assert admin.execute("LRANGE", "queue", 0, -1) == [b"next"]
    # The blocked client waited on its number and goes on there, with the data it got from.
    assert client_dbs(admin)[blocked.execute("CLIENT", "ID")] == 0
    assert blocked.execute("GET", "mark") == b"was-1"


# The blocking command of a client on database 0, how to feed it, and its reply.
BLOCKERS = [
    (("BLPOP", "q", 0), ("RPUSH", "q", "x"), [b"q", b"x"]),
    (("BRPOPLPUSH", "q", "dst", 0), ("RPUSH", "q", "x"), b"x"),
    (("BZPOPMIN", "q", 0), ("ZADD", "q", 1, "x"), [b"q", b"x", b"1"]),
    (("XREAD", "BLOCK", 0, "STREAMS", "q", "$"), ("XADD", "q", "1-1", "f", "x"),
     [[b"q", [[b"1-1", [b"f", b"x"]]]]]),
]


@pytest.mark.parametrize("block,feed,reply", BLOCKERS, ids=[b[0][0] for b in BLOCKERS])
def test_a_client_blocked_before_a_swap_waits_on_its_number(srv, block, feed, reply):
    blocked, admin = srv.client(), srv.client()
    blocked.send_command(*block)
    wait_for(lambda: int(info_fields(admin, "clients")["blocked_clients"]) == 1, "the client to block")
    assert admin.execute("SWAPDB", 0, 1) == "OK"
    # Its old data went to number 1: a write there is not what it waits for.
    admin.execute("SELECT", 1)
    admin.execute(*feed)
    assert int(info_fields(admin, "clients")["blocked_clients"]) == 1
    assert admin.execute("EXISTS", "q") == 1
    assert not blocked.has_pending_data()
    admin.execute("SELECT", 0)
    admin.execute(*feed)
    assert blocked.read_response() == reply
    assert client_dbs(admin)[blocked.execute("CLIENT", "ID")] == 0
    if block[0] == "BRPOPLPUSH":
        # The element went to the destination of the number it waited on.
        assert admin.execute("LRANGE", "dst", 0, -1) == [b"x"]
        admin.execute("SELECT", 1)
        assert admin.execute("EXISTS", "dst") == 0


def test_a_client_blocked_before_a_swap_times_out_or_is_unblocked_cleanly(srv):
    timed, unblocked, admin = srv.client(), srv.client(), srv.client()
    unblocked_id = unblocked.execute("CLIENT", "ID")
    timed.send_command("BLPOP", "q", "0.2")
    unblocked.send_command("BZPOPMAX", "z", 0)
    wait_for(lambda: int(info_fields(admin, "clients")["blocked_clients"]) == 2, "both clients to block")
    assert admin.execute("SWAPDB", 0, 1) == "OK"
    assert admin.execute("SWAPDB", 0, 2) == "OK"
    assert timed.read_response() is None
    assert admin.execute("CLIENT", "UNBLOCK", unblocked_id) == 1
    assert unblocked.read_response() is None
    assert int(info_fields(admin, "clients")["blocked_clients"]) == 0
    # Both left their number's waiting lists: new waiters there are served alone.
    timed.send_command("BLPOP", "q", 0)
    wait_for(lambda: int(info_fields(admin, "clients")["blocked_clients"]) == 1, "the client to block again")
    admin.execute("RPUSH", "q", "x")
    assert timed.read_response() == [b"q", b"x"]


def test_clients_keep_their_data_while_swaps_run_on_other_threads(start_server, threads):
    # Each client reads and writes its own key through pipelines, on the lock-free path too,
    # while another client swaps its database around: it must never see another's data.
    srv = start_server(server_threads=threads, min_clients_per_thread=1, enable_async_commands=True, testmode=True)
    workers = [srv.client() for _ in range(6)]
    swapper = srv.client()
    for i, w in enumerate(workers):
        w.execute("SELECT", i % 3)
        w.execute("SET", "own%d" % i, "w%d" % i)
        w.execute("SET", "n%d" % i, 0)
    errors = []
    done = threading.Event()

    def work(i, w):
        try:
            n = 0
            own, counter = "own%d" % i, "n%d" % i
            while not done.is_set():
                p = w.pipeline()
                for _ in range(20):
                    p("GET", own)("INCR", counter)("MGET", own, counter)
                replies = p.execute()
                for j in range(0, len(replies), 3):
                    n += 1
                    expected = [b"w%d" % i, n, [b"w%d" % i, b"%d" % n]]
                    if replies[j:j + 3] != expected:
                        errors.append((i, replies[j:j + 3], expected))
                        return
        except Exception as e:  # pragma: no cover - reported below
            errors.append((i, repr(e)))

    runners = [threading.Thread(target=work, args=(i, w)) for i, w in enumerate(workers)]
    for t in runners:
        t.start()
    try:
        for rnd in range(300):
            assert swapper.execute("SWAPDB", rnd % 3, (rnd + 1) % 3) == "OK"
    finally:
        done.set()
        for t in runners:
            t.join()
    assert errors == []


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
