"""The road of one command seen from a client: parsing of inline and multibulk requests,
pipelining, protocol errors and the connection closing after them, the command checks'
errors, and PING, ECHO, TIME, COMMAND, MONITOR and LFENCE, with one and with four server
threads."""

import re
import socket
import time

import pytest

from conftest import wait_for
from qspclient import ConnectionClosedError, ReplyError, Status

THREADS = [1, 4]


@pytest.fixture(params=THREADS, ids=lambda n: "threads%d" % n)
def srv(request, start_server):
    return start_server(server_threads=request.param)


def raw_exchange(srv, data, expect_close=True, timeout=10.0):
    """Sends bytes in one write; returns everything read until the server closes (or, when
    expect_close is False, until the reply stops growing)."""
    with socket.create_connection((srv.host, srv.port), timeout=timeout) as s:
        s.sendall(data)
        got = b""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            s.settimeout(0.5 if not expect_close else deadline - time.monotonic())
            try:
                chunk = s.recv(65536)
            except socket.timeout:
                if expect_close:
                    continue
                return got, False
            if not chunk:
                return got, True
            got += chunk
        pytest.fail("the server neither closed nor stopped replying: %r" % got[:200])


def test_ping_echo_time_lfence(srv):
    c = srv.client()
    assert c.execute("PING") == Status("PONG")
    assert c.execute("ping", "hello") == b"hello"
    assert c.execute("ECHO", b"a\x00b\r\nc") == b"a\x00b\r\nc"
    before = time.time()
    sec, usec = c.execute("TIME")
    assert before - 5 <= int(sec) <= time.time() + 5
    assert 0 <= int(usec) < 1000000
    assert c.execute("LFENCE") == Status("OK")


@pytest.mark.parametrize("args, message", [
    (["nosuch", "a", "b"], "ERR unknown command `nosuch`, with args beginning with: `a`, `b`, "),
    (["get"], "ERR wrong number of arguments for 'get' command"),
    (["ping", "a", "b"], "ERR wrong number of arguments for 'ping' command"),
    (["echo"], "ERR wrong number of arguments for 'echo' command"),
    (["time", "x"], "ERR wrong number of arguments for 'time' command"),
])
def test_unknown_command_and_arity_errors(client, args, message):
    with pytest.raises(ReplyError) as err:
        client.execute(*args)
    assert str(err.value) == message
    assert client.execute("PING") == Status("PONG"), "the client stays usable"


def test_command_reports_every_row(client):
    rows = client.execute("COMMAND")
    assert client.execute("COMMAND", "COUNT") == len(rows)
    names = {row[0] for row in rows}
    assert len(names) == len(rows)
    assert {b"get", b"set", b"ping", b"command", b"monitor", b"lfence"} <= names
    for row in rows:
        assert len(row) == 7
        name, arity, flags, first, last, step, categories = row
        assert isinstance(arity, int) and arity != 0
        assert all(isinstance(f, str) for f in flags)
        assert all(cat.startswith("@") for cat in categories)
    by_name = {row[0]: row for row in rows}
    assert by_name[b"get"] == [b"get", 2, ["readonly", "fast"], 1, 1, 1, ["@read", "@string", "@fast"]]
    assert "admin" in by_name[b"monitor"][2]


def test_command_info_getkeys_and_help(client):
    assert client.execute("COMMAND", "INFO") == []
    assert client.execute("COMMAND", "INFO", "nosuch") == [None]
    info = client.execute("COMMAND", "INFO", "echo", "ECHO")
    assert info[0] == info[1] and info[0][0] == b"echo"
    assert client.execute("COMMAND", "GETKEYS", "mget", "a", "b", "c") == [b"a", b"b", b"c"]
    for args, message in [
        (["nosuch", "k"], "ERR Invalid command specified"),
        (["ping"], "ERR The command has no key arguments"),
        (["get"], "ERR Invalid number of arguments specified for command"),
    ]:
        with pytest.raises(ReplyError) as err:
            client.execute("COMMAND", "GETKEYS", *args)
        assert str(err.value) == message
    help_lines = client.execute("COMMAND", "HELP")
    assert "GETKEYS <full-command>" in help_lines
    with pytest.raises(ReplyError) as err:
        client.execute("COMMAND", "bogus")
    assert "Unknown subcommand or wrong number of arguments for 'bogus'" in str(err.value)


def test_pipelined_requests_in_one_write_answer_in_order(srv):
    c = srv.client()
    p = c.pipeline()
    for i in range(200):
        if i % 3:
            p("ECHO", str(i))
        else:
            p("PING")
    replies = p.execute()
    assert replies == [Status("PONG") if i % 3 == 0 else str(i).encode() for i in range(200)]


def test_inline_requests_with_quotes(srv):
    got, closed = raw_exchange(
        srv, b'PING\r\necho "a b\\x41"\r\nECHO \'single "quoted"\'\nECHO ""\r\n\r\n*0\r\n*-1\r\nPING\r\n',
        expect_close=False)
    assert not closed
    assert got == b'+PONG\r\n$4\r\na bA\r\n$15\r\nsingle "quoted"\r\n$0\r\n\r\n+PONG\r\n'


def test_big_argument_in_several_writes(srv):
    c = srv.client()
    big = bytes(range(256)) * 4096  # 1 MiB
    payload = b"*2\r\n$4\r\nECHO\r\n$%d\r\n" % len(big) + big + b"\r\n*1\r\n$4\r\nPING\r\n"
    for start in range(0, len(payload), 100000):
        c.send_raw(payload[start:start + 100000])
    assert c.read_response() == big
    assert c.read_response() == Status("PONG")


def info_field(c, name):
    for line in c.execute("INFO").decode().splitlines():
        if line.startswith(name + ":"):
            return int(line.split(":", 1)[1])
    pytest.fail("INFO has no field %s" % name)


@pytest.mark.parametrize("header", [b"*1048576\r\n", b"*2\r\n$4\r\nECHO\r\n$536870912\r\n"],
                         ids=["most-arguments", "largest-bulk"])
def test_headers_without_their_data_reserve_little_memory(srv, header):
    c = srv.client()
    info_request = len(b"*1\r\n$4\r\nINFO\r\n")
    received = info_field(c, "total_net_input_bytes")
    conns = []
    try:
        for _ in range(200):
            s = socket.create_connection((srv.host, srv.port), timeout=10)
            conns.append(s)
            s.sendall(header)
        # Every header has been read once the input count holds them (each INFO asked on
        # the way counts its own request too).
        expected = received + len(conns) * len(header)
        deadline = time.monotonic() + 30
        while True:
            expected += info_request
            if info_field(c, "total_net_input_bytes") >= expected:
                break
            assert time.monotonic() < deadline, "the headers were not all read"
            time.sleep(0.01)
        assert info_field(c, "used_memory") < 200 * 1024 * 1024
    finally:
        for s in conns:
            s.close()
    assert c.execute("PING") == Status("PONG")


@pytest.mark.parametrize("data, reply", [
    (b"*1\r\nx\r\n", b"-ERR Protocol error: expected '$', got 'x'\r\n"),
    (b"PING\r\n*1\r\nx\r\n", b"-ERR Protocol error: expected '$', got 'x'\r\n"),
    (b"*abc\r\n", b"-ERR Protocol error: invalid multibulk length\r\n"),
    (b"*1048577\r\n", b"-ERR Protocol error: invalid multibulk length\r\n"),
    (b"*1\r\n$-5\r\n", b"-ERR Protocol error: invalid bulk length\r\n"),
    (b"*1\r\n$536870913\r\n", b"-ERR Protocol error: invalid bulk length\r\n"),
    (b'ECHO "abc\r\n', b"-ERR Protocol error: unbalanced quotes in request\r\n"),
    (b"a" * 65537, b"-ERR Protocol error: too big inline request\r\n"),
    (b"*" + b"1" * 65537, b"-ERR Protocol error: too big mbulk count string\r\n"),
    (b"*1\r\n$" + b"1" * 65537, b"-ERR Protocol error: too big bulk count string\r\n"),
], ids=["no-dollar", "after-ping", "bad-count", "count-too-big", "negative-bulk", "bulk-over-max", "quotes", "inline-too-big",
        "mbulk-line-too-big", "bulk-line-too-big"])
def test_protocol_error_is_answered_then_the_connection_closes(server, data, reply):
    got, closed = raw_exchange(server, data)
    assert got == reply
    assert closed


def test_a_big_argument_never_takes_room_past_the_query_buffer_limit(start_server):
    # Large enough that the allocator's rounding of the room is small beside the limit.
    limit = 8 << 20
    srv = start_server(client_query_buffer_limit=limit)
    # A legal length far past the limit: the buffer grows toward it as the bytes come.
    with socket.create_connection((srv.host, srv.port), timeout=10) as s:
        try:
            s.sendall(b"*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$100000000\r\n" + b"x" * (3 * limit))
            assert s.recv(1) == b""
        except (BrokenPipeError, ConnectionResetError):
            pass  # closed with the bytes unread
    line = wait_for(lambda: [l for l in srv.log().splitlines() if "reached max query buffer length" in l],
                    what="the close logged")[0]
    fields = dict(re.findall(r"(qbuf(?:-free)?)=(\d+)", line))
    # The room taken is the limit plus one read, rounded up by the allocator; not twice it.
    assert int(fields["qbuf"]) + int(fields["qbuf-free"]) < limit * 3 // 2, line


def test_quit_answers_ok_and_closes(client):
    client.send_raw(b"QUIT\r\nPING\r\n")
    assert client.read_response() == Status("OK")
    with pytest.raises(ConnectionClosedError):
        client.read_response()


def test_monitor_shows_commands_from_clients_on_every_thread(start_server):
    srv = start_server(server_threads=4)
    mon = srv.client()
    assert mon.execute("MONITOR") == Status("OK")
    mon.send_command("MONITOR")  # a second MONITOR gets no reply at all
    others = [srv.client() for _ in range(6)]
    for i, c in enumerate(others):
        assert c.execute("ECHO", "from %d" % i) == ("from %d" % i).encode()
        c.execute("COMMAND", "COUNT")
    assert others[0].execute("ECHO", b'q"uote\n') == b'q"uote\n'
    lines = [mon.read_response() for _ in range(len(others) * 2 + 1)]
    pattern = re.compile(r'^\d+\.\d{6} \[0 127\.0\.0\.1:\d+\] (.*)$')
    shown = []
    for line in lines:
        m = pattern.match(line)
        assert m, line
        shown.append(m.group(1))
    expected = []
    for i in range(len(others)):
        expected += ['"ECHO" "from %d"' % i, '"COMMAND" "COUNT"']
    expected.append(r'"ECHO" "q\"uote\n"')
    assert shown == expected
    assert not mon.has_pending_data(), "MONITOR itself is an admin command and is not shown"


def test_monitor_lines_name_the_database_the_command_ran_in(start_server):
    srv = start_server(server_threads=2, min_clients_per_thread=1)
    mon, c = srv.client(), srv.client()
    assert mon.execute("MONITOR") == Status("OK")
    assert c.execute("SELECT", "3") == Status("OK")
    assert c.execute("SET", "k", "v") == Status("OK")
    lines = [mon.read_response() for _ in range(2)]
    assert lines[0].endswith('"SELECT" "3"'), lines[0]
    assert re.match(r'^\d+\.\d{6} \[3 127\.0\.0\.1:\d+\] "SET" "k" "v"$', lines[1]), lines[1]


def test_clients_spread_over_threads_all_get_their_replies(start_server):
    srv = start_server(server_threads=4)
    clients = [srv.client() for _ in range(16)]
    for i, c in enumerate(clients):
        p = c.pipeline()
        for j in range(50):
            p("ECHO", "%d-%d" % (i, j))
        c.send_raw(b"".join(p.commands))
    for i, c in enumerate(clients):
        assert [c.read_response() for _ in range(50)] == [("%d-%d" % (i, j)).encode() for j in range(50)]
