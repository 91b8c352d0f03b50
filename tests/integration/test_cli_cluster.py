"""tamzo-cli --cluster against real local clusters: the subcommand table and its exit statuses,
loading a cluster from one node, `info`, and `check` on a healthy cluster and on states broken
by hand. The clusters here are formed by the test harness; the client only reads them."""

import re

import pytest

from clitool import home, needs_cli, run_cli  # noqa: F401 (home is a fixture)
from clusternodes import form_cluster, form_replicated_cluster, key_slot, text

pytestmark = needs_cli

INVALID_ARGS = (b"[ERR] Invalid arguments: you need to pass either a valid address (ie. 120.0.0.1:7000) or "
                b"space separated IP and port (ie. 120.0.0.1 7000)\n")


def cluster_cli(home, *args, **env):
    """The manager with plain output (TERM unset) unless env says otherwise."""
    env.setdefault("TERM", None)
    return run_cli(["--cluster", *[str(a) for a in args]], home, timeout=120, **env)


def addr(srv):
    return "127.0.0.1:%d" % srv.port


def myid(srv):
    return text(srv.client().execute("CLUSTER", "MYID"))


def key_in_slot(slot, prefix="k"):
    i = 0
    while key_slot("%s%d" % (prefix, i)) != slot:
        i += 1
    return "%s%d" % (prefix, i)


@pytest.mark.parametrize("args, status, err", [
    (["nosuch", "127.0.0.1:1"], 1, b"Unknown --cluster subcommand\n"),
    (["CHECK", "127.0.0.1:1"], 1, b"Unknown --cluster subcommand\n"),  # names are exact
    (["check"], 1, b"[ERR] Wrong number of arguments for specified --cluster sub command\n"),
    (["add-node", "127.0.0.1:1"], 1, b"[ERR] Wrong number of arguments for specified --cluster sub command\n"),
    (["import", "127.0.0.1:1", "127.0.0.1:2"], 1,
     b"[ERR] Wrong number of arguments for specified --cluster sub command\n"),
    (["check", "127.0.0.1"], 1, INVALID_ARGS),
    (["info", "127.0.0.1", "0"], 1, INVALID_ARGS),
    (["info", ":7000"], 1, INVALID_ARGS),
])
def test_dispatch_refusals(home, args, status, err):
    r = cluster_cli(home, *args)
    assert (r.returncode, r.stderr, r.stdout) == (status, err, b"")


def test_help_lists_the_table_and_fails(home):
    r = cluster_cli(home, "help")
    assert r.returncode == 1 and r.stdout == b""
    out = r.stderr.decode()
    assert out.startswith("Cluster Manager Commands:\n  create         host1:port1 ... hostN:portN\n"
                          "                 --cluster-replicas <arg>\n  check          host:port\n")
    assert "  set-timeout    host:port milliseconds\n  import         host:port\n" in out
    assert "                 --cluster-from-askpass\n" in out
    assert out.endswith("  help           \n\nFor check, fix, reshard, del-node, set-timeout you can specify the host "
                        "and port of any working node in the cluster.\n\nCluster Manager Options:\n"
                        "  --cluster-yes  Automatic yes to cluster commands prompts\n\n")
    assert len(re.findall(r"^  \S", out, re.M)) == 14  # 13 subcommands and one option


def test_unbuilt_subcommands_refuse(home):
    for name, args in [("fix", ["127.0.0.1:1"]), ("create", ["127.0.0.1:1", "127.0.0.1:2"]),
                       ("backup", ["127.0.0.1:1", "/tmp"])]:
        r = cluster_cli(home, name, *args)
        assert (r.returncode, r.stderr) == (1, b"[ERR] The --cluster %s subcommand is not built yet.\n"
                                            % name.encode()), name


def test_unreachable_and_non_cluster_nodes(home, server):
    r = cluster_cli(home, "info", "127.0.0.1:1")
    assert r.returncode == 1
    assert r.stderr == b"Could not connect to Tamzo at 127.0.0.1:1: Connection refused\n"
    r = cluster_cli(home, "check", "127.0.0.1", server.port)
    assert r.returncode == 1
    assert r.stdout == b"[ERR] Node 127.0.0.1:%d is not configured as a cluster node.\n" % server.port


def test_info_and_check_on_a_healthy_replicated_cluster(home, start_server):
    masters, replicas = form_replicated_cluster(start_server, 3)
    ids = [myid(m) for m in masters]
    # Keys in the first and last master only: 2 in one, 3 in the other.
    for slot, n in [(0, 2), (16383, 3)]:
        c = masters[0 if slot == 0 else 2].client()
        for i in range(n):
            assert c.execute("SET", key_in_slot(slot, "k%d_" % i), "v") == "OK"

    want_info = ("%s (%s...) -> 2 keys | 5461 slots | 1 slaves.\n"
                 "%s (%s...) -> 0 keys | 5461 slots | 1 slaves.\n"
                 "%s (%s...) -> 3 keys | 5462 slots | 1 slaves.\n"
                 % (addr(masters[0]), ids[0][:8], addr(masters[1]), ids[1][:8], addr(masters[2]), ids[2][:8]))
    r = cluster_cli(home, "info", addr(replicas[1]))
    assert r.returncode == 0, r.stdout + r.stderr
    # The seed is a replica: the masters follow in the seed's view order, so compare as sets.
    lines = r.stdout.decode().splitlines(keepends=True)
    assert sorted(lines[:3]) == sorted(want_info.splitlines(keepends=True))
    assert lines[3:] == ["[OK] 5 keys in 3 masters.\n", "0.00 keys per slot on average.\n"]

    r = cluster_cli(home, "check", "127.0.0.1", masters[0].port)
    assert r.returncode == 0, r.stdout + r.stderr
    out = r.stdout.decode()
    assert out.startswith(want_info.splitlines(keepends=True)[0])
    assert "[OK] 5 keys in 3 masters.\n" in out
    assert ">>> Performing Cluster Check (using node %s)\n" % addr(masters[0]) in out
    assert ("M: %s %s\n   slots:[0-5460] (5461 slots) master\n   1 additional replica(s)\n"
            % (ids[0], addr(masters[0]))) in out
    assert ("S: %s %s\n   slots: (0 slots) slave\n   replicates %s\n" % (myid(replicas[2]), addr(replicas[2]), ids[2])
            in out)
    assert out.endswith("[OK] All nodes agree about slots configuration.\n>>> Check for open slots...\n"
                        ">>> Check slots coverage...\n[OK] All 16384 slots covered.\n")
    assert r.stderr == b""
    # One "host:port" argument addresses the same node as a host and a port.
    assert cluster_cli(home, "check", addr(masters[0])).stdout == r.stdout


def on_non_owner(client, slot, owner_id, *command):
    """Runs a command on a node that does not serve the slot, leaving the slot stable there."""
    assert client.execute("CLUSTER", "SETSLOT", slot, "IMPORTING", owner_id) == "OK"
    assert client.execute("ASKING") == "OK"
    reply = client.execute(*command)
    assert client.execute("CLUSTER", "SETSLOT", slot, "STABLE") == "OK"
    return reply


@pytest.fixture
def three(start_server):
    masters = form_cluster(start_server, 3)
    return masters, [m.client() for m in masters], [myid(m) for m in masters]


def test_check_reports_open_slots(home, three):
    masters, clients, ids = three
    assert clients[0].execute("CLUSTER", "SETSLOT", 100, "MIGRATING", ids[1]) == "OK"
    assert clients[0].execute("CLUSTER", "SETSLOT", 101, "MIGRATING", ids[1]) == "OK"
    assert clients[1].execute("CLUSTER", "SETSLOT", 100, "IMPORTING", ids[0]) == "OK"
    r = cluster_cli(home, "check", addr(masters[2]))
    assert r.returncode == 1
    out = r.stdout.decode()
    assert ("[WARNING] Node %s has slots in migrating state 100,101.\n" % addr(masters[0])) in out
    assert ("[WARNING] Node %s has slots in importing state 100.\n" % addr(masters[1])) in out
    assert "[WARNING] The following slots are open: 100,101.\n>>> Check slots coverage...\n" in out
    assert "[OK] All 16384 slots covered.\n" in out


def test_check_reports_uncovered_slots_in_colour(home, three):
    masters, clients, ids = three
    assert clients[1].execute("CLUSTER", "DELSLOTS", 6000, 6001) == "OK"
    r = cluster_cli(home, "check", addr(masters[0]), TERM="xterm-256color")
    assert r.returncode == 1
    out = r.stdout.decode()
    assert "\033[29;1m>>> Check slots coverage...\n\033[0m" in out
    assert "\033[31;1m[ERR] Not all 16384 slots are covered by nodes.\n\n\033[0m" in out
    assert "\033[32;1m[OK] All 16384 slots covered." not in out
    assert "slots:[5461-5999],[6002-10921] (5459 slots) master" in out


def test_check_finds_multiple_owners_only_when_asked(home, three):
    masters, clients, ids = three
    slot = 200  # served by the first master
    key = key_in_slot(slot)
    # A key written into the second master, which does not serve the slot.
    assert on_non_owner(clients[1], slot, ids[0], "SET", key, "stray") == "OK"
    assert clients[1].execute("CLUSTER", "COUNTKEYSINSLOT", slot) == 1

    r = cluster_cli(home, "check", addr(masters[0]))
    assert r.returncode == 0, r.stdout
    assert b"multiple" not in r.stdout
    r = cluster_cli(home, "check", addr(masters[0]), "--cluster-search-multiple-owners")
    assert r.returncode == 1
    assert (">>> Check for multiple slot owners...\n[WARNING] Slot 200 has 2 owners:\n    %s\n    %s\n"
            % (addr(masters[0]), addr(masters[1]))) in r.stdout.decode()
    assert b"[OK] No multiple owners found." not in r.stdout

    assert on_non_owner(clients[1], slot, ids[0], "DEL", key) == 1
    r = cluster_cli(home, "check", addr(masters[0]), "--cluster-search-multiple-owners")
    assert r.returncode == 0, r.stdout
    assert r.stdout.endswith(b">>> Check for multiple slot owners...\n[OK] No multiple owners found.\n")
