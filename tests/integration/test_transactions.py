"""Transactions seen from clients: MULTI/EXEC with queued replies, runtime errors and
EXECABORT, DISCARD, and WATCH failing EXEC when another client (on another server thread)
changes a watched key, when a watched key expires, or never when nothing it watches
changed. With one server thread and with four; the clients of a test then sit on
different threads."""

import threading

import pytest

from conftest import TIME_SCALE, wait_for
from qspclient import ReplyError, Status

THREADS = [1, 4]
OK = Status("OK")
QUEUED = Status("QUEUED")
EXECABORT = ReplyError("EXECABORT Transaction discarded because of previous errors.")


@pytest.fixture(params=THREADS, ids=lambda n: "threads%d" % n)
def srv(request, start_server):
    # One client per thread before a thread takes a second one.
    return start_server(server_threads=request.param, min_clients_per_thread=1)


@pytest.fixture
def clients(srv):
    """Four connections; with four threads each lands on its own thread."""
    return [srv.client() for _ in range(4)]


def transaction(c, *commands):
    """The replies to MULTI, each queued command and EXEC, sent together."""
    p = c.pipeline()
    p("MULTI")
    for cmd in commands:
        p(*cmd)
    p("EXEC")
    return p.execute()


def server_ms(c):
    sec, usec = c.execute("TIME")
    return int(sec) * 1000 + int(usec) // 1000


# ---- MULTI, EXEC and DISCARD ----

def test_exec_returns_every_queued_reply_in_order_with_runtime_errors_in_place(clients):
    a = clients[0]
    a.execute("SET", "text", "abc")
    replies = transaction(a, ("SET", "n", "1"), ("INCR", "n"), ("INCR", "text"), ("APPEND", "text", "d"),
                          ("GET", "n"), ("GET", "text"))
    assert replies[:7] == [OK] + [QUEUED] * 6
    assert replies[7] == [OK, 2, ReplyError("ERR value is not an integer or out of range"), 4, b"2", b"abcd"]
    # The client is out of MULTI again.
    assert a.execute("GET", "n") == b"2"


def test_commands_that_rewrite_their_arguments_run_inside_exec(clients):
    a = clients[0]
    replies = transaction(a, ("SET", "k", "1.5", "EX", "100"), ("INCRBYFLOAT", "k", "1"),
                          ("GETEX", "k", "PX", "200000"), ("GETDEL", "k"), ("EXISTS", "k"))
    assert replies[-1] == [OK, b"2.5", b"2.5", b"2.5", 0]
    assert transaction(a, ("SET", "k", "v")) == [OK, QUEUED, [OK]]


def test_other_clients_see_the_transaction_only_once_it_ran(clients):
    a, b = clients[0], clients[1]
    assert a.execute("MULTI") == OK
    assert a.execute("SET", "k", "v") == QUEUED
    assert b.execute("GET", "k") is None
    assert a.execute("EXEC") == [OK]
    if b.execute("CONFIG", "GET", "enable-async-commands")[1] == b"no":
        assert b.execute("GET", "k") == b"v"
    else:
        # A read off the lock may come from its thread's snapshot, which is at most
        # max-snapshot-slip old.
        slip_s = int(b.execute("CONFIG", "GET", "max-snapshot-slip")[1]) / 1000
        wait_for(lambda: b.execute("GET", "k") == b"v", "the write seen off the lock",
                 timeout=slip_s + 2 * TIME_SCALE)


@pytest.mark.parametrize("bad, error", [
    (("NOSUCHCOMMAND", "x"), "ERR unknown command `NOSUCHCOMMAND`, with args beginning with: `x`, "),
    (("SET", "k"), "ERR wrong number of arguments for 'set' command"),
], ids=["unknown", "arity"])
def test_a_refused_command_dooms_exec_and_nothing_runs(clients, bad, error):
    a = clients[0]
    replies = transaction(a, ("SET", "before", "1"), bad, ("SET", "after", "1"))
    assert replies == [OK, QUEUED, ReplyError(error), QUEUED, EXECABORT]
    assert a.execute("EXISTS", "before", "after") == 0
    # EXEC ended the transaction.
    with pytest.raises(ReplyError, match="EXEC without MULTI"):
        a.execute("EXEC")


def test_exec_refused_by_the_checks_discards_and_still_reaches_monitors(clients):
    a, monitor = clients[0], clients[1]
    assert monitor.execute("MONITOR") == OK
    p = a.pipeline()
    p("MULTI")("SET", "k", "v")("EXEC", "now")
    assert p.execute() == [OK, QUEUED, ReplyError(
        "EXECABORT Transaction discarded because of: wrong number of arguments for 'exec' command")]
    assert a.execute("EXISTS", "k") == 0
    # MULTI ran through the usual path; the refused EXEC was fed by the abort.
    seen = [monitor.read_response() for _ in range(2)]
    assert seen[0].endswith('"MULTI"') and seen[1].endswith('"EXEC" "now"'), seen


@pytest.mark.parametrize("inside, error", [
    (("MULTI",), "ERR MULTI calls can not be nested"),
    (("WATCH", "k"), "ERR WATCH inside MULTI is not allowed"),
], ids=["nested-multi", "watch"])
def test_refused_transaction_commands_do_not_doom_it(clients, inside, error):
    a = clients[0]
    replies = transaction(a, ("SET", "k", "1"), inside, ("INCR", "k"))
    assert replies == [OK, QUEUED, ReplyError(error), QUEUED, [OK, 2]]


@pytest.mark.parametrize("command", ["EXEC", "DISCARD"])
def test_exec_and_discard_without_multi_are_refused(clients, command):
    with pytest.raises(ReplyError, match="^ERR %s without MULTI$" % command):
        clients[0].execute(command)


def test_discard_drops_the_queue(clients):
    a = clients[0]
    p = a.pipeline()
    p("MULTI")("SET", "k", "v")("DISCARD")("EXISTS", "k")("EXEC")
    assert p.execute() == [OK, QUEUED, OK, 0, ReplyError("ERR EXEC without MULTI")]


def test_exec_ends_the_transaction_so_later_commands_run_at_once(clients):
    a = clients[0]
    assert transaction(a, ("SET", "k", "1")) == [OK, QUEUED, [OK]]
    assert a.execute("INCR", "k") == 2


def test_an_empty_transaction_returns_an_empty_array(clients):
    assert transaction(clients[0]) == [OK, []]


@pytest.mark.parametrize("proto, null", [(2, b"*-1\r\n"), (3, b"_\r\n")])
def test_a_watch_failure_is_the_null_array_of_the_protocol(clients, proto, null):
    a, b = clients[0], clients[1]
    a.execute("HELLO", proto)
    a.execute("WATCH", "k")
    b.execute("SET", "k", "theirs")
    a.send_raw(b"MULTI\r\nEXEC\r\n")
    expected = b"+OK\r\n" + null
    got = b""
    while len(got) < len(expected):
        data = a.sock.recv(len(expected) - len(got))
        assert data, "connection closed after %r" % got
        got += data
    assert got == expected


# ---- WATCH ----

# Each changes "k" in database 0 from another client; "src" holds "s" beforehand.
CHANGES = [
    ("SET", "k", "theirs"),
    ("DEL", "k"),
    ("INCR", "k"),
    ("APPEND", "k", "x"),
    ("PEXPIRE", "k", "100000"),
    ("PERSIST", "k"),
    ("RENAME", "src", "k"),
    ("COPY", "src", "k", "REPLACE"),
    ("MOVE", "k", "1"),
    ("GETDEL", "k"),
]


@pytest.mark.parametrize("change", CHANGES, ids=lambda c: c[0].lower())
def test_a_write_by_another_client_fails_exec_and_nothing_runs(clients, change):
    a, b = clients[0], clients[1]
    b.execute("SET", "k", "1")
    b.execute("PEXPIRE", "k", "500000")  # so that PERSIST changes it
    b.execute("SET", "src", "s")
    assert a.execute("WATCH", "k") == OK
    b.execute(*change)
    assert transaction(a, ("SET", "other", "mine"), ("SET", "k", "mine")) == [OK, QUEUED, QUEUED, None]
    assert b.execute("EXISTS", "other") == 0
    assert b.execute("GET", "k") != b"mine"


def test_a_write_to_another_key_or_a_read_leaves_the_watch_intact(clients):
    a, b = clients[0], clients[1]
    b.execute("SET", "k", "1")
    a.execute("WATCH", "k")
    b.execute("SET", "other", "x")
    b.execute("GET", "k")
    assert transaction(a, ("INCR", "k")) == [OK, QUEUED, [2]]


def test_the_watcher_own_write_before_multi_fails_exec(clients):
    a = clients[0]
    a.execute("WATCH", "k")
    a.execute("SET", "k", "1")
    assert transaction(a, ("SET", "k", "2")) == [OK, QUEUED, None]
    assert a.execute("GET", "k") == b"1"


@pytest.mark.parametrize("end", [
    [("UNWATCH",)],
    [("MULTI",), ("DISCARD",)],
    [("MULTI",), ("EXEC",)],
], ids=["unwatch", "discard", "exec"])
def test_watches_end_with_unwatch_discard_and_exec(clients, end):
    a, b = clients[0], clients[1]
    a.execute("WATCH", "k")
    for cmd in end:
        a.execute(*cmd)
    b.execute("SET", "k", "theirs")
    assert transaction(a, ("SET", "k", "mine")) == [OK, QUEUED, [OK]]


def test_a_failed_exec_drops_the_watches_too(clients):
    a, b = clients[0], clients[1]
    a.execute("WATCH", "k")
    b.execute("SET", "k", "1")
    assert transaction(a, ("SET", "k", "mine")) == [OK, QUEUED, None]
    b.execute("SET", "k", "2")
    assert transaction(a, ("SET", "k", "mine")) == [OK, QUEUED, [OK]]


def test_unwatch_clears_a_touched_watch(clients):
    a, b = clients[0], clients[1]
    a.execute("WATCH", "k")
    b.execute("SET", "k", "1")
    a.execute("UNWATCH")
    assert transaction(a, ("SET", "k", "mine")) == [OK, QUEUED, [OK]]


def test_a_key_watched_twice_is_unwatched_whole(clients):
    a, b = clients[0], clients[1]
    assert a.execute("WATCH", "k", "k") == OK
    assert a.execute("WATCH", "k") == OK
    b.execute("SET", "k", "1")
    assert transaction(a, ("SET", "k", "mine")) == [OK, QUEUED, None]
    b.execute("SET", "k", "2")
    assert transaction(a, ("SET", "k", "mine")) == [OK, QUEUED, [OK]]


@pytest.mark.parametrize("written_db, fails", [(0, True), (1, True), (2, False)])
def test_a_key_watched_in_two_databases_is_two_watches(clients, written_db, fails):
    a, b = clients[0], clients[1]
    a.execute("WATCH", "k")
    a.execute("SELECT", 1)
    a.execute("WATCH", "k")
    b.execute("SELECT", written_db)
    b.execute("SET", "k", "theirs")
    assert transaction(a, ("SET", "done", "1")) == [OK, QUEUED, None if fails else [OK]]


def test_watchers_on_several_threads_all_fail(clients):
    watchers, writer = clients[:3], clients[3]
    for w in watchers:
        w.execute("WATCH", "k")
    writer.execute("SET", "k", "theirs")
    for w in watchers:
        assert transaction(w, ("SET", "k", "mine")) == [OK, QUEUED, None]
    assert writer.execute("GET", "k") == b"theirs"


def connected_clients(c):
    for line in c.execute("INFO", "clients").decode().splitlines():
        if line.startswith("connected_clients:"):
            return int(line.split(":")[1])
    pytest.fail("INFO has no connected_clients")


def test_a_watcher_that_disconnects_leaves_nothing_behind(clients):
    a, b = clients[0], clients[1]
    a.execute("WATCH", "k")
    a.execute("SELECT", 1)
    a.execute("WATCH", "k")
    a.close()
    # Every connection the test left open, and no other (the server's start-up probe too
    # may still be on its way out).
    wait_for(lambda: connected_clients(b) == len(clients) - 1, "the server to free the watcher")
    # Writes to the keys it watched must not reach the freed client.
    for db in (0, 1):
        b.execute("SELECT", db)
        b.execute("SET", "k", "x")
    b.execute("WATCH", "k")
    assert transaction(b, ("GET", "k")) == [OK, QUEUED, [b"x"]]


def test_a_watched_key_that_expires_unread_fails_exec(clients):
    a = clients[0]
    ttl = int(500 * TIME_SCALE)  # room for WATCH and PTTL to come first on a loaded machine
    a.execute("SET", "k", "v", "PX", ttl)
    a.execute("WATCH", "k")
    # Still there after WATCH: the expiry, not a missing key, is what EXEC must notice.
    assert a.execute("PTTL", "k") > 0
    set_before = server_ms(a)
    wait_for(lambda: server_ms(a) > set_before + ttl, "the key's time to pass")
    assert transaction(a, ("SET", "k", "mine")) == [OK, QUEUED, None]
    assert a.execute("EXISTS", "k") == 0


def test_a_watched_key_that_does_not_exist_is_touched_when_created(clients):
    a, b = clients[0], clients[1]
    a.execute("WATCH", "k")
    b.execute("SET", "k", "1")
    assert transaction(a, ("SET", "k", "mine")) == [OK, QUEUED, None]


# ---- Transactions beside reads off the lock ----

def test_transactions_beside_lock_free_reads(start_server):
    # An EXEC on one thread while other threads run GETs off the lock: the lock-free path must
    # not trip on the transaction state the lock holder sets meanwhile.
    srv = start_server(server_threads=4, min_clients_per_thread=1, enable_async_commands=True)
    rounds, sets = 15, 200
    writers = [srv.client() for _ in range(4)]
    readers = [srv.client() for _ in range(12)]
    done = threading.Event()
    failures = []

    def write(n, c):
        try:
            for r in range(rounds):
                replies = transaction(c, *[("SET", "w%d:%d" % (n, i), r) for i in range(sets)])
                assert replies[-1] == [OK] * sets
        except Exception as e:  # reported by the main thread
            failures.append(e)

    def read(c):
        try:
            while not done.is_set():
                p = c.pipeline()
                for i in range(100):
                    p("GET", "w%d:%d" % (i % 4, i))
                assert all(not isinstance(reply, ReplyError) for reply in p.execute())
        except Exception as e:
            failures.append(e)

    writing = [threading.Thread(target=write, args=(n, c)) for n, c in enumerate(writers)]
    reading = [threading.Thread(target=read, args=(c,)) for c in readers]
    for t in writing + reading:
        t.start()
    for t in writing:
        t.join()
    done.set()
    for t in reading:
        t.join()
    assert failures == []
    # Every transaction applied whole; the server is still up (its exit is checked at teardown).
    assert srv.client().execute("DBSIZE") == 4 * sets
