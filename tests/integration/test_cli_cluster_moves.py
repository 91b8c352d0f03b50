"""tamzo-cli --cluster subcommands that move data: `reshard` (with options and with answers on
standard input, under a redirect-following write load), `rebalance` by weights, `import` from
a stand-alone server and `backup` of the layout and every master's snapshot."""

import json
import os
import socket
import subprocess
import threading
import time

import pytest

from clitool import home, needs_cli  # noqa: F401 (home is a fixture)
from clusternodes import ClusterClient, cluster_nodes, key_slot, start_node, text, wait_state
from conftest import TIME_SCALE, server_binary, wait_for
from qspclient import ReplyError
from test_cli_cluster import (addr, check_passes, cluster_cli, empty_nodes, keys_in_slot, myid, on_non_owner,
                              three)  # noqa: F401 (three is a fixture)

pytestmark = needs_cli


def slot_counts(client):
    """{node name: number of slots} of the masters, as one node sees them."""
    counts = {}
    for v in cluster_nodes(client):
        if "master" not in v["flags"]:
            continue
        n = 0
        for r in v["slots"].split():
            if r.startswith("["):
                continue
            first, _, last = r.partition("-")
            n += int(last or first) - int(first) + 1
        counts[v["name"]] = n
    return counts


def owners(client):
    """slot -> client port of its owner, from CLUSTER SLOTS."""
    out = {}
    for first, last, master, *_ in client.execute("CLUSTER", "SLOTS"):
        for s in range(first, last + 1):
            out[s] = master[1]
    return out


def wait_counts(servers, want):
    """Waits until every node sees the masters' slot counts as want ({name: count})."""
    wait_for(lambda: all(slot_counts(s.client()) == want for s in servers), "slot counts %s" % sorted(want.values()),
             60 * TIME_SCALE)


class WriteLoad:
    """A thread that keeps writing a counter into a set of keys through ClusterClient, which
    follows MOVED and ASK, and remembers the last value each write was acknowledged with.
    Anything but a redirection is counted as an error. Bounded in time; stop() ends it."""

    def __init__(self, seed_port, keys=2000, limit=300):
        self.client = ClusterClient(seed_port)
        self.keys = ["load:%d" % i for i in range(keys)]
        self.acked = {}
        self.errors = []
        self.writes = 0
        self.stopping = threading.Event()
        self.deadline = time.monotonic() + limit * TIME_SCALE
        self.thread = threading.Thread(target=self.run, daemon=True)

    def run(self):
        seq = 0
        while not self.stopping.is_set() and time.monotonic() < self.deadline:
            key = self.keys[seq % len(self.keys)]
            seq += 1
            try:
                if self.client.execute("SET", key, str(seq)) == "OK":
                    self.acked[key] = str(seq)
                    self.writes += 1
                else:
                    self.errors.append("SET %s answered otherwise" % key)
            except (ReplyError, OSError) as e:
                self.errors.append(repr(e))
                self.client.close()

    def __enter__(self):
        self.thread.start()
        wait_for(lambda: self.writes >= len(self.keys) or self.errors, "the write load running")
        return self

    def __exit__(self, *exc):
        self.stopping.set()
        self.thread.join(30 * TIME_SCALE)
        self.client.close()

    def verify(self, servers):
        """Every acknowledged key is on its slot's owner with its last acknowledged value."""
        assert not self.thread.is_alive()
        assert self.errors == []
        by_port = {s.port: s.client() for s in servers}
        slot_owner = owners(servers[0].client())
        for key, value in self.acked.items():
            got = by_port[slot_owner[key_slot(key)]].execute("GET", key)
            assert text(got) == value, key


def test_reshard_with_options_under_load(home, three):
    masters, clients, ids = three
    with WriteLoad(masters[0].port) as load:
        r = cluster_cli(home, "reshard", addr(masters[2]), "--cluster-from", ids[0], "--cluster-to", ids[1],
                        "--cluster-slots", 300, "--cluster-yes", "--cluster-pipeline", 5)
        out = r.stdout.decode()
        assert r.returncode == 0, out + r.stderr.decode()
    assert "\nReady to move 300 slots.\n  Source nodes:\n    M: %s %s\n" % (ids[0], addr(masters[0])) in out
    assert "  Destination node:\n    M: %s %s\n" % (ids[1], addr(masters[1])) in out
    assert "  Resharding plan:\n    Moving slot 0 from %s\n" % ids[0] in out
    assert "    Moving slot 299 from %s\n" % ids[0] in out and "Moving slot 300 from %s\n" % ids[0] not in out
    assert "Do you want to proceed" not in out
    assert "Moving slot 299 from %s to %s: " % (addr(masters[0]), addr(masters[1])) in out
    wait_counts(masters, {ids[0]: 5461 - 300, ids[1]: 5461 + 300, ids[2]: 5462})
    assert load.client.met["MOVED"] > 0
    load.verify(masters)
    check_passes(home, masters[0])


def test_reshard_interactive_under_load(home, three):
    masters, clients, ids = three
    # An answer too long for the question is refused and the question asked again; the
    # target among the sources is only skipped.
    answers = "1638400\n150\n%s\n%s\n%s\n%s\ndone\nyes\n" % (ids[2], ids[0], ids[2], ids[1])
    with WriteLoad(masters[1].port) as load:
        r = cluster_cli(home, "reshard", addr(masters[0]), input=answers.encode())
        out = r.stdout.decode()
        assert r.returncode == 0, out + r.stderr.decode()
    question = "How many slots do you want to move (from 1 to 16384)? "
    assert out.count(question) == 2
    assert ("What is the receiving node ID? Please enter all the source node IDs.\n"
            "  Type 'all' to use all the nodes as source nodes for the hash slots.\n"
            "  Type 'done' once you entered all the source nodes IDs.\n"
            "Source node #1: Source node #2: ") in out
    assert "*** It is not possible to use the target node as source node.\n" in out
    assert "Source node #3: " in out and "Source node #4: " not in out
    assert "Do you want to proceed with the proposed reshard plan (yes/no)? " in out
    # 150 slots from two sources of 5461: 75 each, the first taken rounded up.
    wait_counts(masters, {ids[0]: 5461 - 75, ids[1]: 5461 - 75, ids[2]: 5462 + 150})
    load.verify(masters)


@pytest.mark.parametrize("args, answers, err, out", [
    # The end of input at a question ends the subcommand instead of asking for ever.
    ([], b"", b"*** Error: end of input while reading the answer.\n", "How many slots"),
    (["--cluster-slots", 5], b"", b"*** Error: end of input while reading the answer.\n",
     "What is the receiving node ID? "),
    # Only the whole word is a yes.
    (["--cluster-slots", 5, "--cluster-to", "ID1", "--cluster-from", "ID0"], b"yesterday\n", b"",
     "Do you want to proceed with the proposed reshard plan (yes/no)? "),
    (["--cluster-slots", 5, "--cluster-to", "ID1", "--cluster-from", "ID1", "--cluster-yes"], b"",
     b"*** No source nodes given, operation aborted.\n", "*** It is not possible to use the target node"),
    (["--cluster-slots", 5, "--cluster-to", "ID1", "--cluster-from", "f" * 40, "--cluster-yes"], b"", b"",
     "*** The specified node (%s) is not known or not a master, please retry.\n" % ("f" * 40)),
])
def test_reshard_refusals_move_nothing(home, three, args, answers, err, out):
    masters, clients, ids = three
    args = [ids[int(a[2])] if a in ("ID0", "ID1") else a for a in args]
    before = slot_counts(clients[0])
    r = cluster_cli(home, "reshard", addr(masters[0]), *args, input=answers)
    assert r.returncode == 1
    assert r.stderr == err
    assert out in r.stdout.decode()
    assert slot_counts(clients[0]) == before


def test_reshard_refused_on_a_broken_cluster(home, three):
    masters, clients, ids = three
    assert clients[0].execute("CLUSTER", "SETSLOT", 5, "MIGRATING", ids[1]) == "OK"
    r = cluster_cli(home, "reshard", addr(masters[0]), "--cluster-slots", 5, "--cluster-yes")
    assert r.returncode == 1
    assert r.stderr == b"*** Please fix your cluster problems before resharding\n"
    assert "How many" not in r.stdout.decode()


@pytest.mark.parametrize("target_value, options, ok", [
    ("same", [], True),   # equal values: replaced after the check
    ("other", [], False),  # different values: refused, keys listed
    ("other", ["--cluster-replace"], True),
])
def test_reshard_over_existing_target_keys(home, three, target_value, options, ok):
    masters, clients, ids = three
    slot = 0  # the first slot the reshard takes from the first master
    keys = keys_in_slot(slot, 2)
    for k in keys:
        assert clients[0].execute("SET", k, "same") == "OK"
    assert on_non_owner(clients[1], slot, ids[0], "SET", keys[1], target_value) == "OK"
    r = cluster_cli(home, "reshard", addr(masters[0]), "--cluster-from", ids[0], "--cluster-to", ids[1],
                    "--cluster-slots", 1, "--cluster-yes", *options)
    out = r.stdout.decode()
    assert r.returncode == (0 if ok else 1), out
    assert "\n*** Target key exists\n" in out
    assert ("*** Checking key values on both nodes...\n" in out) == ("--cluster-replace" not in options)
    if ok:
        assert "*** Replacing target keys...\n" in out
        assert clients[0].execute("CLUSTER", "COUNTKEYSINSLOT", slot) == 0
        assert [text(clients[1].execute("GET", k)) for k in keys] == ["same", "same"]
        wait_for(lambda: owners(clients[2])[slot] == masters[1].port, "the new owner known")
    else:
        assert ("*** Found 1 key(s) in both source node and target node having different values.\n"
                "    Source node: %s\n    Target node: %s\n    Keys(s):\n    - %s\n"
                % (addr(masters[0]), addr(masters[1]), keys[1])) in out
        assert "Replacing" not in out
        assert text(clients[0].execute("GET", keys[1])) == "same"


# ---- rebalance -----------------------------------------------------------------------------

@pytest.mark.parametrize("options", [[], ["--cluster-weight", "x=1"]])
def test_rebalance_equal_weights_need_nothing(home, three, options):
    masters, clients, ids = three
    if options:
        options = ["--cluster-weight", ids[1][:6].upper() + "=1"]  # a prefix, in any case
    r = cluster_cli(home, "rebalance", addr(masters[0]), *options)
    assert r.returncode == 0, r.stdout
    assert r.stdout.endswith(b"*** No rebalancing needed! All nodes are within the 2.00% threshold.\n")


@pytest.mark.parametrize("weights, stdout, exact", [
    (["zzz=1"], b"*** No such master node zzz\n", True),
    (["0=0", "1=0", "2=0"], b"[OK] All 16384 slots covered.\n"
                            b"*** No master has a weight above 0: nothing to rebalance.\n", False),
])
def test_rebalance_refusals(home, three, weights, stdout, exact):
    masters, clients, ids = three
    weights = [ids[int(w[0])] + w[1:] if w[0].isdigit() else w for w in weights]
    r = cluster_cli(home, "rebalance", addr(masters[0]), "--cluster-weight", *weights)
    assert r.returncode == 1
    assert r.stdout == stdout if exact else r.stdout.endswith(stdout), r.stdout


def test_rebalance_weight_zero_simulated_then_done(home, three):
    masters, clients, ids = three
    before = slot_counts(clients[0])
    weight = ["--cluster-weight", ids[0][:10] + "=0"]
    # A small change stays within a large threshold; a threshold of 0 never asks for a move.
    for threshold in ("0", "2000"):
        r = cluster_cli(home, "rebalance", addr(masters[0]), *weight, "--cluster-threshold", threshold)
        assert r.returncode == 0 and b"No rebalancing needed" in r.stdout, r.stdout

    r = cluster_cli(home, "rebalance", addr(masters[0]), *weight, "--cluster-simulate", "--verbose")
    out = r.stdout.decode()
    assert r.returncode == 0, out
    assert ">>> Rebalancing across 3 nodes. Total weight = 2.00\n" in out
    assert "%s balance is -2731 slots\n%s balance is -2730 slots\n%s balance is 5461 slots\n" % (
        addr(masters[1]), addr(masters[2]), addr(masters[0])) in out
    assert "Moving 2731 slots from %s to %s\n%s\n" % (addr(masters[0]), addr(masters[1]), "#" * 2731) in out
    assert "Moving 2730 slots from %s to %s\n%s\n" % (addr(masters[0]), addr(masters[2]), "#" * 2730) in out
    assert slot_counts(clients[0]) == before

    r = cluster_cli(home, "rebalance", addr(masters[0]), *weight)
    assert r.returncode == 0, r.stdout + r.stderr
    wait_counts(masters, {ids[0]: 0, ids[1]: 5461 + 2731, ids[2]: 5462 + 2730})
    check_passes(home, masters[1])


def test_rebalance_fills_an_empty_master(home, start_server, three):
    masters, clients, ids = three
    new = empty_nodes(start_server, 1)[0]
    assert cluster_cli(home, "add-node", addr(new), addr(masters[0])).returncode == 0
    everyone = masters + [new]
    new_id = myid(new)
    wait_for(lambda: all(new_id in slot_counts(s.client()) for s in everyone), "the new master known")
    wait_state(new.client(), "ok")
    keys = ["k%d" % i for i in range(200)]
    cc = ClusterClient(masters[0].port)
    for k in keys:
        assert cc.execute("SET", k, "v" + k) == "OK"
    cc.close()
    # Without the option the empty master takes no part.
    r = cluster_cli(home, "rebalance", addr(masters[0]))
    assert r.returncode == 0 and b"No rebalancing needed" in r.stdout, r.stdout
    r = cluster_cli(home, "rebalance", addr(masters[0]), "--cluster-use-empty-masters")
    out = r.stdout.decode()
    assert r.returncode == 0, out + r.stderr.decode()
    assert ">>> Rebalancing across 4 nodes. Total weight = 4.00\n" in out
    wait_counts(everyone, {ids[0]: 4096, ids[1]: 4096, ids[2]: 4096, new_id: 4096})
    cc = ClusterClient(new.port)
    assert [text(cc.execute("GET", k)) for k in keys] == ["v" + k for k in keys]
    assert cc.met["ASK"] == 0
    cc.close()
    check_passes(home, new)


# ---- import --------------------------------------------------------------------------------

def source_keys():
    # Braces with text pick the slot; empty braces leave the whole key to it.
    return ["plain%d" % i for i in range(30)] + ["{user1}a", "{user1}b", "{}x", "x{}y"]


def test_import_puts_keys_on_their_owners(home, start_server, three):
    masters, clients, ids = three
    src = start_server()
    sc = src.client()
    for k in source_keys():
        assert sc.execute("SET", k, "v-" + k) == "OK"
    r = cluster_cli(home, "import", addr(masters[0]), "--cluster-from", addr(src), "--cluster-copy")
    out = r.stdout.decode()
    assert r.returncode == 0, out + r.stderr.decode()
    assert out.startswith(">>> Importing data from %s to cluster %s\n" % (addr(src), addr(masters[0])))
    assert "*** Importing 34 keys from DB 0\n" in out
    slot_owner = owners(clients[0])
    by_port = {m.port: m.client() for m in masters}
    for k in source_keys():
        assert "Migrating %s to 127.0.0.1:%d: OK\n" % (k, slot_owner[key_slot(k)]) in out
        assert text(by_port[slot_owner[key_slot(k)]].execute("GET", k)) == "v-" + k
    assert sum(c.execute("DBSIZE") for c in clients) == 34
    assert sc.execute("DBSIZE") == 34  # copied, not moved

    # Keys already there: refused without --cluster-replace; moved with it.
    assert sc.execute("SET", "plain0", "new") == "OK"
    r = cluster_cli(home, "import", addr(masters[0]), "--cluster-from", addr(src))
    assert r.returncode == 1
    assert r.stdout.decode().endswith("Source %s replied with error:\nERR Target instance replied with error: "
                                      "BUSYKEY Target key name already exists.\n" % addr(src))
    r = cluster_cli(home, "import", addr(masters[0]), "--cluster-from", addr(src), "--cluster-replace")
    assert r.returncode == 0, r.stdout
    assert sc.execute("DBSIZE") == 0
    assert text(by_port[slot_owner[key_slot("plain0")]].execute("GET", "plain0")) == "new"


def test_import_from_a_source_with_a_password(home, start_server, three):
    masters, clients, ids = three
    src = start_server(requirepass="s3cret")
    sc = src.client()
    assert sc.execute("AUTH", "s3cret") == "OK"
    assert sc.execute("SET", "guarded", "yes") == "OK"
    r = cluster_cli(home, "import", addr(masters[0]), "--cluster-from", addr(src))
    assert r.returncode == 1
    assert "Source %s replied with error:\nNOAUTH" % addr(src) in r.stdout.decode()
    r = cluster_cli(home, "import", addr(masters[0]), "--cluster-from", addr(src), "--cluster-from-pass", "wrong")
    assert r.returncode == 1 and r.stderr.endswith(b"\nAUTH failed: WRONGPASS invalid username-password pair or user "
                                                   b"is disabled.\n")
    r = cluster_cli(home, "import", addr(masters[0]), "--cluster-from", addr(src), "--cluster-from-pass", "s3cret")
    assert r.returncode == 0, r.stdout + r.stderr
    cc = ClusterClient(masters[0].port)
    assert text(cc.execute("GET", "guarded")) == "yes"
    cc.close()


class FakeSource:
    """A server that answers INFO without a cluster_enabled field and anything else with an
    error: no real server lacks the field."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(1)
        self.port = self.sock.getsockname()[1]
        self.sent = []
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        conn, _ = self.sock.accept()
        f = conn.makefile("rb")
        while True:
            line = f.readline()
            if not line:
                break
            words = []
            for _ in range(int(line[1:])):
                n = int(f.readline()[1:])
                words.append(f.read(n + 2)[:-2])
            self.sent.append(words[0].upper())
            if words[0].upper() == b"INFO":
                body = b"# Server\r\nversion:1\r\n"
                conn.sendall(b"$%d\r\n%s\r\n" % (len(body), body))
            else:
                conn.sendall(b"-ERR not here\r\n")
        conn.close()


def test_import_refuses_cluster_and_unknown_sources(home, start_server, three):
    masters, clients, ids = three
    other = start_node(start_server)
    r = cluster_cli(home, "import", addr(masters[0]), "--cluster-from", addr(other))
    assert r.returncode == 1
    assert r.stdout.endswith(b"[ERR] The source node should not be a cluster node.\n")
    fake = FakeSource()
    r = cluster_cli(home, "import", addr(masters[0]), "--cluster-from", "127.0.0.1:%d" % fake.port)
    assert r.returncode == 1
    assert r.stdout.endswith(b"[ERR] The source node does not report cluster_enabled in its INFO.\n")
    assert fake.sent == [b"INFO"]
    for args, err in [([], b"[ERR] Option '--cluster-from' is required for subcommand 'import'.\n"),
                      (["--cluster-from", "127.0.0.1"], b"[ERR] Invalid --cluster-from host. You need to pass a "
                                                         b"valid address (ie. 120.0.0.1:7000).\n")]:
        r = cluster_cli(home, "import", addr(masters[0]), *args)
        assert (r.returncode, r.stderr) == (1, err)


# ---- backup --------------------------------------------------------------------------------

def test_backup_writes_the_layout_and_loadable_snapshots(home, start_server, three, tmp_path):
    masters, clients, ids = three
    cc = ClusterClient(masters[0].port)
    for i in range(100):
        assert cc.execute("SET", "b%d" % i, "v%d" % i) == "OK"
    cc.close()
    out_dir = tmp_path / "backup"
    out_dir.mkdir()
    r = cluster_cli(home, "backup", addr(masters[1]), str(out_dir))
    out = r.stdout.decode()
    assert r.returncode == 0, out + r.stderr.decode()
    for m in masters:
        assert ">>> Node %s -> Saving QDB...\n" % addr(m) in out
    assert out.endswith("Saving cluster configuration to: %s/nodes.json\n[OK] Backup created into: %s\n"
                        % (out_dir, out_dir))
    nodes = json.loads((out_dir / "nodes.json").read_text())
    assert sorted(n["name"] for n in nodes) == sorted(ids)
    first = next(n for n in nodes if n["name"] == ids[0])
    assert first == {"name": ids[0], "host": "127.0.0.1", "port": masters[0].port, "replicate": None,
                     "slots": [[0, 5460]], "slots_count": 5461, "flags": "master",
                     "current_epoch": first["current_epoch"]}
    files = sorted(os.listdir(out_dir))
    assert files == sorted(["nodes.json"] + ["quarv-node-127.0.0.1-%d-%s.qdb" % (m.port, i)
                                             for m, i in zip(masters, ids)])
    for m, i in zip(masters, ids):
        name = "quarv-node-127.0.0.1-%d-%s.qdb" % (m.port, i)
        checked = subprocess.run([os.path.join(os.path.dirname(server_binary()), "tamzo-check-qdb"), str(out_dir / name)],
                                 capture_output=True, timeout=60 * TIME_SCALE)
        assert checked.returncode == 0 and b"QDB looks OK" in checked.stdout, checked.stdout
        loaded = start_server(dir=str(out_dir), dbfilename=name, save="")
        assert loaded.client().execute("DEBUG", "DIGEST") == m.client().execute("DEBUG", "DIGEST"), name
        assert loaded.client().execute("DBSIZE") == m.client().execute("DBSIZE")


def test_backup_of_a_cluster_with_an_open_slot(home, three, tmp_path):
    masters, clients, ids = three
    assert clients[0].execute("CLUSTER", "SETSLOT", 7, "MIGRATING", ids[2]) == "OK"
    r = cluster_cli(home, "backup", addr(masters[0]), str(tmp_path) + "/")
    out = r.stdout.decode()
    assert r.returncode == 0, out + r.stderr.decode()
    assert ("*** Cluster seems to have some problems, please be aware of it if you're going to restore this "
            "backup.\n[OK] Backup created into: %s/\n" % tmp_path) in out
    nodes = json.loads((tmp_path / "nodes.json").read_text())
    assert [n["cluster_errors"] for n in nodes] == [1, 1, 1]
    by_name = {n["name"]: n for n in nodes}
    assert by_name[ids[0]]["migrating"] == {"7": ids[2]}
    assert "migrating" not in by_name[ids[1]] and "importing" not in by_name[ids[2]]
    assert len([f for f in os.listdir(tmp_path) if f.endswith(".qdb")]) == 3
