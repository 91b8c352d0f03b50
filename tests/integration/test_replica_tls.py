"""A replica's link to its master over TLS (tls-replication): the handshake, a full sync, a
partial resynchronisation after a dropped link, and a master whose certificate does not name
the host it was dialled by."""

import shutil

import pytest

from conftest import free_port, wait_for
from qspclient import Status
from replpeer import info_field, master_offset
from test_replica import link_up, stat, wait_same_digest
from test_replication import Writers
from tlspki import loopback_pki, make_cert

OK = Status("OK")

pytestmark = pytest.mark.skipif(shutil.which("openssl") is None, reason="the openssl command is not installed")


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    d = loopback_pki(tmp_path_factory.mktemp("pki"))
    make_cert(d, "ca", "elsewhere", "DNS:elsewhere.example")
    return d


def tls_server(start_server, pki, cert="server", **more):
    return start_server(tls_port=free_port(), tls_cert_file=str(pki / f"{cert}.crt"),
                        tls_key_file=str(pki / f"{cert}.key"), tls_ca_cert_file=str(pki / "ca.crt"),
                        tls_replication=True, save="", **more)


def tls_port(srv):
    return int(srv.directives["tls_port"])


def test_a_replica_syncs_and_resumes_over_tls(start_server, pki, threads):
    master = tls_server(start_server, pki, server_threads=threads)
    mc = master.client()
    for i in range(200):
        mc.execute("SET", "k%d" % i, "v%d" % i)
    replica = tls_server(start_server, pki, server_threads=threads)
    rc = replica.client()
    writers = Writers(master)
    try:
        assert rc.execute("REPLICAOF", master.host, str(tls_port(master))) == OK
        wait_for(lambda: link_up(rc), what="the replica's link up")
        start = master_offset(mc)
        wait_for(lambda: master_offset(rc) > start + 5000, what="the stream applied on the replica")
        # A dropped link comes back by partial resynchronisation, over TLS again.
        partial = stat(mc, "sync_partial_ok")
        assert rc.execute("CLIENT", "KILL", "TYPE", "master") == 1
        wait_for(lambda: stat(mc, "sync_partial_ok") == partial + 1 and link_up(rc),
                 what="the link resumed partially")
    finally:
        writers.stop()
    wait_same_digest(mc, rc)
    assert stat(mc, "sync_full") == 1
    # The master sees its replica on its TLS port's connection.
    assert int(info_field(mc, "replication", "connected_slaves")) == 1


def test_a_master_whose_certificate_names_another_host_is_refused(start_server, pki):
    master = tls_server(start_server, pki, cert="elsewhere")
    mc = master.client()
    mc.execute("SET", "k", "v")
    replica = tls_server(start_server, pki)
    rc = replica.client()
    assert rc.execute("REPLICAOF", master.host, str(tls_port(master))) == OK
    wait_for(lambda: "certificate verify failed" in open(replica.logfile, errors="replace").read(),
             what="the replica refusing the master's certificate")
    assert not link_up(rc)
    assert stat(mc, "sync_full") == 0
    assert rc.execute("EXISTS", "k") == 0


def thread_clients(c, threads):
    return [int(info_field(c, "clients", "thread_%d_clients" % n)) for n in range(threads)]


TLS_TRANSFERS = {
    # Keep-alives reach the replicas, from the cron's thread, while the slow snapshot is made.
    "disk": {"qdb_key_save_delay": 10000},
    # Keep-alives while the transfer waits for more replicas, then the relay writes the payload.
    "socket-delayed": {"repl_diskless_sync": True, "repl_diskless_sync_delay": 2},
    "socket": {"repl_diskless_sync": True, "repl_diskless_sync_delay": 0, "qdb_key_save_delay": 10000},
}


@pytest.mark.parametrize("transfer", sorted(TLS_TRANSFERS))
def test_tls_replicas_on_every_thread_of_the_master_sync(start_server, pki, transfer):
    threads = 4
    # Every new connection goes to the least loaded thread.
    master = tls_server(start_server, pki, server_threads=threads, min_clients_per_thread=0,
                        **TLS_TRANSFERS[transfer])
    mc = master.client()
    for i in range(200):
        mc.execute("SET", "k%d" % i, "v" * 100)
    before = thread_clients(mc, threads)
    replicas = [tls_server(start_server, pki).client() for _ in range(threads)]
    # One at a time, so that each lands on the thread left with the fewest.
    for n, rc in enumerate(replicas):
        assert rc.execute("REPLICAOF", master.host, str(tls_port(master))) == OK
        wait_for(lambda: int(info_field(mc, "replication", "connected_slaves")) == n + 1, what="the replica known")
    gained = [a - b for a, b in zip(thread_clients(mc, threads), before)]
    assert all(g >= 1 for g in gained), gained
    writers = Writers(master)
    try:
        for rc in replicas:
            wait_for(lambda: link_up(rc), what="every replica's link up", timeout=60)
    finally:
        writers.stop()
    for rc in replicas:
        wait_same_digest(mc, rc)
    assert master.is_running()


def test_a_replica_without_a_tls_port_dials_its_master_over_tls(start_server, pki):
    master = tls_server(start_server, pki)
    mc = master.client()
    mc.execute("SET", "k", "v")
    # Nothing of its own listens with TLS: only its link to the master needs the contexts.
    replica = start_server(tls_cert_file=str(pki / "server.crt"), tls_key_file=str(pki / "server.key"),
                           tls_ca_cert_file=str(pki / "ca.crt"), tls_replication=True, save="",
                           replicaof=[master.host, tls_port(master)])
    rc = replica.client()
    wait_for(lambda: link_up(rc), what="the replica's link up")
    wait_same_digest(mc, rc)
    assert "TLS is not configured" not in replica.log()
