"""Scripts past lua-time-limit: every client, on its caller's thread and on the others, gets
the busy error while SCRIPT KILL and SHUTDOWN NOSAVE still get through; SCRIPT KILL ends a
script that has not written, and a script that wrote can only be stopped with the server. A
key does not expire in the middle of a script. With one server thread and with four."""

import pytest

from conftest import TIME_SCALE, wait_for
from qspclient import ReplyError, Status
from scriptbusy import BUSY, busy

THREADS = [1, 4]
KILLED = "Script killed by user with SCRIPT KILL..."
UNKILLABLE = ("UNKILLABLE Sorry the script already executed write commands against the dataset. You can "
              "either wait the script termination or kill the server in a hard way using the SHUTDOWN NOSAVE "
              "command.")


@pytest.fixture(params=THREADS, ids=lambda n: "threads%d" % n)
def srv(request, start_server):
    return start_server(server_threads=request.param, min_clients_per_thread=1, lua_time_limit=100)


def error_of(c, *args):
    with pytest.raises(ReplyError) as e:
        c.execute(*args)
    return str(e.value)


def start_script(srv, body):
    """A client whose script runs from now on, and the four other clients (one per thread
    with four threads), once the server says it is busy."""
    runner = srv.client()
    others = [srv.client() for _ in range(4)]
    runner.send_command("EVAL", body, 0)
    wait_for(lambda: busy(others[0]), what="the busy script")
    return runner, others


def test_a_read_only_script_is_killed_and_every_thread_serves_again(srv):
    runner, others = start_script(srv, "local i = 0 while true do i = i + 1 end")
    for c in others:
        assert busy(c)
    assert others[1].execute("SCRIPT", "KILL") == Status("OK")
    reply = runner.read_reply(timeout=10 * TIME_SCALE)
    assert isinstance(reply, ReplyError) and str(reply).endswith(KILLED)
    assert str(reply).startswith("ERR Error running script (call to f_")
    for c in others + [runner]:
        assert c.execute("PING") == Status("PONG")
    assert error_of(others[2], "SCRIPT", "KILL") == "NOTBUSY No scripts in execution right now."


def test_a_killed_script_that_catches_the_error_is_killed_again(srv):
    runner, others = start_script(srv, "while true do pcall(function() while true do end end) end")
    assert others[0].execute("SCRIPT", "KILL") == Status("OK")
    reply = runner.read_reply(timeout=10 * TIME_SCALE)
    assert isinstance(reply, ReplyError) and str(reply).endswith(KILLED)
    assert others[3].execute("PING") == Status("PONG")


def test_only_the_allowed_commands_pass_while_busy(srv):
    runner, others = start_script(srv, "while true do end")
    c = others[3]
    assert error_of(c, "GET", "k") == BUSY
    assert error_of(c, "EVAL", "return 1", 0) == BUSY
    assert error_of(c, "SCRIPT", "FLUSH") == BUSY
    assert c.execute("MULTI") == Status("OK") and c.execute("DISCARD") == Status("OK")
    assert c.execute("SCRIPT", "KILL") == Status("OK")
    runner.read_reply(timeout=10 * TIME_SCALE)


def test_a_script_that_wrote_is_unkillable_and_shutdown_nosave_stops_the_server(srv):
    srv.check_exit = False
    runner, others = start_script(srv, "quarv.call('set', 'written', '1') while true do end")
    assert error_of(others[1], "SCRIPT", "KILL") == UNKILLABLE
    assert busy(others[2])
    others[3].send_command("SHUTDOWN", "NOSAVE")
    wait_for(lambda: not srv.is_running(), what="the server to stop", timeout=20 * TIME_SCALE)
    assert "ready to exit, bye bye" in srv.log()


def test_a_key_does_not_expire_in_the_middle_of_a_script(start_server):
    srv = start_server()
    c = srv.client()
    c.execute("DEBUG", "SET-ACTIVE-EXPIRE", "0")
    c.execute("SET", "k", "v", "PX", "300")
    # The script waits, by the server's clock, until the key is past its time.
    body = """
    local ttl = quarv.call('pttl', KEYS[1])
    local t = quarv.call('time')
    local start = t[1] * 1000000 + t[2]
    repeat
      t = quarv.call('time')
    until t[1] * 1000000 + t[2] - start > (ttl + 100) * 1000
    return {ttl > 0, quarv.call('get', KEYS[1])}
    """
    assert c.execute("EVAL", body, 1, "k") == [1, b"v"]
    assert c.execute("GET", "k") is None


def unread_bytes_from(port):
    """Bytes waiting in the kernel on loopback connections to port, on the connecting side."""
    total = 0
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            if int(fields[2].split(":")[1], 16) == port:
                total += int(fields[4].split(":")[1], 16)
    return total


def test_a_replica_runs_what_its_master_sent_while_a_script_was_stuck(srv, start_server):
    from replpeer import info_field
    # The master sends nothing more once the write is out: no ping wakes the replica's link.
    master = start_server(save="", repl_ping_replica_period=3600)
    mc, rc = master.client(), srv.client()
    assert rc.execute("REPLICAOF", master.host, str(master.port)) == Status("OK")
    wait_for(lambda: info_field(rc, "replication", "master_link_status") == "up", what="the link up")
    runner, others = start_script(srv, "while true do end")
    mc.execute("SET", "k", "while busy")
    # The write reached the replica's process while the script ran.
    wait_for(lambda: " omem=0 " in mc.execute("CLIENT", "LIST", "TYPE", "replica").decode(),
             what="the write sent to the replica")
    wait_for(lambda: unread_bytes_from(master.port) == 0, what="the write read by the replica")
    assert busy(others[0])
    assert others[0].execute("SCRIPT", "KILL") == Status("OK")
    runner.read_reply(timeout=10 * TIME_SCALE)
    wait_for(lambda: rc.execute("GET", "k") == b"while busy", what="the held write applied")
