"""String commands seen from a client: SET and its options, the GET family, counters,
APPEND, SETRANGE, GETRANGE, STRLEN, MSET and MGET, expiries checked with PTTL, and
concurrent clients on a four-thread server."""

import threading
import time

import pytest

from qspclient import Client, ReplyError, Status

OK = Status("OK")
FUTURE_S = 4102444800  # 2100-01-01


@pytest.fixture
def c(server):
    return server.client()


def error_of(c, *args):
    with pytest.raises(ReplyError) as e:
        c.execute(*args)
    return e.value.message


def wait_until(predicate, timeout=5.0):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            pytest.fail("condition not met within %.0fs" % timeout)
        time.sleep(0.01)


def test_set_conditions_and_get_option(c):
    assert c.execute("SET", "k", "v1") == OK
    assert c.execute("SET", "k", "v2", "NX") is None
    assert c.execute("SETNX", "k", "v3") == 0
    assert c.execute("SETNX", "n", "v") == 1
    assert c.execute("SET", "k", "v4", "XX") == OK
    assert c.execute("SET", "missing", "v", "XX") is None
    assert c.execute("SET", "missing", "v", "XX", "GET") is None
    assert c.execute("GET", "missing") is None
    assert c.execute("SET", "k", "v5", "GET") == b"v4"
    assert c.execute("SET", "fresh", "v", "GET") is None
    assert c.execute("GET", "fresh") == b"v"
    assert c.execute("GETSET", "k", "v6") == b"v5"
    assert c.execute("GETSET", "none", "x") is None
    assert c.execute("GET", "k") == b"v6"
    binary = b"a\x00b\r\n" * 100
    assert c.execute("SET", "bin", binary) == OK
    assert c.execute("GET", "bin") == binary


@pytest.mark.parametrize("args", [
    ["SET", "k", "v", "NX", "GET"],
    ["SET", "k", "v", "GET", "NX"],
    ["SET", "k", "v", "NX", "XX"],
    ["SET", "k", "v", "KEEPTTL", "EX", "10"],
    ["SET", "k", "v", "EX", "10", "PX", "100"],
    ["SET", "k", "v", "EX"],
    ["SET", "k", "v", "PERSIST"],
    ["SET", "k", "v", "FOO"],
    ["GETEX", "k", "NX"],
    ["GETEX", "k", "KEEPTTL"],
    ["GETEX", "k", "PERSIST", "EX", "10"],
    ["GETEX", "k", "PX"],
])
def test_option_syntax_errors(c, args):
    c.execute("SET", "k", "before")
    assert error_of(c, *args) == "ERR syntax error"
    assert c.execute("GET", "k") == b"before"
    assert c.execute("PTTL", "k") == -1


@pytest.mark.parametrize("args, name", [
    (["SET", "k", "v", "EX", "0"], "set"),
    (["SET", "k", "v", "EX", "-5"], "set"),
    (["SET", "k", "v", "EX", "9223372036854776"], "set"),
    (["SET", "k", "v", "PX", "9223372036854775807"], "set"),
    (["SET", "k", "v", "EXAT", "9223372036854776"], "set"),
    (["SETEX", "k", "0", "v"], "setex"),
    (["PSETEX", "k", "9223372036854775807", "v"], "psetex"),
    (["GETEX", "k", "EX", "9223372036854775807"], "getex"),
])
def test_invalid_expire_time_writes_nothing(c, args, name):
    c.execute("SET", "k", "before")
    assert error_of(c, *args) == "ERR invalid expire time in %s" % name
    assert c.execute("GET", "k") == b"before"
    assert c.execute("PTTL", "k") == -1


def test_expire_argument_must_be_an_integer(c):
    assert error_of(c, "SET", "k", "v", "EX", "ten") == "ERR value is not an integer or out of range"
    c.execute("SET", "k", "v")
    assert error_of(c, "GETEX", "k", "PX", "1.5") == "ERR value is not an integer or out of range"
    # A missing key answers before the value is checked.
    assert c.execute("GETEX", "missing", "EX", "notanumber") is None


def test_expiry_options_set_the_ttl(c):
    c.execute("SET", "ex", "v", "EX", "100")
    c.execute("SET", "px", "v", "PX", "100000")
    c.execute("SETEX", "setex", "100", "v")
    c.execute("PSETEX", "psetex", "100000", "v")
    for key in ("ex", "px", "setex", "psetex"):
        assert 90000 < c.execute("PTTL", key) <= 100000, key
    c.execute("SET", "exat", "v", "EXAT", FUTURE_S)
    c.execute("SET", "pxat", "v", "PXAT", FUTURE_S * 1000 + 5)
    now_ms = time.time() * 1000
    assert abs(c.execute("PTTL", "exat") - (FUTURE_S * 1000 - now_ms)) < 60000
    assert abs(c.execute("PTTL", "pxat") - (FUTURE_S * 1000 + 5 - now_ms)) < 60000

    assert c.execute("SET", "ex", "w", "KEEPTTL") == OK
    assert 90000 < c.execute("PTTL", "ex") <= 100000
    assert c.execute("SET", "ex", "w") == OK
    assert c.execute("PTTL", "ex") == -1
    c.execute("SET", "px", "x", "GET", "KEEPTTL")
    assert c.execute("PTTL", "px") > 90000


def test_short_expiry_removes_the_key(c):
    c.execute("SET", "k", "v", "PX", "50")
    wait_until(lambda: c.execute("GET", "k") is None)
    assert c.execute("EXISTS", "k") == 0


def test_getex_options(c):
    assert c.execute("GETEX", "missing", "EX", "10") is None
    c.execute("SET", "k", "v")
    assert c.execute("GETEX", "k") == b"v"
    assert c.execute("PTTL", "k") == -1
    assert c.execute("GETEX", "k", "EX", "100") == b"v"
    assert 90000 < c.execute("PTTL", "k") <= 100000
    assert c.execute("GETEX", "k", "PX", "5000") == b"v"
    assert 4000 < c.execute("PTTL", "k") <= 5000
    assert c.execute("GETEX", "k", "PXAT", FUTURE_S * 1000) == b"v"
    assert c.execute("PTTL", "k") > 10 ** 11
    assert c.execute("GETEX", "k", "PERSIST") == b"v"
    assert c.execute("PTTL", "k") == -1
    assert c.execute("GETEX", "k", "EXAT", "1") == b"v"
    assert c.execute("EXISTS", "k") == 0


def test_getdel(c):
    c.execute("SET", "k", "v", "EX", "100")
    assert c.execute("GETDEL", "k") == b"v"
    assert c.execute("GET", "k") is None
    assert c.execute("GETDEL", "k") is None


def test_counters(c):
    assert c.execute("INCR", "n") == 1
    assert c.execute("INCRBY", "n", "41") == 42
    assert c.execute("DECR", "n") == 41
    assert c.execute("DECRBY", "n", "50") == -9
    assert c.execute("GET", "n") == b"-9"
    c.execute("SET", "t", "10", "EX", "100")
    assert c.execute("INCR", "t") == 11
    assert c.execute("PTTL", "t") > 90000, "a counter keeps its TTL"

    c.execute("SET", "max", "9223372036854775807")
    assert error_of(c, "INCR", "max") == "ERR increment or decrement would overflow"
    assert error_of(c, "DECRBY", "n", "-9223372036854775808") == "ERR increment or decrement would overflow"
    c.execute("SET", "min", "-9223372036854775808")
    assert error_of(c, "DECR", "min") == "ERR increment or decrement would overflow"
    assert c.execute("GET", "max") == b"9223372036854775807"
    for text in (" 1", "1.0", "01", "abc", ""):
        c.execute("SET", "bad", text)
        assert error_of(c, "INCR", "bad") == "ERR value is not an integer or out of range", text
        assert c.execute("GET", "bad") == text.encode()
    assert error_of(c, "INCRBY", "n", "x") == "ERR value is not an integer or out of range"


def test_incrbyfloat(c):
    c.execute("SET", "f", "10.50", "EX", "100")
    assert c.execute("INCRBYFLOAT", "f", "0.1") == b"10.6"
    assert c.execute("GET", "f") == b"10.6"
    assert c.execute("PTTL", "f") > 90000
    assert c.execute("INCRBYFLOAT", "new", "5.0e3") == b"5000"
    assert c.execute("INCRBYFLOAT", "new", "-5000") == b"0"
    assert error_of(c, "INCRBYFLOAT", "f", "abc") == "ERR value is not a valid float"
    c.execute("SET", "s", "text")
    assert error_of(c, "INCRBYFLOAT", "s", "1") == "ERR value is not a valid float"
    assert error_of(c, "INCRBYFLOAT", "f", "inf") == "ERR increment would produce NaN or Infinity"
    assert c.execute("GET", "f") == b"10.6"


def test_append_strlen_and_ranges(c):
    assert c.execute("APPEND", "a", "hello") == 5
    assert c.execute("APPEND", "a", " world") == 11
    assert c.execute("GET", "a") == b"hello world"
    assert c.execute("STRLEN", "a") == 11
    assert c.execute("STRLEN", "missing") == 0
    c.execute("SET", "i", "12345")
    assert c.execute("APPEND", "i", "6") == 6
    assert c.execute("INCR", "i") == 123457

    c.execute("SET", "n", "12345")
    assert c.execute("STRLEN", "n") == 5
    cases = [
        ("a", 0, 4, b"hello"), ("a", -5, -1, b"world"), ("a", 6, 100, b"world"), ("a", -1, -5, b""),
        ("a", 5, 3, b""), ("a", -100, 1, b"he"), ("a", 0, -100, b"h"), ("n", 1, 3, b"234"),
        ("missing", 0, -1, b""),
    ]
    for key, start, end, want in cases:
        assert c.execute("GETRANGE", key, start, end) == want, (key, start, end)
    assert c.execute("SUBSTR", "a", 0, 4) == b"hello"
    assert error_of(c, "GETRANGE", "a", "x", "1") == "ERR value is not an integer or out of range"


def test_setrange(c):
    assert c.execute("SETRANGE", "k", "0", "") == 0
    assert c.execute("EXISTS", "k") == 0
    assert c.execute("SETRANGE", "k", "10", "x") == 11
    assert c.execute("GET", "k") == b"\x00" * 10 + b"x"
    assert c.execute("SETRANGE", "k", "0", "ab") == 11
    assert c.execute("SETRANGE", "k", "3", "") == 11
    assert c.execute("GET", "k") == b"ab" + b"\x00" * 8 + b"x"
    c.execute("SET", "n", "12345")
    assert c.execute("SETRANGE", "n", "1", "xx") == 5
    assert c.execute("GET", "n") == b"1xx45"
    assert error_of(c, "SETRANGE", "k", "-1", "x") == "ERR offset is out of range"
    assert error_of(c, "SETRANGE", "k", "y", "x") == "ERR value is not an integer or out of range"


def test_string_size_limit(start_server):
    srv = start_server(proto_max_bulk_len="1mb")
    c = srv.client()
    limit = 1024 * 1024
    message = "ERR string exceeds maximum allowed size (proto-max-bulk-len)"
    assert c.execute("SETRANGE", "k", str(limit - 1), "x") == limit
    assert error_of(c, "SETRANGE", "k", str(limit), "x") == message
    assert error_of(c, "SETRANGE", "new", "9223372036854775807", "xy") == message
    assert c.execute("EXISTS", "new") == 0
    assert error_of(c, "APPEND", "k", "x") == message
    assert c.execute("STRLEN", "k") == limit


def test_sizes_that_cannot_be_allocated_answer_an_error(c):
    # In range for the limit, but beyond any machine: an error reply, and the server goes on.
    assert c.execute("CONFIG", "SET", "proto-max-bulk-len", "9223372036854775807") == OK
    assert c.execute("SET", "k", "abc") == OK
    for offset in ("9223372036854775806", str(1 << 62), str(1 << 57)):
        for key in ("new", "k"):
            assert error_of(c, "SETRANGE", key, offset, "x").startswith("OOM "), (key, offset)
            assert c.execute("PING") == Status("PONG")
    assert c.execute("EXISTS", "new") == 0
    assert c.execute("GET", "k") == b"abc"


def test_mset_msetnx_mget(c):
    assert c.execute("MSET", "a", "1", "b", "2") == OK
    assert c.execute("MGET", "a", "b", "c") == [b"1", b"2", None]
    assert error_of(c, "MSET", "a", "1", "b") == "ERR wrong number of arguments for MSET"
    assert error_of(c, "MSETNX", "a", "1", "b") == "ERR wrong number of arguments for MSET"
    assert c.execute("MSETNX", "c", "3", "a", "x") == 0
    assert c.execute("MGET", "a", "c") == [b"1", None]
    assert c.execute("MSETNX", "c", "3", "d", "4") == 1
    assert c.execute("MGET", "c", "d") == [b"3", b"4"]
    c.execute("SET", "t", "v", "EX", "100")
    c.execute("MSET", "t", "w")
    assert c.execute("PTTL", "t") == -1


THREAD_CLIENTS = 8
INCRS_PER_CLIENT = 200


def run_clients(srv, work):
    errors = []

    def body(i):
        try:
            with Client(srv.host, srv.port, timeout=30) as cl:
                work(cl, i)
        except Exception as e:  # reported below, in the test's thread
            errors.append(e)

    threads = [threading.Thread(target=body, args=(i,)) for i in range(THREAD_CLIENTS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert not any(t.is_alive() for t in threads), "a client did not finish"
    assert not errors, errors


@pytest.mark.parametrize("async_commands", [False, True], ids=["locked-reads", "async-reads"])
def test_concurrent_clients_on_four_threads(start_server, async_commands):
    srv = start_server(server_threads=4, enable_async_commands=async_commands)

    def incr(cl, i):
        for _ in range(INCRS_PER_CLIENT):
            cl.execute("INCR", "counter")

    run_clients(srv, incr)
    assert srv.client().execute("GET", "counter") == str(THREAD_CLIENTS * INCRS_PER_CLIENT).encode()

    def set_get(cl, i):
        for j in range(INCRS_PER_CLIENT):
            key, value = "k%d" % i, "v%d-%d" % (i, j)
            assert cl.execute("SET", key, value) == OK
            # Reads on a client's own connection see its own writes, snapshot or not.
            assert cl.execute("GET", key) == value.encode()
            assert cl.execute("MGET", key, "counter") == [value.encode(), b"1600"]

    run_clients(srv, set_get)
    last = srv.client().execute("MGET", *["k%d" % i for i in range(THREAD_CLIENTS)])
    assert last == [("v%d-%d" % (i, INCRS_PER_CLIENT - 1)).encode() for i in range(THREAD_CLIENTS)]
