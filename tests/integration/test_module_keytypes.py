"""The module key API on sorted sets, hashes and streams, through a test module that wraps each
function in a command: adds with their flags, range walks in both sorted-set encodings, hash
field sets and gets with their counts and errno values, stream adds, iteration, deletion and
trimming, and the refusals of each (read-only handle, wrong type, empty key)."""

import errno

import pytest

from conftest import wait_for
from qspclient import ReplyError
from test_modules import module_path

EMPTY, HASH, ZSET, STREAM = 0, 3, 5, 7
OK, ERR = 0, 1
# Sorted-set add flags, in and out.
XX, NX, ADDED, UPDATED, NOP, GT, LT = 1, 2, 4, 8, 16, 32, 64
# Hash flags.
H_NX, H_XX, H_CFIELDS, H_EXISTS, H_COUNT_ALL = 1, 2, 4, 8, 16
MAX_ID = "18446744073709551615-18446744073709551615"


@pytest.fixture
def srv(start_server, threads):
    return start_server(server_threads=threads, save="", loadmodule=module_path("keytypes"))


@pytest.fixture
def c(srv):
    return srv.client()


@pytest.fixture(params=["ziplist", "skiplist"])
def zenc(request, c):
    """Sorted sets made after this use the given encoding."""
    if request.param == "skiplist":
        c.execute("CONFIG", "SET", "zset-max-ziplist-entries", 0)
    return request.param


def zmake(c, zenc, *pairs):
    c.execute("ZADD", "k", *pairs)
    assert c.execute("OBJECT", "ENCODING", "k") == zenc.encode()


def scores(c):
    flat = c.execute("ZRANGE", "k", 0, -1, "WITHSCORES")
    return {flat[i].decode(): float(flat[i + 1]) for i in range(0, len(flat), 2)}


# ---- Sorted sets ----

@pytest.mark.parametrize("score,member,flags,res,out,after", [
    (2, "b", 0, OK, ADDED, {"a": 1, "b": 2}),
    (5, "a", 0, OK, UPDATED, {"a": 5}),
    (2, "b", XX, OK, NOP, {"a": 1}),
    (5, "a", XX, OK, UPDATED, {"a": 5}),
    (5, "a", NX, OK, NOP, {"a": 1}),
    (2, "b", NX, OK, ADDED, {"a": 1, "b": 2}),
    (0, "a", GT, OK, NOP, {"a": 1}),
    (3, "a", GT, OK, UPDATED, {"a": 3}),
    (0, "a", LT, OK, UPDATED, {"a": 0}),
    ("nan", "a", 0, ERR, 0, {"a": 1}),
])
def test_zset_add_flags(c, zenc, score, member, flags, res, out, after):
    zmake(c, zenc, 1, "a")
    assert c.execute("keytypes.zadd", "w", "k", score, member, flags)[:3] == [res, out, ZSET]
    assert scores(c) == after


@pytest.mark.parametrize("flags,out,keytype", [(0, ADDED, ZSET), (XX, NOP, EMPTY), (XX | NX, NOP, EMPTY)])
def test_zset_add_on_an_empty_key_leaves_no_empty_set(c, flags, out, keytype):
    assert c.execute("keytypes.zadd", "w", "k", 1, "a", flags)[:3] == [OK, out, keytype]
    assert c.execute("EXISTS", "k") == (1 if keytype == ZSET else 0)


def test_zset_incrby(c, zenc):
    zmake(c, zenc, 1, "a", "inf", "z")
    res, out, keytype, newscore = c.execute("keytypes.zincrby", "w", "k", 2.5, "a", 0)
    assert (res, out, keytype, float(newscore)) == (OK, UPDATED, ZSET, 3.5)
    res, out, _, newscore = c.execute("keytypes.zincrby", "w", "k", 4, "b", 0)
    assert (res, out, float(newscore)) == (OK, ADDED, 4.0)
    # inf + -inf is not a number: refused, nothing changes.
    assert c.execute("keytypes.zincrby", "w", "k", "-inf", "z", 0) == [ERR, 0, ZSET, None]
    assert c.execute("keytypes.zincrby", "w", "new", 1, "a", XX)[:3] == [OK, NOP, EMPTY]
    assert c.execute("EXISTS", "new") == 0
    assert scores(c) == {"a": 3.5, "b": 4.0, "z": float("inf")}


def test_zset_score_and_rem(c, zenc):
    zmake(c, zenc, 1, "a", 2, "b")
    res, score = c.execute("keytypes.zscore", "r", "k", "b")
    assert (res, float(score)) == (OK, 2.0)
    assert c.execute("keytypes.zscore", "r", "k", "x") == [ERR, None]
    assert c.execute("keytypes.zrem", "w", "k", "x") == [OK, 0, ZSET]
    assert c.execute("keytypes.zrem", "w", "k", "a") == [OK, 1, ZSET]
    assert c.execute("keytypes.zrem", "w", "k", "b") == [OK, 1, EMPTY]
    assert c.execute("EXISTS", "k") == 0
    assert c.execute("keytypes.zrem", "w", "k", "b") == [OK, 0, EMPTY]
    assert c.execute("keytypes.zscore", "w", "k", "b") == [ERR, None]


@pytest.mark.parametrize("setup,mode", [(("ZADD", "k", 1, "a"), "r"), (("SET", "k", "v"), "w")],
                         ids=["read-only", "wrong-type"])
@pytest.mark.parametrize("line,reply", [
    (("keytypes.zadd", 5, "a", 0), [ERR, 0]),
    (("keytypes.zincrby", 5, "a", 0), [ERR, 0]),
    (("keytypes.zrem", "a"), [ERR, 7]),
])
def test_zset_write_refusals(c, setup, mode, line, reply):
    c.execute(*setup)
    before = c.execute("DUMP", "k")
    cmd, *args = line
    assert c.execute(cmd, mode, "k", *args)[:2] == reply
    assert c.execute("DUMP", "k") == before


def test_zset_reads_refuse_another_type(c):
    c.execute("SET", "k", "v")
    assert c.execute("keytypes.zscore", "r", "k", "a") == [ERR, None]
    assert c.execute("keytypes.zrange", "r", "k", "score", "first", 0, 10, 0, 0) == [ERR, [], 1]
    assert c.execute("keytypes.zprobe", "r", "k") == [1, 0, 0, None]


def walked(reply):
    res, flat, end = reply
    return res, [(flat[i].decode(), float(flat[i + 1])) for i in range(0, len(flat), 2)], end


@pytest.mark.parametrize("start,lo,hi,minex,maxex,members", [
    ("first", 2, 4, 0, 0, "bcd"),
    ("first", 2, 4, 1, 1, "c"),
    ("last", 2, 4, 0, 0, "dcb"),
    ("first", 1, 5, 0, 1, "abcd"),  # an exclusive max equal to the largest score stops before it
    ("last", 1, 5, 1, 0, "edcb"),
    ("first", "-inf", "inf", 0, 0, "abcde"),
    ("first", 6, 10, 0, 0, ""),
    ("last", 3, 3, 1, 0, ""),
])
def test_zset_score_range_walk(c, zenc, start, lo, hi, minex, maxex, members):
    zmake(c, zenc, 1, "a", 2, "b", 3, "c", 4, "d", 5, "e")
    res, got, end = walked(c.execute("keytypes.zrange", "r", "k", "score", start, lo, hi, minex, maxex))
    assert (res, end) == (OK, 1)
    assert got == [(m, float(ord(m) - ord("a") + 1)) for m in members]


@pytest.mark.parametrize("start,lo,hi,res,members", [
    ("first", "[b", "[d", OK, "bcd"),
    ("first", "(b", "(d", OK, "c"),
    ("last", "[b", "+", OK, "edcb"),
    ("first", "-", "(c", OK, "ab"),
    ("last", "(c", "[c", OK, ""),
    ("first", "b", "[d", ERR, ""),  # a bound without its bracket does not parse
])
def test_zset_lex_range_walk(c, zenc, start, lo, hi, res, members):
    zmake(c, zenc, 0, "a", 0, "b", 0, "c", 0, "d", 0, "e")
    got = walked(c.execute("keytypes.zrange", "r", "k", "lex", start, lo, hi, 0, 0))
    assert got == (res, [(m, 0.0) for m in members], 1)


def test_zset_no_range_running(c, zenc):
    zmake(c, zenc, 1, "a")
    assert c.execute("keytypes.zprobe", "r", "k") == [1, 0, 0, None]


# ---- Hashes ----

LONG = "v" * 200  # longer than a compact hash keeps


@pytest.mark.parametrize("flags,args,count,err,after", [
    (0, ["f1", "n1", "f2", "n2"], 1, 0, {"f1": "n1", "f2": "n2"}),
    (H_COUNT_ALL, ["f1", "n1", "f2", "n2"], 2, 0, {"f1": "n1", "f2": "n2"}),
    # Only new fields: set, yet counted 0 with ENOENT.
    (0, ["f2", "n2"], 0, errno.ENOENT, {"f1": "v1", "f2": "n2"}),
    (H_NX, ["f1", "n1", "f2", "n2"], 0, errno.ENOENT, {"f1": "v1", "f2": "n2"}),
    (H_XX, ["f1", "n1", "f2", "n2"], 1, 0, {"f1": "n1"}),
    (H_NX | H_XX, ["f1", "n1", "f2", "n2"], 0, errno.ENOENT, {"f1": "v1"}),
    (0, ["f9", "__del__"], 0, errno.ENOENT, {"f1": "v1"}),
    (0, ["f1", "__del__"], 1, 0, {}),
    (H_CFIELDS | H_COUNT_ALL, ["f1", "n1", "f3", "n3"], 2, 0, {"f1": "n1", "f3": "n3"}),
    (H_CFIELDS | H_COUNT_ALL, ["f4", LONG], 1, 0, {"f1": "v1", "f4": LONG}),
    (H_CFIELDS, ["f1", "__del__"], 1, 0, {}),
])
def test_hash_set(c, flags, args, count, err, after):
    c.execute("HSET", "k", "f1", "v1")
    assert c.execute("keytypes.hset", "w", "k", flags, *args) == [count, err]
    flat = c.execute("HGETALL", "k")
    assert {flat[i].decode(): flat[i + 1].decode() for i in range(0, len(flat), 2)} == after
    assert c.execute("EXISTS", "k") == (1 if after else 0)


@pytest.mark.parametrize("setup,mode,flags,err", [
    (("HSET", "k", "f1", "v1"), "w", H_EXISTS, errno.EINVAL),
    (("HSET", "k", "f1", "v1"), "w", 64, errno.EINVAL),
    (("SET", "k", "v"), "w", 0, errno.ENOTSUP),
    (("HSET", "k", "f1", "v1"), "r", 0, errno.EBADF),
])
def test_hash_set_refusals(c, setup, mode, flags, err):
    c.execute(*setup)
    before = c.execute("DUMP", "k")
    assert c.execute("keytypes.hset", mode, "k", flags, "f1", "n1") == [0, err]
    assert c.execute("DUMP", "k") == before


def test_hash_set_on_an_empty_key(c):
    assert c.execute("keytypes.hset", "w", "k", 0, "f", "__del__") == [0, errno.ENOENT]
    assert c.execute("EXISTS", "k") == 0
    assert c.execute("keytypes.hset", "w", "k", H_COUNT_ALL, "f", "v") == [1, 0]
    assert c.execute("HGET", "k", "f") == b"v"


@pytest.mark.parametrize("value", ["v1", LONG], ids=["compact", "table"])
def test_hash_get(c, value):
    c.execute("HSET", "k", "f1", value)
    assert c.execute("keytypes.hget", "r", "k", 0, "f1", "nope") == [OK, value.encode(), None]
    assert c.execute("keytypes.hget", "r", "k", H_EXISTS, "f1", "nope") == [OK, 1, 0]
    assert c.execute("keytypes.hget", "r", "k", H_CFIELDS, "f1") == [OK, value.encode()]
    c.execute("DEL", "k")
    assert c.execute("keytypes.hget", "w", "k", 0, "f1") == [OK, None]
    assert c.execute("keytypes.hget", "w", "k", H_EXISTS, "f1", "f2") == [OK, 0, 0]
    c.execute("SET", "k", "v")
    assert c.execute("keytypes.hget", "r", "k", 0, "f1") == [ERR, None]


# ---- Streams ----

@pytest.mark.parametrize("setup,mode,flags,id_,res,err,stored", [
    (None, "w", 1, "*", OK, 0, None),
    (None, "w", 0, "5-1", OK, 0, b"5-1"),
    ("3-1", "w", 0, "3-2", OK, 0, b"3-2"),
    ("3-1", "w", 0, "3-1", ERR, errno.EDOM, None),
    ("3-1", "w", 0, "0-0", ERR, errno.EDOM, None),
    ("3-1", "w", 2, "4-1", ERR, errno.EINVAL, None),
    ("3-1", "w", 0, "null", ERR, errno.EINVAL, None),
    ("3-1", "r", 0, "4-1", ERR, errno.EBADF, None),
    (MAX_ID, "w", 1, "*", ERR, errno.EFBIG, None),
])
def test_stream_add(c, setup, mode, flags, id_, res, err, stored):
    if setup:
        c.execute("XADD", "k", setup, "x", "y")
    got = c.execute("keytypes.xadd", mode, "k", flags, id_, "f", "v", "g", "w")
    assert got[:2] == [res, err]
    entries = c.execute("XRANGE", "k", "-", "+")
    if res == OK:
        assert entries[-1] == [got[2], [b"f", b"v", b"g", b"w"]]
        if stored:
            assert got[2] == stored
    else:
        assert len(entries) == (1 if setup else 0)


def test_stream_add_refuses_another_type(c):
    c.execute("SET", "k", "v")
    assert c.execute("keytypes.xadd", "w", "k", 1, "*", "f", "v")[:2] == [ERR, errno.ENOTSUP]
    assert c.execute("GET", "k") == b"v"


@pytest.mark.parametrize("existing", [True, False], ids=["existing", "new"])
def test_stream_add_wakes_a_blocked_xread(srv, c, existing):
    if existing:
        c.execute("XADD", "k", "1-1", "old", "1")
    waiter = srv.client()
    waiter.send_command("XREAD", "BLOCK", 0, "STREAMS", "k", "$")
    wait_for(lambda: b"blocked_clients:1" in c.execute("INFO", "clients"), what="the blocked read")
    assert c.execute("keytypes.xadd", "w", "k", 0, "2-1", "f", "v")[:2] == [OK, 0]
    assert waiter.read_response() == [[b"k", [[b"2-1", [b"f", b"v"]]]]]


ENTRIES = [("1-1", ["a", "1"]), ("2-1", ["b", "2", "c", "3"]), ("3-1", ["d", "4"])]


@pytest.fixture
def stream(c):
    for id_, fields in ENTRIES:
        c.execute("XADD", "k", id_, *fields)


def entries(ids):
    return [[i.encode(), [f.encode() for f in dict(ENTRIES)[i]]] for i in ids]


@pytest.mark.parametrize("flags,start,end,res,err,ids", [
    (0, "-", "-", OK, 0, ["1-1", "2-1", "3-1"]),
    (2, "-", "-", OK, 0, ["3-1", "2-1", "1-1"]),
    (0, "2-1", "3-1", OK, 0, ["2-1", "3-1"]),
    (1, "1-1", "3-1", OK, 0, ["2-1"]),
    (3, "-", "3-1", OK, 0, ["2-1", "1-1"]),
    (1, "1-18446744073709551615", "-", OK, 0, ["2-1", "3-1"]),  # the sequence carries
    (1, MAX_ID, "-", ERR, errno.EDOM, []),
    (1, "-", "0-0", ERR, errno.EDOM, []),
    (4, "-", "-", ERR, errno.EINVAL, []),
])
def test_stream_iterate(c, stream, flags, start, end, res, err, ids):
    got = c.execute("keytypes.xiter", "r", "k", flags, start, end, "keep")
    assert got == [res, err] + entries(ids)


@pytest.mark.parametrize("reading", ["ids", "first"])
def test_stream_iterator_moves_on_from_a_partly_read_entry(c, stream, reading):
    got = c.execute("keytypes.xiter", "r", "k", 0, "-", "-", reading)
    want = 0 if reading == "ids" else 2
    assert got == [OK, 0] + [[i.encode(), [f.encode() for f in fields[:want]]] for i, fields in ENTRIES]


def test_stream_iterator_delete(c, stream):
    assert c.execute("keytypes.xiter", "r", "k", 0, "2-1", "-", "del")[2:] == entries(["2-1", "3-1"])
    assert c.execute("XLEN", "k") == 3  # a read-only handle deletes nothing
    assert c.execute("keytypes.xiter", "w", "k", 0, "2-1", "-", "del")[2:] == entries(["2-1", "3-1"])
    assert [e[0] for e in c.execute("XRANGE", "k", "-", "+")] == [b"1-1"]


def test_stream_iterator_state_refusals(c, stream):
    assert c.execute("keytypes.xprobe", "w", "k") == [
        errno.EBADF, errno.EBADF,    # stop and next without an iterator
        errno.ENOENT, errno.ENOENT,  # a field and a delete before any entry
        errno.EBADF, errno.EBADF,    # a second start and a delete while iterating
        errno.EINVAL, errno.EDOM,    # bad flags; an exclusive end of 0-0
    ]
    assert c.execute("XLEN", "k") == 3


@pytest.mark.parametrize("setup,mode,id_,res,err", [
    (True, "w", "2-1", OK, 0),
    (True, "w", "2-2", ERR, errno.ENOENT),
    (True, "w", "null", ERR, errno.EINVAL),
    (True, "r", "2-1", ERR, errno.EBADF),
    (False, "w", "2-1", ERR, errno.ENOTSUP),
])
def test_stream_delete(c, setup, mode, id_, res, err):
    if setup:
        for i, fields in ENTRIES:
            c.execute("XADD", "k", i, *fields)
    assert c.execute("keytypes.xdel", mode, "k", id_) == [res, err]
    assert c.execute("XLEN", "k") == (3 - (res == OK) if setup else 0)


@pytest.mark.parametrize("cmd,mode,flags,arg,deleted,err,left", [
    ("xtrimlen", "w", 0, 4, 6, 0, 4),
    ("xtrimlen", "w", 0, 0, 10, 0, 0),
    ("xtrimlen", "w", 1, 5, 4, 0, 6),  # approximate: whole nodes of four only
    ("xtrimid", "w", 0, "8-1", 7, 0, 3),
    ("xtrimid", "w", 1, "8-1", 4, 0, 6),
    ("xtrimlen", "w", 2, 4, -1, errno.EINVAL, 10),
    ("xtrimlen", "w", 0, -1, -1, errno.EINVAL, 10),
    ("xtrimid", "w", 0, "null", -1, errno.EINVAL, 10),
    ("xtrimlen", "r", 0, 4, -1, errno.EBADF, 10),
    ("xtrimid", "r", 0, "8-1", -1, errno.EBADF, 10),
])
def test_stream_trim(c, cmd, mode, flags, arg, deleted, err, left):
    c.execute("CONFIG", "SET", "stream-node-max-entries", 4)
    for i in range(1, 11):
        c.execute("XADD", "k", "%d-1" % i, "f", i)
    assert c.execute("keytypes." + cmd, mode, "k", flags, arg) == [deleted, err]
    assert c.execute("XLEN", "k") == left


@pytest.mark.parametrize("line", [
    ("keytypes.xtrimlen", 0, 1), ("keytypes.xtrimid", 0, "1-1"), ("keytypes.xdel", "1-1"),
    ("keytypes.xiter", 0, "-", "-", "keep"),
])
@pytest.mark.parametrize("setup", [None, ("SET", "k", "v")], ids=["empty", "wrong-type"])
def test_stream_calls_refuse_an_empty_key_or_another_type(c, line, setup):
    if setup:
        c.execute(*setup)
    cmd, *args = line
    got = c.execute(cmd, "w", "k", *args)
    assert got[1] == errno.ENOTSUP
    assert c.execute("EXISTS", "k") == (1 if setup else 0)


def test_missing_key_read_opens_no_handle(c):
    with pytest.raises(ReplyError) as err:
        c.execute("keytypes.zscore", "r", "k", "a")
    assert err.value.message == "NOKEY"
