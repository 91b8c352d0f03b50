"""List commands seen from clients: pushes, pops with counts, indexes, ranges, trimming,
LPOS, LREM, LINSERT, LSET, moves between lists, their errors and WRONGTYPE; lists of many
small compressed nodes checked against a model; COPY and SCAN's TYPE filter on lists; and
the blocking pops and moves served across server threads, with timeouts, the WRONGTYPE
push-back of BLMOVE and wake-ups from MULTI/EXEC."""

import random
import time

import pytest

from conftest import TIME_SCALE, wait_for
from qspclient import ReplyError, Status

OK = Status("OK")
WRONGTYPE = "WRONGTYPE Operation against a key holding the wrong kind of value"
WAIT = 10.0 * TIME_SCALE  # for a reply that comes at once on an idle machine


@pytest.fixture
def c(server):
    return server.client()


@pytest.fixture(params=[1, 4], ids=lambda n: "threads%d" % n)
def srv(request, start_server):
    # One client per thread: the blocked clients and the writer live on different threads.
    return start_server(server_threads=request.param, min_clients_per_thread=1)


def error_of(c, *args):
    with pytest.raises(ReplyError) as e:
        c.execute(*args)
    return e.value.message


def lrange(c, key):
    return c.execute("LRANGE", key, 0, -1)


def rpush(c, key, *elements):
    c.execute("DEL", key)
    if elements:
        c.execute("RPUSH", key, *elements)


def blocked_clients(c):
    for line in c.execute("INFO", "clients").decode().splitlines():
        if line.startswith("blocked_clients:"):
            return int(line.split(":", 1)[1])
    raise AssertionError("INFO clients has no blocked_clients field")


def block(blocker, admin, *command):
    """Sends a blocking command and waits until the server holds it."""
    before = blocked_clients(admin)
    blocker.send_command(*command)
    wait_for(lambda: blocked_clients(admin) == before + 1, "%s to block" % command[0])


# ---- Pushes, lengths, ranges ----

def test_push_order_and_x_forms(c):
    assert c.execute("LPUSH", "k", "a", "b", "c") == 3
    assert lrange(c, "k") == [b"c", b"b", b"a"]
    assert c.execute("RPUSH", "k", "d", "e") == 5
    assert lrange(c, "k") == [b"c", b"b", b"a", b"d", b"e"]
    assert c.execute("LLEN", "k") == 5
    assert c.execute("LPUSHX", "k", "x") == 6
    assert c.execute("RPUSHX", "k", "y", "z") == 8
    assert lrange(c, "k")[0] == b"x" and lrange(c, "k")[-2:] == [b"y", b"z"]
    for cmd in ("LPUSHX", "RPUSHX"):
        assert c.execute(cmd, "missing", "v") == 0
    assert c.execute("EXISTS", "missing") == 0
    assert c.execute("LLEN", "missing") == 0
    assert c.execute("TYPE", "k") == Status("list")


def test_elements_are_binary_safe_and_numbers_keep_their_text(c):
    values = [b"a\x00b\r\n", b"", b"123", b"-5", b"007", b"9223372036854775807",
              b"9223372036854775808", b"1.5", b"x" * 10000]
    assert c.execute("RPUSH", "k", *values) == len(values)
    assert lrange(c, "k") == values
    assert [c.execute("LINDEX", "k", i) for i in range(len(values))] == values
    popped = [c.execute("LPOP", "k") for _ in values]
    assert popped == values
    assert c.execute("EXISTS", "k") == 0


@pytest.mark.parametrize("start, stop, expected", [
    (0, -1, [b"a", b"b", b"c"]),
    (-100, 100, [b"a", b"b", b"c"]),
    (1, 1, [b"b"]),
    (-1, -1, [b"c"]),
    (-2, 5, [b"b", b"c"]),
    (5, 10, []),
    (2, 1, []),
    (-1, -3, []),
    (0, -4, []),
    (-9223372036854775808, 9223372036854775807, [b"a", b"b", b"c"]),
])
def test_lrange(c, start, stop, expected):
    rpush(c, "k", "a", "b", "c")
    assert c.execute("LRANGE", "k", start, stop) == expected


def test_index_arguments_are_parsed_before_or_after_the_lookup(c):
    # LRANGE parses first: the error even for a missing key. LINDEX looks up first.
    assert error_of(c, "LRANGE", "missing", "x", 1) == "ERR value is not an integer or out of range"
    assert error_of(c, "LTRIM", "missing", 0, "x") == "ERR value is not an integer or out of range"
    assert c.execute("LRANGE", "missing", 0, -1) == []
    assert c.execute("LINDEX", "missing", "notanumber") is None
    rpush(c, "k", "a")
    assert error_of(c, "LINDEX", "k", "notanumber") == "ERR value is not an integer or out of range"


@pytest.mark.parametrize("index, expected", [(0, b"a"), (2, b"c"), (-1, b"c"), (-3, b"a"), (3, None), (-4, None)])
def test_lindex(c, index, expected):
    rpush(c, "k", "a", "b", "c")
    assert c.execute("LINDEX", "k", index) == expected


def test_lset(c):
    rpush(c, "k", "a", "b", "c")
    assert c.execute("LSET", "k", 1, "B") == OK
    assert c.execute("LSET", "k", -1, "12345") == OK
    assert lrange(c, "k") == [b"a", b"B", b"12345"]
    assert error_of(c, "LSET", "k", 5, "x") == "ERR index out of range"
    assert error_of(c, "LSET", "k", -4, "x") == "ERR index out of range"
    assert error_of(c, "LSET", "missing", 0, "x") == "ERR no such key"
    assert error_of(c, "LSET", "k", "x", "y") == "ERR value is not an integer or out of range"
    assert lrange(c, "k") == [b"a", b"B", b"12345"]


def test_linsert(c):
    rpush(c, "k", "a", "b", "a")
    assert c.execute("LINSERT", "k", "BEFORE", "a", "x") == 4
    assert c.execute("LINSERT", "k", "after", "b", "y") == 5
    assert c.execute("LINSERT", "k", "AfTeR", "a", "z") == 6
    assert lrange(c, "k") == [b"x", b"a", b"z", b"b", b"y", b"a"]
    assert c.execute("LINSERT", "k", "BEFORE", "nothere", "q") == -1
    assert c.execute("LINSERT", "missing", "BEFORE", "a", "q") == 0
    assert c.execute("EXISTS", "missing") == 0
    assert error_of(c, "LINSERT", "k", "MIDDLE", "a", "q") == "ERR syntax error"
    assert c.execute("LLEN", "k") == 6


@pytest.mark.parametrize("start, stop, expected", [
    (0, -1, [b"a", b"b", b"c", b"d"]),
    (1, 2, [b"b", b"c"]),
    (-2, -1, [b"c", b"d"]),
    (-100, 1, [b"a", b"b"]),
    (2, 100, [b"c", b"d"]),
    (1, 0, None),
    (4, 10, None),
    (-1, -2, None),
])
def test_ltrim(c, start, stop, expected):
    rpush(c, "k", "a", "b", "c", "d")
    assert c.execute("LTRIM", "k", start, stop) == OK
    if expected is None:
        assert c.execute("EXISTS", "k") == 0
    else:
        assert lrange(c, "k") == expected
    assert c.execute("LTRIM", "missing", 0, 1) == OK


@pytest.mark.parametrize("args, expected", [
    (["x"], 0),
    (["y"], 1),
    (["nope"], None),
    (["x", "RANK", "2"], 2),
    (["x", "RANK", "-1"], 4),
    (["x", "RANK", "-3"], 0),
    (["x", "RANK", "4"], None),
    (["x", "COUNT", "0"], [0, 2, 4]),
    (["x", "COUNT", "2"], [0, 2]),
    (["x", "RANK", "-1", "COUNT", "2"], [4, 2]),
    (["x", "RANK", "2", "COUNT", "0"], [2, 4]),
    (["x", "RANK", "2", "MAXLEN", "2"], None),
    (["x", "RANK", "2", "MAXLEN", "3"], 2),
    (["x", "COUNT", "0", "MAXLEN", "4"], [0, 2]),
    (["x", "rank", "-1", "maxlen", "1"], 4),
    (["nope", "COUNT", "0"], []),
])
def test_lpos(c, args, expected):
    rpush(c, "k", "x", "y", "x", "z", "x")
    assert c.execute("LPOS", "k", *args) == expected


@pytest.mark.parametrize("args, message", [
    (["RANK", "0"], "ERR RANK can't be zero: use 1 to start from the first match, 2 from the second, ..."),
    # Its magnitude does not fit: refused rather than walked from the tail.
    (["RANK", "-9223372036854775808"],
     "ERR RANK can't be zero: use 1 to start from the first match, 2 from the second, ..."),
    (["RANK", "x"], "ERR value is not an integer or out of range"),
    (["COUNT", "-1"], "ERR COUNT can't be negative"),
    (["COUNT", "x"], "ERR COUNT can't be negative"),
    (["MAXLEN", "-1"], "ERR MAXLEN can't be negative"),
    (["RANK"], "ERR syntax error"),
    (["BOGUS", "1"], "ERR syntax error"),
])
def test_lpos_errors(c, args, message):
    rpush(c, "k", "x")
    assert error_of(c, "LPOS", "k", "x", *args) == message
    assert error_of(c, "LPOS", "missing", "x", *args) == message  # options come first


def test_lpos_on_a_missing_key(c):
    assert c.execute("LPOS", "missing", "x") is None
    assert c.execute("LPOS", "missing", "x", "COUNT", "1") == []


@pytest.mark.parametrize("count, removed, rest", [
    (0, 3, [b"y", b"z"]),
    (1, 1, [b"y", b"x", b"z", b"x"]),
    (2, 2, [b"y", b"z", b"x"]),
    (-1, 1, [b"x", b"y", b"x", b"z"]),
    (-2, 2, [b"x", b"y", b"z"]),
    (10, 3, [b"y", b"z"]),
    (-9223372036854775808, 3, [b"y", b"z"]),
])
def test_lrem(c, count, removed, rest):
    rpush(c, "k", "x", "y", "x", "z", "x")
    assert c.execute("LREM", "k", count, "x") == removed
    assert lrange(c, "k") == rest


def test_lrem_of_every_element_deletes_the_key(c):
    rpush(c, "k", "x", "x")
    assert c.execute("LREM", "k", 0, "nope") == 0
    assert c.execute("LREM", "k", 0, "x") == 2
    assert c.execute("EXISTS", "k") == 0
    assert c.execute("LREM", "missing", 0, "x") == 0
    assert error_of(c, "LREM", "k", "x", "x") == "ERR value is not an integer or out of range"


# ---- Pops and moves ----

@pytest.mark.parametrize("args, reply, rest", [
    (["LPOP", "k"], b"a", [b"b", b"c"]),
    (["RPOP", "k"], b"c", [b"a", b"b"]),
    (["LPOP", "k", "2"], [b"a", b"b"], [b"c"]),
    (["RPOP", "k", "2"], [b"c", b"b"], [b"a"]),
    (["RPOP", "k", "1"], [b"c"], [b"a", b"b"]),
    (["LPOP", "k", "100"], [b"a", b"b", b"c"], None),
    (["RPOP", "k", "9223372036854775807"], [b"c", b"b", b"a"], None),
    (["LPOP", "k", "0"], None, [b"a", b"b", b"c"]),
    (["LPOP", "missing"], None, [b"a", b"b", b"c"]),
    (["RPOP", "missing", "3"], None, [b"a", b"b", b"c"]),
])
def test_pops(c, args, reply, rest):
    rpush(c, "k", "a", "b", "c")
    assert c.execute(*args) == reply
    if rest is None:
        assert c.execute("EXISTS", "k") == 0
    else:
        assert lrange(c, "k") == rest


def test_pop_count_of_zero_is_a_null_array(server):
    c = server.client()
    rpush(c, "k", "a")
    c.send_raw(b"*3\r\n$4\r\nLPOP\r\n$1\r\nk\r\n$1\r\n0\r\n*2\r\n$4\r\nLPOP\r\n$7\r\nmissing\r\n")
    # A null array for the zero count, a null bulk for the missing key.
    deadline = time.monotonic() + WAIT
    data = b""
    while data.count(b"\r\n") < 2 and time.monotonic() < deadline:
        data += c.sock.recv(100)
    assert data == b"*-1\r\n$-1\r\n"


@pytest.mark.parametrize("args, message", [
    (["LPOP", "k", "-1"], "ERR value is out of range, must be positive"),
    (["RPOP", "k", "x"], "ERR value is out of range, must be positive"),
    (["LPOP", "k", "1", "2"], "ERR wrong number of arguments for 'lpop' command"),
    (["RPOP", "k", "1", "2"], "ERR wrong number of arguments for 'rpop' command"),
])
def test_pop_errors(c, args, message):
    rpush(c, "k", "a")
    assert error_of(c, *args) == message
    assert lrange(c, "k") == [b"a"]


@pytest.mark.parametrize("args, reply, src, dst", [
    (["LMOVE", "s", "s", "RIGHT", "LEFT"], b"c", [b"c", b"a", b"b"], None),
    (["LMOVE", "s", "s", "left", "right"], b"a", [b"b", b"c", b"a"], None),
    (["LMOVE", "s", "d", "LEFT", "LEFT"], b"a", [b"b", b"c"], [b"a", b"x"]),
    (["LMOVE", "s", "d", "RIGHT", "RIGHT"], b"c", [b"a", b"b"], [b"x", b"c"]),
    (["RPOPLPUSH", "s", "d"], b"c", [b"a", b"b"], [b"c", b"x"]),
    (["LMOVE", "s", "new", "LEFT", "RIGHT"], b"a", [b"b", b"c"], None),
])
def test_moves(c, args, reply, src, dst):
    rpush(c, "s", "a", "b", "c")
    rpush(c, "d", "x")
    assert c.execute(*args) == reply
    assert lrange(c, "s") == src
    if dst is not None:
        assert lrange(c, "d") == dst
    if args[2] == "new":
        assert lrange(c, "new") == [b"a"]


def test_move_of_the_last_element_deletes_the_source(c):
    rpush(c, "s", "only")
    assert c.execute("RPOPLPUSH", "s", "d") == b"only"
    assert c.execute("EXISTS", "s") == 0
    assert lrange(c, "d") == [b"only"]
    # A single-element list moved onto itself stays.
    assert c.execute("LMOVE", "d", "d", "LEFT", "RIGHT") == b"only"
    assert lrange(c, "d") == [b"only"]
    assert c.execute("LMOVE", "missing", "d", "LEFT", "RIGHT") is None
    assert c.execute("RPOPLPUSH", "missing", "d") is None


def test_move_errors_change_nothing(c):
    rpush(c, "s", "a")
    c.execute("SET", "str", "v")
    assert error_of(c, "LMOVE", "s", "str", "LEFT", "RIGHT") == WRONGTYPE
    assert error_of(c, "RPOPLPUSH", "s", "str") == WRONGTYPE
    assert error_of(c, "LMOVE", "s", "d", "UP", "LEFT") == "ERR syntax error"
    assert error_of(c, "LMOVE", "s", "d", "LEFT", "DOWN") == "ERR syntax error"
    assert lrange(c, "s") == [b"a"]
    assert c.execute("EXISTS", "d") == 0


@pytest.mark.parametrize("args", [
    ["LPUSH", "str", "x"], ["RPUSH", "str", "x"], ["LPUSHX", "str", "x"], ["RPUSHX", "str", "x"],
    ["LINSERT", "str", "BEFORE", "a", "b"], ["LLEN", "str"], ["LINDEX", "str", "0"],
    ["LSET", "str", "0", "x"], ["LRANGE", "str", "0", "-1"], ["LTRIM", "str", "0", "-1"],
    ["LPOS", "str", "x"], ["LREM", "str", "0", "x"], ["LPOP", "str"], ["RPOP", "str", "2"],
    ["LMOVE", "str", "d", "LEFT", "LEFT"], ["RPOPLPUSH", "str", "d"],
    ["BLPOP", "str", "0"], ["BRPOP", "missing", "str", "0"], ["BLMOVE", "str", "d", "LEFT", "LEFT", "0"],
    ["BRPOPLPUSH", "str", "d", "0"],
])
def test_wrong_type(c, args):
    c.execute("SET", "str", "value")
    assert error_of(c, *args) == WRONGTYPE
    assert c.execute("GET", "str") == b"value"
    assert c.execute("EXISTS", "d") == 0


# ---- Many small nodes, compressed ----

def test_random_operations_match_a_model_over_small_compressed_nodes(start_server):
    # Three entries per node and one raw node at each end: most nodes are LZF-compressed,
    # so every command walks, splits, merges and recompresses them.
    srv = start_server(list_max_ziplist_size=3, list_compress_depth=1)
    c = srv.client()
    rng = random.Random(1717)
    model = []
    words = [b"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa%d" % i for i in range(6)] + [b"7", b"-12"]
    for step in range(3000):
        op = rng.randrange(9)
        w = rng.choice(words)
        n = len(model)
        if op <= 1:
            if op == 0:
                c.execute("LPUSH", "k", w)
                model.insert(0, w)
            else:
                c.execute("RPUSH", "k", w)
                model.append(w)
        elif op == 2 and n:
            i = rng.randrange(-n, n)
            assert c.execute("LINDEX", "k", i) == model[i]
            c.execute("LSET", "k", i, w)
            model[i] = w
        elif op == 3 and n:
            pivot = rng.choice(words)
            where = rng.choice(["BEFORE", "AFTER"])
            got = c.execute("LINSERT", "k", where, pivot, w)
            if pivot in model:
                i = model.index(pivot)
                model.insert(i if where == "BEFORE" else i + 1, w)
                assert got == len(model)
            else:
                assert got == -1
        elif op == 4 and n:
            count = rng.randrange(-2, 3)
            removed = c.execute("LREM", "k", count, w)
            idx = [i for i, v in enumerate(model) if v == w]
            if count < 0:
                idx = idx[::-1][:-count]
            elif count > 0:
                idx = idx[:count]
            assert removed == len(idx)
            for i in sorted(idx, reverse=True):
                del model[i]
        elif op == 5 and n:
            cmd, count = rng.choice(["LPOP", "RPOP"]), rng.randrange(1, 5)
            taken = min(count, n)
            expected = model[:taken] if cmd == "LPOP" else model[::-1][:taken]
            assert c.execute(cmd, "k", count) == expected
            model = model[taken:] if cmd == "LPOP" else model[:n - taken]
        elif op == 6 and n > 4:
            start, stop = rng.randrange(-n, n), rng.randrange(-n, n)
            c.execute("LTRIM", "k", start, stop)
            s, e = start % n, stop % n
            model = model[s:e + 1] if s <= e else []
        elif op == 7 and n:
            rank = rng.choice([1, 2, -1, -2])
            got = c.execute("LPOS", "k", w, "RANK", rank, "COUNT", 0)
            idx = [i for i, v in enumerate(model) if v == w]
            expected = idx[rank - 1:] if rank > 0 else idx[::-1][-rank - 1:]
            assert got == expected
        elif op == 8 and n:
            src = rng.choice(["LEFT", "RIGHT"])
            dst = rng.choice(["LEFT", "RIGHT"])
            v = model.pop(0 if src == "LEFT" else -1)
            model.insert(0 if dst == "LEFT" else len(model), v)
            assert c.execute("LMOVE", "k", "k", src, dst) == v
        if step % 50 == 0:
            assert lrange(c, "k") == model
            a, b = sorted(rng.randrange(-len(model) - 2, len(model) + 2) for _ in range(2))
            n = len(model)
            s, e = max(a + n if a < 0 else a, 0), min(b + n if b < 0 else b, n - 1)
            assert c.execute("LRANGE", "k", a, b) == (model[s:e + 1] if s <= e else [])
    assert lrange(c, "k") == model
    assert c.execute("LLEN", "k") == len(model)


# ---- Keyspace events ----

def event_subscriber(srv):
    """A client subscribed to every key event of database 0; list and generic events on."""
    writer = srv.client()
    assert writer.execute("CONFIG", "SET", "notify-keyspace-events", "Elg") == OK
    sub = srv.client()
    sub.send_command("PSUBSCRIBE", "__keyevent@0__:*")
    assert sub.read_reply()[2] == 1
    return sub


def events_of(sub, n):
    out = []
    for _ in range(n):
        kind, _, channel, key = sub.read_reply(timeout=WAIT)
        assert kind == b"pmessage"
        out.append((channel.split(b":", 1)[1].decode(), key.decode()))
    assert sub.execute("PING") == [b"pong", b""], "no other event was published"
    return out


EVENT_CASES = [
    ("push", [("LPUSH", "k", "a", "b"), ("RPUSHX", "k", "c"), ("LPUSHX", "nokey", "c")],
     [("lpush", "k"), ("rpush", "k")]),
    ("pop to empty", [("RPUSH", "k", "a", "b"), ("RPOP", "k", "5")], [("rpush", "k"), ("rpop", "k"), ("del", "k")]),
    ("pop", [("RPUSH", "k", "a", "b"), ("LPOP", "k")], [("rpush", "k"), ("lpop", "k")]),
    ("linsert", [("RPUSH", "k", "a"), ("LINSERT", "k", "BEFORE", "a", "x"), ("LINSERT", "k", "AFTER", "no", "x")],
     [("rpush", "k"), ("linsert", "k")]),
    ("lset", [("RPUSH", "k", "a"), ("LSET", "k", "0", "b")], [("rpush", "k"), ("lset", "k")]),
    ("ltrim", [("RPUSH", "k", "a", "b"), ("LTRIM", "k", "0", "-1"), ("LTRIM", "k", "5", "6")],
     [("rpush", "k"), ("ltrim", "k"), ("ltrim", "k"), ("del", "k")]),
    ("lrem", [("RPUSH", "k", "a", "b"), ("LREM", "k", "0", "x"), ("LREM", "k", "0", "a"), ("LREM", "k", "0", "b")],
     [("rpush", "k"), ("lrem", "k"), ("lrem", "k"), ("del", "k")]),
    ("lmove", [("RPUSH", "s", "a"), ("LMOVE", "s", "d", "LEFT", "RIGHT")],
     [("rpush", "s"), ("rpush", "d"), ("lpop", "s"), ("del", "s")]),
    ("brpoplpush at once", [("RPUSH", "s", "a", "b"), ("BRPOPLPUSH", "s", "d", "0")],
     [("rpush", "s"), ("lpush", "d"), ("rpop", "s")]),
    ("blpop at once", [("RPUSH", "k", "a"), ("BLPOP", "k", "0")], [("rpush", "k"), ("lpop", "k"), ("del", "k")]),
]


@pytest.mark.parametrize("commands, events", [e[1:] for e in EVENT_CASES], ids=[e[0] for e in EVENT_CASES])
def test_keyspace_events(server, commands, events):
    sub = event_subscriber(server)
    writer = server.client()
    for command in commands:
        writer.execute(*command)
    assert events_of(sub, len(events)) == events


def test_serving_a_blocked_client_fires_its_events(srv):
    sub = event_subscriber(srv)
    admin, writer, popper, mover = srv.client(), srv.client(), srv.client(), srv.client()
    block(popper, admin, "BRPOP", "k", 0)
    block(mover, admin, "BLMOVE", "k", "d", "LEFT", "LEFT", 0)
    writer.execute("RPUSH", "k", "a", "b")
    assert popper.read_response(timeout=WAIT) == [b"k", b"b"]
    assert mover.read_response(timeout=WAIT) == b"a"
    assert events_of(sub, 5) == [("rpush", "k"), ("rpop", "k"), ("lpush", "d"), ("lpop", "k"), ("del", "k")]


# ---- COPY and SCAN ----

def test_copy_of_a_list_is_independent(c):
    rpush(c, "src", "a", "b", "c")
    c.execute("PEXPIRE", "src", 100000)
    assert c.execute("COPY", "src", "dst") == 1
    assert c.execute("COPY", "src", "other", "DB", 3) == 1
    assert lrange(c, "dst") == [b"a", b"b", b"c"]
    assert 0 < c.execute("PTTL", "dst") <= 100000
    c.execute("RPUSH", "dst", "d")
    c.execute("LPOP", "src")
    assert lrange(c, "src") == [b"b", b"c"]
    assert lrange(c, "dst") == [b"a", b"b", b"c", b"d"]
    c.execute("SELECT", 3)
    assert lrange(c, "other") == [b"a", b"b", b"c"]
    assert c.execute("TYPE", "other") == Status("list")


# ---- Blocking ----

def test_blpop_serves_the_first_key_with_elements_at_once(c):
    rpush(c, "b", "x", "y")
    assert c.execute("BLPOP", "a", "b", 0) == [b"b", b"x"]
    assert c.execute("BRPOP", "a", "b", 0) == [b"b", b"y"]
    assert c.execute("EXISTS", "b") == 0
    rpush(c, "s", "1", "2")
    assert c.execute("BLMOVE", "s", "d", "RIGHT", "LEFT", 0) == b"2"
    assert c.execute("BRPOPLPUSH", "s", "d", 0) == b"1"
    assert lrange(c, "d") == [b"1", b"2"]
    assert c.execute("EXISTS", "s") == 0


@pytest.mark.parametrize("args, message", [
    (["BLPOP", "k", "-1"], "ERR timeout is negative"),
    (["BRPOP", "k", "abc"], "ERR timeout is not a float or out of range"),
    (["BRPOPLPUSH", "s", "d", "-1"], "ERR timeout is negative"),
    (["BRPOPLPUSH", "s", "d", "x"], "ERR timeout is not a float or out of range"),
    (["BLMOVE", "s", "d", "UP", "LEFT", "0"], "ERR syntax error"),
    (["BLMOVE", "s", "d", "LEFT", "RIGHT", "-0.5"], "ERR timeout is negative"),
])
def test_blocking_argument_errors(c, args, message):
    assert error_of(c, *args) == message
    assert blocked_clients(c) == 0


def test_blocked_poppers_are_served_in_blocking_order_across_threads(srv):
    admin, writer = srv.client(), srv.client()
    first, second, third = srv.client(), srv.client(), srv.client()
    block(first, admin, "BLPOP", "k", 0)
    block(second, admin, "BLPOP", "other", "k", 0)
    block(third, admin, "BRPOP", "k", 0)
    assert writer.execute("RPUSH", "k", "a", "b") == 2
    assert first.read_response(timeout=WAIT) == [b"k", b"a"]
    assert second.read_response(timeout=WAIT) == [b"k", b"b"]
    assert writer.execute("EXISTS", "k") == 0  # all taken: the key is gone
    assert blocked_clients(admin) == 1
    writer.execute("LPUSH", "k", "c")
    assert third.read_response(timeout=WAIT) == [b"k", b"c"]
    assert blocked_clients(admin) == 0


def test_more_elements_than_waiters_stay_in_the_list(srv):
    admin, writer, a, b = srv.client(), srv.client(), srv.client(), srv.client()
    block(a, admin, "BRPOP", "k", 0)
    block(b, admin, "BLPOP", "k", 0)
    writer.execute("RPUSH", "k", "1", "2", "3", "4")
    assert a.read_response(timeout=WAIT) == [b"k", b"4"]
    assert b.read_response(timeout=WAIT) == [b"k", b"1"]
    assert lrange(writer, "k") == [b"2", b"3"]


@pytest.mark.parametrize("command, timeout", [
    (["BRPOP", "k"], 0.5),
    (["BLMOVE", "k", "d", "LEFT", "RIGHT"], 0.5),
    (["BRPOPLPUSH", "k", "d"], 0.5),
    # Under a millisecond: still a timeout, never "forever".
    (["BLPOP", "k"], 0.0005),
    (["BRPOPLPUSH", "k", "d"], 0.0005),
    (["BLMOVE", "k", "d", "RIGHT", "LEFT"], 0.0005),
])
def test_blocking_commands_time_out_with_a_null(srv, command, timeout):
    c = srv.client()
    start = time.monotonic()
    c.send_command(*command, timeout)
    assert c.read_response(timeout=WAIT + timeout) is None
    elapsed = time.monotonic() - start
    # The timeout table is scanned before each sleep and by the cron: a few of its runs late.
    assert timeout - 0.01 <= elapsed < timeout + 2 * TIME_SCALE
    assert blocked_clients(c) == 0
    assert c.execute("EXISTS", "d") == 0


def test_blmove_served_later_pushes_to_its_destination_and_wakes_its_waiters(srv):
    admin, writer, mover, popper = srv.client(), srv.client(), srv.client(), srv.client()
    block(mover, admin, "BLMOVE", "src", "dst", "LEFT", "RIGHT", 0)
    block(popper, admin, "BLPOP", "dst", 0)
    writer.execute("RPUSH", "src", "a", "b")
    assert mover.read_response(timeout=WAIT) == b"a"
    # The move created dst, which wakes the client waiting on it.
    assert popper.read_response(timeout=WAIT) == [b"dst", b"a"]
    assert lrange(writer, "src") == [b"b"]
    assert writer.execute("EXISTS", "dst") == 0


def test_brpoplpush_served_later_moves_tail_to_head(srv):
    admin, writer, mover = srv.client(), srv.client(), srv.client()
    writer.execute("RPUSH", "dst", "old")
    block(mover, admin, "BRPOPLPUSH", "src", "dst", 0)
    writer.execute("RPUSH", "src", "a", "b")
    assert mover.read_response(timeout=WAIT) == b"b"
    assert lrange(writer, "dst") == [b"b", b"old"]
    assert lrange(writer, "src") == [b"a"]


def test_blmove_onto_a_wrong_type_puts_the_element_back_for_the_next_waiter(srv):
    admin, writer, mover, popper = srv.client(), srv.client(), srv.client(), srv.client()
    block(mover, admin, "BLMOVE", "src", "dst", "LEFT", "RIGHT", 0)
    block(popper, admin, "BRPOP", "src", 0)
    writer.execute("SET", "dst", "a string now")
    writer.execute("RPUSH", "src", "x")
    assert mover.read_response(timeout=WAIT) == ReplyError(WRONGTYPE)
    assert popper.read_response(timeout=WAIT) == [b"src", b"x"]
    assert writer.execute("GET", "dst") == b"a string now"
    assert writer.execute("EXISTS", "src") == 0
    assert blocked_clients(admin) == 0


def test_blmove_onto_a_wrong_type_without_other_waiters_keeps_the_element(srv):
    admin, writer, mover = srv.client(), srv.client(), srv.client()
    block(mover, admin, "BLMOVE", "src", "dst", "RIGHT", "LEFT", 0)
    writer.execute("SET", "dst", "v")
    writer.execute("RPUSH", "src", "x", "y")
    assert mover.read_response(timeout=WAIT) == ReplyError(WRONGTYPE)
    assert lrange(writer, "src") == [b"x", b"y"]  # back at the end it came from


def test_pushes_inside_exec_wake_blocked_clients(srv):
    admin, writer, a, b = srv.client(), srv.client(), srv.client(), srv.client()
    block(a, admin, "BLPOP", "k1", 0)
    block(b, admin, "BLMOVE", "k2", "d", "LEFT", "LEFT", 0)
    assert writer.execute("MULTI") == OK
    for args in (["RPUSH", "k1", "x"], ["RPUSH", "k2", "y"], ["LPUSH", "k1", "z"]):
        assert writer.execute(*args) == Status("QUEUED")
    assert writer.execute("EXEC") == [1, 1, 2]
    # Served after the whole transaction: k1 then held z and x.
    assert a.read_response(timeout=WAIT) == [b"k1", b"z"]
    assert b.read_response(timeout=WAIT) == b"y"
    assert lrange(writer, "k1") == [b"x"]
    assert lrange(writer, "d") == [b"y"]


def test_blocking_commands_inside_multi_do_not_block(c):
    assert c.execute("MULTI") == OK
    for args in (["BLPOP", "k", 0], ["BRPOP", "k", 0], ["BLMOVE", "k", "d", "LEFT", "LEFT", 0],
                 ["BRPOPLPUSH", "k", "d", 0], ["RPUSH", "k", "v"], ["BLPOP", "k", 0]):
        assert c.execute(*args) == Status("QUEUED")
    assert c.execute("EXEC", timeout=WAIT) == [None, None, None, None, 1, [b"k", b"v"]]
    assert blocked_clients(c) == 0


def test_a_waiter_stays_blocked_while_its_key_holds_another_type(srv):
    admin, writer, popper = srv.client(), srv.client(), srv.client()
    block(popper, admin, "BLPOP", "k", 0)
    writer.execute("SET", "k", "string")
    assert not popper.has_pending_data()
    assert blocked_clients(admin) == 1
    writer.execute("DEL", "k")
    writer.execute("RPUSH", "k", "v")
    assert popper.read_response(timeout=WAIT) == [b"k", b"v"]


def test_a_disconnected_waiter_takes_nothing(srv):
    admin, writer, gone, stays = srv.client(), srv.client(), srv.client(), srv.client()
    block(gone, admin, "BLPOP", "k", 0)
    block(stays, admin, "BLPOP", "k", 0)
    gone.close()
    wait_for(lambda: blocked_clients(admin) == 1, "the closed client to leave")
    writer.execute("RPUSH", "k", "a", "b")
    assert stays.read_response(timeout=WAIT) == [b"k", b"a"]
    assert lrange(writer, "k") == [b"b"]
