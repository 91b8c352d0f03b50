"""Module users and authentication: users a module makes with ACL rules, clients it
authenticates with a callback that hears when that authentication ends, revocation (by freeing
the user, by the module, by unloading it), client information, and the TLS peer certificate."""

import shutil
import ssl

import pytest

from conftest import CLIENT_TIMEOUT, free_port, wait_for
from qspclient import Client, ConnectionClosedError, ReplyError, Status
from test_modules import module_path
from tlspki import loopback_pki, make_cert

CLIENTINFO_MULTI = 0x20
CLIENTINFO_SSL = 0x1


@pytest.fixture
def srv(start_server, threads):
    return start_server(server_threads=threads, loadmodule=module_path("usermod"))


def closed(c):
    """Whether the server closed the connection (the next command finds it gone)."""
    try:
        c.execute("PING")
    except (ConnectionClosedError, ConnectionError, OSError):
        return True
    return False


@pytest.mark.parametrize("rules,results", [
    (["on", "~*", "+@all"], [0, 0, 0]),
    (["on", "+nosuchcommand", "~*"], [0, -1, 0]),
    (["bogus-rule"], [-1]),
])
def test_module_user_rules(srv, rules, results):
    assert srv.client().execute("usermod.create", "modu", *rules) == results


def test_authenticated_client_runs_as_the_module_user(srv):
    admin = srv.client()
    assert admin.execute("usermod.create", "modu", "on", "~*", "+@all", "-set") == [0, 0, 0, 0]
    c = srv.client()
    my_id = c.execute("CLIENT", "ID")
    assert c.execute("usermod.auth") == my_id
    with pytest.raises(ReplyError, match="NOPERM"):
        c.execute("SET", "k", "v")
    assert c.execute("GET", "k") is None
    assert admin.execute("usermod.username", my_id) == b"modu"
    # The module user is not in the user table.
    assert b"modu" not in b" ".join(admin.execute("ACL", "USERS"))


def test_disabled_user_and_unknown_acl_user_are_refused(srv):
    c = srv.client()
    assert c.execute("usermod.create", "modu", "off") == [0]
    with pytest.raises(ReplyError, match="refused"):
        c.execute("usermod.auth")
    with pytest.raises(ReplyError, match="refused"):
        c.execute("usermod.authacl", "nosuchuser")
    assert c.execute("usermod.callbacks") == []


@pytest.mark.parametrize("reauth,calls_after_close", [
    (["AUTH", "default", "x"], 1),
    (["RESET"], 1),
    # The module's new authentication has a callback of its own, which the close ends.
    (["usermod.authacl", "default"], 2),
], ids=["auth", "reset", "module-auth"])
def test_callback_on_reauthentication(srv, reauth, calls_after_close):
    admin = srv.client()
    admin.execute("usermod.create", "modu", "on", "~*", "+@all")
    c = srv.client()
    my_id = c.execute("usermod.auth")
    assert admin.execute("usermod.callbacks") == []
    c.execute(*reauth)
    assert admin.execute("usermod.callbacks") == [my_id]
    assert admin.execute("usermod.username", my_id) == b"default"
    # Each authentication's callback is called once.
    c.close()
    wait_for(lambda: my_id not in [int(line.split(b" ")[0][3:]) for line in
                                   admin.execute("CLIENT", "LIST").splitlines()], "the client gone")
    assert admin.execute("usermod.callbacks") == [my_id] * calls_after_close


def test_freeing_the_user_closes_its_clients(srv):
    admin = srv.client()
    admin.execute("usermod.create", "modu", "on", "~*", "+@all")
    c = srv.client()
    my_id = c.execute("usermod.auth")
    assert admin.execute("usermod.free") == 0
    wait_for(lambda: admin.execute("usermod.callbacks") == [my_id], "the callback")
    assert closed(c)


def test_deauthenticate_another_client(srv):
    admin = srv.client()
    admin.execute("usermod.create", "modu", "on", "~*", "+@all")
    c = srv.client()
    my_id = c.execute("usermod.auth")
    assert admin.execute("usermod.deauth", my_id) == 0
    assert admin.execute("usermod.callbacks") == [my_id]
    wait_for(lambda: closed(c), "the client closed")
    assert admin.execute("usermod.deauth", my_id) == 1


def test_deauthenticate_the_running_client_closes_it_after_the_reply(srv):
    c = srv.client()
    c.execute("usermod.create", "modu", "on", "~*", "+@all")
    my_id = c.execute("usermod.auth")
    assert c.execute("usermod.deauth", my_id) == 0
    assert closed(c)
    assert srv.client().execute("usermod.callbacks") == [my_id]


def test_unloading_the_module_revokes_what_its_callbacks_authenticated(srv):
    admin = srv.client()
    admin.execute("usermod.create", "modu", "on", "~*", "+@all")
    c = srv.client()
    c.execute("usermod.auth")
    plain = srv.client()
    assert admin.execute("MODULE", "UNLOAD", "usermod") == Status("OK")
    # Its callback is gone with the library: the client is closed now, not when it leaves.
    wait_for(lambda: closed(c), "the client closed")
    assert plain.execute("PING") == Status("PONG")


def test_client_user_name_errors(srv):
    c = srv.client()
    assert c.execute("usermod.username", c.execute("CLIENT", "ID")) == b"default"
    assert c.execute("usermod.username", 999999) == [None, b"ENOENT"]


def test_client_information(srv):
    c = srv.client()
    my_id = c.execute("CLIENT", "ID")
    local_port = c.sock.getsockname()[1]
    assert c.execute("SELECT", 3) == Status("OK")
    info = c.execute("usermod.info", my_id)
    assert info == [0, 0, my_id, b"127.0.0.1", local_port, 3]
    assert c.execute("MULTI") == Status("OK")
    c.execute("usermod.info", my_id)
    assert c.execute("EXEC")[0][1] == CLIENTINFO_MULTI
    assert c.execute("usermod.info", my_id, 2) == [1]
    assert c.execute("usermod.info", 999999) == [1]


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    if shutil.which("openssl") is None:
        pytest.skip("the openssl command is not installed")
    d = loopback_pki(tmp_path_factory.mktemp("pki"))
    make_cert(d, "ca", "client", "DNS:client.example")
    return d


def test_client_certificate_over_tls(start_server, pki):
    srv = start_server(loadmodule=module_path("usermod"), tls_port=free_port(),
                       tls_cert_file=str(pki / "server.crt"), tls_key_file=str(pki / "server.key"),
                       tls_ca_cert_file=str(pki / "ca.crt"))
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.load_verify_locations(str(pki / "ca.crt"))
    ctx.load_cert_chain(str(pki / "client.crt"), str(pki / "client.key"))
    tls = Client(srv.host, int(srv.directives["tls_port"]), timeout=CLIENT_TIMEOUT, ssl_context=ctx,
                 server_hostname=srv.host)
    srv.clients.append(tls)
    tls_id = tls.execute("CLIENT", "ID")
    plain = srv.client()
    pem = plain.execute("usermod.cert", tls_id)
    assert pem.strip() == (pki / "client.crt").read_bytes().strip()
    assert plain.execute("usermod.cert", plain.execute("CLIENT", "ID")) is None
    assert plain.execute("usermod.cert", 999999) is None
    assert plain.execute("usermod.info", tls_id)[1] & CLIENTINFO_SSL
