"""Module messages over the cluster bus on a three-master cluster: targeted and broadcast
messages reach the other nodes' module with the sender's id, node information and lists, the
module's cluster flags (no redirection, no failover) and what the cluster code leaves undone
for them, context flags and published messages on every node, and the receivers of an
unloaded module gone."""

import pytest

from clusternodes import (cluster_nodes, form_cluster, key_slot, kill_node, node_port, replication_link_up,
                          slot_ranges, start_node)
from conftest import wait_for
from qspclient import ReplyError, Status
from test_modules import module_path

NO_FAILOVER, NO_REDIRECTION = 2, 4
CTX_CLUSTER, CTX_REPLICA_ONLINE = 0x20, 0x20000
NODE_MYSELF, NODE_MASTER = 1, 2


def text(x):
    return x.decode() if isinstance(x, bytes) else x


@pytest.fixture
def cluster(start_server, threads):
    servers = form_cluster(start_server, 3, server_threads=threads, loadmodule=module_path("clustermsg"))
    clients = [srv.client() for srv in servers]
    ids = [text(c.execute("CLUSTER", "MYID")) for c in clients]
    for c in clients:
        for msg_type in (0, 5, 7, 8, 255):
            assert c.execute("clustermsg.register", msg_type) == Status("OK")
    return servers, clients, ids


def received(c):
    return [(text(sender), msg_type, payload) for sender, msg_type, payload in c.execute("clustermsg.received")]


def wait_received(c, want):
    wait_for(lambda: received(c) == want, "messages %r" % (want,))


def test_targeted_and_broadcast_messages_carry_the_senders_id(cluster):
    _, c, ids = cluster
    for msg_type in (0, 255):
        assert c[0].execute("clustermsg.send", ids[1], msg_type, "to-one-%d" % msg_type) == 0
    wait_received(c[1], [(ids[0], 0, b"to-one-0"), (ids[0], 255, b"to-one-255")])
    assert c[0].execute("clustermsg.send", "", 5, "to-all") == 0
    assert c[0].execute("clustermsg.send", "", 9, "nobody-listens") == 0
    wait_received(c[2], [(ids[0], 5, b"to-all")])
    wait_received(c[1], [(ids[0], 0, b"to-one-0"), (ids[0], 255, b"to-one-255"), (ids[0], 5, b"to-all")])
    # A receiver answers its sender from inside the callback.
    assert c[2].execute("clustermsg.send", ids[0], 7, "ping") == 0
    wait_received(c[2], [(ids[0], 5, b"to-all"), (ids[0], 8, b"ping")])
    assert received(c[0]) == [(ids[2], 7, b"ping")]


def test_send_to_an_unknown_node_is_refused(cluster):
    _, c, _ = cluster
    assert c[0].execute("clustermsg.send", "f" * 40, 5, "x") == 1


def test_node_information_and_lists(cluster):
    servers, c, ids = cluster
    for i, client in enumerate(c):
        assert set(text(x) for x in client.execute("clustermsg.nodes")) == set(ids)
        assert text(client.execute("clustermsg.myid")) == ids[i]
        assert client.execute("clustermsg.size") == 3
        for j, srv in enumerate(servers):
            want_flags = NODE_MASTER | (NODE_MYSELF if i == j else 0)
            assert client.execute("clustermsg.nodeinfo", ids[j]) == [0, b"127.0.0.1", b"\0" * 40, node_port(srv),
                                                                      want_flags]
    assert c[0].execute("clustermsg.nodeinfo", "f" * 40)[0] == 1


def test_outside_cluster_mode(start_server):
    c = start_server(loadmodule=module_path("clustermsg")).client()
    assert c.execute("clustermsg.register", 5) == Status("OK")
    assert c.execute("clustermsg.send", "", 5, "x") == 1
    assert c.execute("clustermsg.nodes") is None
    assert c.execute("clustermsg.myid") is None
    assert c.execute("clustermsg.size") == 0
    assert c.execute("clustermsg.nodeinfo", "f" * 40)[0] == 1


def test_no_redirection_flag_serves_every_key_here(cluster):
    _, c, _ = cluster
    first, last = slot_ranges(3)[1]
    key = next(k for k in ("k%d" % i for i in range(1000)) if first <= key_slot(k) <= last)
    with pytest.raises(ReplyError, match="MOVED"):
        c[0].execute("SET", key, "v")
    assert c[0].execute("clustermsg.setflags", NO_REDIRECTION) == Status("OK")
    assert c[0].execute("SET", key, "here") == Status("OK")
    assert c[0].execute("GET", key) == b"here"
    # Flags are never cleared.
    assert c[0].execute("clustermsg.setflags", 0) == Status("OK")
    assert c[0].execute("GET", key) == b"here"


def test_unloaded_modules_receivers_are_gone(cluster):
    servers, c, ids = cluster
    assert c[1].execute("MODULE", "UNLOAD", "clustecho") == Status("OK")
    assert c[0].execute("clustermsg.send", ids[1], 5, "while-gone") == 0
    assert c[0].execute("clustermsg.send", "", 255, "while-gone") == 0
    # A PUBLISH follows them on the same link: once it is in, node 1 has handled them while
    # nothing listened, and the module loaded next cannot receive them.
    s = servers[1].client()
    s.send_command("SUBSCRIBE", "gone")
    assert s.read_reply() == [b"subscribe", b"gone", 1]
    c[0].execute("PUBLISH", "gone", "x")
    assert s.read_reply() == [b"message", b"gone", b"x"]
    assert c[1].execute("MODULE", "LOAD", module_path("clustermsg")) == Status("OK")
    assert c[1].execute("clustermsg.register", 5) == Status("OK")
    assert c[0].execute("clustermsg.send", ids[1], 5, "after") == 0
    wait_received(c[1], [(ids[0], 5, b"after")])
    assert c[1].execute("PING") == Status("PONG")


def myself(c):
    return next(v for v in cluster_nodes(c) if "myself" in v["flags"])


def node_view(c, name):
    return next((v for v in cluster_nodes(c) if v["name"] == name), None)


def key_in(first, last):
    return next(k for k in ("k%d" % i for i in range(100000)) if first <= key_slot(k) <= last)


def test_module_cluster_flags_context_flags_and_publishing(start_server):
    """Three masters; master 0 has two replicas, the first of them with a module that set
    no-failover while loading."""
    # The other masters have no replica: no replica may leave master 0 for them meanwhile.
    stay = {"cluster_allow_replica_migration": False}
    masters = form_cluster(start_server, 3, loadmodule=module_path("clustermsg"), **stay)
    replicas = [start_node(start_server, loadmodule=[module_path("clustermsg"), str(NO_FAILOVER)], **stay),
                start_node(start_server, loadmodule=module_path("clustermsg"), **stay)]
    m = [srv.client() for srv in masters]
    r = [srv.client() for srv in replicas]
    ids = [text(c.execute("CLUSTER", "MYID")) for c in m]
    rids = [text(c.execute("CLUSTER", "MYID")) for c in r]
    for srv, c in zip(replicas, r):
        assert m[0].execute("CLUSTER", "MEET", "127.0.0.1", node_port(srv)) == Status("OK")
        wait_for(lambda: node_view(c, ids[0]) is not None, "the replica learning its master")
        assert c.execute("CLUSTER", "REPLICATE", ids[0]) == Status("OK")
    wait_for(lambda: all(replication_link_up(c) for c in r)
             and all(len(cluster_nodes(c)) == 5 and all(v["link"] == "connected" for v in cluster_nodes(c))
                     for c in m + r), "two replicas of master 0 known to every node")

    # Context flags: cluster mode everywhere, the link's state on a replica.
    for c in m:
        assert c.execute("clustermsg.ctxflags") & (CTX_CLUSTER | CTX_REPLICA_ONLINE) == CTX_CLUSTER
    for c in r:
        assert c.execute("clustermsg.ctxflags") & (CTX_CLUSTER | CTX_REPLICA_ONLINE) == CTX_CLUSTER | \
            CTX_REPLICA_ONLINE

    # A module's published message reaches subscribers on the other nodes, replicas included.
    subscribers = [masters[2].client(), replicas[1].client()]
    for s in subscribers:
        s.send_command("SUBSCRIBE", "news")
        assert s.read_reply() == [b"subscribe", b"news", 1]
    m[0].execute("clustermsg.publish", "news", "hello")
    for s in subscribers:
        assert s.read_reply() == [b"message", b"news", b"hello"]

    # No failover: when master 0 fails only the replica without the flag runs an election.
    kill_node(masters[0])
    wait_for(lambda: "master" in myself(r[1])["flags"] and node_view(m[1], rids[1])["slots"] != "",
             "the replica without the flag promoted", 60)
    wait_for(lambda: myself(r[0])["master"] == rids[1], "the flagged replica following the new master", 60)
    log = replicas[0].log()
    assert "Start of election delayed" not in log and "Starting a failover election" not in log

    # No redirection: a node whose slots all go to another, with keys in them, keeps serving
    # as the master it was, keys included.
    first, last = slot_ranges(3)[1]
    key = key_in(first, last)
    assert m[1].execute("SET", key, "kept") == Status("OK")
    assert m[1].execute("clustermsg.setflags", NO_REDIRECTION) == Status("OK")
    # The epoch goes up first: a claim heard at the old epoch would be answered with an UPDATE
    # that hands the slots back to node 1.
    assert text(m[2].execute("CLUSTER", "BUMPEPOCH")).startswith("BUMPED")
    for slot in range(first, last + 1):
        m[2].send_command("CLUSTER", "SETSLOT", slot, "NODE", ids[2])
    for _ in range(first, last + 1):
        assert m[2].read_reply() == Status("OK")
    wait_for(lambda: myself(m[1])["slots"] == "" and node_view(m[1], ids[2])["slots"] == "%d-16383" % first,
             "node 1 taking the update")
    me = myself(m[1])
    assert "master" in me["flags"] and me["master"] == "-"
    assert m[1].execute("GET", key) == b"kept"
    assert m[1].execute("DBSIZE") == 1


@pytest.mark.parametrize("flags,taken", [(0, True), (NO_REDIRECTION, False)])
def test_start_up_claims_slots_of_loaded_keys_unless_the_module_routes(start_server, tmp_path, flags, taken):
    # A snapshot made outside cluster mode, with a key in a slot this new node does not serve.
    plain = start_server(dir=str(tmp_path))
    c = plain.client()
    assert c.execute("SET", "k", "v") == Status("OK")
    assert c.execute("SAVE") == Status("OK")
    plain.stop()
    node = start_node(start_server, dir=str(tmp_path), loadmodule=[module_path("clustermsg"), str(flags)])
    n = node.client()
    slot = key_slot("k")
    assert n.execute("DBSIZE") == 1
    assert myself(n)["slots"] == (str(slot) if taken else "")
    assert ("I have keys for unassigned slot %d. Taking responsibility for it." % slot in node.log()) == taken
