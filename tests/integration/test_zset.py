"""Sorted sets seen from a client: ZADD and its flags, exact score replies in QSP2 and QSP3,
every range form in both encodings, removals, pops and blocking pops across threads,
ZRANDMEMBER, union/intersection/difference, the STORE forms, ZSCAN, COPY, SCAN TYPE and
member expiry."""

import time

import pytest

from conftest import TIME_SCALE, wait_for
from qspclient import ReplyError, Status

ENCODINGS = ["compact", "large"]


@pytest.fixture
def srv(start_server):
    return start_server()


@pytest.fixture(params=ENCODINGS)
def c(request, srv):
    """A client on a server whose sorted sets start compact, or large from the first member."""
    cl = srv.client()
    if request.param == "large":
        cl.execute("CONFIG", "SET", "zset-max-ziplist-entries", "0")
    return cl


def error_of(c, *args):
    with pytest.raises(ReplyError) as e:
        c.execute(*args)
    return e.value.message


def hello3(c):
    c.execute("HELLO", "3")
    return c


def blocked_clients(c):
    for line in c.execute("INFO", "clients").decode().splitlines():
        if line.startswith("blocked_clients:"):
            return int(line.split(":", 1)[1])
    raise AssertionError("INFO clients has no blocked_clients field")


# ---- ZADD, ZINCRBY and scores ----

def test_zadd_flags_and_replies(c):
    steps = [
        (("ZADD", "z", "XX", 1, "m"), 0),             # XX on a missing key creates nothing
        (("EXISTS", "z"), 0),
        (("ZADD", "z", "XX", "INCR", 1, "m"), None),
        (("ZADD", "z", 1, "a", 2, "b"), 2),
        (("ZADD", "z", "CH", 1, "a"), 0),             # same score: not changed
        (("ZADD", "z", "CH", 5, "a"), 1),
        (("ZADD", "z", "GT", 1, "c"), 1),             # GT restricts updates only
        (("ZADD", "z", "GT", "CH", 4, "a"), 0),       # lower: refused
        (("ZADD", "z", "LT", "CH", 4, "a"), 1),
        (("ZADD", "z", "NX", "CH", 9, "a"), 0),
        (("ZADD", "z", "xx", "ch", 3, "a", 3, "new"), 1),
        (("ZADD", "z", "INCR", 2.5, "a"), b"5.5"),
        (("ZADD", "z", "NX", "INCR", 1, "a"), None),
        (("ZADD", "z", "GT", "INCR", -1, "a"), None),
        (("ZINCRBY", "z", 1, "fresh"), b"1"),
        (("ZINCRBY", "fresh-key", "-0.5", "m"), b"-0.5"),
        (("ZSCORE", "z", "a"), b"5.5"),
        (("ZCARD", "z"), 4),
    ]
    for args, want in steps:
        assert c.execute(*args) == want, args


@pytest.mark.parametrize("args,message", [
    (("ZADD", "z", "NX", "XX", 1, "m"), "ERR XX and NX options at the same time are not compatible"),
    (("ZADD", "z", "GT", "LT", 1, "m"), "ERR GT, LT, and/or NX options at the same time are not compatible"),
    (("ZADD", "z", "NX", "GT", 1, "m"), "ERR GT, LT, and/or NX options at the same time are not compatible"),
    (("ZADD", "z", "NX", 1), "ERR syntax error"),
    (("ZADD", "z", "CH", "NX"), "ERR syntax error"),
    (("ZADD", "z", 1, "a", 2), "ERR syntax error"),
    (("ZADD", "z", "INCR", 1, "a", 2, "b"), "ERR INCR option supports a single increment-element pair"),
    (("ZADD", "z", 1, "a", "nan", "b"), "ERR value is not a valid float"),
    (("ZINCRBY", "z", "x", "a"), "ERR value is not a valid float"),
    (("ZADD", "z", "INCR", "-inf", "inf"), "ERR resulting score is not a number (NaN)"),
])
def test_zadd_errors_change_nothing(c, args, message):
    c.execute("ZADD", "z", "+inf", "inf")
    assert error_of(c, *args) == message
    assert c.execute("ZRANGE", "z", 0, -1, "WITHSCORES") == [b"inf", b"inf"]


def test_scores_are_exact_in_both_protocols(srv):
    c2, c3 = srv.client(), hello3(srv.client())
    c2.execute("ZADD", "z", 0.1, "tenth", 3, "three", "-inf", "low", "inf", "high", 1.5, "half", "-0", "negzero")
    want2 = [b"low", b"-inf", b"negzero", b"-0", b"tenth", b"0.10000000000000001", b"half", b"1.5",
             b"three", b"3", b"high", b"inf"]
    assert c2.execute("ZRANGE", "z", 0, -1, "WITHSCORES") == want2
    assert c3.execute("ZRANGE", "z", 0, -1, "WITHSCORES") == [
        [b"low", float("-inf")], [b"negzero", -0.0], [b"tenth", 0.1], [b"half", 1.5], [b"three", 3.0],
        [b"high", float("inf")]]
    assert c3.execute("ZSCORE", "z", "tenth") == 0.1
    assert c3.execute("ZINCRBY", "z", 1, "three") == 4.0
    assert c2.execute("ZMSCORE", "z", "half", "nope", "high") == [b"1.5", None, b"inf"]
    assert c3.execute("ZMSCORE", "missing", "a") == [None]
    assert c3.execute("ZSCORE", "missing", "a") is None
    # Raw bytes: nulls and doubles as each protocol writes them.
    c3.send_raw(b"*3\r\n$6\r\nZSCORE\r\n$1\r\nz\r\n$4\r\nhalf\r\n")
    assert c3.read_response() == 1.5


# ---- Ranges ----

MEMBERS = [(1, "a"), (1, "b"), (2, "c"), (3, "d"), (3, "e"), (5, "f")]


def load(c, key="z"):
    args = []
    for score, member in MEMBERS:
        args += [score, member]
    c.execute("ZADD", key, *args)


@pytest.mark.parametrize("args,want", [
    (("ZRANGE", "z", 0, -1), [b"a", b"b", b"c", b"d", b"e", b"f"]),
    (("ZRANGE", "z", 1, 2, "WITHSCORES"), [b"b", b"1", b"c", b"2"]),
    (("ZRANGE", "z", -2, 100), [b"e", b"f"]),
    (("ZRANGE", "z", 5, 3), []),
    (("ZRANGE", "z", 6, 10), []),
    (("ZRANGE", "z", 0, 1, "REV"), [b"f", b"e"]),
    (("ZREVRANGE", "z", 0, 0), [b"f"]),
    (("ZREVRANGE", "z", 1, 2, "WITHSCORES"), [b"e", b"3", b"d", b"3"]),
    (("ZRANGE", "z", 0, 1, "LIMIT", 0, -1), [b"a", b"b"]),  # a count of -1 passes for ranks
    (("ZRANGE", "z", "(1", "+inf", "BYSCORE", "LIMIT", 1, 2), [b"d", b"e"]),
    (("ZRANGE", "z", "-inf", "+inf", "BYSCORE", "LIMIT", 0, 0), []),
    (("ZRANGE", "z", "-inf", "+inf", "BYSCORE", "LIMIT", -1, 5), []),
    (("ZRANGE", "z", "-inf", "+inf", "BYSCORE", "LIMIT", 6, 5), []),
    (("ZRANGE", "z", "+inf", "-inf", "BYSCORE", "REV"), [b"f", b"e", b"d", b"c", b"b", b"a"]),
    (("ZRANGE", "z", "-inf", "+inf", "BYSCORE", "REV"), []),
    (("ZRANGE", "z", "(5", "(5", "BYSCORE"), []),
    (("ZRANGE", "z", 3, 3, "BYSCORE", "WITHSCORES"), [b"d", b"3", b"e", b"3"]),
    (("ZRANGE", "z", 4, 2, "BYSCORE"), []),
    (("ZRANGEBYSCORE", "z", "(1", 3), [b"c", b"d", b"e"]),
    (("ZRANGEBYSCORE", "z", "-inf", "inf", "LIMIT", 2, 2, "WITHSCORES"), [b"c", b"2", b"d", b"3"]),
    (("ZREVRANGEBYSCORE", "z", 3, "(1"), [b"e", b"d", b"c"]),
    (("ZREVRANGEBYSCORE", "z", "+inf", "-inf", "LIMIT", 1, 1), [b"e"]),
    (("ZCOUNT", "z", "(1", 3), 3),
    (("ZCOUNT", "z", "(1", "(1"), 0),
    (("ZCOUNT", "z", "-inf", "+inf"), 6),
    (("ZCOUNT", "z", 6, 10), 0),
    (("ZRANK", "z", "d"), 3),
    (("ZREVRANK", "z", "d"), 2),
    (("ZREVRANK", "z", "f"), 0),
    (("ZRANK", "z", "nope"), None),
])
def test_rank_and_score_ranges(c, args, want):
    load(c)
    assert c.execute(*args) == want


LEX = ["a", "aa", "ab", "b", "ba", "c", "123"]


@pytest.mark.parametrize("args,want", [
    (("ZRANGEBYLEX", "l", "-", "+"), [b"123", b"a", b"aa", b"ab", b"b", b"ba", b"c"]),
    (("ZRANGEBYLEX", "l", "[a", "(b"), [b"a", b"aa", b"ab"]),
    (("ZRANGEBYLEX", "l", "(a", "[b"), [b"aa", b"ab", b"b"]),
    (("ZRANGEBYLEX", "l", "[", "(a"), [b"123"]),
    (("ZRANGEBYLEX", "l", "-", "+", "LIMIT", 2, 3), [b"aa", b"ab", b"b"]),
    (("ZRANGEBYLEX", "l", "-", "-"), []),
    (("ZRANGEBYLEX", "l", "+", "+"), []),
    (("ZRANGEBYLEX", "l", "[b", "[a"), []),
    (("ZREVRANGEBYLEX", "l", "[b", "[a"), [b"b", b"ab", b"aa", b"a"]),
    (("ZREVRANGEBYLEX", "l", "+", "-", "LIMIT", 0, 2), [b"c", b"ba"]),
    (("ZRANGE", "l", "[b", "+", "BYLEX"), [b"b", b"ba", b"c"]),
    (("ZRANGE", "l", "(c", "[aa", "BYLEX", "REV"), [b"ba", b"b", b"ab", b"aa"]),
    (("ZLEXCOUNT", "l", "-", "+"), 7),
    (("ZLEXCOUNT", "l", "[aa", "(b"), 2),
    (("ZLEXCOUNT", "l", "(c", "+"), 0),
])
def test_lex_ranges(c, args, want):
    c.execute("ZADD", "l", *[x for m in LEX for x in (0, m)])
    assert c.execute(*args) == want


@pytest.mark.parametrize("args,message", [
    (("ZRANGEBYLEX", "l", "a", "+"), "ERR min or max not valid string range item"),
    (("ZRANGEBYLEX", "l", "-", "+a"), "ERR min or max not valid string range item"),
    (("ZRANGEBYLEX", "l", "", "+"), "ERR min or max not valid string range item"),
    (("ZLEXCOUNT", "l", "[a", "b"), "ERR min or max not valid string range item"),
    (("ZREMRANGEBYLEX", "l", "-a", "+"), "ERR min or max not valid string range item"),
    (("ZRANGE", "l", "[a", "[c", "BYLEX", "WITHSCORES"),
     "ERR syntax error, WITHSCORES not supported in combination with BYLEX"),
    (("ZRANGE", "l", 0, 1, "LIMIT", 0, 1), "ERR syntax error, LIMIT is only supported in combination with either BYSCORE or BYLEX"),
    (("ZRANGEBYSCORE", "l", 0, 1, "REV"), "ERR syntax error"),
    (("ZRANGE", "l", 0, 1, "BYSCORE", "BYLEX"), "ERR syntax error"),
    (("ZRANGE", "l", 0, 1, "BOGUS"), "ERR syntax error"),
    (("ZRANGESTORE", "d", "l", 0, 1, "WITHSCORES"), "ERR syntax error"),
    (("ZRANGE", "l", "x", 1), "ERR value is not an integer or out of range"),
    (("ZRANGE", "l", "abc", 1, "BYSCORE"), "ERR min or max is not a float"),
    (("ZRANGEBYSCORE", "l", 0, 1, "LIMIT", "x", 1), "ERR value is not an integer or out of range"),
    (("ZCOUNT", "l", "nan", 1), "ERR min or max is not a float"),
    (("ZREMRANGEBYSCORE", "l", "(", "x"), "ERR min or max is not a float"),
    (("ZREMRANGEBYRANK", "l", 0, "x"), "ERR value is not an integer or out of range"),
])
def test_range_argument_errors(c, args, message):
    c.execute("ZADD", "l", 0, "a")
    assert error_of(c, *args) == message
    assert c.execute("ZRANGE", "l", 0, -1, "WITHSCORES") == [b"a", b"0"]


def test_withscores_pairs_in_qsp3_for_every_range_form(srv):
    c = hello3(srv.client())
    load(c)
    assert c.execute("ZRANGEBYSCORE", "z", 2, 3, "WITHSCORES") == [[b"c", 2.0], [b"d", 3.0], [b"e", 3.0]]
    assert c.execute("ZREVRANGE", "z", 0, 0, "WITHSCORES") == [[b"f", 5.0]]
    assert c.execute("ZRANGE", "z", 0, 0) == [b"a"]  # no pairs without scores


# ---- Removals and keyspace events ----

def test_removals_delete_an_emptied_key(c):
    load(c)
    assert c.execute("ZREM", "z", "a", "nope", "b") == 2
    assert c.execute("ZREMRANGEBYSCORE", "z", "(2", 3) == 2
    assert c.execute("ZRANGE", "z", 0, -1) == [b"c", b"f"]
    assert c.execute("ZREMRANGEBYRANK", "z", 5, 10) == 0
    assert c.execute("ZREMRANGEBYRANK", "z", 0, -1) == 2
    assert c.execute("EXISTS", "z") == 0
    c.execute("ZADD", "l", *[x for m in LEX for x in (0, m)])
    assert c.execute("ZREMRANGEBYLEX", "l", "[a", "(b") == 3
    assert c.execute("ZRANGE", "l", 0, -1) == [b"123", b"b", b"ba", b"c"]
    assert c.execute("ZREM", "l", "123", "b", "ba", "c", "never-reached") == 4
    assert c.execute("EXISTS", "l") == 0
    for cmd in (("ZREM", "missing", "a"), ("ZREMRANGEBYRANK", "missing", 0, -1), ("ZCARD", "missing"),
                ("ZCOUNT", "missing", 0, 1), ("ZLEXCOUNT", "missing", "-", "+")):
        assert c.execute(*cmd) == 0, cmd


def test_events_name_the_command_then_del(srv):
    c, sub = srv.client(), srv.client()
    c.execute("CONFIG", "SET", "notify-keyspace-events", "KEA")
    sub.execute("PSUBSCRIBE", "__keyspace@0__:*")
    c.execute("ZADD", "z", 1, "a", 2, "b")
    c.execute("ZINCRBY", "z", 1, "a")
    c.execute("ZREMRANGEBYRANK", "z", 0, -1)
    c.execute("ZADD", "z", 1, "a")
    c.execute("ZPOPMAX", "z")
    got = [sub.read_response()[3] for _ in range(6)]
    assert got == [b"zadd", b"zincr", b"zremrangebyrank", b"del", b"zadd", b"zpopmax"]
    assert sub.read_response()[3] == b"del"


# ---- Pops ----

def test_pops_and_their_reply_shapes(srv):
    c2, c3 = srv.client(), hello3(srv.client())
    load(c2)
    assert c2.execute("ZPOPMIN", "z") == [b"a", b"1"]
    assert c2.execute("ZPOPMAX", "z", 2) == [b"f", b"5", b"e", b"3"]
    assert c3.execute("ZPOPMIN", "z", 2) == [[b"b", 1.0], [b"c", 2.0]]
    assert c3.execute("ZPOPMIN", "z") == [b"d", 3.0]  # flat without a count
    assert c2.execute("EXISTS", "z") == 0
    for args in (("ZPOPMIN", "z", 0), ("ZPOPMIN", "z", -1), ("ZPOPMAX", "missing")):
        assert c2.execute(*args) == [], args
    assert error_of(c2, "ZPOPMIN", "z", 1, 2) == "ERR syntax error"
    assert error_of(c2, "ZPOPMIN", "z", "x") == "ERR value is not an integer or out of range"


@pytest.fixture
def threaded(start_server):
    return start_server(server_threads=4, min_clients_per_thread=1)


def test_blocking_pop_is_served_across_threads_in_order(threaded):
    admin, w1, w2, writer = (threaded.client() for _ in range(4))
    w1.send_command("BZPOPMIN", "k1", "k2", 0)
    wait_for(lambda: blocked_clients(admin) == 1, "the first waiter to block")
    w2.send_command("BZPOPMAX", "k2", 0)
    wait_for(lambda: blocked_clients(admin) == 2, "the second waiter to block")
    assert writer.execute("ZADD", "k2", 1, "lo", 2, "mid", 3, "hi") == 3
    # The first to block is served first, each with its own end.
    assert w1.read_response(timeout=10 * TIME_SCALE) == [b"k2", b"lo", b"1"]
    assert w2.read_response(timeout=10 * TIME_SCALE) == [b"k2", b"hi", b"3"]
    assert writer.execute("ZRANGE", "k2", 0, -1) == [b"mid"]
    assert blocked_clients(admin) == 0


def test_blocking_pop_answers_at_once_when_a_member_is_there(threaded):
    c = hello3(threaded.client())
    c.execute("ZADD", "z", 1, "a", 2, "b")
    assert c.execute("BZPOPMAX", "empty", "z", 1) == [b"z", b"b", 2.0]
    c.execute("SET", "s", "x")
    assert error_of(c, "BZPOPMIN", "s", 0).startswith("WRONGTYPE")
    assert error_of(c, "BZPOPMIN", "z", "x") == "ERR timeout is not a float or out of range"
    assert error_of(c, "BZPOPMIN", "z", -1) == "ERR timeout is negative"


def test_blocking_pop_times_out_with_a_null_array(threaded):
    c2, c3, admin = threaded.client(), hello3(threaded.client()), threaded.client()
    start = time.monotonic()
    c2.send_command("BZPOPMIN", "none", 0.2)
    c3.send_command("BZPOPMAX", "none", 0.2)
    assert c2.read_response(timeout=10 * TIME_SCALE) is None
    assert c3.read_response(timeout=10 * TIME_SCALE) is None
    elapsed = time.monotonic() - start
    assert 0.2 - 0.02 <= elapsed < 0.2 + 5 * TIME_SCALE
    assert blocked_clients(admin) == 0


def test_blocking_pop_in_a_transaction_does_not_wait(srv):
    c = srv.client()
    c.execute("MULTI")
    c.execute("BZPOPMAX", "none", 0)
    assert c.execute("EXEC") == [None]


# ---- ZRANDMEMBER ----

def test_zrandmember_counts_and_bounds(c):
    c.execute("ZADD", "z", 1, "a", 2, "b")
    assert c.execute("ZRANDMEMBER", "z") in (b"a", b"b")
    assert c.execute("ZRANDMEMBER", "missing") is None
    many = c.execute("ZRANDMEMBER", "z", -5)
    assert len(many) == 5 and set(many) <= {b"a", b"b"}
    assert c.execute("ZRANDMEMBER", "z", 5) == [b"b", b"a"]  # all of it, highest first
    assert c.execute("ZRANDMEMBER", "z", 5, "WITHSCORES") == [b"b", b"2", b"a", b"1"]
    assert c.execute("ZRANDMEMBER", "z", 0) == []
    assert c.execute("ZRANDMEMBER", "missing", 0) == []
    assert c.execute("ZRANDMEMBER", "missing", 3) == []
    pairs = c.execute("ZRANDMEMBER", "z", -3, "WITHSCORES")
    assert len(pairs) == 6 and all({pairs[i]: pairs[i + 1]}.items() <= {b"a": b"1", b"b": b"2"}.items()
                                   for i in range(0, 6, 2))
    assert error_of(c, "ZRANDMEMBER", "z", 1, "SCORES") == "ERR syntax error"
    assert error_of(c, "ZRANDMEMBER", "z", 1, "WITHSCORES", "x") == "ERR syntax error"
    assert error_of(c, "ZRANDMEMBER", "z", "-9223372036854775808") == \
        "ERR value is out of range, value must between -9223372036854775807 and 9223372036854775807"
    assert error_of(c, "ZRANDMEMBER", "z", "4611686018427387904", "WITHSCORES") == "ERR value is out of range"


@pytest.mark.parametrize("count", [3, 20, 40])
def test_zrandmember_positive_count_gives_distinct_members(c, count):
    # 3 and 20 draw (count * 3 <= size), 40 copies and trims (count * 3 > size).
    members = ["m%d" % i for i in range(60)]
    c.execute("ZADD", "z", *[x for i, m in enumerate(members) for x in (i, m)])
    got = c.execute("ZRANDMEMBER", "z", count, "WITHSCORES")
    names = got[0::2]
    assert len(names) == count == len(set(names))
    for name, score in zip(names, got[1::2]):
        assert score == str(members.index(name.decode())).encode()


def test_zrandmember_pairs_in_qsp3(srv):
    c = hello3(srv.client())
    c.execute("ZADD", "z", 1.5, "a")
    assert c.execute("ZRANDMEMBER", "z", 1, "WITHSCORES") == [[b"a", 1.5]]
    assert c.execute("ZRANDMEMBER", "z", -2, "WITHSCORES") == [[b"a", 1.5], [b"a", 1.5]]


# ---- Union, intersection, difference, stores ----

@pytest.mark.parametrize("args,want", [
    (("ZUNION", 2, "x", "y", "WITHSCORES"), [b"a", b"1", b"d", b"4", b"b", b"5", b"c", b"7"]),
    (("ZUNION", 2, "x", "y", "WEIGHTS", 2, 1, "WITHSCORES"), [b"a", b"2", b"d", b"4", b"b", b"7", b"c", b"10"]),
    (("ZUNION", 2, "x", "y", "AGGREGATE", "MIN", "WITHSCORES"), [b"a", b"1", b"b", b"2", b"c", b"3", b"d", b"4"]),
    (("ZUNION", 2, "x", "y", "aggregate", "max", "WITHSCORES"), [b"a", b"1", b"b", b"3", b"c", b"4", b"d", b"4"]),
    (("ZINTER", 2, "x", "y", "WITHSCORES"), [b"b", b"5", b"c", b"7"]),
    (("ZINTER", 2, "x", "x", "WITHSCORES"), [b"a", b"2", b"b", b"4", b"c", b"6"]),
    (("ZINTER", 2, "x", "missing"), []),
    (("ZDIFF", 2, "x", "y", "WITHSCORES"), [b"a", b"1"]),
    (("ZDIFF", 1, "x"), [b"a", b"b", b"c"]),
    (("ZDIFF", 2, "x", "x"), []),
    (("ZDIFF", 3, "x", "missing", "y"), [b"a"]),
    (("ZUNION", 1, "missing"), []),
    (("ZUNION", 2, "inf", "ninf", "WITHSCORES"), [b"m", b"0"]),  # inf + -inf sums to 0
])
def test_set_algebra(c, args, want):
    c.execute("ZADD", "x", 1, "a", 2, "b", 3, "c")
    c.execute("ZADD", "y", 3, "b", 4, "c", 4, "d")
    c.execute("ZADD", "inf", "inf", "m")
    c.execute("ZADD", "ninf", "-inf", "m")
    assert c.execute(*args) == want


def test_difference_takes_either_algorithm(c):
    # A big first input against small others, and the reverse, reach the same answer.
    c.execute("ZADD", "big", *[x for i in range(300) for x in (i, "m%d" % i)])
    c.execute("ZADD", "small", 0, "m1", 0, "m2", 0, "zz")
    assert c.execute("ZDIFF", 2, "small", "big") == [b"zz"]
    assert c.execute("ZDIFFSTORE", "d", 3, "big", "small", "small") == 298
    assert c.execute("ZRANGE", "d", 0, 1) == [b"m0", b"m3"]
    assert c.execute("ZDIFFSTORE", "d", 2, "small", "big") == 1


@pytest.mark.parametrize("args,message", [
    (("ZUNIONSTORE", "d", 2, "x", "y", "WEIGHTS", 1), "ERR syntax error"),
    (("ZDIFF", 2, "x", "y", "WEIGHTS", 1, 1), "ERR syntax error"),
    (("ZUNIONSTORE", "d", 1, "x", "WITHSCORES"), "ERR syntax error"),
    (("ZUNION", 1, "x", "AGGREGATE", "AVG"), "ERR syntax error"),
    (("ZUNION", 3, "x", "y"), "ERR syntax error"),
    (("ZUNION", 2, "x", "y", "WEIGHTS", 1, "w"), "ERR weight value is not a float"),
    (("ZUNIONSTORE", "d", 0, "x"), "ERR at least 1 input key is needed for zunionstore"),
    (("ZINTER", 0, "x"), "ERR at least 1 input key is needed for zinter"),
    (("ZDIFFSTORE", "d", "n", "x"), "ERR value is not an integer or out of range"),
])
def test_set_algebra_errors(c, args, message):
    c.execute("ZADD", "x", 1, "a")
    c.execute("ZADD", "y", 1, "a")
    c.execute("SET", "d", "kept")
    assert error_of(c, *args) == message
    assert c.execute("GET", "d") == b"kept"


def test_stores_replace_or_delete_the_destination(c):
    c.execute("ZADD", "x", 1, "a", 2, "b", 3, "c")
    c.execute("ZADD", "y", 3, "b")
    c.execute("SET", "d", "old", "EX", 1000)
    assert c.execute("ZUNIONSTORE", "d", 2, "x", "y") == 3
    assert c.execute("TTL", "d") == -1  # the old expiry went with the old value
    assert c.execute("ZRANGE", "d", 0, -1, "WITHSCORES") == [b"a", b"1", b"c", b"3", b"b", b"5"]
    assert c.execute("ZINTERSTORE", "d", 2, "x", "y", "WEIGHTS", 1, 0.5) == 1
    assert c.execute("ZRANGE", "d", 0, -1, "WITHSCORES") == [b"b", b"3.5"]
    assert c.execute("ZINTERSTORE", "d", 2, "x", "x", "AGGREGATE", "SUM") == 3
    assert c.execute("ZSCORE", "d", "c") == b"6"
    assert c.execute("ZUNIONSTORE", "d", 1, "missing") == 0
    assert c.execute("EXISTS", "d") == 0
    c.execute("SET", "d", "old", "EX", 1000)
    assert c.execute("ZRANGESTORE", "d", "x", "(1", "+inf", "BYSCORE") == 2
    assert c.execute("TTL", "d") == -1
    assert c.execute("ZRANGE", "d", 0, -1, "WITHSCORES") == [b"b", b"2", b"c", b"3"]
    assert c.execute("ZRANGESTORE", "d", "x", "[a", "[b", "BYLEX") == 2
    assert c.execute("ZRANGE", "d", 0, -1, "WITHSCORES") == [b"a", b"1", b"b", b"2"]
    assert c.execute("ZRANGESTORE", "d", "x", 0, 0, "REV") == 1
    assert c.execute("ZRANGE", "d", 0, -1) == [b"c"]
    assert c.execute("ZRANGESTORE", "d", "missing", 0, -1) == 0
    assert c.execute("EXISTS", "d") == 0
    c.execute("SET", "s", "str")
    assert error_of(c, "ZRANGESTORE", "d2", "s", 0, -1).startswith("WRONGTYPE")
    assert c.execute("EXISTS", "d2") == 0


def scan_all(c, *args):
    cursor, seen, rounds = b"0", [], 0
    while True:
        cursor, items = c.execute("ZSCAN", "big", cursor, *args)
        seen += items
        rounds += 1
        if cursor == b"0":
            return seen, rounds


def test_stored_results_and_growth_switch_encodings(srv):
    """A compact set answers ZSCAN whole in one step; a large one by cursor."""
    c = srv.client()
    c.execute("ZADD", "big", *[x for i in range(128) for x in (i, "m%d" % i)])
    _, rounds = scan_all(c, "COUNT", 1)
    assert rounds == 1  # 128 members: still compact
    c.execute("ZADD", "big", 1000, "m128")
    seen, rounds = scan_all(c, "COUNT", 1)
    assert rounds > 1  # the 129th made it large
    pairs = dict(zip(seen[0::2], seen[1::2]))
    assert len(pairs) == 129 and pairs[b"m7"] == b"7" and pairs[b"m128"] == b"1000"
    c.execute("ZREMRANGEBYRANK", "big", 0, 120)
    _, rounds = scan_all(c, "COUNT", 1)
    assert rounds > 1  # removing members never makes it compact again
    # A store of few short members is compact even from a large input.
    c.execute("ZUNIONSTORE", "small", 1, "big")
    c.execute("RENAME", "small", "big")
    _, rounds = scan_all(c, "COUNT", 1)
    assert rounds == 1
    c.execute("ZADD", "big", 1, "x" * 65)
    _, rounds = scan_all(c, "COUNT", 1)
    assert rounds > 1  # a member longer than zset-max-ziplist-value


def test_zscan_match_and_exact_scores(c):
    c.execute("ZADD", "big", *[x for i in range(200) for x in (i + 0.5, "m%d" % i)])
    seen, _ = scan_all(c, "MATCH", "m1?", "COUNT", 20)
    pairs = dict(zip(seen[0::2], seen[1::2]))
    assert pairs == {("m1%d" % i).encode(): ("%d.5" % (10 + i)).encode() for i in range(10)}
    assert c.execute("ZSCAN", "missing", 0) == [b"0", []]
    assert error_of(c, "ZSCAN", "big", "x") == "ERR invalid cursor"


def test_copy_and_scan_type(c):
    c.execute("ZADD", "z", 1, "a", 2.5, "b")
    c.execute("SET", "s", "x")
    assert c.execute("COPY", "z", "z2") == 1
    c.execute("ZADD", "z2", 9, "c")
    assert c.execute("ZRANGE", "z", 0, -1, "WITHSCORES") == [b"a", b"1", b"b", b"2.5"]
    assert c.execute("ZRANGE", "z2", 0, -1) == [b"a", b"b", b"c"]
    assert c.execute("TYPE", "z2") == Status("zset")
    cursor, keys = c.execute("SCAN", 0, "TYPE", "zset", "COUNT", 100)
    assert cursor == b"0" and sorted(keys) == [b"z", b"z2"]


@pytest.mark.parametrize("args", [
    ("ZADD", "s", 1, "a"), ("ZINCRBY", "s", 1, "a"), ("ZREM", "s", "a"), ("ZCARD", "s"), ("ZSCORE", "s", "a"),
    ("ZMSCORE", "s", "a"), ("ZRANK", "s", "a"), ("ZREVRANK", "s", "a"), ("ZCOUNT", "s", 0, 1),
    ("ZLEXCOUNT", "s", "-", "+"), ("ZRANGE", "s", 0, 1), ("ZRANGEBYSCORE", "s", 0, 1),
    ("ZREVRANGEBYLEX", "s", "+", "-"), ("ZRANGESTORE", "d", "s", 0, 1), ("ZREMRANGEBYRANK", "s", 0, 1),
    ("ZREMRANGEBYSCORE", "s", 0, 1), ("ZREMRANGEBYLEX", "s", "-", "+"), ("ZPOPMIN", "s"), ("ZPOPMAX", "s", 2),
    ("ZRANDMEMBER", "s"), ("ZRANDMEMBER", "s", 2), ("ZSCAN", "s", 0), ("ZUNION", 1, "s"),
    ("ZINTERSTORE", "d", 1, "s"), ("ZDIFF", 2, "x", "s"), ("BZPOPMIN", "s", 0),
])
def test_wrong_type(srv, args):
    c = srv.client()
    c.execute("SET", "s", "str")
    c.execute("ZADD", "x", 1, "a")
    assert error_of(c, *args) == "WRONGTYPE Operation against a key holding the wrong kind of value"


def test_member_expiry_removes_only_that_member(c):
    c.execute("ZADD", "z", 1, "a", 2, "b")
    assert c.execute("EXPIREMEMBER", "z", "a", 50, "ms") == 1
    assert c.execute("EXPIREMEMBER", "z", "nope", 50, "ms") == 0
    wait_for(lambda: c.execute("ZSCORE", "z", "a") is None, "the member to expire")
    assert c.execute("ZRANGE", "z", 0, -1, "WITHSCORES") == [b"b", b"2"]
    assert c.execute("EXPIREMEMBER", "z", "b", 50, "ms") == 1
    wait_for(lambda: c.execute("EXISTS", "z") == 0, "the emptied key to go")
