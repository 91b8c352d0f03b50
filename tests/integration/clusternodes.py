"""Cluster nodes for integration tests.

A cluster node listens on its client port and on that port plus 10000 (the bus). conftest's
free_port hands out ports from one block of 100 per pytest process, claimed through a lock
file, and the port 10000 above may lie in another process's block or in the kernel's
ephemeral range. `cluster_port()` therefore claims a pair of blocks of its own, a block and
the block 10000 above it, both through the same lock files and both below the ephemeral
range, and hands out a port only when it and its bus port can both be bound.

`start_node(start_server, **directives)` starts a server in cluster mode on such a port (with
`tls_cluster` on, the bus follows the TLS port, which then gets the pair); `node_port(server)` is
the port the cluster knows it by; `node_file(server)` is the path of its nodes file;
`cluster_info(client)` parses CLUSTER INFO and `cluster_nodes(client)` CLUSTER NODES;
`wait_state(client, "ok")` waits for the cluster state; `form_cluster(start_server, n)` makes n
masters meet over the bus and share the slots, and `form_replicated_cluster(start_server, n)`
gives each of them a replica. `kill_node(server)` ends a node as a crash does and
`restart_node(server)` starts it again on its own directory. `key_slot(key)` is a key's hash
slot (`crc16` of its hashed part), and `ClusterClient` sends each command to the node serving
its key, following redirections.
"""

import os
import time

from conftest import (CLIENT_TIMEOUT, PORT_BLOCK_SIZE, PORT_RANGE_START, TIME_SCALE, bindable, ephemeral_port_start,
                      free_port, lock_port_block, wait_for)
from qspclient import Client, ReplyError

BUS_PORT_OFFSET = 10000


class ClusterPortBlocks:
    def __init__(self):
        self.fds = None  # held for the life of the process
        self.start = None
        self.next = 0

    def claim(self):
        # Pairs whose upper block still lies below the ephemeral range.
        count = (ephemeral_port_start() - BUS_PORT_OFFSET - PORT_RANGE_START) // PORT_BLOCK_SIZE
        if count <= 0:
            raise RuntimeError("no port blocks for cluster nodes below the ephemeral range")
        first = os.getpid() % count
        for i in range(count):
            start = PORT_RANGE_START + (first + i) % count * PORT_BLOCK_SIZE
            low = lock_port_block(start)
            if low is None:
                continue
            high = lock_port_block(start + BUS_PORT_OFFSET)
            if high is None:
                os.close(low)
                continue
            self.fds, self.start = (low, high), start
            return
        raise RuntimeError("every pair of port blocks for cluster nodes is taken")

    def take(self):
        if self.start is None:
            self.claim()
        for _ in range(PORT_BLOCK_SIZE):
            port = self.start + self.next
            self.next = (self.next + 1) % PORT_BLOCK_SIZE
            if bindable(port) and bindable(port + BUS_PORT_OFFSET):
                return port
        raise RuntimeError("no free client and bus port pair in the claimed blocks")


_blocks = ClusterPortBlocks()


def cluster_port():
    """A client port that is free now and whose bus port (10000 above) is free too."""
    return _blocks.take()


def start_node(start_server, port=None, **directives):
    """A server with cluster-enabled on a client and bus port pair of this process's own. With
    tls_cluster on the bus listens 10000 above the TLS port: that one gets the pair (unless
    given), and the plain port is any free one."""
    directives.setdefault("cluster_enabled", True)
    # Slow builds answer slowly too: a node must not be found failing only for that.
    directives.setdefault("cluster_node_timeout", int(2000 * TIME_SCALE))
    if directives.get("tls_cluster"):
        directives.setdefault("tls_port", cluster_port())
        return start_server(port=port if port is not None else free_port(), **directives)
    return start_server(port=port if port is not None else cluster_port(), **directives)


def node_port(server):
    """The port the cluster knows the node by, its bus port less 10000: the TLS port with
    tls_cluster on, else the client port."""
    if server.directives.get("tls_cluster"):
        return int(server.directives["tls_port"])
    return server.port


def node_file(server, name="nodes.conf"):
    return os.path.join(server.dir, name)


def cluster_info(client):
    text = client.execute("CLUSTER", "INFO")
    if isinstance(text, bytes):
        text = text.decode()
    fields = {}
    for line in text.split("\r\n"):
        if ":" in line:
            name, _, value = line.partition(":")
            fields[name] = value
    return fields


def wait_state(client, state, timeout=None):
    wait_for(lambda: cluster_info(client)["cluster_state"] == state, "cluster_state:%s" % state, timeout)


def two_masters(start_server, **directives):
    """Two nodes that know each other from their nodes files (no bus): A serves slots 0-8191,
    B slots 8192-16383; both report cluster_state:ok. Returns (A, B, A's name, B's name)."""
    names = ("a" * 40, "b" * 40)
    ports = (cluster_port(), cluster_port())
    ranges = ("0-8191", "8192-16383")

    def view(me):
        lines = ["%s 127.0.0.1:%d@%d %s - 0 0 %d connected %s\n"
                 % (names[i], ports[i], ports[i] + BUS_PORT_OFFSET,
                    "myself,master" if i == me else "master", i + 1, ranges[i]) for i in (0, 1)]
        return "".join(lines) + "vars currentEpoch 2 lastVoteEpoch 0\n"

    nodes = []
    for i in (0, 1):
        srv = start_node(start_server, port=ports[i], **directives)
        # The first start made a fresh identity: replace it with the shared view.
        srv.stop()
        with open(node_file(srv), "w") as f:
            f.write(view(i))
        srv.returncode = None
        nodes.append(srv.start())
    for srv in nodes:
        wait_state(srv.client(), "ok")
    return nodes[0], nodes[1], names[0], names[1]


def cluster_nodes(client):
    """CLUSTER NODES as a list of dicts: name, addr, flags (a set), master, link, slots (text)."""
    text = client.execute("CLUSTER", "NODES")
    if isinstance(text, bytes):
        text = text.decode()
    nodes = []
    for line in text.splitlines():
        f = line.split(" ")
        if len(f) < 8:
            continue
        nodes.append({"name": f[0], "addr": f[1], "flags": set(f[2].split(",")), "master": f[3],
                      "epoch": int(f[6]), "link": f[7], "slots": " ".join(f[8:])})
    return nodes


def slot_ranges(n):
    """n contiguous ranges that share the 16384 slots, as (first, last)."""
    share = 16384 // n
    return [(i * share, 16383 if i == n - 1 else (i + 1) * share - 1) for i in range(n)]


def form_cluster(start_server, n, timeout=None, **directives):
    """n masters that meet over the bus (CLUSTER MEET from the first to each other one), each
    serving one of slot_ranges(n) (ADDSLOTS on its own node). Waits until every node knows all
    n by name, connected, no longer in handshake, with the same slot owners, and reports
    cluster_state:ok. Returns the servers in slot order."""
    servers = [start_node(start_server, **directives) for _ in range(n)]
    clients = [srv.client() for srv in servers]
    for srv in servers[1:]:
        assert clients[0].execute("CLUSTER", "MEET", "127.0.0.1", node_port(srv)) == "OK"
    for c, (first, last) in zip(clients, slot_ranges(n)):
        assert c.execute("CLUSTER", "ADDSLOTS", *range(first, last + 1)) == "OK"
    names = [c.execute("CLUSTER", "MYID") for c in clients]
    names = [x.decode() if isinstance(x, bytes) else x for x in names]
    want = {name: "%d-%d" % r for name, r in zip(names, slot_ranges(n))}

    def agreed(c):
        view = cluster_nodes(c)
        return (len(view) == n
                and all(not ({"handshake", "noaddr"} & v["flags"]) and v["link"] == "connected" for v in view)
                and {v["name"]: v["slots"] for v in view} == want
                and cluster_info(c)["cluster_state"] == "ok")

    wait_for(lambda: all(agreed(c) for c in clients), "%d nodes agreeing on the cluster" % n,
             timeout if timeout is not None else 30 * TIME_SCALE)
    return servers


def text(x):
    return x.decode() if isinstance(x, bytes) else x


def replication_link_up(client):
    return b"master_link_status:up" in client.execute("INFO", "replication")


def form_replicated_cluster(start_server, n, timeout=None, **directives):
    """form_cluster's n masters, then n more nodes that meet them and replicate one master each
    (CLUSTER REPLICATE). Waits until every node knows all 2n, each replica under its master,
    every replica's replication link is up and every node reports cluster_state:ok. Returns
    (masters, replicas), replicas[i] following masters[i]."""
    timeout = timeout if timeout is not None else 30 * TIME_SCALE
    masters = form_cluster(start_server, n, timeout, **directives)
    replicas = [start_node(start_server, **directives) for _ in range(n)]
    first = masters[0].client()
    for srv in replicas:
        assert first.execute("CLUSTER", "MEET", "127.0.0.1", srv.port) == "OK"
    master_names = [text(m.client().execute("CLUSTER", "MYID")) for m in masters]
    replica_clients = [srv.client() for srv in replicas]
    for c, name in zip(replica_clients, master_names):
        wait_for(lambda: name in {v["name"] for v in cluster_nodes(c)}, "the replica learning its master", timeout)
        assert c.execute("CLUSTER", "REPLICATE", name) == "OK"
    replica_names = [text(c.execute("CLUSTER", "MYID")) for c in replica_clients]
    want = dict(zip(replica_names, master_names))
    clients = [srv.client() for srv in masters] + replica_clients

    def agreed(c):
        view = cluster_nodes(c)
        return (len(view) == 2 * n
                and all(not ({"handshake", "noaddr"} & v["flags"]) and v["link"] == "connected" for v in view)
                and {v["name"]: v["master"] for v in view if v["name"] in want} == want
                and cluster_info(c)["cluster_state"] == "ok")

    wait_for(lambda: all(agreed(c) for c in clients) and all(replication_link_up(c) for c in replica_clients),
             "%d masters with a replica each" % n, timeout)
    return masters, replicas


def kill_node(server):
    """SIGKILL, as a crash would end it; the fixture takes that end as meant."""
    server.check_exit = False
    server.kill()


def restart_node(server):
    """Starts a node that was killed or stopped again, on its own directory and nodes file."""
    server.returncode = None
    server.killed = False
    server.died_on_its_own = False
    server.check_exit = True
    return server.start()


def crc16(data):
    """CRC16-CCITT (XMODEM: polynomial 0x1021, initial value 0), which places keys in slots."""
    crc = 0
    for byte in data:
        crc ^= byte << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) if crc & 0x8000 else crc << 1
            crc &= 0xFFFF
    return crc


def key_slot(key):
    """The hash slot of a key: only the text inside its first non-empty {...} counts."""
    key = key.encode() if isinstance(key, str) else key
    start = key.find(b"{")
    if start >= 0:
        end = key.find(b"}", start + 1)
        if end > start + 1:
            key = key[start + 1:end]
    return crc16(key) % 16384


class ClusterClient:
    """Sends each single-key command to the node that serves its key: MOVED is followed and
    remembered for the slot, ASK is followed for that command alone with ASKING before it, and
    TRYAGAIN is sent again. Counts each kind it met. After a second redirection in a row it
    backs off a little longer each time: while a slot changes hands two nodes may point at each
    other for a moment, which must not use up the redirections. One connection per node; one
    thread only."""

    MAX_REDIRECTIONS = 16

    def __init__(self, seed_port, host="127.0.0.1"):
        self.host, self.seed = host, seed_port
        self.conns = {}  # port -> Client
        self.routes = {}  # slot -> port, learnt from MOVED
        self.met = {"MOVED": 0, "ASK": 0, "TRYAGAIN": 0}

    def _conn(self, port):
        if port not in self.conns:
            self.conns[port] = Client(self.host, port, timeout=CLIENT_TIMEOUT)
        return self.conns[port]

    def close(self):
        for c in self.conns.values():
            c.close()
        self.conns = {}

    def execute(self, *args):
        """The reply of args (whose key is args[1]); a redirection that never settles or any
        other error reply is raised as ReplyError."""
        slot = key_slot(args[1])
        port, asking = self.routes.get(slot, self.seed), False
        for attempt in range(self.MAX_REDIRECTIONS):
            if attempt >= 2:
                time.sleep(0.002 * attempt * TIME_SCALE)
            c = self._conn(port)
            if asking:
                c.send_command("ASKING")
            c.send_command(*args)
            if asking:
                ok = c.read_response()
                if ok != "OK":
                    raise ReplyError("ASKING answered %r" % (ok,))
            reply = c.read_response()
            if not isinstance(reply, ReplyError) or reply.code not in self.met:
                if isinstance(reply, ReplyError):
                    raise reply
                return reply
            self.met[reply.code] += 1
            asking = reply.code == "ASK"
            if reply.code != "TRYAGAIN":
                # "MOVED|ASK <slot> <host>:<port>"
                port = int(reply.message.split(" ")[2].rsplit(":", 1)[1])
                if reply.code == "MOVED":
                    self.routes[slot] = port
        raise ReplyError("no node settled %r within %d redirections" % (args, self.MAX_REDIRECTIONS))
