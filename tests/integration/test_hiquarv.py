"""The client library against scripted fake servers: blocking commands, pipelining,
time-outs, closed connections, Unix sockets, and asynchronous contexts with
publish/subscribe on a poll loop."""

import contextlib
import os
import socket
import threading
import time

import pytest

from hiquarv_fake import FakeServer, answer_each, driver_path, run_driver

pytestmark = pytest.mark.skipif(driver_path() is None,
                                reason="hiquarv-driver not found: build the hiquarv-driver target "
                                       "or set HIQUARV_DRIVER")

HUGE = b"x" * (3 << 20)
NESTED_DEPTH = 2000


def tcp(server, *extra):
    return " ".join(["connect", "tcp", "127.0.0.1", str(server.port), *map(str, extra)])


@pytest.mark.parametrize("wire,printed", [
    (b"+PONG\r\n", '+"PONG"'),
    (b"-ERR wrong kind\r\n", '-"ERR wrong kind"'),
    (b":-42\r\n", ":-42"),
    (b"$-1\r\n", "nil"),
    (b"$3\r\na\x00b\r\n", '$"a\\x00b"'),
    (b"*3\r\n$1\r\na\r\n*1\r\n:1\r\n*-1\r\n", '*[$"a",*[:1],nil]'),
    (b"%1\r\n+k\r\n,3.0\r\n", '%[+"k",,3.0]'),
    (b"~2\r\n#t\r\n_\r\n", "~[#t,nil]"),
    (b"=8\r\ntxt:abcd\r\n", '=txt:"abcd"'),
])
def test_blocking_command_gets_each_reply_kind(wire, printed):
    with FakeServer(answer_each([wire])) as s:
        assert run_driver([tcp(s), "command GET key"]) == ["connected", printed]
        assert s.requests == [[b"GET", b"key"]]


def test_huge_and_deeply_nested_replies_arrive_whole():
    nested = b"*1\r\n" * NESTED_DEPTH + b":7\r\n"
    with FakeServer(answer_each([b"$%d\r\n" % len(HUGE) + HUGE + b"\r\n", nested])) as s:
        out = run_driver([tcp(s), "command GET big", "command GET deep"])
        assert out[0] == "connected"
        assert out[1] == '$"' + "x" * len(HUGE) + '"'
        assert out[2] == "*[" * NESTED_DEPTH + ":7" + "]" * NESTED_DEPTH


def test_slow_reply_in_pieces():
    def handler(conn, server):
        conn.read_request()
        for piece in (b"*2\r\n$5", b"\r\nhel", b"lo\r\n:", b"1\r\n"):
            conn.send(piece)
            time.sleep(0.05)
        conn.read_request()
    with FakeServer(handler) as s:
        assert run_driver([tcp(s), "command GET k"]) == ["connected", '*[$"hello",:1]']


def test_pipelined_appends_are_answered_in_order():
    with FakeServer(answer_each([b"+first\r\n", b"+second\r\n"])) as s:
        out = run_driver([tcp(s), "append SET a 1", "append GET a", "getreply", "getreply"])
        assert out == ["connected", "appended", "appended", '+"first"', '+"second"']
        assert s.requests == [[b"SET", b"a", b"1"], [b"GET", b"a"]]


def test_command_timeout_on_silent_server():
    with FakeServer(answer_each([None])) as s:
        start = time.monotonic()
        out = run_driver([tcp(s), "timeout 300", "command PING"])
        elapsed = time.monotonic() - start
        assert out == ["connected", "ok", "error 1 Resource temporarily unavailable"]
        assert elapsed < 10


def test_closed_connection_fails_until_reconnect():
    def handler(conn, server):
        if server.connections == 1:
            conn.read_request()
            return  # close without answering
        answer_each([b"+back\r\n"])(conn, server)
    with FakeServer(handler) as s:
        out = run_driver([tcp(s), "command PING", "command PING", "reconnect", "command PING"])
        assert out == ["connected", "error 3 Server closed the connection",
                       "error 3 Server closed the connection", "connected", '+"back"']


def test_protocol_error_is_reported():
    with FakeServer(answer_each([b"?what\r\n"])) as s:
        assert run_driver([tcp(s), "command PING"]) == [
            "connected", 'error 4 Protocol error, got "?" as reply type byte']


@contextlib.contextmanager
def refusing_port():
    """A loopback port that refuses connections: bound but not listening, so that no other
    process can take it and listen on it while the test dials it."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        yield s.getsockname()[1]


def test_refused_connect_and_keepalive():
    with refusing_port() as port:
        out = run_driver([f"connect tcp 127.0.0.1 {port} 1000"])
    assert out == [f"error 1 {os.strerror(111)}"]
    with FakeServer(answer_each([b"+PONG\r\n"])) as s:
        assert run_driver([tcp(s), "keepalive", "command PING"]) == ["connected", "ok", '+"PONG"']


def test_unix_socket_and_overlong_path(tmp_path):
    path = str(tmp_path / "s.sock")
    with FakeServer(answer_each([b"+unix\r\n"]), unix_path=path) as s:
        assert run_driver([f"connect unix {path}", "command PING"]) == ["connected", '+"unix"']
    long_path = "/tmp/" + "p" * 115
    assert run_driver([f"connect unix {long_path}"]) == [f"error 1 {os.strerror(36)}"]


def test_async_commands_and_graceful_disconnect():
    with FakeServer(answer_each([b"+PONG\r\n", b"$1\r\nv\r\n"])) as s:
        out = run_driver([f"async tcp 127.0.0.1 {s.port}", "acommand PING", "acommand GET k", "run 3 5000",
                          "adisconnect", "run 1 5000"])
        assert out == ["queued 1", "queued 2", "connected", 'reply 1 +"PONG"', 'reply 2 $"v"', "ran",
                       "disconnected", "ran"]


def test_async_publish_subscribe_delivery():
    def handler(conn, server):
        req = conn.read_request()
        server.requests.append(req)
        for i, ch in enumerate((b"ch1", b"ch2"), 1):
            conn.send(b"*3\r\n$9\r\nsubscribe\r\n$3\r\n%s\r\n:%d\r\n" % (ch, i))
        for ch, msg in ((b"ch2", b"hello"), (b"ch1", b"world"), (b"nobody", b"dropped")):
            conn.send(b"*3\r\n$7\r\nmessage\r\n$%d\r\n%s\r\n$%d\r\n%s\r\n" % (len(ch), ch, len(msg), msg))
        conn.send(b">2\r\n$10\r\ninvalidate\r\n*1\r\n$1\r\nk\r\n")
        conn.read_request()
    with FakeServer(handler) as s:
        out = run_driver([f"async tcp 127.0.0.1 {s.port}", "acommand SUBSCRIBE ch1 ch2", "run 6 5000"])
        assert out[:8] == ["queued 1", "connected",
                           'reply 1 *[$"subscribe",$"ch1",:1]', 'reply 1 *[$"subscribe",$"ch2",:2]',
                           'reply 1 *[$"message",$"ch2",$"hello"]', 'reply 1 *[$"message",$"ch1",$"world"]',
                           'push >[$"invalidate",*[$"k"]]', "ran"]
        # Freeing the context at exit tells each subscription's callback, then disconnects.
        assert out[8:] == ["reply 1 (null)", "reply 1 (null)", "disconnected"]
        assert s.requests == [[b"SUBSCRIBE", b"ch1", b"ch2"]]


def test_async_timeout_fails_pending_callbacks():
    with FakeServer(answer_each([None])) as s:
        out = run_driver([f"async tcp 127.0.0.1 {s.port}", "atimeout 200", "acommand PING", "run 3 5000"])
        assert out == ["ok", "queued 1", "connected", "reply 1 (null)", "disconnected with Timeout", "ran"]


def test_async_server_close_ends_connection():
    def handler(conn, server):
        conn.read_request()
    with FakeServer(handler) as s:
        out = run_driver([f"async tcp 127.0.0.1 {s.port}", "acommand PING", "run 3 5000", "acommand PING"])
        assert out == ["queued 1", "connected", "reply 1 (null)",
                       "disconnected with Server closed the connection", "ran", "refused"]


def test_async_unix_socket(tmp_path):
    path = str(tmp_path / "a.sock")
    with FakeServer(answer_each([b":5\r\n"]), unix_path=path) as s:
        out = run_driver([f"async unix {path}", "acommand INCR k", "run 2 5000"])
        assert out == ["queued 1", "connected", "reply 1 :5", "ran", "disconnected"]


def test_against_real_server(server):
    out = run_driver([f"connect tcp 127.0.0.1 {server.port}", "command PING"])
    assert out == ["connected", '+"PONG"']


def test_async_connect_refused_is_reported():
    with refusing_port() as port:
        out = run_driver([f"async tcp 127.0.0.1 {port}", "run 1 5000"])
    # Refused at once (error at creation) or on the first event (connect callback).
    assert out[0] in (f"error 1 {os.strerror(111)}", f"connect failed {os.strerror(111)}"), out
