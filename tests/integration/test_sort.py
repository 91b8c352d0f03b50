"""SORT seen from a client: numeric and ALPHA order over lists, sets and sorted sets in each
encoding, BY weights and no-sort BY, GET of keys and hash fields, the LIMIT window, STORE,
the errors, and the refusal of patterns that would read keys a user may not access."""

import random

import pytest

from qspclient import ReplyError


@pytest.fixture
def srv(start_server):
    return start_server()


@pytest.fixture
def c(srv):
    return srv.client()


def error_of(c, *args):
    with pytest.raises(ReplyError) as e:
        c.execute(*args)
    return e.value.message


def b(*items):
    return [str(i).encode() for i in items]


NUMBERS = [3, -1.5, 10, 2, "1e3", 0, 7]
NUMERIC_ORDER = b(-1.5, 0, 2, 3, 7, 10, "1e3")


def load(c, kind, key, values):
    """Fills key with values as a list, a set or a sorted set (scores 0 .. n-1 in the given
    order, so that the sorted set's own order is the order given)."""
    if kind == "list":
        c.execute("RPUSH", key, *values)
    elif kind == "set":
        c.execute("SADD", key, *values)
    else:
        args = []
        for i, v in enumerate(values):
            args += [i, v]
        c.execute("ZADD", key, *args)


KINDS = ["list", "set", "intset", "zset-compact", "zset-large"]


def kind_of(param, c):
    if param == "zset-large":
        c.execute("CONFIG", "SET", "zset-max-ziplist-entries", "0")
    if param.startswith("zset"):
        return "zset"
    return "set" if param in ("set", "intset") else "list"


@pytest.mark.parametrize("param", KINDS)
def test_numeric_and_alpha_order_over_every_type(c, param):
    kind = kind_of(param, c)
    values = [3, 1, 10, 2, 0, 7] if param == "intset" else NUMBERS
    load(c, kind, "k", values)
    numeric = b(0, 1, 2, 3, 7, 10) if param == "intset" else NUMERIC_ORDER
    assert c.execute("SORT", "k") == numeric
    assert c.execute("SORT", "k", "ASC") == numeric
    assert c.execute("SORT", "k", "DESC") == numeric[::-1]
    assert c.execute("SORT", "k", "desc", "asc") == numeric, "the last of ASC and DESC wins"
    alpha = sorted(numeric)
    assert c.execute("SORT", "k", "ALPHA") == alpha
    assert c.execute("SORT", "k", "ALPHA", "DESC", "LIMIT", 0, 2) == alpha[::-1][:2]
    assert c.execute("SORT", "k", "LIMIT", 1, 3) == numeric[1:4]
    assert c.execute("SORT", "k", "STORE", "dst") == len(numeric)
    assert c.execute("LRANGE", "dst", 0, -1) == numeric


@pytest.mark.parametrize("param", ["list", "zset-compact", "zset-large"])
def test_no_sort_keeps_the_values_own_order(c, param):
    kind = kind_of(param, c)
    own = ["c", "a", "d", "b", "e"]
    load(c, kind, "k", own)
    assert c.execute("SORT", "k", "BY", "nosort") == b(*own)
    assert c.execute("SORT", "k", "BY", "nosort", "DESC") == b(*own[::-1])
    assert c.execute("SORT", "k", "BY", "nosort", "LIMIT", 1, 2) == b("a", "d")
    assert c.execute("SORT", "k", "BY", "nosort", "DESC", "LIMIT", 1, 2) == b("b", "d")
    assert c.execute("SORT", "k", "BY", "nosort", "LIMIT", 3, 100) == b("b", "e")
    assert c.execute("SORT", "k", "BY", "nosort", "LIMIT", 5, 1) == []
    assert c.execute("SORT", "k", "BY", "nosort", "STORE", "dst") == 5
    assert c.execute("LRANGE", "dst", 0, -1) == b(*own)


def test_unsorted_set_is_stored_in_byte_order(c):
    members = ["m%d" % (i * 37 % 101) for i in range(60)]
    c.execute("SADD", "s", *members)
    assert sorted(c.execute("SORT", "s", "BY", "nosort")) == sorted(b(*members))
    assert c.execute("SORT", "s", "BY", "nosort", "STORE", "dst") == 60
    assert c.execute("LRANGE", "dst", 0, -1) == sorted(b(*members))


@pytest.mark.parametrize("limit,want", [
    ((0, -1), [1, 2, 3]),
    ((0, 0), []),
    ((5, 10), []),              # past the end
    ((-5, 2), [1, 2]),          # a negative offset starts at 0
    ((1, -7), [2, 3]),          # a negative count means the rest
    ((2, 9223372036854775807), [3]),
    ((9223372036854775807, 9223372036854775807), []),
])
def test_limit_window(c, limit, want):
    c.execute("RPUSH", "l", 3, 1, 2)
    assert c.execute("SORT", "l", "LIMIT", *limit) == b(*want)
    assert c.execute("SORT", "l", "BY", "w_*", "LIMIT", *limit) == b(*want)  # no weights: ties in byte order
    assert c.execute("SORT", "l", "LIMIT", *limit, "STORE", "dst") == len(want)
    assert c.execute("LRANGE", "dst", 0, -1) == b(*want)


def test_by_weights_and_get_patterns(c):
    c.execute("RPUSH", "k", "a", "b", "c", "d")
    c.execute("MSET", "w_a", 3, "w_b", 1, "w_c", 2, "w_d", "1.5")
    c.execute("HSET", "h_a", "f", "A", "g", "a-g")
    c.execute("HSET", "h_c", "f", "C")
    c.execute("SET", "h_b", "a string, not a hash")
    c.execute("SET", "v_b", "vb")
    assert c.execute("SORT", "k", "BY", "w_*") == b("b", "d", "c", "a")
    assert c.execute("SORT", "k", "BY", "w_*", "DESC", "LIMIT", 0, 2) == b("a", "c")
    assert c.execute("SORT", "k", "BY", "w_*", "GET", "#", "GET", "h_*->f") == [
        b"b", None, b"d", None, b"c", b"C", b"a", b"A"]
    assert c.execute("SORT", "k", "BY", "w_*", "GET", "v_*", "GET", "h_*->g", "LIMIT", 0, 2) == [
        b"vb", None, None, None]
    # Missing values are stored as empty strings.
    assert c.execute("SORT", "k", "BY", "w_*", "GET", "h_*->f", "STORE", "dst") == 4
    assert c.execute("LRANGE", "dst", 0, -1) == [b"", b"", b"C", b"A"]
    # BY a hash field, ALPHA: b (a string) and d (missing) have no weight and come first.
    got = c.execute("SORT", "k", "BY", "h_*->f", "ALPHA")
    assert sorted(got[:2]) == b("b", "d") and got[2:] == b("a", "c")
    got = c.execute("SORT", "k", "BY", "h_*->f", "ALPHA", "DESC")
    assert got[:2] == b("c", "a") and sorted(got[2:]) == b("b", "d")
    # A weight that is not a number.
    c.execute("SET", "w_d", "heavy")
    assert error_of(c, "SORT", "k", "BY", "w_*") == "ERR One or more scores can't be converted into double"
    assert c.execute("SORT", "k", "BY", "w_*", "ALPHA") == b("b", "c", "a", "d")


def test_window_of_a_large_weighted_sort(c):
    rng = random.Random(7)
    elements = ["e%d" % i for i in range(300)]
    weights = {e: rng.randint(0, 50) for e in elements}  # many ties
    c.execute("RPUSH", "k", *elements)
    args = []
    for e, w in weights.items():
        args += ["w_" + e, w]
    c.execute("MSET", *args)
    ordered = sorted(elements, key=lambda e: (weights[e], e.encode()))
    for offset, count in ((0, 10), (100, 25), (290, 50)):
        want = b(*ordered[offset:offset + count])
        assert c.execute("SORT", "k", "BY", "w_*", "LIMIT", offset, count) == want
        rev = sorted(elements, key=lambda e: (weights[e], e.encode()), reverse=True)
        assert c.execute("SORT", "k", "BY", "w_*", "DESC", "LIMIT", offset, count) == b(*rev[offset:offset + count])


@pytest.mark.parametrize("values,ok", [
    (["1", "2.5", "-inf", "1e10"], True),
    (["1", "abc"], False),
    (["1", "2x"], False),
    (["1", "1e400"], False),
    (["1", "nan"], False),
])
def test_numeric_conversion(c, values, ok):
    c.execute("RPUSH", "k", *values)
    if ok:
        assert len(c.execute("SORT", "k")) == len(values)
    else:
        assert error_of(c, "SORT", "k") == "ERR One or more scores can't be converted into double"
        assert error_of(c, "SORT", "k", "STORE", "dst") == "ERR One or more scores can't be converted into double"
        assert c.execute("EXISTS", "dst") == 0
        assert len(c.execute("SORT", "k", "ALPHA")) == len(values)


def test_store_replaces_and_deletes(c):
    c.execute("SET", "dst", "old")
    c.execute("EXPIRE", "dst", 1000)
    c.execute("SADD", "s", 5, 4)
    assert c.execute("SORT", "s", "STORE", "dst") == 2
    assert c.execute("TYPE", "dst") == "list"
    assert c.execute("TTL", "dst") == -1
    assert c.execute("SORT", "s", "GET", "#", "GET", "nokey_*", "STORE", "dst") == 4
    assert c.execute("LRANGE", "dst", 0, -1) == [b"4", b"", b"5", b""]
    # A sort may store over its own source.
    c.execute("RPUSH", "l", 2, 1)
    assert c.execute("SORT", "l", "STORE", "l") == 2
    assert c.execute("LRANGE", "l", 0, -1) == b(1, 2)
    # An empty result deletes the destination.
    assert c.execute("SORT", "missing") == []
    assert c.execute("SORT", "missing", "STORE", "dst") == 0
    assert c.execute("EXISTS", "dst") == 0
    assert c.execute("SORT", "s", "LIMIT", 10, 1, "STORE", "l") == 0
    assert c.execute("EXISTS", "l") == 0


@pytest.mark.parametrize("args,message", [
    (("SORT", "k", "LIMIT", 1), "ERR syntax error"),
    (("SORT", "k", "LIMIT", "x", 1), "ERR value is not an integer or out of range"),
    (("SORT", "k", "LIMIT", 0, "1.5"), "ERR value is not an integer or out of range"),
    (("SORT", "k", "BY"), "ERR syntax error"),
    (("SORT", "k", "GET"), "ERR syntax error"),
    (("SORT", "k", "STORE"), "ERR syntax error"),
    (("SORT", "k", "BOGUS"), "ERR syntax error"),
    (("SORT", "str"), "WRONGTYPE Operation against a key holding the wrong kind of value"),
    (("SORT", "h", "STORE", "dst"), "WRONGTYPE Operation against a key holding the wrong kind of value"),
])
def test_errors(c, args, message):
    c.execute("SET", "str", "v")
    c.execute("HSET", "h", "f", "v")
    c.execute("SET", "dst", "kept")
    assert error_of(c, *args) == message
    assert c.execute("GET", "dst") == b"kept"


def test_qsp3_missing_get_values_are_nulls(srv):
    c = srv.client()
    c.execute("HELLO", "3")
    c.execute("RPUSH", "k", 2, 1)
    c.execute("SET", "v_2", "two")
    assert c.execute("SORT", "k", "GET", "v_*", "GET", "#") == [None, b"1", b"two", b"2"]


# ---- Key permissions of patterns ----

NOPERM_KEY = "NOPERM this user has no permissions to access one of the keys used as arguments"


@pytest.mark.parametrize("args,allowed", [
    (("SORT", "public:list"), True),
    (("SORT", "public:list", "BY", "nosort", "GET", "#"), True),
    (("SORT", "public:list", "ALPHA", "STORE", "public:dst"), True),
    (("SORT", "public:list", "BY", "public:w_*"), False),      # within the patterns, still refused
    (("SORT", "public:list", "BY", "nosort", "GET", "secret_*"), False),
    (("SORT", "public:list", "GET", "#", "GET", "secret_*->f"), False),
    (("SORT", "public:list", "BY", "secret_*", "BY", "nosort"), True),  # the no-sort BY wins
    (("SORT", "public:list", "STORE", "secret"), False),     # the destination is a key argument
])
def test_patterns_need_access_to_every_key(srv, args, allowed):
    admin = srv.client()
    admin.execute("RPUSH", "public:list", "1", "2")
    admin.execute("MSET", "secret_1", "s1", "secret_2", "s2", "public:w_1", 2, "public:w_2", 1)
    admin.execute("ACL", "SETUSER", "limited", "on", ">pw", "+@all", "~public:*")
    admin.execute("ACL", "SETUSER", "everything", "on", ">pw", "+@all", "allkeys")
    admin.execute("ACL", "LOG", "RESET")
    limited = srv.client()
    assert limited.execute("AUTH", "limited", "pw") == "OK"
    full = srv.client()
    assert full.execute("AUTH", "everything", "pw") == "OK"

    want = full.execute(*args)
    if allowed:
        assert limited.execute(*args) == want
    else:
        assert error_of(limited, *args) == NOPERM_KEY
        (entry,) = admin.execute("ACL", "LOG")
        entry = dict(zip(entry[0::2], entry[1::2]))
        assert entry[b"reason"] == b"key" and entry[b"username"] == b"limited"


def test_refused_pattern_reads_nothing(srv):
    admin = srv.client()
    admin.execute("RPUSH", "public:list", "1")
    admin.execute("SET", "secret_1", "s1")
    admin.execute("ACL", "SETUSER", "limited", "on", ">pw", "+@all", "~public:*")
    limited = srv.client()
    limited.execute("AUTH", "limited", "pw")
    assert error_of(limited, "SORT", "public:list", "BY", "nosort", "GET", "secret_*", "STORE", "public:out") == \
        NOPERM_KEY
    assert admin.execute("EXISTS", "public:out") == 0
    # The default user may access every key.
    assert admin.execute("SORT", "public:list", "BY", "nosort", "GET", "secret_*") == [b"s1"]
