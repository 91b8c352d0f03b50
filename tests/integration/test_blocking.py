"""Client pause, CLIENT UNBLOCK and the idle-client timeout, seen from clients on one and on
four server threads (clients spread over the threads)."""

import time

import pytest

from conftest import TIME_SCALE, wait_for
from qspclient import ConnectionClosedError, ReplyError

THREADS = [1, 4]
WAIT = 10.0 * TIME_SCALE  # for a condition that holds at once on an idle machine


@pytest.fixture(params=THREADS, ids=lambda n: "threads%d" % n)
def srv(request, start_server):
    return start_server(server_threads=request.param, min_clients_per_thread=1)


def blocked_clients(c):
    for line in c.execute("INFO", "clients").decode().splitlines():
        if line.startswith("blocked_clients:"):
            return int(line.split(":", 1)[1])
    raise AssertionError("INFO clients has no blocked_clients field")


def test_write_pause_holds_writes_not_reads_until_unpause(srv):
    admin, writer, reader = srv.client(), srv.client(), srv.client()
    reader.execute("SET", "k", "old")
    assert admin.execute("CLIENT", "PAUSE", 600000, "WRITE") == "OK"
    writer.send_command("SET", "k", "new")
    writer.send_command("INCR", "n")
    writer.send_command("GET", "k")
    wait_for(lambda: blocked_clients(admin) == 1, "the write to be held")
    assert reader.execute("GET", "k") == b"old"  # reads pass, and the write has not run
    assert not writer.has_pending_data()

    assert admin.execute("CLIENT", "UNPAUSE") == "OK"
    # The held command, then what queued behind it, in order.
    assert [writer.read_response() for _ in range(3)] == ["OK", 1, b"new"]
    assert blocked_clients(admin) == 0


def test_all_pause_holds_every_command_until_its_time(srv):
    admin, writer, reader = srv.client(), srv.client(), srv.client()
    pause_ms = 500
    start = time.monotonic()
    assert admin.execute("CLIENT", "PAUSE", pause_ms) == "OK"  # ALL by default
    writer.send_command("SET", "k", "1")
    writer.send_command("INCR", "k")
    reader.send_command("PING")
    assert [writer.read_response(timeout=WAIT) for _ in range(2)] == ["OK", 2]
    assert reader.read_response(timeout=WAIT) == "PONG"
    elapsed = time.monotonic() - start
    # Nothing may be answered before the pause ends; the cron ends it within a run or two.
    assert pause_ms / 1000 - 0.02 <= elapsed < pause_ms / 1000 + 5 * TIME_SCALE


def test_stronger_pause_with_earlier_end_keeps_the_later_end(srv):
    admin, reader = srv.client(), srv.client()
    pause_ms = 400
    start = time.monotonic()
    assert admin.execute("CLIENT", "PAUSE", pause_ms, "WRITE") == "OK"
    assert admin.execute("CLIENT", "PAUSE", 1, "ALL") == "OK"
    # ALL now holds reads too, and not only for the 1 ms of the second pause.
    assert reader.execute("GET", "k", timeout=WAIT) is None
    assert time.monotonic() - start >= pause_ms / 1000 - 0.02


@pytest.mark.parametrize("args,error", [
    (("PAUSE", 100, "NONE"), "ERR CLIENT PAUSE mode must be WRITE or ALL"),
    (("PAUSE", "abc"), "ERR timeout is not an integer or out of range"),
    (("PAUSE", -1), "ERR timeout is negative"),
    (("PAUSE", 9223372036854775807), "ERR timeout is out of range"),
    (("PAUSE",), "ERR Unknown subcommand or wrong number of arguments for 'PAUSE'. Try CLIENT HELP."),
    (("UNPAUSE", "now"), "ERR Unknown subcommand or wrong number of arguments for 'UNPAUSE'. Try CLIENT HELP."),
    (("UNBLOCK", 1, "MAYBE"), "ERR CLIENT UNBLOCK reason should be TIMEOUT or ERROR"),
    (("UNBLOCK", "abc"), "ERR value is not an integer or out of range"),
    (("UNBLOCK", 1, "ERROR", "x"), "ERR Unknown subcommand or wrong number of arguments for 'UNBLOCK'. Try CLIENT HELP."),
])
def test_pause_and_unblock_argument_errors(srv, args, error):
    c = srv.client()
    with pytest.raises(ReplyError) as err:
        c.execute("CLIENT", *args)
    assert str(err.value) == error
    # A refused pause pauses nothing.
    assert srv.client().execute("SET", "k", "v", timeout=WAIT) == "OK"


def test_unblock_of_a_client_that_is_not_unblockable_answers_zero(srv):
    admin, idle, writer = srv.client(), srv.client(), srv.client()
    idle_id, writer_id = idle.execute("CLIENT", "ID"), writer.execute("CLIENT", "ID")
    assert admin.execute("CLIENT", "UNBLOCK", idle_id) == 0
    assert admin.execute("CLIENT", "UNBLOCK", 999999, "ERROR") == 0

    # A client held by a pause keeps its command: only the pause's end releases it.
    assert admin.execute("CLIENT", "PAUSE", 600000, "WRITE") == "OK"
    writer.send_command("SET", "k", "v")
    wait_for(lambda: blocked_clients(admin) == 1, "the write to be held")
    for reason in ("TIMEOUT", "ERROR"):
        assert admin.execute("CLIENT", "UNBLOCK", writer_id, reason) == 0
    assert blocked_clients(admin) == 1
    assert admin.execute("CLIENT", "UNPAUSE") == "OK"
    assert writer.read_response(timeout=WAIT) == "OK"
    assert idle.execute("GET", "k") == b"v"


def wait_closed(c, timeout):
    """Seconds until the server closes c, which must send nothing meanwhile."""
    start = time.monotonic()
    with pytest.raises(ConnectionClosedError):
        c.read_reply(timeout=timeout)
    return time.monotonic() - start


def test_idle_timeout_closes_idle_clients_but_not_a_blocked_one(start_server):
    for threads in THREADS:
        srv = start_server(server_threads=threads, min_clients_per_thread=1)
        ctl, admin, held, idle = srv.client(), srv.client(), srv.client(), srv.client()
        # The timeout starts only once every client is in place: on a loaded machine the
        # set-up alone can outlast a second. It is set, and the pause ended, by a subscriber,
        # which the timeout spares and which still runs commands under QSP3.
        ctl.execute("HELLO", "3")
        ctl.send_command("SUBSCRIBE", "ctl")
        assert ctl.next_push(timeout=WAIT) == [b"subscribe", b"ctl", 1]
        assert admin.execute("CLIENT", "PAUSE", 600000, "WRITE") == "OK"
        held.send_command("SET", "k", "v")
        wait_for(lambda: blocked_clients(admin) == 1, "the write to be held")
        start = time.monotonic()
        assert idle.execute("PING") == "PONG"
        assert ctl.execute("CONFIG", "SET", "timeout", 1) == "OK"

        # More than the one second, counted in whole seconds of the server's clock; then
        # within a few cron runs.
        elapsed = time.monotonic() - start + wait_closed(idle, WAIT + 5)
        assert 1.0 <= elapsed < 3.0 + 5 * TIME_SCALE
        # The admin interacted last, after the held client blocked: once it is closed the
        # held client has been idle even longer.
        wait_closed(admin, WAIT + 5)
        assert ctl.execute("CLIENT", "UNPAUSE") == "OK"
        assert held.read_response(timeout=WAIT) == "OK"
        assert ctl.execute("GET", "k") == b"v"
