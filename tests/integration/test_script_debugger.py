"""The script debugger over a raw socket: SCRIPT DEBUG YES runs the next EVAL in a forked child
whose changes are thrown away, SYNC runs it in the server and keeps them. Stops, steps and
breakpoints, printing, eval, server commands with their logged replies, maxlen, abort, the
help, protocol errors, a client that goes away while stopped, and SHUTDOWN killing forked
sessions. With one server thread and with four."""

import os
import re

import pytest

from conftest import TIME_SCALE, wait_for
from qspclient import ConnectionClosedError, ReplyError, Status, encode_command
from test_aof import parse_aof, read_aof

THREADS = [1, 4]
OK = Status("OK")

HELP = [
    "Quarv Lua debugger help:",
    "[h]elp               Show this help.",
    "[s]tep               Run current line and stop again.",
    "[n]ext               Alias for step.",
    "[c]continue          Run till next breakpoint.",
    "[l]list              List source code around current line.",
    "[l]list [line]       List source code around [line].",
    "                     line = 0 means: current position.",
    "[l]list [line] [ctx] In this form [ctx] specifies how many lines",
    "                     to show before/after [line].",
    "[w]hole              List all source code. Alias for 'list 1 1000000'.",
    "[p]rint              Show all the local variables.",
    "[p]rint <var>        Show the value of the specified variable.",
    "                     Can also show global vars KEYS and ARGV.",
    "[b]reak              Show all breakpoints.",
    "[b]reak <line>       Add a breakpoint to the specified line.",
    "[b]reak -<line>      Remove breakpoint from the specified line.",
    "[b]reak 0            Remove all breakpoints.",
    "[t]race              Show a backtrace.",
    "[e]eval <code>       Execute some Lua code (in a different callframe).",
    "[q]uarv <cmd>        Execute a Quarv command.",
    "[m]axlen [len]       Trim logged Quarv replies and Lua var dumps to len.",
    "                     Specifying zero as <len> means unlimited.",
    "[a]bort              Stop the execution of the script. In sync",
    "                     mode dataset changes will be retained.",
    "",
    "Debugger functions you can call from Lua scripts:",
    "quarv.debug()        Produce logs in the debugger console.",
    "quarv.breakpoint()   Stop execution like if there was a breakpoint in the",
    "                     next line of code.",
]
UNKNOWN = "<error> Unknown Quarv Lua debugger command or wrong number of arguments."


@pytest.fixture(params=THREADS, ids=lambda n: "threads%d" % n)
def srv(request, start_server):
    return start_server(server_threads=request.param, min_clients_per_thread=1)


class Session:
    """A client debugging one EVAL: each debugger command gets the log lines it produced."""

    def __init__(self, srv, mode, body, keys=(), args=()):
        self.c = srv.client()
        assert self.c.execute("SCRIPT", "DEBUG", mode) == OK
        self.c.send_command("EVAL", body, len(keys), *keys, *args)
        self.first = self.logs()

    def logs(self):
        reply = self.c.read_reply()
        assert isinstance(reply, list), reply
        return [str(line) for line in reply]

    def cmd(self, *args):
        self.c.send_command(*args)
        return self.logs()

    def finish(self, *args):
        """Sends a command after which the script ends: (its last logs, the EVAL reply)."""
        self.c.send_command(*args)
        logs = self.logs()
        assert logs[-1] == "<endsession>", logs
        return logs, self.c.read_reply()

    def closed(self):
        """True once the server has closed the connection."""
        try:
            self.c.read_reply(timeout=10 * TIME_SCALE)
        except ConnectionClosedError:
            return True
        return False


def stop(line, text, reason="step over", bp=False):
    return ["* Stopped at %d, stop reason = %s" % (line, reason), "%s%-3d %s" % ("->#" if bp else "-> ", line, text)]


@pytest.mark.parametrize("mode, kept", [("yes", None), ("sync", b"v")])
def test_a_forked_session_throws_its_changes_away_and_a_sync_one_keeps_them(srv, mode, kept):
    other = srv.client()
    s = Session(srv, mode, "local n = 1\nquarv.call('set', KEYS[1], ARGV[1])\nreturn n\n", ["k"], ["v"])
    assert s.first == stop(1, "local n = 1")
    if mode == "yes":
        # The server goes on serving while the child waits for its client.
        assert other.execute("PING") == Status("PONG")
    assert s.cmd("s") == stop(2, "quarv.call('set', KEYS[1], ARGV[1])")
    # Commands the script runs in step mode are logged with their replies.
    assert s.cmd("n") == ["<quarv> set k v", '<reply> "+OK"'] + stop(3, "return n")
    logs, reply = s.finish("c")
    assert logs == ["<endsession>"] and reply == 1
    assert s.closed()
    assert other.execute("GET", "k") == kept


BREAKS = """local r = {}
r[1] = 1
r[2] = 2
r[3] = 3
quarv.breakpoint()
quarv.debug('at', r[3], {1})
r[4] = 4
return r
"""


def test_breakpoints_and_continue(srv):
    s = Session(srv, "yes", BREAKS)
    steps = [
        (["b"], ["No breakpoints set. Use 'b <line>' to add one."]),
        (["b", "3", "4", "7"], ["   2   r[1] = 1", "  #3   r[2] = 2", "   4   r[3] = 3",
                                "  #3   r[2] = 2", "  #4   r[3] = 3", "   5   quarv.breakpoint()",
                                "   6   quarv.debug('at', r[3], {1})", "  #7   r[4] = 4", "   8   return r"]),
        (["b", "-4"], ["Breakpoint removed."]),
        (["b", "-4"], ["No breakpoint in the specified line."]),
        (["b", "5"], ["   4   r[3] = 3", "  #5   quarv.breakpoint()", "   6   quarv.debug('at', r[3], {1})"]),
        # Removing one keeps the others in their order.
        (["b", "-3"], ["Breakpoint removed."]),
        (["b"], ["2 breakpoints set:", "  #7   r[4] = 4", "  #5   quarv.breakpoint()"]),
        (["b", "x", "99", "5"], ["Invalid argument:'x'", "Wrong line number.", "Wrong line number."]),
        (["c"], stop(5, "quarv.breakpoint()", "break point", bp=True)),
        (["c"], stop(6, "quarv.debug('at', r[3], {1})", "quarv.breakpoint() called")),
        (["continue"], ["<debug> line 6: \"at\", 3, {1}"] + stop(7, "r[4] = 4", "break point", bp=True)),
        (["b", "0"], ["All breakpoints removed."]),
        (["b"], ["No breakpoints set. Use 'b <line>' to add one."]),
    ]
    for command, logs in steps:
        assert s.cmd(*command) == logs, command
    assert s.finish("c") == (["<endsession>"], [1, 2, 3, 4])


def test_a_65th_breakpoint_is_refused(srv):
    s = Session(srv, "yes", "local x = 0\n" * 70 + "return x\n")
    logs = s.cmd("b", *[str(n) for n in range(2, 67)])
    assert logs[-1] == "Too many breakpoints set."
    assert s.cmd("b")[0] == "64 breakpoints set:"


def test_print_trace_and_list(srv):
    body = ("local a = 'outer'\n"
            "local function inner(x)\n"
            "  local y = x * 2\n"
            "  return y\n"
            "end\n"
            "local r = inner(21)\n"
            "return r\n")
    s = Session(srv, "yes", body, ["k1"], ["a1", "a2"])
    steps = [
        (["p"], ["No local variables in the current context."]),
        (["p", "KEYS"], ['<value> {"k1"}']),
        (["print", "ARGV"], ['<value> {"a1"; "a2"}']),
        (["p", "nothere"], ["No such variable."]),
        (["b", "4"], ["   3     local y = x * 2", "  #4     return y", "   5   end"]),
        (["c"], stop(4, "  return y", "break point", bp=True)),
        (["p"], ["<value> x = 21", "<value> y = 42"]),
        # A name not local to the current function is looked for in its callers.
        (["p", "a"], ['<value> "outer"']),
        (["t"], ["In inner:", "->#4     return y", "From top level:", "   6   local r = inner(21)"]),
        (["l", "1", "1"], ["   1   local a = 'outer'", "   2   local function inner(x)"]),
        (["l", "0", "0"], ["->#4     return y"]),
        (["w"], ["   1   local a = 'outer'", "   2   local function inner(x)", "   3     local y = x * 2",
                 "->#4     return y", "   5   end", "   6   local r = inner(21)", "   7   return r"]),
        (["h"], HELP),
        (["help", "me"], [UNKNOWN]),
        (["x"], [UNKNOWN]),
    ]
    for command, logs in steps:
        assert s.cmd(*command) == logs, command
    assert s.finish("c") == (["<endsession>"], 42)


def test_eval_and_server_commands(srv):
    s = Session(srv, "sync", "local t = {1, 'two', {x = true}}\nreturn #t\n")
    assert s.cmd("s") == stop(2, "return #t")
    steps = [
        (["e", "1", "+", "1"], ["<retval> 2"]),
        # Code runs in a frame of its own: the script's locals are not in scope.
        (["eval", "{1, 'two', {x = true}}"], ['<retval> {1; "two"; {["x"]=true}}']),
        (["e", "t"], ["<error> ldb_eval:1: Script attempted to access nonexistent global variable 't'"]),
        (["e", "local", "z", "=", "1"], ["<retval> nil"]),
        (["e", "error('boom')"], ["<error> ldb_eval:1: boom"]),
        (["e"], [UNKNOWN]),
        (["q", "rpush", "l", "a", "b"], ["<quarv> rpush l a b", "<reply> 2"]),
        (["q", "lrange", "l", "0", "-1"], ["<quarv> lrange l 0 -1", '<reply> ["a","b"]']),
        (["quarv", "get", "missing"], ["<quarv> get missing", "<reply> NULL"]),
        (["q", "incr", "l"], ["<quarv> incr l", '<reply> "-WRONGTYPE Operation against a key holding the wrong kind of value"']),
        (["q", "nosuch"], ["<quarv> nosuch", "<error> Unknown Quarv command called from Lua script"]),
        (["q", "del", "k1", "k2", "k3", "k4", "k5", "k6", "k7", "k8", "k9", "k10"],
         ["<quarv> del k1 k2 k3 k4 k5 k6 k7 k8 k9 ... (1 more)", "<reply> 0"]),
        (["q"], [UNKNOWN]),
    ]
    for command, logs in steps:
        assert s.cmd(*command) == logs, command
    # Precompiled chunks are refused, as in scripts.
    assert s.cmd("e", "\x1bLua") == ["<error> Attempt to load a binary chunk"]
    assert s.finish("c") == (["<endsession>"], 3)
    # The synchronous session's command stays.
    assert srv.client().execute("LRANGE", "l", "0", "-1") == [b"a", b"b"]


def test_maxlen_cuts_logged_values(srv):
    s = Session(srv, "yes", "local s = string.rep('x', 300)\nreturn 1\n")
    s.cmd("s")
    full = '<value> "%s"' % ("x" * 300)
    # 256 bytes at first, with the hint the first time only.
    assert s.cmd("p", "s") == [full[:256] + " ...",
                               "<hint> The above reply was trimmed. Use 'maxlen 0' to disable trimming."]
    assert s.cmd("p", "s") == [full[:256] + " ..."]
    steps = [
        (["m"], 256),
        (["m", "10"], 60),
        (["maxlen", "-5"], 60),
        (["m", "61"], 61),
        (["m", "x"], None),
        (["m", "100"], 100),
    ]
    for command, limit in steps:
        text = "<value> replies are truncated at %d bytes." % limit if limit else "<value> replies are unlimited."
        assert s.cmd(*command) == [text], command
    assert s.cmd("p", "s") == [full[:100] + " ..."]
    assert s.cmd("m", "0") == ["<value> replies are unlimited."]
    assert s.cmd("p", "s") == [full]
    assert s.finish("c")[1] == 1


def test_abort_in_sync_mode_keeps_what_was_written(srv):
    s = Session(srv, "sync", "quarv.call('set', 'a', '1')\nquarv.call('set', 'b', '2')\n")
    s.cmd("s")
    logs, reply = s.finish("a")
    assert logs[-1] == "<endsession>"
    assert isinstance(reply, ReplyError) and "script aborted for user request" in str(reply)
    c = srv.client()
    assert (c.execute("GET", "a"), c.execute("GET", "b")) == (b"1", None)


@pytest.mark.parametrize("data", [
    b"hello\r\n",                     # no "*"
    b"*0\r\n",                        # count out of range
    b"*1025\r\n",
    b"*1\r\nx1\r\nh\r\n",             # argument not introduced by "$"
    b"*1\r\n$0\r\n\r\n",              # length out of range
    b"*1\r\n$1\r\nhx\r\n",            # argument not followed by CR LF
])
def test_a_protocol_error_ends_the_script(start_server, data):
    srv = start_server()
    s = Session(srv, "yes", "local a = 1\nreturn a\n")
    s.c.send_raw(data)
    assert s.logs() == ["<endsession>"]
    reply = s.c.read_reply()
    assert isinstance(reply, ReplyError) and str(reply).endswith("protocol error"), reply


def test_only_the_first_of_two_commands_in_one_packet_runs(srv):
    s = Session(srv, "yes", "local a = 1\nlocal b = 2\nlocal c = 3\nreturn a\n")
    s.c.send_raw(encode_command("b", "2") + encode_command("b", "3"))
    assert s.logs() == ["-> 1   local a = 1", "  #2   local b = 2", "   3   local c = 3"]
    assert s.cmd("b") == ["1 breakpoints set:", "  #2   local b = 2"]


def test_a_session_speaks_to_the_client_whose_eval_runs(srv):
    first = srv.client()
    assert first.execute("SCRIPT", "DEBUG", "yes") == OK
    # Another client asking for a session meanwhile does not take this one over.
    assert srv.client().execute("SCRIPT", "DEBUG", "yes") == OK
    first.send_command("EVAL", "return 1", 0)
    assert first.read_reply() == [Status(line) for line in stop(1, "return 1")]


def test_script_debug_arguments_and_evalsha(srv):
    c = srv.client()
    with pytest.raises(ReplyError, match="^ERR Use SCRIPT DEBUG YES/SYNC/NO$"):
        c.execute("SCRIPT", "DEBUG", "maybe")
    c.send_raw(encode_command("PING") + encode_command("SCRIPT", "DEBUG", "yes"))
    assert c.read_reply() == Status("PONG")
    reply = c.read_reply()
    assert isinstance(reply, ReplyError) and str(reply) == "ERR SCRIPT DEBUG must be called outside a pipeline"
    assert c.execute("SCRIPT", "DEBUG", "yes") == OK
    with pytest.raises(ReplyError, match="^ERR Please use EVAL instead of EVALSHA for debugging$"):
        c.execute("EVALSHA", "a" * 40, 0)
    # NO cancels: the next EVAL runs as usual.
    assert c.execute("SCRIPT", "DEBUG", "no") == OK
    assert c.execute("EVAL", "return 7", 0) == 7


def test_a_compile_error_ends_the_session_before_its_first_stop(srv):
    c = srv.client()
    assert c.execute("SCRIPT", "DEBUG", "sync") == OK
    c.send_command("EVAL", "return (", 0)
    assert c.read_reply() == [Status("<endsession>")]
    reply = c.read_reply()
    assert isinstance(reply, ReplyError) and str(reply).startswith("ERR Error compiling script"), reply
    assert srv.client().execute("PING") == Status("PONG")


@pytest.mark.parametrize("mode", ["yes", "sync"])
def test_a_client_gone_while_stopped_lets_the_script_run_to_its_end(srv, mode):
    s = Session(srv, mode, "local a = 1\nquarv.breakpoint()\nquarv.call('set', 'done', '1')\nreturn a\n")
    s.c.close()
    if mode == "sync":
        # No more stops: the script ends, its write stays, and the server serves again.
        assert wait_for(lambda: srv.client().execute("GET", "done") == b"1", what="the script's write")
    else:
        wait_for(lambda: "Lua debugging session child exiting" in srv.log(), what="the child's end")
        assert srv.client().execute("GET", "done") is None


@pytest.mark.parametrize("mode", ["yes", "sync"])
def test_a_client_gone_at_a_time_limit_stop_ends_the_script(start_server, mode):
    srv = start_server(lua_time_limit=100)
    s = Session(srv, mode, "local i = 0\nwhile true do i = i + 1 end\n")
    assert s.cmd("c")[0] == "* Stopped at 2, stop reason = timeout reached, infinite loop?"
    s.c.close()
    if mode == "sync":
        assert wait_for(lambda: srv.client().execute("PING") == Status("PONG"), what="the server to serve again")
    else:
        wait_for(lambda: "Lua debugging session child exiting" in srv.log(), what="the child's end")


def test_a_debugger_command_in_a_script_replicated_whole_travels_in_a_closed_transaction(start_server):
    srv = start_server(appendonly=True, appendfsync="always", lua_replicate_commands=False)
    s = Session(srv, "sync", "quarv.call('set', 'a', '1')\nreturn 1\n")
    assert s.cmd("q", "set", "b", "2") == ["<quarv> set b 2", '<reply> "+OK"']
    s.finish("c")
    c = srv.client()
    c.execute("SET", "after", "1")
    names = [cmd[0].upper() for cmd in parse_aof(read_aof(srv)) if cmd[0].upper() != b"SELECT"]
    assert names == [b"MULTI", b"SET", b"EXEC", b"EVAL", b"SET"]


def test_a_forked_session_saves_nothing(start_server):
    # FLUSHALL saves a snapshot when save points are set: not from the debugger's copy.
    srv = start_server(save=["3600", "1"])
    c = srv.client()
    c.execute("SET", "keep", "1")
    s = Session(srv, "yes", "return 1")
    assert s.cmd("q", "flushall") == ["<quarv> flushall", '<reply> "+OK"']
    s.finish("c")
    assert not os.path.exists(os.path.join(srv.dir, "dump.qdb"))
    assert c.execute("GET", "keep") == b"1"


def test_shutdown_kills_forked_sessions(srv):
    srv.check_exit = False
    sessions = [Session(srv, "yes", "return 1") for _ in range(2)]
    srv.client().send_command("SHUTDOWN", "NOSAVE")
    wait_for(lambda: not srv.is_running(), what="the server to stop", timeout=20 * TIME_SCALE)
    killed = re.findall(r"Killing debugging session (\d+)", srv.log())
    assert len(killed) == 2
    for s in sessions:
        assert s.closed()
