"""DUMP and RESTORE seen from a client: every type and encoding carried to another key
(on one and on four server threads), the options and every error reply, payloads with a
wrong checksum or version, the refused value kinds, the deep check a master link skips, and
TAMZO.MVCCRESTORE's merge."""

import struct
import threading

import pytest

from qspclient import ReplyError, Status

OK = Status("OK")
MVCC_NONE = b"18446744073709551615"


def crc64(data, crc=0):
    # The checksum of payloads: CRC-64 Jones, reflected, initial value 0, no final XOR.
    poly = 0x95AC9329AC4BC9B5
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ poly if crc & 1 else crc >> 1
    return crc


def test_checksum_helper_matches_the_known_value():
    assert crc64(b"123456789") == 0xE9C6D914C4B8D9CA


def payload(body, version=9, mvcc=MVCC_NONE):
    """A payload around a type byte and body, as a node writes it; mvcc None leaves out the
    timestamp field."""
    aux = b"" if mvcc is None else b"\xfa\x0bmvcc-tstamp" + bytes([len(mvcc)]) + mvcc
    data = body + aux + struct.pack("<H", version)
    return data + struct.pack("<Q", crc64(data))


def error_of(c, *args):
    with pytest.raises(ReplyError) as e:
        c.execute(*args)
    return e.value.message


def many(n, fmt):
    return [fmt % i for i in range(n)]


# Commands that build each type and encoding under a key, and the command that reads it back.
VALUES = [
    ("string", [["SET", "{k}", "hello"]], ["GET", "{k}"]),
    ("integer string", [["SET", "{k}", "-1234567"]], ["GET", "{k}"]),
    ("long string", [["SET", "{k}", "ab" * 500]], ["GET", "{k}"]),
    ("list", [["RPUSH", "{k}", "a", "1", "", "-3"]], ["LRANGE", "{k}", "0", "-1"]),
    ("long list", [["RPUSH", "{k}"] + many(3000, "element-%d")], ["LRANGE", "{k}", "0", "-1"]),
    ("intset", [["SADD", "{k}", "3", "-2", "100000"]], ["SMEMBERS", "{k}"]),
    ("set table", [["SADD", "{k}", "a", "b", "c"]], ["SMEMBERS", "{k}"]),
    ("large set", [["SADD", "{k}"] + many(700, "%d")], ["SMEMBERS", "{k}"]),
    ("zset ziplist", [["ZADD", "{k}", "1", "a", "2.5", "b", "-inf", "c"]], ["ZRANGE", "{k}", "0", "-1", "WITHSCORES"]),
    ("zset skiplist", [["ZADD", "{k}"] + [x for i in range(200) for x in (str(i / 3), "m%d" % i)]],
     ["ZRANGE", "{k}", "0", "-1", "WITHSCORES"]),
    ("hash ziplist", [["HSET", "{k}", "f1", "v1", "f2", "22"]], ["HGET", "{k}", "f2"]),
    ("hash table", [["HSET", "{k}"] + [x for i in range(600) for x in ("f%d" % i, "v%d" % i)]],
     ["HGET", "{k}", "f599"]),
    ("stream", [["XADD", "{k}", "1-1", "a", "1"], ["XADD", "{k}", "5-0", "b", "2"],
                ["XGROUP", "CREATE", "{k}", "g", "0"],
                ["XREADGROUP", "GROUP", "g", "alice", "COUNT", "1", "STREAMS", "{k}", ">"]],
     ["XINFO", "STREAM", "{k}", "FULL"]),
]


def fill(c, key, build):
    for cmd in build:
        c.execute(*[a.replace("{k}", key) for a in cmd])


def read(c, key, reader):
    reply = c.execute(*[a.replace("{k}", key) for a in reader])
    # Members come in table order, which two tables of equal content need not share.
    return sorted(reply) if reader[0] == "SMEMBERS" else reply


@pytest.mark.parametrize("threads", [1, 4])
def test_every_type_survives_dump_and_restore(start_server, threads):
    srv = start_server(server_threads=threads, min_clients_per_thread=1)
    errors = []

    def work(n):
        try:
            c = srv.client()
            for what, build, reader in VALUES:
                src, dst = "src:%d:%s" % (n, what), "dst:%d:%s" % (n, what)
                fill(c, src, build)
                dumped = c.execute("DUMP", src)
                assert isinstance(dumped, bytes), what
                assert c.execute("RESTORE", dst, "0", dumped) == OK, what
                original = read(c, src, reader)
                assert read(c, dst, reader) == original, what
                assert c.execute("TYPE", dst) == c.execute("TYPE", src), what
                # REPLACE puts the same value back over the original.
                assert c.execute("RESTORE", src, "0", dumped, "REPLACE") == OK, what
                assert read(c, src, reader) == original, what
        except Exception as e:  # reported below, with the worker
            errors.append((n, repr(e)))

    workers = [threading.Thread(target=work, args=(n,)) for n in range(threads)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    assert errors == []


def test_dump_of_a_missing_key_is_null(client):
    assert client.execute("DUMP", "nosuch") is None


def test_restore_argument_errors(client):
    client.execute("SET", "s", "v")
    good = client.execute("DUMP", "s")
    busy = "BUSYKEY Target key name already exists."
    cases = [
        (["RESTORE", "s", "0", good], busy),
        (["RESTORE", "n", "abc", good], "ERR value is not an integer or out of range"),
        (["RESTORE", "n", "-1", good], "ERR Invalid TTL value, must be >= 0"),
        (["RESTORE", "n", "0", b"junk"], "ERR DUMP payload version or checksum are wrong"),
        (["RESTORE", "n", "0", good, "IDLETIME", "-1"], "ERR Invalid IDLETIME value, must be >= 0"),
        (["RESTORE", "n", "0", good, "IDLETIME", "x"], "ERR value is not an integer or out of range"),
        (["RESTORE", "n", "0", good, "FREQ", "256"], "ERR Invalid FREQ value, must be >= 0 and <= 255"),
        (["RESTORE", "n", "0", good, "FREQ", "-1"], "ERR Invalid FREQ value, must be >= 0 and <= 255"),
        (["RESTORE", "n", "0", good, "IDLETIME", "1", "FREQ", "1"], "ERR syntax error"),
        (["RESTORE", "n", "0", good, "FREQ", "1", "IDLETIME", "1"], "ERR syntax error"),
        (["RESTORE", "n", "0", good, "IDLETIME"], "ERR syntax error"),
        (["RESTORE", "n", "0", good, "BOGUS"], "ERR syntax error"),
        (["RESTORE", "n", "0"], "ERR wrong number of arguments for 'restore' command"),
    ]
    for args, expected in cases:
        assert error_of(client, *args) == expected, args
    assert client.execute("EXISTS", "n") == 0
    assert client.execute("GET", "s") == b"v"
    # The options themselves, in any case.
    assert client.execute("RESTORE", "n", "0", good, "idletime", "100", "replace") == OK
    assert client.execute("RESTORE", "n", "0", good, "FREQ", "255", "REPLACE") == OK
    assert client.execute("GET", "n") == b"v"


def test_restore_ttl_forms(client):
    client.execute("SET", "s", "v")
    good = client.execute("DUMP", "s")
    assert client.execute("RESTORE", "a", "0", good) == OK
    assert client.execute("PTTL", "a") == -1
    assert client.execute("RESTORE", "b", "100000", good) == OK
    assert 0 < client.execute("PTTL", "b") <= 100000
    future_ms = str(4102444800000)
    assert client.execute("RESTORE", "c", future_ms, good, "ABSTTL") == OK
    assert client.execute("PTTL", "c") > 10 ** 11
    # A time already past stores nothing, and with REPLACE removes what was there.
    assert client.execute("RESTORE", "d", "1000", good, "ABSTTL") == OK
    assert client.execute("EXISTS", "d") == 0
    client.execute("SET", "e", "old")
    assert client.execute("RESTORE", "e", "1000", good, "ABSTTL", "REPLACE") == OK
    assert client.execute("EXISTS", "e") == 0


def test_damaged_and_foreign_payloads_are_refused(client):
    client.execute("SET", "s", "value")
    good = client.execute("DUMP", "s")
    assert good[-10:-8] == b"\x09\x00"
    assert struct.unpack("<Q", good[-8:])[0] == crc64(good[:-8])

    flipped = bytearray(good)
    flipped[3] ^= 0x03  # inside the string's bytes: "vblue"
    flipped = bytes(flipped)
    wrong = "ERR DUMP payload version or checksum are wrong"
    assert error_of(client, "RESTORE", "x", "0", flipped) == wrong
    newer = payload(b"\x00\x05value", version=10)
    assert error_of(client, "RESTORE", "x", "0", newer) == wrong
    assert client.execute("RESTORE", "x", "0", payload(b"\x00\x05value", version=8)) == OK
    # The timestamp field is optional.
    assert client.execute("RESTORE", "w", "0", payload(b"\x00\x05value", mvcc=None)) == OK
    assert client.execute("GET", "w") == b"value"
    assert error_of(client, "RESTORE", "y", "0", good[:9]) == wrong

    # With checksum validation switched off the flipped payload is taken as it is.
    assert client.execute("DEBUG", "SET-SKIP-CHECKSUM-VALIDATION", "1") == OK
    try:
        assert client.execute("RESTORE", "y", "0", flipped) == OK
        assert client.execute("GET", "y") == b"vblue"
    finally:
        client.execute("DEBUG", "SET-SKIP-CHECKSUM-VALIDATION", "0")

    bad = "ERR Bad data format"
    cases = [
        ("unknown type byte", payload(b"\x08\x05value")),
        ("type 16", payload(b"\x10\x00")),
        ("scheduled job", payload(b"\x40\x08return 1" + struct.pack("<qq", 0, 1000) + b"\x00\x00")),
        ("truncated body", payload(b"\x00\x09val", mvcc=None)),
        ("body into the trailer", payload(b"\x00\x3f", mvcc=None)),
        ("duplicate set member", payload(b"\x02\x02\x01a\x01a")),
        ("module value of no loaded type", payload(b"\x07\x81" + struct.pack(">Q", 12345 << 10))),
    ]
    for what, data in cases:
        assert error_of(client, "RESTORE", "z", "0", data) == bad, what
    assert client.execute("EXISTS", "z") == 0


def test_a_stream_length_its_nodes_cannot_hold_is_refused_whatever_the_sanitize_setting(client):
    # No nodes, yet a length of 16: a read would look for a last entry that is not there.
    data = bytes.fromhex("0f0010000000090013530f9f7426b49b")
    for setting in ("yes", "clients", "no"):
        assert client.execute("CONFIG", "SET", "sanitize-dump-payload", setting) == OK
        assert error_of(client, "RESTORE", "k", "0", data) == "ERR Bad data format", setting
    assert client.execute("EXISTS", "k") == 0
    assert client.execute("XREAD", "STREAMS", "k", "0") is None
    assert client.execute("PING") == Status("PONG")


def test_a_stream_the_commands_left_uneven_passes_the_deep_checks(client):
    # A deleted entry above the last ID, a half-trimmed node, a group past the last ID with
    # a pending entry no longer in the stream: all of it a payload must be able to carry.
    assert client.execute("CONFIG", "SET", "sanitize-dump-payload", "yes") == OK
    for cmd in (["XADD", "s", "1-1", "a", "1"], ["XADD", "s", "2-2", "a", "2"], ["XADD", "s", "3-3", "a", "3"],
                ["XGROUP", "CREATE", "s", "g", "0"], ["XREADGROUP", "GROUP", "g", "alice", "STREAMS", "s", ">"],
                ["XTRIM", "s", "MINID", "2-0"], ["XDEL", "s", "3-3"], ["XSETID", "s", "2-2"],
                ["XADD", "s", "2-3", "b", "4"], ["XGROUP", "SETID", "s", "g", "9-0"]):
        client.execute(*cmd)
    dumped = client.execute("DUMP", "s")
    assert client.execute("RESTORE", "t", "0", dumped) == OK
    for key in ("s", "t"):
        assert client.execute("XLEN", key) == 2
        assert [e[0] for e in client.execute("XRANGE", key, "-", "+")] == [b"2-2", b"2-3"]
    assert client.execute("XPENDING", "t", "g")[0] == 3
    assert client.execute("XINFO", "STREAM", "t", "FULL") == client.execute("XINFO", "STREAM", "s", "FULL")


def test_nested_hash_cannot_be_dumped(client):
    client.execute("TAMZO.NHSET", "n.a", "1")
    assert client.execute("TYPE", "n") != Status("none")
    assert "ERR" in error_of(client, "DUMP", "n")
    assert client.execute("PING") == Status("PONG")


def test_restore_sends_its_keyspace_event(start_server):
    srv = start_server(notify_keyspace_events="KEA")
    c = srv.client()
    sub = srv.client()
    sub.execute("SUBSCRIBE", "__keyevent@0__:restore")
    c.execute("SET", "s", "v")
    assert c.execute("RESTORE", "r", "0", c.execute("DUMP", "s")) == OK
    message = sub.read_reply()
    assert message[-1] == b"r"


def test_mvccrestore_errors_and_store(client):
    client.execute("SET", "s", "v")
    good = client.execute("DUMP", "s")
    assert error_of(client, "TAMZO.MVCCRESTORE", "k", "x", "-1", good) == "ERR Invalid MVCC Tstamp"
    assert error_of(client, "TAMZO.MVCCRESTORE", "k", "1", "y", good) == "ERR Invalid expire"
    assert error_of(client, "TAMZO.MVCCRESTORE", "k", "1", "-1", b"junk") == \
        "ERR DUMP payload version or checksum are wrong"
    job = payload(b"\x40\x08return 1" + struct.pack("<qq", 0, 1000) + b"\x00\x00")
    assert error_of(client, "TAMZO.MVCCRESTORE", "k", "1", "-1", job) == "ERR Bad data format"
    assert client.execute("TAMZO.MVCCRESTORE", "k", "1", "-1", good) == OK
    assert client.execute("GET", "k") == b"v"
    assert client.execute("PTTL", "k") == -1
    assert client.execute("TAMZO.MVCCRESTORE", "k", "2", "4102444800000", good) == OK
    assert client.execute("PTTL", "k") > 10 ** 11


def test_mvccrestore_keeps_the_newer_version(start_server):
    srv = start_server(active_replica="yes")
    c = srv.client()
    c.execute("SET", "old", "old-value")
    c.execute("SET", "new", "new-value")
    old, new = c.execute("DUMP", "old"), c.execute("DUMP", "new")
    assert c.execute("TAMZO.MVCCRESTORE", "k", "200", "-1", new) == OK
    assert c.execute("TAMZO.MVCCRESTORE", "k", "100", "-1", old) == OK
    assert c.execute("GET", "k") == b"new-value"
    # An equal timestamp overwrites.
    assert c.execute("TAMZO.MVCCRESTORE", "k", "200", "-1", old) == OK
    assert c.execute("GET", "k") == b"old-value"


def test_restore_keeps_the_payload_timestamp(start_server):
    srv = start_server(active_replica="yes")
    c = srv.client()
    stamped = payload(b"\x00\x01x", mvcc=b"100")
    assert c.execute("RESTORE", "k", "0", stamped) == OK
    dumped = c.execute("DUMP", "k")
    assert b"mvcc-tstamp\xc0\x64" in dumped
    # A payload without a timestamp gets the current one, so a merge of a stamped older
    # value cannot replace it.
    unstamped = payload(b"\x00\x01y")
    assert c.execute("RESTORE", "u", "0", unstamped) == OK
    assert MVCC_NONE not in c.execute("DUMP", "u")
    assert c.execute("TAMZO.MVCCRESTORE", "u", "100", "-1", stamped) == OK
    assert c.execute("GET", "u") == b"y"


def sanitizations(c):
    for line in c.execute("INFO", "stats").decode().split("\r\n"):
        if line.startswith("dump_payload_sanitizations:"):
            return int(line.split(":", 1)[1])
    raise AssertionError("no dump_payload_sanitizations in INFO stats")


def test_sanitize_clients_checks_deeply_what_clients_restore_but_not_what_the_master_sends(start_server):
    srv = start_server(save="", sanitize_dump_payload="clients")
    c = srv.client()
    c.execute("SADD", "ints", 1, 2, 3)  # a compact set: a blob the deep check walks
    dumped = c.execute("DUMP", "ints")
    link = srv.client()
    assert link.execute("DEBUG", "FORCE-MASTER", "flagonly") == OK
    for who, checked in ((c, 1), (link, 0)):
        before = sanitizations(c)
        assert who.execute("RESTORE", "copy", "0", dumped, "REPLACE") == OK
        assert sanitizations(c) - before == checked, "checked deeply: %d" % (1 - checked)
    assert c.execute("SMEMBERS", "copy") == [b"1", b"2", b"3"]
