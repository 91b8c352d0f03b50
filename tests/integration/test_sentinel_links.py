"""A sentinel's links to the servers it watches: which PING replies count as available, the one
SCRIPT KILL sent to a master stuck in a script, stale connections closed and opened again, a
replica pointed at the wrong master pointed back, commands sent under the names a server
renamed them to, and the end of tilt mode.

The sentinels here watch with quorum 2 and no other sentinel, so a master that looks down
never becomes objectively down and no failover gets in the way."""

import os
import re
import signal
import time

import pytest

from conftest import TIME_SCALE, free_port, wait_for
from hiquarv_fake import FakeServer
from qspclient import ReplyError
from sentinelnodes import MASTER_NAME, field_map, sentinel_config, start_sentinel, subscribe, wait_event

RUN_ID = "0123456789abcdef0123456789abcdef01234567"


def master_state(sentinel, name=MASTER_NAME):
    return field_map(sentinel.client().execute("SENTINEL", "MASTER", name))


def flags(state):
    return state["flags"].split(",")


def info_field(c, field, info="INFO"):
    for line in c.execute(info).decode().splitlines():
        if line.startswith(field + ":"):
            return line.split(":", 1)[1]
    return None


# ---- PING replies ----

def fake_master(ping_reply):
    """A fake master that reports the master role and answers every PING with `ping_reply`
    (raw bytes), or, with None, never answers a PING nor anything after it."""
    info = b"# Server\r\nrun_id:%s\r\n# Replication\r\nrole:master\r\nconnected_slaves:0\r\n" % RUN_ID.encode()

    def handler(conn, server):
        while True:
            req = conn.read_request()
            if req is None:
                return
            name = req[0].upper()
            if name == b"PING" and ping_reply is None:
                while conn.read_request() is not None:
                    pass
                return
            if name == b"PING":
                conn.send(ping_reply)
            elif name == b"INFO":
                conn.send(b"$%d\r\n%s\r\n" % (len(info), info))
            elif name == b"SUBSCRIBE":
                conn.send(b"*3\r\n$9\r\nsubscribe\r\n$%d\r\n%s\r\n:1\r\n" % (len(req[1]), req[1]))
            elif name == b"PUBLISH":
                conn.send(b":0\r\n")
            else:
                conn.send(b"+OK\r\n")
    return FakeServer(handler)


@pytest.mark.parametrize("reply, down", [
    (b"+PONG\r\n", False),
    (b"-LOADING Tamzo is loading the dataset in memory\r\n", False),
    (b"-MASTERDOWN Link with MASTER is down and replica-serve-stale-data is set to 'no'.\r\n", False),
    (b"-BUSY Tamzo is busy running a script.\r\n", True),
    (b"-ERR unknown command 'PING'\r\n", True),
], ids=["pong", "loading", "masterdown", "busy", "error"])
def test_which_ping_replies_keep_a_master_up(request, start_server, reply, down):
    with fake_master(reply) as subject, fake_master(None) as silent:
        config = ("sentinel monitor subject 127.0.0.1 %d 2\n"
                  "sentinel down-after-milliseconds subject 1000\n"
                  "sentinel monitor silent 127.0.0.1 %d 2\n"
                  "sentinel down-after-milliseconds silent 1000\n" % (subject.port, silent.port))
        s = start_sentinel(request, start_server, config)
        # The silent master, watched as long, is down by now and has been for two seconds more.
        wait_for(lambda: int(master_state(s, "silent").get("s-down-time", "0")) > 2000,
                 "the silent master down for two seconds", 30 * TIME_SCALE)
        state = master_state(s, "subject")
        s.stop()  # its connections closed, the fakes stop at once
    assert ("s_down" in flags(state)) == down, state


# ---- A master busy in a script ----

def script_kills(srv):
    """How many SCRIPT commands the server ran, refused or failed: the sentinel sends it only
    as SCRIPT KILL."""
    for line in srv.client().execute("INFO", "commandstats").decode().splitlines():
        if line.startswith("cmdstat_script:"):
            fields = dict(kv.split("=") for kv in line.split(":", 1)[1].split(","))
            return int(fields["calls"]) + int(fields["rejected_calls"])
    return 0


@pytest.fixture
def watched_master(request, start_server):
    master = start_server(lua_time_limit=100)
    sentinel = start_sentinel(request, start_server, sentinel_config(master.port))
    wait_for(lambda: master_state(sentinel).get("role-reported") == "master" and
             master_state(sentinel)["info-refresh"] != "0", "the sentinel reading the master's INFO")
    return master, sentinel


def test_a_master_stuck_in_a_read_only_script_gets_the_script_killed(watched_master):
    master, sentinel = watched_master
    sub = subscribe(sentinel, "+sdown", "-sdown")
    runner = master.client()
    runner.send_command("EVAL", "while true do end", 0)
    wait_event(sub, "+sdown", "master %s .*" % MASTER_NAME)
    reply = runner.read_reply(timeout=30 * TIME_SCALE)
    assert isinstance(reply, ReplyError) and str(reply).endswith("Script killed by user with SCRIPT KILL...")
    wait_event(sub, "-sdown", "master %s .*" % MASTER_NAME)
    assert "script_kill_sent" not in flags(master_state(sentinel))
    assert script_kills(master) == 1


def test_a_script_that_cannot_be_killed_gets_one_script_kill_however_many_pings(watched_master):
    master, sentinel = watched_master
    sub = subscribe(sentinel, "+sdown", "-sdown")
    runner = master.client()
    # It wrote, so SCRIPT KILL is refused; it runs for eight seconds of its own, many PINGs long.
    runner.send_command("EVAL", "quarv.call('SET', 'k', 'v') local t = tonumber(quarv.call('TIME')[1]) "
                                "while tonumber(quarv.call('TIME')[1]) < t + 8 do end return 1", 0)
    wait_event(sub, "+sdown", "master %s .*" % MASTER_NAME)
    wait_for(lambda: "script_kill_sent" in flags(master_state(sentinel)), "the SCRIPT KILL sent")
    # Busy replies to three more seconds of PINGs while the script still runs.
    wait_for(lambda: int(master_state(sentinel).get("s-down-time", "0")) > 3000, "three more seconds down")
    assert runner.read_reply(timeout=30 * TIME_SCALE) == 1
    wait_event(sub, "-sdown", "master %s .*" % MASTER_NAME)
    assert script_kills(master) == 1
    assert "script_kill_sent" not in flags(master_state(sentinel))


# ---- Stale connections ----

def sentinel_clients(srv, client_command="CLIENT"):
    """The sentinel connections a server serves: {"cmd"|"pubsub": (id, age in seconds)}."""
    found = {}
    for line in srv.client().execute(client_command, "LIST").decode().splitlines():
        fields = dict(kv.split("=", 1) for kv in line.split(" ") if "=" in kv)
        m = re.fullmatch(r"sentinel-[0-9a-f]{8}-(cmd|pubsub)", fields.get("name", ""))
        if m:
            assert m.group(1) not in found, line
            found[m.group(1)] = (int(fields["id"]), int(fields["age"]))
    return found


def test_connections_that_stop_answering_are_closed_and_opened_again(request, start_server):
    master = start_server()
    sentinel = start_sentinel(request, start_server, sentinel_config(master.port))
    def both_old():
        found = sentinel_clients(master)
        return found if len(found) == 2 and min(age for _, age in found.values()) >= 16 else None
    # Connections younger than fifteen seconds are never closed as stale.
    old = wait_for(both_old, "both sentinel connections sixteen seconds old", 40 * TIME_SCALE)
    sub = subscribe(sentinel, "+sdown", "-sdown")
    master.process.send_signal(signal.SIGSTOP)
    try:
        wait_event(sub, "+sdown", "master %s .*" % MASTER_NAME)
        # Long past the half down period for PINGs and the six seconds of hello silence.
        wait_for(lambda: int(master_state(sentinel).get("s-down-time", "0")) > 6500,
                 "the master stopped for seven seconds", 30 * TIME_SCALE)
    finally:
        master.process.send_signal(signal.SIGCONT)
    wait_event(sub, "-sdown", "master %s .*" % MASTER_NAME)

    def replaced():
        now = sentinel_clients(master)
        return len(now) == 2 and all(now[kind][0] > old[kind][0] for kind in now)
    wait_for(replaced, "both connections replaced")
    ids = {client_id for client_id, _ in old.values()}
    listed = master.client().execute("CLIENT", "LIST").decode()
    assert not any("id=%d " % i in listed for i in ids), listed


# ---- A replica of the wrong master ----

RENAMED = ["PING", "INFO", "CLIENT", "PUBLISH", "SUBSCRIBE", "SLAVEOF", "MULTI", "EXEC", "CONFIG"]


def renamed(name):
    return "s-" + name.lower()


@pytest.mark.parametrize("rename", [False, True], ids=["plain", "renamed"])
def test_a_replica_of_the_wrong_master_is_pointed_back(request, start_server, rename):
    server_config = "".join("rename-command %s %s\n" % (n, renamed(n)) for n in RENAMED) if rename else ""
    cmd = renamed if rename else (lambda n: n)
    master = start_server(config_file=server_config)
    replica = start_server(config_file=server_config, replicaof=["127.0.0.1", master.port])
    sentinel_extra = "".join("sentinel rename-command %s %s %s\n" % (MASTER_NAME, n, renamed(n))
                             for n in RENAMED) if rename else ""
    sentinel = start_sentinel(request, start_server, sentinel_config(master.port) + sentinel_extra)
    sub = subscribe(sentinel, "+fix-slave-config")

    def replica_state():
        replicas = [field_map(r) for r in sentinel.client().execute("SENTINEL", "REPLICAS", MASTER_NAME)]
        return replicas[0] if replicas else {}
    # Found through the master's INFO; its own INFO read.
    wait_for(lambda: replica_state().get("master-port") == str(master.port), "the replica known", 30 * TIME_SCALE)

    # Nothing listens there: the replica's link stays down, so the sentinel reads its INFO
    # every second.
    wrong = free_port()
    replica.client().execute("REPLICAOF", "127.0.0.1", wrong)
    wait_for(lambda: replica_state().get("master-port") == str(wrong), "the sentinel seeing the change",
             30 * TIME_SCALE)
    seen = time.monotonic()
    name = "slave 127.0.0.1:%d 127.0.0.1 %d @ %s 127.0.0.1 %d" % (replica.port, replica.port, MASTER_NAME,
                                                                  master.port)
    wait_event(sub, "+fix-slave-config", re.escape(name), 60 * TIME_SCALE)
    # Left alone for the failover timeout (5 s) first: the change may be a failover's doing.
    assert time.monotonic() - seen >= 3
    # The replica-of transaction rewrote its configuration file and then closed the clients,
    # the test's among them.
    wait_for(lambda: "replicaof 127.0.0.1 %d" % master.port in open(replica.config_path).read(),
             "the replica's file naming the master")
    assert info_field(replica.client(), "master_port", cmd("INFO")) == str(master.port)
    if rename:
        # Every command the sentinel sends went under the new names: the master answered its
        # PINGs, shows its named connections and carries its hellos.
        assert "s_down" not in flags(master_state(sentinel))
        assert set(sentinel_clients(master, cmd("CLIENT"))) == {"cmd", "pubsub"}
        hellos = master.client()
        hellos.execute(cmd("SUBSCRIBE"), "__sentinel__:hello")
        message = hellos.read_response(timeout=10 * TIME_SCALE)
        assert message[:2] == [b"message", b"__sentinel__:hello"]
        assert message[2].decode().endswith(",%s,127.0.0.1,%d,0" % (MASTER_NAME, master.port))


# ---- Tilt ----

# The thirty seconds of tilt: run by hand with TAMZO_SLOW_TESTS=1.
slow = pytest.mark.skipif(not os.environ.get("TAMZO_SLOW_TESTS"), reason="slow: set TAMZO_SLOW_TESTS=1")


@slow
def test_tilt_ends_after_thirty_seconds_and_the_master_is_down_again(request, start_server):
    master = start_server()
    sentinel = start_sentinel(request, start_server, sentinel_config(master.port))
    sub = subscribe(sentinel, "+sdown", "+tilt", "-tilt")
    ask = ["SENTINEL", "IS-MASTER-DOWN-BY-ADDR", "127.0.0.1", str(master.port), "0", "*"]
    master.process.send_signal(signal.SIGSTOP)
    try:
        wait_event(sub, "+sdown", "master %s .*" % MASTER_NAME)
        sentinel.process.send_signal(signal.SIGSTOP)
        try:
            time.sleep(3)  # the outage itself: longer than the 2-second tilt trigger
        finally:
            sentinel.process.send_signal(signal.SIGCONT)
        resumed = time.monotonic()
        wait_event(sub, "+tilt", "#tilt mode entered")
        c = sentinel.client()
        assert c.execute(*ask) == [0, b"*", 0]
        wait_event(sub, "-tilt", "#tilt mode exited", 60 * TIME_SCALE)
        assert time.monotonic() - resumed >= 29.5
        assert info_field(c, "sentinel_tilt", "INFO") == "0"
        # Down checks run again, and the answer says so.
        wait_for(lambda: c.execute(*ask) == [1, b"*", 0], "the master reported down again")
    finally:
        master.process.send_signal(signal.SIGCONT)
