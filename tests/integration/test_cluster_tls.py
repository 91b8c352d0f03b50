"""The cluster bus over TLS (tls-cluster): nodes that meet, agree, redirect, carry PUBLISH and
move a key with MIGRATE over TLS; bus peers without a certificate from the cluster's CA, and
plain-TCP peers, refused on accept; and an outgoing link to a node whose certificate does not
vouch for its address, refused by the node that dials it."""

import shutil
import socket
import ssl

import pytest

from clusternodes import (BUS_PORT_OFFSET, cluster_info, cluster_nodes, form_cluster, node_port, start_node,
                          wait_state)
from clitool import home, needs_cli, run_cli  # noqa: F401 (home is a fixture)
from conftest import TIME_SCALE, bindable, directive_args, free_port, wait_for
from qspclient import Client
from test_cluster import PORT_TOO_HIGH, run_server
from test_cluster_bus import BusPeer, PONG, keyslot, moved_target, owner_index, ping, stable_view, subscriber, text
from tlspki import make_ca, make_cert

pytestmark = pytest.mark.skipif(shutil.which("openssl") is None, reason="the openssl command is not installed")

REFUSED_ON_ACCEPT = "Error accepting cluster node connection"


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    d = tmp_path_factory.mktemp("pki")
    make_ca(d, "ca")
    make_ca(d, "otherca")
    make_cert(d, "ca", "node", "IP:127.0.0.1")
    make_cert(d, "ca", "peer", "DNS:peer.example")
    make_cert(d, "ca", "elsewhere", "DNS:elsewhere.example")
    make_cert(d, "otherca", "stranger", "IP:127.0.0.1")
    return d


def tls_node(pki, cert="node", **more):
    """Directives of a node whose bus runs over TLS; every node trusts the CA "ca"."""
    return dict(tls_cluster=True, tls_cert_file=str(pki / f"{cert}.crt"), tls_key_file=str(pki / f"{cert}.key"),
                tls_ca_cert_file=str(pki / "ca.crt"), loglevel="verbose", **more)


def tls_client(srv, pki):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.load_verify_locations(str(pki / "ca.crt"))
    ctx.load_cert_chain(str(pki / "peer.crt"), str(pki / "peer.key"))
    c = Client(srv.host, node_port(srv), timeout=30 * TIME_SCALE, ssl_context=ctx, server_hostname=srv.host)
    srv.clients.append(c)
    return c


def log_lines(srv, *parts):
    """How many lines of the node's log hold every one of parts."""
    with open(srv.logfile, errors="replace") as f:
        return sum(all(p in line for p in parts) for line in f)


def test_a_tls_cluster_forms_serves_redirects_publishes_and_migrates(start_server, pki, threads):
    servers = form_cluster(start_server, 3, server_threads=threads, **tls_node(pki))
    plain = [srv.client() for srv in servers]
    tls = [tls_client(srv, pki) for srv in servers]
    names = [text(c.execute("CLUSTER", "MYID")) for c in plain]
    # Each node learns the others' TLS and plain ports over the bus (the plain ones from their
    # PINGs, which may follow the handshake): a TLS client is shown the first, a plain client the
    # second, and the bus port follows the TLS port.
    def shown(c, port_of):
        return {v["name"]: v["addr"] for v in cluster_nodes(c)} == {
            name: "127.0.0.1:%d@%d" % (port_of(srv), node_port(srv) + BUS_PORT_OFFSET)
            for name, srv in zip(names, servers)}
    wait_for(lambda: all(shown(t, node_port) and shown(p, lambda srv: srv.port) for p, t in zip(plain, tls)),
             "every node showing each one's TLS and plain ports")

    for key in ("alpha", "{user}:1"):
        slot = keyslot(plain[0], key)
        owner = owner_index(slot, 3)
        other = (owner + 1) % 3
        assert moved_target(plain[other], "SET", key, "v") == "MOVED %d 127.0.0.1:%d" % (slot, servers[owner].port)
        assert moved_target(tls[other], "SET", key, "v") == \
            "MOVED %d 127.0.0.1:%d" % (slot, node_port(servers[owner]))
        assert tls[owner].execute("SET", key, "v") == "OK"
        assert plain[owner].execute("GET", key) == b"v"

    subs = [subscriber(srv, "news") for srv in servers[1:]]
    tls[0].execute("PUBLISH", "news", "over tls")
    for s in subs:
        assert s.read_reply() == [b"message", b"news", b"over tls"]

    # MIGRATE dials the target's TLS port and speaks TLS to it.
    key = "alpha"
    slot = keyslot(plain[0], key)
    source = owner_index(slot, 3)
    target = (source + 1) % 3
    assert plain[target].execute("CLUSTER", "SETSLOT", slot, "IMPORTING", names[source]) == "OK"
    assert plain[source].execute("CLUSTER", "SETSLOT", slot, "MIGRATING", names[target]) == "OK"
    assert plain[source].execute("MIGRATE", "127.0.0.1", node_port(servers[target]), key, 0, 5000) == "OK"
    for c in (plain[source], plain[target]):
        assert c.execute("CLUSTER", "SETSLOT", slot, "NODE", names[target]) == "OK"
    assert plain[target].execute("GET", key) == b"v"
    assert moved_target(plain[source], "GET", key) == "MOVED %d 127.0.0.1:%d" % (slot, servers[target].port)


def bus_socket(srv, cert, pki):
    """A connection to the node's bus port: plain TCP when cert is None, else TLS that trusts
    the cluster's CA and shows the named certificate ("" for none)."""
    sock = socket.create_connection(("127.0.0.1", node_port(srv) + BUS_PORT_OFFSET), timeout=10 * TIME_SCALE)
    if cert is None:
        return sock
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.load_verify_locations(str(pki / "ca.crt"))
    if cert:
        ctx.load_cert_chain(str(pki / f"{cert}.crt"), str(pki / f"{cert}.key"))
    return ctx.wrap_socket(sock, server_hostname="127.0.0.1")


def answer_before_close(sock):
    """The bytes the node sends until it closes the connection, or until a bus message starts."""
    data = b""
    try:
        while b"QCmb" not in data:
            chunk = sock.recv(4096)
            if not chunk:
                break
            data += chunk
    except (ssl.SSLError, ConnectionResetError):
        pass
    return data


@pytest.fixture
def lone_tls_node(start_server, pki, threads):
    """A one-node cluster over TLS, serving every slot, that lets clients in without a
    certificate: the bus must ask for one all the same."""
    srv = start_node(start_server, server_threads=threads, **tls_node(pki, tls_auth_clients="no"))
    c = srv.client()
    assert c.execute("CLUSTER", "ADDSLOTS", *range(16384)) == "OK"
    wait_state(c, "ok")
    c.execute("SET", "k", "v")
    return srv


# Each case: the certificate the peer shows (None: a plain TCP peer; "": TLS without one), and
# the reason the node gives for refusing it.
REFUSED_PEERS = [
    ("plain tcp", None, "wrong version number"),
    ("tls without a certificate", "", "peer did not return a certificate"),
    ("certificate from another ca", "stranger", "certificate verify failed"),
]


@pytest.mark.parametrize("what,cert,reason", REFUSED_PEERS, ids=[p[0] for p in REFUSED_PEERS])
def test_a_bus_peer_without_a_certificate_from_the_ca_is_refused(lone_tls_node, pki, what, cert, reason):
    srv = lone_tls_node
    c = srv.client()
    digest, view = c.execute("DEBUG", "DIGEST"), stable_view(c)
    before = log_lines(srv, REFUSED_ON_ACCEPT)
    try:
        sock = bus_socket(srv, cert, pki)
    except (ssl.SSLError, ConnectionResetError):
        sock = None  # refused within the handshake
    if sock is not None:
        try:
            sock.sendall(ping())
        except (ssl.SSLError, OSError):
            pass
        assert b"QCmb" not in answer_before_close(sock), what
        sock.close()
    wait_for(lambda: log_lines(srv, REFUSED_ON_ACCEPT, reason) > before, "the node logging the refusal")
    assert c.execute("PING") == "PONG"
    assert c.execute("DEBUG", "DIGEST") == digest
    assert stable_view(c) == view
    assert cluster_info(c)["cluster_state"] == "ok"


def test_a_bus_peer_with_a_certificate_from_the_ca_is_answered(lone_tls_node, pki):
    # What the refusals above are measured against: the same PING over a link that qualifies.
    peer = BusPeer(sock=bus_socket(lone_tls_node, "peer", pki))
    peer.send(ping())
    assert peer.read_message()["type"] == PONG
    peer.close()


@pytest.mark.parametrize("cert", ["elsewhere", "stranger"], ids=["names another host", "from another ca"])
def test_a_node_whose_certificate_does_not_vouch_for_it_is_never_linked(start_server, pki, threads, cert):
    # The handshake node outlives the test.
    a = start_node(start_server, server_threads=threads, cluster_node_timeout=60000, **tls_node(pki))
    b = start_node(start_server, server_threads=threads, cluster_node_timeout=60000, **tls_node(pki, cert=cert))
    ac, bc = a.client(), b.client()
    assert ac.execute("CLUSTER", "MEET", "127.0.0.1", node_port(b)) == "OK"
    wait_for(lambda: log_lines(a, "Connection with Node", "certificate verify failed") > 0,
             "A refusing B's certificate")
    # B never heard the MEET, and A still waits for the handshake.
    assert len(cluster_nodes(bc)) == 1
    assert [v["flags"] >= {"handshake"} for v in cluster_nodes(ac) if "myself" not in v["flags"]] == [True]


@needs_cli
def test_the_cluster_manager_reaches_every_node_over_tls_or_says_why_not(start_server, pki, home, tmp_path):
    masters = form_cluster(start_server, 2, **tls_node(pki))
    first = node_port(masters[0])
    (tmp_path / "garbage.crt").write_text("not a certificate\n")

    def check(cacert):
        return run_cli(["--tls", "--cacert", str(cacert), "--cert", str(pki / "peer.crt"), "--key",
                        str(pki / "peer.key"), "--cluster", "check", "127.0.0.1:%d" % first],
                       home, timeout=60, TERM=None)

    # The nodes are known by their TLS ports: a plain link to any of them would fail the check.
    r = check(pki / "ca.crt")
    out = r.stdout.decode()
    assert r.returncode == 0, out + r.stderr.decode()
    assert "127.0.0.1:%d (" % node_port(masters[1]) in out
    assert "[OK] All 16384 slots covered." in out
    for cacert, why in [
        (pki / "otherca.crt", "Could not connect to Tamzo at 127.0.0.1:%d: SSL_connect failed: " % first),
        (tmp_path / "garbage.crt", "TLS Error: Invalid CA Certificate File/Directory\n"),
    ]:
        r = check(cacert)
        assert r.returncode != 0
        assert why in r.stderr.decode(), r.stdout.decode() + r.stderr.decode()


@needs_cli
def test_cluster_import_with_tls_reads_a_tls_source(start_server, pki, home):
    """With --tls the manager reaches the source over TLS too (its password never crosses in
    the clear); the source moves its keys to the nodes over TLS."""
    masters = form_cluster(start_server, 2, **tls_node(pki))
    src = start_server(tls_port=free_port(), **tls_node(pki))
    keys = ["k%d" % i for i in range(20)]
    for k in keys:
        assert src.client().execute("SET", k, "v-" + k) == "OK"
    r = run_cli(["--tls", "--cacert", str(pki / "ca.crt"), "--cert", str(pki / "peer.crt"), "--key",
                 str(pki / "peer.key"), "--cluster", "import", "127.0.0.1:%d" % node_port(masters[0]),
                 "--cluster-from", "127.0.0.1:%d" % node_port(src)], home, timeout=120, TERM=None)
    out = r.stdout.decode()
    assert r.returncode == 0, out + r.stderr.decode()
    assert "*** Importing 20 keys from DB 0\n" in out
    assert sum(m.client().execute("DBSIZE") for m in masters) == len(keys)
    assert src.client().execute("DBSIZE") == 0


def tls_client_on(srv, pki, port):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.load_verify_locations(str(pki / "ca.crt"))
    ctx.load_cert_chain(str(pki / "peer.crt"), str(pki / "peer.key"))
    c = Client(srv.host, port, timeout=30 * TIME_SCALE, ssl_context=ctx, server_hostname=srv.host)
    srv.clients.append(c)
    return c


# Each case: the settings, and from the plain port P and the TLS port T the "port@bus" this node
# shows for itself to a TLS client and to a plain one.
ANNOUNCED_PORTS = {
    "announced tls port, no plain one": (dict(cluster_announce_tls_port=8000),
                                         lambda p, t: ("8000@%d" % (t + 10000), "8000@%d" % (t + 10000))),
    "announced tls and plain ports": (dict(cluster_announce_tls_port=8000, cluster_announce_port=8001),
                                      lambda p, t: ("8000@%d" % (t + 10000), "8001@%d" % (t + 10000))),
    "announced plain port alone": (dict(cluster_announce_port=8001),
                                   lambda p, t: ("8001@%d" % (t + 10000), "%d@%d" % (p, t + 10000))),
    "announced bus port": (dict(cluster_announce_bus_port=9000), lambda p, t: ("%d@9000" % t, "%d@9000" % p)),
    "plain bus ignores the tls port": (dict(tls_cluster=False, cluster_announce_tls_port=8000,
                                            cluster_announce_port=8001),
                                       lambda p, t: ("8001@%d" % (p + 10000), "8001@%d" % (p + 10000))),
}


@pytest.mark.parametrize("settings,shown", ANNOUNCED_PORTS.values(), ids=ANNOUNCED_PORTS.keys())
def test_a_node_shows_the_ports_it_announces(start_server, pki, settings, shown):
    directives = {**tls_node(pki), **settings}
    if not directives["tls_cluster"]:
        directives["tls_port"] = free_port()
    srv = start_node(start_server, **directives)
    p, t = srv.port, int(srv.directives["tls_port"])
    want_tls, want_plain = shown(p, t)
    for c, want in ((tls_client_on(srv, pki, t), want_tls), (srv.client(), want_plain)):
        (me,) = [v for v in cluster_nodes(c) if "myself" in v["flags"]]
        assert me["addr"].rsplit(":", 1)[1] == want


def port_above_the_bus_limit():
    """A port above 55535 that can be bound now, outside the kernel's ephemeral range when that
    leaves room."""
    with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
        last_ephemeral = int(f.read().split()[1])
    first = max(55536, last_ephemeral + 1) if last_ephemeral < 65000 else 55536
    for port in range(first, 65536):
        if bindable(port):
            return port
    pytest.skip("no free port above 55535")


def test_the_bus_follows_the_tls_port_past_the_plain_ports_limit(start_server, pki, tmp_path):
    # A TLS port above the limit stops the node, whatever the plain port.
    tls_args = []
    for name, value in tls_node(pki).items():
        tls_args += directive_args(name, value)
    proc = run_server(tmp_path, "--cluster-enabled", "yes", "--tls-port", "55536", *tls_args)
    assert proc.returncode == 1
    assert PORT_TOO_HIGH in proc.stdout.decode()
    # A plain port above it does not: the bus listens 10000 above the TLS port.
    srv = start_node(start_server, port=port_above_the_bus_limit(), **tls_node(pki))
    peer = BusPeer(sock=bus_socket(srv, "peer", pki))
    peer.send(ping())
    assert peer.read_message()["type"] == PONG
    peer.close()
