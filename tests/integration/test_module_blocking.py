"""Clients blocked by modules and unblocked from module threads or by the server (timeouts,
disconnection, ready keys, CLIENT UNBLOCK), the refusals inside MULTI and scripts, and module
threads that run server code under the GIL while server threads serve clients."""

import threading
import time

import pytest

from conftest import wait_for
from qspclient import ReplyError, Status
from replpeer import info_field
from test_modules import module_path


@pytest.fixture
def srv(start_server, threads):
    return start_server(server_threads=threads, loadmodule=module_path("blockmod"))


@pytest.fixture
def gil(start_server, threads):
    return start_server(server_threads=threads, loadmodule=module_path("gilmod"))


def blocked_clients(c):
    return int(info_field(c, "clients", "blocked_clients"))


def wait_blocked(c, count):
    wait_for(lambda: blocked_clients(c) == count, "%d blocked clients" % count)


def stats(c):
    disconnects, freed, freed_gone = c.execute("block.stats")
    return {"disconnects": disconnects, "freed": freed, "freed_gone": freed_gone}


def test_module_thread_unblocks_and_the_reply_runs_on_the_clients_thread(srv):
    # Several clients at once, so that with four threads they sit on different server threads.
    clients = [srv.client() for _ in range(6)]
    for i, c in enumerate(clients):
        c.send_command("block.delay", 50 + 10 * i, "v%d" % i)
    for i, c in enumerate(clients):
        value, same_thread, background_us = c.read_reply()
        assert value == b"v%d" % i
        assert same_thread == 1
        assert background_us >= (50 + 10 * i) * 1000
    assert blocked_clients(clients[0]) == 0
    wait_for(lambda: stats(clients[0])["freed"] == 6, "private data freed")
    assert stats(clients[0])["freed_gone"] == 0


def test_worker_thread_unblocks_at_once_in_order(srv):
    # Clients on every server thread, one of them with a pipeline: each blocked command is
    # answered before the next one of the same client runs.
    clients = [srv.client() for _ in range(6)]
    for i, c in enumerate(clients):
        for j in range(3):
            c.send_command("block.now", "n%d-%d" % (i, j))
    for i, c in enumerate(clients):
        assert [c.read_reply() for _ in range(3)] == [b"n%d-%d" % (i, j) for j in range(3)]
    wait_blocked(clients[0], 0)
    wait_for(lambda: stats(clients[0])["freed"] == 18, "private data freed")


def test_unload_stops_the_worker_thread_and_a_reload_starts_another(srv):
    c = srv.client()
    assert c.execute("block.now", "before") == b"before"
    assert c.execute("MODULE", "UNLOAD", "blockmod") == Status("OK")
    assert c.execute("MODULE", "LOAD", module_path("blockmod")) == Status("OK")
    assert c.execute("block.now", "after") == b"after"


def test_thread_safe_context_replies_reach_the_blocked_client(srv):
    clients = [srv.client() for _ in range(4)]
    for i, c in enumerate(clients):
        c.send_command("block.tsc", "t%d" % i)
    for i, c in enumerate(clients):
        assert c.read_reply() == [b"t%d" % i, 1]
    wait_blocked(clients[0], 0)


@pytest.mark.parametrize("with_callback,expected", [
    (1, Status("timed-out")),
    # Without a timeout callback the block outlives its timeout and waits for its module.
    (0, Status("released")),
])
def test_block_timeout(srv, with_callback, expected):
    c = srv.client()
    other = srv.client()
    started = time.monotonic()
    c.send_command("block.hold", 100, with_callback)
    wait_blocked(other, 1)
    if not with_callback:
        time.sleep(0.3)  # well past the timeout: the client must still be blocked
        assert blocked_clients(other) == 1
        other.execute("block.release")
    assert c.read_reply() == expected
    assert time.monotonic() - started >= 0.1
    if with_callback:
        # The module still owes the handle its unblock, which completes without a client.
        other.execute("block.release", "late")
        wait_for(lambda: stats(other)["freed_gone"] == 1, "late private data freed")
    assert c.execute("PING") == Status("PONG")


@pytest.mark.parametrize("with_callback,unblocked", [(1, 1), (0, 0)])
def test_client_unblock_lifts_only_a_block_with_timeout_callback(srv, with_callback, unblocked):
    c = srv.client()
    other = srv.client()
    cid = c.execute("CLIENT", "ID")
    c.send_command("block.hold", 0, with_callback)
    wait_blocked(other, 1)
    assert other.execute("CLIENT", "UNBLOCK", cid) == unblocked
    if unblocked:
        assert c.read_reply() == Status("timed-out")
    other.execute("block.release")
    if not unblocked:
        assert c.read_reply() == Status("released")
    wait_blocked(other, 0)


def test_disconnected_client_runs_disconnect_callback_and_late_unblock_frees_without_client(srv):
    c = srv.client()
    other = srv.client()
    c.send_command("block.hold", 0, 1)
    wait_blocked(other, 1)
    c.close()
    wait_for(lambda: stats(other)["disconnects"] == 1, "disconnect callback")
    wait_blocked(other, 0)
    other.execute("block.release", "after")
    wait_for(lambda: stats(other)["freed"] == 1, "private data freed")
    assert stats(other) == {"disconnects": 1, "freed": 1, "freed_gone": 1}


def test_block_on_keys_served_by_signal_and_by_push(srv):
    c = srv.client()
    other = srv.client()
    c.send_command("block.keys", "k", 0)
    wait_blocked(other, 1)
    assert other.execute("block.signal", "k", "signalled") == Status("OK")
    assert c.read_reply() == [b"k", b"signalled"]

    c.send_command("block.keys", "list", 0)
    wait_blocked(other, 1)
    other.execute("LPUSH", "list", "pushed")
    assert c.read_reply() == [b"list", b"pushed"]
    assert other.execute("EXISTS", "list") == 0
    wait_blocked(other, 0)


def test_ready_key_the_module_refuses_keeps_the_client_blocked(srv):
    c = srv.client()
    other = srv.client()
    c.send_command("block.keys", "k", 0)
    wait_blocked(other, 1)
    # A hash under the key: the reply callback declines it. Had it been served, its reply
    # would come before the list element's.
    other.execute("HSET", "k", "f", "v")
    other.execute("block.signal", "k")
    assert blocked_clients(other) == 1
    other.execute("DEL", "k")
    other.execute("RPUSH", "k", "e")
    assert c.read_reply() == [b"k", b"e"]


def test_block_on_keys_times_out_with_its_callback(srv):
    c = srv.client()
    c.send_command("block.keys", "never", 100)
    assert c.read_reply() == Status("keys-timeout")
    assert blocked_clients(c) == 0


def test_unblock_of_a_block_on_keys_from_a_thread_answers_with_the_timeout_callback(srv):
    c = srv.client()
    c.send_command("block.keysthread", "never", 50)
    assert c.read_reply() == Status("keys-timeout")
    wait_blocked(c, 0)
    assert c.execute("PING") == Status("PONG")


def test_measure_time_end_without_start_fails(srv):
    assert srv.client().execute("block.measure") == 1


def test_block_refused_in_multi_and_in_script(srv):
    c = srv.client()
    c.execute("MULTI")
    c.execute("block.delay", 10, "in-multi")
    replies = c.execute("EXEC")
    assert isinstance(replies[0], ReplyError)
    assert "Blocking module command called from transaction" in replies[0].message
    with pytest.raises(ReplyError) as err:
        c.execute("EVAL", "return quarv.call('block.delay', 10, 'in-script')", "0")
    assert "Blocking module command called from Lua script" in err.value.message
    # Each handle still got its unblock from the module thread, completed without a client.
    wait_for(lambda: stats(c)["freed_gone"] == 2, "refused handles completed")
    assert blocked_clients(c) == 0
    assert c.execute("PING") == Status("PONG")


def incr_clients(server, key, per_client, count):
    errors = []

    def run():
        try:
            c = server.client()
            for _ in range(per_client):
                c.execute("INCR", key)
            c.close()
        except Exception as exc:  # reported by the test
            errors.append(exc)

    workers = [threading.Thread(target=run) for _ in range(count)]
    for w in workers:
        w.start()
    return workers, errors


def test_module_thread_increments_under_lock_beside_clients(gil):
    c = gil.client()
    workers, errors = incr_clients(gil, "n", 500, 4)
    assert c.execute("gil.incr", "n", 2000) == Status("OK")
    for w in workers:
        w.join()
    wait_for(lambda: c.execute("gil.done") == 1, "module thread done")
    assert not errors
    assert c.execute("GET", "n") == b"4000"


def test_nested_and_unlocked_writer_holds_beside_clients(gil):
    c = gil.client()
    workers, errors = incr_clients(gil, "n", 300, 4)
    assert c.execute("gil.nested", "n", 1000) == Status("OK")
    for w in workers:
        w.join()
    wait_for(lambda: c.execute("gil.done") == 2, "module threads done")
    assert not errors
    assert c.execute("GET", "n") == b"2200"


def test_trylock_fails_with_errno_1_while_another_module_thread_holds_it(gil):
    c = gil.client()
    assert c.execute("gil.trybusy") == Status("OK")
    assert wait_for(lambda: c.execute("gil.tryresult"), "the try") == [1, 1]
    wait_for(lambda: c.execute("gil.done") == 2, "module threads done")
