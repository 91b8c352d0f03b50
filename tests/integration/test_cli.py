"""tamzo-cli one-shot runs against a real tamzo-server, and against scripted stand-ins for what
the server does not do yet (each stand-in names the feature it plays)."""

import os
import select
import shutil
import socket
import ssl
import subprocess
import time

import pytest

from clusternodes import two_masters
from clitool import cli_env, cli_path, home, needs_cli, run_cli  # noqa: F401 (home is a fixture)
from conftest import TIME_SCALE, free_port, wait_for
from hiquarv_fake import FakeServer
from tlspki import make_ca, make_cert

pytestmark = needs_cli


def cli(srv, home, *args, **kw):
    return run_cli(["-p", str(srv.port), *args], home, **kw)


def test_one_shot_output_formats(server, home):
    c = server.client()
    c.execute("RPUSH", "l", "a", "b c", "d\n")
    c.execute("SET", "n", "10")
    cases = [
        # (args, env, stdout)
        (["lrange", "l", "0", "-1"], {}, b"a\nb c\nd\n\n"),                      # piped: raw
        (["lrange", "l", "0", "-1"], {"FAKETTY": ""}, b'1) "a"\n2) "b c"\n3) "d\\n"\n'),
        (["--no-raw", "incr", "n"], {}, b"(integer) 11\n"),
        (["--csv", "lrange", "l", "0", "-1"], {}, b'"a","b c","d\\n"\n'),
        (["get", "missing"], {"FAKETTY": "1"}, b"(nil)\n"),
        (["get", "missing"], {}, b"\n"),
        (["-d", ",", "-D", "|", "lrange", "l", "0", "1"], {}, b"a,b c|"),
        (["--raw", "lrange", "nolist", "0", "-1"], {"FAKETTY": "1"}, b"\n"),
        (["lrange", "nolist", "0", "-1"], {"FAKETTY": "1"}, b"(empty array)\n"),
        (["set", "k"], {"FAKETTY": "1"}, b"(error) ERR wrong number of arguments for 'set' command\n"),
    ]
    for args, env, want in cases:
        r = cli(server, home, *args, **env)
        assert (r.returncode, r.stdout) == (0, want), (args, r.stderr)


def test_info_is_printed_raw_in_the_human_format(server, home):
    r = cli(server, home, "info", "server", FAKETTY="1")
    assert r.returncode == 0
    assert r.stdout.startswith(b"# Server\r\n")


def test_repeat_and_interval(server, home):
    start = time.monotonic()
    r = cli(server, home, "-r", "3", "-i", "0.2", "incr", "c")
    elapsed = time.monotonic() - start
    assert (r.returncode, r.stdout) == (0, b"1\n2\n3\n")
    assert elapsed >= 0.55  # a pause after each of the three replies
    assert server.client().execute("GET", "c") == b"3"


def test_bad_numbers_are_refused_before_anything_runs(server, home):
    cases = [
        (["-p", "abc", "incr", "c"], b"Invalid value for -p: 'abc' (expected a whole number from 1 to 65535)\n"),
        (["-r", "abc", "incr", "c"], b"Invalid value for -r: 'abc' (expected a whole number)\n"),
        (["-r", "2", "-i", "abc", "incr", "c"], b"Invalid value for -i: 'abc' (expected a number from 0 to 4294)\n"),
        (["-n", "1x", "incr", "c"], b"Invalid value for -n: '1x' (expected a whole number from 0 to 2147483647)\n"),
    ]
    for args, err in cases:
        # -p comes first so that a refused -p cannot fall back to the default port.
        r = run_cli(["-p", str(server.port), *args], home)
        assert (r.returncode, r.stdout, r.stderr) == (1, b"", err), args
    assert server.client().execute("EXISTS", "c") == 0


def test_stdin_as_last_argument(server, home):
    data = bytes(range(256)) * 20
    r = cli(server, home, "-x", "set", "blob", input=data)
    assert (r.returncode, r.stdout) == (0, b"OK\n")
    assert server.client().execute("GET", "blob") == data
    r = cli(server, home, "-x", "set", "empty", input=b"")
    assert r.returncode == 0
    c = server.client()
    assert c.execute("EXISTS", "empty") == 1
    assert c.execute("GET", "empty") == b""


def test_database_option_and_select_failure(server, home):
    assert cli(server, home, "-n", "3", "set", "k3", "v").returncode == 0
    c = server.client()
    assert c.execute("EXISTS", "k3") == 0
    c.execute("SELECT", "3")
    assert c.execute("GET", "k3") == b"v"
    r = cli(server, home, "-n", "999", "set", "never", "v")
    assert r.returncode == 1
    assert r.stderr.startswith(b"SELECT 999 failed: ERR")
    assert server.client().execute("EXISTS", "never") == 0


def test_error_exit_code(server, home):
    server.client().execute("SET", "s", "text")
    r = cli(server, home, "incr", "s")
    assert r.returncode == 0 and r.stdout.startswith(b"ERR ")
    r = cli(server, home, "-e", "incr", "s")
    assert r.returncode == 1
    assert r.stdout == b""
    assert r.stderr.startswith(b"ERR value is not an integer")
    assert cli(server, home, "-e", "get", "s").returncode == 0


def test_quoted_input(server, home):
    r = cli(server, home, "--quoted-input", "set", '"a\\x00b"', "'v w'")
    assert r.returncode == 0
    assert server.client().execute("GET", b"a\x00b") == b"v w"
    for bad in ['"open', "two words", '"a"b']:
        r = cli(server, home, "--quoted-input", "get", bad)
        assert (r.returncode, r.stdout) == (1, b"Invalid quoted string\n"), bad


def test_qsp3_replies(server, home):
    server.client().execute("HSET", "h", "f", "v")
    r = cli(server, home, "-3", "hgetall", "h", FAKETTY="1")
    assert (r.returncode, r.stdout) == (0, b'1# "f" => "v"\n')
    r = cli(server, home, "-3", "hgetall", "h")
    assert r.stdout == b"f v\n"


def test_qsp3_doubles_print_the_text_the_server_sent(server, home):
    server.client().execute("ZADD", "z", "1.5", "m")
    cases = [
        # (args, env, stdout)
        (["zscore", "z", "m"], {"FAKETTY": "1"}, b"(double) 1.5\n"),
        (["--raw", "zscore", "z", "m"], {}, b"1.5\n"),
        (["--csv", "zscore", "z", "m"], {}, b"1.5\n"),
        (["--raw", "debug", "protocol", "double"], {}, b"%.17g\n" % 3.14159265359),
        (["--csv", "debug", "protocol", "double"], {}, b"%.17g\n" % 3.14159265359),
    ]
    for args, env, want in cases:
        r = cli(server, home, "-3", *args, **env)
        assert (r.returncode, r.stdout) == (0, want), (args, r.stderr)


def read_until(proc, want, timeout=10):
    """What the process printed, once it holds want (or the time is up)."""
    out = b""
    deadline = time.monotonic() + timeout * TIME_SCALE
    while want not in out:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([proc.stdout], [], [], left)[0]:
            break
        data = os.read(proc.stdout.fileno(), 4096)
        if not data:
            break
        out += data
    return out


def test_subscribe_prints_messages(server, home):
    proc = subprocess.Popen([cli_path(), "-p", str(server.port), "subscribe", "ch"], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=cli_env(home, FAKETTY="1"))
    try:
        c = server.client()
        wait_for(lambda: c.execute("PUBSUB", "NUMSUB", "ch")[1] == 1, "the subscription")
        c.execute("PUBLISH", "ch", "hello")
        want = b'1) "message"\n2) "ch"\n3) "hello"\n'
        out = read_until(proc, want)
        assert out == b'Reading messages... (press Ctrl-C to quit)\n1) "subscribe"\n2) "ch"\n3) (integer) 1\n' + want
    finally:
        proc.kill()
        proc.wait()


def test_monitor_prints_commands(server, home):
    proc = subprocess.Popen([cli_path(), "-p", str(server.port), "monitor"], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=cli_env(home))
    try:
        assert read_until(proc, b"OK\n") == b"OK\n"
        server.client().execute("SET", "watched", "1")
        out = read_until(proc, b'"watched"')
        assert b'"SET" "watched" "1"' in out
    finally:
        proc.kill()
        proc.wait()


def test_refused_and_lost_connections(home):
    port = free_port()
    r = run_cli(["-p", str(port), "ping"], home)
    assert r.returncode == 1
    assert r.stderr == b"Could not connect to Tamzo at 127.0.0.1:%d: Connection refused\n" % port

    # The lost connection: a stand-in that closes instead of answering.
    with FakeServer(lambda conn, s: conn.read_request()) as s:
        r = run_cli(["-p", str(s.port), "ping"], home)
    assert r.returncode == 1
    assert r.stderr == b"Error: Server closed the connection\n"


def test_unix_socket(start_server, home):
    srv = start_server(unixsocket=True)
    r = run_cli(["-s", srv.unix_socket, "ping"], home)
    assert (r.returncode, r.stdout) == (0, b"PONG\n")
    r = run_cli(["-s", srv.unix_socket + ".missing", "ping"], home)
    assert r.returncode == 1
    assert r.stderr.startswith(b"Could not connect to Tamzo at %s.missing: " % srv.unix_socket.encode())
    r = run_cli(["-c", "-s", srv.unix_socket], home)
    assert (r.returncode, r.stderr) == (1, b"Options -c and -s are mutually exclusive.\n")


WARNING = b"Warning: Using a password with '-a' or '-u' option on the command line interface may not be safe.\n"


def test_passwords(start_server, home):
    srv = start_server(requirepass="s3cret")
    cases = [
        # (args, env, returncode, stdout, stderr)
        (["-a", "s3cret", "ping"], {}, 0, b"PONG\n", WARNING),
        (["-a", "s3cret", "--no-auth-warning", "ping"], {}, 0, b"PONG\n", b""),
        (["-u", "quarv://:s3cret@127.0.0.1:%d" % srv.port, "ping"], {}, 0, b"PONG\n", WARNING),
        (["ping"], {"QUARVCLI_AUTH": "s3cret"}, 0, b"PONG\n", b""),
        (["-a", "s3cret", "ping"], {"QUARVCLI_AUTH": "wrong"}, 0, b"PONG\n", WARNING),
        (["--user", "default", "ping"], {}, 1, b"",
         b"--user needs a password: give it with -a, --pass, --askpass or QUARVCLI_AUTH\n"),
        (["--user", "default", "ping"], {"QUARVCLI_AUTH": "s3cret"}, 0, b"PONG\n", b""),
    ]
    for args, env, code, out, err in cases:
        r = run_cli(["-p", str(srv.port), *args], home, **env)
        assert (r.returncode, r.stdout, r.stderr) == (code, out, err), args
    r = run_cli(["-p", str(srv.port), "--no-auth-warning", "-a", "wrong", "ping"], home)
    assert r.returncode == 1
    assert r.stderr.startswith(b"AUTH failed: WRONGPASS")


def test_user_and_password(start_server, home):
    srv = start_server()
    srv.client().execute("ACL", "SETUSER", "alice", "on", ">pw", "+@all", "~*")
    r = run_cli(["-p", str(srv.port), "--user", "alice", "--pass", "pw", "--no-auth-warning", "acl", "whoami"], home)
    assert (r.returncode, r.stdout) == (0, b"alice\n")


# ---- Cluster redirections, against stand-ins: the server has no cluster mode yet. ----

def redirecting(target, kind="MOVED"):
    def handler(conn, s):
        while (req := conn.read_request()) is not None:
            s.requests.append(req)
            conn.send(b"-%s 3999 127.0.0.1:%d\r\n" % (kind.encode(), target))
    return handler


def answering(conn, s):
    while (req := conn.read_request()) is not None:
        s.requests.append(req)
        conn.send(b"+OK\r\n" if req[0].upper() == b"ASKING" else b"$6\r\nanswer\r\n")


@pytest.mark.parametrize("kind", ["MOVED", "ASK"])
def test_cluster_redirection(home, kind):
    with FakeServer(answering) as target:
        with FakeServer(redirecting(target.port, kind)) as first:
            r = run_cli(["-c", "-p", str(first.port), "get", "k"], home)
            assert (r.returncode, r.stdout) == (0, b"answer\n"), r.stderr
            want = [[b"get", b"k"]] if kind == "MOVED" else [[b"ASKING"], [b"get", b"k"]]
            assert target.requests == want
            # Without -c the redirection is an ordinary error reply.
            r = run_cli(["-p", str(first.port), "get", "k"], home)
            assert r.stdout == b"%s 3999 127.0.0.1:%d\n\n" % (kind.encode(), target.port)


def test_repeat_is_cut_at_a_redirection(home):
    with FakeServer(answering) as target:
        with FakeServer(redirecting(target.port)) as first:
            r = run_cli(["-c", "-r", "5", "-p", str(first.port), "get", "k"], home)
            assert r.returncode == 0
            assert len(first.requests) == 1
            assert target.requests == [[b"get", b"k"]]
            assert r.stdout == b"answer\n"


def test_cluster_redirection_against_cluster_nodes(start_server, home):
    a, b, name_a, name_b = two_masters(start_server)
    b.client().execute("SET", "foo", "there")  # slot 12182, served by B
    r = run_cli(["-c", "-p", str(a.port), "get", "foo"], home)
    assert (r.returncode, r.stdout) == (0, b"there\n"), r.stderr
    r = run_cli(["-p", str(a.port), "get", "foo"], home)
    assert r.stdout == b"MOVED 12182 127.0.0.1:%d\n\n" % b.port
    # A repeated command stops at the redirection it followed.
    r = run_cli(["-c", "-r", "5", "-p", str(a.port), "get", "foo"], home)
    assert (r.returncode, r.stdout) == (0, b"there\n"), r.stderr
    # ASK: a slot of A migrating to B, whose key already moved, is read on B after ASKING.
    ca, cb = a.client(), b.client()
    assert cb.execute("CLUSTER", "SETSLOT", 5061, "IMPORTING", name_a) == "OK"
    assert ca.execute("CLUSTER", "SETSLOT", 5061, "MIGRATING", name_b) == "OK"
    cb.execute("ASKING")
    cb.execute("SET", "bar", "moved")
    r = run_cli(["-c", "-p", str(a.port), "get", "bar"], home)
    assert (r.returncode, r.stdout) == (0, b"moved\n"), r.stderr


def test_redirection_without_an_address_is_an_error_reply(home):
    def handler(conn, s):
        while conn.read_request() is not None:
            conn.send(b"-MOVED 3999\r\n")
    with FakeServer(handler) as s:
        r = run_cli(["-c", "-p", str(s.port), "get", "k"], home)
    assert (r.returncode, r.stdout) == (0, b"MOVED 3999\n\n")


# ---- TLS ----

@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    if shutil.which("openssl") is None:
        pytest.skip("the openssl command is not installed")
    d = tmp_path_factory.mktemp("pki")
    make_ca(d, "ca")
    make_cert(d, "ca", "server", "IP:127.0.0.1")
    make_cert(d, "ca", "named", "DNS:localhost")
    make_cert(d, "ca", "client", "DNS:client.example")
    return d


def test_tls_against_the_server(start_server, pki, home):
    tls_port = free_port()
    srv = start_server(tls_port=tls_port, tls_cert_file=str(pki / "server.crt"), tls_key_file=str(pki / "server.key"),
                       tls_ca_cert_file=str(pki / "ca.crt"))
    base = ["--tls", "-p", str(tls_port), "--cacert", str(pki / "ca.crt")]
    client = ["--cert", str(pki / "client.crt"), "--key", str(pki / "client.key")]
    r = run_cli([*base, *client, "ping"], home)
    assert (r.returncode, r.stdout) == (0, b"PONG\n"), r.stderr
    # The server asks for a client certificate.
    r = run_cli([*base, "ping"], home)
    assert r.returncode != 0 and r.stdout == b""
    r = run_cli([*base, "--cert", str(pki / "missing.crt"), "ping"], home)
    assert (r.returncode, r.stderr) == (1, b"Could not negotiate a TLS connection: Invalid client certificate\n")
    r = run_cli(["-u", "quarvs://127.0.0.1:%d" % tls_port, "--cacert", str(pki / "ca.crt"), *client, "ping"], home)
    assert (r.returncode, r.stdout) == (0, b"PONG\n"), r.stderr


def tls_stand_in(pki, cert):
    """A TLS server that answers PONG to everything (the name checks are the client's)."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(str(pki / f"{cert}.crt"), str(pki / f"{cert}.key"))

    def handler(conn, s):
        while conn.read_request() is not None:
            conn.send(b"+PONG\r\n")
    return FakeServer(handler, tls_context=ctx)


def test_tls_name_checks(pki, home):
    ca = ["--cacert", str(pki / "ca.crt")]
    cases = [
        # (certificate, extra options, accepted)
        ("server", [], True),
        ("named", [], False),                                # names localhost, not 127.0.0.1
        ("named", ["--sni", "localhost"], True),
        ("server", ["--sni", "localhost"], False),           # the --sni name must be in it
        ("named", ["--insecure"], True),
        ("server", ["--sni", "localhost", "--insecure"], True),
    ]
    for cert, extra, accepted in cases:
        with tls_stand_in(pki, cert) as s:
            r = run_cli(["--tls", "-p", str(s.port), *ca, *extra, "ping"], home)
        if accepted:
            assert (r.returncode, r.stdout) == (0, b"PONG\n"), (cert, extra, r.stderr)
        else:
            assert r.returncode == 1, (cert, extra)
            assert r.stderr.startswith(b"Could not connect to Tamzo at 127.0.0.1:%d: " % s.port), r.stderr
    # An unreadable CA file fails before any handshake.
    with tls_stand_in(pki, "server") as s:
        r = run_cli(["--tls", "-p", str(s.port), "--cacert", "/nonexistent", "ping"], home)
    assert (r.returncode, r.stderr) == (1, b"Could not negotiate a TLS connection: "
                                           b"Invalid CA Certificate File/Directory\n")


# ---- The cluster manager ----

def test_cluster_unknown_subcommand_and_pipeline_range(home):
    r = run_cli(["--cluster", "nosuch", "127.0.0.1:1", "--cluster-replicas", "1"], home)
    assert (r.returncode, r.stderr) == (1, b"Unknown --cluster subcommand\n")
    r = run_cli(["--cluster", "info", "h:1", "--cluster-pipeline", "0"], home)
    assert (r.returncode, r.stderr) == (1, b"Invalid value for --cluster-pipeline: '0' "
                                           b"(expected a whole number from 1 to 2147483647)\n")
