"""The bytes a replica receives, compared whole with the text expected: plain writes, writes
with options rewritten for the replica (relative expiries in milliseconds, INCRBYFLOAT as a
SET), a transaction, a script's effects, a database switch (a shared SELECT and a built one),
values with line ends and long ones that wrap the backlog. With one server thread and with
four, so that writes come from several threads."""

import pytest

from qspclient import Status, encode_command
from replpeer import ReplicaPeer, master_offset


@pytest.fixture
def master(start_server, threads):
    # No keep-alive PING may land between the commands, and a small backlog wraps.
    return start_server(server_threads=threads, save="", repl_ping_replica_period=3600,
                        repl_backlog_size=16384)


@pytest.fixture
def replica(master, tmp_path):
    r = ReplicaPeer("127.0.0.1", master.port)
    r.replconf("listening-port", "6390")
    assert r.psync().startswith("+FULLRESYNC ")
    r.read_payload(str(tmp_path / "payload.qdb"))
    yield r
    r.close()


SCRIPT = "quarv.call('set', KEYS[1], ARGV[1]) return quarv.call('incr', KEYS[2])"

# What each command sent and what the stream carries for it, byte for byte.
WORKLOAD = [
    (("SET", "k1", "v1"), b"*2\r\n$6\r\nSELECT\r\n$1\r\n0\r\n*3\r\n$3\r\nSET\r\n$2\r\nk1\r\n$2\r\nv1\r\n"),
    (("SET", "k2", "v2", "NX"), b"*4\r\n$3\r\nSET\r\n$2\r\nk2\r\n$2\r\nv2\r\n$2\r\nNX\r\n"),
    (("SET", "k2", "v2", "NX"), b""),
    (("SET", "k3", "v3", "EX", "100"), b"*5\r\n$3\r\nSET\r\n$2\r\nk3\r\n$2\r\nv3\r\n$2\r\nPX\r\n$6\r\n100000\r\n"),
    (("SET", "k4", "a\r\nb", "PXAT", "4102444800000"),
     b"*5\r\n$3\r\nSET\r\n$2\r\nk4\r\n$4\r\na\r\nb\r\n$4\r\nPXAT\r\n$13\r\n4102444800000\r\n"),
    (("SET", "n", "12345"), b"*3\r\n$3\r\nSET\r\n$1\r\nn\r\n$5\r\n12345\r\n"),
    (("INCR", "n"), b"*2\r\n$4\r\nINCR\r\n$1\r\nn\r\n"),
    (("INCRBYFLOAT", "f", "1.5"), b"*4\r\n$3\r\nSET\r\n$1\r\nf\r\n$3\r\n1.5\r\n$7\r\nKEEPTTL\r\n"),
    (("EXPIRE", "k1", "100"), b"*3\r\n$6\r\nEXPIRE\r\n$2\r\nk1\r\n$3\r\n100\r\n"),
    (("PEXPIREAT", "k2", "4102444800000"), b"*3\r\n$9\r\nPEXPIREAT\r\n$2\r\nk2\r\n$13\r\n4102444800000\r\n"),
    (("DEL", "k2", "nokey"), b"*3\r\n$3\r\nDEL\r\n$2\r\nk2\r\n$5\r\nnokey\r\n"),
    (("DEL", "nokey"), b""),
    (("EVAL", SCRIPT, "2", "s", "m", "x"),
     b"*1\r\n$5\r\nMULTI\r\n*3\r\n$3\r\nset\r\n$1\r\ns\r\n$1\r\nx\r\n*2\r\n$4\r\nincr\r\n$1\r\nm\r\n*1\r\n$4\r\nEXEC\r\n"),
    (("GET", "s"), b""),
    (("GETEX", "k1", "PERSIST"), b"*2\r\n$7\r\nPERSIST\r\n$2\r\nk1\r\n"),
    (("SELECT", "3"), b""),
    (("LPUSH", "l", "a", "b"), b"*2\r\n$6\r\nSELECT\r\n$1\r\n3\r\n*4\r\n$5\r\nLPUSH\r\n$1\r\nl\r\n$1\r\na\r\n$1\r\nb\r\n"),
    (("HSET", "h", "f", ""), b"*4\r\n$4\r\nHSET\r\n$1\r\nh\r\n$1\r\nf\r\n$0\r\n\r\n"),
    (("SELECT", "12"), b""),
    (("SADD", "s", "m"), b"*2\r\n$6\r\nSELECT\r\n$2\r\n12\r\n*3\r\n$4\r\nSADD\r\n$1\r\ns\r\n$1\r\nm\r\n"),
]


def test_the_stream_carries_each_write_as_expected(master, replica):
    c = master.client()
    expected = b""
    for command, text in WORKLOAD:
        c.execute(*command)
        expected += text
    c.execute("MULTI")
    c.execute("SET", "a", "1")
    c.execute("INCR", "a")
    assert c.execute("EXEC") == [Status("OK"), 2]
    expected += b"*1\r\n$5\r\nMULTI\r\n*3\r\n$3\r\nSET\r\n$1\r\na\r\n$1\r\n1\r\n*2\r\n$4\r\nINCR\r\n$1\r\na\r\n*1\r\n$4\r\nEXEC\r\n"
    assert replica.read_stream_until(master_offset(c)) == expected


def test_long_values_wrap_the_backlog_intact(master, replica):
    # Each command is longer than the space left at the backlog's end at some point, so
    # one of them is split across the wrap; the replica reads as it goes and keeps up.
    c = master.client()
    expected = b"*2\r\n$6\r\nSELECT\r\n$1\r\n0\r\n"
    for i in range(40):
        value = bytes((i + j) % 251 for j in range(1500 + 37 * i))
        c.execute("SET", "big%d" % i, value)
        expected += encode_command("SET", "big%d" % i, value)
        assert replica.read_stream_until(master_offset(c)) == expected
        expected = b""


def test_arguments_around_the_copy_limit_arrive_whole(start_server, tmp_path, threads):
    # A large argument goes into the backlog on its own, between the text before and after it.
    m = start_server(server_threads=threads, save="", repl_ping_replica_period=3600)
    r = ReplicaPeer("127.0.0.1", m.port)
    try:
        r.replconf("listening-port", "6390")
        assert r.psync().startswith("+FULLRESYNC ")
        r.read_payload(str(tmp_path / "payload.qdb"))
        c = m.client()
        expected = b"*2\r\n$6\r\nSELECT\r\n$1\r\n0\r\n"
        for size in (16383, 16384, 16385, 100000):
            value = bytes(j % 251 for j in range(size))
            c.execute("RPUSH", "l%d" % size, "a", value, "b", value[:10])
            expected += encode_command("RPUSH", "l%d" % size, "a", value, "b", value[:10])
        assert r.read_stream_until(master_offset(c)) == expected
    finally:
        r.close()
