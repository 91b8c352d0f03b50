"""The client library's TLS layer against a Python TLS server, with a CA and
certificates made by the openssl command for each run."""

import shutil
import ssl

import pytest

from hiquarv_fake import FakeServer, driver_path, run_driver
from tlspki import make_ca, make_cert

pytestmark = [
    pytest.mark.skipif(driver_path() is None,
                       reason="hiquarv-driver not found: build the hiquarv-driver target or set HIQUARV_DRIVER"),
    pytest.mark.skipif(shutil.which("openssl") is None, reason="the openssl command is not installed"),
]


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    d = tmp_path_factory.mktemp("pki")
    make_ca(d, "ca")
    make_ca(d, "otherca")
    make_cert(d, "ca", "ip", "IP:127.0.0.1")
    make_cert(d, "ca", "named", "DNS:localhost")
    make_cert(d, "ca", "wronghost", "DNS:other.example")
    make_cert(d, "otherca", "untrusted", "IP:127.0.0.1")
    return d


def pong_forever(conn, server):
    while (req := conn.read_request()) is not None:
        server.requests.append(req)
        conn.send(b"+PONG\r\n")


def tls_server(pki, cert, handler=pong_forever):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(str(pki / f"{cert}.crt"), str(pki / f"{cert}.key"))
    return FakeServer(handler, tls_context=ctx)


def test_certificate_for_dialled_ip_is_accepted(pki):
    with tls_server(pki, "ip") as s:
        out = run_driver([f"connect tcp 127.0.0.1 {s.port}", f"tls {pki / 'ca.crt'}", "command PING",
                          "command PING"])
        assert out == ["connected", "tls ok", '+"PONG"', '+"PONG"']


def test_server_name_is_used_for_the_name_check(pki):
    with tls_server(pki, "named") as s:
        out = run_driver([f"connect tcp 127.0.0.1 {s.port}", f"tls {pki / 'ca.crt'} localhost", "command PING"])
        assert out == ["connected", "tls ok", '+"PONG"']


@pytest.mark.parametrize("cert,servername", [
    ("wronghost", ""),          # signed by the trusted CA, but for another host
    ("named", ""),              # names localhost, not the dialled 127.0.0.1
    ("ip", "other.example"),    # the expected name is not in the certificate
    ("untrusted", ""),          # right address, unknown CA
])
def test_certificate_not_matching_is_refused(pki, cert, servername):
    with tls_server(pki, cert) as s:
        out = run_driver([f"connect tcp 127.0.0.1 {s.port}", f"tls {pki / 'ca.crt'} {servername}".strip(),
                          "command PING"])
        assert out[0] == "connected"
        assert out[1].startswith("error 1 SSL_connect failed: "), out
        assert "certificate verify failed" in out[1]
        assert s.requests == []


def test_tls_server_closing_gives_eof(pki):
    def close_after_request(conn, server):
        conn.read_request()
        conn.sock.unwrap() if hasattr(conn.sock, "unwrap") else None
    with tls_server(pki, "ip", close_after_request) as s:
        out = run_driver([f"connect tcp 127.0.0.1 {s.port}", f"tls {pki / 'ca.crt'}", "command PING",
                          "command PING"])
        assert out == ["connected", "tls ok", "error 3 Server closed the connection",
                       "error 3 Server closed the connection"]


def test_async_context_over_tls(pki):
    with tls_server(pki, "ip") as s:
        out = run_driver([f"async tcp 127.0.0.1 {s.port}", f"atls {pki / 'ca.crt'}", "acommand PING",
                          "acommand PING", "run 3 5000"])
        assert out[:6] == ["tls ok", "queued 1", "queued 2", "connected", 'reply 1 +"PONG"', 'reply 2 +"PONG"']
