"""tamzo-cli's interactive prompt, driven through a pseudo-terminal (INPUTRC=/dev/null, a
temporary HOME), and its message of the day from a local HTTP server."""

import os
import re
import shutil
import socket
import stat

import pytest

from clitool import PtyCli, cli_path, home, needs_cli, prompt_re, run_cli  # noqa: F401 (home is a fixture)
from conftest import free_port
from motdhttp import cache_kept_aside, cache_path, serve_motd

pytestmark = needs_cli


@pytest.fixture
def prompt(home):
    clis = []

    def start(args, **env):
        p = PtyCli(args, home, **env)
        clis.append(p)
        return p

    yield start
    for p in clis:
        p.close()


def test_prompt_texts_follow_database_and_transaction(server, prompt):
    p = prompt(["-p", str(server.port), "--no-motd"])
    base = "127.0.0.1:%d" % server.port
    p.expect(prompt_re(base + "> "))
    p.line("select 2")
    p.expect(prompt_re(base + "[2]> "))
    p.line("multi")
    p.expect(prompt_re(base + "[2](TX)> "))
    p.line("set k v")
    p.expect(b"QUEUED")
    p.line("exec")
    p.expect(prompt_re(base + "[2]> "))
    p.line("select 0")
    p.expect(prompt_re(base + "> "))
    p.line("quit")
    assert p.wait_exit() == 0
    c = server.client()
    c.execute("SELECT", "2")
    assert c.execute("GET", "k") == b"v"


def test_not_connected_prompt_and_connect(start_server, prompt):
    srv = start_server()
    p = prompt(["-p", str(free_port()), "--no-motd"])
    p.expect(b"not connected> ")
    p.line("connect 127.0.0.1 %d" % srv.port)
    p.expect(prompt_re("127.0.0.1:%d> " % srv.port))
    p.line("ping")
    p.expect(b"PONG")


def test_ipv6_host_in_brackets(prompt):
    if not socket.has_ipv6:
        pytest.skip("no IPv6")
    # A stand-in on ::1: the test servers listen on IPv4 loopback only.
    listener = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
    try:
        listener.bind(("::1", 0))
    except OSError:
        pytest.skip("no IPv6 loopback")
    listener.listen(4)
    port = listener.getsockname()[1]
    try:
        p = prompt(["-h", "::1", "-p", str(port), "--no-motd"])
        conn, _ = listener.accept()
        conn.sendall(b"-ERR no COMMAND here\r\n")  # the help table asks first
        p.expect(prompt_re("[::1]:%d> " % port))
        conn.close()
    finally:
        listener.close()


def test_invalidation_pushes_are_printed(server, prompt):
    p = prompt(["-3", "-p", str(server.port), "--no-motd"])
    p.expect(b"> ")
    p.line("client tracking on")
    p.expect(b"OK")
    p.line("get tracked")
    p.expect(b"(nil)")
    server.client().execute("SET", "tracked", "1")
    # The push is printed when the prompt next reads from the connection.
    seen = b""
    for _ in range(100):
        p.line("ping")
        seen += p.expect(b"PONG")
        if b"invalidate" in seen:
            break
    assert b"-> invalidate: 'tracked'\r\n" in seen


def test_repeat_counts(server, prompt):
    p = prompt(["-p", str(server.port), "--no-motd"])
    p.expect(b"> ")
    p.line("3 incr c")
    p.expect(b"(integer) 3")
    for bad in ("0 ping", "-2 ping"):
        p.line(bad)
        p.expect(b"Invalid tamzo-cli repeat command option value.")
    assert server.client().execute("GET", "c") == b"3"


def test_history_file(server, prompt, home):
    p = prompt(["-p", str(server.port), "--no-motd"])
    p.expect(b"> ")
    for line in ("set a 1", "auth nopass", "2 AUTH x y", "acl setuser bob", "acl list", "get \"open"):
        p.line(line)
        p.expect(b"> ")
    p.line("quit")
    p.wait_exit()
    path = home / ".quarvcli_history"
    assert path.read_text().splitlines() == ["set a 1", "acl list", 'get "open', "quit"]
    assert stat.S_IMODE(path.stat().st_mode) == 0o600

    # An existing file's mode is never widened; /dev/null keeps no file.
    path.chmod(0o400)
    p = prompt(["-p", str(server.port), "--no-motd"])
    p.expect(b"> ")
    p.line("ping")
    p.expect(b"PONG")
    p.line("quit")
    p.wait_exit()
    assert stat.S_IMODE(path.stat().st_mode) == 0o400
    path.unlink()
    p = prompt(["-p", str(server.port), "--no-motd"], QUARVCLI_HISTFILE="/dev/null")
    p.expect(b"> ")
    p.line("ping")
    p.expect(b"PONG")
    p.send(b"\x1b[A")  # arrow up still recalls it
    p.expect(b"ping")
    p.send(b"\x15")
    p.line("quit")
    assert p.wait_exit() == 0
    assert not path.exists()


def test_hints_and_preferences(server, prompt, home):
    (home / ".quarvclirc").write_text(":set nohints\n:set bogus\n")
    p = prompt(["-p", str(server.port), "--no-motd"])
    p.expect(b".quarvclirc: unknown tamzo-cli preference 'bogus'")
    p.expect(b"> ")
    p.send(b"get ")
    p.send(b"\x15")  # kill the line
    p.line(":set hints")
    p.expect(b"> ")
    assert b"\x1b[0;90m" not in p.out  # no hint while they were off
    p.send(b"GET")
    p.expect(b"\x1b[0;90m key\x1b[0m")
    p.send(b" ")
    p.expect(b"\x1b[0;90mkey\x1b[0m")
    p.send(b"k ")
    p.send(b"\x15")
    p.line(":set colour")
    seen = p.expect(b"unknown tamzo-cli preference 'colour'\r\n")
    assert b".quarvclirc" not in seen


def test_completion(server, prompt):
    p = prompt(["-p", str(server.port), "--no-motd"])
    p.expect(b"> ")
    # The server names the command the completed line held.
    p.send(b"zrevrangeby\t\r")
    p.expect(b"for 'zrevrangebylex' command")
    p.send(b"zrevrangeby\t\t\r")
    p.expect(b"for 'zrevrangebyscore' command")
    p.send(b"help @hyperl\t\r")
    p.expect(b"PFSELFTEST")


def test_help(server, prompt):
    p = prompt(["-p", str(server.port), "--no-motd"])
    p.expect(b"> ")
    p.line("help @hyperloglog")
    seen = p.expect(prompt_re("> "))
    assert b"PFADD" in seen and b"PFSELFTEST" in seen and b"group:" not in seen
    p.line("help xinfo")
    seen = p.expect(prompt_re("> "))
    assert b"XINFO CONSUMERS" in seen and b"XINFO STREAM" in seen
    p.line("help client list")
    seen = p.expect(prompt_re("> "))
    assert b"CLIENT LIST" in seen and b"CLIENT KILL" not in seen
    p.line("restart")
    p.expect(b"Use 'restart' only in Lua debugging mode.")


def test_slow_command_shows_its_time(server, prompt):
    p = prompt(["-p", str(server.port), "--no-motd"])
    p.expect(b"> ")
    p.line("debug sleep 0.6")
    seen = p.expect(re.compile(rb"\((\d+\.\d\d)s\)"))
    assert b"OK" in seen
    secs = float(re.search(rb"\((\d+\.\d\d)s\)", seen).group(1))
    assert 0.6 <= secs < 5
    p.line("ping")
    seen = p.expect(prompt_re("> "))
    assert b"s)" not in seen


def test_lost_connection_after_a_refused_shutdown_is_reported(server, prompt):
    # A directory where the snapshot goes makes the final save, and so the shutdown, fail.
    blocker = os.path.join(server.directives["dir"], "dump.qdb")
    os.mkdir(blocker)
    os.mkdir(os.path.join(blocker, "inside"))
    p = prompt(["-p", str(server.port), "--no-motd"])
    p.expect(b"> ")
    p.line("shutdown save")
    p.expect(b"(error)")
    p.expect(b"> ")
    shutil.rmtree(blocker)
    server.client().execute("CLIENT", "KILL", "TYPE", "normal", "SKIPME", "yes")
    p.line("ping")
    p.expect(b"Error: ")
    p.line("ping")  # the next command connects again
    p.expect(b"PONG")


def test_end_of_input_ends_with_status_zero(server, prompt):
    p = prompt(["-p", str(server.port), "--no-motd"])
    p.expect(b"> ")
    p.send(b"\x04")
    assert p.wait_exit() == 0


# The thread sanitizer holds back a signal that arrives while the line editor waits for input.
@pytest.mark.skipif("TSAN_OPTIONS" in os.environ, reason="signals wait under the thread sanitizer")
def test_interrupt_ends_with_status_zero(server, prompt):
    p = prompt(["-p", str(server.port), "--no-motd"])
    p.expect(b"> ")
    p.send(b"abc\x03")
    assert p.wait_exit() == 0


def test_piped_input_runs_line_by_line(server, home):
    r = run_cli(["-p", str(server.port)], home, input=b"set a 1\nget a\n\nincr a\n")
    assert (r.returncode, r.stdout) == (0, b"OK\n1\n2\n")
    assert not (home / ".quarvcli_history").exists()


# ---- The message of the day ----

CACHE = cache_path(".tamzo-cli-motd")


@pytest.fixture
def motd_http():
    with cache_kept_aside(CACHE), serve_motd("/motd/motd_cli.txt", b"Hello from the test\n") as served:
        yield served


def test_motd_is_fetched_into_the_cache_at_interactive_start(motd_http, prompt):
    url, requests = motd_http
    p = prompt(["-p", str(free_port())], TAMZO_MOTD_BASE_URL=url)
    seen = p.expect(b"not connected> ")
    assert requests == ["/motd/motd_cli.txt"]
    with open(CACHE, "rb") as f:
        assert f.read() == b"Hello from the test\n"
    assert b"Hello from the test" not in seen  # cached, not shown
    p.send(b"\x04")
    assert p.wait_exit() == 0


def test_no_motd_and_raw_output_make_no_request(motd_http, prompt, home):
    url, requests = motd_http
    p = prompt(["-p", str(free_port()), "--no-motd"], TAMZO_MOTD_BASE_URL=url)
    p.expect(b"not connected> ")
    p.send(b"\x04")
    p.wait_exit()
    p = prompt(["-p", str(free_port()), "--raw"], TAMZO_MOTD_BASE_URL=url)
    p.expect(b"not connected> ")
    p.send(b"\x04")
    p.wait_exit()
    # Piped output is raw too.
    r = run_cli(["-p", str(free_port())], home, input=b"", TAMZO_MOTD_BASE_URL=url)
    assert r.returncode == 0
    assert requests == []
    assert not os.path.exists(CACHE)


@pytest.mark.parametrize("mode, ended, kept", [
    ("yes", b"(Lua debugging session ended -- dataset changes rolled back)", None),
    ("sync", b"(Lua debugging session ended)", b"1"),
])
def test_script_debug_typed_at_the_prompt_debugs_the_next_eval_only(server, prompt, mode, ended, kept):
    p = prompt(["-p", str(server.port), "--no-motd"])
    base = "127.0.0.1:%d" % server.port
    p.expect(prompt_re(base + "> "))
    p.line("script debug " + mode)
    p.expect(b"OK")
    p.line("eval \"quarv.call('set', 'k', '1') return 42\" 0")
    p.expect(b"Stopped at 1")
    p.line("c")
    seen = p.expect(ended)
    assert b"(integer) 42" in seen
    p.expect(prompt_re(base + "> "))
    # The closing line tells the truth about the script's write.
    assert server.client().execute("GET", "k") == kept
    # The server closed the debugging connection: the next command finds it gone and the one
    # after it connects again, and no longer debugs.
    p.line("ping")
    p.expect(prompt_re(base + "> "))
    p.line('eval "return 7" 0')
    seen = p.expect(prompt_re(base + "> "))
    assert b"(integer) 7" in seen and b"Lua debugging" not in seen
