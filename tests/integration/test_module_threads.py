"""Module threads through thread-safe contexts: a context made without a blocked client runs
commands and is refused the cluster-message calls, a thread holding the lock forks, a thread
without it is refused the fork, the context flags of a blocked client's context carry that
client's transaction state, and a thread that never took the lock asks whether to avoid replica
traffic and lifts a pause that has ended."""

import pytest

from clusternodes import start_node
from conftest import TIME_SCALE, wait_for
from qspclient import Status
from test_modules import module_path

REPLY_STRING = 0
FLAGS_MULTI_DIRTY = 0x80000


@pytest.fixture
def srv(start_server, threads):
    return start_server(server_threads=threads, loadmodule=module_path("threadctx"))


def test_call_through_a_context_without_blocked_client(srv):
    c = srv.client()
    assert c.execute("threadctx.call", "k", "v") == [REPLY_STRING]
    assert c.execute("GET", "k") == b"v"


@pytest.mark.parametrize("context,sent", [("bare", 1), ("detached", 0)])
def test_cluster_messages_need_a_module(start_server, context, sent):
    srv = start_node(start_server, loadmodule=module_path("threadctx"))
    c = srv.client()
    assert c.execute("threadctx.clustermsg", context) == [sent]
    assert c.execute("PING") == Status("PONG")


def test_fork_from_a_thread_holding_the_lock(srv, tmp_path):
    c = srv.client()
    path = tmp_path / "out"
    [pid] = c.execute("threadctx.fork", str(path), 5, 1)
    assert pid > 0
    wait_for(lambda: c.execute("threadctx.forkdone") == [1, 5], "the done handler")
    assert path.read_text() == "child"
    assert "Module fork exited pid: %d, retcode: 5, bysignal: 0" % pid in srv.log()
    # The thread's hold ended with the fork: commands run again on every thread.
    for other in [srv.client() for _ in range(4)]:
        assert other.execute("SET", "after", "fork") == Status("OK")


def test_fork_from_a_thread_without_the_lock_is_refused(srv, tmp_path):
    c = srv.client()
    assert c.execute("threadctx.fork", str(tmp_path / "out"), 0, 0) == [-1]
    assert "Can't fork for module: the calling thread holds neither the global lock nor the GIL" in srv.log()
    assert not (tmp_path / "out").exists()
    assert c.execute("threadctx.forkdone") == [0, -100]


@pytest.mark.parametrize("touched", [True, False], ids=["watched-key-changed", "untouched"])
def test_context_flags_carry_the_blocked_clients_transaction(srv, touched):
    c, other = srv.client(), srv.client()
    assert c.execute("WATCH", "k") == Status("OK")
    if touched:
        assert other.execute("SET", "k", "changed") == Status("OK")
    [flags] = c.execute("threadctx.flags")
    assert bool(flags & FLAGS_MULTI_DIRTY) == touched


def test_avoid_replica_traffic_from_a_thread_without_the_lock(srv):
    c, writer, sleeper = srv.client(), srv.client(), srv.client()
    assert c.execute("CLIENT", "PAUSE", 100000, "WRITE") == Status("OK")
    assert c.execute("threadctx.avoid", 0) == [-1]
    assert c.execute("CLIENT", "UNPAUSE") == Status("OK")
    assert c.execute("threadctx.avoid", 0) == [0]

    # The pause ends while a command holds the global lock, so no cron lifts it first: the
    # thread finds it ended and lifts it, which releases the held write.
    assert c.execute("CLIENT", "PAUSE", int(300 * TIME_SCALE), "WRITE") == Status("OK")
    writer.send_command("SET", "held", "v")
    c.send_command("threadctx.avoid", int(20000 * TIME_SCALE))
    assert sleeper.execute("DEBUG", "SLEEP", 1.0 * TIME_SCALE) == Status("OK")
    [paused_calls] = c.read_reply(timeout=30 * TIME_SCALE)
    assert paused_calls >= 0
    assert writer.read_reply(timeout=10 * TIME_SCALE) == Status("OK")
    assert c.execute("GET", "held") == b"v"
