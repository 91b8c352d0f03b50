"""COMMAND GETKEYS through a running server: the keys of commands whose key positions
depend on their arguments, and the refusals for unknown commands, commands without keys,
wrong argument counts and lines in which no key can be found."""

import pytest

from qspclient import ReplyError


def getkeys(client, line):
    return client.execute("COMMAND", "GETKEYS", *line)


def test_keys_of_commands_with_movable_keys(client):
    cases = [
        (["ZUNIONSTORE", "dst", "2", "a", "b", "WEIGHTS", "1", "2"], [b"a", b"b", b"dst"]),
        (["zinterstore", "dst", "1", "a"], [b"a", b"dst"]),
        (["zdiff", "2", "a", "b"], [b"a", b"b"]),
        (["eval", "return 1", "2", "k1", "k2", "arg"], [b"k1", b"k2"]),
        (["evalsha", "0" * 40, "1", "k"], [b"k"]),
        (["sort", "mylist", "BY", "w_*", "LIMIT", "0", "10", "STORE", "dst"], [b"mylist", b"dst"]),
        (["sort", "mylist", "STORE", "first", "STORE", "second"], [b"mylist", b"second"]),
        (["migrate", "127.0.0.1", "1", "key", "0", "5000"], [b"key"]),
        (["migrate", "127.0.0.1", "1", "", "0", "5000", "REPLACE", "KEYS", "a", b"b\x00c"], [b"a", b"b\x00c"]),
        (["migrate", "127.0.0.1", "1", "key", "0", "5000", "KEYS", "a"], [b"key"]),
        (["georadius", "g", "15", "37", "200", "km", "STORE" "DIST", "dst"], [b"g", b"dst"]),
        (["georadiusbymember", "g", "m", "200", "km"], [b"g"]),
        (["stralgo", "LCS", "KEYS", "k1", "k2"], [b"k1", b"k2"]),
        (["memory", "usage", "k"], [b"k"]),
        (["xread", "COUNT", "1", "BLOCK", "0", "STREAMS", "s1", "s2", "0", "0"], [b"s1", b"s2"]),
        (["xreadgroup", "GROUP", "g", "c", "COUNT", "1", "STREAMS", "s1", "s2", "0", "0"], [b"s1", b"s2"]),
        (["mset", "a", "1", "b", "2"], [b"a", b"b"]),
        (["brpop", "l1", "l2", "0"], [b"l1", b"l2"]),
        # A nested-hash path's key is its first segment; a lone format word is the path.
        (["tamzo.nhset", "user.address.city", "x"], [b"user"]),
        (["TAMZO.NHSET", "user", "x", "y"], [b"user"]),
        (["tamzo.nhget", "JSON", "{t}a.b"], [b"{t}a"]),
        (["tamzo.nhget", "qsp", "a."], [b"a"]),
        (["tamzo.nhget", "json"], [b"json"]),
        (["tamzo.nhget", "7.5"], [b"7"]),
    ]
    for line, keys in cases:
        assert getkeys(client, line) == keys, line


def test_lines_that_are_refused(client):
    no_keys = "ERR Invalid arguments specified for command"
    arity = "ERR Invalid number of arguments specified for command"
    cases = [
        (["nosuch", "k"], "ERR Invalid command specified"),
        (["time"], "ERR The command has no key arguments"),
        (["zunionstore", "dst", "1"], arity),
        (["xreadgroup", "GROUP", "g", "c", "STREAMS", "s"], arity),
        (["georadius", "g", "15", "37", "200"], arity),
        (["eval", "return 1", "0"], no_keys),
        (["eval", "return 1", "-1", "k"], no_keys),
        (["eval", "return 1", "3", "k1", "k2"], no_keys),
        (["zunion", "notanumber", "a"], no_keys),
        (["xread", "STREAMS", "s1", "s2", "0"], no_keys),
        (["xread", "COUNT", "1", "s1", "0"], no_keys),
        (["stralgo", "LCS", "STRINGS", "a", "b"], no_keys),
        (["memory", "stats"], no_keys),
        (["migrate", "127.0.0.1", "1", "", "0", "5000", "KEYS"], no_keys),
        (["tamzo.nhset", ".a", "x"], no_keys),
        (["tamzo.nhget", "json", ""], no_keys),
    ]
    for line, message in cases:
        with pytest.raises(ReplyError) as err:
            getkeys(client, line)
        assert err.value.message == message, line
    # The connection is still usable after the refusals.
    assert getkeys(client, ["get", "k"]) == [b"k"]
