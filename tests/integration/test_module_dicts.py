"""Module dictionaries (insert, replace, get, delete, seekable iterators in both directions and
comparisons) and the scans: the keyspace scan with its cursor across calls, keys added and
deleted meanwhile, and the element scan of sets, hashes and sorted sets in their compact and
hash-table encodings."""

import errno

import pytest

from test_modules import module_path

OK, ERR = 0, 1


@pytest.fixture
def srv(start_server, threads):
    srv = start_server(server_threads=threads, save="", loadmodule=module_path("dicts"))
    srv.client().execute("MODULE", "LOAD", module_path("scan"))
    return srv


@pytest.fixture
def c(srv):
    return srv.client()


def test_set_replace_get_and_delete(c):
    assert c.execute("dicts.set", "a", 1) == OK
    assert c.execute("dicts.set", "a", 2) == ERR
    assert c.execute("dicts.get", "a") == [1, 0]
    assert c.execute("dicts.replace", "a", 3) == ERR
    assert c.execute("dicts.get", "a") == [3, 0]
    assert c.execute("dicts.replace", "b", 4) == OK
    # A null value is present, not missing.
    assert c.execute("dicts.set", "n", 0) == OK
    assert c.execute("dicts.get", "n") == [0, 0]
    assert c.execute("dicts.get", "absent") == [0, 1]
    assert c.execute("dicts.size") == 3
    assert c.execute("dicts.del", "a") == [OK, 3]
    assert c.execute("dicts.del", "a") == [ERR, -1]
    assert c.execute("dicts.size") == 2


KEYS = {"apple": 1, "banana": 2, "cherry": 3, "date": 4}


@pytest.fixture
def filled(c):
    for k, v in KEYS.items():
        c.execute("dicts.set", k, v)
    return c


def pairs(*names):
    out = []
    for n in names:
        out += [n.encode(), KEYS[n]]
    return out


@pytest.mark.parametrize("form", ["c", "s"])
@pytest.mark.parametrize("op,key,direction,expected", [
    ("^", "", "next", pairs("apple", "banana", "cherry", "date")),
    ("$", "", "prev", pairs("date", "cherry", "banana", "apple")),
    ("=", "banana", "next", pairs("banana", "cherry", "date")),
    ("=", "blueberry", "next", []),
    (">=", "b", "next", pairs("banana", "cherry", "date")),     # between two keys: the greater
    (">", "banana", "next", pairs("cherry", "date")),
    ("<=", "c", "prev", pairs("banana", "apple")),
    ("<", "banana", "prev", pairs("apple")),
    (">", "date", "next", []),
])
def test_iterator_seeks_and_steps(filled, form, op, key, direction, expected):
    assert filled.execute("dicts.walk", form, op, key, direction, 10) == expected


def test_reseek(filled):
    assert filled.execute("dicts.reseek", "^", "", "<=", "cherry") == [1, b"cherry"]
    assert filled.execute("dicts.reseek", "$", "", ">", "a") == [1, b"apple"]
    assert filled.execute("dicts.reseek", "^", "", "??", "a")[0] == 0


@pytest.mark.parametrize("form", ["c", "s"])
@pytest.mark.parametrize("steps,op,key,result", [
    (1, "==", "apple", OK),
    (1, "==", "banana", ERR),
    (1, "<", "b", OK),
    (1, ">", "b", ERR),
    (2, ">=", "banana", OK),
    (2, "<=", "azzz", ERR),
    # Past the last key every comparison fails.
    (5, ">", "a", ERR),
    (5, "<", "zzz", ERR),
])
def test_compare(filled, form, steps, op, key, result):
    assert filled.execute("dicts.compare", "^", "", steps, op, key, form) == result


def used_memory(c):
    for line in c.execute("INFO", "memory").decode().splitlines():
        if line.startswith("used_memory:"):
            return int(line.split(":")[1])
    raise AssertionError("no used_memory in INFO")


def test_a_dict_left_to_automatic_memory_is_freed(c):
    # Each call builds a tree of many megabytes and leaves it to the context.
    c.execute("dicts.scratch", 10)
    before = used_memory(c)
    for _ in range(3):
        assert c.execute("dicts.scratch", 200000) == 200000
    assert used_memory(c) - before < 2 * 1024 * 1024
    assert c.execute("dicts.size") == 0


def test_module_unload_frees_its_dict(c):
    c.execute("dicts.set", "a", 1)
    c.execute("MODULE", "UNLOAD", "dicts")
    c.execute("MODULE", "LOAD", module_path("dicts"))
    assert c.execute("dicts.size") == 0


# ---- Scans ----

def test_scan_of_an_empty_database_is_done_at_once(c):
    assert c.execute("scan.step") == [0, 0]
    assert c.execute("scan.step") == [0, errno.ENOENT]
    c.execute("scan.restart")
    c.execute("SET", "k", "v")
    got = []
    while True:
        reply = c.execute("scan.step")
        got += reply[:-2]
        if reply[-2] == 0:
            break
        assert reply[-1] == 0
    assert reply[-1] == 0 and got == [b"k"]


def test_scan_reports_every_key_with_its_handle(c):
    c.execute("SET", "s", "v")
    c.execute("RPUSH", "l", "a")
    c.execute("HSET", "h", "f", "v")
    types = c.execute("scan.types")
    assert dict(zip(types[::2], types[1::2])) == {b"s": 1, b"l": 2, b"h": 3}
    many = ["key:%d" % j for j in range(1000)]
    c.execute("MSET", *[x for k in many for x in (k, "v")])
    assert set(c.execute("scan.all")) == {k.encode() for k in many} | {b"s", b"l", b"h"}


def test_scan_across_calls_sees_every_key_present_throughout(srv, c):
    steady = ["steady:%d" % j for j in range(500)]
    c.execute("MSET", *[x for k in steady for x in (k, "v")])
    other = srv.client()
    c.execute("scan.restart")
    seen, added, step = set(), 0, 0
    while True:
        reply = c.execute("scan.step")
        seen.update(reply[:-2])
        if reply[-2] == 0:
            break
        # Every few steps another client adds keys and deletes one, growing the table past
        # its first size (512 slots) while the scan runs.
        step += 1
        if step % 8 == 0:
            for j in range(4):
                other.execute("SET", "new:%d" % added, "v")
                added += 1
            other.execute("DEL", "new:%d" % (added - 2))
    assert {k.encode() for k in steady} <= seen
    assert 500 + added > 512 + 8


# Compact encodings: every element in the first call.
@pytest.mark.parametrize("setup,expected", [
    (("SADD", "k", "1", "2", "3"), {(b"1", None), (b"2", None), (b"3", None)}),
    (("HSET", "k", "f1", "v1", "f2", "v2"), {(b"f1", b"v1"), (b"f2", b"v2")}),
    (("ZADD", "k", "1.5", "a", "2", "b"), {(b"a", b"1.5"), (b"b", b"2")}),
])
def test_scan_key_small_values_in_one_call(c, setup, expected):
    c.execute(*setup)
    assert c.execute("OBJECT", "ENCODING", "k") in (b"intset", b"ziplist", b"listpack")
    reply = c.execute("scan.keystep", "k")
    assert reply[-2:] == [0, 0]
    assert set(zip(reply[:-2:2], reply[1:-2:2])) == expected
    assert c.execute("scan.keystep", "k") == [0, errno.ENOENT]


@pytest.mark.parametrize("kind", ["set", "hash", "zset"])
def test_scan_key_hash_table_encodings(c, kind):
    n = 600  # above every compact-encoding limit
    if kind == "set":
        c.execute("SADD", "k", *["m%d" % j for j in range(n)])
        expected = {(b"m%d" % j, None) for j in range(n)}
    elif kind == "hash":
        c.execute("HSET", "k", *[x for j in range(n) for x in ("f%d" % j, "v%d" % j)])
        expected = {(b"f%d" % j, b"v%d" % j) for j in range(n)}
    else:
        c.execute("ZADD", "k", *[x for j in range(n) for x in ("%d.5" % j, "m%d" % j)])
        expected = {(b"m%d" % j, b"%d.5" % j) for j in range(n)}
    enc = c.execute("OBJECT", "ENCODING", "k")
    assert enc in (b"hashtable", b"skiplist")
    reply = c.execute("scan.key", "k")
    assert set(zip(reply[::2], reply[1::2])) == expected
    # Element by element: more than one step, each telling whether more remains.
    c.execute("scan.keyrestart")
    steps = 0
    while True:
        reply = c.execute("scan.keystep", "k")
        steps += 1
        assert reply[-1] == 0
        if reply[-2] == 0:
            break
    assert steps > 1


@pytest.mark.parametrize("setup", [("RPUSH", "k", "a"), ("SET", "k", "v"), None], ids=["list", "string", "missing"])
def test_scan_key_refuses_other_values(c, setup):
    if setup:
        c.execute(*setup)
    assert c.execute("scan.keystep", "k") == [0, errno.EINVAL]
