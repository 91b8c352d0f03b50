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
