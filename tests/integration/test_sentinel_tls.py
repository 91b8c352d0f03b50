"""With tls-replication on, sentinels reach TLS-only servers, and each other, over TLS."""

import shutil

import pytest

from conftest import TIME_SCALE, free_port, wait_for
from sentinelnodes import MASTER_NAME, field_map, sentinel_config, start_sentinel
from tlspki import loopback_pki

pytestmark = pytest.mark.skipif(shutil.which("openssl") is None, reason="the openssl command is not installed")


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    return loopback_pki(tmp_path_factory.mktemp("pki"))


def tls_directives(pki, **more):
    return dict(tls_port=free_port(), tls_cert_file=str(pki / "server.crt"), tls_key_file=str(pki / "server.key"),
                tls_ca_cert_file=str(pki / "ca.crt"), tls_replication=True, **more)


def test_sentinels_reach_tls_only_servers_and_each_other(request, start_server, pki):
    # No plain port: the harness reaches them on their Unix sockets.
    master = start_server(config_file="", port=0, unixsocket=True, **tls_directives(pki))
    master_tls = int(master.directives["tls_port"])
    replica = start_server(config_file="", port=0, unixsocket=True,
                           **tls_directives(pki, replicaof=["127.0.0.1", master_tls]))
    replica_tls = int(replica.directives["tls_port"])
    sentinels = [start_sentinel(request, start_server, sentinel_config(master_tls), **tls_directives(pki))
                 for _ in range(2)]
    tls_ports = {int(s.directives["tls_port"]) for s in sentinels}

    def linked(s):
        c = s.client()
        master_flags = field_map(c.execute("SENTINEL", "MASTER", MASTER_NAME))["flags"]
        replicas = [field_map(r) for r in c.execute("SENTINEL", "REPLICAS", MASTER_NAME)]
        others = [field_map(o) for o in c.execute("SENTINEL", "SENTINELS", MASTER_NAME)]
        return (master_flags == "master" and [(int(r["port"]), r["flags"]) for r in replicas] ==
                [(replica_tls, "slave")] and
                # Announced on its TLS port, and answering there.
                [(int(o["port"]), o["flags"]) for o in others] == [(p, "sentinel") for p in tls_ports
                                                                   if p != int(s.directives["tls_port"])])

    wait_for(lambda: all(linked(s) for s in sentinels), "both sentinels linked over TLS", 60 * TIME_SCALE)
