"""Every string a module is handed reads as text, also where the server keeps the value as an
integer: call arguments made from a long long, list elements, compact hash values and the
members of intsets and compact encodings reported by a key scan."""

import pytest

from qspclient import Status
from test_modules import module_path

# (commands run first, the module command, its reply)
CASES = [
    ([("SET", "123456", "v")], ("textstrings.callget", 123456), b"v"),
    ([], ("textstrings.calladd", "s", 7), 1),
    ([], ("textstrings.callecho", -42), [b"-42"]),
    ([], ("textstrings.callecho", 9223372036854775807), [b"9223372036854775807"]),
    ([("RPUSH", "l", 12345, "abc")], ("textstrings.lpop", "l"), b"12345"),
    ([("HSET", "h", "f", 777)], ("textstrings.hget", "h", "f"), b"777"),
    ([("SADD", "s", 3, 1, 2)], ("textstrings.scankey", "s"), [b"1", b"2", b"3"]),
    ([("HSET", "h", 1, 2, "f", "v")], ("textstrings.scankey", "h"), [b"1", b"2", b"f", b"v"]),
    ([("ZADD", "z", 5, 10, 1.5, "m")], ("textstrings.scankey", "z"), [b"m", b"1.5", b"10", b"5"]),
]


@pytest.mark.parametrize("setup,command,reply", CASES,
                         ids=["call-l", "call-vl", "call-l-into-module-command", "call-l-largest",
                              "list-pop", "hash-get", "scan-intset", "scan-compact-hash", "scan-compact-zset"])
def test_strings_from_integers_read_as_text(start_server, setup, command, reply):
    srv = start_server(loadmodule=module_path("textstrings"))
    c = srv.client()
    for args in setup:
        c.execute(*args)
    # Each case must reach the integer form the server keeps, or it proves nothing.
    for key, encoding in (("l", b"quicklist"), ("h", b"ziplist"), ("s", b"intset"), ("z", b"ziplist")):
        if c.execute("EXISTS", key) and any(key == a[1] for a in setup):
            assert c.execute("OBJECT", "ENCODING", key) == encoding
    assert c.execute(*command) == reply
    if command[0] == "textstrings.calladd":
        assert c.execute("SMEMBERS", "s") == [b"7"]
    assert c.execute("PING") == Status("PONG")
