"""STRALGO LCS seen from a client: the subsequence, its length and its matching runs from
literal strings and from keys, MINMATCHLEN and WITHMATCHLEN, both protocol versions, and
every error."""

import pytest

from qspclient import ReplyError


@pytest.fixture
def c(server):
    return server.client()


def error_of(c, *args):
    with pytest.raises(ReplyError) as e:
        c.execute(*args)
    return e.value.message


def lcs_model(a, b):
    """The length of the longest common subsequence, by the textbook table."""
    prev = [0] * (len(b) + 1)
    for x in a:
        cur = [0]
        for j, y in enumerate(b):
            cur.append(prev[j] + 1 if x == y else max(prev[j + 1], cur[j]))
        prev = cur
    return prev[-1]


def is_subsequence(sub, s):
    it = iter(s)
    return all(ch in it for ch in sub)


@pytest.mark.parametrize("args, expected", [
    (["STRINGS", "ohmytext", "mynewtext"], b"mytext"),
    (["LEN", "STRINGS", "ohmytext", "mynewtext"], 6),
    (["STRINGS", "abc", "xyz"], b""),
    (["STRINGS", "", "abc"], b""),
    (["STRINGS", "same", "same"], b"same"),
    (["strings", 1234, 2314], b"234"),
    (["IDX", "STRINGS", "ohmytext", "mynewtext"],
     [b"matches", [[[4, 7], [5, 8]], [[2, 3], [0, 1]]], b"len", 6]),
    (["IDX", "MINMATCHLEN", 4, "WITHMATCHLEN", "STRINGS", "ohmytext", "mynewtext"],
     [b"matches", [[[4, 7], [5, 8], 4]], b"len", 6]),
    (["IDX", "MINMATCHLEN", -3, "STRINGS", "ohmytext", "mynewtext"],
     [b"matches", [[[4, 7], [5, 8]], [[2, 3], [0, 1]]], b"len", 6]),
    (["IDX", "WITHMATCHLEN", "STRINGS", "abc", "xyz"], [b"matches", [], b"len", 0]),
    # Runs that reach the start of either string are reported there.
    (["IDX", "WITHMATCHLEN", "STRINGS", "abcd", "xabc"], [b"matches", [[[0, 2], [1, 3], 3]], b"len", 3]),
])
def test_lcs_strings(c, args, expected):
    assert c.execute("STRALGO", "LCS", *args) == expected


def test_lcs_idx_is_a_map_in_qsp3(server):
    c = server.client()
    c.execute("HELLO", 3)
    assert c.execute("STRALGO", "LCS", "IDX", "STRINGS", "ohmytext", "mynewtext") == \
        {b"matches": [[[4, 7], [5, 8]], [[2, 3], [0, 1]]], b"len": 6}


def test_lcs_keys(c):
    c.execute("SET", "a", "ohmytext")
    c.execute("SET", "b", "mynewtext")
    c.execute("SET", "n", 12345)
    assert c.execute("STRALGO", "LCS", "KEYS", "a", "b") == b"mytext"
    assert c.execute("STRALGO", "LCS", "keys", "a", "b", "LEN") == 6
    assert c.execute("STRALGO", "LCS", "KEYS", "n", "b") == b""
    assert c.execute("STRALGO", "LCS", "KEYS", "n", "n") == b"12345"
    assert c.execute("STRALGO", "LCS", "KEYS", "missing1", "missing2") == b""
    assert c.execute("STRALGO", "LCS", "KEYS", "a", "missing") == b""


def test_lcs_agrees_with_the_model_on_longer_strings(c):
    import random
    rng = random.Random(4)
    for _ in range(5):
        a = "".join(rng.choice("acgt") for _ in range(rng.randint(0, 300)))
        b = "".join(rng.choice("acgt") for _ in range(rng.randint(0, 300)))
        sub = c.execute("STRALGO", "LCS", "STRINGS", a, b).decode()
        assert len(sub) == lcs_model(a, b)
        assert is_subsequence(sub, a) and is_subsequence(sub, b)
        reply = c.execute("STRALGO", "LCS", "IDX", "WITHMATCHLEN", "STRINGS", a, b)
        assert reply[3] == len(sub)
        # The runs, from the ends towards the starts, cover the subsequence exactly.
        assert sum(m[2] for m in reply[1]) == len(sub)
        for (astart, aend), (bstart, bend), n in reply[1]:
            assert aend - astart + 1 == n == bend - bstart + 1
            assert a[astart:aend + 1] == b[bstart:bend + 1]


@pytest.mark.parametrize("args, error", [
    (["STRALGO", "FOO"], "ERR syntax error"),
    (["STRALGO", "LCS"], "ERR Please specify two strings: STRINGS or KEYS options are mandatory"),
    (["STRALGO", "LCS", "IDX"], "ERR Please specify two strings: STRINGS or KEYS options are mandatory"),
    (["STRALGO", "LCS", "STRINGS", "a", "b", "STRINGS", "c", "d"], "ERR Either use STRINGS or KEYS"),
    (["STRALGO", "LCS", "KEYS", "s1", "s2", "STRINGS", "c", "d"], "ERR Either use STRINGS or KEYS"),
    (["STRALGO", "LCS", "LEN", "IDX", "STRINGS", "a", "b"],
     "ERR If you want both the length and indexes, please just use IDX."),
    (["STRALGO", "LCS", "STRINGS", "a"], "ERR syntax error"),
    (["STRALGO", "LCS", "KEYS", "s1"], "ERR syntax error"),
    (["STRALGO", "LCS", "MINMATCHLEN"], "ERR syntax error"),
    (["STRALGO", "LCS", "MINMATCHLEN", "x", "STRINGS", "a", "b"],
     "ERR value is not an integer or out of range"),
    (["STRALGO", "LCS", "FROB", "STRINGS", "a", "b"], "ERR syntax error"),
])
def test_lcs_errors(c, args, error):
    c.execute("SET", "s1", "x")
    c.execute("SET", "s2", "y")
    assert error_of(c, *args) == error


def test_lcs_keys_of_another_type(c):
    for args in (["SADD", "other", "m"], ["RPUSH", "other", "m"], ["HSET", "other", "f", "v"]):
        try:
            c.execute(*args)
            break
        except ReplyError:
            pass
    else:
        pytest.skip("no type other than strings in this build")
    c.execute("SET", "s", "x")
    assert error_of(c, "STRALGO", "LCS", "KEYS", "other", "s") == \
        "ERR The specified keys must contain string values"
    assert error_of(c, "STRALGO", "LCS", "KEYS", "s", "other") == \
        "ERR The specified keys must contain string values"


@pytest.mark.parametrize("args, keys", [
    (["STRALGO", "LCS", "KEYS", "a", "b"], [b"a", b"b"]),
    (["STRALGO", "LCS", "IDX", "KEYS", "a", "b", "LEN"], [b"a", b"b"]),
])
def test_lcs_key_positions(c, args, keys):
    assert c.execute("COMMAND", "GETKEYS", *args) == keys
