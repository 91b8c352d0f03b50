"""Hashes and nested hashes seen from clients: every hash command with its options, errors
and WRONGTYPE, HSCAN completeness across the encodings, HRANDFIELD's count forms, COPY,
TYPE and SCAN TYPE, member expiry of hash fields, and TAMZO.NHSET / TAMZO.NHGET."""

import json
import pytest

from clusternodes import key_slot, two_masters
from conftest import TIME_SCALE, wait_for
from qspclient import Client, ReplyError, Status

OK = Status("OK")
WRONGTYPE = "WRONGTYPE Operation against a key holding the wrong kind of value"


@pytest.fixture(params=[1, 4], ids=["1thread", "4threads"])
def srv(request, start_server):
    return start_server(server_threads=request.param, min_clients_per_thread=1)


@pytest.fixture
def c(srv):
    return srv.client()


def error_of(c, *args):
    with pytest.raises(ReplyError) as e:
        c.execute(*args)
    return e.value.message


def reply_or_error(c, *args):
    """The reply, or the error message of an error reply."""
    try:
        return c.execute(*args)
    except ReplyError as e:
        return e.message


def pairs(flat):
    return dict(zip(flat[0::2], flat[1::2]))


def test_hset_family_replies_and_stored_values(c):
    # Each step: command, reply; the hash is checked as a whole after the table.
    steps = [
        (("HSET", "h", "a", "1", "a", "2"), 1),  # a later pair overwrites an earlier one
        (("HSET", "h", "a", "3", "b", "4"), 1),
        (("HSET", "h", "a", "5"), 0),
        (("HMSET", "h", "c", "6"), OK),
        (("hmset", "h", "c", "7"), OK),
        (("HSETNX", "h", "c", "x"), 0),
        (("HSETNX", "h", "d", "8"), 1),
        (("HSETNX", "fresh", "f", "v"), 1),
        (("HGET", "h", "a"), b"5"),
        (("HGET", "h", "missing"), None),
        (("HGET", "nokey", "a"), None),
        (("HMGET", "h", "a", "zz", "c"), [b"5", None, b"7"]),
        (("HMGET", "nokey", "a", "b"), [None, None]),
        (("HLEN", "h"), 4),
        (("HLEN", "nokey"), 0),
        (("HEXISTS", "h", "d"), 1),
        (("HEXISTS", "h", "zz"), 0),
        (("HEXISTS", "nokey", "d"), 0),
        (("HSTRLEN", "h", "c"), 1),
        (("HSTRLEN", "h", "zz"), 0),
        (("HSTRLEN", "nokey", "c"), 0),
        (("HKEYS", "nokey"), []),
        (("HVALS", "nokey"), []),
        (("HGETALL", "nokey"), []),
        (("TYPE", "h"), Status("hash")),
    ]
    for args, expected in steps:
        assert c.execute(*args) == expected, args
    assert pairs(c.execute("HGETALL", "h")) == {b"a": b"5", b"b": b"4", b"c": b"7", b"d": b"8"}
    assert c.execute("HKEYS", "h") == [b"a", b"b", b"c", b"d"]
    assert c.execute("HVALS", "h") == [b"5", b"4", b"7", b"8"]


@pytest.mark.parametrize("value", [b"123", b"-12", b"0", b"9223372036854775807", b"007", b"1e3", b"",
                                   b"a\x00b\r\n"])
def test_values_and_fields_read_back_as_written(c, value):
    # Integer-looking texts are stored as integers in the compact form; they must come back
    # byte for byte, with their text length.
    c.execute("HSET", "h", value, value)
    assert c.execute("HGET", "h", value) == value
    assert c.execute("HSTRLEN", "h", value) == len(value)
    assert c.execute("HGETALL", "h") == [value, value]


def test_hdel_counts_removals_and_deletes_the_emptied_key(c):
    c.execute("HSET", "h", "a", "1", "b", "2")
    assert c.execute("HDEL", "h", "a", "zz", "a") == 1
    assert c.execute("HDEL", "nokey", "a") == 0
    # The last field goes: the key goes with it, and the remaining arguments are not read.
    assert c.execute("HDEL", "h", "b", "c") == 1
    assert c.execute("EXISTS", "h") == 0


def test_hdel_and_hset_notify_keyspace_events(srv, c):
    c.execute("CONFIG", "SET", "notify-keyspace-events", "KEA")
    sub = srv.client()
    sub.send_command("PSUBSCRIBE", "__keyevent@0__:*")
    sub.read_reply()
    c.execute("HSET", "h", "a", "1")
    c.execute("HINCRBY", "h", "n", "1")
    c.execute("HINCRBYFLOAT", "h", "x", "1.5")
    c.execute("HDEL", "h", "a", "n", "x")
    events = [sub.read_reply()[2] for _ in range(5)]
    assert events == [b"__keyevent@0__:hset", b"__keyevent@0__:hincrby", b"__keyevent@0__:hincrbyfloat",
                      b"__keyevent@0__:hdel", b"__keyevent@0__:del"]


@pytest.mark.parametrize("old,incr,reply", [
    (None, "5", 5),
    ("10", "-15", -5),
    ("-9223372036854775808", "0", -9223372036854775808),
    ("9223372036854775806", "1", 9223372036854775807),
    ("9223372036854775807", "1", "ERR increment or decrement would overflow"),
    ("-9223372036854775808", "-1", "ERR increment or decrement would overflow"),
    ("010", "1", "ERR hash value is not an integer"),
    ("abc", "1", "ERR hash value is not an integer"),
    ("1", "x", "ERR value is not an integer or out of range"),
    ("1", "9223372036854775808", "ERR value is not an integer or out of range"),
])
def test_hincrby(c, old, incr, reply):
    if old is not None:
        c.execute("HSET", "h", "f", old)
    if isinstance(reply, str):
        assert error_of(c, "HINCRBY", "h", "f", incr) == reply
        assert c.execute("HGET", "h", "f") == (old.encode() if old is not None else None)
    else:
        assert c.execute("HINCRBY", "h", "f", incr) == reply
        assert c.execute("HGET", "h", "f") == str(reply).encode()


@pytest.mark.parametrize("old,incr,reply", [
    (None, "0.1", b"0.1"),
    ("0.1", "0.1", b"0.2"),
    ("5", "1.5", b"6.5"),
    ("1e3", "1", b"1001"),
    ("3.0", "-3", b"0"),
    ("x", "1", "ERR hash value is not a float"),
    ("", "1", "ERR hash value is not a float"),
    ("1", "abc", "ERR value is not a valid float"),
    ("1", "inf", "ERR value is NaN or Infinity"),
    ("1.7e308", "1.7e308", None),  # fits a long double: no overflow
    ("1e4932", "1e4932", "ERR increment would produce NaN or Infinity"),
])
def test_hincrbyfloat(c, old, incr, reply):
    if old is not None:
        c.execute("HSET", "h", "f", old)
    if reply is None:
        c.execute("HINCRBYFLOAT", "h", "f", incr)
    elif isinstance(reply, str):
        assert error_of(c, "HINCRBYFLOAT", "h", "f", incr) == reply
        assert c.execute("HGET", "h", "f") == (old.encode() if old is not None else None)
    else:
        assert c.execute("HINCRBYFLOAT", "h", "f", incr) == reply
        assert c.execute("HGET", "h", "f") == reply


def test_every_command_refuses_another_type_and_bad_arity(c):
    c.execute("SET", "s", "v")
    commands = [
        ("HSET", "s", "f", "v"), ("HMSET", "s", "f", "v"), ("HSETNX", "s", "f", "v"), ("HGET", "s", "f"),
        ("HMGET", "s", "f"), ("HDEL", "s", "f"), ("HLEN", "s"), ("HSTRLEN", "s", "f"), ("HEXISTS", "s", "f"),
        ("HINCRBY", "s", "f", "1"), ("HINCRBYFLOAT", "s", "f", "1"), ("HKEYS", "s"), ("HVALS", "s"),
        ("HGETALL", "s"), ("HSCAN", "s", "0"), ("HRANDFIELD", "s"), ("HRANDFIELD", "s", "2"),
        ("HRANDFIELD", "s", "-2", "WITHVALUES"), ("TAMZO.HRENAME", "s", "a", "b"),
    ]
    for args in commands:
        assert error_of(c, *args) == WRONGTYPE, args
    assert c.execute("GET", "s") == b"v"
    assert error_of(c, "HSET", "h", "f", "v", "g") == "ERR wrong number of arguments for 'hset' command"
    assert error_of(c, "HMSET", "h", "f", "v", "g") == "ERR wrong number of arguments for 'hmset' command"
    assert c.execute("EXISTS", "h") == 0


def test_hgetall_replies_a_map_in_qsp3(c):
    c.execute("HELLO", "3")
    assert c.execute("HGETALL", "nokey") == {}
    c.execute("HSET", "h", "a", "1", "b", "2")
    assert c.execute("HGETALL", "h") == {b"a": b"1", b"b": b"2"}
    assert c.execute("HGET", "h", "zz") is None


# ---- HRANDFIELD ----

def test_hrandfield_counts(c):
    c.execute("HSET", "one", "f", "v")
    c.execute("HSET", "three", "a", "1", "b", "2", "c", "3")
    assert c.execute("HRANDFIELD", "nokey") is None
    assert c.execute("HRANDFIELD", "nokey", "0") == []
    assert c.execute("HRANDFIELD", "nokey", "5") == []
    assert c.execute("HRANDFIELD", "one") == b"f"
    assert c.execute("HRANDFIELD", "one", "0") == []
    assert c.execute("HRANDFIELD", "one", "-5") == [b"f"] * 5
    assert c.execute("HRANDFIELD", "one", "-2", "WITHVALUES") == [b"f", b"v", b"f", b"v"]
    assert sorted(c.execute("HRANDFIELD", "three", "5")) == [b"a", b"b", b"c"]
    assert pairs(c.execute("HRANDFIELD", "three", "3", "withvalues")) == {b"a": b"1", b"b": b"2", b"c": b"3"}
    got = c.execute("HRANDFIELD", "three", "2")
    assert len(set(got)) == 2 and set(got) <= {b"a", b"b", b"c"}
    assert set(c.execute("HRANDFIELD", "three", "-20")) <= {b"a", b"b", b"c"}


@pytest.mark.parametrize("fields", [20, 600], ids=["ziplist", "hashtable"])
def test_hrandfield_distinct_draws_cover_both_sampling_paths(c, fields):
    c.execute("HSET", "h", *[x for i in range(fields) for x in ("f%d" % i, "v%d" % i)])
    # count*3 above the size (copy and remove) and below it (draw until distinct).
    for count in (fields - 1, fields // 2, 2, 1):
        got = c.execute("HRANDFIELD", "h", str(count), "WITHVALUES")
        assert len(got) == 2 * count
        got = pairs(got)
        assert len(got) == count
        for f, v in got.items():
            assert v == b"v" + f[1:]
    got = c.execute("HRANDFIELD", "h", "-2500")
    assert len(got) == 2500  # more than one ziplist batch
    assert len(set(got)) > 1


def test_hrandfield_errors_and_qsp3_pairs(c):
    c.execute("HSET", "h", "a", "1")
    cases = [
        (("HRANDFIELD", "h", "1", "WITHSCORES"), "ERR syntax error"),
        (("HRANDFIELD", "h", "1", "WITHVALUES", "x"), "ERR syntax error"),
        (("HRANDFIELD", "h", "x"), "ERR value is not an integer or out of range"),
        (("HRANDFIELD", "h", "-9223372036854775808"), "ERR value is out of range"),
        (("HRANDFIELD", "h", "4611686018427387904", "WITHVALUES"), "ERR value is out of range"),
        (("HRANDFIELD", "h", "-4611686018427387904", "WITHVALUES"), "ERR value is out of range"),
    ]
    for args, err in cases:
        msg = error_of(c, *args)
        assert msg.startswith(err), (args, msg)
    c.execute("HELLO", "3")
    assert c.execute("HRANDFIELD", "h", "-2", "WITHVALUES") == [[b"a", b"1"], [b"a", b"1"]]
    assert c.execute("HRANDFIELD", "h", "1", "WITHVALUES") == [[b"a", b"1"]]


# ---- HSCAN ----

@pytest.mark.parametrize("fields", [10, 1000], ids=["ziplist", "hashtable"])
def test_hscan_returns_every_field_with_its_value(c, fields):
    expected = {b"f%d" % i: b"v%d" % i for i in range(fields)}
    c.execute("HSET", "h", *[x for kv in expected.items() for x in kv])
    got, cursor = {}, b"0"
    while True:
        cursor, items = c.execute("HSCAN", "h", cursor, "COUNT", "17")
        got.update(pairs(items))
        if cursor == b"0":
            break
    assert got == expected
    got, cursor = {}, b"0"
    while True:
        cursor, items = c.execute("HSCAN", "h", cursor, "MATCH", "f1*")
        got.update(pairs(items))
        if cursor == b"0":
            break
    assert got == {f: v for f, v in expected.items() if f.startswith(b"f1")}


def test_hscan_missing_key_and_errors(c):
    assert c.execute("HSCAN", "nokey", "0") == [b"0", []]
    c.execute("HSET", "h", "a", "1")
    assert error_of(c, "HSCAN", "h", "x") == "ERR invalid cursor"
    assert error_of(c, "HSCAN", "h", "0", "TYPE", "hash") == "ERR syntax error"
    assert error_of(c, "HSCAN", "h", "0", "COUNT", "0") == "ERR syntax error"


# ---- Keyspace commands on hashes ----

def test_scan_type_and_copy_of_hashes(c):
    c.execute("HSET", "small", "a", "1")
    c.execute("HSET", "large", *[x for i in range(600) for x in ("f%d" % i, "v")])
    c.execute("SET", "str", "v")
    cursor, keys = c.execute("SCAN", "0", "TYPE", "hash", "COUNT", "100")
    assert cursor == b"0" and sorted(keys) == [b"large", b"small"]
    for src in ("small", "large"):
        assert c.execute("COPY", src, src + "2") == 1
        assert pairs(c.execute("HGETALL", src + "2")) == pairs(c.execute("HGETALL", src))
        # The copy is independent of its source.
        c.execute("HSET", src + "2", "new", "x")
        assert c.execute("HEXISTS", src, "new") == 0
    assert c.execute("COPY", "small", "large") == 0
    assert c.execute("COPY", "small", "large", "REPLACE") == 1
    assert c.execute("HGETALL", "large") == [b"a", b"1"]


# ---- TAMZO.HRENAME ----

def test_hrename(c):
    c.execute("HSET", "h", "a", "1", "b", "2", "n", "42")
    steps = [
        (("TAMZO.HRENAME", "h", "a", "c"), 1, {b"c": b"1", b"b": b"2", b"n": b"42"}),
        (("TAMZO.HRENAME", "h", "c", "b"), 1, {b"b": b"1", b"n": b"42"}),  # b is replaced
        (("TAMZO.HRENAME", "h", "b", "b"), 1, {b"b": b"1", b"n": b"42"}),
        (("TAMZO.HRENAME", "h", "n", "m"), 1, {b"b": b"1", b"m": b"42"}),
    ]
    for args, reply, content in steps:
        assert c.execute(*args) == reply, args
        assert pairs(c.execute("HGETALL", "h")) == content, args
    assert error_of(c, "TAMZO.HRENAME", "h", "zz", "y") == "ERR hash key doesn't exist"
    assert c.execute("TAMZO.HRENAME", "nokey", "a", "b") is None


def test_hrename_to_a_long_name_leaves_the_compact_form_and_stays_readable(c):
    c.execute("CONFIG", "SET", "hash-max-ziplist-value", "8")
    c.execute("HSET", "h", "a", "1", "b", "2")
    long_name = "n" * 100
    assert c.execute("TAMZO.HRENAME", "h", "a", long_name) == 1
    assert pairs(c.execute("HGETALL", "h")) == {b"b": b"2", long_name.encode(): b"1"}
    assert c.execute("HGET", "h", long_name) == b"1"


# ---- Member expiry of hash fields ----

def test_field_expiry_removes_the_field_then_the_key(c):
    c.execute("HSET", "h", "a", "1", "b", "2")
    assert c.execute("EXPIREMEMBER", "h", "a", "50", "ms") == 1
    assert c.execute("EXPIREMEMBER", "h", "zz", "50", "ms") == 0
    wait_for(lambda: c.execute("HEXISTS", "h", "a") == 0, "field a expired")
    assert c.execute("HGETALL", "h") == [b"b", b"2"]
    c.execute("EXPIREMEMBER", "h", "b", "50", "ms")
    wait_for(lambda: c.execute("EXISTS", "h") == 0, "key gone with its last field")


@pytest.mark.parametrize("remove", [("HDEL", "h", "a"), ("TAMZO.HRENAME", "h", "a", "c")],
                         ids=["hdel", "hrename"])
def test_a_removed_field_added_again_has_no_expiry(c, remove):
    c.execute("HSET", "h", "a", "1", "keep", "x")
    c.execute("EXPIREMEMBER", "h", "a", str(int(300 * TIME_SCALE)), "ms")
    c.execute(*remove)
    c.execute("HSET", "h", "a", "again")
    # Wait past the old expiry for a field known to expire at the same moment.
    c.execute("HSET", "h", "probe", "p")
    c.execute("EXPIREMEMBER", "h", "probe", str(int(300 * TIME_SCALE)), "ms")
    wait_for(lambda: c.execute("HEXISTS", "h", "probe") == 0, "probe field expired")
    assert c.execute("HGET", "h", "a") == b"again"


def test_hrename_moves_the_field_expiry(c):
    c.execute("HSET", "h", "a", "1", "b", "2", "keep", "x")
    c.execute("EXPIREMEMBER", "h", "b", "1000", "s")  # b's own expiry goes with b's value
    c.execute("EXPIREMEMBER", "h", "a", "50", "ms")
    assert c.execute("TAMZO.HRENAME", "h", "a", "b") == 1
    wait_for(lambda: c.execute("HEXISTS", "h", "b") == 0, "renamed field expired")
    assert c.execute("HGETALL", "h") == [b"keep", b"x"]


# ---- Nested hashes ----

def test_nhset_and_nhget_paths(c):
    steps = [
        (("TAMZO.NHSET", "a.b.c", "1"), 0),
        (("TAMZO.NHGET", "a.b.c"), b"1"),
        (("TAMZO.NHGET", "a"), [b"b", [b"c", b"1"]]),  # one field per level: no enclosing arrays
        (("TAMZO.NHSET", "a.b.c", "1"), 1),
        (("TAMZO.NHSET", "a.b.d", "x", "y"), 0),
        (("TAMZO.NHGET", "QSP", "a.b.d"), [b"x", b"y"]),
        (("TAMZO.NHGET", "a.x"), "ERR no such key"),
        (("TAMZO.NHGET", "a..b"), "ERR syntax error"),
        (("TAMZO.NHGET", ".a"), "ERR syntax error"),
        (("TAMZO.NHGET", "a."), "ERR syntax error"),
        (("TAMZO.NHGET", ""), "ERR syntax error"),
        (("TAMZO.NHGET", "a.b.c.z"), "ERR no such key"),
        (("TAMZO.NHGET", "xml", "a"), "ERR syntax error"),
        (("TAMZO.NHGET", "json", "a", "b"), "ERR syntax error"),
        (("TAMZO.NHGET", "nokey"), "ERR no such key"),
        (("TAMZO.NHSET", "a..b", "1"), "ERR syntax error"),
        (("TAMZO.NHSET", "a.b", "5"), 1),  # a level gives way to a string
        (("TAMZO.NHGET", "a.b"), b"5"),
        (("TAMZO.NHSET", "a.b.c.e", "1"), 0),  # and a string to a level
        (("TAMZO.NHGET", "json", "a"), b'{"b" : {"c" : {"e" : "1"}}}'),
        (("TYPE", "a"), Status("unknown")),
    ]
    for args, expected in steps:
        assert reply_or_error(c, *args) == expected, args


def test_nhget_of_a_level_with_several_fields(c):
    c.execute("TAMZO.NHSET", "a.b.c", "1")
    c.execute("TAMZO.NHSET", "a.b.d", "x", "y")
    reply = c.execute("TAMZO.NHGET", "a.b")
    assert sorted(reply) == [[b"c", b"1"], [b"d", [b"x", b"y"]]]
    text = c.execute("TAMZO.NHGET", "JSON", "a.b")
    assert text in (b'{"c" : "1","d" : ["x","y"]}', b'{"d" : ["x","y"],"c" : "1"}')


def test_nhget_json_escapes(c):
    c.execute("TAMZO.NHSET", "k.f", b'q"b\\c\x01\x1f\xc3\xa9')
    assert c.execute("TAMZO.NHGET", "json", "k.f") == b'"q\\"b\\\\c\\u0001\\u001f\xc3\xa9"'
    c.execute("TAMZO.NHSET", "k.l", "1", "-20", "x")
    assert c.execute("TAMZO.NHGET", "json", "k.l") == b'["1","-20","x"]'


def test_nhget_json_always_parses(c):
    # Field names and values with bytes that are not UTF-8 still give text a JSON parser takes.
    c.execute("TAMZO.NHSET", b"t.n\xff", b"\xff\xc3\xa9\xed\xa0\x80\x00\x7f\xc3")
    c.execute("TAMZO.NHSET", "t.l", b"\x80", "2")
    parsed = json.loads(c.execute("TAMZO.NHGET", "json", "t").decode("utf-8"))
    assert parsed == {"n\u00ff": "\u00ff\u00e9\u00ed\u00a0\u0080\u0000\u007f\u00c3", "l": ["\u0080", "2"]}


def test_nhset_at_the_top_replaces_any_type_and_its_expiry(c):
    c.execute("HSET", "h", "a", "1")
    c.execute("EXPIRE", "h", "1000")
    assert c.execute("TAMZO.NHSET", "h.x", "v") == 0
    assert c.execute("TTL", "h") == -1
    assert c.execute("TAMZO.NHGET", "h.x") == b"v"
    # One segment: the value itself is the key's value, a string or a list.
    assert c.execute("TAMZO.NHSET", "s", "v") == 0
    assert c.execute("GET", "s") == b"v"
    assert c.execute("TAMZO.NHSET", "l", "1", "2") == 0
    assert c.execute("TYPE", "l") == Status("list")
    assert c.execute("TAMZO.NHSET", "l", "w") == 1
    assert c.execute("GET", "l") == b"w"


def test_nhget_of_a_hash_key_is_refused_and_of_an_expired_key_is_missing(c):
    c.execute("HSET", "h", "a", "1")
    assert error_of(c, "TAMZO.NHGET", "h") == WRONGTYPE
    assert error_of(c, "TAMZO.NHGET", "h.a") == "ERR no such key"
    c.execute("TAMZO.NHSET", "t.f", "v")
    c.execute("PEXPIRE", "t", "30")
    wait_for(lambda: reply_or_error(c, "TAMZO.NHGET", "t.f") == "ERR no such key", "nested key expired")


def test_nhset_invalidates_a_watch_on_its_key(srv, c):
    c.execute("TAMZO.NHSET", "w.f", "1")
    c.execute("WATCH", "w")
    other = srv.client()
    assert other.execute("TAMZO.NHSET", "w.g", "2") == 0
    c.execute("MULTI")
    c.execute("SET", "after", "1")
    assert c.execute("EXEC") is None
    assert c.execute("EXISTS", "after") == 0


def test_nhset_path_depth_is_bounded(c):
    deep = ".".join(["s"] * 128)
    assert c.execute("TAMZO.NHSET", deep, "v") == 0
    assert c.execute("TAMZO.NHGET", deep) == b"v"
    assert error_of(c, "TAMZO.NHSET", deep + ".s", "v") == "ERR syntax error"


def test_a_nested_hash_is_reached_through_its_key_the_paths_first_segment(srv, c):
    c.execute("ACL", "SETUSER", "u", "on", ">pw", "+@all", "~a")
    u = srv.client()
    assert u.execute("AUTH", "u", "pw") == OK
    noperm = "NOPERM this user has no permissions to access one of the keys used as arguments"
    cases = [
        (("TAMZO.NHSET", "a.b.c", "1"), 0),
        (("TAMZO.NHGET", "a.b.c"), b"1"),
        (("TAMZO.NHGET", "JSON", "a.b"), b'{"c" : "1"}'),
        (("TAMZO.NHGET", "a"), [b"b", [b"c", b"1"]]),
        (("TAMZO.NHSET", "ab.c", "1"), noperm),
        (("TAMZO.NHGET", "QSP", "b.a"), noperm),
        (("TAMZO.NHGET", "a.b.c.a"), "ERR no such key"),
    ]
    for args, want in cases:
        assert reply_or_error(u, *args) == want, args
    assert c.execute("EXISTS", "a") == 1


def test_a_cluster_routes_a_nested_hash_by_its_key(start_server):
    a, b, _, _ = two_masters(start_server)  # a serves slots 0-8191, b the rest
    c = a.client()

    def path(first_here, whole_here):
        return next(p for p in ("k%d.f" % i for i in range(100000))
                    if (key_slot(p.split(".")[0]) < 8192) == first_here and (key_slot(p) < 8192) == whole_here)

    here, there = path(True, False), path(False, True)
    first = here.split(".")[0]
    moved = "MOVED %d 127.0.0.1:%d" % (key_slot(there.split(".")[0]), b.port)
    cases = [
        (("TAMZO.NHSET", here, "1"), 0),
        (("TAMZO.NHGET", "QSP", here), b"1"),
        (("TAMZO.NHSET", there, "1"), moved),
        (("TAMZO.NHGET", "JSON", there), moved),
        (("EVAL", "return quarv.call('tamzo.nhget', ARGV[1])", 0, here), b"1"),
        (("EVAL", "return quarv.pcall('tamzo.nhset', ARGV[1], '1')['err']", 0, there),
         b"@user_script: 1: Lua script attempted to access a non local key in a cluster node"),
    ]
    for args, want in cases:
        assert reply_or_error(c, *args) == want, args
    assert c.execute("CLUSTER", "COUNTKEYSINSLOT", key_slot(first)) == 1
    # EXEC routes by the keys of every queued command, each checked against the first.
    assert c.execute("MULTI") == OK
    c.execute("TAMZO.NHSET", here, "2")
    c.execute("EXISTS", first)
    assert c.execute("EXEC") == [1, 1]



def test_a_cluster_routes_pipelined_nested_hash_commands_by_their_key(start_server):
    # With several threads the keys of queued commands are read before the global lock, and
    # their slot with them: the slot must be the key's, not the whole path's.
    a, b, _, _ = two_masters(start_server, server_threads=4)
    c = a.client()
    here = next(p for p in ("k%d.f" % i for i in range(100000))
                if key_slot(p.split(".")[0]) < 8192 <= key_slot(p))
    there = next(p for p in ("k%d.f" % i for i in range(100000))
                 if key_slot(p) < 8192 <= key_slot(p.split(".")[0]))
    moved = "MOVED %d 127.0.0.1:%d" % (key_slot(there.split(".")[0]), b.port)
    pipe = c.pipeline()
    for _ in range(50):
        pipe("TAMZO.NHSET", here, "1")("TAMZO.NHSET", there, "1")
    replies = pipe.execute()
    assert all(r in (0, 1) for r in replies[0::2]), replies[:6]
    assert all(isinstance(r, ReplyError) and r.message == moved for r in replies[1::2]), replies[:6]
