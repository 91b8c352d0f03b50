"""Module commands: flag words through the server's checks, key positions a module reports
(COMMAND GETKEYS, ACL key patterns, a module asking for any command's keys), command filters
over client and script commands, and what modules replicate reaching the append-only file and
a live replica."""

import os

import pytest

from conftest import wait_for
from qspclient import ReplyError, Status
from replpeer import info_field, master_offset
from test_aof import parse_aof, read_aof
from test_modules import module_path, unknown


def refused(c, *line):
    with pytest.raises(ReplyError) as err:
        c.execute(*line)
    return err.value.message


@pytest.fixture
def basics(start_server, threads):
    return start_server(server_threads=threads, loadmodule=module_path("basics"))


def test_write_is_refused_on_a_read_only_replica(start_server, threads):
    master = start_server(server_threads=threads, save="", loadmodule=module_path("basics"))
    replica = start_server(server_threads=threads, save="", loadmodule=module_path("basics"),
                           replicaof=[master.host, master.port])
    rc = replica.client()
    wait_for(lambda: info_field(rc, "replication", "master_link_status") == "up", what="the link")
    assert refused(rc, "basics.write").startswith("READONLY")
    assert rc.execute("basics.const") == Status("basics-const")


def test_deny_oom_is_refused_over_maxmemory(basics):
    c = basics.client()
    assert c.execute("CONFIG", "SET", "maxmemory", "1") == Status("OK")
    assert refused(c, "basics.denyoom").startswith("OOM")
    assert c.execute("basics.const") == Status("basics-const")
    assert c.execute("CONFIG", "SET", "maxmemory", "0") == Status("OK")
    assert c.execute("basics.denyoom") == b"basics.denyoom"


def test_no_auth_runs_before_authentication(start_server, threads):
    srv = start_server(server_threads=threads, requirepass="secret", loadmodule=module_path("basics"))
    for c in (srv.client(), srv.client()):
        assert c.execute("basics.noauth") == b"basics.noauth"
        assert refused(c, "basics.const").startswith("NOAUTH")


def test_module_rows_carry_no_categories(basics):
    c = basics.client()
    # Module rows belong to no category, "no-cluster" (which shares the @keyspace bit) included.
    assert c.execute("ACL", "SETUSER", "u", "on", ">pw", "+@admin", "+@keyspace", "+@read", "+basics.const") == \
        Status("OK")
    u = basics.client()
    assert u.execute("AUTH", "u", "pw") == Status("OK")
    assert u.execute("basics.const") == Status("basics-const")
    assert refused(u, "basics.admin").startswith("NOPERM")
    assert refused(u, "basics.write").startswith("NOPERM")
    assert c.execute("COMMAND", "INFO", "basics.admin")[0][2] == [Status("admin")]
    assert c.execute("ACL", "CAT", "admin").count(b"basics.admin") == 0


def test_deny_script_is_refused_inside_scripts(basics):
    c = basics.client()
    message = refused(c, "EVAL", "return quarv.call('basics.noscript')", "0")
    assert "not allowed from scripts" in message
    assert c.execute("EVAL", "return quarv.call('basics.const')", "0") == Status("basics-const")


def test_an_async_module_command_runs_under_the_lock(start_server):
    srv = start_server(server_threads=4, enable_async_commands=True, testmode=True, min_clients_per_thread=1,
                       loadmodule=module_path("basics"))
    for c in [srv.client() for _ in range(4)]:
        assert c.execute("basics.async") == b"basics.async"


@pytest.fixture
def keyspos(start_server, threads):
    return start_server(server_threads=threads, loadmodule=module_path("keyspos"))


def test_key_positions_through_command_getkeys(keyspos):
    c = keyspos.client()
    # The module also reports position 0 and one past the arguments; both are dropped.
    assert c.execute("COMMAND", "GETKEYS", "kp.tagged", "x", "key1", "y", "key2") == [b"key1", b"key2"]
    assert refused(c, "COMMAND", "GETKEYS", "kp.tagged", "x") == "ERR Invalid arguments specified for command"
    assert c.execute("COMMAND", "GETKEYS", "kp.fixed", "a", "b", "c", "d", "e") == [b"a", b"c", b"e"]
    info = c.execute("COMMAND", "INFO", "kp.tagged")[0]
    assert Status("movablekeys") in info[2]


@pytest.mark.parametrize("line,expected", [
    (["get", "a"], [1]),
    (["mset", "a", "1", "b", "2"], [1, 3]),
    (["kp.tagged", "key", "no", "keyz"], [1, 3]),
    (["ping"], Status("none")),
    (["get", "a", "b"], Status("EINVAL")),
    (["nosuch", "a"], Status("ENOENT")),
])
def test_a_module_asks_for_any_commands_keys(keyspos, line, expected):
    assert keyspos.client().execute("kp.cmdkeys", *line) == expected


def test_acl_key_patterns_see_module_keys(keyspos):
    c = keyspos.client()
    assert c.execute("ACL", "SETUSER", "u", "on", ">pw", "+kp.tagged", "+kp.fixed", "~key1*", "~a") == Status("OK")
    u = keyspos.client()
    assert u.execute("AUTH", "u", "pw") == Status("OK")
    assert u.execute("kp.tagged", "x", "key1a", "y") == Status("OK")
    assert refused(u, "kp.tagged", "x", "key1a", "key2").startswith("NOPERM")
    assert u.execute("kp.fixed", "a", "b", "a") == Status("OK")
    assert refused(u, "kp.fixed", "a", "b", "c").startswith("NOPERM")


@pytest.fixture
def filters(start_server, threads):
    # testmode: every read that may run without the lock does.
    return start_server(server_threads=threads, enable_async_commands=True, testmode=True,
                        loadmodule=module_path("filters"))


def test_filters_rewrite_client_commands(filters):
    for c in (filters.client(), filters.client()):
        assert c.execute("filters.echo", "__insert__", "x", "__delete__", "y", "__replace__") == \
            [b"filters.echo", b"a", b"b", b"x", b"y", b"replaced"]
        assert c.execute("SET", "k", "__replace__") == Status("OK")
        assert c.execute("GET", "k") == b"replaced"
        # A read that could run without the lock still meets the filter.
        assert c.execute("SET", "replaced", "v") == Status("OK")
        assert c.execute("GET", "__replace__") == b"v"
        assert c.execute("MGET", "__delete__", "k") == [b"replaced"]
    info = filters.client().execute("INFO", "modules").decode()
    assert "module:name=filters,ver=1,api=1,filters=1," in info


def test_filters_rewrite_script_commands(filters):
    c = filters.client()
    assert c.execute("EVAL", "quarv.call('set', 'k', '__replace__') return quarv.call('get', 'k')", "0") == \
        b"replaced"
    assert c.execute("EVAL", "return quarv.call('filters.echo', '__insert__')", "0") == [b"filters.echo", b"a", b"b"]


def test_an_unregistered_or_unloaded_filter_rewrites_nothing(filters):
    c = filters.client()
    assert c.execute("filters.off") == 0
    # A module's error text keeps its own code word.
    assert refused(c, "filters.off") == "ERR no filter"
    assert c.execute("SET", "k", "__replace__") == Status("OK")
    assert c.execute("GET", "k") == b"__replace__"
    # A second copy under the same name is refused, and its filter goes with it.
    with pytest.raises(ReplyError):
        c.execute("MODULE", "LOAD", module_path("filters"))
    assert c.execute("GET", "__replace__") is None
    assert c.execute("MODULE", "UNLOAD", "filters") == Status("OK")
    assert c.execute("MODULE", "LOAD", module_path("filters")) == Status("OK")
    assert c.execute("GET", "k") == b"__replace__"
    assert c.execute("SET", "k", "__replace__") == Status("OK")
    assert c.execute("MODULE", "UNLOAD", "filters") == Status("OK")
    assert c.execute("GET", "k") == b"replaced"
    assert c.execute("SET", "k", "__replace__") == Status("OK")
    assert c.execute("GET", "k") == b"__replace__"
    unknown(c, "filters.echo")


def select_free(commands):
    """The commands without the SELECTs the file interleaves."""
    return [cmd for cmd in commands if cmd[0].upper() != b"SELECT"]


def test_module_replication_reaches_the_file_and_a_replica_as_one_transaction(start_server, threads):
    master = start_server(server_threads=threads, save="", appendonly=True, appendfsync="always",
                          loadmodule=module_path("propagate"))
    replica = start_server(server_threads=threads, save="", loadmodule=module_path("propagate"),
                           replicaof=[master.host, master.port])
    mc, rc = master.client(), replica.client()
    wait_for(lambda: info_field(rc, "replication", "master_link_status") == "up", what="the link")

    assert mc.execute("propagate.two", "a", "b") == Status("OK")
    assert select_free(parse_aof(read_aof(master))) == [[b"MULTI"], [b"SET", b"a", b"1"], [b"set", b"b", b"2"],
                                                        [b"EXEC"]]
    # The module changed nothing itself: what the replica applied came from the stream alone.
    wait_for(lambda: rc.execute("MGET", "a", "b") == [b"1", b"2"], what="the replicated transaction")
    assert mc.execute("MGET", "a", "b") == [None, None]

    size = len(read_aof(master))
    assert mc.execute("propagate.verbatim", "x", "y") == Status("OK")
    assert select_free(parse_aof(read_aof(master)[size:])) == [[b"propagate.verbatim", b"x", b"y"]]
    size = len(read_aof(master))
    assert mc.execute("propagate.only", "A", "replicas-only") == Status("OK")
    assert mc.execute("propagate.only", "R", "file-only") == Status("OK")
    # MULTI and EXEC travel to both targets; the replicas-only write leaves the file its empty
    # transaction.
    assert select_free(parse_aof(read_aof(master)[size:])) == [[b"MULTI"], [b"EXEC"], [b"MULTI"],
                                                                [b"SET", b"file-only", b"only"], [b"EXEC"]]
    wait_for(lambda: rc.execute("GET", "replicas-only") == b"only", what="the replicas-only write")

    # The master takes the same data by hand; then the replica and a restart from the file agree.
    assert mc.execute("MSET", "a", "1", "b", "2", "replicas-only", "only", "file-only", "only") == Status("OK")
    offset = master_offset(mc)
    wait_for(lambda: int(info_field(rc, "replication", "master_repl_offset")) >= offset, what="the replica")
    digest = mc.execute("DEBUG", "DIGEST")
    assert rc.execute("DEBUG", "DIGEST") == digest
    master.stop()
    again = start_server(dir=master.directives["dir"], save="", appendonly=True, loadmodule=module_path("propagate"))
    assert again.client().execute("DEBUG", "DIGEST") == digest
    assert os.path.exists(os.path.join(master.directives["dir"], "appendonly.aof"))


def run_command(name):
    def run(c):
        assert c.execute(name, "a", "b") == Status("OK")
    return run


def run_in_transaction(c):
    assert c.execute("MULTI") == Status("OK")
    assert c.execute("propagate.two", "a", "b") == Status("QUEUED")
    assert c.execute("EXEC") == [Status("OK")]


def run_in_script(c):
    script = "quarv.replicate_commands() return quarv.call('propagate.two', KEYS[1], KEYS[2])"
    assert c.execute("EVAL", script, 2, "a", "b") == Status("OK")


def run_in_verbatim_script(c):
    assert c.execute("CONFIG", "SET", "lua-replicate-commands", "no") == Status("OK")
    assert c.execute("EVAL", VERBATIM_SCRIPT, 2, "a", "b") == Status("OK")


VERBATIM_SCRIPT = "return quarv.call('propagate.two', KEYS[1], KEYS[2])"


# Where the module's two writes are replicated from, and the stream that reaches the file: one
# transaction from a timer callback; a thread-safe context propagates each write at once and
# alone; inside EXEC or a script the writes join the transaction already open, never a second
# MULTI of the module's own.
@pytest.mark.parametrize("run,stream", [
    (run_command("propagate.timer"),
     [[b"MULTI"], [b"SET", b"a", b"1"], [b"SET", b"b", b"2"], [b"EXEC"]]),
    (run_command("propagate.thread"), [[b"SET", b"a", b"1"], [b"SET", b"b", b"2"]]),
    (run_in_transaction, [[b"MULTI"], [b"SET", b"a", b"1"], [b"set", b"b", b"2"], [b"EXEC"]]),
    (run_in_script, [[b"MULTI"], [b"SET", b"a", b"1"], [b"set", b"b", b"2"], [b"EXEC"]]),
    (run_in_verbatim_script, [[b"EVAL", VERBATIM_SCRIPT.encode(), b"2", b"a", b"b"]]),
], ids=["timer", "thread-safe-context", "exec", "script", "verbatim-script"])
def test_module_replication_outside_its_own_command(start_server, threads, run, stream):
    srv = start_server(server_threads=threads, save="", appendonly=True, appendfsync="always",
                       loadmodule=module_path("propagate"))
    c = srv.client()
    run(c)
    # The timer and the thread write after the reply: wait for the second write to be there.
    wait_for(lambda: len(select_free(parse_aof(read_aof(srv)))) >= len(stream), what="the module's writes")
    assert select_free(parse_aof(read_aof(srv))) == stream
    # Nothing in the stream came from the data: the module changed none.
    assert c.execute("MGET", "a", "b") == [None, None]
