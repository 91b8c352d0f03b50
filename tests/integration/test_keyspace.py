"""Commands on keys as such, seen from clients: SELECT, DBSIZE, EXISTS, TYPE, DEL, UNLINK,
RENAME/RENAMENX, MOVE, COPY, RANDOMKEY, SCAN, KEYS, LASTSAVE and SHUTDOWN; with one server
thread and with four, the clients of one test then spread over the threads. Reads stay right
on every thread while others resize the key table or swap it for a snapshot's."""

import subprocess
import time

import pytest

import stallprobe
from qspclient import ConnectionClosedError, ReplyError, Status
from stallprobe import Prober

THREADS = [1, 4]
DEADLINE = 10.0


@pytest.fixture(params=THREADS, ids=lambda n: "threads%d" % n)
def srv(request, start_server):
    # One client per thread before a thread takes a second one.
    return start_server(server_threads=request.param, min_clients_per_thread=1)


@pytest.fixture
def clients(srv):
    """Four connections; with four threads each lands on its own thread."""
    return [srv.client() for _ in range(4)]


def error_of(c, *args):
    with pytest.raises(ReplyError) as e:
        c.execute(*args)
    return e.value.message


def scan_all(c, *options, cursor=b"0", between=None):
    """Every key a full SCAN returns; `between(step)` runs between calls."""
    seen = set()
    step = 0
    while True:
        cursor, keys = c.execute("SCAN", cursor, *options)
        seen.update(keys)
        if cursor == b"0":
            return seen
        if between is not None:
            between(step)
        step += 1
        assert step < 100000, "SCAN did not end"


# ---- SELECT and DBSIZE ----

def test_databases_are_separate_and_dbsize_counts_the_selected_one(clients):
    a, b = clients[0], clients[1]
    for i in range(3):
        a.execute("SET", "k%d" % i, "v")
    assert b.execute("SELECT", "1") == Status("OK")
    assert b.execute("DBSIZE") == 0
    assert b.execute("EXISTS", "k0") == 0
    b.execute("SET", "k0", "db1")
    assert a.execute("DBSIZE") == 3
    assert b.execute("DBSIZE") == 1
    assert a.execute("GET", "k0") == b"v"
    assert b.execute("GET", "k0") == b"db1"
    # A new connection starts on database 0 whatever others selected.
    assert clients[2].execute("GET", "k0") == b"v"


@pytest.mark.parametrize("index, message", [
    ("16", "ERR DB index is out of range"),
    ("-1", "ERR DB index is out of range"),
    ("x", "ERR value is not an integer or out of range"),
    ("2147483648", "ERR value is out of range, value must between -2147483648 and 2147483647"),
])
def test_select_refuses_bad_indexes_and_keeps_the_database(srv, index, message):
    c = srv.client()
    c.execute("SELECT", "3")
    c.execute("SET", "here", "3")
    assert error_of(c, "SELECT", index) == message
    assert c.execute("GET", "here") == b"3"


# ---- EXISTS, TYPE, DEL, UNLINK ----

def test_exists_counts_each_argument_and_del_unlink_count_each_key_once(clients):
    c = clients[0]
    c.execute("SET", "a", "1")
    c.execute("SET", "b", "2")
    c.execute("SET", "c", "3")
    assert c.execute("EXISTS", "a", "a", "nosuch", "b") == 3
    assert c.execute("DEL", "a", "a", "nosuch") == 1
    assert c.execute("UNLINK", "b", "c", "b") == 2
    assert clients[1].execute("EXISTS", "a", "b", "c") == 0
    assert c.execute("DBSIZE") == 0


def test_type_names_strings_and_missing_keys(client):
    client.execute("SET", "s", "x")
    assert client.execute("TYPE", "s") == Status("string")
    assert client.execute("TYPE", "nosuch") == Status("none")


def test_mexists_answers_per_key_in_order(client):
    client.execute("SET", "a", "1")
    client.execute("SET", "c", "1")
    assert client.execute("TAMZO.MEXISTS", "a", "b", "c", "a") == [1, 0, 1, 1]


def test_lastsave_is_an_integer_time(client):
    assert isinstance(client.execute("LASTSAVE"), int)


# ---- RENAME and RENAMENX ----

def test_rename_moves_the_value_and_replaces_the_destination(clients):
    c = clients[0]
    c.execute("SET", "src", "v1")
    c.execute("SET", "dst", "old")
    assert c.execute("RENAME", "src", "dst") == Status("OK")
    assert clients[1].execute("GET", "dst") == b"v1"
    assert c.execute("EXISTS", "src") == 0
    assert c.execute("DBSIZE") == 1


def test_rename_onto_itself_and_of_missing_keys(client):
    client.execute("SET", "k", "v")
    assert client.execute("RENAME", "k", "k") == Status("OK")
    assert client.execute("RENAMENX", "k", "k") == 0
    assert client.execute("GET", "k") == b"v"
    for cmd in ("RENAME", "RENAMENX"):
        assert error_of(client, cmd, "nosuch", "other") == "ERR no such key"
        assert error_of(client, cmd, "nosuch", "nosuch") == "ERR no such key"


def test_renamenx_onto_an_existing_key_changes_nothing(client):
    client.execute("SET", "src", "v")
    client.execute("PEXPIRE", "src", "100000")
    client.execute("SET", "dst", "d")
    assert client.execute("RENAMENX", "src", "dst") == 0
    assert client.execute("GET", "src") == b"v"
    assert client.execute("GET", "dst") == b"d"
    assert 0 < client.execute("PTTL", "src") <= 100000
    assert client.execute("RENAMENX", "src", "fresh") == 1
    assert client.execute("GET", "fresh") == b"v"
    assert 0 < client.execute("PTTL", "fresh") <= 100000


@pytest.mark.parametrize("dst_ttl", [None, 500000], ids=["plain-destination", "destination-with-ttl"])
def test_rename_carries_the_ttl_and_drops_the_destinations(client, dst_ttl):
    client.execute("SET", "src", "v")
    client.execute("PEXPIRE", "src", "100000")
    client.execute("SET", "dst", "d")
    if dst_ttl:
        client.execute("PEXPIRE", "dst", str(dst_ttl))
    assert client.execute("RENAME", "src", "dst") == Status("OK")
    assert 0 < client.execute("PTTL", "dst") <= 100000
    assert client.execute("PTTL", "src") == -2
    # The expiry moved with the value: removing it and deleting the key work as for any key.
    assert client.execute("PERSIST", "dst") == 1
    assert client.execute("PTTL", "dst") == -1
    assert client.execute("DEL", "dst") == 1


def test_rename_of_a_key_without_ttl_onto_one_with_ttl_leaves_none(client):
    client.execute("SET", "src", "v")
    client.execute("SET", "dst", "d")
    client.execute("PEXPIRE", "dst", "100000")
    client.execute("RENAME", "src", "dst")
    assert client.execute("PTTL", "dst") == -1


# ---- MOVE ----

def test_move_hands_the_key_and_its_ttl_to_the_other_database(clients):
    a, b = clients[0], clients[1]
    a.execute("SET", "k", "v")
    a.execute("PEXPIRE", "k", "100000")
    assert a.execute("MOVE", "k", "5") == 1
    assert a.execute("EXISTS", "k") == 0
    b.execute("SELECT", "5")
    assert b.execute("GET", "k") == b"v"
    assert 0 < b.execute("PTTL", "k") <= 100000
    assert b.execute("PERSIST", "k") == 1
    # And back, now without an expiry.
    assert b.execute("MOVE", "k", "0") == 1
    assert a.execute("PTTL", "k") == -1


def test_move_refuses_or_answers_zero_and_changes_nothing(client):
    client.execute("SET", "k", "here")
    assert error_of(client, "MOVE", "k", "0") == "ERR source and destination objects are the same"
    assert error_of(client, "MOVE", "k", "16") == "ERR DB index is out of range"
    assert error_of(client, "MOVE", "k", "x") == "ERR value is not an integer or out of range"
    assert client.execute("MOVE", "nosuch", "1") == 0
    client.execute("SELECT", "1")
    client.execute("SET", "k", "there")
    client.execute("SELECT", "0")
    assert client.execute("MOVE", "k", "1") == 0
    assert client.execute("GET", "k") == b"here"
    client.execute("SELECT", "1")
    assert client.execute("GET", "k") == b"there"


# ---- COPY ----

def test_copy_within_and_across_databases(clients):
    a, b = clients[0], clients[1]
    a.execute("SET", "src", "value")
    a.execute("PEXPIRE", "src", "100000")
    assert a.execute("COPY", "src", "same") == 1
    assert a.execute("COPY", "src", "other", "DB", "2") == 1
    assert a.execute("GET", "same") == b"value"
    assert 0 < a.execute("PTTL", "same") <= 100000
    b.execute("SELECT", "2")
    assert b.execute("GET", "other") == b"value"
    assert 0 < b.execute("PTTL", "other") <= 100000
    # The copies are independent of the source.
    a.execute("APPEND", "same", "-changed")
    assert a.execute("GET", "src") == b"value"
    assert a.execute("PERSIST", "src") == 1
    assert 0 < a.execute("PTTL", "same") <= 100000
    assert a.execute("COPY", "src", "src", "DB", "2") == 1


def test_copy_replaces_only_with_replace(client):
    client.execute("SET", "src", "new")
    client.execute("SET", "dst", "old")
    client.execute("PEXPIRE", "dst", "100000")
    assert client.execute("COPY", "src", "dst") == 0
    assert client.execute("GET", "dst") == b"old"
    assert client.execute("COPY", "src", "dst", "replace") == 1
    assert client.execute("GET", "dst") == b"new"
    assert client.execute("PTTL", "dst") == -1
    assert client.execute("COPY", "nosuch", "dst", "REPLACE") == 0
    assert client.execute("GET", "dst") == b"new"


@pytest.mark.parametrize("args, message", [
    (["src", "dst", "DB"], "ERR syntax error"),
    (["src", "dst", "bogus"], "ERR syntax error"),
    (["src", "dst", "DB", "16"], "ERR DB index is out of range"),
    (["src", "dst", "DB", "-1"], "ERR DB index is out of range"),
    (["src", "dst", "DB", "x"], "ERR value is not an integer or out of range"),
    (["src", "src"], "ERR source and destination objects are the same"),
    (["src", "src", "DB", "0"], "ERR source and destination objects are the same"),
])
def test_copy_errors(client, args, message):
    client.execute("SET", "src", "v")
    assert error_of(client, "COPY", *args) == message
    assert client.execute("DBSIZE") == 1


# ---- RANDOMKEY ----

def test_randomkey_answers_nil_only_on_an_empty_database(client):
    assert client.execute("RANDOMKEY") is None
    names = {b"a", b"b", b"c"}
    for n in names:
        client.execute("SET", n, "v")
    seen = set()
    for _ in range(1000):
        k = client.execute("RANDOMKEY")
        assert k in names
        seen.add(k)
        if seen == names:
            break
    assert seen == names


# ---- SCAN ----

@pytest.mark.parametrize("args, message", [
    (["0", "COUNT", "0"], "ERR syntax error"),
    (["0", "COUNT", "-5"], "ERR syntax error"),
    (["0", "COUNT", "x"], "ERR value is not an integer or out of range"),
    (["0", "COUNT"], "ERR syntax error"),
    (["0", "MATCH"], "ERR syntax error"),
    (["0", "BOGUS", "1"], "ERR syntax error"),
    (["abc"], "ERR invalid cursor"),
    (["1 "], "ERR invalid cursor"),
    ([" 1"], "ERR invalid cursor"),
    (["1\x002"], "ERR invalid cursor"),
    (["18446744073709551616"], "ERR invalid cursor"),
])
def test_scan_errors(client, args, message):
    assert error_of(client, "SCAN", *args) == message


def test_scan_returns_every_key_with_match_count_and_type(client):
    names = {("key:%d" % i).encode() for i in range(300)}
    others = {("other:%d" % i).encode() for i in range(50)}
    lists = {("list:%d" % i).encode() for i in range(30)}
    for n in names | others:
        client.execute("SET", n, "v")
    for n in lists:
        client.execute("RPUSH", n, "v")
    assert scan_all(client) == names | others | lists
    assert scan_all(client, "COUNT", "7") == names | others | lists
    assert scan_all(client, "MATCH", "key:*", "COUNT", "1000") == names
    assert scan_all(client, "MATCH", "other:1?") == {("other:1%d" % i).encode() for i in range(10)}
    assert scan_all(client, "TYPE", "STRING", "COUNT", "50") == names | others
    assert scan_all(client, "TYPE", "list") == lists
    assert scan_all(client, "TYPE", "set") == set()
    # Later options override earlier ones.
    assert scan_all(client, "MATCH", "nothing*", "MATCH", "other:4*") == \
        {b"other:4"} | {("other:4%d" % i).encode() for i in range(10)}


def test_scan_returns_every_key_present_for_the_whole_scan_while_others_come_and_go(clients):
    c, writer = clients[0], clients[1]
    stable = {("s:%d" % i).encode() for i in range(500)}
    doomed = ["d:%d" % i for i in range(500)]
    for n in stable:
        c.execute("SET", n, "v")
    for n in doomed:
        c.execute("SET", n, "v")
    added = []

    def churn(step):
        # Growth makes the table rehash mid-scan; deletions shrink it.
        for j in range(40):
            name = "new:%d:%d" % (step, j)
            writer.execute("SET", name, "v")
            added.append(name)
        if doomed:
            writer.execute("DEL", *[doomed.pop() for _ in range(min(30, len(doomed)))])

    seen = scan_all(c, "COUNT", "25", between=churn)
    assert stable <= seen
    assert not {k for k in seen if not (k.startswith(b"s:") or k.startswith(b"d:") or k.startswith(b"new:"))}
    seen_matching = scan_all(c, "MATCH", "s:*", "COUNT", "25", between=churn)
    assert seen_matching == stable


def test_scan_of_an_empty_database_ends_at_once(client):
    assert client.execute("SCAN", "0") == [b"0", []]


# ---- KEYS ----

def test_keys_matches_glob_patterns(clients):
    c = clients[0]
    names = [b"hello", b"hallo", b"hxllo", b"hllo", b"heeello", b"h*llo", b"key:1", b"key:22", b"KEY:3"]
    for n in names:
        c.execute("SET", n, "v")
    cases = [
        ("*", set(names)),
        ("h?llo", {b"hello", b"hallo", b"hxllo", b"h*llo"}),
        ("h*llo", {b"hello", b"hallo", b"hxllo", b"hllo", b"heeello", b"h*llo"}),
        ("h[ae]llo", {b"hello", b"hallo"}),
        ("h[^e]llo", {b"hallo", b"hxllo", b"h*llo"}),
        ("h[a-b]llo", {b"hallo"}),
        ("h\\*llo", {b"h*llo"}),
        ("key:*", {b"key:1", b"key:22"}),
        ("nothing*", set()),
    ]
    for pattern, expected in cases:
        got = clients[1].execute("KEYS", pattern)
        assert len(got) == len(set(got)), pattern
        assert set(got) == expected, pattern


def test_keys_in_a_transaction_returns_the_same_keys(client):
    for i in range(20):
        client.execute("SET", "k%d" % i, "v")
    outside = client.execute("KEYS", "*")
    try:
        assert client.execute("MULTI") == Status("OK")
    except ReplyError as e:
        if e.message == "ERR not implemented":
            pytest.skip("transactions are not built yet")
        raise
    assert client.execute("KEYS", "*") == Status("QUEUED")
    (inside,) = client.execute("EXEC")
    assert sorted(inside) == sorted(outside)


@pytest.mark.parametrize("threads", THREADS, ids=lambda n: "threads%d" % n)
def test_keys_and_a_long_scan_answer_in_place_in_scripts_module_calls_and_transactions(start_server, threads):
    """KEYS and a SCAN of COUNT 100 or more are walked off the global lock while their client
    waits; a script, a module's call and a transaction cannot wait, so they walk in place."""
    from test_modules import module_path
    srv = start_server(server_threads=threads, loadmodule=module_path("call"))
    c = srv.client()
    names = sorted(b"k%d" % i for i in range(20))
    for name in names:
        c.execute("SET", name, "v")
    in_place = {
        "keys": (["KEYS", "*"], lambda reply: sorted(reply) == names),
        "scan": (["SCAN", 0, "COUNT", 1000], lambda reply: reply[0] == b"0" and sorted(reply[1]) == names),
    }
    for name, (command, right) in in_place.items():
        script = "return quarv.call(%s)" % ", ".join("'%s'" % a for a in command)
        assert right(c.execute("EVAL", script, 0)), ("script", name)
        assert right(c.execute("CALL.PASS", "-", *command)), ("module call", name)
    # In a transaction the replies keep their places, a command after the walk included.
    assert c.execute("MULTI") == Status("OK")
    for command, _ in in_place.values():
        assert c.execute(*command) == Status("QUEUED")
    assert c.execute("GET", "k0") == Status("QUEUED")
    replies = c.execute("EXEC")
    assert [right(reply) for (_, right), reply in zip(in_place.values(), replies)] == [True, True]
    assert replies[2:] == [b"v"]


def test_keys_from_clients_on_every_thread_while_keys_change(srv):
    clients = [srv.client() for _ in range(8)]
    for i in range(200):
        clients[0].execute("SET", "base:%d" % i, "v")
    base = {("base:%d" % i).encode() for i in range(200)}
    # Everyone pipelines writes and reads at once; the base keys must always be whole.
    for n, c in enumerate(clients):
        p = c.pipeline()
        for j in range(30):
            p("SET", "c%d:%d" % (n, j), "v")
            p("KEYS", "base:*")
            p("DEL", "c%d:%d" % (n, j))
        c.send_raw(b"".join(p.commands))
    for n, c in enumerate(clients):
        for j in range(30):
            assert c.read_response() == Status("OK")
            assert set(c.read_response()) == base
            assert c.read_response() == 1
    assert clients[3].execute("DBSIZE") == 200


# ---- Patterns no client can stall the others with ----
#
# Each heavy command below kept every other client waiting for 13 s to minutes: the pattern
# was matched with a walk that backtracks (pattern x key steps for each key), under the
# global lock for SCAN, and KEYS held the workers other clients' KEYS need. Measured
# figures: docs/performance.md (scripts/glob-stall.py).

HEAVY_TIMEOUT = stallprobe.TIMEOUT
LONG_A = b"a" * 100000
MANY_STARS = b"*" * (10 * 1024 * 1024)
KEY_COUNT = 100000


def fill_keys(c, n=KEY_COUNT):
    names = {b"key:%d" % i for i in range(n)}
    ordered = sorted(names)
    for i in range(0, n, 1000):
        p = c.pipeline()
        p("MSET", *[arg for name in ordered[i:i + 1000] for arg in (name, b"v")])
        assert p.execute() == [Status("OK")]
    return names


@pytest.fixture
def srv4(start_server):
    return start_server(server_threads=4, min_clients_per_thread=1)


@pytest.mark.parametrize("threads", THREADS, ids=lambda n: "threads%d" % n)
@pytest.mark.parametrize("pattern", [b"*" + LONG_A + b"b", b"*" + LONG_A + b"b*"], ids=["suffix", "floating"])
def test_scan_of_a_long_key_with_a_long_pattern_stalls_nobody(start_server, threads, pattern):
    srv = start_server(server_threads=threads, min_clients_per_thread=1)
    heavy = srv.client(timeout=HEAVY_TIMEOUT)
    heavy.execute("SELECT", "1")
    heavy.execute("SET", b"a" * 200000, "v")  # the pattern's run of a's fits in it twice over
    heavy.execute("SET", b"a" * 150000 + b"b", "v")
    with Prober(srv, "PING") as prober:
        reply = heavy.execute("SCAN", "0", "MATCH", pattern, "COUNT", "10")
    prober.check()
    assert reply == [b"0", [b"a" * 150000 + b"b"]]


def test_scan_with_megabytes_of_stars_stalls_nobody(srv4):
    heavy = srv4.client(timeout=HEAVY_TIMEOUT)
    names = fill_keys(heavy)
    seen = set()
    with Prober(srv4, "PING") as prober:
        cursor = b"0"
        for _ in range(1000):
            cursor, keys = heavy.execute("SCAN", cursor, "MATCH", MANY_STARS, "COUNT", "10000")
            seen.update(keys)
            if cursor == b"0":
                break
    prober.check()
    assert cursor == b"0"
    assert seen == names


def test_keys_with_megabytes_of_stars_stalls_neither_ping_nor_other_keys(srv4):
    fill_keys(srv4.client())
    heavy = [srv4.client(timeout=HEAVY_TIMEOUT) for _ in range(8)]
    wanted = {b"key:1234%d" % i for i in range(10)}
    with Prober(srv4, "PING") as ping, \
            Prober(srv4, "KEYS", "key:1234?", expect=lambda r: set(r) == wanted) as cheap:
        for c in heavy:
            c.send_command("KEYS", MANY_STARS + b":1234?")
        replies = [c.read_response() for c in heavy]
    ping.check()
    cheap.check()
    for reply in replies:
        assert len(reply) == len(wanted) and set(reply) == wanted


@pytest.mark.parametrize("count", ["10", "1000"])
def test_scan_with_a_pattern_slower_than_linear_matches_off_the_lock(srv4, count):
    # A piece between stars with '?' in it, longer than 64 units, is searched for in up to
    # (key x piece / 64) steps: about 0.1-0.3 s per key here. Whatever the COUNT, the match
    # runs on a worker, not under the global lock.
    heavy = srv4.client(timeout=HEAVY_TIMEOUT)
    heavy.execute("SELECT", "1")
    for i in range(3):
        heavy.execute("SET", b"a" * 200000 + b"%d" % i, "v")
    heavy.execute("SET", b"a" * 199999 + b"b", "v")
    with Prober(srv4, "PING") as prober:
        start = time.monotonic()
        reply = heavy.execute("SCAN", "0", "MATCH", b"*" + b"a?" * 40000 + b"b*", "COUNT", count)
        took = time.monotonic() - start
    prober.check()
    assert reply == [b"0", [b"a" * 199999 + b"b"]]
    # Matched under the lock, every PING would wait about as long as the SCAN itself.
    assert prober.worst < took / 2, "PING waited %.2f s of the SCAN's %.2f s" % (prober.worst, took)


@pytest.mark.parametrize("async_reads", [False, True], ids=["locked", "snapshots"])
def test_reads_on_every_thread_stay_right_while_the_table_grows_shrinks_and_moves(start_server, async_reads):
    # Each thread warms the keys of what it parsed before it waits for the global lock,
    # reading the table without the lock while others resize it or, making and ending
    # snapshots, swap it for another.
    srv = start_server(server_threads=4, min_clients_per_thread=1, enable_async_commands=async_reads,
                       testmode=async_reads)
    readers = [srv.client() for _ in range(6)]
    churn = srv.client()
    rounds, churned = 5, 3000
    p = churn.pipeline()
    for r in range(rounds):
        p("MSET", *[x for i in range(churned) for x in ("churn:%d" % i, "r%d" % r)])
        p("DEL", *["churn:%d" % i for i in range(churned)])
    churn.send_raw(b"".join(p.commands))
    per_reader = 200
    for n, c in enumerate(readers):
        p = c.pipeline()
        for j in range(per_reader):
            p("SET", "c%d" % n, "v%d" % j)
            p("GET", "c%d" % n)
            p("MGET", "churn:%d" % (j % churned), "c%d" % n, "missing")
        c.send_raw(b"".join(p.commands))
    churn_values = {None} | {("r%d" % r).encode() for r in range(rounds)}
    for n, c in enumerate(readers):
        for j in range(per_reader):
            mine = ("v%d" % j).encode()
            assert c.read_response() == Status("OK")
            assert c.read_response() == mine
            churned_value, again, missing = c.read_response()
            assert churned_value in churn_values
            assert (again, missing) == (mine, None)
    for r in range(rounds):
        assert churn.read_response() == Status("OK")
        assert churn.read_response() == churned
    assert readers[0].execute("DBSIZE") == len(readers)


# ---- SHUTDOWN ----

@pytest.mark.parametrize("args", [["foo"], ["nosave", "extra"]])
def test_shutdown_with_bad_arguments_is_refused(client, args):
    assert error_of(client, "SHUTDOWN", *args) == "ERR syntax error"
    assert client.execute("PING") == Status("PONG")


def wait_exit(srv):
    try:
        return srv.process.wait(timeout=DEADLINE)
    except subprocess.TimeoutExpired:
        pytest.fail("the server did not end after SHUTDOWN")


@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("args", [[], ["NOSAVE"]])
def test_shutdown_ends_the_server_with_status_zero(start_server, threads, args):
    srv = start_server(server_threads=threads, min_clients_per_thread=1)
    others = [srv.client() for _ in range(threads)]
    c = others[-1]
    c.send_command("SHUTDOWN", *args)
    with pytest.raises((ConnectionClosedError, ConnectionResetError)):
        c.read_response()
    assert wait_exit(srv) == 0
    srv.check_exit = False  # it ended on purpose, before the fixture's SIGTERM


def test_shutdown_soft_answers_ok_and_the_server_ends_once_its_clients_leave(start_server):
    srv = start_server()
    c = srv.client()
    assert c.execute("SHUTDOWN", "SOFT") == Status("OK")
    assert c.execute("ECHO", "still serving") == b"still serving"
    assert srv.is_running()
    c.close()
    assert wait_exit(srv) == 0
    srv.check_exit = False
