"""Times to live seen from a client: EXPIRE, PEXPIRE, EXPIREAT, PEXPIREAT, TTL, PTTL,
PERSIST, TOUCH and EXPIREMEMBER with their errors, keys read after their time, and the
active expire cycle removing keys nobody reads, with one and with four server threads. On a
replica: keys its master gave a past time stay until the master deletes them, and FLUSHALL
forgets the times its own clients set."""


import pytest

from conftest import wait_for
from qspclient import ReplyError

THREADS = [1, 4]
LLONG_MAX = 2**63 - 1
LLONG_MIN = -2**63


@pytest.fixture(params=THREADS, ids=lambda n: "threads%d" % n)
def srv(request, start_server):
    return start_server(server_threads=request.param)


def server_ms(c):
    sec, usec = c.execute("TIME")
    return int(sec) * 1000 + int(usec) // 1000


def test_relative_and_absolute_times(srv):
    c = srv.client()
    c.execute("SET", "k", "v")
    assert c.execute("TTL", "k") == -1
    assert c.execute("PTTL", "k") == -1

    assert c.execute("EXPIRE", "k", 100) == 1
    assert 99 <= c.execute("TTL", "k") <= 100
    assert 98000 < c.execute("PTTL", "k") <= 100000

    assert c.execute("PEXPIRE", "k", 500000) == 1
    assert 490000 < c.execute("PTTL", "k") <= 500000

    now = server_ms(c)
    assert c.execute("EXPIREAT", "k", now // 1000 + 200) == 1
    assert 198 <= c.execute("TTL", "k") <= 200

    assert c.execute("PEXPIREAT", "k", now + 300000) == 1
    assert 290000 < c.execute("PTTL", "k") <= 300000

    # The largest absolute time is valid, not an overflow.
    assert c.execute("PEXPIREAT", "k", LLONG_MAX) == 1
    assert c.execute("PTTL", "k") > 10**18
    assert c.execute("GET", "k") == b"v"


@pytest.mark.parametrize("cmd, arg", [
    ("EXPIRE", lambda now: -1),
    ("EXPIRE", lambda now: 0),
    ("PEXPIRE", lambda now: 0),
    ("EXPIREAT", lambda now: 1),
    ("EXPIREAT", lambda now: -5),
    ("PEXPIREAT", lambda now: now - 1),
])
def test_time_in_the_past_deletes_the_key(srv, cmd, arg):
    c = srv.client()
    c.execute("SET", "k", "v")
    assert c.execute(cmd, "k", arg(server_ms(c))) == 1
    assert c.execute("GET", "k") is None
    assert c.execute("TTL", "k") == -2
    # The key is gone, not merely hidden: setting it again gives a key without a TTL.
    c.execute("SET", "k", "w")
    assert c.execute("TTL", "k") == -1


@pytest.mark.parametrize("args, message", [
    (["EXPIRE", "k", "ten"], "ERR value is not an integer or out of range"),
    (["PEXPIRE", "k", "1.5"], "ERR value is not an integer or out of range"),
    # n * 1000 is 2^64 + 384: a wrapped product would set a 384 ms TTL and reply 1.
    (["EXPIRE", "k", "18446744073709552"], "ERR invalid expire time in expire"),
    (["EXPIRE", "k", str(LLONG_MIN)], "ERR invalid expire time in expire"),
    (["EXPIRE", "k", str(LLONG_MAX // 1000)], "ERR invalid expire time in expire"),
    (["PEXPIRE", "k", str(LLONG_MAX)], "ERR invalid expire time in pexpire"),
    (["EXPIREAT", "k", str(LLONG_MAX // 1000 + 1)], "ERR invalid expire time in expireat"),
    (["expireat", "k", str(LLONG_MIN // 1000 - 1)], "ERR invalid expire time in expireat"),
])
def test_bad_times_are_refused_and_change_nothing(srv, args, message):
    c = srv.client()
    c.execute("SET", "k", "v")
    with pytest.raises(ReplyError) as err:
        c.execute(*args)
    assert err.value.message == message
    assert c.execute("GET", "k") == b"v"
    assert c.execute("TTL", "k") == -1


def test_missing_and_persistent_keys(srv):
    c = srv.client()
    for cmd in ("EXPIRE", "PEXPIRE", "EXPIREAT", "PEXPIREAT"):
        assert c.execute(cmd, "nokey", 100) == 0
    assert c.execute("GET", "nokey") is None
    assert c.execute("TTL", "nokey") == -2
    assert c.execute("PTTL", "nokey") == -2
    assert c.execute("PERSIST", "nokey") == 0

    c.execute("SET", "k", "v")
    assert c.execute("PERSIST", "k") == 0
    assert c.execute("EXPIRE", "k", 100) == 1
    assert c.execute("PERSIST", "k") == 1
    assert c.execute("TTL", "k") == -1
    assert c.execute("PERSIST", "k") == 0
    assert c.execute("GET", "k") == b"v"


def test_ttl_rounds_to_the_nearest_second(srv):
    c = srv.client()
    c.execute("SET", "k", "v")
    # TTL reads the time left between the two PTTLs around it, so it lies between their
    # roundings however slow the replies; with them close together, 1900 ms left reads 2
    # (not 1, cut off) and 1300 ms reads 1 (not 2, rounded up).
    for ms in (1900, 1300, 2700):
        assert c.execute("PEXPIRE", "k", ms) == 1
        before = c.execute("PTTL", "k")
        seconds = c.execute("TTL", "k")
        after = c.execute("PTTL", "k")
        assert (after + 500) // 1000 <= seconds <= (before + 500) // 1000, (ms, before, seconds, after)


def test_member_forms_of_ttl_and_persist(srv):
    c = srv.client()
    c.execute("SET", "k", "v")
    c.execute("EXPIRE", "k", 100)
    # A key's own time is not a member's time.
    assert c.execute("TTL", "k", "m") == -1
    assert c.execute("PTTL", "k", "m") == -1
    assert c.execute("PERSIST", "k", "m") == 0
    assert 99 <= c.execute("TTL", "k") <= 100
    for args in (["TTL", "k", "a", "b"], ["PTTL", "k", "a", "b"], ["PERSIST", "k", "a", "b"]):
        with pytest.raises(ReplyError) as err:
            c.execute(*args)
        assert err.value.message == "ERR Invalid arguments"
    assert c.execute("TTL", "nokey", "m") == -2


def test_touch_counts_existing_keys(srv):
    c = srv.client()
    c.execute("SET", "a", "1")
    c.execute("SET", "b", "2")
    assert c.execute("TOUCH", "a", "nokey", "b") == 2
    assert c.execute("TOUCH", "a", "a") == 2
    assert c.execute("TOUCH", "nokey") == 0
    c.execute("PEXPIRE", "b", 1)
    wait_for(lambda: c.execute("TOUCH", "a", "b") == 1, what="TOUCH to stop counting an expired key")


@pytest.mark.parametrize("args, message", [
    (["EXPIREMEMBER", "s", "m", "10"], "ERR object type is unsupported"),
    (["EXPIREMEMBER", "s", "m", "10", "h"], "ERR Invalid unit arg"),
    (["EXPIREMEMBER", "nokey", "m", "10", "h"], "ERR Invalid unit arg"),
    (["EXPIREMEMBER", "s", "m", "ten"], "ERR value is not an integer or out of range"),
    (["EXPIREMEMBER", "s", "m", "10", "s", "x"], "ERR Invalid number of arguments"),
    (["EXPIREMEMBER", "s", "m", "18446744073709552"], "ERR invalid expire time in expiremember"),
    (["EXPIREMEMBER", "s", "m", str(LLONG_MAX), "MS"], "ERR invalid expire time in expiremember"),
    (["EXPIREMEMBERAT", "s", "m", str(LLONG_MAX // 1000 + 1)], "ERR invalid expire time in expirememberat"),
    (["PEXPIREMEMBERAT", "s", "m", "x"], "ERR value is not an integer or out of range"),
    (["PEXPIREMEMBERAT", "s", "m", "100"], "ERR object type is unsupported"),
])
def test_expiremember_errors(srv, args, message):
    c = srv.client()
    c.execute("SET", "s", "v")
    with pytest.raises(ReplyError) as err:
        c.execute(*args)
    assert err.value.message == message
    assert c.execute("TTL", "s") == -1


def test_expiremember_on_missing_key_replies_zero(srv):
    c = srv.client()
    assert c.execute("EXPIREMEMBER", "nokey", "m", 10) == 0
    assert c.execute("EXPIREMEMBER", "nokey", "m", 10, "MS") == 0
    assert c.execute("PEXPIREMEMBERAT", "nokey", "m", 10) == 0
    assert c.execute("EXISTS", "nokey") == 0


def test_key_read_after_its_time_is_gone(srv):
    c = srv.client()
    c.execute("SET", "k", "v")
    c.execute("SET", "keep", "v")
    assert c.execute("PEXPIRE", "k", 100) == 1
    deadline = server_ms(c) + 100
    # Reads before the time still see the key; wait on the server's clock, not ours.
    wait_for(lambda: server_ms(c) > deadline + 1, what="the server clock to pass the expiry")
    assert c.execute("GET", "k") is None
    assert c.execute("TTL", "k") == -2
    assert c.execute("EXPIRE", "k", 100) == 0
    assert c.execute("GET", "keep") == b"v"


def test_active_cycle_removes_untouched_keys(srv):
    c = srv.client()
    c.execute("SET", "persistent", "v")
    c.execute("SET", "later", "v")
    c.execute("EXPIRE", "later", 1000)
    for i in range(50):
        c.execute("SET", "short:%d" % i, "v")
        c.execute("PEXPIRE", "short:%d" % i, 1500 + 3 * i)
    assert c.execute("DBSIZE") == 52
    # Nothing reads the short keys: only the active cycle can bring the count down.
    wait_for(lambda: c.execute("DBSIZE") == 2, timeout=15.0, what="the active cycle to delete the expired keys")
    assert c.execute("GET", "persistent") == b"v"
    assert 990 <= c.execute("TTL", "later") <= 1000


def test_expiry_is_shared_by_clients_on_other_threads(start_server):
    srv = start_server(server_threads=4)
    clients = [srv.client() for _ in range(8)]
    for i, c in enumerate(clients):
        c.execute("SET", "k%d" % i, "v")
        c.execute("EXPIRE", "k%d" % i, 100 + i)
    for i, c in enumerate(clients):
        other = clients[(i + 3) % len(clients)]
        assert 99 + i <= other.execute("TTL", "k%d" % i) <= 100 + i
        assert other.execute("PERSIST", "k%d" % i) == 1
        assert c.execute("TTL", "k%d" % i) == -1


# ---- On a replica ----

def forced_replica(start_server, **directives):
    """A server and the client it takes as its master (DEBUG FORCE-MASTER yes): what that
    client sends is its master's stream."""
    srv = start_server(save="", **directives)
    link = srv.client()
    assert link.execute("DEBUG", "FORCE-MASTER", "yes") == "OK"
    return srv, link


def stats_field(c, name):
    for line in c.execute("INFO", "stats").decode().split("\r\n"):
        if line.startswith(name + ":"):
            return int(line.split(":", 1)[1])
    raise AssertionError("no %s in INFO stats" % name)


def test_a_replica_keeps_keys_its_master_gave_a_past_time_until_the_master_deletes_them(start_server):
    srv, link = forced_replica(start_server)
    c = srv.client()
    link.execute("SET", "src", "v")
    dumped = link.execute("DUMP", "src")
    link.execute("DEL", "src")
    # Each of these deletes the key at once on a master; a replica waits for its master's DEL.
    link.execute("SET", "by-set", "v", "PXAT", "1")
    link.execute("SET", "by-expireat", "v")
    link.execute("PEXPIREAT", "by-expireat", "1")
    link.execute("RESTORE", "by-restore", "1", dumped, "ABSTTL")
    assert c.execute("DBSIZE") == 3
    assert c.execute("GET", "by-set") is None, "expired for the replica's readers all the same"
    # Every key is expired and none can go: the draw is bounded and answers one of them.
    assert c.execute("RANDOMKEY") in (b"by-set", b"by-expireat", b"by-restore")
    link.execute("DEL", "by-set", "by-expireat", "by-restore")
    assert c.execute("DBSIZE") == 0
    assert c.execute("RANDOMKEY") is None


def test_flushall_on_a_writable_replica_forgets_the_times_its_own_clients_set(start_server):
    srv, link = forced_replica(start_server, replica_read_only=False)
    c = srv.client()
    c.execute("SET", "mine", "v", "EX", 1000)
    c.execute("SET", "also-mine", "v")
    c.execute("EXPIRE", "also-mine", 1000)
    # The master's own keys are its to delete: only the replica's clients' are tracked.
    link.execute("SET", "masters", "v", "EX", 1000)
    assert stats_field(c, "slave_expires_tracked_keys") == 2
    c.execute("FLUSHALL")
    assert stats_field(c, "slave_expires_tracked_keys") == 0
