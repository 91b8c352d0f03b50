"""Self-tests of the integration harness: the protocol client against a scripted fake
server, the server fixture against a stand-in program, and the tamzo-server binary's
--version and --help."""

import collections
import math
import os
import random
import re
import socket
import subprocess
import threading

import pytest

from conftest import ServerStartError, TamzoServer, server_binary
from qspclient import (INCOMPLETE, BigNumber, Client, ConnectionClosedError, ProtocolError, Push, ReplyError, ReplyParser,
                       SetReply, Status, Verbatim, encode_command)

HERE = os.path.dirname(os.path.abspath(__file__))


def same(got, want):
    """Equal in value and in reply type, recursively (True is not 1, +OK is not $2 OK)."""
    if type(got) is not type(want):
        return False
    if isinstance(want, float) and math.isnan(want):
        return math.isnan(got)
    if isinstance(want, Verbatim) and got.format != want.format:
        return False
    if isinstance(want, list):
        return len(got) == len(want) and all(same(g, w) for g, w in zip(got, want))
    if isinstance(want, dict):
        return list(got.keys()) == list(want.keys()) and all(same(got[k], want[k]) for k in want)
    return got == want


# (name, wire bytes, parsed value). QSP2 forms first, then the QSP3-only ones.
REPLIES = [
    ("status", b"+OK\r\n", Status("OK")),
    ("error", b"-ERR unknown command 'foo'\r\n", ReplyError("ERR unknown command 'foo'")),
    ("integer", b":-9223372036854775808\r\n", -9223372036854775808),
    ("bulk", b"$5\r\nhello\r\n", b"hello"),
    ("empty bulk", b"$0\r\n\r\n", b""),
    ("binary bulk", b"$6\r\na\r\n\x00\xffb\r\n", b"a\r\n\x00\xffb"),
    ("null bulk", b"$-1\r\n", None),
    ("empty array", b"*0\r\n", []),
    ("null array", b"*-1\r\n", None),
    ("qsp2 map as flat array", b"*4\r\n$1\r\na\r\n:1\r\n$1\r\nb\r\n:2\r\n", [b"a", 1, b"b", 2]),
    ("error inside array", b"*2\r\n+QUEUED\r\n-WRONGTYPE bad kind\r\n", [Status("QUEUED"), ReplyError("WRONGTYPE bad kind")]),
    ("null", b"_\r\n", None),
    ("double", b",3.25\r\n", 3.25),
    ("double exponent", b",-1.5e+300\r\n", -1.5e300),
    ("double inf", b",inf\r\n", math.inf),
    ("double -inf", b",-inf\r\n", -math.inf),
    ("double nan", b",nan\r\n", math.nan),
    ("true", b"#t\r\n", True),
    ("false", b"#f\r\n", False),
    ("big number", b"(-3492890328409238509324850943850943825024385\r\n",
     BigNumber(-3492890328409238509324850943850943825024385)),
    ("verbatim", b"=9\r\ntxt:hello\r\n", Verbatim(b"hello", "txt")),
    ("verbatim padded format", b"=8\r\nmd :# hi\r\n", Verbatim(b"# hi", "md ")),
    ("map", b"%2\r\n+a\r\n:1\r\n$1\r\nb\r\n_\r\n", {Status("a"): 1, b"b": None}),
    ("set", b"~3\r\n:1\r\n$1\r\nx\r\n#f\r\n", SetReply([1, b"x", False])),
    ("push", b">3\r\n$7\r\nmessage\r\n$2\r\nch\r\n$2\r\nhi\r\n", Push([b"message", b"ch", b"hi"])),
    ("blob error", b"!21\r\nSYNTAX invalid syntax\r\n", ReplyError("SYNTAX invalid syntax")),
    ("nested", b"*3\r\n*2\r\n:1\r\n*1\r\n$1\r\nx\r\n%1\r\n$1\r\nk\r\n~1\r\n#t\r\n*-1\r\n",
     [[1, [b"x"]], {b"k": SetReply([True])}, None]),
    ("map with aggregate key", b"%1\r\n*2\r\n:1\r\n:2\r\n+v\r\n", {(1, 2): Status("v")}),
]

ALL_WIRE = b"".join(wire for _, wire, _ in REPLIES)


class FakeServer:
    """A scripted peer on a loopback port (or a Unix socket). For each request it receives it
    sends the next scripted reply; CLOSE closes the connection instead. Requests are
    recorded as parsed lists. With `wait_for=n` nothing is sent before n requests arrived."""

    CLOSE = object()

    def __init__(self, script, chunk=None, wait_for=0, unix_path=None):
        self.script = list(script)
        self.chunk = chunk
        self.wait_for = wait_for
        self.requests = []
        if unix_path:
            self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            self.listener.bind(unix_path)
            self.address = unix_path
        else:
            self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            self.listener.bind(("127.0.0.1", 0))
            self.address = self.listener.getsockname()
        self.listener.listen(1)
        self.error = None
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    @property
    def port(self):
        return self.address[1]

    def _send(self, conn, data):
        if self.chunk is None:
            conn.sendall(data)
            return
        for i in range(0, len(data), self.chunk):
            conn.sendall(data[i:i + self.chunk])

    def _run(self):
        try:
            conn, _ = self.listener.accept()
            with conn:
                if conn.family == socket.AF_INET:
                    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                parser = ReplyParser()
                pending = collections.deque(self.script)
                sent = 0
                while pending:
                    request = parser.get()
                    if request is INCOMPLETE:
                        data = conn.recv(65536)
                        if not data:
                            return
                        parser.feed(data)
                        continue
                    self.requests.append(request)
                    if len(self.requests) < self.wait_for:
                        continue
                    # One reply for every request received so far.
                    while pending and sent < len(self.requests):
                        reply = pending.popleft()
                        sent += 1
                        if reply is FakeServer.CLOSE:
                            return
                        self._send(conn, reply)
                # Hold the connection open until the client is done with it.
                while conn.recv(65536):
                    pass
        except OSError as e:
            self.error = e
        finally:
            self.listener.close()

    def close(self):
        try:
            # Wakes a thread still blocked in accept().
            self.listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.listener.close()
        self.thread.join(timeout=10)


@pytest.fixture
def fake_server():
    servers = []

    def make(*args, **kwargs):
        srv = FakeServer(*args, **kwargs)
        servers.append(srv)
        return srv

    yield make
    for srv in servers:
        srv.close()


def test_every_reply_type_of_both_versions_parses_to_its_value(fake_server):
    srv = fake_server([wire for _, wire, _ in REPLIES])
    with Client(port=srv.port, timeout=10) as c:
        for name, _, want in REPLIES:
            c.send_command("PING")
            got = c.read_reply()
            assert same(got, want), "%s: got %r, want %r" % (name, got, want)
    assert all(r == [b"PING"] for r in srv.requests)


def test_reply_split_at_every_byte_boundary_parses_the_same():
    parser = ReplyParser()
    got = []
    for i in range(len(ALL_WIRE)):
        parser.feed(ALL_WIRE[i:i + 1])
        while True:
            value = parser.get()
            if value is INCOMPLETE:
                break
            got.append(value)
    assert len(got) == len(REPLIES)
    for value, (name, _, want) in zip(got, REPLIES):
        assert same(value, want), name
    assert parser.buffered() == 0


def test_replies_sent_in_many_small_writes(fake_server):
    srv = fake_server([ALL_WIRE], chunk=3)
    with Client(port=srv.port) as c:
        c.send_command("PING")
        for name, _, want in REPLIES:
            got = c.read_reply()
            assert same(got, want), name


def test_large_binary_bulk_reply(fake_server):
    payload = random.Random(1).randbytes(5 * 1024 * 1024) + b"\r\n$-1\r\n"
    srv = fake_server([b"$%d\r\n%s\r\n" % (len(payload), payload)], chunk=65536)
    with Client(port=srv.port) as c:
        assert c.execute("GET", "big") == payload


def test_attributes_are_recorded_and_the_annotated_value_returned(fake_server):
    srv = fake_server([b"|1\r\n+key-popularity\r\n%1\r\n$1\r\na\r\n,0.5\r\n*2\r\n:2\r\n|1\r\n+ttl\r\n:9\r\n:3\r\n"])
    with Client(port=srv.port) as c:
        assert same(c.execute("GET", "a"), [2, 3])
        assert c.last_attributes == [{"key-popularity": {b"a": 0.5}}, {"ttl": 9}]


def test_error_reply_raises_with_its_message_and_code(fake_server):
    srv = fake_server([b"-WRONGTYPE Operation against a key holding the wrong kind of value\r\n", b"-plain\r\n"])
    with Client(port=srv.port) as c:
        with pytest.raises(ReplyError) as info:
            c.execute("LPUSH", "k", "v")
        assert info.value.code == "WRONGTYPE"
        assert info.value.message == "WRONGTYPE Operation against a key holding the wrong kind of value"
        with pytest.raises(ReplyError) as info:
            c.execute("X")
        assert info.value.message == "plain"


def test_push_before_a_reply_is_queued_not_returned(fake_server):
    srv = fake_server([b">2\r\n$10\r\ninvalidate\r\n*1\r\n$3\r\nkey\r\n+OK\r\n", b">1\r\n+late\r\n"])
    with Client(port=srv.port) as c:
        assert same(c.execute("SET", "key", "v"), Status("OK"))
        assert same(c.next_push(), Push([b"invalidate", [b"key"]]))
        c.send_command("PING")
        assert same(c.next_push(), Push([Status("late")]))


def test_requests_are_binary_safe_multibulk(fake_server):
    srv = fake_server([b"+OK\r\n"])
    with Client(port=srv.port) as c:
        c.execute("SET", b"k\x00\r\n", 12, "v\u00e4", 1.5)
    assert srv.requests == [[b"SET", b"k\x00\r\n", b"12", "v\u00e4".encode(), b"1.5"]]
    assert encode_command("GET", b"") == b"*2\r\n$3\r\nGET\r\n$0\r\n\r\n"
    with pytest.raises(TypeError):
        encode_command("SET", "k", None)


def test_pipeline_sends_every_command_before_reading(fake_server):
    # The fake answers nothing until all three requests are in, so a client that waited
    # for each reply before sending the next would time out here.
    srv = fake_server([b"+OK\r\n", b"-ERR no\r\n", b":7\r\n"], wait_for=3)
    with Client(port=srv.port, timeout=10) as c:
        p = c.pipeline()
        p("SET", "a", 1)("BAD")("INCR", "n")
        got = p.execute()
    assert same(got, [Status("OK"), ReplyError("ERR no"), 7])
    assert srv.requests == [[b"SET", b"a", b"1"], [b"BAD"], [b"INCR", b"n"]]


def test_closed_connection_raises_a_clear_error(fake_server):
    srv = fake_server([FakeServer.CLOSE])
    with Client(port=srv.port) as c:
        with pytest.raises(ConnectionClosedError, match="closed by the server"):
            c.execute("PING")


def test_connection_closed_in_the_middle_of_a_reply(fake_server):
    srv = fake_server([b"$10\r\nabc", FakeServer.CLOSE])
    with Client(port=srv.port) as c:
        c.send_command("GET", "k")
        c.send_command("GET", "k")
        with pytest.raises(ConnectionClosedError, match="middle of a reply"):
            c.read_reply()


@pytest.mark.parametrize("wire", [b"?what\r\n", b"$3\r\nabcXY", b":12x\r\n", b"#x\r\n", b"=2\r\nab\r\n", b"*-2\r\n"])
def test_malformed_replies_raise_protocol_error(wire):
    parser = ReplyParser()
    parser.feed(wire)
    with pytest.raises(ProtocolError):
        parser.get()


def test_client_over_unix_socket(fake_server, tmp_path):
    path = str(tmp_path / "s.sock")
    fake_server([b"+PONG\r\n"], unix_path=path)
    with Client(unix_socket=path) as c:
        assert same(c.execute("PING"), Status("PONG"))


# A stand-in for tamzo-server that speaks just enough to exercise the server fixture:
# it answers PING (LOADING for the first --loading-pings probes), logs to --logfile and
# ends with status 0 on SIGTERM unless --ignore-term is set. --report-race writes a
# thread-sanitizer report's first lines to standard error, as the sanitized server does.
STAND_IN = r'''#!/usr/bin/python3
import os, signal, socket, sys, threading
sys.path.insert(0, %(here)r)
from qspclient import ReplyParser, encode_command
args = sys.argv[1:]
if args and not args[0].startswith("--"):
    args.pop(0)  # the config file
opts = {}
while args:
    name = args.pop(0)[2:]
    opts[name] = args.pop(0)
if "exit-early" in opts:
    sys.stderr.write("fatal: bad configuration\n")
    sys.exit(int(opts["exit-early"]))
log = open(opts["logfile"], "a", buffering=1)
log.write("args %%s\n" %% sorted(opts.items()))
if opts.get("report-race") == "yes":
    sys.stderr.write("==================\nWARNING: ThreadSanitizer: data race (pid=%%d)\n" %% os.getpid())
    sys.stderr.flush()
if opts.get("ignore-term") != "yes":
    # Waited for by a thread with the signal blocked: a Python handler runs only between
    # bytecodes, so a SIGTERM that lands just before accept() would wait for a connection.
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM})
    def term():
        signal.sigwait({signal.SIGTERM})
        log.write("bye\n")
        os._exit(0)
    threading.Thread(target=term, daemon=True).start()
else:
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
loading = int(opts.get("loading-pings", "0"))
lsock = socket.socket()
lsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
lsock.bind((opts["bind"], int(opts["port"])))
lsock.listen(16)
log.write("Ready to accept connections\n")
while True:
    conn, _ = lsock.accept()
    parser = ReplyParser()
    while True:
        req = parser.get()
        if not isinstance(req, list):
            data = conn.recv(4096)
            if not data:
                break
            parser.feed(data)
            continue
        if loading > 0:
            loading -= 1
            conn.sendall(b"-LOADING loading the dataset in memory\r\n")
        else:
            conn.sendall(b"+PONG\r\n")
    conn.close()
'''


@pytest.fixture
def stand_in(tmp_path):
    path = tmp_path / "fake-tamzo-server"
    path.write_text(STAND_IN % {"here": HERE})
    path.chmod(0o755)
    servers = []

    def start(config_file=None, **directives):
        srv = TamzoServer(str(path), directives, config_file=config_file, start_timeout=20)
        servers.append(srv)
        return srv.start()

    yield start
    for srv in servers:
        srv.stop()
        srv.cleanup()


def test_server_fixture_starts_waits_for_ping_and_stops_with_sigterm(stand_in):
    srv = stand_in(loading_pings=3, maxmemory="1mb")
    cmd = srv.command_line()
    for opt, val in [("--port", str(srv.port)), ("--dir", srv.dir), ("--logfile", srv.logfile),
                     ("--bind", "127.0.0.1"), ("--loading-pings", "3"), ("--maxmemory", "1mb")]:
        assert cmd[cmd.index(opt) + 1] == val
    # Readiness meant a PONG, not one of the LOADING answers.
    assert same(srv.client().execute("PING"), Status("PONG"))
    srv.stop()
    assert srv.returncode == 0 and srv.exit_problem() is None
    assert "bye" in srv.log()


def test_server_fixture_reports_a_server_that_exits_at_start(stand_in):
    with pytest.raises(ServerStartError, match=r"(?s)status 3 before answering PING.*fatal: bad configuration"):
        stand_in(exit_early=3)


def test_server_fixture_kills_a_server_that_ignores_sigterm(stand_in):
    srv = stand_in(ignore_term=True)
    srv.stop_timeout = 0.5
    srv.stop()
    assert srv.killed and srv.returncode == -9
    assert "killed" in srv.exit_problem()


def test_server_fixture_fails_a_server_that_wrote_a_sanitizer_report(stand_in):
    # The sanitized server keeps its exit status at 0 when it ends on SIGTERM.
    srv = stand_in(report_race=True)
    srv.check_exit = False  # a report counts even then
    srv.stop()
    assert srv.returncode == 0
    assert "thread-sanitizer report" in srv.exit_problem()


def test_default_directives_apply_unless_the_test_sets_them(stand_in, monkeypatch):
    monkeypatch.setenv("TAMZO_TEST_DIRECTIVES", "server-threads=4 enable-async-commands=yes hz=50")
    srv = stand_in(hz=10, config_file="# server-threads 2\nenable-async-commands no\n")
    cmd = srv.command_line()
    assert cmd[cmd.index("--server-threads") + 1] == "4"  # a comment sets nothing
    assert cmd[cmd.index("--hz") + 1] == "10"
    assert "--enable-async-commands" not in cmd


def test_malformed_default_directives_are_refused(monkeypatch):
    monkeypatch.setenv("TAMZO_TEST_DIRECTIVES", "server-threads 4")
    with pytest.raises(ValueError, match="not name=value"):
        TamzoServer("/bin/false", {})


def test_version_prints_the_build_identity():
    for flag in ("--version", "-v"):
        out = subprocess.run([server_binary(), flag], capture_output=True, timeout=30)
        assert out.returncode == 0
        assert re.fullmatch(rb"Tamzo server v=255\.255\.255 sha=[0-9a-f]{8}:[01] malloc=jemalloc-5\.2\.1 "
                            rb"bits=64 build=[0-9a-f]+\n", out.stdout), out.stdout


USAGE = b"""Usage: ./tamzo-server [/path/to/tamzo.conf] [options] [-]
       ./tamzo-server - (read config from stdin)
       ./tamzo-server -v or --version
       ./tamzo-server -h or --help
       ./tamzo-server --test-memory <megabytes>

Examples:
       ./tamzo-server (run the server with default conf)
       ./tamzo-server /etc/tamzo/6379.conf
       ./tamzo-server --port 7777
       ./tamzo-server --port 7777 --replicaof 127.0.0.1 8888
       ./tamzo-server /etc/mytamzo.conf --loglevel verbose -
       ./tamzo-server /etc/mytamzo.conf --loglevel verbose

Sentinel mode:
       ./tamzo-server /etc/sentinel.conf --sentinel
"""


def test_help_prints_usage_to_stderr_and_exits_1():
    for flag in ("--help", "-h"):
        out = subprocess.run([server_binary(), flag], capture_output=True, timeout=30)
        assert out.returncode == 1
        assert out.stdout == b""
        assert out.stderr == USAGE
