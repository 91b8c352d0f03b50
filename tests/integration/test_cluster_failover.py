"""Failure detection and automatic failover between cluster nodes: a master killed with SIGKILL
is seen failing (PFAIL, then FAIL) by the others, its replica is elected and serves its slots
with every write acknowledged before the kill, and the old master comes back as a replica of
the new one; a master without a replica takes the cluster down until it is back."""

import os
import signal
import threading
import time

import pytest

from clusternodes import (cluster_info, cluster_nodes, form_cluster, form_replicated_cluster, kill_node, node_file,
                          start_node,
                          replication_link_up, restart_node, slot_ranges, text)
from conftest import TIME_SCALE, ReplyError, stop_process, wait_for
from replpeer import master_offset

NODE_TIMEOUT = int(2000 * TIME_SCALE)
# Two node timeouts to reach FAIL, plus the election's fixed delay and the cron's period.
FAILOVER_BOUND = (2 * NODE_TIMEOUT + 2000 * TIME_SCALE) / 1000.0


def view_of(c, name):
    return next((v for v in cluster_nodes(c) if v["name"] == name), None)


def keys_in(c, first, last, count):
    """count keys whose slots lie in first..last."""
    candidates = ["key:%d" % i for i in range(count * 8)]
    p = c.pipeline()
    for k in candidates:
        p("CLUSTER", "KEYSLOT", k)
    keys = [k for k, slot in zip(candidates, p.execute()) if first <= slot <= last]
    assert len(keys) >= count
    return keys[:count]


def serves(c, key):
    try:
        return c.execute("SET", key, "probe") == "OK"
    except ReplyError:  # MOVED while a replica, CLUSTERDOWN meanwhile
        return False


def test_a_killed_master_is_replaced_by_its_replica_which_keeps_acknowledged_writes(start_server, threads):
    masters, replicas = form_replicated_cluster(start_server, 3, server_threads=threads,
                                                cluster_node_timeout=NODE_TIMEOUT)
    victim, heir = masters[0], replicas[0]
    vc, hc, other = victim.client(), heir.client(), masters[1].client()
    victim_name, heir_name = text(vc.execute("CLUSTER", "MYID")), text(hc.execute("CLUSTER", "MYID"))
    first, last = slot_ranges(3)[0]
    # An observer with half the timeout sees PFAIL well before the masters can agree on FAIL.
    observer = replicas[1].client()
    assert observer.execute("CONFIG", "SET", "cluster-node-timeout", str(NODE_TIMEOUT // 2)) == "OK"

    keys = keys_in(vc, first, last, 200)
    p = vc.pipeline()
    for i, k in enumerate(keys):
        p("SET", k, "v%d" % i)
    assert p.execute() == ["OK"] * len(keys)
    assert vc.execute("WAIT", 1, int(10000 * TIME_SCALE)) >= 1

    kill_node(victim)
    killed_at = time.monotonic()
    seen = []  # the victim's flags on the observer, each change once
    served_at = None
    deadline = killed_at + FAILOVER_BOUND + 20 * TIME_SCALE
    while served_at is None and time.monotonic() < deadline:
        flags = view_of(observer, victim_name)["flags"]
        state = "fail" if "fail" in flags else "fail?" if "fail?" in flags else "ok"
        if not seen or seen[-1] != state:
            seen.append(state)
        if serves(hc, keys[0]):
            served_at = time.monotonic()
    assert served_at is not None, "the replica never served its master's slots (flags seen: %s)" % seen
    elapsed = served_at - killed_at
    print("failover took %.2f s (bound %.2f s)" % (elapsed, FAILOVER_BOUND))
    assert elapsed <= FAILOVER_BOUND
    assert seen[:3] == ["ok", "fail?", "fail"] or seen[:2] == ["fail?", "fail"]

    # Every write acknowledged before the kill is on the new master.
    p = hc.pipeline()
    for k in keys[1:]:
        p("GET", k)
    assert p.execute() == [b"v%d" % i for i in range(1, len(keys))]

    # Every survivor learns the new owner and serves again.
    survivors = [srv.client() for srv in masters[1:] + replicas]
    want = "%d-%d" % (first, last)

    def learned(c):
        heir_view = view_of(c, heir_name)
        return ("master" in heir_view["flags"] and heir_view["slots"] == want
                and "fail" in view_of(c, victim_name)["flags"] and cluster_info(c)["cluster_state"] == "ok")
    wait_for(lambda: all(learned(c) for c in survivors), "the survivors following the new master")

    # The old master, restarted on its nodes file, follows the new one and takes its data.
    restart_node(victim)
    vc = victim.client()

    def follows(c):
        me = view_of(c, victim_name)
        return "slave" in me["flags"] and "fail" not in me["flags"] and me["master"] == heir_name
    wait_for(lambda: follows(vc) and replication_link_up(vc), "the old master replicating the new one",
             30 * TIME_SCALE)
    wait_for(lambda: follows(other), "the old master known as a replica again")
    wait_for(lambda: vc.execute("DEBUG", "DIGEST") == hc.execute("DEBUG", "DIGEST"), "the old master in sync")
    assert vc.execute("DBSIZE") == len(keys)


def test_a_master_without_a_replica_takes_the_cluster_down_until_it_is_back(start_server, threads):
    servers = form_cluster(start_server, 3, server_threads=threads, cluster_node_timeout=NODE_TIMEOUT)
    clients = [srv.client() for srv in servers]
    gone_name = text(clients[2].execute("CLUSTER", "MYID"))
    kill_node(servers[2])
    for c in clients[:2]:
        wait_for(lambda: "fail" in view_of(c, gone_name)["flags"], "the master marked FAIL", 10 * FAILOVER_BOUND)
        wait_for(lambda: cluster_info(c)["cluster_state"] == "fail", "cluster_state:fail")
    assert clients[0].execute("CLUSTER", "COUNTKEYSINSLOT", 0) == 0  # the node itself still answers

    restart_node(servers[2])
    clients[2] = servers[2].client()
    for c in clients:
        wait_for(lambda: cluster_info(c)["cluster_state"] == "ok", "cluster_state:ok again", 30 * TIME_SCALE)
    for c in clients[:2]:
        assert "fail" not in view_of(c, gone_name)["flags"]


def paused(server):
    """SIGSTOP: the node keeps its sockets but answers nothing. Use as a context manager."""
    class _Paused:
        def __enter__(self):
            # Every thread stopped before the test goes on: a message that reaches a node still
            # running would be handled before the pause it is meant to meet.
            stop_process(server.process)

        def __exit__(self, *exc):
            os.kill(server.process.pid, signal.SIGCONT)
    return _Paused()


def follows(c, name, master_name):
    view = view_of(c, name)
    return view is not None and "slave" in view["flags"] and view["master"] == master_name


class Writer(threading.Thread):
    """Writes a new key of hash tag `tag` each time on `first`, following MOVED to `then`, and
    records each one acknowledged; bounded by count and time. A key is never written twice, so
    that a later write cannot hide a lost one."""

    def __init__(self, first, then, tag, limit_s):
        super().__init__(daemon=True)
        self.clients, self.tag, self.limit_s = [first, then], tag, limit_s
        self.acked, self.errors, self.stop = {}, [], threading.Event()
        self.count = [0, 0]  # writes acknowledged by each client

    def run(self):
        deadline = time.monotonic() + self.limit_s
        target = 0
        for i in range(10 ** 6):
            if self.stop.is_set() or time.monotonic() > deadline:
                return
            key, value = "{%s}:%d" % (self.tag, i), "w%d" % i
            try:
                if self.clients[target].execute("SET", key, value) == "OK":
                    self.acked[key] = value
                    self.count[target] += 1
            except ReplyError as e:  # MOVED once the replica took over: write there from now on
                if e.code != "MOVED" or target == 1:
                    self.errors.append(e.message)
                    return
                target = 1


def test_cluster_failover_refuses_what_it_cannot_do(start_server, threads):
    # The refusals that need no peer; a master that is down is refused in the FORCE step below.
    mc = start_node(start_server, server_threads=threads, cluster_node_timeout=NODE_TIMEOUT).client()
    cases = [
        (("CLUSTER", "FAILOVER"), "ERR You should send CLUSTER FAILOVER to a replica"),
        (("CLUSTER", "FAILOVER", "TAKEOVER"), "ERR You should send CLUSTER FAILOVER to a replica"),
        (("CLUSTER", "FAILOVER", "NOW"), "ERR syntax error"),
        (("CLUSTER", "FAILOVER", "FORCE", "TAKEOVER"), None),  # too many arguments
    ]
    for cmd, want in cases:
        with pytest.raises(ReplyError) as e:
            mc.execute(*cmd)
        if want is not None:
            assert e.value.message == want, cmd
    # A replica that is told it follows a node it never heard of has no master to fail over.
    lone = start_node(start_server, server_threads=threads, cluster_node_timeout=NODE_TIMEOUT)
    lone.stop()
    name = "c" * 40
    with open(node_file(lone), "w") as f:
        f.write("%s 127.0.0.1:%d@%d myself,slave - 0 0 0 connected\nvars currentEpoch 0 lastVoteEpoch 0\n"
                % (name, lone.port, lone.port + 10000))
    restart_node(lone)
    with pytest.raises(ReplyError) as e:
        lone.client().execute("CLUSTER", "FAILOVER")
    assert e.value.message == "ERR I'm a replica but my master is unknown to me"


def test_manual_failover_default_force_and_takeover(start_server, threads):
    """One cluster, three masters, three ways: the default under a write load, FORCE with the
    master frozen, TAKEOVER with the master up."""
    masters, replicas = form_replicated_cluster(start_server, 3, server_threads=threads,
                                                cluster_node_timeout=NODE_TIMEOUT)
    mcs, rcs = [m.client() for m in masters], [r.client() for r in replicas]
    mnames = [text(c.execute("CLUSTER", "MYID")) for c in mcs]
    rnames = [text(c.execute("CLUSTER", "MYID")) for c in rcs]
    ranges = slot_ranges(3)

    def took_over(i):
        """replicas[i] serves masters[i]'s slots, which follows it, on every node."""
        want = "%d-%d" % ranges[i]
        return all("master" in view_of(c, rnames[i])["flags"] and view_of(c, rnames[i])["slots"] == want
                   and follows(c, mnames[i], rnames[i]) for c in mcs + rcs)

    # Default: the master holds its writers while its replica catches up, so that no write it
    # acknowledged is missing on the replica that takes over.
    writer = Writer(masters[0].client(), replicas[0].client(), keys_in(mcs[0], *ranges[0], 1)[0], 120 * TIME_SCALE)
    writer.start()
    wait_for(lambda: writer.count[0] >= 100 or writer.errors, "writes before the failover")
    assert rcs[0].execute("CLUSTER", "FAILOVER") == "OK"
    wait_for(lambda: took_over(0), "the replica promoted by the manual failover", 20 * TIME_SCALE)
    wait_for(lambda: writer.count[1] >= 100 or writer.errors, "writes on the new master")
    writer.stop.set()
    writer.join()
    assert writer.errors == []
    p = rcs[0].pipeline()
    for k in writer.acked:
        p("GET", k)
    assert p.execute() == [v.encode() for v in writer.acked.values()]
    wait_for(lambda: replication_link_up(mcs[0]), "the old master replicating the new one", 20 * TIME_SCALE)

    # FORCE: the master is frozen and already failed, and its replica must not fail over on its
    # own; the default refuses, FORCE goes ahead on the other masters' votes alone.
    assert rcs[1].execute("CONFIG", "SET", "cluster-replica-no-failover", "yes") == "OK"
    mcs[1].execute("SET", keys_in(mcs[1], *ranges[1], 1)[0], "before-force")
    assert mcs[1].execute("WAIT", 1, int(10000 * TIME_SCALE)) >= 1
    with paused(masters[1]):
        wait_for(lambda: "fail" in view_of(rcs[1], mnames[1])["flags"], "the frozen master failed",
                 10 * FAILOVER_BOUND)
        with pytest.raises(ReplyError) as e:
            rcs[1].execute("CLUSTER", "FAILOVER")
        assert e.value.message == "ERR Master is down or failed, please use CLUSTER FAILOVER FORCE"
        assert "slave" in view_of(rcs[1], rnames[1])["flags"]
        assert rcs[1].execute("CLUSTER", "FAILOVER", "FORCE") == "OK"
        wait_for(lambda: "master" in view_of(rcs[1], rnames[1])["flags"], "the forced failover", 20 * TIME_SCALE)
    assert rcs[1].execute("GET", keys_in(mcs[1], *ranges[1], 1)[0]) == b"before-force"
    wait_for(lambda: took_over(1), "the thawed master following its former replica", 30 * TIME_SCALE)

    # TAKEOVER: no vote and no agreement, only a config epoch above every other one.
    epochs = {v["name"]: v["epoch"] for v in cluster_nodes(rcs[2])}
    assert rcs[2].execute("CLUSTER", "FAILOVER", "TAKEOVER") == "OK"
    assert "master" in view_of(rcs[2], rnames[2])["flags"]  # at once, not later
    assert view_of(rcs[2], rnames[2])["epoch"] > max(epochs.values())
    wait_for(lambda: took_over(2), "the old master following the one that took over", 20 * TIME_SCALE)
    for c in mcs + rcs:
        wait_for(lambda: cluster_info(c)["cluster_state"] == "ok", "cluster_state:ok after the failovers")


def test_a_manual_failover_the_master_never_answers_times_out(start_server):
    # A PING to the replicas every cron pass, unless a failover holds the writes.
    masters, replicas = form_replicated_cluster(start_server, 1, cluster_node_timeout=NODE_TIMEOUT * 5,
                                                repl_ping_replica_period=1)
    mc, rc = masters[0].client(), replicas[0].client()
    rname = text(rc.execute("CLUSTER", "MYID"))
    with paused(masters[0]):
        assert rc.execute("CLUSTER", "FAILOVER") == "OK"
        wait_for(lambda: "Manual failover timed out." in replicas[0].log(), "the replica giving up",
                 10 + 5 * TIME_SCALE)
    assert "slave" in view_of(rc, rname)["flags"]
    # The master saw the request only now: its pause ends with its own time limit, well
    # before the pause's.
    wait_for(lambda: "Manual failover requested by replica" in masters[0].log(), "the master's pause")
    paused_at = master_offset(mc)
    wait_for(lambda: "Manual failover timed out." in masters[0].log(), "the master giving up", 10 + 5 * TIME_SCALE)
    # The offset announced to the replica holds while the writes are held: a PING fed meanwhile
    # would carry the replica past it.
    assert master_offset(mc) == paused_at
    started = time.monotonic()
    assert mc.execute("SET", "k", "v") == "OK"
    # Without the lift the write would wait for the rest of the pause, five more seconds.
    assert time.monotonic() - started < 3.0


OPERATOR_PAUSE_MS = 8000  # past the failover's 5000 ms time-out, short of its own 10000 ms pause


@pytest.mark.parametrize("mode, held", [("WRITE", ("SET", "k", "v")), ("ALL", ("GET", "k"))])
def test_the_end_of_a_manual_failover_leaves_an_operators_pause_as_it_was(start_server, mode, held):
    """An operator's pause that outlasts (WRITE) or is stronger than (ALL) the failover's own
    pause holds its commands to its own end, though the failover timed out before."""
    # A node timeout past the test's end: the one master left must not find itself in a
    # minority and take the cluster down before the operator's pause ends.
    masters, replicas = form_replicated_cluster(start_server, 2, cluster_node_timeout=NODE_TIMEOUT * 30)
    # With the other master gone the election falls one vote short: the failover times out.
    kill_node(masters[1])
    mc, rc = masters[0].client(), replicas[0].client()
    started = time.monotonic()
    assert mc.execute("CLIENT", "PAUSE", OPERATOR_PAUSE_MS, mode) == "OK"
    mc.send_command(*held)
    assert rc.execute("CLUSTER", "FAILOVER") == "OK"
    assert mc.read_response(timeout=30 + 10 * TIME_SCALE) in ("OK", None)
    assert "Manual failover timed out." in masters[0].log()
    # Held to the operator's end (less the clock's rounding), not released with the failover's.
    assert time.monotonic() - started >= OPERATOR_PAUSE_MS / 1000.0 - 0.1


def test_a_master_left_without_a_replica_gets_one_from_a_master_that_has_two(start_server, threads):
    directives = dict(server_threads=threads, cluster_node_timeout=NODE_TIMEOUT, cluster_migration_barrier=1)
    masters, replicas = form_replicated_cluster(start_server, 2, **directives)
    spare = start_node(start_server, **directives)
    clients = [srv.client() for srv in masters + replicas]
    mnames = [text(m.client().execute("CLUSTER", "MYID")) for m in masters]
    sc = spare.client()
    assert clients[0].execute("CLUSTER", "MEET", "127.0.0.1", spare.port) == "OK"
    wait_for(lambda: mnames[0] in {v["name"] for v in cluster_nodes(sc)}, "the spare learning the masters")
    assert sc.execute("CLUSTER", "REPLICATE", mnames[0]) == "OK"
    spare_name = text(sc.execute("CLUSTER", "MYID"))
    clients.append(sc)
    wait_for(lambda: all(follows(c, spare_name, mnames[0]) for c in clients) and replication_link_up(sc),
             "masters[0] with two replicas", 30 * TIME_SCALE)
    # The replica that moves is the one of smaller name among masters[0]'s two.
    r0_name = text(clients[2].execute("CLUSTER", "MYID"))
    mover, stayer = (spare_name, r0_name) if spare_name < r0_name else (r0_name, spare_name)
    mover_client = sc if mover == spare_name else clients[2]

    lost_name = text(clients[3].execute("CLUSTER", "MYID"))
    kill_node(replicas[1])
    del clients[3]
    wait_for(lambda: all(follows(c, mover, mnames[1]) for c in clients), "a replica migrating to the orphan",
             10 * FAILOVER_BOUND + 5)
    wait_for(lambda: replication_link_up(mover_client), "the moved replica in sync with its new master")
    for c in clients:
        assert follows(c, stayer, mnames[0])
    # The verdict reaches each node by its own broadcast, not always before the migration.
    wait_for(lambda: all("fail" in view_of(c, lost_name)["flags"] for c in clients),
             "every node seeing the lost replica fail")
