"""Where cluster mode meets replication: the replication commands a cluster node refuses, a
replica that follows its master's announced port, MIGRATE's deletions reaching the source's
replica and append-only file, keys from a storage fast sync in the replica's slot index, and a
configuration rewrite that leaves the master to the nodes file."""

import pytest

from clusternodes import (cluster_nodes, form_cluster, form_replicated_cluster, replication_link_up, restart_node,
                          start_node, text)
from conftest import ReplyError, free_port, wait_for
from qspclient import Status
from replpeer import info_field
from test_aof import parse_aof, read_aof

OK = Status("OK")
FAILOVER_REFUSED = "ERR FAILOVER not allowed in cluster mode. Use CLUSTER FAILOVER command instead."
REPLICAOF_REFUSED = "ERR REPLICAOF not allowed in cluster mode."


def error_of(c, *args):
    with pytest.raises(ReplyError) as e:
        c.execute(*args)
    return e.value.message


def without_select(commands):
    return [cmd for cmd in commands if cmd[0].upper() != b"SELECT"]


def myid(c):
    return text(c.execute("CLUSTER", "MYID"))


def replicated_pair(start_server, **directives):
    """A one-master cluster with one replica: (master, replica, their clients), the replica's
    client READONLY so that it reads there."""
    (master,), (replica,) = form_replicated_cluster(start_server, 1, **directives)
    return master, replica, master.client(), readonly_client(replica)


def readonly_client(srv):
    c = srv.client()
    assert c.execute("READONLY") == OK
    return c


def test_the_replication_commands_are_refused_and_change_no_role(start_server):
    master, replica, mc, rc = replicated_pair(start_server)
    # Each would act on this pair if it were let through: fail over to the replica, detach the
    # replica, or chain the master under its own replica.
    cases = [
        (mc, ["FAILOVER"], FAILOVER_REFUSED),
        (mc, ["FAILOVER", "TO", "127.0.0.1", replica.port, "TIMEOUT", 1000], FAILOVER_REFUSED),
        (mc, ["FAILOVER", "ABORT"], FAILOVER_REFUSED),
        (mc, ["REPLICAOF", "127.0.0.1", replica.port], REPLICAOF_REFUSED),
        (rc, ["REPLICAOF", "NO", "ONE"], REPLICAOF_REFUSED),
        (rc, ["SLAVEOF", "NO", "ONE"], REPLICAOF_REFUSED),
        (rc, ["REPLICAOF", "127.0.0.1", free_port()], REPLICAOF_REFUSED),
    ]
    for c, args, message in cases:
        assert error_of(c, *args) == message, args
    assert mc.execute("ROLE")[0] == b"master"
    assert rc.execute("ROLE")[:3] == [b"slave", b"127.0.0.1", master.port]
    # No pause was left on the master: its writes still reach the replica.
    assert mc.execute("SET", "k", "v") == OK
    wait_for(lambda: rc.execute("GET", "k") == b"v", what="a write after the refusals replicated")
    assert replication_link_up(rc)


def test_a_replica_follows_its_master_to_the_port_it_announces(start_server):
    master, replica, mc, rc = replicated_pair(start_server)
    name = myid(mc)
    nowhere = free_port()  # nothing listens there

    def follows(port):
        return info_field(rc, "replication", "master_port") == str(port)

    assert mc.execute("CONFIG", "SET", "cluster-announce-port", nowhere) == OK
    wait_for(lambda: follows(nowhere), what="the replica re-pointed to the announced port")
    assert next(v for v in cluster_nodes(rc) if v["name"] == name)["addr"].startswith("127.0.0.1:%d@" % nowhere)
    assert info_field(rc, "replication", "master_link_status") == "down"
    assert "Address updated for node %s, now 127.0.0.1:%d" % (name, nowhere) in replica.log()

    # Back to the real port: the link comes up there and the stream flows again.
    assert mc.execute("CONFIG", "SET", "cluster-announce-port", 0) == OK
    wait_for(lambda: follows(master.port) and replication_link_up(rc), what="the replica back on the real port")
    assert mc.execute("SET", "after", "1") == OK
    wait_for(lambda: rc.execute("GET", "after") == b"1", what="a write after the move replicated")


def test_keys_migrate_moves_leave_the_sources_replica_and_file_but_copies_stay(start_server):
    master, replica, mc, rc = replicated_pair(start_server, appendonly=True, appendfsync="always")
    target = start_server(save="")
    keys = ["{m}a", "{m}b", "{m}c", "{m}d"]  # one slot: the multi-key commands below need that
    for key in keys:
        assert mc.execute("SET", key, key[-1]) == OK
    wait_for(lambda: rc.execute("EXISTS", *keys) == 4, what="the keys on the replica")
    size = len(read_aof(master))

    assert mc.execute("MIGRATE", "127.0.0.1", target.port, "", 0, 5000, "KEYS", "{m}a", "{m}b", "{m}none") == OK
    assert mc.execute("MIGRATE", "127.0.0.1", target.port, "{m}c", 0, 5000, "COPY") == OK
    # Once the replica has the marker, anything the two MIGRATEs sent before it has arrived too.
    assert mc.execute("SET", "marker", "1") == OK
    wait_for(lambda: rc.execute("GET", "marker") == b"1", what="the marker on the replica")

    assert target.client().execute("MGET", *keys) == [b"a", b"b", b"c", None]
    assert [rc.execute("EXISTS", k) for k in keys] == [0, 0, 1, 1]
    assert without_select(parse_aof(read_aof(master)[size:])) == [[b"DEL", b"{m}a", b"{m}b"],
                                                                  [b"SET", b"marker", b"1"]]


def test_keys_a_replica_gets_by_fast_sync_enter_its_slot_index(start_server):
    provider = dict(save="", storage_provider="test")
    (master,) = form_cluster(start_server, 1, **provider)
    mc = master.client()
    keys = ["{t%d}k%d" % (i % 5, i) for i in range(200)]
    for key in keys:
        mc.execute("SET", key, "v")
    slots = sorted({mc.execute("CLUSTER", "KEYSLOT", k) for k in keys})
    assert len(slots) == 5

    replica = start_node(start_server, **provider)
    rc = replica.client()
    assert mc.execute("CLUSTER", "MEET", "127.0.0.1", replica.port) == OK
    name = myid(mc)
    wait_for(lambda: name in {v["name"] for v in cluster_nodes(rc)}, what="the replica learning its master")
    assert rc.execute("CLUSTER", "REPLICATE", name) == OK
    wait_for(lambda: "Fast sync complete" in replica.log(), what="the fast sync")
    wait_for(lambda: replication_link_up(rc), what="the replica's link up")

    for slot in slots:
        want = sorted(mc.execute("CLUSTER", "GETKEYSINSLOT", slot, 1000))
        assert len(want) == 40
        assert rc.execute("CLUSTER", "COUNTKEYSINSLOT", slot) == 40
        assert sorted(rc.execute("CLUSTER", "GETKEYSINSLOT", slot, 1000)) == want


def test_a_rewritten_file_leaves_a_cluster_replicas_master_to_the_nodes_file(start_server):
    master, replica, mc, rc = replicated_pair(start_server, config_file="")
    assert rc.execute("CONFIG", "REWRITE") == OK
    with open(replica.config_path) as f:
        words = [line.split()[:1] for line in f]
    assert ["replicaof"] not in words and ["slaveof"] not in words
    # The file starts the node again, and the nodes file makes it a replica of its master.
    replica.stop()
    restart_node(replica)
    rc = readonly_client(replica)
    assert rc.execute("ROLE")[:3] == [b"slave", b"127.0.0.1", master.port]
    wait_for(lambda: replication_link_up(rc), what="the restarted replica's link up")
