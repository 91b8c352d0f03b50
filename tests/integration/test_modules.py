"""Modules: loading at start-up and with MODULE LOAD, the refusals with their replies and log
lines, unloading and its refusals, what a failed load or an unload leaves behind (nothing),
shared APIs between modules, the module list of MODULE LIST, HELLO and INFO, contexts, and a
load/unload loop while other threads read on the lock-free path."""

import os
import shutil
import subprocess
import threading

import pytest

from clusternodes import start_node
from conftest import TIME_SCALE, free_port, server_binary, wait_for
from qspclient import ReplyError, Status

LOAD_ERROR = "ERR Error loading the extension. Please check the server logs."


def module_path(name):
    """A test module, built into modules/ beside the server binary."""
    path = os.path.join(os.path.dirname(server_binary()), "modules", name + ".so")
    if not os.path.exists(path):
        pytest.fail("no test module at %s: build the test_modules target" % path)
    return path


def unknown(c, command, *args):
    with pytest.raises(ReplyError) as err:
        c.execute(command, *args)
    assert err.value.message.startswith("ERR unknown command `%s`" % command), err.value.message


def clients_on_every_thread(srv, count=4):
    return [srv.client() for _ in range(count)]


def test_loadmodule_at_start_up_passes_its_arguments_and_lists_the_module(start_server, threads):
    srv = start_server(server_threads=threads, loadmodule=[module_path("basics"), "first", "second arg"])
    assert "Module 'basics' loaded from %s" % module_path("basics") in srv.log()
    for c in clients_on_every_thread(srv):
        assert c.execute("basics.args") == [b"first", b"second arg"]
        assert c.execute("basics.const") == Status("basics-const")
    c = srv.client()
    assert c.execute("MODULE", "LIST") == [[b"name", b"basics", b"ver", 3]]
    info = c.execute("INFO", "modules").decode()
    assert "# Modules\r\nmodule:name=basics,ver=3,api=1,filters=0,usedby=[],using=[],options=[]\r\n" in info
    qsp3 = srv.client()
    hello = qsp3.execute("HELLO", "3")
    assert hello[b"modules"] == [{b"name": b"basics", b"ver": 3}]
    assert qsp3.execute("MODULE", "LIST") == [{b"name": b"basics", b"ver": 3}]


def test_module_load_with_and_without_arguments_then_unload_and_load_again(start_server, threads):
    srv = start_server(server_threads=threads)
    c = srv.client()
    assert c.execute("MODULE", "LIST") == []
    assert c.execute("MODULE", "LOAD", module_path("basics")) == Status("OK")
    assert c.execute("basics.args") == []
    assert c.execute("MODULE", "UNLOAD", "BASICS") == Status("OK")
    assert "Module basics unloaded" in srv.log()
    unknown(c, "basics.args")
    assert c.execute("MODULE", "LOAD", module_path("basics"), "x", "y") == Status("OK")
    for other in clients_on_every_thread(srv):
        assert other.execute("basics.args") == [b"x", b"y"]
    assert c.execute("MODULE", "LIST") == [[b"name", b"basics", b"ver", 3]]


def test_module_help_and_syntax_errors(server):
    c = server.client()
    help_lines = c.execute("MODULE", "HELP")
    assert help_lines[1:7] == ["LIST", "    Return a list of loaded modules.", "LOAD <path> [<arg> ...]",
                               "    Load a module library from <path>, passing to it any optional arguments.",
                               "UNLOAD <name>", "    Unload a module."]
    for line in (["MODULE", "LIST", "x"], ["MODULE", "UNLOAD"], ["MODULE", "UNLOAD", "a", "b"], ["MODULE", "NOPE"]):
        with pytest.raises(ReplyError) as err:
            c.execute(*line)
        assert "unknown subcommand" in err.value.message.lower() or "syntax" in err.value.message.lower(), line


def not_executable(tmp_path):
    path = os.path.join(str(tmp_path), "basics-noexec.so")
    shutil.copyfile(module_path("basics"), path)
    os.chmod(path, 0o644)
    return path


# (what is loaded first, a function of tmp_path giving the MODULE LOAD arguments, the log line,
# commands that must be unknown afterwards)
REFUSALS = [
    ([], lambda t: [not_executable(t)], "Module %s failed to load: It does not have execute permissions.",
     ["basics.const"]),
    ([], lambda t: [os.path.join(str(t), "missing.so")], "Module %s failed to load: ", []),
    ([], lambda t: [module_path("noonload")],
     "Module %s does not export QuarvModule_OnLoad() symbol. Module not loaded.", []),
    ([], lambda t: [module_path("failonload")], "Module %s initialization failed. Module not loaded",
     ["failonload.cmd"]),
    ([], lambda t: [module_path("noattribs")], "Module %s initialization failed. Module not loaded",
     ["noattribs.cmd"]),
    (["basics"], lambda t: [module_path("dupname")], "Module %s initialization failed. Module not loaded",
     ["dupname.cmd"]),
    ([], lambda t: [module_path("basics"), "flags=write  readonly"], "Module %s initialization failed.",
     ["basics.custom"]),
    ([], lambda t: [module_path("basics"), "flags=write "], "Module %s initialization failed.", ["basics.custom"]),
    ([], lambda t: [module_path("basics"), "flags= write"], "Module %s initialization failed.", ["basics.custom"]),
    ([], lambda t: [module_path("basics"), "flags=write bogus"], "Module %s initialization failed.",
     ["basics.custom"]),
    ([], lambda t: [module_path("basics"), "name=GET"], "Module %s initialization failed.", []),
]


@pytest.mark.parametrize("first,args,line,gone", REFUSALS,
                         ids=["no-execute-bit", "missing-file", "no-onload", "onload-fails", "no-attribs",
                              "duplicate-name", "two-blanks", "trailing-blank", "leading-blank", "unknown-word",
                              "taken-name"])
def test_load_refusals_reply_log_and_leave_nothing(start_server, tmp_path, first, args, line, gone):
    srv = start_server()
    c = srv.client()
    for name in first:
        assert c.execute("MODULE", "LOAD", module_path(name)) == Status("OK")
    before = c.execute("MODULE", "LIST")
    load_args = args(tmp_path)
    with pytest.raises(ReplyError) as err:
        c.execute("MODULE", "LOAD", *load_args)
    assert err.value.message == LOAD_ERROR
    assert line % load_args[0] in srv.log()
    assert c.execute("MODULE", "LIST") == before
    for command in gone:
        unknown(c, command)
    # The commands any leftover filter would have rewritten still reach their own handlers.
    assert c.execute("SET", "k", "v") == Status("OK")
    assert c.execute("GET", "k") == b"v"
    assert c.execute("PING") == Status("PONG")


def test_flag_words_that_load(start_server):
    srv = start_server()
    c = srv.client()
    for flags in ("", "WRITE Deny-OOM", "readonly fast no-auth may-replicate getkeys-api no-cluster async"):
        assert c.execute("MODULE", "LOAD", module_path("basics"), "flags=" + flags) == Status("OK"), flags
        assert c.execute("basics.custom") == Status("custom")
        assert c.execute("MODULE", "UNLOAD", "basics") == Status("OK")


@pytest.mark.parametrize("cluster,flags,line", [
    (False, "write bogus", "unknown flag word 'bogus' in \"write bogus\""),
    (False, "write  readonly", "unknown flag word '' in \"write  readonly\""),
    (False, "read-only", "unknown flag word 'read-only' in \"read-only\""),
    (True, "write no-cluster", "flag word 'no-cluster' in cluster mode"),
], ids=["unknown-word", "empty-word", "built-in-word", "no-cluster-in-cluster-mode"])
def test_a_refused_flag_word_is_logged_with_its_command(start_server, cluster, flags, line):
    srv = start_node(start_server) if cluster else start_server()
    c = srv.client()
    with pytest.raises(ReplyError):
        c.execute("MODULE", "LOAD", module_path("basics"), "flags=" + flags)
    assert "Module basics: command 'basics.custom' not created: " + line in srv.log()


def test_a_failed_load_leaves_no_filter_or_shared_api(start_server):
    srv = start_server()
    c = srv.client()
    with pytest.raises(ReplyError):
        c.execute("MODULE", "LOAD", module_path("failonload"))
    # Its filter would have renamed every command; its export would make the exporter's fail.
    assert c.execute("ECHO", "still") == b"still"
    assert c.execute("MODULE", "LOAD", module_path("exporter")) == Status("OK")
    assert c.execute("MODULE", "LOAD", module_path("apiuser")) == Status("OK")
    assert c.execute("apiuser.add", "20", "22") == 42


def test_unload_refusals_in_their_order(start_server, threads):
    srv = start_server(server_threads=threads)
    c = srv.client()
    cases = [("nosuch", "no such module with that name")]
    with pytest.raises(ReplyError) as err:
        c.execute("MODULE", "UNLOAD", "nosuch")
    assert err.value.message == "ERR Error unloading module: " + cases[0][1]

    # A module that needs the exporter does not load without it.
    with pytest.raises(ReplyError):
        c.execute("MODULE", "LOAD", module_path("apiuser"))
    assert c.execute("MODULE", "LOAD", module_path("exporter")) == Status("OK")
    assert c.execute("MODULE", "LOAD", module_path("apiuser")) == Status("OK")
    info = c.execute("INFO", "modules").decode()
    assert "module:name=exporter,ver=1,api=1,filters=0,usedby=[apiuser],using=[],options=[]" in info
    assert "module:name=apiuser,ver=1,api=1,filters=0,usedby=[],using=[exporter],options=[]" in info
    with pytest.raises(ReplyError) as err:
        c.execute("MODULE", "UNLOAD", "exporter")
    assert err.value.message == ("ERR Error unloading module: the module exports APIs used by other modules. "
                                 "Please unload them first and try again")
    assert c.execute("apiuser.add", "1", "2") == 3
    assert c.execute("MODULE", "UNLOAD", "apiuser") == Status("OK")
    assert c.execute("MODULE", "UNLOAD", "exporter") == Status("OK")
    unknown(c, "apiuser.add")

    assert c.execute("MODULE", "LOAD", module_path("refuseunload")) == Status("OK")
    with pytest.raises(ReplyError) as err:
        c.execute("MODULE", "UNLOAD", "refuseunload")
    assert err.value.message == "ERR Error unloading module: operation not possible."
    assert "Module refuseunload OnUnload failed.  Unload canceled." in srv.log()
    assert c.execute("refuseunload.allow") == Status("OK")
    assert c.execute("MODULE", "UNLOAD", "refuseunload") == Status("OK")
    unknown(c, "refuseunload.allow")
    assert c.execute("MODULE", "LIST") == []


def test_a_loadmodule_line_that_fails_stops_start_up(tmp_path):
    logfile = os.path.join(str(tmp_path), "start.log")
    path = module_path("failonload")
    res = subprocess.run([server_binary(), "--port", str(free_port()), "--bind", "127.0.0.1", "--dir", str(tmp_path),
                          "--logfile", logfile, "--loadmodule", path], capture_output=True,
                         timeout=60 * TIME_SCALE, stdin=subprocess.DEVNULL)
    assert res.returncode == 1
    with open(logfile) as f:
        log = f.read()
    assert "Module %s initialization failed. Module not loaded" % path in log
    assert "Can't load module from %s: server aborting" % path in log


def test_contexts_pool_automatic_memory_and_postponed_arrays(start_server):
    srv = start_server()
    c = srv.client()
    assert c.execute("MODULE", "LOAD", module_path("basics")) == Status("OK")
    # 5 bytes at 0; 3 bytes aligned to 4 start at 8; 1 byte right after, at 11.
    assert c.execute("basics.pool") == [8, 11]
    # Strings left to automatic memory are released; the retained one outlives the command.
    assert c.execute("basics.automem", "40") == 40
    assert c.execute("basics.kept") == b"39"
    assert c.execute("basics.postponed") == [1, 2, [3, 4]]
    # An argument kept past the command stays intact.
    assert c.execute("basics.keep", "x" * 1000) == Status("OK")
    assert c.execute("basics.kept") == b"x" * 1000
    # Two postponed arrays, one set: the misuse is logged, and the client, whose stream is broken,
    # is closed once its replies are out; the server goes on.
    misuse = srv.client()
    misuse.send_command("basics.misuse")
    with pytest.raises(ConnectionError):
        for _ in range(3):
            misuse.read_reply()
    assert ("API misuse detected in module basics: QuarvModule_ReplyWithArray(QUARVMODULE_POSTPONED_ARRAY_LEN) "
            "not matched by the same number of QuarvModule_SetReplyArrayLen() calls.") in srv.log()
    assert c.execute("basics.const") == Status("basics-const")


def test_a_calloc_whose_size_overflows_is_out_of_memory(start_server):
    # One server thread: no other thread waits on the lock the dying one holds.
    srv = start_server(server_threads=1, crash_memcheck_enabled=False, loadmodule=module_path("basics"))
    srv.check_exit = False
    c = srv.client()
    c.send_command("basics.calloc")
    with pytest.raises(ConnectionError):
        c.read_reply()
    wait_for(lambda: not srv.is_running(), what="the server to stop")
    assert "Out Of Memory allocating %d bytes!" % (2 ** 64 - 1) in srv.log()


class Readers:
    """Clients on their own connections (so on several server threads) reading known keys with
    GET and MGET until stopped; any wrong reply is kept."""

    def __init__(self, srv, count=4):
        self.stop_event = threading.Event()
        self.errors = []
        self.rounds = [0] * count
        self.threads = [threading.Thread(target=self._run, args=(srv.client(), n)) for n in range(count)]
        for t in self.threads:
            t.start()

    def _run(self, c, n):
        try:
            while not self.stop_event.is_set():
                i = self.rounds[n] % 50
                got = c.execute("GET", "key:%d" % i)
                if got != b"value:%d" % i:
                    self.errors.append(("GET", i, got))
                got = c.execute("MGET", "key:%d" % i, "missing", "key:%d" % ((i + 1) % 50))
                if got != [b"value:%d" % i, None, b"value:%d" % ((i + 1) % 50)]:
                    self.errors.append(("MGET", i, got))
                self.rounds[n] += 1
        except Exception as e:  # noqa: BLE001 - any failure of a reader is the test's failure
            self.errors.append(repr(e))

    def stop(self):
        self.stop_event.set()
        for t in self.threads:
            t.join()


def test_load_and_unload_in_a_loop_while_threads_read_without_the_lock(start_server):
    # testmode: every GET and MGET that may run without the lock does.
    srv = start_server(server_threads=4, enable_async_commands=True, testmode=True, min_clients_per_thread=1)
    c = srv.client()
    for i in range(50):
        c.execute("SET", "key:%d" % i, "value:%d" % i)
    readers = Readers(srv)
    try:
        for i in range(int(os.environ.get("TAMZO_MODULE_LOOP_ROUNDS", "25"))):
            # The filter module also switches the lock-free path off and on again.
            for name in ("basics", "filters"):
                assert c.execute("MODULE", "LOAD", module_path(name)) == Status("OK")
            assert c.execute("basics.const") == Status("basics-const")
            for name in ("filters", "basics"):
                assert c.execute("MODULE", "UNLOAD", name) == Status("OK")
            unknown(c, "basics.const")
            if readers.errors:
                break
        wait_for(lambda: min(readers.rounds) > 0 or readers.errors, what="every reader to read")
    finally:
        readers.stop()
    assert readers.errors == []
