"""The cluster bus: nodes that meet with CLUSTER MEET, learn each other and each other's slots,
redirect clients between them and carry PUBLISH; and a node's bus port fed hand-built
messages by a raw-socket peer, which must leave the node serving with its keys and view."""

import socket
import struct

import pytest

from clusternodes import (BUS_PORT_OFFSET, cluster_info, cluster_nodes, cluster_port, form_cluster,
                          form_replicated_cluster, slot_ranges, start_node)
from conftest import TIME_SCALE, ReplyError, wait_for

PING, PONG, MEET, FAIL, PUBLISH, UPDATE = 0, 1, 2, 3, 4, 7
HEADER_LEN = 2256
STRANGER = b"f" * 40  # a sender no node knows


def text(x):
    return x.decode() if isinstance(x, bytes) else x


def keyslot(c, key):
    return c.execute("CLUSTER", "KEYSLOT", key)


def owner_index(slot, n):
    return next(i for i, (first, last) in enumerate(slot_ranges(n)) if first <= slot <= last)


def moved_target(c, *args):
    with pytest.raises(ReplyError) as e:
        c.execute(*args)
    return e.value.message


def subscriber(srv, channel):
    """A new client of srv subscribed to channel."""
    s = srv.client()
    s.send_command("SUBSCRIBE", channel)
    assert s.read_reply() == [b"subscribe", channel.encode(), 1]
    return s


# ---- Nodes meeting over the bus ----

@pytest.mark.parametrize("n", [3, 6])
def test_nodes_meet_agree_on_slots_and_redirect(start_server, threads, n):
    servers = form_cluster(start_server, n, server_threads=threads)
    clients = [srv.client() for srv in servers]
    names = [text(c.execute("CLUSTER", "MYID")) for c in clients]
    for c, srv in zip(clients, servers):
        info = cluster_info(c)
        assert (info["cluster_known_nodes"], info["cluster_size"]) == (str(n), str(n))
        view = {v["name"]: v for v in cluster_nodes(c)}
        # Each node is known at the address it listens on, as a master.
        for name, other in zip(names, servers):
            assert view[name]["addr"] == "127.0.0.1:%d@%d" % (other.port, other.port + BUS_PORT_OFFSET)
            assert "master" in view[name]["flags"]
    # A key lands on its slot's owner; any other node sends the client there.
    for key in ("alpha", "bravo", "{user}:1", "zulu"):
        slot = keyslot(clients[0], key)
        owner = owner_index(slot, n)
        other = (owner + 1) % n
        assert moved_target(clients[other], "SET", key, "v") == \
            "MOVED %d 127.0.0.1:%d" % (slot, servers[owner].port)
        assert clients[owner].execute("SET", key, "v") == "OK"
        assert clients[owner].execute("GET", key) == b"v"


def test_meeting_a_known_node_again_adds_nothing(start_server, threads):
    # A handshake node outlives the waits below unless the known name ends it.
    servers = form_cluster(start_server, 3, server_threads=threads, cluster_node_timeout=60000)
    c = servers[0].client()
    # A second handshake with a node already known ends when its name comes back.
    assert c.execute("CLUSTER", "MEET", "127.0.0.1", servers[2].port) == "OK"
    wait_for(lambda: len(cluster_nodes(c)) == 4, "the handshake node")
    wait_for(lambda: [v["name"] for v in cluster_nodes(c) if "handshake" in v["flags"]] == []
             and len(cluster_nodes(c)) == 3, "the handshake node dropped")
    assert cluster_info(c)["cluster_state"] == "ok"


def test_a_slot_handed_over_is_learned_by_every_node(start_server, threads):
    servers = form_cluster(start_server, 3, server_threads=threads)
    a, b, other = (srv.client() for srv in servers)
    name_a, name_b = (text(x.execute("CLUSTER", "MYID")) for x in (a, b))
    slot = 100  # A's, and empty
    assert b.execute("CLUSTER", "SETSLOT", slot, "IMPORTING", name_a) == "OK"
    assert a.execute("CLUSTER", "SETSLOT", slot, "MIGRATING", name_b) == "OK"
    assert b.execute("CLUSTER", "SETSLOT", slot, "NODE", name_b) == "OK"
    key = next(k for k in ("k%d" % i for i in range(100000)) if keyslot(a, k) == slot)

    # B's new epoch wins over A's claim: every node, A included, now sends the key to B.
    def learned(c):
        try:
            c.execute("GET", key)
        except ReplyError as e:
            return e.message == "MOVED %d 127.0.0.1:%d" % (slot, servers[1].port)
        return False
    for c in (a, other):
        wait_for(lambda: learned(c), "slot %d moved to B" % slot)
    assert b.execute("SET", key, "v") == "OK"
    epochs = {v["name"]: v["epoch"] for v in cluster_nodes(other)}
    assert epochs[name_b] > epochs[name_a]


def test_keys_of_a_slot_taken_from_a_master_leave_its_replica_too(start_server, threads):
    masters, replicas = form_replicated_cluster(start_server, 2, server_threads=threads)
    a, b, ra = masters[0].client(), masters[1].client(), replicas[0].client()
    name_a, name_b = (text(x.execute("CLUSTER", "MYID")) for x in (a, b))
    slot = 100  # A's
    tag = next(t for t in ("t%d" % i for i in range(100000)) if keyslot(a, t) == slot)
    lost = ["{%s}:%d" % (tag, i) for i in range(3)]
    first, last = slot_ranges(2)[0]
    kept = next(k for k in ("k%d" % i for i in range(100000)) if keyslot(a, k) in range(first, last + 1)
                and keyslot(a, k) != slot)
    for k in lost + [kept]:
        assert a.execute("SET", k, "v") == "OK"
    assert a.execute("CONFIG", "SET", "notify-keyspace-events", "Eg") == "OK"
    events = subscriber(masters[0], "__keyevent@0__:del")

    # B's claim with a newer epoch takes the slot, and its keys, from A.
    assert b.execute("CLUSTER", "SETSLOT", slot, "IMPORTING", name_a) == "OK"
    assert b.execute("CLUSTER", "SETSLOT", slot, "NODE", name_b) == "OK"
    wait_for(lambda: a.execute("CLUSTER", "COUNTKEYSINSLOT", slot) == 0, "A dropping the slot's keys")
    # A write after the drop: once the replica has it, it has every deletion before it.
    assert a.execute("SET", kept, "after") == "OK"
    assert a.execute("WAIT", 1, int(10000 * TIME_SCALE)) == 1
    assert ra.execute("DEBUG", "DIGEST") == a.execute("DEBUG", "DIGEST")
    assert ra.execute("DBSIZE") == 1
    assert sorted(events.read_reply()[2] for _ in lost) == [k.encode() for k in lost]


def test_publish_reaches_subscribers_on_every_node(start_server, threads):
    servers = form_cluster(start_server, 3, server_threads=threads)
    subs = [subscriber(srv, "news") for srv in servers[1:]]
    p = servers[0].client()
    # One message larger than the fixed message size, built and read in buffers of its own.
    big = b"x" * 10000
    for message in (b"hello", big, b"after"):
        p.execute("PUBLISH", "news", message)
    for s in subs:
        assert [s.read_reply() for _ in range(3)] == [[b"message", b"news", m] for m in (b"hello", big, b"after")]
    info = cluster_info(p)
    assert int(info["cluster_stats_messages_publish_sent"]) == 6
    assert int(cluster_info(servers[1].client())["cluster_stats_messages_publish_received"]) == 3


def test_message_counters_count_the_meeting(start_server):
    servers = form_cluster(start_server, 2)
    first, second = (cluster_info(srv.client()) for srv in servers)
    assert int(first["cluster_stats_messages_meet_sent"]) >= 1
    assert int(second["cluster_stats_messages_meet_received"]) >= 1
    for info in (first, second):
        assert int(info["cluster_stats_messages_pong_received"]) >= 1
        assert int(info["cluster_stats_messages_sent"]) >= int(info["cluster_stats_messages_pong_sent"]) >= 1


# ---- A raw peer on the bus port ----

def header(mtype, totlen, count=0, sender=STRANGER, sig=b"QCmb", slots=b"\0" * 2048, current=0, config=0,
           port=7000):
    h = (sig + struct.pack(">IHHHHQQQ", totlen, 1, port, mtype, count, current, config, 0) + sender + slots
         + b"\0" * 40 + b"\0" * 46 + b"\0" * 32 + struct.pack(">HHHB", 0, port + BUS_PORT_OFFSET, 1, 0)
         + b"\0" * 3)
    assert len(h) == HEADER_LEN
    return h


def ping():
    return header(PING, HEADER_LEN)


class BusPeer:
    def __init__(self, port=None, sock=None):
        """A connection to the bus port of the node on port, or one the node made (sock)."""
        if sock is None:
            sock = socket.create_connection(("127.0.0.1", port + BUS_PORT_OFFSET), timeout=10 * TIME_SCALE)
        sock.settimeout(10 * TIME_SCALE)
        self.sock = sock

    def send(self, data):
        self.sock.sendall(data)

    def recv_exact(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                return None
            data += chunk
        return data

    def read_message(self):
        prefix = self.recv_exact(8)
        if prefix is None:
            return None
        totlen = struct.unpack(">I", prefix[4:8])[0]
        rest = self.recv_exact(totlen - 8)
        assert rest is not None
        msg = prefix + rest
        return {"sig": msg[:4], "type": struct.unpack(">H", msg[12:14])[0], "len": totlen}

    def closed_by_node(self):
        try:
            return self.sock.recv(1) == b""
        except ConnectionResetError:
            return True

    def close(self):
        self.sock.close()


def stable_view(c):
    return sorted((v["name"], v["addr"], tuple(sorted(v["flags"])), v["master"], v["epoch"], v["slots"])
                  for v in cluster_nodes(c))


def publish_body(channel_len, message_len, data):
    return struct.pack(">II", channel_len, message_len) + data


def update_body(epoch, name, slots):
    return struct.pack(">Q", epoch) + name + slots


ALL_SLOTS = b"\xff" * 2048

# Each case: what the peer writes (given the names of the other node and of the target), and
# whether the node then drops the link.
HOSTILE = [
    ("wrong signature", lambda b, m: header(PING, HEADER_LEN, sig=b"QCmx"), True),
    ("length below a header", lambda b, m: header(PING, HEADER_LEN - 1)[:HEADER_LEN - 1], True),
    ("length above the cap", lambda b, m: header(PING, 0xFFFFFFF0), True),
    ("length just above the cap", lambda b, m: header(PING, 2269 + 2 * 1024 * 1024 + 1), True),
    ("count not matching the length", lambda b, m: header(MEET, HEADER_LEN, count=1), False),
    # From a known name, so that only the length rule stands between it and the read.
    ("publish lengths wrapping in 32 bits",
     lambda b, m: header(PUBLISH, HEADER_LEN + 13, sender=b) + publish_body(0xFFFFFFF0, 0x15, b"news\0"), False),
    ("type 10", lambda b, m: header(10, HEADER_LEN), False),
    ("type 255", lambda b, m: header(255, HEADER_LEN + 4) + b"abcd", False),
    ("fail from an unknown sender", lambda b, m: header(FAIL, HEADER_LEN + 40) + b, False),
    ("update from an unknown sender",
     lambda b, m: header(UPDATE, 4352) + update_body(1000, b, ALL_SLOTS), False),
    ("publish from an unknown sender",
     lambda b, m: header(PUBLISH, HEADER_LEN + 8 + 9) + publish_body(4, 5, b"newsboom!"), False),
    ("update under the node's own name",
     lambda b, m: header(UPDATE, 4352, sender=m) + update_body(1000, b, ALL_SLOTS), False),
]


@pytest.fixture
def bus_target(start_server, threads):
    """A two-node cluster whose first node holds keys and a subscriber on "news"; yields
    (servers, name of the second node, subscriber)."""
    servers = form_cluster(start_server, 2, server_threads=threads, proto_max_bulk_len="1mb")
    c = servers[0].client()
    for i in range(200):
        key = "key%d" % i
        if owner_index(keyslot(c, key), 2) == 0:
            c.execute("SET", key, "v%d" % i)
    sub = subscriber(servers[0], "news")
    other = text(servers[1].client().execute("CLUSTER", "MYID"))
    return servers, other, sub


@pytest.mark.parametrize("what,build,dropped", HOSTILE, ids=[h[0] for h in HOSTILE])
def test_hostile_message_leaves_the_node_serving_unchanged(bus_target, what, build, dropped):
    servers, other, sub = bus_target
    c = servers[0].client()
    digest, view = c.execute("DEBUG", "DIGEST"), stable_view(c)
    peer = BusPeer(servers[0].port)
    peer.send(build(other.encode(), text(c.execute("CLUSTER", "MYID")).encode()))
    if dropped:
        assert peer.closed_by_node(), what
    else:
        # The link stays, and what follows on it is still read: a PING gets its PONG.
        peer.send(ping())
        assert peer.read_message()["type"] == PONG, what
    peer.close()
    assert c.execute("PING") == "PONG"
    assert c.execute("DEBUG", "DIGEST") == digest
    assert stable_view(c) == view
    # Nothing reached the subscriber before this.
    c.execute("PUBLISH", "news", "marker")
    assert sub.read_reply() == [b"message", b"news", b"marker"]


def test_messages_split_into_bytes_or_sharing_a_write_are_each_read(bus_target):
    servers, _, _ = bus_target
    c = servers[0].client()
    view = stable_view(c)
    peer = BusPeer(servers[0].port)
    for byte in ping():
        peer.send(bytes([byte]))
    assert peer.read_message() == {"sig": b"QCmb", "type": PONG, "len": HEADER_LEN + 104 * 0}
    peer.send(ping() + ping())
    assert [peer.read_message()["type"] for _ in range(2)] == [PONG, PONG]
    peer.close()
    # A PING from a node nobody knows is answered and adds nothing.
    assert stable_view(c) == view


def slot_bitmap(first, last):
    bits = bytearray(2048)
    for slot in range(first, last + 1):
        bits[slot // 8] |= 1 << (slot & 7)
    return bytes(bits)


def gossip(name, ip, port, flags):
    return (name + struct.pack(">II", 0, 0) + ip.ljust(46, b"\0")
            + struct.pack(">HHHHH", port, port + BUS_PORT_OFFSET, flags, 0, 0))


def test_gossip_adds_only_plain_peers_and_never_a_second_myself(bus_target):
    servers, other, _ = bus_target
    c = servers[0].client()
    epoch = next(v["epoch"] for v in cluster_nodes(c) if v["name"] == other)
    myself_master = 16 | 1
    entries = [
        (b"c" * 40, b"127.0.0.1", 1, myself_master),  # learned, but not as "myself"
        (b"g" * 40, b"127.0.0.1", 2, 1),  # not a node name
        (b"d" * 40, b"127.0.0.1 x", 3, 1),  # not an address
        (b"e" * 40, b"127.0.0.1\nvars", 4, 1),
    ]
    # Under the name and at the address of a node the target knows, so that the gossip counts.
    body = b"".join(gossip(*e) for e in entries)
    peer = BusPeer(servers[0].port)
    peer.send(header(PING, HEADER_LEN + len(body), count=len(entries), sender=other.encode(),
                     slots=slot_bitmap(*slot_ranges(2)[1]), config=epoch, port=servers[1].port) + body)
    assert peer.read_message()["type"] == PONG
    peer.close()
    view = {v["name"]: v for v in cluster_nodes(c)}
    assert set(view) == {text(c.execute("CLUSTER", "MYID")), other, "c" * 40}
    assert [name for name, v in view.items() if "myself" in v["flags"]] == [text(c.execute("CLUSTER", "MYID"))]
    assert view["c" * 40]["flags"] == {"master"}


def test_a_met_peer_is_named_by_its_pong_and_loses_its_address_under_another_name(start_server, threads):
    srv = start_node(start_server, server_threads=threads)
    c = srv.client()
    port = cluster_port()  # the peer's; only its bus port is listened on
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as listener:
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", port + BUS_PORT_OFFSET))
        listener.listen(1)
        listener.settimeout(10 * TIME_SCALE)
        assert c.execute("CLUSTER", "MEET", "127.0.0.1", port) == "OK"
        sock, _ = listener.accept()
    peer = BusPeer(sock=sock)
    assert peer.read_message()["type"] == MEET
    peer.send(header(PONG, HEADER_LEN, sender=b"c" * 40, port=port))

    def peer_entry():
        return next((v for v in cluster_nodes(c) if v["name"] == "c" * 40), None)
    wait_for(lambda: peer_entry() is not None, "the handshake completed under the PONG's name")
    assert peer_entry()["addr"] == "127.0.0.1:%d@%d" % (port, port + BUS_PORT_OFFSET)
    assert len(cluster_nodes(c)) == 2

    # The same link now answers for another node: the address is no longer trusted.
    peer.send(header(PONG, HEADER_LEN, sender=b"d" * 40, port=port))
    wait_for(lambda: "noaddr" in peer_entry()["flags"], "the peer marked without address")
    assert peer_entry()["addr"].startswith(":0@0")
    while peer.read_message() is not None:  # what the node sent before it dropped the link
        pass
    peer.close()
    assert c.execute("PING") == "PONG"
