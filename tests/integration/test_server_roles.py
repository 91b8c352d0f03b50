"""How a server tells its kind and role: HELLO's mode and role, INFO's quarv_mode, the mode
in the start-up line, and the role letter after the process and thread ids on each log line (M master, S replica, X
sentinel, C a forked child). Cluster mode's are test_cluster.py's."""

import re

import pytest

from conftest import free_port, wait_for
from qspclient import Status
from replpeer import info_field
from sentinelnodes import start_sentinel


def log_letters(srv, text):
    """The role letter of each log line that contains text."""
    return [m.group(1) for m in re.finditer(r"^\d+:\d+:(\w) [^\n]*%s" % re.escape(text), srv.log(), re.M)]


def replica_of_nobody(**directives):
    # A master that never answers: the role is the configured one all the same.
    return lambda request, start_server: start_server(replicaof=["127.0.0.1", free_port()], **directives)


KINDS = {
    # kind: (start, HELLO mode, HELLO role (None: no role pair), quarv_mode, a log line's text, its letter)
    "master": (lambda request, start_server: start_server(), b"standalone", b"master", "standalone",
               "Ready to accept connections", "M"),
    "replica": (replica_of_nobody(), b"standalone", b"replica", "standalone", "Connecting to MASTER", "S"),
    "active-replica": (replica_of_nobody(active_replica=True), b"standalone", b"active-replica", "standalone",
                       "Connecting to MASTER", "S"),
    "sentinel": (lambda request, start_server: start_sentinel(
        request, start_server, "sentinel monitor m 127.0.0.1 %d 2\n" % free_port()), b"sentinel", None, "sentinel",
                 "Ready to accept connections", "X"),
}


@pytest.mark.parametrize("kind", sorted(KINDS))
def test_hello_info_and_the_log_name_the_servers_kind(request, start_server, kind):
    start, mode, role, quarv_mode, line, letter = KINDS[kind]
    srv = start(request, start_server)
    c = srv.client()
    hello = c.execute("HELLO")
    fields = dict(zip(hello[0::2], hello[1::2]))
    assert fields[b"mode"] == mode
    assert fields.get(b"role") == role
    # Sentinel mode leaves the role pair out.
    assert len(fields) == (6 if role is None else 7)
    assert info_field(c, "server", "quarv_mode") == quarv_mode
    assert "Running mode=%s, port=%d." % (quarv_mode, srv.port) in srv.log()
    wait_for(lambda: log_letters(srv, line), what="%r logged" % line)
    assert set(log_letters(srv, line)) == {letter}


def test_a_forked_childs_log_lines_say_so(start_server):
    srv = start_server(save="")
    c = srv.client()
    assert c.execute("BGSAVE") == Status("Background saving started")
    wait_for(lambda: log_letters(srv, "DB saved on disk"), what="the child's save logged")
    assert log_letters(srv, "DB saved on disk") == ["C"]
    # The parent's own line about the same save is its own.
    wait_for(lambda: log_letters(srv, "Background saving terminated with success"), what="the save's end")
    assert log_letters(srv, "Background saving terminated with success") == ["M"]
