"""The module call API: argument formats, refusals with their errno, call replies read through
the accessors (nested arrays, each element's protocol text), replies passed through, nested
calls, replies kept past their command, blocking commands called without blocking, and what
a call propagates with and without "!"."""

import pytest

from clusternodes import wait_state
from conftest import wait_for
from qspclient import ReplyError, Status
from replpeer import info_field
from test_aof import parse_aof, read_aof
from test_cluster import add_all_slots, node
from test_module_commands import select_free
from test_modules import module_path

LLONG_MIN = -(2 ** 63)


@pytest.fixture
def srv(start_server, threads):
    return start_server(server_threads=threads, loadmodule=module_path("call"))


def refused(c, *line):
    with pytest.raises(ReplyError) as err:
        c.execute(*line)
    return err.value.message


def leaf(type_, length, integer, text, proto):
    return [type_, length, integer, text, proto, []]


@pytest.mark.parametrize("command,described", [
    (["SET", "k", "v"], leaf(0, 2, LLONG_MIN, b"OK", b"+OK\r\n")),
    (["GET", "k"], leaf(0, 1, LLONG_MIN, b"v", b"$1\r\nv\r\n")),
    (["GET", "missing"], leaf(4, 0, LLONG_MIN, None, b"$-1\r\n")),
    (["INCR", "n"], leaf(2, 0, 1, None, b":1\r\n")),
    (["LPUSH", "k", "x"], leaf(1, 65, LLONG_MIN,
                               b"WRONGTYPE Operation against a key holding the wrong kind of value",
                               b"-WRONGTYPE Operation against a key holding the wrong kind of value\r\n")),
    (["BLPOP", "missing", "0"], leaf(4, 0, LLONG_MIN, None, b"*-1\r\n")),
])
def test_reply_accessors(srv, command, described):
    c = srv.client()
    c.execute("SET", "k", "v")
    assert c.execute("call.inspect", *command) == described


def test_nested_arrays_are_parsed_with_each_elements_text(srv):
    c = srv.client()
    proto = b"*2\r\n:2\r\n*2\r\n$1\r\na\r\n$2\r\nbc\r\n"
    got = c.execute("call.inspect", "EVAL", "return {2, {'a', 'bc'}}", "0")
    assert got == [3, 2, LLONG_MIN, None, proto, [
        leaf(2, 0, 2, None, b":2\r\n"),
        [3, 2, LLONG_MIN, None, b"*2\r\n$1\r\na\r\n$2\r\nbc\r\n", [
            leaf(0, 1, LLONG_MIN, b"a", b"$1\r\na\r\n"),
            leaf(0, 2, LLONG_MIN, b"bc", b"$2\r\nbc\r\n"),
        ]],
    ]]


def test_every_argument_kind(srv):
    assert srv.client().execute("call.formats", "fl", "last") == [
        b"6", [b"c-text", b"-42", b"b\x00x", b"v1", b"v2", b"last"]]


@pytest.mark.parametrize("line,message", [
    (["call.badformat"], "ERR errno EBADF"),
    (["call.pass", "-", "NOSUCHCOMMAND"], "ERR errno ENOENT"),
    (["call.pass", "-", "GET"], "ERR errno EINVAL"),
    (["call.pass", "-", "GET", "a", "b"], "ERR errno EINVAL"),
])
def test_refused_calls_set_errno(srv, line, message):
    c = srv.client()
    assert refused(c, *line) == message
    assert c.execute("call.pass", "-", "PING") == Status("PONG")


def test_replies_pass_through_unchanged_in_qsp2(srv):
    c = srv.client()
    c.execute("HELLO", "3")
    c.execute("HSET", "h", "f", "v")
    # The call's reply is captured in QSP2 whatever the caller speaks.
    assert c.execute("call.pass", "-", "HGETALL", "h") == [b"f", b"v"]
    assert c.execute("HGETALL", "h") == {b"f": b"v"}
    assert c.execute("call.pass", "-", "GET", "missing") is None


def test_a_call_inside_a_call_gets_its_own_client(srv):
    c = srv.client()
    first_inner, first_outer = c.execute("call.nested")
    second_inner, second_outer = c.execute("call.nested")
    assert first_outer == second_outer
    assert len({first_inner, second_inner, first_outer}) == 3


def test_a_reply_outlives_its_command(srv):
    c = srv.client()
    c.execute("RPUSH", "l", "a", "b")
    assert c.execute("call.keep", "LRANGE", "l", "0", "-1") == Status("OK")
    c.execute("DEL", "l")
    assert c.execute("call.kept") == [b"a", b"b"]
    assert c.execute("call.kept") is None


def test_a_blocking_command_does_not_block(srv):
    c = srv.client()
    assert c.execute("call.pass", "-", "BLPOP", "nolist", "0") is None
    assert c.execute("call.pass", "-", "PING") == Status("PONG")


@pytest.mark.parametrize("mods,in_file,on_replica", [
    ("-", False, False),
    ("!", True, True),
    ("!A", False, True),
    ("!R", True, False),
])
def test_what_a_call_propagates(start_server, mods, in_file, on_replica):
    master = start_server(save="", appendonly=True, appendfsync="always", loadmodule=module_path("call"))
    replica = start_server(save="", replicaof=[master.host, master.port], loadmodule=module_path("call"))
    mc, rc = master.client(), replica.client()
    wait_for(lambda: info_field(rc, "replication", "master_link_status") == "up", what="the link")
    size = len(read_aof(master))
    assert mc.execute("call.pass", mods, "SET", "k", "v") == Status("OK")
    assert mc.execute("GET", "k") == b"v"
    written = select_free(parse_aof(read_aof(master)[size:]))
    assert ([b"SET", b"k", b"v"] in written) == in_file
    if in_file:
        assert written == [[b"MULTI"], [b"SET", b"k", b"v"], [b"EXEC"]]
    # A marker write after it: once the replica has it, the call's write would have arrived too.
    assert mc.execute("SET", "marker", "1") == Status("OK")
    wait_for(lambda: rc.execute("GET", "marker") == b"1", what="the marker")
    assert (rc.execute("GET", "k") == b"v") == on_replica


@pytest.mark.parametrize("args,echoed", [([], b"replaced"), (["noself"], b"__replace__")])
def test_filters_run_on_calls_unless_they_skip_their_own(start_server, args, echoed):
    srv = start_server(loadmodule=[module_path("filters")] + args)
    assert srv.client().execute("filters.selfcall") == [b"filters.echo", echoed]


def test_cluster_refusals(start_server, threads):
    srv = node(start_server, threads, cluster_allow_reads_when_down=True, loadmodule=module_path("call"))
    c = srv.client()
    add_all_slots(c)
    wait_state(c, "ok")
    assert c.execute("call.pass", "-", "SET", "bar", "1") == Status("OK")
    assert refused(c, "call.pass", "-", "MGET", "bar", "foo") == "ERR errno EPERM"
    assert c.execute("CLUSTER", "DELSLOTS", 0) == "OK"
    wait_state(c, "fail")
    assert c.execute("call.pass", "-", "GET", "bar") == b"1"
    assert refused(c, "call.pass", "-", "SET", "bar", "2") == "ERR errno EROFS"
    c.execute("CONFIG", "SET", "cluster-allow-reads-when-down", "no")
    assert refused(c, "call.pass", "-", "GET", "bar") == "ERR errno ENETDOWN"
