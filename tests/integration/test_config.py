"""Settings seen from a client: CONFIG GET, SET, RESETSTAT, REWRITE and HELP, starting from a
configuration file with command-line options, and the fatal report of a bad file."""

import errno
import os
import resource
import signal
import socket
import stat
import subprocess
import sys
import threading
import time

import pytest

import stallprobe
from conftest import (REPO, default_directives, fd_links, free_port, server_binary, stop_process, tcp_socket_rows,
                      wait_for)
from qspclient import Client, ReplyError, Status
from stallprobe import Prober

THREADS = [1, 4]


@pytest.fixture(params=THREADS, ids=lambda n: "threads%d" % n)
def srv(request, start_server):
    return start_server(server_threads=request.param)


def config_get(c, pattern):
    reply = c.execute("CONFIG", "GET", pattern)
    assert len(reply) % 2 == 0
    return reply


def get_one(c, name):
    reply = config_get(c, name)
    assert len(reply) == 2 and reply[0] == name.encode(), reply
    return reply[1]


def wait_until(condition, timeout=10.0, what="condition"):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            pytest.fail("timed out waiting for " + what)
        time.sleep(0.02)


def accepts(host, port):
    try:
        with Client(host, port, timeout=2.0) as c:
            return c.execute("PING") == Status("PONG")
    except (OSError, TimeoutError):
        return False


def test_get_star_holds_every_row_alias_and_special_setting(srv):
    c = srv.client()
    reply = config_get(c, "*")
    pairs = dict(zip(reply[0::2], reply[1::2]))
    assert len(pairs) == len(reply) // 2, "a name was reported twice"
    assert pairs[b"port"] == str(srv.port).encode()
    assert pairs[b"slave-read-only"] == pairs[b"replica-read-only"] == b"yes"
    assert pairs[b"sanitize-dump-payload"] == b"clients"
    assert pairs[b"bind"] == b"127.0.0.1"
    assert os.path.realpath(pairs[b"dir"].decode()) == os.path.realpath(srv.dir)
    assert pairs[b"save"] == b"3600 1 300 100 60 10000"
    assert pairs[b"client-output-buffer-limit"] == \
        b"normal 0 0 0 slave 268435456 67108864 60 pubsub 33554432 8388608 60"
    assert pairs[b"oom-score-adj-values"] == b"0 200 800"
    assert pairs[b"tls-allowlist"] == []
    # One name for the master setting, the first the pattern matches.
    assert pairs[b"slaveof"] == b""
    assert b"replicaof" not in pairs


@pytest.mark.parametrize("pattern, expected", [
    ("slave-read-only", [b"slave-read-only", b"yes"]),
    ("REPLICAOF", [b"replicaof", b""]),
    ("oom-score-adj-VALUES", []),  # the one special name matched with case
    ("maxmemory-p?licy", [b"maxmemory-policy", b"noeviction"]),
    ("nosuch*", []),
])
def test_get_matches_names_and_aliases_by_glob(server, pattern, expected):
    assert server.client().execute("CONFIG", "GET", pattern) == expected


def test_get_with_a_long_pattern_stalls_nobody(srv):
    # The set was read again for every byte tried against it, for every name: many
    # seconds under the global lock. Now the pattern is read once per command.
    c = srv.client(timeout=stallprobe.TIMEOUT)
    pattern = b"*[" + b"x" * (4 * 1024 * 1024) + b"s]"
    with Prober(srv, "PING") as prober:
        reply = config_get(c, pattern)
    prober.check()
    assert reply == config_get(c, "*[xs]")
    assert b"databases" in reply[::2] and b"save" not in reply[::2]


@pytest.mark.parametrize("name, value, shown", [
    ("maxmemory", "1gb", b"1073741824"),
    ("appendfsync", "ALWAYS", b"always"),
    ("hz", "0", b"1"),
    ("hz", "1000", b"500"),
    ("slave-read-only", "no", b"no"),
    ("ignore-warnings", "", b""),
    ("maxclients", "100", b"100"),
    ("save", "900 1 300 10", b"900 1 300 10"),
    ("save", "", b""),
    ("client-output-buffer-limit", "normal 1mb 2mb 3 pubsub 0 0 0",
     b"normal 1048576 2097152 3 slave 268435456 67108864 60 pubsub 0 0 0"),
    # Seconds past 32 bits are kept whole.
    ("client-output-buffer-limit", "pubsub 0 0 3221225472",
     b"normal 0 0 0 slave 268435456 67108864 60 pubsub 0 0 3221225472"),
    ("notify-keyspace-events", "KEA", b"AKE"),
    ("oom-score-adj-values", "10 20 30", b"10 20 30"),
    ("watchdog-period", "0", b"0"),
])
def test_set_is_read_back_by_get(server, name, value, shown):
    c = server.client()
    assert c.execute("CONFIG", "SET", name, value) == Status("OK")
    assert get_one(c, name) == shown


def test_watchdog_period_does_not_end_the_server(server):
    # The period was armed as a real timer whose signal nothing handled: the first cron run
    # after the set ended the process.
    c = server.client()
    assert c.execute("CONFIG", "SET", "hz", "100") == Status("OK")
    assert c.execute("CONFIG", "SET", "watchdog-period", "1") == Status("OK")
    deadline = time.monotonic() + 0.5  # fifty cron runs at hz 100
    while time.monotonic() < deadline:
        assert c.execute("PING") == Status("PONG")
    assert server.process.poll() is None


@pytest.mark.parametrize("name, value, message, unchanged", [
    ("maxclients", "-1", "ERR Invalid argument '-1' for CONFIG SET 'maxclients' - "
     "argument must be between 1 and 4294967295 inclusive", b"10000"),
    ("maxmemory", "-1", "ERR Invalid argument '-1' for CONFIG SET 'maxmemory' - argument must be a memory value",
     b"0"),
    ("Port", "abc", "ERR Invalid argument 'abc' for CONFIG SET 'Port' - "
     "argument couldn't be parsed into an integer", None),
    ("appendfsync", "sometimes", "ERR Invalid argument 'sometimes' for CONFIG SET 'appendfsync' - "
     "argument must be one of the following: everysec, always, no", b"everysec"),
    ("dbfilename", "a/b", "ERR Invalid argument 'a/b' for CONFIG SET 'dbfilename' - "
     "dbfilename can't be a path, just a filename", b"dump.qdb"),
    ("daemonize", "yes", "ERR Unsupported CONFIG parameter: daemonize", b"no"),
    ("nosuch", "1", "ERR Unsupported CONFIG parameter: nosuch", None),
    ("save", "900 1 300", "ERR Invalid argument '900 1 300' for CONFIG SET 'save'", b"3600 1 300 100 60 10000"),
    ("save", "0 1", "ERR Invalid argument '0 1' for CONFIG SET 'save'", b"3600 1 300 100 60 10000"),
    ("bind", "", "ERR Too many bind addresses specified.", b"127.0.0.1"),
    ("watchdog-period", "-1", "ERR Invalid argument '-1' for CONFIG SET 'watchdog-period'", b"0"),
    ("client-output-buffer-limit", "master 1 1 1",
     "ERR Invalid argument 'master 1 1 1' for CONFIG SET 'client-output-buffer-limit'", None),
    ("client-output-buffer-limit", "normal 1 1 -1",
     "ERR Invalid argument 'normal 1 1 -1' for CONFIG SET 'client-output-buffer-limit'", None),
    # Seconds are a plain count that fits its field, never a memory value.
    ("client-output-buffer-limit", "pubsub 0 0 3gb",
     "ERR Invalid argument 'pubsub 0 0 3gb' for CONFIG SET 'client-output-buffer-limit'", None),
    ("client-output-buffer-limit", "pubsub 0 0 99999999999999999999",
     "ERR Invalid argument 'pubsub 0 0 99999999999999999999' for CONFIG SET 'client-output-buffer-limit'", None),
    ("oom-score-adj-values", "1 2", "ERR Invalid argument '1 2' for CONFIG SET 'oom-score-adj-values'", b"0 200 800"),
    ("oom-score-adj-values", "0 0 3000", "ERR Invalid argument '0 0 3000' for CONFIG SET 'oom-score-adj-values' - "
     "Invalid oom-score-adj-values, elements must be between -2000 and 2000.", b"0 200 800"),
    ("notify-keyspace-events", "Kq", "ERR Invalid argument 'Kq' for CONFIG SET 'notify-keyspace-events'", b""),
    ("dir", "/nonexistent-dir", "ERR Changing directory: No such file or directory", None),
    # No certificate is configured, so the first TLS port cannot get its contexts.
    ("tls-port", "6380", "ERR Invalid argument '6380' for CONFIG SET 'tls-port' - Unable to update TLS "
     "configuration. Check server logs.", b"0"),
])
def test_refused_set_names_the_reason_and_changes_nothing(server, name, value, message, unchanged):
    c = server.client()
    with pytest.raises(ReplyError) as err:
        c.execute("CONFIG", "SET", name, value)
    assert err.value.message == message
    if unchanged is not None:
        assert get_one(c, name) == unchanged
    assert get_one(c, "client-output-buffer-limit") == \
        b"normal 0 0 0 slave 268435456 67108864 60 pubsub 33554432 8388608 60"


@pytest.mark.parametrize("args", [
    ["SET", "port"],
    ["SET", "port", "1", "2"],
    ["GET"],
    ["GET", "a", "b"],
    ["RESETSTAT", "x"],
    ["REWRITE", "x"],
    ["HELP", "x"],
    ["nosuch"],
])
def test_wrong_forms_get_the_syntax_error(server, args):
    with pytest.raises(ReplyError) as err:
        server.client().execute("config", *args)
    assert err.value.message == \
        "ERR Unknown subcommand or wrong number of arguments for '%s'. Try CONFIG HELP." % args[0]


def test_help_resetstat_and_rewrite_without_a_file(server):
    c = server.client()
    lines = c.execute("CONFIG", "HELP")
    assert lines[0] == Status("CONFIG <subcommand> [<arg> [value] [opt] ...]. Subcommands are:")
    assert lines[1:] == [Status(s) for s in [
        "GET <pattern>", "    Return parameters matching the glob-like <pattern> and their values.",
        "SET <directive> <value>", "    Set the configuration <directive> to <value>.",
        "RESETSTAT", "    Reset statistics reported by the INFO command.",
        "REWRITE", "    Rewrite the configuration file.",
        "HELP", "    Prints this help."]]
    assert c.execute("config", "resetstat") == Status("OK")
    with pytest.raises(ReplyError) as err:
        c.execute("CONFIG", "REWRITE")
    assert err.value.message == "ERR The server is running without a config file"


def test_secrets_are_never_sent_back(server):
    c = server.client()
    for name in ["requirepass", "masterauth", "masteruser", "tls-key-file-pass", "tls-client-key-file-pass"]:
        assert get_one(c, name) == b""
    assert c.execute("CONFIG", "SET", "tls-key-file-pass", "hunter2") == Status("OK")
    assert get_one(c, "tls-key-file-pass") == b"(redacted)"
    reply = config_get(c, "*pass*")
    assert b"hunter2" not in reply
    assert c.execute("CONFIG", "SET", "tls-key-file-pass", "") == Status("OK")
    assert get_one(c, "tls-key-file-pass") == b""


def test_allowlist_takes_every_word_and_lists_them_in_order(server):
    c = server.client()
    assert c.execute("CONFIG", "SET", "tls-allowlist", "carol", "alice", "bob", "alice") == Status("OK")
    assert get_one(c, "tls-allowlist") == [b"alice", b"bob", b"carol"]
    assert c.execute("CONFIG", "SET", "tls-allowlist") == Status("OK")
    assert get_one(c, "tls-allowlist") == []


def listeners(pid):
    """Sorted (address, port) of each TCP socket the process listens on."""
    inodes = set()
    for _, target in fd_links(pid):
        if target.startswith("socket:["):
            inodes.add(target[len("socket:["):-1])
    found = []
    for family, fields in tcp_socket_rows():
        if fields[3] != "0A" or fields[9] not in inodes:
            continue
        addr, port = fields[1].split(":")
        raw = bytes.fromhex(addr)
        # The kernel prints each 32-bit word of the address in host order.
        raw = b"".join(raw[i:i + 4][::-1] for i in range(0, len(raw), 4))
        found.append((socket.inet_ntop(family, raw), int(port, 16)))
    return sorted(found)


def threads_of(srv):
    return srv.directives["server_threads"]


def wait_for_listeners(srv, addrs, port):
    """Until every server thread listens on each address at port, and on nothing else."""
    want = sorted([(a, port) for a in addrs] * threads_of(srv))
    wait_until(lambda: listeners(srv.process.pid) == want, what="listeners on %s port %d" % (addrs, port))


def test_port_moves_every_thread_and_a_busy_port_keeps_the_old_one(srv):
    c = srv.client()
    wait_for_listeners(srv, ["127.0.0.1"], srv.port)  # threads start listening after the first answers
    old = srv.port
    with socket.socket() as busy:
        busy.bind(("127.0.0.1", 0))
        busy.listen(1)
        taken = busy.getsockname()[1]
        with pytest.raises(ReplyError) as err:
            c.execute("CONFIG", "SET", "port", str(taken))
        assert err.value.message == ("ERR Invalid argument '%d' for CONFIG SET 'port' - "
                                     "Unable to listen on this port. Check server logs." % taken)
    assert get_one(c, "port") == str(old).encode()
    assert listeners(srv.process.pid) == [("127.0.0.1", old)] * threads_of(srv)
    assert accepts(srv.host, old)

    new = free_port()
    assert c.execute("CONFIG", "SET", "port", str(new)) == Status("OK")
    srv.port = new
    assert get_one(c, "port") == str(new).encode()
    # The other threads close their old listeners after the reply.
    wait_for_listeners(srv, ["127.0.0.1"], new)
    assert not accepts(srv.host, old)
    for _ in range(8):
        assert accepts(srv.host, new)


@pytest.mark.parametrize("pipelined", [False, True], ids=["one_by_one", "pipelined"])
def test_port_moves_back_and_forth_on_every_thread(srv, pipelined):
    """Each move may come back to a port that other threads have not yet left."""
    c = srv.client()
    home, a, b = srv.port, free_port(), free_port()
    moves = [a, b, home, a, home, b, a]
    if pipelined:
        for port in moves:
            c.send_command("CONFIG", "SET", "port", str(port))
        assert [c.read_response() for _ in moves] == [Status("OK")] * len(moves)
    else:
        for port in moves:
            assert c.execute("CONFIG", "SET", "port", str(port)) == Status("OK")
            wait_for_listeners(srv, ["127.0.0.1"], port)
    srv.port = a
    wait_for_listeners(srv, ["127.0.0.1"], a)
    assert get_one(c, "port") == str(a).encode()
    for _ in range(8):
        assert accepts(srv.host, a)
    assert not accepts(srv.host, home) and not accepts(srv.host, b)


def test_bind_moves_the_listeners_and_a_foreign_address_keeps_the_old_ones(srv):
    c = srv.client()
    wait_for_listeners(srv, ["127.0.0.1"], srv.port)  # threads start listening after the first answers
    with pytest.raises(ReplyError) as err:
        c.execute("CONFIG", "SET", "bind", "192.0.2.1")  # not an address of this machine
    assert err.value.message == "ERR Failed to bind to specified addresses."
    assert get_one(c, "bind") == b"127.0.0.1"
    assert listeners(srv.process.pid) == [("127.0.0.1", srv.port)] * threads_of(srv), "a listener moved"
    assert accepts("127.0.0.1", srv.port)

    assert c.execute("CONFIG", "SET", "bind", "127.0.0.2 127.0.0.3") == Status("OK")
    assert get_one(c, "bind") == b"127.0.0.2 127.0.0.3"
    wait_for_listeners(srv, ["127.0.0.2", "127.0.0.3"], srv.port)
    assert not accepts("127.0.0.1", srv.port)
    for _ in range(8):
        assert accepts("127.0.0.2", srv.port)
        assert accepts("127.0.0.3", srv.port)


@pytest.mark.parametrize("pipelined", [False, True], ids=["one_by_one", "pipelined"])
def test_bind_moves_every_thread_to_the_address_it_serves_or_another(srv, pipelined):
    c = srv.client()
    moves = ["127.0.0.1", "127.0.0.2", "127.0.0.2", "127.0.0.1 127.0.0.2", "127.0.0.1"]
    if pipelined:
        for addrs in moves:
            c.send_command("CONFIG", "SET", "bind", addrs)
        assert [c.read_response() for _ in moves] == [Status("OK")] * len(moves)
    else:
        for addrs in moves:
            assert c.execute("CONFIG", "SET", "bind", addrs) == Status("OK")
            wait_for_listeners(srv, addrs.split(), srv.port)
            for addr in ("127.0.0.1", "127.0.0.2"):
                assert accepts(addr, srv.port) == (addr in addrs.split())
    wait_for_listeners(srv, ["127.0.0.1"], srv.port)
    assert get_one(c, "bind") == b"127.0.0.1"
    assert accepts("127.0.0.1", srv.port)
    assert not accepts("127.0.0.2", srv.port)


def test_connections_queued_on_a_moved_listener_are_served(srv):
    """Closing a listener resets the connections waiting in its queue: a move to the same
    address takes them first. The server is stopped so that they are queued, not accepted,
    when the change runs."""
    c = srv.client()
    wait_for_listeners(srv, ["127.0.0.1"], srv.port)
    stop_process(srv.process)
    try:
        c.send_command("CONFIG", "SET", "bind", "127.0.0.1")
        queued = [srv.client() for _ in range(4)]  # the kernel completes their handshakes
        for q in queued:
            q.send_command("PING")
    finally:
        srv.process.send_signal(signal.SIGCONT)
    assert c.read_response() == Status("OK")
    assert [q.read_response() for q in queued] == [Status("PONG")] * len(queued)
    wait_for_listeners(srv, ["127.0.0.1"], srv.port)


def unassigned_addresses():
    """Documentation addresses that this machine does not have: bind targets that fail with
    EADDRNOTAVAIL. Nothing is ever sent to them."""
    found = []
    for addr in ("192.0.2.1", "198.51.100.1", "203.0.113.1"):
        with socket.socket() as s:
            try:
                s.bind((addr, 0))
            except OSError as e:
                if e.errno == errno.EADDRNOTAVAIL:
                    found.append(addr)
    return found


@pytest.mark.parametrize("name, count, message", [
    ("bind", 1, "ERR None of the addresses can be bound: the server would not listen anywhere."),
    ("bind", 2, "ERR None of the addresses can be bound: the server would not listen anywhere."),
    ("port", 0, "ERR Invalid argument '0' for CONFIG SET 'port' - the server would not listen anywhere"),
])
def test_change_that_would_listen_nowhere_is_refused(srv, name, count, message):
    if name == "bind":
        foreign = unassigned_addresses()
        if len(foreign) < count:
            pytest.skip("this machine has the documentation addresses")
        value = " ".join("-" + addr for addr in foreign[:count])  # each one optional
    else:
        value = str(count)
    c = srv.client()
    wait_for_listeners(srv, ["127.0.0.1"], srv.port)  # threads start listening after the first answers
    with pytest.raises(ReplyError) as err:
        c.execute("CONFIG", "SET", name, value)
    assert err.value.message == message
    assert get_one(c, "bind") == b"127.0.0.1"
    assert get_one(c, "port") == str(srv.port).encode()
    assert listeners(srv.process.pid) == [("127.0.0.1", srv.port)] * threads_of(srv), "a listener moved"
    assert accepts("127.0.0.1", srv.port)


def test_optional_addresses_that_cannot_be_bound_are_skipped(srv):
    foreign = unassigned_addresses()
    if not foreign:
        pytest.skip("this machine has the documentation addresses")
    c = srv.client()
    assert c.execute("CONFIG", "SET", "bind", "-%s 127.0.0.2" % foreign[0]) == Status("OK")
    wait_for_listeners(srv, ["127.0.0.2"], srv.port)
    assert accepts("127.0.0.2", srv.port)


def test_port_zero_closes_tcp_when_the_unix_socket_serves(start_server):
    srv = start_server(server_threads=4, unixsocket=True)
    c = srv.client(unix=True)
    assert c.execute("CONFIG", "SET", "port", "0") == Status("OK")
    wait_until(lambda: listeners(srv.process.pid) == [], what="the TCP listeners to close")
    assert not accepts(srv.host, srv.port)
    assert c.execute("PING") == Status("PONG")


def can_raise_hard_limit(limit):
    probe = "import resource; resource.setrlimit(resource.RLIMIT_NOFILE, (%d, %d))" % (limit, limit)
    return subprocess.run([sys.executable, "-c", probe], capture_output=True).returncode == 0


def test_maxclients_grows_within_the_descriptor_limit(srv):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    c = srv.client()
    grown = 15000 if hard == resource.RLIM_INFINITY else min(15000, hard - 100)
    assert c.execute("CONFIG", "SET", "maxclients", str(grown)) == Status("OK")
    assert get_one(c, "maxclients") == str(grown).encode()
    for other in [srv.client() for _ in range(8)]:
        assert other.execute("PING") == Status("PONG")
    if hard != resource.RLIM_INFINITY and not can_raise_hard_limit(hard * 2):
        too_many = hard * 2
        with pytest.raises(ReplyError) as err:
            c.execute("CONFIG", "SET", "maxclients", str(too_many))
        assert err.value.message.startswith(
            "ERR Invalid argument '%d' for CONFIG SET 'maxclients' - The operating system is not able to handle "
            "the specified number of clients, try with " % too_many)
        assert get_one(c, "maxclients") == str(grown).encode()


def test_maxclients_far_above_any_descriptor_limit_is_refused_at_once(srv):
    # The limit search runs under the global lock: it must take a handful of tries, not one
    # per 16 descriptors up to 2^32, while other clients wait.
    c = srv.client(timeout=60.0)
    other = srv.client(timeout=5.0)
    outcome = {}

    def configure():
        start = time.monotonic()
        try:
            outcome["reply"] = c.execute("CONFIG", "SET", "maxclients", "4294967295")
        except ReplyError as e:
            outcome["reply"] = e
        outcome["seconds"] = time.monotonic() - start

    worker = threading.Thread(target=configure)
    worker.start()
    try:
        while worker.is_alive() and "seconds" not in outcome:
            assert other.execute("PING") == Status("PONG")
    finally:
        worker.join(timeout=120)
    assert outcome["seconds"] < 5, outcome
    reply = outcome["reply"]
    assert isinstance(reply, ReplyError), reply
    prefix = ("ERR Invalid argument '4294967295' for CONFIG SET 'maxclients' - The operating system is not able "
              "to handle the specified number of clients, try with ")
    assert reply.message.startswith(prefix), reply.message
    allowed = int(reply.message[len(prefix):])
    assert 0 < allowed < 4294967295
    assert get_one(c, "maxclients") == b"10000"
    assert "You requested maxclients of 4294967295 requiring at least 4294967327 max file descriptors." in srv.log()
    assert "maxclients has been reduced to %d " % allowed in srv.log()


# ---- Start-up from a configuration file ----

def test_file_then_options_with_later_lines_winning(start_server):
    srv = start_server(config_file="# settings\nmaxmemory 2mb\n\n  hz 0\nslave-read-only no\nmaxclients 50\n",
                       maxclients=60)
    c = srv.client()
    assert get_one(c, "maxmemory") == b"2097152"
    assert get_one(c, "hz") == b"1"
    assert get_one(c, "replica-read-only") == b"no"
    assert get_one(c, "maxclients") == b"60"


def test_sample_file_starts_a_server_with_every_default(start_server):
    text = (REPO / "tamzo.conf").read_text()
    # Neither server takes the test run's own directives: both hold the defaults alone.
    own = {name: None for name in default_directives()}
    sample = start_server(config_file=text, **own)
    plain = start_server(**own)

    def settings(srv):
        c = srv.client()
        reply = config_get(c, "*")
        pairs = dict(zip(reply[0::2], reply[1::2]))
        for name in (b"port", b"dir", b"logfile"):  # each server's own
            del pairs[name]
        info = c.execute("INFO", "server").decode()
        pairs[b"server_threads"] = [f for f in info.split("\r\n") if f.startswith("server_threads:")]
        return pairs

    assert settings(sample) == settings(plain)


@pytest.mark.parametrize("text, line, shown, reason", [
    ("port 6000\nport 1 2\n", 2, "port 1 2", "wrong number of arguments"),
    ("nosuch yes\n", 1, "nosuch yes", "Bad directive or wrong number of arguments"),
    ("requirepass \"unbalanced\n", 1, "requirepass (redacted)", "Unbalanced quotes in configuration line"),
])
def test_bad_file_ends_start_up_with_the_report(tmp_path, text, line, shown, reason):
    conf = tmp_path / "bad.conf"
    conf.write_text(text)
    proc = subprocess.run([server_binary(), str(conf), "--port", str(free_port())], cwd=tmp_path,
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
    assert proc.returncode == 1
    assert proc.stderr.decode() == ("\n*** FATAL CONFIG FILE ERROR (Tamzo 255.255.255) ***\n"
                                    "Reading the configuration file, at line %d\n>>> '%s'\n%s\n"
                                    % (line, shown, reason))


def test_directory_as_the_file_ends_start_up_like_an_unopenable_file(tmp_path):
    conf = tmp_path / "tamzo.conf"
    conf.mkdir()
    proc = subprocess.run([server_binary(), str(conf), "--port", str(free_port()), "--bind", "127.0.0.1"],
                          cwd=tmp_path, stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
    assert proc.returncode == 1
    assert "Fatal error, can't open config file '%s': Is a directory" % conf in proc.stdout.decode()
    assert "Configuration loaded" not in proc.stdout.decode()


def test_rewrite_updates_the_file_in_place_and_keeps_its_mode(start_server):
    srv = start_server(config_file="# keep this comment\nslave-read-only yes\n"
                                   "rename-command flushall \"\"\nmaxmemory 0\nmaxmemory 5mb\n")
    os.chmod(srv.config_path, 0o600)
    c = srv.client()
    assert c.execute("CONFIG", "SET", "replica-read-only", "no") == Status("OK")
    assert c.execute("CONFIG", "SET", "maxmemory", "1gb") == Status("OK")
    assert c.execute("CONFIG", "REWRITE") == Status("OK")

    with open(srv.config_path) as f:
        lines = f.read().split("\n")
    assert lines[:6] == ["# keep this comment", "replica-read-only no", "rename-command flushall \"\"",
                         "maxmemory 1gb", "", "# Generated by CONFIG REWRITE"]
    assert "port %d" % srv.port in lines
    assert stat.S_IMODE(os.stat(srv.config_path).st_mode) == 0o600
    # The rewritten file starts a server with the same settings.
    with open(srv.config_path) as f:
        text = f.read()
    again = start_server(config_file=text.replace("port %d" % srv.port, ""))
    assert get_one(again.client(), "maxmemory") == b"1073741824"


def test_rewrite_names_every_master_of_a_multi_master_replica(start_server):
    masters = [start_server(save=""), start_server(save="")]
    settings = dict(save="", active_replica=True, multi_master=True)
    srv = start_server(config_file="replicaof 127.0.0.1 %d\n" % masters[0].port, **settings)
    c = srv.client()
    assert c.execute("REPLICAOF", "127.0.0.1", masters[1].port) == Status("OK")
    assert c.execute("CONFIG", "REWRITE") == Status("OK")
    with open(srv.config_path) as f:
        text = f.read()
    lines = [line for line in text.split("\n") if line.split()[:1] in (["replicaof"], ["slaveof"])]
    # The old line is kept in place for the first master; the order follows the master list,
    # which the reconnection turns, so only the set is fixed.
    assert sorted(lines) == sorted("replicaof 127.0.0.1 %d" % m.port for m in masters)
    assert text.startswith("replicaof ")

    # The file alone makes a replica of both.
    again = start_server(config_file=text.replace("port %d" % srv.port, ""))
    ac = again.client()
    for i, m in enumerate(masters):
        assert m.client().execute("SET", "from%d" % i, "x") == Status("OK")
    wait_for(lambda: ac.execute("EXISTS", "from0", "from1") == 2, what="both masters' writes on the new replica")
