"""Lua scripts seen from clients: EVAL, EVALSHA and SCRIPT, the conversions of replies both
ways in QSP2 and QSP3, the command bridge with every refusal a script meets, and the sandbox.
With one server thread and with four: a script runs on its caller's thread."""

import hashlib

import pytest

from qspclient import ReplyError, SetReply, Status

THREADS = [1, 4]
OK = Status("OK")
NOSCRIPT = "NOSCRIPT No matching script. Please use EVAL."


@pytest.fixture(params=THREADS, ids=lambda n: "threads%d" % n)
def srv(request, start_server):
    return start_server(server_threads=request.param, min_clients_per_thread=1)


@pytest.fixture
def c(srv):
    return srv.client()


def sha1(body):
    return hashlib.sha1(body.encode()).hexdigest()


def error_of(c, *args):
    with pytest.raises(ReplyError) as e:
        c.execute(*args)
    return str(e.value)


def eval_error(c, body, *args):
    """The text of the error EVAL answers, after which the same connection still serves."""
    text = error_of(c, "EVAL", body, len(args), *args)
    assert c.execute("PING") == Status("PONG")
    return text


# ---- EVAL, EVALSHA and SCRIPT ----

def test_keys_and_argv_split_at_numkeys(c):
    body = "return {KEYS, ARGV}"
    assert c.execute("EVAL", body, 2, "k1", "k2", "a1", "a2") == [[b"k1", b"k2"], [b"a1", b"a2"]]
    assert c.execute("EVAL", body, 3, "k1", "k2", "k3") == [[b"k1", b"k2", b"k3"], []]
    assert c.execute("EVAL", body, 0, "a1") == [[], [b"a1"]]


@pytest.mark.parametrize("numkeys, error", [
    ("x", "ERR value is not an integer or out of range"),
    ("3", "ERR Number of keys can't be greater than number of args"),
    ("-1", "ERR Number of keys can't be negative"),
])
def test_numkeys_errors(c, numkeys, error):
    assert error_of(c, "EVAL", "return 1", numkeys, "a", "b") == error
    assert error_of(c, "EVALSHA", sha1("return 1"), numkeys, "a", "b") == error


def test_evalsha_runs_a_loaded_script_by_its_digest_in_either_case(c):
    body = "return 'loaded ' .. ARGV[1]"
    digest = c.execute("SCRIPT", "LOAD", body).decode()
    assert digest == sha1(body)
    assert c.execute("EVALSHA", digest, 0, "x") == b"loaded x"
    assert c.execute("EVALSHA", digest.upper(), 0, "y") == b"loaded y"
    assert c.execute("SCRIPT", "EXISTS", digest.upper(), digest, sha1("other")) == [1, 1, 0]


def test_eval_caches_its_body(c):
    c.execute("EVAL", "return 7", 0)
    assert c.execute("EVALSHA", sha1("return 7"), 0) == 7


@pytest.mark.parametrize("digest", [sha1("never loaded"), sha1("never loaded")[:39], "short"])
def test_evalsha_of_an_unknown_digest_is_noscript(c, digest):
    assert error_of(c, "EVALSHA", digest, 0) == NOSCRIPT


@pytest.mark.parametrize("mode", [[], ["SYNC"], ["async"]])
def test_script_flush_empties_the_cache(c, mode):
    # 65 scripts: more than ASYNC hands to the lazy-free thread rather than freeing at once.
    digests = [c.execute("SCRIPT", "LOAD", "return %d" % i).decode() for i in range(65)]
    assert c.execute("SCRIPT", "FLUSH", *mode) == OK
    assert c.execute("SCRIPT", "EXISTS", *digests) == [0] * 65
    assert error_of(c, "EVALSHA", digests[0], 0) == NOSCRIPT
    # The new interpreter works, and the body can come back.
    assert c.execute("EVAL", "return 0", 0) == 0
    assert c.execute("EVALSHA", digests[0], 0) == 0


@pytest.mark.parametrize("args", [["FLUSH", "NOW"], ["FLUSH", "SYNC", "ASYNC"]])
def test_script_flush_refuses_other_options(c, args):
    assert error_of(c, "SCRIPT", *args) == "ERR SCRIPT FLUSH only support SYNC|ASYNC option"


def test_script_help_and_unknown_subcommands(c):
    lines = c.execute("SCRIPT", "HELP")
    assert lines[0] == "SCRIPT <subcommand> [<arg> [value] [opt] ...]. Subcommands are:"
    assert "LOAD <script>" in lines and "KILL" in lines and lines[-2:] == ["HELP", "    Prints this help."]
    assert len(lines) == 17
    for args in (["NOSUCH"], ["LOAD"], ["KILL", "x"], ["HELP", "x"]):
        assert error_of(c, "SCRIPT", *args) == (
            "ERR Unknown subcommand or wrong number of arguments for '%s'. Try SCRIPT HELP." % args[0])


def test_script_kill_without_a_script_is_notbusy(c):
    assert error_of(c, "SCRIPT", "KILL") == "NOTBUSY No scripts in execution right now."


def test_script_load_of_a_bad_body_is_a_compile_error(c):
    text = error_of(c, "SCRIPT", "LOAD", "return (")
    assert text.startswith("ERR Error compiling script (new function): user_script:1:")
    assert "\n" not in text


def test_a_runtime_error_names_the_script_and_its_line(c):
    body = "local a = 1\nerror('boom')"
    assert eval_error(c, body) == (
        "ERR Error running script (call to f_%s): @user_script:2: user_script:2: boom" % sha1(body))


# ---- Conversions ----

# (body, reply to a QSP2 client, reply to a QSP3 client)
RETURNED = [
    ("return 'str'", b"str", b"str"),
    ("return 42", 42, 42),
    ("return 3.99", 3, 3),
    ("return -3.99", -3, -3),
    ("return 0/0", 0, 0),
    ("return 1/0", 2**63 - 1, 2**63 - 1),
    ("return -1/0", -2**63, -2**63),
    ("return 2^70", 2**63 - 1, 2**63 - 1),
    ("return true", 1, 1),
    ("return false", None, None),
    ("return nil", None, None),
    ("return {1, 'two', {3}}", [1, b"two", [3]], [1, b"two", [3]]),
    ("return {1, 2, nil, 4}", [1, 2], [1, 2]),
    ("return {}", [], []),
    ("return {ok = 'fine'}", Status("fine"), Status("fine")),
    ("return quarv.status_reply('two\\r\\nlines')", Status("two  lines"), Status("two  lines")),
    ("return {err = 'MYERR mine'}", ReplyError("MYERR mine"), ReplyError("MYERR mine")),
    ("return quarv.error_reply('MYERR line\\nbreak')", ReplyError("MYERR line break"),
     ReplyError("MYERR line break")),
    ("return quarv.error_reply(1, 2)['err']", b"@user_script: 1: wrong number or type of arguments",
     b"@user_script: 1: wrong number or type of arguments"),
    ("return print", None, None),
    # The fields are read raw: a metamethod of the script's table never runs outside the script.
    ("return setmetatable({7}, {__index = function() error('boom') end})", [7], [7]),
    # What a script builds in protocol 3 reaches a QSP2 client degraded.
    ("quarv.setqsp(3) return true", 1, True),
    ("quarv.setqsp(3) return false", 0, False),
    ("return {double = 3.5}", b"3.5", 3.5),
    ("return {map = {a = 1}}", [b"a", 1], {b"a": 1}),
    ("return {set = {x = true}}", [b"x"], SetReply([b"x"])),
]


@pytest.mark.parametrize("qsp", [2, 3])
@pytest.mark.parametrize("body, as2, as3", RETURNED, ids=[r[0] for r in RETURNED])
def test_returned_values_become_replies(srv, qsp, body, as2, as3):
    c = srv.client()
    c.execute("HELLO", qsp)
    expected = as2 if qsp == 2 else as3
    if isinstance(expected, ReplyError):
        assert error_of(c, "EVAL", body, 0) == str(expected)
    else:
        reply = c.execute("EVAL", body, 0)
        assert reply == expected and type(reply) is type(expected)


# (setup commands, the script's protocol, Lua expression over r = quarv.call(...), expected)
CALL_REPLIES = [
    ([["SET", "s", "v"]], 2, "r = quarv.call('get', 's') return {type(r), r}", [b"string", b"v"]),
    ([], 2, "r = quarv.call('get', 'nokey') return {type(r), tostring(r)}", [b"boolean", b"false"]),
    ([], 3, "r = quarv.call('get', 'nokey') return type(r)", b"nil"),
    ([["SET", "n", "5"]], 2, "r = quarv.call('incr', 'n') return {type(r), r}", [b"number", 6]),
    ([], 2, "r = quarv.call('set', 'x', 'y') return r['ok']", b"OK"),
    ([["SET", "s", "v"]], 2, "r = quarv.pcall('incr', 's') return r['err']",
     b"ERR value is not an integer or out of range"),
    ([["RPUSH", "l", "a", "b"]], 2, "return quarv.call('lrange', 'l', 0, -1)", [b"a", b"b"]),
    ([["HSET", "h", "f", "v"]], 2, "r = quarv.call('hgetall', 'h') return {r[1], r[2]}", [b"f", b"v"]),
    ([["HSET", "h", "f", "v"]], 3, "r = quarv.call('hgetall', 'h') return r['map']['f']", b"v"),
    ([["SADD", "set", "m"]], 3, "r = quarv.call('smembers', 'set') return tostring(r['set']['m'])", b"true"),
    ([["ZADD", "z", "1.5", "m"]], 3, "r = quarv.call('zscore', 'z', 'm') return r['double'] * 2", 3),
    ([["SET", "e", "1"]], 3, "r = quarv.call('exists', 'e') return type(r)", b"number"),
    # Arguments that are numbers travel as "%.17g".
    ([], 2, "quarv.call('set', 'f', 0.1) quarv.call('set', 'i', 3.0) return quarv.call('mget', 'f', 'i')",
     [b"0.10000000000000001", b"3"]),
]


@pytest.mark.parametrize("setup, qsp, body, expected", CALL_REPLIES, ids=[r[2] for r in CALL_REPLIES])
def test_command_replies_become_lua_values(c, setup, qsp, body, expected):
    for cmd in setup:
        c.execute(*cmd)
    prefix = "quarv.setqsp(3) " if qsp == 3 else ""
    assert c.execute("EVAL", prefix + "local r " + body, 0) == expected


@pytest.mark.parametrize("body, error", [
    ("quarv.setqsp(4)", "QSP version must be 2 or 3."),
    ("quarv.setqsp()", "quarv.setqsp() requires one argument."),
    ("quarv.log()", "quarv.log() requires two arguments or more."),
    ("quarv.log('x', 'y')", "First argument must be a number (log level)."),
    ("quarv.log(9, 'y')", "Invalid debug level."),
    ("quarv.sha1hex()", "wrong number of arguments"),
])
def test_quarv_table_argument_errors(c, body, error):
    assert eval_error(c, body).endswith(error)


def test_quarv_helpers(c):
    assert c.execute("EVAL", "return quarv.sha1hex('abc')", 0) == sha1("abc").encode()
    assert c.execute("EVAL", "quarv.log(quarv.LOG_WARNING, 'from', 'a script') return tamzo == quarv", 0) == 1
    assert c.execute("EVAL", "return {quarv.REPL_NONE, quarv.REPL_AOF, quarv.REPL_SLAVE, quarv.REPL_REPLICA, "
                             "quarv.REPL_ALL}", 0) == [0, 1, 2, 2, 3]
    assert c.execute("EVAL", "return cjson.encode({1, 'a'}) .. bit.tohex(255, 2)", 0) == b'[1,"a"]ff'
    assert c.execute("EVAL", "return cmsgpack.unpack(cmsgpack.pack('a')) .. struct.pack('>h', 0x4142)", 0) == b"aAB"


# ---- The command bridge ----

# (body, the error text quarv.call raises): each raised from inside the bridge, after which
# the same connection goes on (eval_error checks it).
REFUSALS = [
    ("quarv.call()", "Please specify at least one argument for quarv.call()"),
    ("quarv.call('get', {})", "Lua quarv() command arguments must be strings or integers"),
    ("quarv.call('set', 'a', 'b', 'c')", "ERR syntax error"),
    ("quarv.call('nosuch')", "Unknown Quarv command called from Lua script"),
    ("quarv.call('get')", "Wrong number of args calling Quarv command From Lua script"),
    ("quarv.call('eval', 'return 1', 0)", "This Quarv command is not allowed from scripts"),
    ("quarv.call('multi')", "This Quarv command is not allowed from scripts"),
    ("quarv.call('blpop', 'l', 0)", "This Quarv command is not allowed from scripts"),
    ("quarv.call('xread', 'block', 0, 'streams', 'st', '$')",
     "ERR xread command is not allowed with BLOCK option from scripts"),
]


@pytest.mark.parametrize("body, error", REFUSALS, ids=[r[0] for r in REFUSALS])
def test_call_refusals_raise_and_the_client_goes_on(c, body, error):
    text = eval_error(c, body)
    assert text.startswith("ERR Error running script (call to f_%s): @user_script:1: " % sha1(body))
    assert text.endswith(error)


def test_pcall_returns_the_error_table_with_source_and_line(c):
    body = "local x = 1\nlocal r = quarv.pcall('nosuch')\nreturn r['err']"
    assert c.execute("EVAL", body, 0) == b"@user_script: 2: Unknown Quarv command called from Lua script"


NONDETERMINISTIC = ("Write commands not allowed after non deterministic commands. Call "
                    "quarv.replicate_commands() at the start of your script in order to switch to single "
                    "commands replication mode.")


def test_a_write_after_a_random_command_needs_effects_replication(c):
    body = "quarv.call('time') quarv.call('set', 'k', 'v')"
    assert c.execute("EVAL", body, 0) is None  # effects replication by default
    assert c.execute("CONFIG", "SET", "lua-replicate-commands", "no") == OK
    assert eval_error(c, body).endswith(NONDETERMINISTIC)
    assert c.execute("EVAL", "quarv.replicate_commands() " + body, 0) is None
    # Too late once the script wrote: it stays whole-script.
    late = "quarv.call('set', 'k', 'v') local r = quarv.replicate_commands() quarv.call('time') return r"
    assert c.execute("EVAL", late, 0) is None


def test_use_memory_commands_are_refused_when_the_script_started_over_maxmemory(c):
    # The data alone over the limit; the interpreter, which a script may not take past it, under.
    c.execute("SET", "filler", "x" * (4 * 1024 * 1024))
    c.execute("CONFIG", "SET", "maxmemory-policy", "noeviction")
    c.execute("CONFIG", "SET", "maxmemory", 2 * 1024 * 1024)
    try:
        assert eval_error(c, "quarv.call('set', 'k', 'v')").endswith(
            "OOM command not allowed when used memory > 'maxmemory'.")
        # Reads and commands that free memory still run.
        assert c.execute("EVAL", "return quarv.call('del', 'filler')", 0) == 1
    finally:
        c.execute("CONFIG", "SET", "maxmemory", "0")
    assert c.execute("EVAL", "return quarv.call('set', 'k', 'v')", 0) == OK


def peak_rss(srv):
    with open("/proc/%d/status" % srv.process.pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmHWM for the server")


def lua_memory(c):
    info = c.execute("INFO", "memory").decode()
    return int(info.split("used_memory_lua:")[1].split("\r\n")[0])


MB = 1024 * 1024


@pytest.mark.parametrize("body", [
    # One library call, which nothing can interrupt.
    "local s = string.rep('x', 256 * 1024 * 1024) return #s",
    # Growth by many small allocations.
    "local t = {} for i = 1, 4e6 do t[i] = 'v' .. i end return #t",
    # The script catches the first refusal and asks again.
    "pcall(string.rep, 'x', 256 * 1024 * 1024) return #string.rep('y', 256 * 1024 * 1024)",
], ids=["one-call", "many-allocations", "caught-then-again"])
def test_a_script_cannot_take_the_interpreter_past_maxmemory(srv, c, body):
    limit = 20 * MB
    c.execute("CONFIG", "SET", "maxmemory", limit)
    peak = peak_rss(srv)
    assert "not enough memory" in eval_error(c, body)
    # Far below the 256 MB the script asked for (the slack is the allocator's).
    assert peak_rss(srv) - peak < 128 * MB
    assert lua_memory(c) <= limit
    # The interpreter still runs scripts that fit, with the room of the failed one back, and
    # of one that caught its refusal and ended well.
    assert c.execute("EVAL", "return #string.rep('z', 4 * 1024 * 1024)", 0) == 4 * MB
    assert c.execute("EVAL", "return tostring(pcall(string.rep, 'x', 256 * 1024 * 1024))", 0) == b"false"
    assert c.execute("EVAL", "return #string.rep('z', 4 * 1024 * 1024)", 0) == 4 * MB
    assert c.execute("EVAL", "return quarv.call('set', 'k', 'v')", 0) == OK


def test_without_maxmemory_a_script_may_use_what_it_needs(c):
    assert c.execute("EVAL", "return #string.rep('x', 32 * 1024 * 1024)", 0) == 32 * MB
    # The cap follows the setting as it changes.
    c.execute("CONFIG", "SET", "maxmemory", 16 * MB)
    assert "not enough memory" in eval_error(c, "return #string.rep('x', 32 * 1024 * 1024)")
    c.execute("CONFIG", "SET", "maxmemory", 0)
    assert c.execute("EVAL", "return #string.rep('x', 32 * 1024 * 1024)", 0) == 32 * MB


def login(srv, user):
    u = srv.client()
    assert u.execute("AUTH", user, "pw") == OK
    return u


@pytest.mark.parametrize("body, error, reason, obj", [
    ("quarv.call('get', 'secret')",
     "The user executing the script can't access at least one of the keys mentioned in the command arguments",
     b"key", b"secret"),
    ("quarv.call('flushall')", "The user executing the script can't run this command or subcommand",
     b"command", b"flushall"),
    ("quarv.call('publish', 'other', 'm')",
     "The user executing the script can't publish to the channel mentioned in the command",
     b"channel", b"other"),
])
def test_scripts_run_with_the_callers_rights(srv, c, body, error, reason, obj):
    c.execute("ACL", "SETUSER", "u", "on", ">pw", "+@all", "-flushall", "~a*", "resetchannels", "&ch")
    u = login(srv, "u")
    assert eval_error(u, body).endswith(error)
    entry = c.execute("ACL", "LOG", 1)[0]
    entry = dict(zip(entry[0::2], entry[1::2]))
    assert (entry[b"reason"], entry[b"context"], entry[b"object"], entry[b"username"]) == (reason, b"lua", obj, b"u")
    # The script's caller is the client the log describes.
    assert b"cmd=eval" in entry[b"client-info"]
    # The default user, who may, runs the same script.
    c.execute("SET", "secret", "s")
    c.execute("EVAL", body, 0)


def test_smembers_is_sorted_only_under_whole_script_replication(c):
    c.execute("SADD", "s", *["m%02d" % i for i in range(40)])
    body = "return quarv.call('smembers', 's')"
    c.execute("CONFIG", "SET", "lua-replicate-commands", "no")
    whole = c.execute("EVAL", body, 0)
    assert whole == sorted(whole)
    effects = c.execute("EVAL", "quarv.replicate_commands() " + body, 0)
    assert sorted(effects) == whole and effects != whole


def test_sort_of_a_set_by_nothing_is_sorted_for_a_script(c):
    c.execute("SADD", "s", *["m%02d" % i for i in range(40)])
    members = c.execute("EVAL", "return quarv.call('sort', 's', 'by', 'nosort')", 0)
    assert members == sorted(members) and len(members) == 40


def lrand48_draws(count):
    """What the script generator gives after quarvSrand48(0), by its formula."""
    x = (0 << 16) | 0x330E
    out = []
    for _ in range(count):
        x = (0x5DEECE66D * x + 0xB) % (1 << 48)
        out.append(x >> 17)
    return out


def test_math_random_repeats_its_sequence_under_whole_script_replication(c):
    c.execute("CONFIG", "SET", "lua-replicate-commands", "no")
    body = "local t = {} for i = 1, 5 do t[i] = math.random(1000000) end return t"
    expected = [int((n % 2147483647) / 2147483647 * 1000000) + 1 for n in lrand48_draws(5)]
    assert c.execute("EVAL", body, 0) == expected
    assert c.execute("EVAL", body + " ", 0) == expected
    assert c.execute("EVAL", "quarv.replicate_commands() " + body, 0) != expected
    assert c.execute("EVAL", "return {math.random(5, 5), math.random(3) <= 3}", 0) == [5, 1]
    assert eval_error(c, "math.random(0)").endswith("bad argument #1 to 'random' (interval is empty)")
    assert eval_error(c, "math.random(1, 2, 3)").endswith("wrong number of arguments")


def test_set_repl_needs_effects_replication_and_a_valid_flag(c):
    c.execute("CONFIG", "SET", "lua-replicate-commands", "no")
    assert eval_error(c, "quarv.set_repl(quarv.REPL_ALL)").endswith(
        "You can set the replication behavior only after turning on single commands replication with "
        "quarv.replicate_commands().")
    c.execute("CONFIG", "SET", "lua-replicate-commands", "yes")
    assert eval_error(c, "quarv.set_repl(4)").endswith(
        "Invalid replication flags. Use REPL_AOF, REPL_REPLICA, REPL_ALL or REPL_NONE.")
    assert eval_error(c, "quarv.set_repl(1, 2)").endswith("quarv.set_repl() requires one argument.")


# ---- The sandbox ----

# (body, the end of the error it gets): none of them changes what the next script sees.
HOSTILE = [
    ("return loadfile('/etc/passwd')", "Script attempted to access nonexistent global variable 'loadfile'"),
    ("return dofile('/etc/passwd')", "Script attempted to access nonexistent global variable 'dofile'"),
    ("return debug.getinfo(1)", "Script attempted to access nonexistent global variable 'debug'"),
    ("x = 1", "Script attempted to create global variable 'x'"),
    ("local function f() y = 1 end f()", "Script attempted to create global variable 'y'"),
    ("return undefined_name", "Script attempted to access nonexistent global variable 'undefined_name'"),
    ("return loadstring(string.dump(function() return 1 end))", "Attempt to load a binary chunk"),
    ("local s = string.dump(function() return 1 end) "
     "return load(function() local r = s s = nil return r end)", "Attempt to load a binary chunk"),
    ("quarv.call = function() return 1 end", "Attempt to modify a readonly table"),
    ("tamzo.newfield = 1", "Attempt to modify a readonly table"),
    ("string.rep = nil", "Attempt to modify a readonly table"),
    ("math.random = function() return 4 end", "Attempt to modify a readonly table"),
    ("cjson.encode = nil", "Attempt to modify a readonly table"),
    ("struct.pack = nil", "Attempt to modify a readonly table"),
    ("cmsgpack.unpack = nil", "Attempt to modify a readonly table"),
    ("KEYS = {}", "Attempt to modify a readonly table"),
    ("__quarv__err__handler = nil", "Attempt to modify a readonly table"),
    ("rawset(_G, 'quarv', {})", "Attempt to modify a readonly table"),
    ("rawset(string, 'rep', nil)", "Attempt to modify a readonly table"),
    ("getfenv(print).quarv = {}", "Attempt to modify a readonly table"),
    ("getfenv(0).quarv = {}", "Attempt to modify a readonly table"),
    ("setfenv(1, {})", "Attempt to modify a readonly table"),
    ("setfenv(0, {})", "Attempt to modify a readonly table"),
    ("setmetatable(_G, nil)", "cannot change a protected metatable"),
    ("setmetatable(quarv, nil)", "cannot change a protected metatable"),
    ("getmetatable('').__index = {}", "attempt to index a boolean value"),
]


@pytest.mark.parametrize("body, error", HOSTILE, ids=[h[0] for h in HOSTILE])
def test_hostile_scripts_are_refused_and_change_nothing(c, body, error):
    c.execute("SET", "k", "v")
    c.execute("EVAL", "return 1", 0)  # KEYS and ARGV exist from here on
    assert eval_error(c, body).endswith(error)
    assert c.execute("EVAL", "return {quarv.call('get', 'k'), string.rep('a', 2), math.random(1), ('x'):upper(), "
                             "cjson.encode({1}), #KEYS}", 1, "key") == [b"v", b"aa", 1, b"X", b"[1]", 1]


def test_a_body_that_closes_the_wrapping_function_is_refused(c):
    body = "return 1 end quarv.call('set', 'evil', '1') function f_x()"
    text = error_of(c, "SCRIPT", "LOAD", body)
    assert text.startswith("ERR Error compiling script (new function): user_script:1:")
    assert error_of(c, "EVAL", body, 0).startswith("ERR Error compiling script (new function):")
    assert c.execute("EXISTS", "evil") == 0


def test_a_global_made_by_a_main_chunk_is_not_a_cached_script(c):
    # A chunk run through loadstring is a main chunk, which may define globals: one that takes
    # the name of a script not yet cached must not run in that script's place.
    body = "return 'the real script'"
    c.execute("EVAL", "loadstring('f_%s = function() return 666 end')()" % sha1(body), 0)
    assert error_of(c, "EVALSHA", sha1(body), 0) == NOSCRIPT
    assert c.execute("EVAL", body, 0) == b"the real script"


def test_the_own_function_environment_of_a_script_can_change(c):
    # What scripts build for themselves stays theirs to change.
    body = "local f = loadstring('return who') setfenv(f, {who = 'me'}) return f()"
    assert c.execute("EVAL", body, 0) == b"me"
    assert c.execute("EVAL", "local t = {} rawset(t, 'a', 1) return t.a", 0) == 1


# ---- Memory figures ----

def memory_info(c):
    text = c.execute("INFO", "memory").decode()
    return dict(line.split(":", 1) for line in text.split("\r\n") if ":" in line)


def test_info_and_memory_stats_count_the_script_caches(c):
    before = memory_info(c)
    assert before["number_of_cached_scripts"] == "0" and int(before["used_memory_lua"]) > 0
    for i in range(10):
        c.execute("SCRIPT", "LOAD", "return '%s'" % ("x" * 100 + str(i)))
    after = memory_info(c)
    assert after["number_of_cached_scripts"] == "10"
    # At least the ten bodies and their digests.
    assert int(after["used_memory_scripts"]) >= 10 * (100 + 40)
    stats = c.execute("MEMORY", "STATS")
    stats = dict(zip(stats[0::2], stats[1::2]))
    assert stats[b"lua.caches"] == int(after["used_memory_scripts"])
    c.execute("SCRIPT", "FLUSH")
    flushed = memory_info(c)
    assert flushed["number_of_cached_scripts"] == "0"
    assert int(flushed["used_memory_scripts"]) < int(after["used_memory_scripts"])


def test_monitors_see_the_eval_then_its_commands_as_lua(srv, c):
    mon = srv.client()
    assert mon.execute("MONITOR") == OK
    assert c.execute("SELECT", "2") == OK
    assert c.execute("EVAL", "return quarv.call('set', KEYS[1], ARGV[1])", 1, "k", "v") == OK
    lines = [mon.read_response() for _ in range(3)]
    assert lines[0].endswith('"SELECT" "2"'), lines
    assert '] "EVAL" ' in lines[1] and "[2 127.0.0.1:" in lines[1], lines
    assert lines[2].split(" ", 1)[1] == '[2 lua] "set" "k" "v"', lines
