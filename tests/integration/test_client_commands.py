"""CLIENT, RESET and the browser guard seen from clients, with one and with four server threads.

With four threads every server spreads its clients (min-clients-per-thread 1), so a test that
opens several connections has them on different threads: listing and killing cross threads.
"""

import socket

import pytest

from conftest import wait_for
from qspclient import ConnectionClosedError, ReplyError, Status, encode_command

THREADS = [1, 4]
WAIT = 10.0


@pytest.fixture(params=THREADS, ids=lambda n: "threads%d" % n)
def srv(request, start_server):
    return start_server(server_threads=request.param, min_clients_per_thread=1)


def parse_line(line):
    """{field: value} of one CLIENT LIST line, the fields in their order."""
    fields = {}
    for word in line.split(" "):
        name, sep, value = word.partition("=")
        assert sep, "%r is not name=value in %r" % (word, line)
        fields[name] = value
    return fields


def parse_list(text):
    assert text == b"" or text.endswith(b"\n"), text
    return [parse_line(line) for line in text.decode().split("\n") if line]


def client_list(c, *args):
    return parse_list(c.execute("CLIENT", "LIST", *args))


def own_addr(c):
    host, port = c.sock.getsockname()[:2]
    return "%s:%d" % (host, port)


def assert_closed(c):
    """Waits for the server to close c's connection, with nothing sent before."""
    with pytest.raises(ConnectionClosedError):
        reply = c.read_reply(timeout=WAIT)
        pytest.fail("got %r instead of the connection closing" % (reply,))


def wait_for_only(c, conns):
    """Waits until CLIENT LIST shows the clients of conns and no other. Each is known to the
    server once it has answered; a connection closed before the test (the server's readiness
    probe) leaves only once the server has read its end."""
    ids = {conn.execute("CLIENT", "ID") for conn in conns}
    wait_for(lambda: {int(f["id"]) for f in client_list(c)} == ids, what="only the clients %s listed" % sorted(ids))


def clients_named(srv, *names):
    conns = []
    for name in names:
        c = srv.client()
        assert c.execute("CLIENT", "SETNAME", name) == "OK"
        conns.append(c)
    return conns


# ---- ID, INFO and LIST ----

def test_client_id_is_unique_and_grows_with_each_connection(srv):
    ids = [srv.client().execute("CLIENT", "ID") for _ in range(6)]
    assert all(isinstance(i, int) for i in ids)
    assert ids == sorted(set(ids))
    c = srv.client()
    assert c.execute("client", "id") == c.execute("CLIENT", "ID")


@pytest.mark.parametrize("args", [("NOSUCH",), ("ID", "extra"), ("iD", "1", "2"), ("INFO", "x"), ("REPLY",),
                                  ("SETNAME",), ("GETNAME", "x"), ("KILL",), ("HELP", "x")])
def test_unknown_subcommand_or_wrong_count_is_refused(srv, args):
    with pytest.raises(ReplyError) as err:
        srv.client().execute("CLIENT", *args)
    assert str(err.value) == "ERR Unknown subcommand or wrong number of arguments for '%s'. Try CLIENT HELP." % args[0]


def test_help_lists_every_subcommand(srv):
    lines = srv.client().execute("CLIENT", "HELP")
    assert len(lines) == 46
    assert lines[0] == "CLIENT <subcommand> [<arg> [value] [opt] ...]. Subcommands are:"
    assert lines[1] == "CACHING (YES|NO)"
    assert lines[11] == "KILL <ip:port>"
    assert lines[32] == "    Suspend all, or just write, clients for <timout> milliseconds."
    assert lines[39:43] == ["TRACKING (ON|OFF) [REDIRECT <id>] [BCAST] [PREFIX <prefix> [...]]",
                            "         [OPTIN] [OPTOUT]",
                            "    Control server assisted client side caching.",
                            "TRACKINGINFO"]
    assert lines[-2:] == ["HELP", "    Prints this help."]


def test_info_describes_the_connection(srv):
    c = srv.client()
    assert c.execute("SELECT", 3) == "OK"
    assert c.execute("CLIENT", "SETNAME", "alpha") == "OK"
    text = c.execute("CLIENT", "INFO")
    assert text.endswith(b"\n") and text.count(b"\n") == 1
    f = parse_line(text.decode().rstrip("\n"))
    assert list(f) == ["id", "addr", "laddr", "fd", "name", "age", "idle", "flags", "db", "sub", "psub", "multi",
                       "qbuf", "qbuf-free", "argv-mem", "obl", "oll", "omem", "tot-mem", "events", "cmd", "user",
                       "redir"]
    assert int(f["id"]) == c.execute("CLIENT", "ID")
    assert f["addr"] == own_addr(c)
    assert f["laddr"] == "127.0.0.1:%d" % srv.port
    assert int(f["fd"]) > 2
    assert f["name"] == "alpha"
    assert 0 <= int(f["age"]) < 60 and 0 <= int(f["idle"]) < 60
    assert f["flags"] == "N"
    assert f["db"] == "3"
    assert (f["sub"], f["psub"], f["multi"]) == ("0", "0", "-1")
    assert f["cmd"] == "client"
    assert f["user"] == "default"
    assert f["redir"] == "-1"
    assert f["events"] == "r"
    assert int(f["tot-mem"]) >= int(f["omem"]) + int(f["argv-mem"])


def test_list_shows_clients_of_every_thread_with_their_last_command(srv):
    lister = srv.client()
    others = clients_named(srv, "w0", "w1", "w2", "w3")
    wait_for_only(lister, [lister] + others)  # the lister is the only one without a name
    for i, c in enumerate(others):
        if i % 2:
            c.execute("SET", "k%d" % i, "v")
        else:
            c.execute("PING")
    by_name = {f["name"]: f for f in client_list(lister)}
    own = parse_line(lister.execute("CLIENT", "INFO").decode().rstrip("\n"))
    assert by_name[""]["id"] == own["id"]
    for i, c in enumerate(others):
        f = by_name["w%d" % i]
        assert int(f["id"]) == c.execute("CLIENT", "ID")
        assert f["addr"] == own_addr(c)
        assert f["cmd"] == ("set" if i % 2 else "ping")


def test_list_by_type(srv):
    c = srv.client()
    other = srv.client()
    ids = {c.execute("CLIENT", "ID"), other.execute("CLIENT", "ID")}
    assert ids <= {int(f["id"]) for f in client_list(c, "type", "NORMAL")}
    for cls in ("master", "replica", "slave", "pubsub"):
        assert c.execute("CLIENT", "LIST", "TYPE", cls) == b""
    with pytest.raises(ReplyError, match="^ERR Unknown client type 'bogus'$"):
        c.execute("CLIENT", "LIST", "TYPE", "bogus")


def test_list_by_id_keeps_the_given_order_and_skips_missing_ids(srv):
    a, b = srv.client(), srv.client()
    ida, idb = a.execute("CLIENT", "ID"), b.execute("CLIENT", "ID")
    got = [int(f["id"]) for f in client_list(a, "ID", idb, 999999, ida, 0)]
    assert got == [idb, ida]
    assert a.execute("CLIENT", "LIST", "ID", 999999) == b""
    with pytest.raises(ReplyError, match="^ERR Invalid client ID$"):
        a.execute("CLIENT", "LIST", "ID", ida, "x")


@pytest.mark.parametrize("args", [("TYPE",), ("ID",), ("NOSUCH", "x"), ("TYPE", "normal", "x")])
def test_list_with_other_arguments_is_a_syntax_error(srv, args):
    with pytest.raises(ReplyError, match="^ERR syntax error$"):
        srv.client().execute("CLIENT", "LIST", *args)


# ---- SETNAME, GETNAME ----

def test_setname_getname(srv):
    c = srv.client()
    assert c.execute("CLIENT", "GETNAME") is None
    assert c.execute("CLIENT", "SETNAME", "conn-1") == "OK"
    assert c.execute("CLIENT", "GETNAME") == b"conn-1"
    for bad in ("two words", "new\nline", "caf\u00e9"):
        with pytest.raises(ReplyError,
                           match="^ERR Client names cannot contain spaces, newlines or special characters.$"):
            c.execute("CLIENT", "SETNAME", bad)
    assert c.execute("CLIENT", "GETNAME") == b"conn-1"
    assert c.execute("CLIENT", "SETNAME", "") == "OK"
    assert c.execute("CLIENT", "GETNAME") is None
    assert parse_line(c.execute("CLIENT", "INFO").decode().rstrip("\n"))["name"] == ""


# ---- REPLY ----

def test_reply_off_drops_every_reply_until_on(srv):
    c = srv.client()
    c.send_command("CLIENT", "REPLY", "OFF")
    c.send_command("PING")
    c.send_command("NOSUCHCOMMAND")
    c.send_command("SET", "k", "v")
    assert c.execute("CLIENT", "REPLY", "ON") == "OK"
    assert c.execute("GET", "k") == b"v"
    assert not c.has_pending_data()


def test_reply_skip_drops_exactly_the_next_reply(srv):
    c = srv.client()
    c.send_command("CLIENT", "REPLY", "SKIP")
    c.send_command("ECHO", "skipped")
    assert c.execute("ECHO", "second") == b"second"
    assert c.execute("ECHO", "third") == b"third"


@pytest.mark.parametrize("command", [("KEYS", "*"), ("SCAN", 0, "COUNT", 1000)], ids=["keys", "scan"])
def test_reply_skip_drops_the_reply_of_a_command_finished_off_the_lock(srv, command):
    # KEYS and a long SCAN walk a snapshot on a worker and answer later on the client's thread.
    c = srv.client()
    pipe = c.pipeline()
    for i in range(200):
        pipe("SET", "key:%d" % i, "v")
    assert pipe.execute() == ["OK"] * 200
    # One write: bytes that arrive while the client waits blocked are read only at its next
    # read event, which would stall this test rather than show the fault.
    c.send_raw(encode_command("CLIENT", "REPLY", "SKIP") + encode_command(*command) + encode_command("ECHO", "after"))
    assert c.read_response() == b"after"


def test_reply_with_another_word_is_a_syntax_error(srv):
    with pytest.raises(ReplyError, match="^ERR syntax error$"):
        srv.client().execute("CLIENT", "REPLY", "MAYBE")


# ---- KILL ----

def kill_filter(kind, target):
    info = parse_line(target.execute("CLIENT", "INFO").decode().rstrip("\n"))
    return {
        "ID": ("ID", info["id"]),
        "ADDR": ("ADDR", info["addr"]),
        "LADDR": ("LADDR", info["laddr"]),
        "TYPE": ("TYPE", "normal"),
        "USER": ("USER", "default"),
    }[kind]


@pytest.mark.parametrize("kind,others_die", [("ID", False), ("ADDR", False), ("LADDR", True), ("TYPE", True),
                                             ("USER", True)])
def test_kill_by_filter(srv, kind, others_die):
    killer = srv.client()
    target, bystander = srv.client(), srv.client()
    wait_for_only(killer, [killer, target, bystander])
    expected = 2 if others_die else 1
    assert killer.execute("CLIENT", "KILL", *kill_filter(kind, target)) == expected
    assert_closed(target)
    if others_die:
        assert_closed(bystander)
    else:
        assert bystander.execute("PING") == "PONG"
    assert killer.execute("PING") == "PONG", "SKIPME yes is the default"
    assert len(client_list(killer)) == 3 - expected


def test_kill_clients_of_other_threads(srv):
    killer = srv.client()
    targets = [srv.client() for _ in range(6)]
    ids = [t.execute("CLIENT", "ID") for t in targets]
    for i in ids:
        assert killer.execute("CLIENT", "KILL", "ID", i, "SKIPME", "yes") == 1
    for t in targets:
        assert_closed(t)
    assert not set(ids) & {int(f["id"]) for f in client_list(killer)}


def test_kill_filters_combine(srv):
    killer = srv.client()
    target, other = srv.client(), srv.client()
    tid = target.execute("CLIENT", "ID")
    assert killer.execute("CLIENT", "KILL", "ID", tid, "ADDR", own_addr(other)) == 0
    assert killer.execute("CLIENT", "KILL", "ID", tid, "ADDR", own_addr(target), "TYPE", "pubsub") == 0
    assert killer.execute("CLIENT", "KILL", "ID", tid, "ADDR", own_addr(target), "USER", "default") == 1
    assert_closed(target)
    assert other.execute("PING") == "PONG"


def test_kill_skipme(srv):
    c = srv.client()
    cid = c.execute("CLIENT", "ID")
    assert c.execute("CLIENT", "KILL", "ID", cid) == 0
    assert c.execute("CLIENT", "KILL", "ID", cid, "SKIPME", "yes") == 0
    assert c.execute("PING") == "PONG"
    assert c.execute("CLIENT", "KILL", "ID", cid, "SKIPME", "no") == 1
    assert_closed(c)


def test_kill_old_form_on_itself_answers_then_closes(srv):
    c, other = srv.client(), srv.client()
    assert c.execute("CLIENT", "KILL", own_addr(c)) == "OK"
    assert_closed(c)
    assert other.execute("PING") == "PONG"


def test_kill_old_form_kills_another_client(srv):
    c, other = srv.client(), srv.client()
    assert other.execute("PING") == "PONG"  # accepted by the server
    assert c.execute("CLIENT", "KILL", own_addr(other)) == "OK"
    assert_closed(other)
    with pytest.raises(ReplyError, match="^ERR No such client$"):
        c.execute("CLIENT", "KILL", own_addr(other))


def test_kill_itself_with_replies_off_still_closes(srv):
    c = srv.client()
    cid = c.execute("CLIENT", "ID")
    c.send_command("CLIENT", "REPLY", "OFF")
    c.send_command("CLIENT", "KILL", "ID", cid, "SKIPME", "no")
    assert_closed(c)


@pytest.mark.parametrize("args,error", [
    (("ID", "abc"), "ERR value is not an integer or out of range"),
    (("TYPE", "bogus"), "ERR Unknown client type 'bogus'"),
    (("USER", "nobody"), "ERR No such user 'nobody'"),
    (("SKIPME", "maybe"), "ERR syntax error"),
    (("ID", "1", "SKIPME"), "ERR syntax error"),
    (("NOSUCH", "x"), "ERR syntax error"),
])
def test_kill_refuses_bad_options(srv, args, error):
    c, other = srv.client(), srv.client()
    with pytest.raises(ReplyError) as err:
        c.execute("CLIENT", "KILL", *args)
    assert str(err.value) == error
    assert other.execute("PING") == "PONG"


# ---- RESET ----

def test_reset_returns_the_connection_to_its_initial_state(srv):
    c = srv.client()
    assert c.execute("SELECT", 7) == "OK"
    assert c.execute("CLIENT", "SETNAME", "before") == "OK"
    c.send_command("CLIENT", "REPLY", "OFF")
    reply = c.execute("RESET")
    assert reply == "RESET" and isinstance(reply, Status)
    assert c.execute("CLIENT", "GETNAME") is None
    f = parse_line(c.execute("CLIENT", "INFO").decode().rstrip("\n"))
    assert (f["db"], f["name"], f["flags"], f["user"]) == ("0", "", "N", "default")
    assert c.execute("PING") == "PONG", "replies are on again"


def test_reset_returns_to_qsp2(srv):
    c = srv.client()
    assert isinstance(c.execute("HELLO", "3"), dict)
    assert c.execute("RESET") == "RESET"
    c.send_raw(b"*2\r\n$3\r\nGET\r\n$7\r\nmissing\r\n")
    assert recv_exactly(c, 5) == b"$-1\r\n"


def test_reset_turns_a_monitor_back_into_a_normal_client(srv):
    mon, other = srv.client(), srv.client()
    assert mon.execute("MONITOR") == "OK"
    assert mon.execute("RESET") == "RESET"
    assert parse_line(mon.execute("CLIENT", "INFO").decode().rstrip("\n"))["flags"] == "N"
    assert other.execute("ECHO", "unseen") == b"unseen"
    assert mon.execute("PING") == "PONG", "no monitor line came before the reply"


def test_reset_leaves_a_transaction_subscriptions_and_tracking(srv):
    c, other = srv.client(), srv.client()
    assert c.execute("WATCH", "w") == "OK"
    assert c.execute("CLIENT", "TRACKING", "on") == "OK"
    assert c.execute("MULTI") == "OK"
    assert c.execute("SET", "queued", "1") == "QUEUED"
    assert c.execute("RESET") == "RESET"
    assert c.execute("EXISTS", "queued") == 0, "the queued command never ran"
    with pytest.raises(ReplyError, match="EXEC without MULTI"):
        c.execute("EXEC")
    assert c.execute("CLIENT", "GETREDIR") == -1

    assert c.execute("SUBSCRIBE", "ch") == [b"subscribe", b"ch", 1]
    assert c.execute("PSUBSCRIBE", "p*") == [b"psubscribe", b"p*", 2]
    assert c.execute("RESET") == "RESET"
    assert other.execute("PUBSUB", "NUMSUB", "ch") == [b"ch", 0]
    assert other.execute("PUBSUB", "NUMPAT") == 0
    assert other.execute("PUBLISH", "ch", "m") == 0
    assert c.execute("GET", "w") is None, "out of subscribe mode"
    # The old watch is gone: a transaction after RESET runs even though w changes now.
    other.execute("SET", "w", "changed")
    assert c.execute("MULTI") == "OK"
    c.execute("PING")
    assert c.execute("EXEC") == ["PONG"]


# ---- Browser guard ----

def read_until_closed(sock):
    sock.settimeout(WAIT)
    data = b""
    while True:
        chunk = sock.recv(4096)
        if not chunk:
            return data
        data += chunk


WARNING = "Possible SECURITY ATTACK detected. It looks like somebody is sending POST or Host: commands to Tamzo."


@pytest.mark.parametrize("request_bytes", [b"POST / HTTP/1.1\r\nHost: localhost\r\n\r\n", b"Host: localhost\r\n"],
                         ids=["post", "host"])
def test_browser_request_closes_the_connection_without_a_reply(srv, request_bytes):
    with socket.create_connection((srv.host, srv.port), timeout=WAIT) as s:
        s.sendall(request_bytes + b"PING\r\n")
        assert read_until_closed(s) == b""
    # Logged before the connection is closed.
    assert WARNING in srv.log()
    assert srv.client().execute("PING") == "PONG"


def test_security_warning_is_logged_at_most_once_a_minute(srv):
    for _ in range(3):
        with socket.create_connection((srv.host, srv.port), timeout=WAIT) as s:
            s.sendall(b"POST / HTTP/1.1\r\n")
            assert read_until_closed(s) == b""
    assert srv.log().count(WARNING) == 1


# ---- HELLO ----

def recv_exactly(c, n, timeout=10.0):
    """The next n bytes of the connection, unparsed (nothing may be buffered in the parser)."""
    assert not c.parser.buffered()
    c.sock.settimeout(timeout)
    data = b""
    while len(data) < n:
        chunk = c.sock.recv(n - len(data))
        assert chunk, "closed after %r" % data
        data += chunk
    return data


def hello_fields(reply):
    # QSP2 gives a flat array of pairs, QSP3 a map.
    if isinstance(reply, dict):
        return reply
    return dict(zip(reply[0::2], reply[1::2]))


def test_hello_describes_the_server_and_switches_the_protocol(srv):
    c = srv.client()
    plain = c.execute("HELLO")
    assert isinstance(plain, list) and len(plain) == 14
    fields = hello_fields(plain)
    assert fields[b"server"] == b"quarv"
    assert fields[b"proto"] == 2
    assert fields[b"id"] == c.execute("CLIENT", "ID")
    assert (fields[b"mode"], fields[b"role"], fields[b"modules"]) == (b"standalone", b"master", [])
    assert fields[b"version"]

    three = c.execute("HELLO", "3")
    assert isinstance(three, dict) and three[b"proto"] == 3
    # Replies now take their QSP3 forms: a missing value is the null type, not a null bulk.
    c.send_raw(b"*2\r\n$3\r\nGET\r\n$7\r\nmissing\r\n")
    assert recv_exactly(c, 3) == b"_\r\n"
    assert hello_fields(c.execute("HELLO", "2"))[b"proto"] == 2
    c.send_raw(b"*2\r\n$3\r\nGET\r\n$7\r\nmissing\r\n")
    assert recv_exactly(c, 5) == b"$-1\r\n"


@pytest.mark.parametrize("args, message", [
    (("4",), "NOPROTO unsupported protocol version"),
    (("1",), "NOPROTO unsupported protocol version"),
    (("three",), "ERR Protocol version is not an integer or out of range"),
    (("3", "BOGUS"), "ERR Syntax error in HELLO option 'BOGUS'"),
    (("3", "AUTH", "default"), "ERR Syntax error in HELLO option 'AUTH'"),
    (("3", "SETNAME"), "ERR Syntax error in HELLO option 'SETNAME'"),
    (("3", "SETNAME", "two words"), "ERR Client names cannot contain spaces, newlines or special characters."),
    (("3", "AUTH", "nobody", "secret"), "WRONGPASS invalid username-password pair or user is disabled."),
])
def test_hello_refusals_leave_the_protocol_as_it_was(srv, args, message):
    c = srv.client()
    with pytest.raises(ReplyError) as err:
        c.execute("HELLO", *args)
    assert str(err.value) == message
    assert hello_fields(c.execute("HELLO"))[b"proto"] == 2


def test_hello_auth_logs_in_and_hides_the_password_from_monitor(srv):
    mon = srv.client()
    assert mon.execute("MONITOR") == "OK"
    c = srv.client()
    assert hello_fields(c.execute("HELLO", "3", "AUTH", "default", "s3cret", "SETNAME", "app"))[b"proto"] == 3
    line = mon.read_response()
    assert '"s3cret"' not in line and "s3cret" not in line
    assert line.endswith('"HELLO" "3" "AUTH" "(redacted)" "(redacted)" "SETNAME" "app"')
