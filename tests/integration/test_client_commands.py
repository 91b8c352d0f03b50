"""CLIENT and its subcommands seen from clients, with one and with four server threads."""

import pytest

from qspclient import ReplyError

THREADS = [1, 4]


@pytest.fixture(params=THREADS, ids=lambda n: "threads%d" % n)
def srv(request, start_server):
    return start_server(server_threads=request.param, min_clients_per_thread=1)


def test_client_id_is_unique_and_grows_with_each_connection(srv):
    ids = [srv.client().execute("CLIENT", "ID") for _ in range(6)]
    assert all(isinstance(i, int) for i in ids)
    assert ids == sorted(set(ids))
    c = srv.client()
    assert c.execute("client", "id") == c.execute("CLIENT", "ID")


@pytest.mark.parametrize("args", [("NOSUCH",), ("ID", "extra"), ("iD", "1", "2")])
def test_unknown_subcommand_or_wrong_count_is_refused(srv, args):
    with pytest.raises(ReplyError) as err:
        srv.client().execute("CLIENT", *args)
    assert str(err.value) == "ERR Unknown subcommand or wrong number of arguments for '%s'. Try CLIENT HELP." % args[0]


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
