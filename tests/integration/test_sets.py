"""Set commands seen from clients: every command with its options, errors and WRONGTYPE;
the intset and hash-table encodings at the configured limit; random pops and draws;
SSCAN completeness; COPY, TYPE and SCAN TYPE of sets; watchers and keyspace events; and
members that expire one by one. With one server thread and with four."""

import pytest

from conftest import TIME_SCALE, wait_for
from qspclient import ReplyError, SetReply

THREADS = [1, 4]
WRONGTYPE = "WRONGTYPE Operation against a key holding the wrong kind of value"
DEADLINE = 10.0 * TIME_SCALE


@pytest.fixture(params=THREADS, ids=lambda n: "threads%d" % n)
def srv(request, start_server):
    return start_server(server_threads=request.param, min_clients_per_thread=1)


@pytest.fixture
def c(srv):
    return srv.client()


def error_of(c, *args):
    with pytest.raises(ReplyError) as e:
        c.execute(*args)
    return e.value.message


def members(c, key):
    return set(c.execute("SMEMBERS", key))


def bset(*items):
    return {i.encode() if isinstance(i, str) else str(i).encode() for i in items}


# Every key a table case below may touch; each case starts with them gone, so that one
# server serves a whole table (a server start is the dear part under the sanitizers).
KEYS = ["a", "b", "c", "d", "i", "k", "s", "u", "x", "z", "st", "str", "src", "dst", "other", "nokey"]


def run_setup(c, setup):
    c.execute("DEL", *KEYS)
    for cmd in setup:
        c.execute(*cmd.split())


def normalized(reply):
    """Set-like replies compare as sets."""
    if isinstance(reply, list) and all(isinstance(x, bytes) for x in reply):
        return set(reply)
    return reply


A = "SADD a 1 2 3"
B = "SADD b 2 3 4"
S = "SADD s x y"

# (setup, command, reply, {key: members afterwards; None: key absent})
CASES = [
    ([], "SADD k a b a", 2, {"k": bset("a", "b")}),
    ([S], "SADD s x z", 1, {"s": bset("x", "y", "z")}),
    ([S], "SADD s x", 0, {"s": bset("x", "y")}),
    ([S], "SREM s x nope", 1, {"s": bset("y")}),
    (["SADD s x"], "SREM s x y z", 1, {"s": None}),
    ([], "SREM nokey x", 0, {"nokey": None}),
    ([A], "SREM a 01 1", 1, {"a": bset(2, 3)}),
    ([A], "SCARD a", 3, {}),
    ([], "SCARD nokey", 0, {}),
    ([S], "SISMEMBER s x", 1, {}),
    ([S], "SISMEMBER s q", 0, {}),
    ([], "SISMEMBER nokey x", 0, {}),
    ([A], "SISMEMBER a 01", 0, {}),
    ([A], "SISMEMBER a 99999999999", 0, {}),
    ([A], "SISMEMBER a x", 0, {}),
    ([S], "SMISMEMBER s x q y", [1, 0, 1], {}),
    ([], "SMISMEMBER nokey x y", [0, 0], {}),
    ([S, "SADD d z"], "SMOVE s d x", 1, {"s": bset("y"), "d": bset("x", "z")}),
    ([S, "SADD d x"], "SMOVE s d x", 1, {"s": bset("y"), "d": bset("x")}),
    (["SADD s x"], "SMOVE s d x", 1, {"s": None, "d": bset("x")}),
    ([S], "SMOVE s d q", 0, {"s": bset("x", "y"), "d": None}),
    (["SET d v"], "SMOVE nokey d x", 0, {}),
    ([S], "SMOVE s s x", 1, {"s": bset("x", "y")}),
    ([S], "SMOVE s s q", 0, {"s": bset("x", "y")}),
    (["SADD s x"], "SMOVE s s x", 1, {"s": bset("x")}),
    ([A, S], "SMOVE s a x", 1, {"a": bset(1, 2, 3, "x")}),
    ([A], "SMEMBERS a", bset(1, 2, 3), {}),
    ([], "SMEMBERS nokey", set(), {}),
    ([A, B], "SINTER a b", bset(2, 3), {}),
    ([A, S], "SINTER a s", set(), {}),
    ([A, B], "SINTER a b nokey", set(), {}),
    ([A, B, "SADD c 3 x"], "SINTER a b c", bset(3), {}),
    ([A], "SINTER a a", bset(1, 2, 3), {}),
    ([A, B, "SET d v"], "SINTERSTORE d a b", 2, {"d": bset(2, 3)}),
    ([A, "SET d v"], "SINTERSTORE d a nokey", 0, {"d": None}),
    ([A, S, "SADD d q"], "SINTERSTORE d a s", 0, {"d": None}),
    ([A, B], "SINTERSTORE a a b", 2, {"a": bset(2, 3)}),
    ([A, B, S], "SUNION a b s nokey", bset(1, 2, 3, 4, "x", "y"), {}),
    ([], "SUNION nokey other", set(), {}),
    ([A, B, "SET d v"], "SUNIONSTORE d a b", 4, {"d": bset(1, 2, 3, 4)}),
    (["SET d v"], "SUNIONSTORE d nokey", 0, {"d": None}),
    ([A, "SADD b 1"], "SDIFF a b nokey", bset(2, 3), {}),
    ([A], "SDIFF nokey a", set(), {}),
    ([A], "SDIFF a a", set(), {}),
    ([A, B, S], "SDIFF a b s", bset(1), {}),
    # A first set far larger than the rest takes the removal algorithm's path.
    (["SADD a x " + " ".join(map(str, range(1, 21))), "SADD b 2", "SADD c x 3"], "SDIFF a b c",
     bset(1, *range(4, 21)), {}),
    ([A, B], "SDIFFSTORE d a b", 1, {"d": bset(1)}),
    ([A, "SET d v"], "SDIFFSTORE d a a", 0, {"d": None}),
    ([], "SPOP nokey", None, {}),
    ([], "SPOP nokey 3", set(), {}),
    ([S], "SPOP s 0", set(), {"s": bset("x", "y")}),
    ([S], "SPOP s 5", bset("x", "y"), {"s": None}),
    ([], "SRANDMEMBER nokey", None, {}),
    ([], "SRANDMEMBER nokey 3", set(), {}),
    ([], "SRANDMEMBER nokey -3", set(), {}),
    ([S], "SRANDMEMBER s 0", set(), {"s": bset("x", "y")}),
    ([S], "SRANDMEMBER s 5", bset("x", "y"), {"s": bset("x", "y")}),
    (["SADD s x"], "SRANDMEMBER s -3", [b"x", b"x", b"x"], {"s": bset("x")}),
    ([], "SSCAN nokey 0", [b"0", []], {}),
]


def test_command_replies_and_effects(c):
    for setup, command, reply, after in CASES:
        run_setup(c, setup)
        got = c.execute(*command.split())
        if isinstance(reply, set):
            assert isinstance(got, list) and len(got) == len(set(got)), (command, got)
            got = set(got)
        assert got == reply, command
        for key, want in after.items():
            if want is None:
                assert c.execute("EXISTS", key) == 0, (command, key)
            else:
                assert members(c, key) == want, (command, key)


WRONGTYPE_COMMANDS = [
    "SADD str x", "SREM str x", "SMOVE str s x", "SMOVE s str x", "SISMEMBER str x",
    "SMISMEMBER str x", "SCARD str", "SPOP str", "SPOP str 2", "SRANDMEMBER str",
    "SRANDMEMBER str 2", "SMEMBERS str", "SINTER s str", "SINTER nokey str",
    "SINTERSTORE d s str", "SINTERSTORE d nokey str", "SUNION s str", "SUNIONSTORE d s str",
    "SDIFF s str", "SDIFF nokey str", "SDIFFSTORE d s str", "SSCAN str 0",
]


def test_wrong_type_changes_nothing(c):
    """Every key is type-checked before anything changes, after a missing one too."""
    for command in WRONGTYPE_COMMANDS:
        run_setup(c, ["SET str v", "SADD s x y", "SADD d keep"])
        assert error_of(c, *command.split()) == WRONGTYPE, command
        assert c.execute("GET", "str") == b"v", command
        assert members(c, "s") == bset("x", "y"), command
        assert members(c, "d") == bset("keep"), command


ARGUMENT_ERRORS = [
    ("SPOP s 1 2", "ERR syntax error"),
    ("SPOP s -1", "ERR value is out of range, must be positive"),
    ("SPOP s x", "ERR value is out of range, must be positive"),
    ("SPOP nokey -1", "ERR value is out of range, must be positive"),
    ("SRANDMEMBER s 1 2", "ERR syntax error"),
    ("SRANDMEMBER s x", "ERR value is not an integer or out of range"),
    ("SRANDMEMBER s 4611686018427387904", "ERR value is out of range"),
    ("SRANDMEMBER s -4611686018427387904", "ERR value is out of range"),
    ("SRANDMEMBER nokey 4611686018427387904", "ERR value is out of range"),
    ("SRANDMEMBER s -9223372036854775808",
     "ERR value is out of range, value must between -9223372036854775807 and 9223372036854775807"),
    ("SSCAN s abc", "ERR invalid cursor"),
    ("SSCAN nokey abc", "ERR invalid cursor"),
    ("SSCAN s 0 COUNT 0", "ERR syntax error"),
    ("SSCAN s 0 COUNT", "ERR syntax error"),
    ("SSCAN s 0 TYPE set", "ERR syntax error"),
]


def test_argument_errors(c):
    c.execute("SADD", "s", "x", "y")
    for command, message in ARGUMENT_ERRORS:
        assert error_of(c, *command.split()) == message, command
        assert members(c, "s") == bset("x", "y"), command


def test_max_rand_count_bounds_srandmember_count_and_nothing_else(c):
    c.execute("SADD", "s", "x", "y", "z")
    c.execute("CONFIG", "SET", "max-rand-count", "10")
    assert error_of(c, "SRANDMEMBER", "s", "-11") == "ERR value is out of range"
    assert error_of(c, "SRANDMEMBER", "s", "11") == "ERR value is out of range"
    assert len(c.execute("SRANDMEMBER", "s", "-10")) == 10
    # SPOP's count is not a draw count.
    assert len(c.execute("SPOP", "s", "100")) == 3


# ---- Encodings ----

def encoding(c, key):
    try:
        return c.execute("OBJECT", "ENCODING", key)
    except ReplyError as e:
        # OBJECT comes with the diagnostics commands; until then the unit tests of the set
        # type check the encodings.
        if e.message == "ERR not implemented":
            pytest.skip("OBJECT is not built on this branch")
        raise


def test_encoding_follows_the_members_and_never_goes_back(c):
    c.execute("SADD", "k", "1", "2", "-9223372036854775808", "9223372036854775807")
    assert encoding(c, "k") == b"intset"
    c.execute("SADD", "k", "a")
    assert encoding(c, "k") == b"hashtable"
    c.execute("SREM", "k", "a")
    assert encoding(c, "k") == b"hashtable"
    assert members(c, "k") == bset(1, 2, -9223372036854775808, 9223372036854775807)
    for text in ["01", "9223372036854775808", "+1", "-0", "1.0"]:
        c.execute("DEL", "n")
        c.execute("SADD", "n", text)
        assert encoding(c, "n") == b"hashtable", text
        assert c.execute("SISMEMBER", "n", text) == 1


def test_set_max_intset_entries_converts_on_the_member_that_passes_it(c):
    c.execute("CONFIG", "SET", "set-max-intset-entries", "3")
    c.execute("SADD", "k", "1", "2", "3", "3")
    assert encoding(c, "k") == b"intset"
    c.execute("SADD", "k", "4")
    assert encoding(c, "k") == b"hashtable"
    c.execute("SREM", "k", "4", "3")
    assert encoding(c, "k") == b"hashtable"
    # Results of the STORE forms follow the same rule.
    c.execute("SADD", "a", "1", "2", "3")
    c.execute("SADD", "b", "4", "5")
    assert c.execute("SUNIONSTORE", "u", "a") == 3
    assert encoding(c, "u") == b"intset"
    assert c.execute("SUNIONSTORE", "u", "a", "b") == 5
    assert encoding(c, "u") == b"hashtable"
    assert c.execute("SINTERSTORE", "i", "a", "a") == 3
    assert encoding(c, "i") == b"intset"
    c.execute("CONFIG", "SET", "set-max-intset-entries", "0")
    c.execute("SADD", "z", "1")
    assert encoding(c, "z") == b"hashtable"


# ---- Random pops and draws ----

@pytest.mark.parametrize("prefix", ["", "m"], ids=["intset", "hashtable"])
def test_spop_with_count_removes_exactly_what_it_replies(c, prefix):
    # Few drawn one by one, most drawn with the rest rebuilt, all, more than all.
    for size, count in [(10, 2), (10, 9), (3, 3), (3, 10), (50, 49)]:
        everything = bset(*("%s%d" % (prefix, i) for i in range(size)))
        c.execute("SADD", "k", *everything)
        c.execute("EXPIRE", "k", "1000")
        popped = c.execute("SPOP", "k", count)
        assert len(popped) == min(size, count) == len(set(popped)), (size, count)
        rest = members(c, "k")
        assert rest | set(popped) == everything and not rest & set(popped), (size, count)
        if rest:
            assert 0 < c.execute("TTL", "k") <= 1000, (size, count)
        else:
            assert c.execute("EXISTS", "k") == 0, (size, count)
        c.execute("DEL", "k")


@pytest.mark.parametrize("prefix", ["", "m"], ids=["intset", "hashtable"])
def test_spop_one_by_one_empties_the_set_and_deletes_the_key(c, prefix):
    everything = bset(*("%s%d" % (prefix, i) for i in range(20)))
    c.execute("SADD", "k", *everything)
    popped = [c.execute("SPOP", "k") for _ in range(20)]
    assert set(popped) == everything
    assert c.execute("EXISTS", "k") == 0
    assert c.execute("SPOP", "k") is None


@pytest.mark.parametrize("prefix", ["", "m"], ids=["intset", "hashtable"])
def test_srandmember_positive_count_gives_distinct_members_and_changes_nothing(c, prefix):
    everything = bset(*("%s%d" % (prefix, i) for i in range(10)))
    c.execute("SADD", "k", *everything)
    # One, few drawn into a table, most kept of a copy.
    for count in [1, 3, 8, 9]:
        for _ in range(20):
            drawn = c.execute("SRANDMEMBER", "k", count)
            assert len(drawn) == count == len(set(drawn)), count
            assert set(drawn) <= everything, count
    assert members(c, "k") == everything


def test_srandmember_negative_count_repeats_and_reaches_every_member(c):
    c.execute("SADD", "k", "a", "b", "c")
    drawn = c.execute("SRANDMEMBER", "k", "-300")
    assert len(drawn) == 300 and set(drawn) == bset("a", "b", "c")
    single = c.execute("SRANDMEMBER", "k")
    assert single in bset("a", "b", "c")


def test_resp3_replies_sets_where_the_result_is_a_set(c):
    c.execute("HELLO", "3")
    c.execute("SADD", "a", "1", "2")
    c.execute("SADD", "b", "2", "x")
    for cmd in (["SMEMBERS", "a"], ["SINTER", "a", "b"], ["SUNION", "a", "b"], ["SDIFF", "a", "b"],
                ["SINTER", "a", "nokey"], ["SPOP", "nokey", "2"], ["SPOP", "a", "0"]):
        assert isinstance(c.execute(*cmd), SetReply), cmd
    assert not isinstance(c.execute("SRANDMEMBER", "a", "5"), SetReply)
    assert isinstance(c.execute("SPOP", "b", "1"), SetReply)
    assert isinstance(c.execute("SPOP", "a", "10"), SetReply)
    assert c.execute("SPOP", "nokey") is None


# ---- SSCAN ----

def sscan_all(c, key, *options):
    seen, cursor, steps = [], b"0", 0
    while True:
        cursor, items = c.execute("SSCAN", key, cursor, *options)
        seen.extend(items)
        if cursor == b"0":
            return seen
        steps += 1
        assert steps < 100000, "SSCAN did not end"


def test_sscan_returns_every_member_of_a_hash_table_set(c):
    everything = bset(*("m:%d" % i for i in range(1000)))
    c.execute("SADD", "k", *everything)
    assert set(sscan_all(c, "k")) == everything
    assert set(sscan_all(c, "k", "COUNT", "7")) == everything
    assert set(sscan_all(c, "k", "MATCH", "m:1?", "COUNT", "100")) == bset(*("m:1%d" % i for i in range(10)))


def test_sscan_keeps_members_present_throughout_while_the_set_changes(c):
    stable = bset(*("s%d" % i for i in range(500)))
    c.execute("SADD", "k", *stable)
    seen, cursor, step = set(), b"0", 0
    while True:
        cursor, items = c.execute("SSCAN", "k", cursor, "COUNT", "20")
        seen.update(items)
        if cursor == b"0":
            break
        # Growth and shrinkage move the table through rehashes mid-scan.
        c.execute("SADD", "k", *("t%d_%d" % (step, i) for i in range(40)))
        if step % 3 == 2:
            c.execute("SREM", "k", *("t%d_%d" % (step - 2, i) for i in range(40)))
        step += 1
    assert stable <= seen


def test_sscan_of_an_intset_returns_everything_at_once(c):
    c.execute("SADD", "k", *range(100))
    cursor, items = c.execute("SSCAN", "k", "0", "COUNT", "1")
    assert cursor == b"0" and set(items) == bset(*range(100))
    cursor, items = c.execute("SSCAN", "k", "0", "MATCH", "9*")
    assert cursor == b"0" and set(items) == bset(9, *range(90, 100))


# ---- Keys holding sets ----

@pytest.mark.parametrize("first", ["1", "a"], ids=["intset", "hashtable"])
def test_copy_makes_an_independent_set_with_the_expiry(c, first):
    c.execute("SADD", "src", first, "2", "3")
    c.execute("EXPIRE", "src", "1000")
    assert c.execute("COPY", "src", "dst") == 1
    assert 0 < c.execute("TTL", "dst") <= 1000
    c.execute("SADD", "dst", "new")
    c.execute("SREM", "src", "2")
    assert members(c, "src") == bset(first, 3)
    assert members(c, "dst") == bset(first, 2, 3, "new")
    assert c.execute("COPY", "src", "other", "DB", "1") == 1
    c.execute("SELECT", "1")
    assert members(c, "other") == bset(first, 3)


def test_type_and_scan_type_know_sets(c):
    c.execute("SADD", "s1", "1")
    c.execute("SADD", "s2", "a")
    c.execute("SET", "str", "v")
    assert c.execute("TYPE", "s1") == "set"
    seen, cursor = set(), b"0"
    while True:
        cursor, keys = c.execute("SCAN", cursor, "TYPE", "set")
        seen.update(keys)
        if cursor == b"0":
            break
    assert seen == bset("s1", "s2")


WATCH_CASES = [
    ("SADD k a", False),
    ("SADD k new", True),
    ("SREM k nope", False),
    ("SREM k a", True),
    ("SMOVE k d nope", False),
    ("SMOVE k d a", True),
    ("SMOVE d k a", False),
    ("SPOP k", True),
    ("SPOP k 0", False),
    ("SINTERSTORE k d", True),
    ("SISMEMBER k a", False),
]


def test_only_a_change_fails_a_watchers_transaction(srv):
    a, b = srv.client(), srv.client()
    for command, touches in WATCH_CASES:
        run_setup(a, ["SADD k a b", "SADD d a"])
        a.execute("WATCH", "k")
        b.execute(*command.split())
        a.execute("MULTI")
        a.execute("PING")
        assert (a.execute("EXEC") is None) == touches, command


def test_keyspace_events_name_what_changed(srv):
    c, sub = srv.client(), srv.client()
    c.execute("CONFIG", "SET", "notify-keyspace-events", "KEA")
    sub.send_command("PSUBSCRIBE", "__keyevent@0__:*")
    sub.read_reply()
    c.execute("SADD", "src", "a")
    c.execute("SMOVE", "src", "dst", "a")
    c.execute("SADD", "dst", "b", "c")
    c.execute("SPOP", "dst", "1")
    c.execute("SREM", "dst", "a", "b", "c")
    c.execute("SADD", "x", "1")
    c.execute("SINTERSTORE", "st", "x")
    c.execute("SUNIONSTORE", "st", "x")
    c.execute("SDIFFSTORE", "st", "x", "x")
    expected = [
        ("sadd", "src"), ("srem", "src"), ("del", "src"), ("sadd", "dst"),
        ("sadd", "dst"), ("spop", "dst"), ("srem", "dst"), ("del", "dst"),
        ("sadd", "x"), ("sinterstore", "st"), ("sunionstore", "st"), ("del", "st"),
    ]
    got = []
    while len(got) < len(expected):
        msg = sub.read_reply(timeout=DEADLINE)
        got.append((msg[2].decode().split(":", 1)[1], msg[3].decode()))
    assert got == expected


# ---- Members that expire ----

@pytest.mark.parametrize("prefix", ["", "m"], ids=["intset", "hashtable"])
def test_an_expiring_member_goes_and_the_last_one_takes_the_key(c, prefix):
    one, two = prefix + "1", prefix + "2"
    c.execute("SADD", "k", one, two)
    assert c.execute("EXPIREMEMBER", "k", one, "50", "ms") == 1
    assert c.execute("EXPIREMEMBER", "k", "nope", "50", "ms") == 0
    wait_for(lambda: c.execute("SISMEMBER", "k", one) == 0, what="the member to expire")
    assert members(c, "k") == bset(two)
    c.execute("EXPIREMEMBER", "k", two, "50", "ms")
    wait_for(lambda: c.execute("EXISTS", "k") == 0, what="the last member to take the key")


def pop_until_a(c, count):
    """Pops until the member a is among the popped ones: at the latest with the set's last
    member, so the loop always ends."""
    for _ in range(30):
        got = c.execute("SPOP", "k", *count)
        if b"a" in (got if isinstance(got, list) else [got]):
            return
    pytest.fail("a was never popped")


REMOVALS = {
    "SREM": lambda c: c.execute("SREM", "k", "a"),
    "SMOVE": lambda c: c.execute("SMOVE", "k", "other", "a"),
    "SPOP": lambda c: pop_until_a(c, []),
    "SPOP count": lambda c: pop_until_a(c, ["2"]),
}


@pytest.mark.parametrize("removal", list(REMOVALS))
def test_a_member_removed_and_added_back_keeps_no_old_expiry(c, removal):
    c.execute("SADD", "k", *("m%d" % i for i in range(10)), "a")
    c.execute("EXPIREMEMBER", "k", "a", "300", "ms")
    REMOVALS[removal](c)
    c.execute("SADD", "k", "a", "sentinel")
    # Set after a's, so due no earlier: once the sentinel has gone, a's old time has passed.
    c.execute("EXPIREMEMBER", "k", "sentinel", "300", "ms")
    wait_for(lambda: c.execute("SISMEMBER", "k", "sentinel") == 0, what="the sentinel member to expire")
    assert c.execute("SISMEMBER", "k", "a") == 1
