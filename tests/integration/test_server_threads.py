"""Server threads, listeners and accepting: connections are accepted on every thread, each
client is owned by the thread the balancing rules choose, refused connections get their
error line, SIGTERM ends the process cleanly, and the time thread takes no core that a
server thread wants.

Which thread owns a client is read from outside: every server thread has its own epoll
instance, and /proc shows which descriptors each one watches."""

import os
import signal
import socket
import subprocess

import pytest

from conftest import fd_links, server_binary, tcp_socket_rows, wait_for
from qspclient import Client, Status

DEADLINE = 10.0


def answers(c):
    """True when the connection gets a whole reply to PING."""
    c.send_command("PING")
    return c.read_response() == Status("PONG")


def server_side_sockets(port):
    """{peer port: socket inode} of the server's connected TCP sockets (established or
    closed by the peer and not yet by the server)."""
    sockets = {}
    for _, fields in tcp_socket_rows():
        local, remote, state, inode = fields[1], fields[2], fields[3], fields[9]
        if int(local.rsplit(":", 1)[1], 16) == port and state in ("01", "08"):
            sockets[int(remote.rsplit(":", 1)[1], 16)] = inode
    return sockets


def owner_loops(pid, port):
    """{peer port: epoll descriptor watching the server's socket of that connection}."""
    fd_by_inode, epolls = {}, []
    for fd, target in fd_links(pid):
        if target.startswith("socket:["):
            fd_by_inode[target[len("socket:["):-1]] = fd
        elif target == "anon_inode:[eventpoll]":
            epolls.append(fd)
    watched = {}
    for efd in epolls:
        with open("/proc/%d/fdinfo/%d" % (pid, efd)) as f:
            for line in f:
                if line.startswith("tfd:"):
                    watched[int(line.split()[1])] = efd
    return {peer: watched.get(fd_by_inode.get(inode)) for peer, inode in server_side_sockets(port).items()}


def connect_answered(srv):
    c = srv.client()
    assert answers(c)
    return c, c.sock.getsockname()[1]


def test_many_connections_are_all_served(start_server):
    srv = start_server()
    clients = [srv.client() for _ in range(200)]
    for c in clients:
        c.send_command("PING")
    assert all(c.read_response() == Status("PONG") for c in clients)


@pytest.mark.parametrize("threads", [2, 4])
def test_clients_fill_threads_up_to_the_minimum_then_balance(start_server, threads):
    srv = start_server(server_threads=threads, min_clients_per_thread=5)
    pid = srv.process.pid
    # The fixture's readiness probe must be gone, or it counts on its thread.
    wait_for(lambda: not server_side_sockets(srv.port), "the probe connection to be freed")

    peers = [connect_answered(srv)[1] for _ in range(5 * threads)]
    owners = owner_loops(pid, srv.port)
    groups = [[owners[p] for p in peers[i:i + 5]] for i in range(0, len(peers), 5)]
    # Each thread takes clients until it has the minimum, then the next one does.
    assert all(g[0] is not None and len(set(g)) == 1 for g in groups)
    assert len({g[0] for g in groups}) == threads

    # Above the minimum everywhere, each new client goes to the least loaded thread.
    extra = [connect_answered(srv)[1] for _ in range(threads)]
    owners = owner_loops(pid, srv.port)
    assert sorted(owners[p] for p in extra) == sorted(g[0] for g in groups)


def test_maxclients_refuses_with_an_error_line_and_closes(start_server):
    srv = start_server(maxclients=2)
    wait_for(lambda: not server_side_sockets(srv.port), "the probe connection to be freed")
    kept = [connect_answered(srv)[0] for _ in range(2)]

    with socket.create_connection((srv.host, srv.port), timeout=DEADLINE) as s:
        data = b""
        while True:
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
    assert data == b"-ERR max number of clients reached\r\n"

    # A freed slot is taken again.
    kept.pop().close()
    wait_for(lambda: len(server_side_sockets(srv.port)) == 1, "the closed client to be freed")
    connect_answered(srv)


def test_unix_socket_is_served(start_server):
    srv = start_server(unixsocket=True, server_threads=2)
    assert answers(srv.client(unix=True))
    assert "The server is now ready to accept connections at %s" % srv.unix_socket in srv.log()


def non_loopback_address():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        try:
            s.connect(("10.255.255.255", 1))  # no packet is sent
            addr = s.getsockname()[0]
        except OSError:
            return None
    return None if addr.startswith("127.") else addr


def test_protected_mode_denies_other_addresses_only(start_server):
    addr = non_loopback_address()
    if addr is None:
        pytest.skip("no non-loopback interface address")
    srv = start_server(bind=None, unixsocket=True)
    assert answers(srv.client())
    assert answers(srv.client(unix=True))

    with socket.create_connection((addr, srv.port), timeout=DEADLINE) as s:
        data = b""
        while True:
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
    assert data.startswith(b"-DENIED Tamzo is running in protected mode because protected mode is enabled")
    assert data.endswith(b"in order for the server to start accepting connections from the outside.\r\n")
    assert data.count(b"\r\n") == 1 and len(data) == 1100

    open_srv = start_server(bind=None, protected_mode=False)
    with Client(addr, open_srv.port, timeout=DEADLINE) as c:
        assert answers(c)


def test_port_in_use_stops_the_start(start_server, tmp_path):
    first = start_server(server_threads=2)
    logfile = tmp_path / "second.log"
    # Run directly: the fixture's readiness probe would reach the first server.
    proc = subprocess.run([server_binary(), "--port", str(first.port), "--bind", first.host, "--logfile", str(logfile)],
                          stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                          timeout=DEADLINE)
    assert proc.returncode == 1
    assert "Failed listening on port %d (TCP), aborting." % first.port in logfile.read_text()
    assert answers(first.client())


@pytest.mark.parametrize("threads", [1, 4])
def test_sigterm_closes_listeners_and_exits_zero(start_server, threads):
    srv = start_server(server_threads=threads)
    clients = [connect_answered(srv)[0] for _ in range(8)]
    assert "Ready to accept connections" in srv.log()

    srv.process.send_signal(signal.SIGTERM)
    srv.returncode = srv.process.wait(timeout=DEADLINE)
    assert srv.returncode == 0
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection((srv.host, srv.port), timeout=DEADLINE).close()
    for c in clients:
        c.close()


def scheduling_policies(pid):
    """The scheduling policy of each of the process's threads (field 41 of their stat)."""
    policies = []
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/stat" % (pid, tid)) as f:
                stat = f.read()
        except FileNotFoundError:
            continue
        # The name field may hold spaces; the fields after it are counted from its ")".
        policies.append(int(stat[stat.rindex(")") + 2:].split()[38]))
    return policies


SCHED_IDLE = 5


def test_time_thread_yields_every_core_to_the_server_threads(start_server):
    srv = start_server(server_threads=4)
    # The time thread alone runs in the idle class; the server threads keep the normal one.
    policies = scheduling_policies(srv.process.pid)
    assert policies.count(SCHED_IDLE) == 1
    assert policies.count(0) >= 4

