"""FAILOVER between real servers: a master hands its role to one of its replicas with writes
paused until that replica holds everything, and then follows it by partial resynchronisation.
Also the time-out, ABORT and FORCE, the refusals, and the PSYNC FAILOVER a replica answers."""

import threading

import pytest

from conftest import TIME_SCALE, free_port, wait_for
from qspclient import ReplyError
from replpeer import ReplicaPeer, info_field, master_offset
from test_replica import OK, digest, fill, follow, stat, wait_same_digest


def failover_state(c):
    return info_field(c, "replication", "master_failover_state")


def role(c):
    return c.execute("ROLE")


class AckedWriters:
    """Clients that write distinct keys until their server refuses a write; the keys whose SET
    was answered +OK must survive whatever happens to the server's role."""

    def __init__(self, srv, count=4):
        self.acked = [[] for _ in range(count)]
        self.refusals = []
        self.unexpected = []
        self.stop_event = threading.Event()
        self.threads = [threading.Thread(target=self._run, args=(srv.client(), n)) for n in range(count)]
        for t in self.threads:
            t.start()

    def _run(self, c, n):
        i = 0
        try:
            while not self.stop_event.is_set():
                key = "acked:%d:%d" % (n, i)
                try:
                    c.execute("SET", key, i)
                except ReplyError as e:
                    self.refusals.append(str(e))
                    return
                self.acked[n].append(key)
                i += 1
        except Exception as e:  # reported by stop()
            self.unexpected.append(e)

    def stop(self):
        self.stop_event.set()
        for t in self.threads:
            t.join()
        assert not self.unexpected, self.unexpected

    def count(self):
        return sum(len(keys) for keys in self.acked)


def swapped(old, new):
    """The old master follows the new one over a connected link, and the new one lists it."""
    oc, nc = old.client(), new.client()
    wait_for(lambda: role(oc)[:4] == [b"slave", new.host.encode(), new.port, b"connected"],
             what="the old master following the new one")
    wait_for(lambda: [r[1] for r in role(nc)[2]] == [str(old.port).encode()],
             what="the new master listing the old one as its replica")
    assert role(nc)[0] == b"master"
    assert info_field(oc, "replication", "role") == "slave"
    assert failover_state(oc) == "no-failover"
    return oc, nc


@pytest.mark.parametrize("target", ["to", "any"])
def test_failover_hands_the_role_to_a_replica_and_loses_no_acknowledged_write(start_server, threads, target):
    master = start_server(server_threads=threads, save="")
    mc = master.client()
    fill(mc)
    replica = start_server(server_threads=threads, save="")
    rc = follow(replica, master)
    wait_same_digest(mc, rc)
    full, partial = stat(rc, "sync_full"), stat(rc, "sync_partial_ok")

    writers = AckedWriters(master)
    try:
        wait_for(lambda: writers.count() > 200, what="writes to the master")
        args = ["TO", replica.host, str(replica.port)] if target == "to" else []
        assert mc.execute("FAILOVER", *args) == OK
        # Writes held by the pause are refused once the old master is a replica.
        wait_for(lambda: len(writers.refusals) == len(writers.threads), what="every writer refused")
    finally:
        writers.stop()
    assert all(r.startswith("READONLY ") for r in writers.refusals), writers.refusals

    oc, nc = swapped(master, replica)
    # The old master resumed from the new one's history: no full synchronisation.
    wait_for(lambda: stat(nc, "sync_partial_ok") == partial + 1, what="the old master's partial resync")
    assert stat(nc, "sync_full") == full
    assert info_field(nc, "replication", "master_replid2") == info_field(oc, "replication", "master_replid2")
    for keys in writers.acked:
        if keys:
            assert nc.execute("EXISTS", *keys) == len(keys)
    nc.execute("SET", "after-failover", "1")
    wait_same_digest(nc, oc)
    assert "Failover target %s:%d is synced, failing over." % (replica.host, replica.port) in master.log()
    assert "MASTER MODE enabled (failover request from" in replica.log()


def test_failover_without_a_target_picks_the_first_replica_in_sync(start_server):
    master = start_server(save="")
    mc = master.client()
    lagging = start_server(save="")
    follow(lagging, master)
    synced = start_server(save="")
    follow(synced, master)
    # The first replica in the master's list stops acknowledging, and misses a write.
    sleeper = lagging.client()
    sleeper.send_command("DEBUG", "SLEEP", str(3 * TIME_SCALE))
    mc.execute("SET", "missed-by-the-first", "1")
    assert mc.execute("FAILOVER") == OK
    swapped(master, synced)
    assert sleeper.read_reply(timeout=10 * TIME_SCALE) == OK


def sleeping_replica(start_server, threads, seconds):
    """A master and its replica, which stops acknowledging for seconds and is behind a write."""
    master = start_server(server_threads=threads, save="")
    mc = master.client()
    fill(mc, count=50)
    replica = start_server(server_threads=threads, save="")
    rc = follow(replica, master)
    wait_same_digest(mc, rc)
    sleeper = replica.client()
    sleeper.send_command("DEBUG", "SLEEP", str(seconds))
    mc.execute("SET", "not-yet-on-the-replica", "1")
    return master, mc, replica, sleeper


def test_a_failover_that_never_syncs_times_out_and_writes_resume(start_server, threads):
    master, mc, replica, sleeper = sleeping_replica(start_server, threads, 3 * TIME_SCALE)
    assert mc.execute("FAILOVER", "TO", replica.host, str(replica.port), "TIMEOUT", str(int(500 * TIME_SCALE))) == OK
    wait_for(lambda: failover_state(mc) == "no-failover", what="the failover aborted")
    assert "FAILOVER to %s:%d aborted: Replica never caught up before timeout" % (
        replica.host, replica.port) in master.log()
    assert role(mc)[0] == b"master"
    assert mc.execute("SET", "after-the-timeout", "1") == OK
    assert sleeper.read_reply(timeout=10 * TIME_SCALE) == OK


def test_failover_abort_lets_the_held_writes_through(start_server, threads):
    master, mc, replica, sleeper = sleeping_replica(start_server, threads, 3 * TIME_SCALE)
    assert mc.execute("FAILOVER", "TO", replica.host, str(replica.port)) == OK
    assert failover_state(mc) == "waiting-for-sync"
    writer = master.client()
    writer.send_command("SET", "held", "1")
    # While one runs, another FAILOVER and REPLICAOF are refused.
    with pytest.raises(ReplyError, match="^ERR FAILOVER already in progress.$"):
        mc.execute("FAILOVER")
    with pytest.raises(ReplyError, match="^ERR REPLICAOF not allowed while failing over.$"):
        mc.execute("REPLICAOF", replica.host, str(replica.port))
    with pytest.raises(TimeoutError):
        writer.read_reply(timeout=0.3)
    assert mc.execute("FAILOVER", "ABORT") == OK
    assert writer.read_reply() == OK
    assert failover_state(mc) == "no-failover"
    assert role(mc)[0] == b"master"
    assert "FAILOVER to %s:%d aborted: Failover manually aborted" % (replica.host, replica.port) in master.log()
    assert sleeper.read_reply(timeout=10 * TIME_SCALE) == OK
    wait_same_digest(mc, replica.client())


def test_the_end_of_a_failover_leaves_an_operators_pause_as_it_was(start_server, threads):
    master, mc, replica, sleeper = sleeping_replica(start_server, threads, 3 * TIME_SCALE)
    assert mc.execute("CLIENT", "PAUSE", str(int(60000 * TIME_SCALE)), "WRITE") == OK
    assert mc.execute("FAILOVER", "TO", replica.host, str(replica.port)) == OK
    writer = master.client()
    writer.send_command("SET", "held", "1")
    assert mc.execute("FAILOVER", "ABORT") == OK
    assert failover_state(mc) == "no-failover"
    # The operator's pause still holds the write; only its own end lets it through.
    with pytest.raises(TimeoutError):
        writer.read_reply(timeout=0.5)
    assert mc.execute("CLIENT", "UNPAUSE") == OK
    assert writer.read_reply() == OK
    assert sleeper.read_reply(timeout=10 * TIME_SCALE) == OK


@pytest.mark.parametrize("then", ["completes", "aborted"])
def test_a_forced_failover_goes_ahead_at_its_deadline(start_server, threads, then):
    master, mc, replica, sleeper = sleeping_replica(start_server, threads, 3 * TIME_SCALE)
    timeout = int(500 * TIME_SCALE)
    assert mc.execute("FAILOVER", "TO", replica.host, str(replica.port), "TIMEOUT", str(timeout), "FORCE") == OK
    # The deadline passes while the target still sleeps: this server already turns to it.
    wait_for(lambda: failover_state(mc) == "failover-in-progress", what="the failover in progress")
    assert "FAILOVER to %s:%d time out exceeded, failing over." % (replica.host, replica.port) in master.log()
    assert role(mc)[:3] == [b"slave", replica.host.encode(), replica.port]
    if then == "aborted":
        # Aborted this late, the server drops the target as its master and takes writes again.
        assert mc.execute("FAILOVER", "ABORT") == OK
        assert failover_state(mc) == "no-failover"
        assert role(mc)[0] == b"master"
        assert mc.execute("SET", "after-the-abort", "1") == OK
        assert sleeper.read_reply(timeout=10 * TIME_SCALE) == OK
        wait_same_digest(mc, replica.client())
        return
    assert sleeper.read_reply(timeout=10 * TIME_SCALE) == OK
    oc, nc = swapped(master, replica)
    wait_same_digest(nc, oc)
    assert nc.execute("GET", "not-yet-on-the-replica") == b"1"


def test_failover_refusals(start_server):
    master = start_server(save="")
    mc = master.client()
    with pytest.raises(ReplyError, match="^ERR FAILOVER requires connected replicas.$"):
        mc.execute("FAILOVER")
    replica = start_server(save="")
    follow(replica, master)
    # A replica still waiting for its snapshot (the diskless delay holds it there).
    mc.execute("CONFIG", "SET", "repl-diskless-sync", "yes")
    mc.execute("CONFIG", "SET", "repl-diskless-sync-delay", "60")
    waiting = ReplicaPeer(master.host, master.port)
    assert waiting.replconf("listening-port", "7") == "+OK"
    assert waiting.replconf("capa", "eof") == "+OK"
    waiting.send_psync()
    wait_for(lambda: "port=7,state=wait_bgsave" in mc.execute("INFO", "replication").decode(),
             what="a waiting replica")
    force = "FAILOVER with force option requires both a timeout and target HOST and IP."
    cases = [
        (("ABORT",), "No failover in progress."),
        (("TIMEOUT", "0"), "FAILOVER timeout must be greater than 0"),
        (("TIMEOUT", "-5"), "FAILOVER timeout must be greater than 0"),
        (("TIMEOUT", "soon"), "value is not an integer or out of range"),
        (("TO", replica.host, "port"), "value is not an integer or out of range"),
        (("TIMEOUT",), "syntax error"),
        (("TO", replica.host), "syntax error"),
        (("FORCE", "FORCE"), "syntax error"),
        (("TIMEOUT", "10", "TIMEOUT", "10"), "syntax error"),
        (("ABORT", "now"), "syntax error"),
        (("SOMETIME",), "syntax error"),
        (("FORCE", "TIMEOUT", "100"), force),
        (("FORCE", "TO", replica.host, str(replica.port)), force),
        (("TO", replica.host, str(free_port())), "FAILOVER target HOST and PORT is not a replica."),
        (("TO", "127.0.0.1", "7"), "FAILOVER target replica is not online."),
    ]
    for args, error in cases:
        try:
            got = mc.execute("FAILOVER", *args)
        except ReplyError as e:
            got = str(e)
        assert got == "ERR " + error, args
    waiting.close()
    assert failover_state(mc) == "no-failover"
    assert mc.execute("SET", "not-paused", "1") == OK
    with pytest.raises(ReplyError, match="^ERR FAILOVER is not valid when server is a replica.$"):
        replica.client().execute("FAILOVER")
    active = start_server(save="", active_replica="yes")
    with pytest.raises(ReplyError, match="^ERR FAILOVER not allowed in active replication mode$"):
        active.client().execute("FAILOVER")


def test_psync_failover_refusals(start_server):
    master = start_server(save="")
    mc = master.client()
    replica = start_server(save="")
    rc = follow(replica, master)
    replid = info_field(mc, "replication", "master_replid")
    multi = start_server(save="", multi_master="yes", active_replica="yes")
    xc = multi.client()
    for _ in range(2):
        assert xc.execute("REPLICAOF", "127.0.0.1", str(free_port())) == OK
    cases = [
        (master, replid, "PSYNC FAILOVER can't be sent to a master."),
        (replica, "f" * 40, "PSYNC FAILOVER replid must match my replid."),
        (multi, "f" * 40, "PSYNC FAILOVER can't be used with multi-master."),
    ]
    for srv, asked, error in cases:
        p = ReplicaPeer(srv.host, srv.port)
        try:
            assert p.command("PSYNC", asked, "1", "FAILOVER") == "-ERR " + error
        finally:
            p.close()
    # Refused, the replica still follows its master.
    assert role(rc)[:4] == [b"slave", master.host.encode(), master.port, b"connected"]
