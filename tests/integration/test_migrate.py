"""MIGRATE between two servers: keys move (or are copied) with their values and times to live,
the target's errors and an unreachable or silent target are reported, and the passwords it
carries never show in the slow log."""

import socket
import time

import pytest

from conftest import TIME_SCALE, ReplyError, free_port, wait_for
from replpeer import info_field


@pytest.fixture(params=[1, 4], ids=["threads1", "threads4"])
def pair(request, start_server):
    src = start_server(server_threads=request.param)
    dst = start_server(server_threads=request.param)
    return src, src.client(), dst, dst.client()


def error_of(c, *args):
    with pytest.raises(ReplyError) as e:
        c.execute(*args)
    return e.value.message


def test_keys_move_with_their_values_and_ttls(pair):
    src, s, dst, d = pair
    s.execute("SET", "a", "1")
    s.execute("PEXPIRE", "a", 100000)
    s.execute("RPUSH", "b", "x", "y")
    assert s.execute("MIGRATE", dst.host, dst.port, "", 0, 5000, "KEYS", "a", "b", "missing") == "OK"
    assert s.execute("EXISTS", "a", "b") == 0
    assert d.execute("GET", "a") == b"1"
    assert 0 < d.execute("PTTL", "a") <= 100000
    assert d.execute("LRANGE", "b", 0, -1) == [b"x", b"y"]
    assert d.execute("TTL", "b") == -1
    # The connection stays cached for the next MIGRATE.
    assert b"migrate_cached_sockets:1" in s.execute("INFO", "stats")
    s.execute("SET", "c", "3")
    assert s.execute("MIGRATE", dst.host, dst.port, "c", 2, 5000) == "OK"
    d.execute("SELECT", 2)
    assert d.execute("GET", "c") == b"3"


def test_copy_replace_nokey_and_target_errors(pair):
    src, s, dst, d = pair
    assert s.execute("MIGRATE", dst.host, dst.port, "nosuch", 0, 1000) == "NOKEY"
    s.execute("SET", "k", "new")
    d.execute("SET", "k", "old")
    assert error_of(s, "MIGRATE", dst.host, dst.port, "k", 0, 5000) == \
        "ERR Target instance replied with error: BUSYKEY Target key name already exists."
    assert s.execute("GET", "k") == b"new"
    assert s.execute("MIGRATE", dst.host, dst.port, "k", 0, 5000, "COPY", "REPLACE") == "OK"
    assert d.execute("GET", "k") == b"new"
    assert s.execute("GET", "k") == b"new"
    assert s.execute("MIGRATE", dst.host, dst.port, "k", 0, 5000, "REPLACE") == "OK"
    assert s.execute("EXISTS", "k") == 0


@pytest.mark.parametrize("args, message", [
    (["k", 0, 1000, "BOGUS"], "ERR syntax error"),
    (["k", 0, 1000, "AUTH"], "ERR syntax error"),
    (["k", 0, 1000, "AUTH2", "user"], "ERR syntax error"),
    (["k", 0, 1000, "KEYS", "k"], "ERR When using MIGRATE KEYS option, the key argument must be set to the empty "
                                  "string"),
    (["k", "x", 1000], "ERR value is not an integer or out of range"),
    (["k", 0, "x"], "ERR value is not an integer or out of range"),
])
def test_option_errors(start_server, args, message):
    c = start_server().client()
    c.execute("SET", "k", "v")
    assert error_of(c, "MIGRATE", "127.0.0.1", 1, *args) == message
    assert c.execute("GET", "k") == b"v"


def test_passwords_reach_the_target_but_not_the_slow_log(start_server):
    src = start_server(slowlog_log_slower_than=0)
    dst = start_server(requirepass="secret")
    s = src.client()
    s.execute("SET", "k", "v")
    assert error_of(s, "MIGRATE", dst.host, dst.port, "k", 0, 5000).startswith(
        "ERR Target instance replied with error: NOAUTH")
    assert s.execute("MIGRATE", dst.host, dst.port, "k", 0, 5000, "AUTH", "secret") == "OK"
    s.execute("SET", "k2", "v")
    assert s.execute("MIGRATE", dst.host, dst.port, "k2", 0, 5000, "AUTH2", "default", "secret") == "OK"
    d = dst.client()
    d.execute("AUTH", "secret")
    assert d.execute("MGET", "k", "k2") == [b"v", b"v"]
    logged = [entry[3] for entry in s.execute("SLOWLOG", "GET", 100) if entry[3][0].upper() == b"MIGRATE"]
    tails = [args[6:] for args in logged]
    assert [b"AUTH", b"(redacted)"] in tails
    assert [b"AUTH2", b"(redacted)", b"(redacted)"] in tails
    assert all(b"secret" not in args for args in logged)


def test_unreachable_and_silent_targets_keep_the_keys(start_server):
    c = start_server().client()
    c.execute("SET", "k", "v")
    port = free_port()  # nothing listens there
    assert error_of(c, "MIGRATE", "127.0.0.1", port, "k", 0, 500) == "IOERR error or timeout connecting to the client"
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as silent:
        silent.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        silent.bind(("127.0.0.1", 0))
        silent.listen(4)  # the kernel accepts; nobody ever answers
        assert error_of(c, "MIGRATE", "127.0.0.1", silent.getsockname()[1], "k", 0, 200) == \
            "IOERR error or timeout reading to target instance"
    assert c.execute("GET", "k") == b"v"
    assert b"migrate_cached_sockets:0" in c.execute("INFO", "stats")


def test_an_idle_cached_connection_is_closed_after_ten_seconds(start_server):
    src, dst = start_server(), start_server()
    s, d = src.client(), dst.client()

    def migrate_links():
        """The target's clients whose last command came from a MIGRATE."""
        return [line for line in d.execute("CLIENT", "LIST").decode().splitlines() if " cmd=restore" in line]

    s.execute("SET", "k", "v")
    assert s.execute("MIGRATE", dst.host, dst.port, "k", 0, 5000) == "OK"
    moved = time.monotonic()
    assert info_field(s, "stats", "migrate_cached_sockets") == "1"
    assert len(migrate_links()) == 1
    wait_for(lambda: info_field(s, "stats", "migrate_cached_sockets") == "0", "the idle connection closed",
             timeout=30 * TIME_SCALE)
    assert time.monotonic() - moved > 9
    wait_for(lambda: not migrate_links(), "the target seeing it go")
