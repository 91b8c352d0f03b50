"""Stream commands seen from clients: entries, ranges, trimming, consumer groups and their
pending entries, introspection, blocking reads served to clients on other threads, and trims
replayed from a master link or the append-only file."""

import time

import pytest

from conftest import TIME_SCALE, wait_for
from qspclient import ReplyError
from test_aof import encode

WAIT = 10.0 * TIME_SCALE
MAX_ID = "18446744073709551615-18446744073709551615"


@pytest.fixture
def srv(start_server):
    return start_server(server_threads=4, min_clients_per_thread=1)


@pytest.fixture
def c(srv):
    return srv.client()


def blocked_clients(c):
    for line in c.execute("INFO", "clients").decode().splitlines():
        if line.startswith("blocked_clients:"):
            return int(line.split(":", 1)[1])
    raise AssertionError("INFO clients has no blocked_clients field")


def error_of(c, *args):
    with pytest.raises(ReplyError) as info:
        c.execute(*args)
    return info.value.message


def fill(c, key, n, start=1):
    for i in range(start, start + n):
        c.execute("XADD", key, "%d-0" % i, "f", str(i))


def ids(entries):
    return [e[0].decode() for e in entries]


@pytest.mark.parametrize("args,error", [
    (("XADD", "s", "0-0", "f", "v"), "ERR The ID specified in XADD must be greater than 0-0"),
    (("XADD", "s", "*", "f", "v", "g"), "ERR wrong number of arguments for XADD"),
    (("XADD", "s", "NOMKSTREAM", "MAXLEN", "5"), "ERR wrong number of arguments for XADD"),
    (("XADD", "s", "MAXLEN", "1", "MINID", "1", "*", "f", "v"),
     "ERR syntax error, MAXLEN and MINID options at the same time are not compatible"),
    (("XADD", "s", "MAXLEN", "-1", "*", "f", "v"), "ERR The MAXLEN argument must be >= 0."),
    (("XADD", "s", "MAXLEN", "x", "*", "f", "v"), "ERR value is not an integer or out of range"),
    (("XADD", "s", "MAXLEN", "~", "5", "LIMIT", "-1", "*", "f", "v"), "ERR The LIMIT argument must be >= 0."),
    (("XADD", "s", "LIMIT", "5", "*", "f", "v"),
     "ERR syntax error, LIMIT cannot be used without specifying a trimming strategy"),
    (("XADD", "s", "MAXLEN", "5", "LIMIT", "5", "*", "f", "v"),
     "ERR syntax error, LIMIT cannot be used without the special ~ option"),
    (("XADD", "s", "MINID", "-", "*", "f", "v"), "ERR Invalid stream ID specified as stream command argument"),
    (("XADD", "s", "1-2-3", "f", "v"), "ERR Invalid stream ID specified as stream command argument"),
    (("XTRIM", "s", "LIMIT", "5"), "ERR syntax error, LIMIT cannot be used without specifying a trimming strategy"),
    (("XTRIM", "s", "LIMIT", "0"), "ERR syntax error, XTRIM must be called with a trimming strategy"),
    (("XTRIM", "s", "NOMKSTREAM", "1"), "ERR syntax error"),
    (("XTRIM", "s", "~", "5"), "ERR syntax error"),
    (("XRANGE", "s", "(" + MAX_ID, "+"), "ERR invalid start ID for the interval"),
    (("XRANGE", "s", "-", "(0-0"), "ERR invalid end ID for the interval"),
    (("XRANGE", "s", "(-", "+"), "ERR Invalid stream ID specified as stream command argument"),
    (("XRANGE", "s", "-", "+", "COUNT"), "ERR syntax error"),
    (("XRANGE", "s", "-", "+", "LIMIT", "1"), "ERR syntax error"),
    (("XRANGE", "s", "-", "+", "COUNT", "x"), "ERR value is not an integer or out of range"),
    (("XSETID", "missing", "1-1"), "ERR no such key"),
    (("XREAD", "STREAMS", "s", "t", "0"), "ERR Unbalanced XREAD list of streams: for each stream key an ID or '$' must be specified."),
    (("XREAD", "COUNT", "1", "BLOCK"), "ERR syntax error"),
    (("XREAD", "FOO", "STREAMS", "s", "0"), "ERR syntax error"),
    (("XREAD", "BLOCK", "-1", "STREAMS", "s", "0"), "ERR timeout is negative"),
    (("XREAD", "GROUP", "g", "c", "STREAMS", "s", "0"),
     "ERR The GROUP option is only supported by XREADGROUP. You called XREAD instead."),
    (("XREAD", "NOACK", "STREAMS", "s", "0"),
     "ERR The NOACK option is only supported by XREADGROUP. You called XREAD instead."),
    (("XREAD", "STREAMS", "s", ">"),
     "ERR The > ID can be specified only when calling XREADGROUP using the GROUP <group> <consumer> option."),
    (("XREADGROUP", "COUNT", "1", "NOACK", "STREAMS", "s", ">"), "ERR Missing GROUP option for XREADGROUP"),
    (("XREADGROUP", "GROUP", "nogroup", "c", "STREAMS", "s", ">"),
     "NOGROUP No such key 's' or consumer group 'nogroup' in XREADGROUP with GROUP option"),
    (("XREADGROUP", "GROUP", "g", "c", "STREAMS", "s", "$"),
     "ERR The $ ID is meaningless in the context of XREADGROUP: you want to read the history of this consumer by "
     "specifying a proper ID, or use the > ID to get new messages. The $ ID would just return an empty result set."),
    (("XGROUP", "CREATE", "missing", "g", "$"),
     "ERR The XGROUP subcommand requires the key to exist. Note that for CREATE you may want to use the MKSTREAM "
     "option to create an empty stream automatically."),
    (("XGROUP", "CREATE", "s", "g", "$"), "BUSYGROUP Consumer Group name already exists"),
    (("XGROUP", "CREATE", "s", "g2", "+"), "ERR Invalid stream ID specified as stream command argument"),
    (("XGROUP", "CREATE", "s", "g2", "$", "NOPE"),
     "ERR Unknown subcommand or wrong number of arguments for 'CREATE'. Try XGROUP HELP."),
    (("XGROUP", "SETID", "s", "nogroup", "0"), "NOGROUP No such consumer group 'nogroup' for key name 's'"),
    (("XGROUP", "DELCONSUMER", "s", "nogroup", "c"), "NOGROUP No such consumer group 'nogroup' for key name 's'"),
    (("XGROUP", "FROB", "s", "g"), "ERR Unknown subcommand or wrong number of arguments for 'FROB'. Try XGROUP HELP."),
    (("XACK", "s", "g", "1-0", "bad"), "ERR Invalid stream ID specified as stream command argument"),
    (("XPENDING", "s", "g", "-", "+"), "ERR syntax error"),
    (("XPENDING", "s", "g", "IDLE", "10", "-", "+"), "ERR syntax error"),
    (("XPENDING", "s", "g", "IDLE", "x", "-", "+", "10"), "ERR value is not an integer or out of range"),
    (("XPENDING", "s", "nogroup"), "NOGROUP No such key 's' or consumer group 'nogroup'"),
    (("XPENDING", "missing", "g"), "NOGROUP No such key 'missing' or consumer group 'g'"),
    (("XCLAIM", "s", "g", "c", "x", "1-0"), "ERR Invalid min-idle-time argument for XCLAIM"),
    (("XCLAIM", "s", "g", "c", "0", "1-0", "IDLE", "x"), "ERR Invalid IDLE option argument for XCLAIM"),
    (("XCLAIM", "s", "g", "c", "0", "1-0", "TIME", "x"), "ERR Invalid TIME option argument for XCLAIM"),
    (("XCLAIM", "s", "g", "c", "0", "1-0", "RETRYCOUNT", "x"), "ERR Invalid RETRYCOUNT option argument for XCLAIM"),
    (("XCLAIM", "s", "g", "c", "0", "1-0", "BOGUS"), "ERR Unrecognized XCLAIM option 'BOGUS'"),
    (("XCLAIM", "s", "g", "c", "0", "1-0", "IDLE"), "ERR Unrecognized XCLAIM option 'IDLE'"),
    (("XCLAIM", "s", "nogroup", "c", "0", "1-0"), "NOGROUP No such key 's' or consumer group 'nogroup'"),
    (("XAUTOCLAIM", "s", "g", "c", "x", "0"), "ERR Invalid min-idle-time argument for XAUTOCLAIM"),
    (("XAUTOCLAIM", "s", "g", "c", "0", "0", "COUNT", "0"), "ERR COUNT must be > 0"),
    (("XAUTOCLAIM", "s", "g", "c", "0", "0", "COUNT"), "ERR syntax error"),
    (("XAUTOCLAIM", "s", "g", "c", "0", "(" + MAX_ID), "ERR invalid start ID for the interval"),
    (("XAUTOCLAIM", "missing", "g", "c", "0", "0"), "NOGROUP No such key 'missing' or consumer group 'g'"),
    (("XINFO", "STREAM", "missing"), "ERR no such key"),
    (("XINFO", "CONSUMERS", "s", "nogroup"), "NOGROUP No such consumer group 'nogroup' for key name 's'"),
    (("XINFO", "STREAM", "s", "FULL", "COUNT"), "ERR Unknown subcommand or wrong number of arguments for 'STREAM'. Try XINFO HELP."),
    (("XINFO", "STREAM", "s", "PARTIAL"), "ERR Unknown subcommand or wrong number of arguments for 'STREAM'. Try XINFO HELP."),
    (("XINFO", "STREAM", "s", "FULL", "COUNT", "x"), "ERR value is not an integer or out of range"),
    (("XINFO", "GROUPS"), "ERR Unknown subcommand or wrong number of arguments for 'GROUPS'. Try XINFO HELP."),
])
def test_errors(c, args, error):
    c.execute("XADD", "s", "1-0", "f", "v")
    c.execute("XGROUP", "CREATE", "s", "g", "$")
    before = c.execute("XINFO", "STREAM", "s", "FULL")
    assert error_of(c, *args) == error
    # A refused command changes nothing.
    assert c.execute("XINFO", "STREAM", "s", "FULL") == before
    assert c.execute("EXISTS", "missing") == 0


@pytest.mark.parametrize("args", [
    ("XADD", "str", "*", "f", "v"), ("XTRIM", "str", "MAXLEN", "0"), ("XDEL", "str", "1-0"),
    ("XRANGE", "str", "-", "+"), ("XREVRANGE", "str", "+", "-"), ("XLEN", "str"), ("XSETID", "str", "1-0"),
    ("XREAD", "STREAMS", "str", "0"), ("XREADGROUP", "GROUP", "g", "c", "STREAMS", "str", ">"),
    ("XGROUP", "CREATE", "str", "g", "$"), ("XACK", "str", "g", "1-0"), ("XPENDING", "str", "g"),
    ("XCLAIM", "str", "g", "c", "0", "1-0"), ("XAUTOCLAIM", "str", "g", "c", "0", "0"), ("XINFO", "STREAM", "str"),
])
def test_wrong_type(c, args):
    c.execute("SET", "str", "x")
    assert error_of(c, *args).startswith("WRONGTYPE")


def test_missing_key_replies(c):
    assert c.execute("XLEN", "s") == 0
    assert c.execute("XRANGE", "s", "-", "+") == []
    assert c.execute("XDEL", "s", "1-0") == 0
    assert c.execute("XTRIM", "s", "MAXLEN", "0") == 0
    assert c.execute("XACK", "s", "g", "1-0") == 0
    assert c.execute("XREAD", "STREAMS", "s", "0") is None
    assert c.execute("XADD", "s", "NOMKSTREAM", "*", "f", "v") is None
    assert c.execute("EXISTS", "s") == 0


def test_add_range_and_ids(c):
    assert c.execute("XADD", "s", "5", "f", "v") == b"5-0"
    assert error_of(c, "XADD", "s", "5", "f", "v") == \
        "ERR The ID specified in XADD is equal or smaller than the target stream top item"
    auto = c.execute("XADD", "s", "*", "a", "1", "b", "2").decode()
    assert int(auto.split("-")[0]) >= int(time.time() * 1000) - 60000
    assert ids(c.execute("XRANGE", "s", "-", "+")) == ["5-0", auto]
    assert c.execute("XRANGE", "s", "-", "+")[1][1] == [b"a", b"1", b"b", b"2"]
    assert ids(c.execute("XRANGE", "s", "(5-0", "+")) == [auto]
    assert ids(c.execute("XRANGE", "s", "5", "5")) == ["5-0"]  # the end's missing sequence is the greatest
    assert c.execute("XRANGE", "s", "-", "+", "COUNT", "0") is None
    assert ids(c.execute("XRANGE", "s", "-", "+", "COUNT", "5", "COUNT", "1")) == ["5-0"]  # the last COUNT wins
    assert ids(c.execute("XREVRANGE", "s", "+", "-", "COUNT", "1")) == [auto]
    assert ids(c.execute("XREVRANGE", "s", "+", "(" + auto)) == []
    assert c.execute("XLEN", "s") == 2

    c.execute("XSETID", "s", MAX_ID)
    assert error_of(c, "XADD", "s", "*", "f", "v") == \
        "ERR The stream has exhausted the last possible ID, unable to add more items"


def test_delete_trim_and_setid(c):
    fill(c, "s", 10)
    assert c.execute("XDEL", "s", "2-0", "3-0", "99-0") == 2
    assert c.execute("XLEN", "s") == 8
    assert c.execute("XTRIM", "s", "MINID", "5") == 2
    assert c.execute("XTRIM", "s", "MAXLEN", "=", "3") == 3
    assert ids(c.execute("XRANGE", "s", "-", "+")) == ["8-0", "9-0", "10-0"]
    assert c.execute("XTRIM", "s", "MAXLEN", "~", "1") == 0  # the node cannot go whole: approximate keeps it

    assert error_of(c, "XSETID", "s", "9-0") == \
        "ERR The ID specified in XSETID is smaller than the target stream top item"
    assert c.execute("XSETID", "s", "10-0") == "OK"
    assert c.execute("XDEL", "s", "8-0", "9-0", "10-0") == 3
    assert c.execute("EXISTS", "s") == 1  # an emptied stream stays
    assert c.execute("XSETID", "s", "0-1") == "OK"
    assert c.execute("XINFO", "STREAM", "s")[7] == b"0-1"


def test_approximate_trim_by_node(c):
    c.execute("CONFIG", "SET", "stream-node-max-entries", "10")
    fill(c, "s", 100)
    assert c.execute("XADD", "s", "MAXLEN", "~", "25", "200", "f", "v") == b"200-0"
    assert c.execute("XLEN", "s") == 31  # whole nodes only: 3 of 10, then the new one
    assert c.execute("XTRIM", "s", "MINID", "~", "95", "LIMIT", "5") == 0  # a node is more than the limit
    assert c.execute("XTRIM", "s", "MINID", "~", "95") == 20


def test_groups_pending_and_ack(c):
    fill(c, "s", 3)
    assert c.execute("XGROUP", "CREATE", "s", "g", "0") == "OK"
    assert c.execute("XPENDING", "s", "g") == [0, None, None, None]
    got = c.execute("XREADGROUP", "GROUP", "g", "alice", "COUNT", "2", "STREAMS", "s", ">")
    assert got == [[b"s", [[b"1-0", [b"f", b"1"]], [b"2-0", [b"f", b"2"]]]]]
    c.execute("XREADGROUP", "GROUP", "g", "bob", "STREAMS", "s", ">")
    assert c.execute("XREADGROUP", "GROUP", "g", "bob", "STREAMS", "s", ">") is None
    assert c.execute("XPENDING", "s", "g") == [3, b"1-0", b"3-0", [[b"alice", b"2"], [b"bob", b"1"]]]
    # History: a consumer's own pending entries, delivered again.
    hist = c.execute("XREADGROUP", "GROUP", "g", "alice", "STREAMS", "s", "0")
    assert ids(hist[0][1]) == ["1-0", "2-0"]
    ext = c.execute("XPENDING", "s", "g", "-", "+", "10", "alice")
    assert [(e[0], e[1], e[3]) for e in ext] == [(b"1-0", b"alice", 2), (b"2-0", b"alice", 2)]
    assert c.execute("XPENDING", "s", "g", "-", "+", "10", "nobody") == []
    assert c.execute("XPENDING", "s", "g", "IDLE", "100000", "-", "+", "10") == []
    assert len(c.execute("XPENDING", "s", "g", "(1-0", "+", "-5")) == 0  # negative count is 0

    # A deleted entry still pending reads back as its ID with a null.
    c.execute("XDEL", "s", "1-0")
    hist = c.execute("XREADGROUP", "GROUP", "g", "alice", "STREAMS", "s", "0")
    assert hist[0][1][0] == [b"1-0", None]

    assert c.execute("XACK", "s", "g", "1-0", "2-0", "9-0") == 2
    assert c.execute("XACK", "s", "nogroup", "3-0") == 0
    assert c.execute("XPENDING", "s", "g") == [1, b"3-0", b"3-0", [[b"bob", b"1"]]]

    assert c.execute("XGROUP", "CREATECONSUMER", "s", "g", "carol") == 1
    assert c.execute("XGROUP", "CREATECONSUMER", "s", "g", "carol") == 0
    assert c.execute("XGROUP", "DELCONSUMER", "s", "g", "bob") == 1
    assert c.execute("XGROUP", "DELCONSUMER", "s", "g", "nobody") == 0
    assert c.execute("XPENDING", "s", "g")[0] == 0
    assert c.execute("XGROUP", "SETID", "s", "g", "$") == "OK"
    assert c.execute("XINFO", "GROUPS", "s") == [
        [b"name", b"g", b"consumers", 2, b"pending", 0, b"last-delivered-id", b"3-0"]]
    assert c.execute("XGROUP", "DESTROY", "s", "g") == 1
    assert c.execute("XGROUP", "DESTROY", "s", "g") == 0
    assert c.execute("XINFO", "GROUPS", "s") == []

    assert c.execute("XGROUP", "CREATE", "new", "g", "$", "MKSTREAM") == "OK"
    assert c.execute("XLEN", "new") == 0
    assert c.execute("XINFO", "GROUPS", "new")[0][7] == b"0-0"


def test_redelivery_to_another_consumer_moves_the_entry(c):
    fill(c, "s", 1)
    c.execute("XGROUP", "CREATE", "s", "g", "0")
    c.execute("XREADGROUP", "GROUP", "g", "a", "STREAMS", "s", ">")
    c.execute("XREADGROUP", "GROUP", "g", "a", "STREAMS", "s", "0")  # delivery count 2
    c.execute("XGROUP", "SETID", "s", "g", "0")
    c.execute("XREADGROUP", "GROUP", "g", "b", "STREAMS", "s", ">")
    assert [(e[1], e[3]) for e in c.execute("XPENDING", "s", "g", "-", "+", "10")] == [(b"b", 1)]
    assert c.execute("XPENDING", "s", "g", "-", "+", "10", "a") == []


def test_noack_leaves_nothing_pending(c):
    fill(c, "s", 2)
    c.execute("XGROUP", "CREATE", "s", "g", "0")
    assert len(c.execute("XREADGROUP", "GROUP", "g", "c", "NOACK", "STREAMS", "s", ">")[0][1]) == 2
    assert c.execute("XPENDING", "s", "g")[0] == 0
    assert c.execute("XINFO", "GROUPS", "s")[0][7] == b"2-0"


def test_claim_options(c):
    fill(c, "s", 3)
    c.execute("XGROUP", "CREATE", "s", "g", "0")
    c.execute("XREADGROUP", "GROUP", "g", "a", "STREAMS", "s", ">")

    def pending(id_):
        e = c.execute("XPENDING", "s", "g", id_, id_, "1")[0]
        return e[1].decode(), e[3]

    assert c.execute("XCLAIM", "s", "g", "b", "0", "1-0", "JUSTID") == [b"1-0"]
    assert pending("1-0") == ("b", 1)
    assert c.execute("XCLAIM", "s", "g", "b", "0", "1-0", "RETRYCOUNT", "5") == [[b"1-0", [b"f", b"1"]]]
    assert pending("1-0") == ("b", 5)
    # Too young for a min-idle-time of an hour: skipped.
    assert c.execute("XCLAIM", "s", "g", "c", "3600000", "2-0") == []
    # IDLE sets the delivery time back, so the XPENDING idle time shows it.
    c.execute("XCLAIM", "s", "g", "c", "0", "2-0", "IDLE", "50000", "JUSTID")
    assert c.execute("XPENDING", "s", "g", "2-0", "2-0", "1")[0][2] >= 50000
    # A time in the future becomes now.
    c.execute("XCLAIM", "s", "g", "c", "0", "2-0", "TIME", "99999999999999", "JUSTID")
    assert c.execute("XPENDING", "s", "g", "2-0", "2-0", "1")[0][2] < 10000

    # FORCE: an entry of the stream that is not pending becomes so; an absent one does not.
    c.execute("XACK", "s", "g", "3-0")
    assert c.execute("XCLAIM", "s", "g", "d", "0", "3-0", "99-0", "FORCE", "JUSTID") == [b"3-0"]
    assert pending("3-0") == ("d", 1)
    # Deleted from the stream: a null in the reply, and the entry changes hands even so.
    c.execute("XDEL", "s", "3-0")
    assert c.execute("XCLAIM", "s", "g", "e", "0", "3-0") == [None]
    assert pending("3-0") == ("e", 2)
    # LASTID moves the group forward only.
    c.execute("XCLAIM", "s", "g", "e", "0", "9-0", "LASTID", "7-0")
    assert c.execute("XINFO", "GROUPS", "s")[0][7] == b"7-0"
    c.execute("XCLAIM", "s", "g", "e", "0", "9-0", "LASTID", "1-0")
    assert c.execute("XINFO", "GROUPS", "s")[0][7] == b"7-0"


def test_autoclaim_walks_a_bounded_window(c):
    fill(c, "s", 12)
    c.execute("XGROUP", "CREATE", "s", "g", "0")
    c.execute("XREADGROUP", "GROUP", "g", "a", "COUNT", "10", "STREAMS", "s", ">")
    c.execute("XREADGROUP", "GROUP", "g", "old", "STREAMS", "s", ">")
    c.execute("XCLAIM", "s", "g", "old", "0", "11-0", "12-0", "IDLE", "100000", "JUSTID")
    # COUNT 1 examines at most 10: the first ten are too young, the cursor is the 11th.
    assert c.execute("XAUTOCLAIM", "s", "g", "b", "50000", "0", "COUNT", "1") == [b"11-0", []]
    assert c.execute("XAUTOCLAIM", "s", "g", "b", "50000", "11-0", "COUNT", "1", "JUSTID") == [b"12-0", [b"11-0"]]
    # The largest COUNT still walks (its window saturates), to the end: cursor 0-0.
    got = c.execute("XAUTOCLAIM", "s", "g", "b", "0", "(1-0", "COUNT", "9223372036854775807", "JUSTID")
    assert got == [b"0-0", [("%d-0" % i).encode() for i in range(2, 13)]]
    c.execute("XDEL", "s", "5-0")
    got = c.execute("XAUTOCLAIM", "s", "g", "z", "0", "5-0", "COUNT", "2")
    assert got == [b"7-0", [None, [b"6-0", [b"f", b"6"]]]]


def test_info_stream_and_consumers(c, srv):
    fill(c, "s", 15)
    c.execute("XGROUP", "CREATE", "s", "g", "0")
    c.execute("XREADGROUP", "GROUP", "g", "a", "STREAMS", "s", ">")
    info = c.execute("XINFO", "STREAM", "s")
    fields = dict(zip(info[::2], info[1::2]))
    assert fields[b"length"] == 15 and fields[b"groups"] == 1 and fields[b"radix-tree-keys"] == 1
    assert fields[b"last-generated-id"] == b"15-0"
    assert fields[b"first-entry"] == [b"1-0", [b"f", b"1"]]
    assert fields[b"last-entry"] == [b"15-0", [b"f", b"15"]]

    def full(*extra):
        r = c.execute("XINFO", "STREAM", "s", "FULL", *extra)
        return dict(zip(r[::2], r[1::2]))

    assert len(full()[b"entries"]) == 10
    assert len(full("COUNT", "-3")[b"entries"]) == 10
    f = full("COUNT", "0")
    assert len(f[b"entries"]) == 15
    group = dict(zip(f[b"groups"][0][::2], f[b"groups"][0][1::2]))
    assert group[b"pel-count"] == 15 and len(group[b"pending"]) == 15
    consumer = dict(zip(group[b"consumers"][0][::2], group[b"consumers"][0][1::2]))
    assert consumer[b"name"] == b"a" and consumer[b"pel-count"] == 15
    assert len(full("COUNT", "2")[b"groups"][0][7]) == 2

    cons = c.execute("XINFO", "CONSUMERS", "s", "g")
    assert cons[0][:4] == [b"name", b"a", b"pending", 15] and cons[0][4] == b"idle"

    # QSP3: maps.
    c3 = srv.client()
    c3.execute("HELLO", "3")
    assert c3.execute("XINFO", "CONSUMERS", "s", "g")[0][b"pending"] == 15
    assert c3.execute("XINFO", "STREAM", "s")[b"length"] == 15
    assert c3.execute("XREAD", "COUNT", "1", "STREAMS", "s", "0") == {b"s": [[b"1-0", [b"f", b"1"]]]}
    assert c3.execute("XRANGE", "s", "-", "+", "COUNT", "0") is None
    help_ = c.execute("XINFO", "HELP")
    assert "STREAM <key> [FULL [COUNT <count>]" in [str(h) for h in help_]


def test_type_scan_and_copy(c):
    fill(c, "s", 3)
    c.execute("SET", "str", "x")
    c.execute("XGROUP", "CREATE", "s", "g", "0")
    c.execute("XREADGROUP", "GROUP", "g", "a", "STREAMS", "s", ">")
    assert c.execute("TYPE", "s") == "stream"
    assert c.execute("SCAN", "0", "TYPE", "stream") == [b"0", [b"s"]]
    assert c.execute("COPY", "s", "t") == 1
    # The copy is deep: changing one leaves the other.
    c.execute("XACK", "s", "g", "1-0")
    c.execute("XADD", "s", "4-0", "f", "v")
    assert c.execute("XLEN", "t") == 3
    assert c.execute("XPENDING", "t", "g")[0] == 3
    assert c.execute("XPENDING", "t", "g", "-", "+", "10", "a")[0][0] == b"1-0"
    c.execute("DEL", "s")
    assert ids(c.execute("XRANGE", "t", "-", "+")) == ["1-0", "2-0", "3-0"]


@pytest.mark.parametrize("args", [
    ("XACK", "s", "g", "1-0"),
    ("XSETID", "s", "9-0"),
    ("XGROUP", "SETID", "s", "g", "0"),
    ("XGROUP", "CREATECONSUMER", "s", "g", "new"),
    ("XGROUP", "DELCONSUMER", "s", "g", "a"),
    ("XGROUP", "DESTROY", "s", "g"),
    ("XCLAIM", "s", "g", "b", "0", "1-0"),
    ("XAUTOCLAIM", "s", "g", "b", "0", "0"),
    ("XREADGROUP", "GROUP", "g", "a", "STREAMS", "s", "0"),
])
def test_group_changes_are_seen_by_watch(srv, c, args):
    fill(c, "s", 1)
    c.execute("XGROUP", "CREATE", "s", "g", "0")
    c.execute("XREADGROUP", "GROUP", "g", "a", "STREAMS", "s", ">")
    w = srv.client()
    w.execute("WATCH", "s")
    c.execute(*args)
    w.execute("MULTI")
    w.execute("PING")
    assert w.execute("EXEC") is None


def test_blocking_reads_are_served_across_threads(srv):
    writer = srv.client()
    readers = [srv.client() for _ in range(3)]
    writer.execute("XGROUP", "CREATE", "s", "g", "$", "MKSTREAM")
    readers[0].send_command("XREAD", "BLOCK", "0", "STREAMS", "s", "other", "$", "$")
    readers[1].send_command("XREADGROUP", "GROUP", "g", "c1", "BLOCK", "0", "STREAMS", "s", ">")
    readers[2].send_command("XREAD", "COUNT", "1", "BLOCK", "0", "STREAMS", "s", "$")
    wait_for(lambda: blocked_clients(writer) == 3, "three readers to block")

    writer.execute("MULTI")
    writer.execute("XADD", "s", "1-0", "f", "a")
    writer.execute("XADD", "s", "2-0", "f", "b")
    writer.execute("EXEC")
    both = [[b"s", [[b"1-0", [b"f", b"a"]], [b"2-0", [b"f", b"b"]]]]]
    assert readers[0].read_response(timeout=WAIT) == both
    assert readers[1].read_response(timeout=WAIT) == both
    assert readers[2].read_response(timeout=WAIT) == [[b"s", [[b"1-0", [b"f", b"a"]]]]]
    assert blocked_clients(writer) == 0
    # The group read made both entries pending for its consumer.
    assert writer.execute("XPENDING", "s", "g") == [2, b"1-0", b"2-0", [[b"c1", b"2"]]]

    # A key created by XADD wakes a reader waiting on a missing stream.
    readers[0].send_command("XREAD", "BLOCK", "0", "STREAMS", "fresh", "$")
    wait_for(lambda: blocked_clients(writer) == 1, "a reader to block on a missing key")
    writer.execute("XADD", "fresh", "5-0", "k", "v")
    assert readers[0].read_response(timeout=WAIT) == [[b"fresh", [[b"5-0", [b"k", b"v"]]]]]


def test_destroying_the_group_fails_blocked_group_readers(srv):
    writer, reader = srv.client(), srv.client()
    writer.execute("XGROUP", "CREATE", "s", "g", "$", "MKSTREAM")
    reader.send_command("XREADGROUP", "GROUP", "g", "c", "BLOCK", "0", "STREAMS", "s", ">")
    wait_for(lambda: blocked_clients(writer) == 1, "the reader to block")
    assert writer.execute("XGROUP", "DESTROY", "s", "g") == 1
    reply = reader.read_response(timeout=WAIT)
    assert isinstance(reply, ReplyError)
    assert reply.message == "NOGROUP the consumer group this client was blocked on no longer exists"
    assert blocked_clients(writer) == 0


def test_blocking_read_times_out_and_is_not_blocked_in_multi(srv):
    c = srv.client()
    c.execute("XADD", "s", "1-0", "f", "v")
    start = time.monotonic()
    assert c.execute("XREAD", "BLOCK", "200", "STREAMS", "s", "$", timeout=WAIT) is None
    elapsed = time.monotonic() - start
    assert 0.19 <= elapsed < 0.2 + 5 * TIME_SCALE
    c.execute("MULTI")
    c.execute("XREAD", "BLOCK", "0", "STREAMS", "s", "$")
    assert c.execute("EXEC", timeout=WAIT) == [None]
    # An entry already past the ID is served at once, BLOCK or not.
    assert c.execute("XREAD", "BLOCK", "0", "STREAMS", "s", "0", timeout=WAIT) == [[b"s", [[b"1-0", [b"f", b"v"]]]]]


# (the trim of a stream of 300 entries in nodes of 2, what a client's leaves). The master link
# and the append-only file replay a trim made exact where it first ran: no limit holds them
# back, and they leave nothing.
TRIMS = [
    (("MAXLEN", "~", "0"), 100),  # a client's default limit: 100 nodes' worth
    (("MAXLEN", "~", "0", "LIMIT", "4"), 296),
    (("MAXLEN", "=", "0", "LIMIT", "4"), "ERR syntax error, LIMIT cannot be used without the special ~ option"),
]


def trim_setup(n):
    key = "s%d" % n
    return [("XADD", key, "%d-0" % i, "f", "v") for i in range(1, 301)] + [("XTRIM", key) + TRIMS[n][0]]


@pytest.mark.parametrize("source", ["client", "master-link", "append-only-file"])
def test_a_trim_from_the_master_or_the_file_has_no_limit(start_server, tmp_path, source):
    commands = [cmd for n in range(len(TRIMS)) for cmd in trim_setup(n)]
    if source == "append-only-file":
        with open(tmp_path / "appendonly.aof", "wb") as f:
            f.write(encode(*commands))
        srv = start_server(dir=str(tmp_path), appendonly=True, save="", stream_node_max_entries=2)
        c = srv.client()
    else:
        srv = start_server(save="", stream_node_max_entries=2)
        c = srv.client()
        sender = srv.client()
        if source == "master-link":
            assert sender.execute("DEBUG", "FORCE-MASTER", "flagonly") == "OK"
        for cmd in commands:
            try:
                sender.execute(*cmd)
            except ReplyError as e:
                assert source == "client" and cmd[0] == "XTRIM" and e.message == TRIMS[int(cmd[1][1:])][1]
    for n, (trim, by_client) in enumerate(TRIMS):
        left = c.execute("XLEN", "s%d" % n)
        if source != "client":
            assert left == 0, trim
        elif isinstance(by_client, str):
            assert left == 300, trim
        else:
            assert left == by_client, trim
