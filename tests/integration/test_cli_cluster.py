"""tamzo-cli --cluster against real local clusters: the subcommand table and its exit statuses,
loading a cluster from one node, `info`, `check` on a healthy cluster and on states broken by
hand, the slot move, the other slot operations (through a small driver), `create` from empty
nodes, `add-node`, `fix`, `del-node`, `call` and `set-timeout`. The subcommands that move data
in bulk are in test_cli_cluster_moves.py."""

import os
import re
import subprocess
import time

import pytest

from clitool import home, needs_cli, run_cli  # noqa: F401 (home is a fixture)
from clusternodes import (cluster_info, cluster_nodes, form_cluster, form_replicated_cluster, key_slot, kill_node,
                          restart_node, start_node, text, wait_state)
from conftest import TIME_SCALE, ReplyError, server_binary, wait_for

pytestmark = needs_cli

INVALID_ARGS = (b"[ERR] Invalid arguments: you need to pass either a valid address (ie. 120.0.0.1:7000) or "
                b"space separated IP and port (ie. 120.0.0.1 7000)\n")


def cluster_cli(home, *args, input=b"", **env):
    """The manager with plain output (TERM unset) unless env says otherwise."""
    env.setdefault("TERM", None)
    return run_cli(["--cluster", *[str(a) for a in args]], home, input=input, timeout=120, **env)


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
    clients = [m.client() for m in masters]
    # A slot given to another master spreads only with a config epoch above its old owner's:
    # wait until the nodes have settled their initial epoch collisions.
    wait_for(lambda: all(len({v["epoch"] for v in cluster_nodes(c)}) == 3 for c in clients),
             "distinct config epochs", 30 * TIME_SCALE)
    return masters, clients, [myid(m) for m in masters]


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


# ---- Slot operations -----------------------------------------------------------------------------

def driver_path():
    """$CLI_CLUSTER_DRIVER, else the driver in the build tree beside $TAMZO_SERVER."""
    if os.environ.get("CLI_CLUSTER_DRIVER"):
        return os.environ["CLI_CLUSTER_DRIVER"]
    return os.path.join(os.path.dirname(server_binary()), "tests", "cli-cluster-driver")


def drive(seed, *args):
    """Runs one slot operation; returns (its result, everything it printed before the result)."""
    path = driver_path()
    if not os.access(path, os.X_OK):
        pytest.skip("no cli-cluster-driver at %s (build the cli-cluster-driver target)" % path)
    r = subprocess.run([path, addr(seed), *[str(a) for a in args]], capture_output=True,
                       timeout=120 * TIME_SCALE)
    out = r.stdout.decode()
    assert r.returncode == 0 and "\n=> " in "\n" + out, (r.returncode, out, r.stderr)
    head, _, result = out.rpartition("=> ")
    return int(result), head


def keys_in_slot(slot, n, prefix="m"):
    keys, i = [], 0
    while len(keys) < n:
        key = "%s%d" % (prefix, i)
        if key_slot(key) == slot:
            keys.append(key)
        i += 1
    return keys


def owner_port(client, slot):
    for first, last, master, *_ in client.execute("CLUSTER", "SLOTS"):
        if first <= slot <= last:
            return master[1]
    return None


def test_move_slot_in_batches_and_tell_every_master(home, three):
    masters, clients, ids = three
    slot = 0  # the first slot a reshard takes from the first master
    keys = keys_in_slot(slot, 7)
    for k in keys:
        assert clients[0].execute("SET", k, "v-" + k) == "OK"
    r = cluster_cli(home, "reshard", addr(masters[2]), "--cluster-from", ids[0], "--cluster-to", ids[1],
                    "--cluster-slots", 1, "--cluster-yes", "--cluster-pipeline", 3)
    out = r.stdout.decode()
    assert r.returncode == 0, out
    assert out.endswith("Moving slot 0 from %s to %s: .......\n" % (addr(masters[0]), addr(masters[1])))
    assert clients[0].execute("CLUSTER", "COUNTKEYSINSLOT", slot) == 0
    assert [text(clients[1].execute("GET", k)) for k in keys] == ["v-" + k for k in keys]
    # Every master was told the new owner, not only the two ends.
    assert [owner_port(c, slot) for c in clients] == [masters[1].port] * 3
    # Both ends are closed again: the cluster checks clean.
    r = cluster_cli(home, "check", addr(masters[0]))
    assert r.returncode == 0, r.stdout


def test_a_master_that_became_a_replica_during_a_move_is_not_told(home, start_server, three):
    """A master whose last slot has just left it turns into a replica of the slot's new owner,
    and a replica refuses SETSLOT: the move is done all the same."""
    masters, clients, ids = three
    extra = start_node(start_server)
    e = extra.client()
    assert clients[0].execute("CLUSTER", "MEET", "127.0.0.1", extra.port) == "OK"
    wait_for(lambda: all(len(cluster_nodes(c)) == 4 and all(v["link"] == "connected" and "handshake" not in v["flags"]
                                                            for v in cluster_nodes(c)) for c in clients + [e]),
             "the fourth node known to all", 30 * TIME_SCALE)
    path = driver_path()
    if not os.access(path, os.X_OK):
        pytest.skip("no cli-cluster-driver at %s (build the cli-cluster-driver target)" % path)
    p = subprocess.Popen([path, addr(masters[2]), "move", str(masters[0].port), str(masters[1].port), "0"],
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        assert p.stdout.readline() == b"loaded\n"
        assert e.execute("CLUSTER", "REPLICATE", ids[1]) == "OK"
        out, err = p.communicate(b"go\n", timeout=120 * TIME_SCALE)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    assert (p.returncode, out) == (0, b"=> 1\n"), err
    assert [owner_port(c, 0) for c in clients] == [masters[1].port] * 3


def test_slot_owner_delslots_and_counts(three):
    masters, clients, ids = three
    slot = 11000  # the third master's
    key = key_in_slot(slot)
    assert clients[2].execute("SET", key, "x") == "OK"
    assert drive(masters[0], "count", masters[2].port, slot)[0] == 1
    assert drive(masters[0], "getowner", masters[0].port, slot)[0] == masters[2].port
    # Nobody owns it any more (the owner drops it first, so that no gossip brings it back):
    # the refusal of DELSLOTS is forgiven.
    for c in reversed(clients):
        assert c.execute("CLUSTER", "DELSLOTS", slot) == "OK"
    assert drive(masters[0], "getowner", masters[0].port, slot)[0] == 0
    result, out = drive(masters[0], "delslot", masters[0].port, slot)
    assert (result, out) == (1, "")
    # DELSLOTS inside the transaction is refused the same way; ADDSLOTS decides.
    assert drive(masters[0], "owner", masters[0].port, slot, 1)[0] == 1
    assert owner_port(clients[0], slot) == masters[0].port


# ---- create and add-node -------------------------------------------------------------------

def empty_nodes(start_server, n):
    return [start_node(start_server) for _ in range(n)]


def views(servers):
    return [cluster_nodes(s.client()) for s in servers]


def wait_ok(servers, replicas):
    """Every node reports the cluster ok, and the first one sees all the replicas."""
    for s in servers:
        wait_state(s.client(), "ok", 30 * TIME_SCALE)
    wait_for(lambda: len(roles(servers)[1]) == replicas, "%d replicas" % replicas)


def roles(servers):
    """(sorted slot ranges of the masters, {replica port: master port}) as the first node sees it."""
    view = cluster_nodes(servers[0].client())
    port_of = {v["name"]: int(v["addr"].split("@")[0].rsplit(":", 1)[1]) for v in view}
    ranges = sorted(v["slots"] for v in view if "master" in v["flags"])
    replicas = {port_of[v["name"]]: port_of.get(v["master"]) for v in view if "slave" in v["flags"]}
    return ranges, replicas


def test_create_six_nodes_with_one_replica_each(home, start_server):
    nodes = empty_nodes(start_server, 6)
    r = cluster_cli(home, "create", *[addr(s) for s in nodes], "--cluster-replicas", 1, "--cluster-yes")
    out = r.stdout.decode()
    assert r.returncode == 0, out + r.stderr.decode()
    assert (">>> Performing hash slots allocation on 6 nodes...\nMaster[0] -> Slots 0 - 5460\n"
            "Master[1] -> Slots 5461 - 10922\nMaster[2] -> Slots 10923 - 16383\n") in out
    # Every node shares one address: no layout keeps a replica off its master's host.
    assert ">>> Trying to optimize slaves allocation for anti-affinity\n" \
           "[WARNING] Some slaves are in the same host as their master\n" in out
    assert "Can I set the above configuration?" not in out
    assert ">>> Sending CLUSTER MEET messages to join the cluster\nWaiting for the cluster to join\n" in out
    assert out.endswith("[OK] All nodes agree about slots configuration.\n>>> Check for open slots...\n"
                        ">>> Check slots coverage...\n[OK] All 16384 slots covered.\n")
    wait_ok(nodes, 3)
    ranges, replicas = roles(nodes)
    assert ranges == ["0-5460", "10923-16383", "5461-10922"]
    assert len(replicas) == 3 and len(set(replicas.values())) == 3
    assert set(replicas) | set(replicas.values()) == {s.port for s in nodes}
    assert [int(cluster_info(s.client())["cluster_my_epoch"]) > 0 for s in nodes] == [True] * 6
    assert cluster_cli(home, "check", addr(nodes[3])).returncode == 0


def test_a_created_cluster_fails_over_a_killed_master_and_checks_clean_after(home, start_server):
    """A cluster made by create is a real one: a master killed with SIGKILL is replaced by its
    replica within two node timeouts and the election, with every write WAIT 1 acknowledged, and
    the cluster checks clean again once the old master is back as a replica."""
    nodes = empty_nodes(start_server, 6)
    r = cluster_cli(home, "create", *[addr(s) for s in nodes], "--cluster-replicas", 1, "--cluster-yes")
    assert r.returncode == 0, r.stdout + r.stderr
    wait_ok(nodes, 3)
    by_port = {s.port: s for s in nodes}
    heir_port, victim_port = next(iter(roles(nodes)[1].items()))
    victim, heir = by_port[victim_port], by_port[heir_port]
    vc, hc = victim.client(), heir.client()
    victim_id, heir_id = myid(victim), myid(heir)
    first, last = map(int, next(v["slots"] for v in cluster_nodes(vc) if v["name"] == victim_id).split("-"))
    mine = [k for k in ("w%d" % i for i in range(3000)) if first <= key_slot(k) <= last][:100]
    for i, k in enumerate(mine):
        assert vc.execute("SET", k, "v%d" % i) == "OK"
    assert vc.execute("WAIT", 1, int(10000 * TIME_SCALE)) >= 1

    kill_node(victim)
    killed_at = time.monotonic()
    # Two node timeouts to reach FAIL, the election's fixed delay and the cron's period.
    bound = (2 * 2000 + 2000) * TIME_SCALE / 1000.0

    def serves():
        try:
            return hc.execute("SET", "{%s}probe" % mine[0], "x") == "OK"
        except ReplyError:  # MOVED while still a replica, CLUSTERDOWN meanwhile
            return False
    wait_for(serves, "the replica serving its master's slots", bound + 20 * TIME_SCALE)
    assert time.monotonic() - killed_at <= bound
    assert [hc.execute("GET", k) for k in mine] == [b"v%d" % i for i in range(len(mine))]

    restart_node(victim)
    vc = victim.client()
    wait_for(lambda: any(v["name"] == victim_id and "slave" in v["flags"] and v["master"] == heir_id
                         for v in cluster_nodes(vc)), "the old master following its replica", 30 * TIME_SCALE)
    wait_for(lambda: cluster_cli(home, "check", addr(nodes[0])).returncode == 0, "a clean check",
             30 * TIME_SCALE)


def test_create_seven_nodes_places_the_extra_replica(home, start_server):
    nodes = empty_nodes(start_server, 7)
    r = cluster_cli(home, "create", *[addr(s) for s in nodes], "--cluster-replicas", 1, QUARVCLI_CLUSTER_YES="1")
    out = r.stdout.decode()
    assert r.returncode == 0, out + r.stderr.decode()
    assert "Adding extra replicas...\n" in out
    wait_ok(nodes, 4)
    ranges, replicas = roles(nodes)
    assert len(ranges) == 3 and len(replicas) == 4 and len(set(replicas.values())) == 3


def test_create_refusals_change_nothing(home, start_server):
    nodes = empty_nodes(start_server, 7)
    six = [addr(s) for s in nodes[:6]]

    def untouched(count=6):
        for s in nodes[:count]:
            info = cluster_info(s.client())
            assert (info["cluster_known_nodes"], info["cluster_slots_assigned"]) == ("1", "0"), s.port

    r = cluster_cli(home, "create", *six[:5], "--cluster-replicas", 1, "--cluster-yes")
    assert r.returncode == 1
    assert r.stdout.decode() == (
        "*** ERROR: Invalid configuration for cluster creation.\n*** Tamzo Cluster requires at least 3 master "
        "nodes.\n*** This is not possible with 5 nodes and 1 replicas per node.\n*** At least 6 nodes are required.\n")
    # "no" to the question: success, and nothing done.
    r = cluster_cli(home, "create", *six, "--cluster-replicas", 1, input=b"no\n")
    assert r.returncode == 0, r.stdout
    assert r.stdout.endswith(b"Can I set the above configuration? (type 'yes' to accept): ")
    # Only "1" answers for the user.
    r = cluster_cli(home, "create", *six, "--cluster-replicas", 1, input=b"no\n", QUARVCLI_CLUSTER_YES="yes")
    assert r.returncode == 0 and b"(type 'yes' to accept)" in r.stdout
    untouched()
    # A node holding a key, or one that knows another node, stops create before any change.
    assert nodes[6].client().execute("CLUSTER", "ADDSLOTS", *range(16384)) == "OK"
    wait_state(nodes[6].client(), "ok")
    assert nodes[6].client().execute("SET", "k", "v") == "OK"
    r = cluster_cli(home, "create", *six, addr(nodes[6]), "--cluster-yes")
    assert r.returncode == 1
    assert r.stdout.decode() == ("[ERR] Node %s is not empty. Either the node already knows other nodes (check with "
                                 "CLUSTER NODES) or contains some key in database 0.\n" % addr(nodes[6]))
    nodes[6].client().execute("FLUSHALL")
    assert nodes[6].client().execute("CLUSTER", "MEET", "127.0.0.1", nodes[5].port) == "OK"
    wait_for(lambda: cluster_info(nodes[6].client())["cluster_known_nodes"] == "2", "the meeting")
    r = cluster_cli(home, "create", *six[:5], addr(nodes[6]), "--cluster-yes")
    assert r.returncode == 1 and b"is not empty" in r.stdout
    untouched(5)  # the sixth knows the node that met it


def test_add_node_as_master_and_as_replicas(home, start_server):
    masters = form_cluster(start_server, 3)
    ids = [myid(m) for m in masters]
    new = empty_nodes(start_server, 3)
    r = cluster_cli(home, "add-node", addr(new[0]), addr(masters[1]))
    out = r.stdout.decode()
    assert r.returncode == 0, out + r.stderr.decode()
    assert out.startswith(">>> Adding node %s to cluster %s\n" % (addr(new[0]), addr(masters[1])))
    assert out.endswith(">>> Send CLUSTER MEET to node %s to make it join the cluster.\n"
                        "[OK] New node added correctly.\n" % addr(new[0]))
    wait_for(lambda: all(len(v) == 4 for v in views(masters + new[:1])), "the new master known everywhere")
    # The next add-node checks the cluster first: the new master must know every slot's owner too.
    wait_state(new[0].client(), "ok")

    # No master named: the first of the fewest replicas, the seed here.
    r = cluster_cli(home, "add-node", addr(new[1]), addr(masters[1]), "--cluster-slave")
    assert r.returncode == 0, r.stdout + r.stderr
    assert "Automatically selected master %s\n" % addr(masters[1]) in r.stdout.decode()
    assert ">>> Configure node as replica of %s.\n" % addr(masters[1]) in r.stdout.decode()
    r = cluster_cli(home, "add-node", addr(new[2]), addr(masters[1]), "--cluster-slave",
                    "--cluster-master-id", ids[2].upper())
    assert r.returncode == 0, r.stdout + r.stderr
    wait_for(lambda: roles(masters)[1] == {new[1].port: masters[1].port, new[2].port: masters[2].port},
             "the replicas under their masters")
    r = cluster_cli(home, "add-node", addr(new[2]), addr(masters[0]), "--cluster-slave", "--cluster-master-id",
                    "f" * 40)
    assert r.returncode == 1 and r.stdout.endswith(b"[ERR] No such master ID %s\n" % (b"f" * 40))


def test_create_stops_when_a_master_refuses_its_slots(home, start_server):
    nodes = empty_nodes(start_server, 3)
    # Still "empty" (no key, knows no node), but the slot it already serves makes ADDSLOTS fail.
    assert nodes[0].client().execute("CLUSTER", "ADDSLOTS", 5) == "OK"
    r = cluster_cli(home, "create", *[addr(s) for s in nodes], "--cluster-yes")
    out = r.stdout.decode()
    assert r.returncode == 1, out
    assert "Master[0] -> Slots 0 - 5460\n" in out
    assert re.search(r"Node %s replied with error:\n.*\n$" % re.escape(addr(nodes[0])), out), out
    assert ">>> Performing Cluster Check" not in out


# ---- fix -----------------------------------------------------------------------------------

def check_passes(home, srv, *options):
    """Waits until a check from srv passes (the repaired owners spread by gossip)."""
    last = []

    def passes():
        r = cluster_cli(home, "check", addr(srv), *options)
        last[:] = [r.stdout.decode()]
        return r.returncode == 0

    try:
        wait_for(passes, "a passing check", 30 * TIME_SCALE)
    except BaseException:
        print("the last check printed:\n" + "".join(last))
        raise


def test_fix_open_slot_moves_the_keys_of_an_interrupted_migration(home, three):
    masters, clients, ids = three
    slot = 100
    keys = keys_in_slot(slot, 3)
    for k in keys:
        assert clients[0].execute("SET", k, k) == "OK"
    assert clients[1].execute("CLUSTER", "SETSLOT", slot, "IMPORTING", ids[0]) == "OK"
    assert clients[0].execute("CLUSTER", "SETSLOT", slot, "MIGRATING", ids[1]) == "OK"
    # Migrating only, on the owner: closed without asking for keys.
    assert clients[2].execute("CLUSTER", "SETSLOT", 11000, "MIGRATING", ids[0]) == "OK"
    r = cluster_cli(home, "fix", addr(masters[0]))
    out = r.stdout.decode()
    assert r.returncode == 0, out
    assert "[WARNING] The following slots are open: 100,11000.\n>>> Fixing open slot 100\n" in out
    assert ">>> Case 1: Moving slot 100 from %s to %s\nMoving slot 100 from %s to %s: ...\n" % (
        (addr(masters[0]), addr(masters[1])) * 2) in out
    assert ">>> Case 4: Closing slot 11000 on %s\n" % addr(masters[2]) in out
    check_passes(home, masters[2])
    assert [text(clients[1].execute("GET", k)) for k in keys] == keys


def test_fix_open_slot_importing_only(home, three):
    masters, clients, ids = three
    assert clients[1].execute("CLUSTER", "SETSLOT", 200, "IMPORTING", ids[0]) == "OK"
    r = cluster_cli(home, "fix", addr(masters[0]))
    assert r.returncode == 0, r.stdout
    assert ">>> Case 2: Moving all the 200 slot keys to its owner %s\n" % addr(masters[0]) in r.stdout.decode()
    check_passes(home, masters[1])


@pytest.mark.parametrize("holder", [None, 1])
def test_fix_covers_uncovered_slots(home, three, holder):
    masters, clients, ids = three
    slot = 6000  # the second master's
    key = key_in_slot(slot)
    if holder is not None:
        assert clients[holder].execute("SET", key, "kept") == "OK"
    assert clients[1].execute("CLUSTER", "DELSLOTS", slot) == "OK"
    # The coverage question is asked even with --cluster-yes; "no" leaves the slot uncovered.
    r = cluster_cli(home, "fix", addr(masters[0]), "--cluster-yes", input=b"no\n")
    assert r.returncode == 1
    question = ("The following uncovered slots have no keys across the cluster:\n[6000]\n"
                "Fix these slots by covering with a random node? (type 'yes' to accept): " if holder is None else
                "The following uncovered slots have keys in just one node:\n[6000]\n"
                "Fix these slots by covering with those nodes? (type 'yes' to accept): ")
    assert question in r.stdout.decode()
    r = cluster_cli(home, "fix", addr(masters[0]), input=b"yes\n")
    out = r.stdout.decode()
    assert r.returncode == 0, out
    assert re.search(r">>> Covering slot 6000 with 127\.0\.0\.1:\d+\n", out)
    if holder is not None:
        assert ">>> Covering slot 6000 with %s\n" % addr(masters[holder]) in out
    check_passes(home, masters[2])
    if holder is not None:
        assert text(clients[holder].execute("GET", key)) == "kept"


def test_fix_multiple_owners_moves_the_keys_to_one(home, three):
    masters, clients, ids = three
    slot = 200  # served by the first master, which holds one key; the second holds two
    keys = keys_in_slot(slot, 3)
    assert clients[0].execute("SET", keys[0], "a") == "OK"
    for k in keys[1:]:
        assert on_non_owner(clients[1], slot, ids[0], "SET", k, "b") == "OK"
    r = cluster_cli(home, "fix", addr(masters[0]), "--cluster-search-multiple-owners")
    out = r.stdout.decode()
    assert r.returncode == 0, out
    assert (">>> Fixing multiple owners for slot 200...\n>>> Setting slot 200 owner: %s\n"
            "Moving slot 200 from %s to %s: .\n" % (addr(masters[1]), addr(masters[0]), addr(masters[1]))) in out
    assert out.endswith("[OK] No multiple owners found.\n")
    check_passes(home, masters[2], "--cluster-search-multiple-owners")
    assert clients[0].execute("CLUSTER", "COUNTKEYSINSLOT", slot) == 0
    assert clients[1].execute("CLUSTER", "COUNTKEYSINSLOT", slot) == 3


# ---- del-node, call and set-timeout --------------------------------------------------------

def test_del_node_call_and_replica_moves(home, start_server):
    masters = form_cluster(start_server, 3)
    ids = [myid(m) for m in masters]
    extra, replica = empty_nodes(start_server, 2)
    extra_id = myid(extra)
    assert cluster_cli(home, "add-node", addr(extra), addr(masters[0])).returncode == 0
    # The replica joins by hand: add-node's join wait compares only the nodes that serve slots,
    # so it may ask for the replica before the replica has heard of a master without slots.
    assert replica.client().execute("CLUSTER", "MEET", "127.0.0.1", masters[0].port) == "OK"
    wait_for(lambda: extra_id in {n["name"] for n in cluster_nodes(replica.client())},
             "the replica naming the new master")
    assert replica.client().execute("CLUSTER", "REPLICATE", extra_id) == "OK"
    everyone = masters + [extra, replica]
    wait_for(lambda: roles(everyone)[1] == {replica.port: extra.port}, "the replica under the empty master")
    # del-node sends FORGET to every node, and a node that has not yet heard of the deleted one refuses it.
    wait_for(lambda: all(len(v) == len(everyone) for v in views(everyone)), "every node knowing every other")

    r = cluster_cli(home, "call", addr(masters[0]), "ECHO", "hi", "--cluster-only-replicas")
    assert (r.returncode, r.stdout) == (0, b">>> Calling ECHO hi\n%s: hi\n" % addr(replica).encode())
    r = cluster_cli(home, "call", addr(masters[0]), "ECHO", "hi", "--cluster-only-masters")
    assert sorted(r.stdout.decode().splitlines()[1:]) == sorted("%s: hi" % addr(s) for s in masters + [extra])
    r = cluster_cli(home, "call", addr(masters[0]), "ECHO", "hi", "--cluster-only-masters", "--cluster-only-replicas")
    assert (r.returncode, r.stdout) == (0, b">>> Calling ECHO hi\n")

    r = cluster_cli(home, "del-node", addr(masters[0]), ids[1])
    assert r.returncode == 1
    assert r.stdout.endswith(b"[ERR] Node %s is not empty! Reshard data away and try again.\n"
                             % addr(masters[1]).encode())
    r = cluster_cli(home, "del-node", addr(masters[0]), "f" * 40)
    assert r.returncode == 1 and r.stdout.endswith(b"[ERR] No such node ID %s\n" % (b"f" * 40))

    # The empty master goes; its replica follows another master, never the deleted one.
    r = cluster_cli(home, "del-node", addr(masters[0]), extra_id)
    out = r.stdout.decode()
    assert r.returncode == 0, out
    assert out.startswith(">>> Removing node %s from cluster %s\n" % (extra_id, addr(masters[0])))
    assert ">>> %s as replica of %s\n" % (addr(replica), addr(masters[0])) in out
    assert out.endswith(">>> Sending CLUSTER RESET SOFT to the deleted node.\n")
    assert cluster_info(extra.client())["cluster_known_nodes"] == "1"
    rest = masters + [replica]
    wait_for(lambda: roles(rest)[1] == {replica.port: masters[0].port}, "the replica under its new master")
    assert all(extra_id not in {v["name"] for v in cluster_nodes(s.client())} for s in rest)


def test_set_timeout_everywhere_and_kept(home, start_server):
    nodes = [start_node(start_server, config_file="") for _ in range(3)]
    seed = nodes[0].client()
    for s in nodes[1:]:
        assert seed.execute("CLUSTER", "MEET", "127.0.0.1", s.port) == "OK"
    wait_for(lambda: all(len(cluster_nodes(s.client())) == 3 for s in nodes), "the nodes meeting")
    r = cluster_cli(home, "set-timeout", addr(nodes[0]), 99)
    assert (r.returncode, r.stderr) == (1, b"Setting a node timeout of less than 100 milliseconds is a bad idea.\n")
    r = cluster_cli(home, "set-timeout", addr(nodes[0]), 100)
    out = r.stdout.decode()
    assert r.returncode == 0, out
    assert out.endswith(">>> New node timeout set. 3 OK, 0 ERR.\n")
    for s in nodes:
        assert "*** New timeout set for %s\n" % addr(s) in out
        assert [text(x) for x in s.client().execute("CONFIG", "GET", "cluster-node-timeout")] == \
               ["cluster-node-timeout", "100"]
        with open(s.config_path) as f:
            assert re.search(r"^cluster-node-timeout 100$", f.read(), re.M)
