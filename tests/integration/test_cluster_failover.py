"""Failure detection and automatic failover between cluster nodes: a master killed with SIGKILL
is seen failing (PFAIL, then FAIL) by the others, its replica is elected and serves its slots
with every write acknowledged before the kill, and the old master comes back as a replica of
the new one; a master without a replica takes the cluster down until it is back."""

import time

from clusternodes import (cluster_info, cluster_nodes, form_cluster, form_replicated_cluster, kill_node,
                          replication_link_up, restart_node, slot_ranges, text)
from conftest import TIME_SCALE, ReplyError, wait_for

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
