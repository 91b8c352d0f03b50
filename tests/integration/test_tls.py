"""TLS on tamzo-server's tls-port: listeners beside the plain port on every thread, client
certificates, the allowlist, encrypted keys and DH parameters, session resumption, data that
OpenSSL holds back, changes by CONFIG SET and certificate rotation."""

import concurrent.futures
import os
import shutil
import socket
import ssl
import subprocess
import threading
import time

import pytest

from conftest import directive_args, free_port, server_binary, tail, wait_for
from hiquarv_fake import driver_path, run_driver
from qspclient import Client, ReplyError
from tlspki import make_ca, make_cert, openssl

pytestmark = pytest.mark.skipif(shutil.which("openssl") is None, reason="the openssl command is not installed")


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    d = tmp_path_factory.mktemp("pki")
    make_ca(d, "ca")
    make_ca(d, "otherca")
    make_cert(d, "ca", "server", "IP:127.0.0.1")
    make_cert(d, "ca", "server2", "IP:127.0.0.1", key_of="server")
    make_cert(d, "ca", "client", "DNS:client.example")
    make_cert(d, "ca", "dnsonly", "DNS:App.Example.org", cn="nomatch")
    make_cert(d, "ca", "ipclient", "IP:10.1.2.3")
    make_cert(d, "otherca", "stranger", "DNS:client.example")
    make_cert(d, "ca", "locked", "IP:127.0.0.1", passphrase="s3cret")
    openssl("genpkey", "-genparam", "-algorithm", "DH", "-pkeyopt", "group:ffdhe2048", "-out", "dh.pem", cwd=d)
    return d


def tls_directives(pki, cert="server", **more):
    d = {"tls_port": free_port(), "tls_cert_file": str(pki / f"{cert}.crt"),
         "tls_key_file": str(pki / f"{cert}.key"), "tls_ca_cert_file": str(pki / "ca.crt")}
    d.update(more)
    return d


def client_context(pki, cert="client", ca="ca", **kw):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.load_verify_locations(str(pki / f"{ca}.crt"))
    if cert is not None:
        ctx.load_cert_chain(str(pki / f"{cert}.crt"), str(pki / f"{cert}.key"))
    for name, value in kw.items():
        setattr(ctx, name, value)
    return ctx


def tls_client(srv, ctx, timeout=10.0):
    return Client(srv.host, tls_port(srv), timeout=timeout, ssl_context=ctx, server_hostname=srv.host)


def tls_port(srv):
    return int(srv.directives["tls-port"] if "tls-port" in srv.directives else srv.directives["tls_port"])


def refused(srv, ctx):
    """True when the server drops the connection at or right after the handshake."""
    try:
        with tls_client(srv, ctx, timeout=5.0) as c:
            c.execute("PING")
    except (ssl.SSLError, OSError, ConnectionError):
        return True
    return False


@pytest.mark.parametrize("threads", [1, 4])
def test_plain_and_tls_ports_side_by_side(start_server, pki, threads):
    srv = start_server(server_threads=threads, min_clients_per_thread=1, **tls_directives(pki))
    ctx = client_context(pki)
    clients = [tls_client(srv, ctx) for _ in range(2 * threads)]
    try:
        for i, c in enumerate(clients):
            assert c.execute("SET", f"k{i}", f"v{i}") == "OK"
        with srv.client() as plain:
            assert [plain.execute("GET", f"k{i}") for i in range(len(clients))] == \
                [f"v{i}".encode() for i in range(len(clients))]
        for i, c in enumerate(clients):
            assert c.execute("GET", f"k{i}") == f"v{i}".encode()
    finally:
        for c in clients:
            c.close()


@pytest.mark.parametrize("mode,cert,accepted", [
    ("no", None, True),
    ("no", "client", True),
    ("yes", "client", True),
    ("yes", None, False),
    ("yes", "stranger", False),        # a certificate from a CA the server does not trust
    ("optional", None, True),
    ("optional", "client", True),
    ("optional", "stranger", False),   # optional still verifies one that is sent
])
def test_client_certificates(start_server, pki, mode, cert, accepted):
    srv = start_server(**tls_directives(pki, tls_auth_clients=mode))
    assert refused(srv, client_context(pki, cert=cert)) == (not accepted)
    with srv.client() as plain:
        assert plain.execute("PING") == "PONG"   # a refused peer disturbs no one


def test_allowlist_accepts_by_san_and_refuses_with_the_reason(start_server, pki):
    srv = start_server(config_file="tls-allowlist *.EXAMPLE.org 10.1.2.3\n", **tls_directives(pki))
    with tls_client(srv, client_context(pki, cert="dnsonly")) as c:   # CN "nomatch", DNS matches
        assert c.execute("PING") == "PONG"
    with tls_client(srv, client_context(pki, cert="ipclient")) as c:  # an IPv4 entry
        assert c.execute("PING") == "PONG"
    assert refused(srv, client_context(pki, cert="client"))
    wait_for(lambda: "Client CN (client) and SANs not found in allowlist." in tail(srv.logfile),
             "the allowlist refusal in the log")


def test_emptying_the_allowlist_warns(start_server, pki):
    srv = start_server(config_file="tls-allowlist nobody\n", **tls_directives(pki))
    assert refused(srv, client_context(pki))
    with srv.client() as plain:
        assert plain.execute("CONFIG", "SET", "tls-allowlist") == "OK"
    assert "tls-allowlist is now empty: any certificate from the configured CA is accepted" in tail(srv.logfile)
    with tls_client(srv, client_context(pki)) as c:
        assert c.execute("PING") == "PONG"


def test_encrypted_key_and_dh_parameters(start_server, pki):
    srv = start_server(**tls_directives(pki, cert="locked", tls_key_file_pass="s3cret",
                                        tls_dh_params_file=str(pki / "dh.pem")))
    # A DHE suite over TLS 1.2 uses the file's parameters.
    ctx = client_context(pki, maximum_version=ssl.TLSVersion.TLSv1_2)
    ctx.set_ciphers("DHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES128-GCM-SHA256")
    with tls_client(srv, ctx) as c:
        assert c.execute("PING") == "PONG"
        assert c.execute("CONFIG", "GET", "tls-key-file-pass") == [b"tls-key-file-pass", b"(redacted)"]


def outgoing_only(pki, **more):
    """TLS wanted only by outgoing links: no tls-port, no client certificates asked, no CA."""
    return dict(tls_cert_file=str(pki / "server.crt"), tls_key_file=str(pki / "server.key"),
                tls_auth_clients="no", **more)


@pytest.mark.parametrize("case,message", [
    ("wrong pass phrase", "Failed to load private key"),
    ("no certificate", "No tls-cert-file configured!"),
    ("unknown protocol", "Invalid tls-protocols specified."),
    ("missing DH file", "Failed to load "),
    ("no CA with client certificates", "Either tls-ca-cert-file or tls-ca-cert-dir must be specified"),
    # Outgoing links check their peer against the CA even without a tls-port.
    ("no CA with tls-replication alone", "Either tls-ca-cert-file or tls-ca-cert-dir must be specified"),
    ("no CA with tls-cluster alone", "Either tls-ca-cert-file or tls-ca-cert-dir must be specified"),
])
def test_bad_tls_configuration_stops_start_up(pki, tmp_path, case, message):
    directives = {
        "wrong pass phrase": dict(tls_directives(pki, cert="locked"), tls_key_file_pass="wrong"),
        "no certificate": {"tls_port": free_port()},
        "unknown protocol": tls_directives(pki, tls_protocols="TLSv1.2 SSLv2"),
        "missing DH file": tls_directives(pki, tls_dh_params_file=str(tmp_path / "absent.pem")),
        "no CA with client certificates": dict(tls_directives(pki), tls_ca_cert_file=None),
        "no CA with tls-replication alone": outgoing_only(pki, tls_replication="yes"),
        "no CA with tls-cluster alone": outgoing_only(pki, tls_cluster="yes", cluster_enabled="yes"),
    }[case]
    args = [server_binary(), "--port", str(free_port()), "--bind", "127.0.0.1"]
    for name, value in directives.items():
        args += directive_args(name, value)
    proc = subprocess.run(args, cwd=tmp_path, stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
    out = proc.stdout.decode()
    assert proc.returncode == 1, out
    assert message in out
    assert "Failed to configure TLS. Check logs for more info." in out


@pytest.mark.parametrize("version", [ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3])
@pytest.mark.parametrize("caching,reused", [("yes", True), ("no", False)])
def test_session_resumption_follows_caching(start_server, pki, caching, reused, version):
    srv = start_server(**tls_directives(pki, tls_session_caching=caching, tls_auth_clients="no"))
    ctx = client_context(pki, cert=None, minimum_version=version, maximum_version=version)
    with tls_client(srv, ctx) as first:
        assert first.execute("PING") == "PONG"
        session = first.sock.session
    raw = ctx.wrap_socket(socket.create_connection((srv.host, tls_port(srv)), timeout=5), session=session,
                          server_hostname=srv.host)
    try:
        assert raw.session_reused == reused
    finally:
        raw.close()


def test_data_held_back_by_openssl_is_served_before_the_thread_sleeps(start_server, pki):
    srv = start_server(server_threads=4, min_clients_per_thread=1, **tls_directives(pki))
    with tls_client(srv, client_context(pki)) as c:
        big = b"x" * 100_000   # several TLS records in one request
        # The read for the big value stops where the value ends, mid-record: the PING after it
        # is left decrypted inside OpenSSL, and no further byte arrives to wake the thread.
        c.send_raw(b"*3\r\n$3\r\nSET\r\n$3\r\nbig\r\n$%d\r\n%s\r\n*1\r\n$4\r\nPING\r\n" % (len(big), big))
        assert [c.read_reply(), c.read_reply()] == ["OK", "PONG"]
        assert c.execute("GET", "big") == big
        # Many commands in one write: every reply comes without another write of ours.
        count = 2000
        c.send_raw(b"".join(b"*3\r\n$3\r\nSET\r\n$%d\r\nk%d\r\n$1\r\nv\r\n" % (len(str(i)) + 1, i)
                            for i in range(count)))
        assert [c.read_reply() for _ in range(count)] == ["OK"] * count


def test_config_set_of_certificate_protocols_and_port(start_server, pki):
    srv = start_server(server_threads=4, min_clients_per_thread=1, **tls_directives(pki))
    old = tls_client(srv, client_context(pki))
    try:
        assert old.execute("PING") == "PONG"
        with srv.client() as admin:
            with pytest.raises(ReplyError, match="Unable to update TLS configuration"):
                admin.execute("CONFIG", "SET", "tls-protocols", "TLSv9")
            assert admin.execute("CONFIG", "GET", "tls-protocols") == [b"tls-protocols", b""]
            admin.execute("CONFIG", "SET", "tls-cert-file", str(pki / "server2.crt"))
        assert old.execute("PING") == "PONG"   # an open session keeps its context
        with tls_client(srv, client_context(pki)) as new:
            assert new.execute("PING") == "PONG"
            assert "server2" in str(new.sock.getpeercert()["subject"])

        new_port = free_port()
        with srv.client() as admin:
            admin.execute("CONFIG", "SET", "tls-port", str(new_port))
        srv.directives["tls-port"] = new_port
        # Every thread's listener moves: connections spread over the threads all get in.
        clients = [tls_client(srv, client_context(pki)) for _ in range(8)]
        for c in clients:
            assert c.execute("PING") == "PONG"
            c.close()
    finally:
        old.close()


def test_first_handshakes_after_a_new_context_run_side_by_side(start_server, pki):
    # The new context's certificates are used for the first time by handshakes on all four
    # threads at once; under the thread sanitizer this shows any state they fill in lazily.
    srv = start_server(server_threads=4, min_clients_per_thread=1, **tls_directives(pki))
    for cert in ("server2", "server") * 4:
        with srv.client() as admin:
            admin.execute("CONFIG", "SET", "tls-cert-file", str(pki / f"{cert}.crt"))
        start = threading.Barrier(32)

        def ping(_):
            start.wait(timeout=30)
            with tls_client(srv, client_context(pki)) as c:
                return c.execute("PING"), str(c.sock.getpeercert()["subject"])

        with concurrent.futures.ThreadPoolExecutor(32) as pool:
            replies = list(pool.map(ping, range(32)))
        assert all(reply == "PONG" and cert in subject for reply, subject in replies)


def test_rotation_follows_files_on_disk(start_server, pki, tmp_path):
    for name in ("server.crt", "server.key"):
        shutil.copy(pki / name, tmp_path / name)
    srv = start_server(**tls_directives(pki, tls_rotation="yes", tls_cert_file=str(tmp_path / "server.crt"),
                                        tls_key_file=str(tmp_path / "server.key")))
    ctx = client_context(pki)
    old = tls_client(srv, ctx)
    try:
        assert old.execute("PING") == "PONG"
        # Files newer than the recorded times: the next cron run rotates.
        for name in ("crt", "key"):
            shutil.copy(pki / f"server2.{name}", tmp_path / f"server.{name}")
            later = time.time() + 5
            os.utime(tmp_path / f"server.{name}", (later, later))
        wait_for(lambda: "TLS certificates rotated successfully." in tail(srv.logfile), "the rotation")
        with tls_client(srv, ctx) as new:
            assert "server2" in str(new.sock.getpeercert()["subject"])

        # A broken key keeps the running credentials.
        (tmp_path / "server.key").write_text("not a key\n")
        later = time.time() + 10
        os.utime(tmp_path / "server.key", (later, later))
        wait_for(lambda: "Error trying to rotate TLS certificates, TLS credentials remain unchanged." in
                 tail(srv.logfile), "the refused rotation")
        assert old.execute("PING") == "PONG"
        with tls_client(srv, ctx) as new:
            assert new.execute("PING") == "PONG"
    finally:
        old.close()


@pytest.mark.parametrize("link", ["tls_replication", "tls_cluster"])
def test_rotation_without_a_tls_port_when_a_link_uses_tls(start_server, pki, tmp_path, link):
    for name in ("server.crt", "server.key"):
        shutil.copy(pki / name, tmp_path / name)
    more = {"cluster_enabled": "yes"} if link == "tls_cluster" else {}
    srv = start_server(tls_rotation="yes", tls_cert_file=str(tmp_path / "server.crt"),
                       tls_key_file=str(tmp_path / "server.key"), tls_ca_cert_file=str(pki / "ca.crt"),
                       **{link: "yes"}, **more)
    later = time.time() + 5
    os.utime(tmp_path / "server.crt", (later, later))
    wait_for(lambda: "TLS certificates rotated successfully." in tail(srv.logfile), "the rotation")


@pytest.mark.skipif(driver_path() is None, reason="hiquarv-driver not found: build the hiquarv-driver target")
def test_client_library_over_the_tls_port(start_server, pki):
    srv = start_server(server_threads=4, min_clients_per_thread=1, **tls_directives(pki, tls_auth_clients="no"))
    port = tls_port(srv)
    out = run_driver([f"connect tcp 127.0.0.1 {port}", f"tls {pki / 'ca.crt'}", "command SET k v", "command GET k"])
    assert out == ["connected", "tls ok", '+"OK"', '$"v"']
    out = run_driver([f"async tcp 127.0.0.1 {port}", f"atls {pki / 'ca.crt'}", "acommand PING", "run 2 5000"])
    assert out[:5] == ["tls ok", "queued 1", "connected", 'reply 1 +"PONG"', "ran"]
    # The server's certificate names 127.0.0.1, not another host.
    out = run_driver([f"connect tcp 127.0.0.1 {port}", f"tls {pki / 'ca.crt'} other.example", "command PING"])
    assert out[1].startswith("error 1 SSL_connect failed: ") and "certificate verify failed" in out[1]
