"""Module messages over the cluster bus on a three-master cluster: targeted and broadcast
messages reach the other nodes' module with the sender's id, node information and lists, the
module's cluster flags, and the receivers of an unloaded module gone."""

import pytest

from clusternodes import form_cluster, key_slot, node_port, slot_ranges
from conftest import wait_for
from qspclient import ReplyError, Status
from test_modules import module_path

NO_REDIRECTION = 4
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
