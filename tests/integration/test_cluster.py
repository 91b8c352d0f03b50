"""Cluster mode as a client sees one node: the CLUSTER command, routing by hash slot with its
redirections, the nodes file across restarts, start-up refusals, and the hash-slot key index.

Views with other nodes here come from nodes files written before start-up; nodes that meet
over the bus are test_cluster_bus.py's."""

import os
import signal
import subprocess

import pytest

from clusternodes import (cluster_info, cluster_port, crc16, kill_node, node_file, restart_node, start_node,
                          two_masters, wait_state)
from conftest import ReplyError, server_binary, wait_for
from replpeer import info_field

OTHER = "b" * 40
ALL_SLOTS = range(16384)


def node(start_server, threads, **directives):
    return start_node(start_server, server_threads=threads, **directives)


def add_all_slots(c):
    assert c.execute("CLUSTER", "ADDSLOTS", *ALL_SLOTS) == "OK"


def error_of(c, *args):
    with pytest.raises(ReplyError) as e:
        c.execute(*args)
    return e.value.message


def keyslot(c, key):
    return c.execute("CLUSTER", "KEYSLOT", key)


def restart(srv):
    srv.stop()
    srv.returncode = None
    srv.died_on_its_own = False
    return srv.start()


def two_master_file(myname, myport, otherport, mine="0-8191", others="8192-16383", epoch_mine=1, epoch_other=2):
    return ("%s 127.0.0.1:%d@%d myself,master - 0 0 %d connected %s\n"
            "%s 127.0.0.1:%d@%d master - 0 0 %d connected %s\n"
            "vars currentEpoch %d lastVoteEpoch 0\n"
            % (myname, myport, myport + 10000, epoch_mine, mine,
               OTHER, otherport, otherport + 10000, epoch_other, others, max(epoch_mine, epoch_other)))


def start_with_file(start_server, threads, text, port=None, **directives):
    """A node whose nodes file holds text (PORT standing for its port, BUSPORT for its bus
    port) before it starts."""
    port = port if port is not None else cluster_port()
    # The other nodes these files name never run: a long node timeout keeps them from being
    # found failing, and the cluster down, while the test runs.
    directives.setdefault("cluster_node_timeout", 3600000)
    srv = node(start_server, threads, port=port, **directives)
    # The first start wrote a fresh identity: replace the file and start again.
    srv.stop()
    with open(node_file(srv), "w") as f:
        f.write(text.replace("BUSPORT", str(port + 10000)).replace("PORT", str(port)))
    srv.returncode = None
    return srv.start()


def run_server(tmp_path, *args, config=None):
    cmd = [server_binary()]
    if config is not None:
        conf = tmp_path / "tamzo.conf"
        conf.write_text(config)
        cmd.append(str(conf))
    cmd += ["--port", str(cluster_port()), "--bind", "127.0.0.1", "--dir", str(tmp_path), *args]
    return subprocess.run(cmd, cwd=tmp_path, stdin=subprocess.DEVNULL, capture_output=True, timeout=60)


# ---- One node ----

def test_one_node_owning_every_slot_reaches_ok_and_serves(start_server, threads):
    srv = node(start_server, threads)
    c = srv.client()
    info = cluster_info(c)
    assert (info["cluster_state"], info["cluster_known_nodes"]) == ("fail", "1")
    wait_for(lambda: cluster_info(c)["cluster_size"] == "0", "the size recounted")
    assert error_of(c, "SET", "k", "v") == "CLUSTERDOWN Hash slot not served"
    add_all_slots(c)
    wait_state(c, "ok")
    info = cluster_info(c)
    assert (info["cluster_slots_assigned"], info["cluster_slots_ok"], info["cluster_size"]) == ("16384", "16384", "1")
    assert c.execute("SET", "k", "v") == "OK"
    assert c.execute("GET", "k") == b"v"
    assert c.execute("INFO", "cluster").decode().find("cluster_enabled:1") != -1


def test_a_cluster_command_takes_effect_before_its_reply_on_every_thread(start_server):
    """With min-clients-per-thread 1 each connection has a server thread of its own: the state
    and the nodes file a slot change leaves must be in force when its reply arrives, whichever
    thread ran it."""
    srv = node(start_server, 4, min_clients_per_thread=1)
    clients = [srv.client() for _ in range(4)]
    add_all_slots(clients[0])
    wait_state(clients[0], "ok")

    def my_slots():
        with open(node_file(srv)) as f:
            return next(line for line in f if "myself" in line).split()[8:]

    for _ in range(25):
        for c in clients:
            assert c.execute("CLUSTER", "DELSLOTS", 0) == "OK"
            assert my_slots() == ["1-16383"]
            assert error_of(c, "GET", "a") == "CLUSTERDOWN The cluster is down"
            assert c.execute("CLUSTER", "ADDSLOTS", 0) == "OK"
            assert my_slots() == ["0-16383"]
            assert c.execute("GET", "a") is None


def test_nodes_myid_and_slots_describe_this_node(start_server, threads):
    srv = node(start_server, threads)
    c = srv.client()
    myid = c.execute("CLUSTER", "MYID").decode()
    assert len(myid) == 40 and all(ch in "0123456789abcdef" for ch in myid)
    assert c.execute("CLUSTER", "ADDSLOTS", 0, 1, 2, 5, 100) == "OK"
    nodes = c.execute("CLUSTER", "NODES").decode()
    assert nodes == ("%s :%d@%d myself,master - 0 0 0 connected 0-2 5 100\n"
                     % (myid, srv.port, srv.port + 10000))
    slots = c.execute("CLUSTER", "SLOTS")
    entry = lambda a, b: [a, b, [b"", srv.port, myid.encode()]]
    assert slots == [entry(0, 2), entry(5, 5), entry(100, 100)]


@pytest.mark.parametrize("key, hashed", [
    ("123456789", "123456789"),
    ("{user1000}.following", "user1000"),
    ("{user1000}.followers", "user1000"),
    ("foo{{bar}}zap", "{bar"),
    ("foo{}{bar}", "foo{}{bar}"),
    ("{}x", "{}x"),
    ("", ""),
])
def test_keyslot_hashes_the_tag(start_server, key, hashed):
    c = node(start_server, 1).client()
    assert keyslot(c, key) == crc16(hashed.encode()) & 0x3FFF
    assert keyslot(c, "123456789") == 12739


@pytest.mark.parametrize("args, message", [
    (["CLUSTER", "ADDSLOTS", 1, 2, 2], "ERR Slot 2 specified multiple times"),
    (["CLUSTER", "ADDSLOTS", 16384], "ERR Invalid or out of range slot"),
    (["CLUSTER", "ADDSLOTS", "x"], "ERR Invalid or out of range slot"),
    (["CLUSTER", "DELSLOTS", 7], "ERR Slot 7 is already unassigned"),
    (["CLUSTER", "COUNTKEYSINSLOT", "x"], "ERR value is not an integer or out of range"),
    (["CLUSTER", "COUNTKEYSINSLOT", 16384], "ERR Invalid slot"),
    (["CLUSTER", "GETKEYSINSLOT", 1, -1], "ERR Invalid slot or number of keys"),
    (["CLUSTER", "GETKEYSINSLOT", 1, "x"], "ERR value is not an integer or out of range"),
    (["CLUSTER", "FORGET", "c" * 40], "ERR Unknown node " + "c" * 40),
    (["CLUSTER", "COUNT-FAILURE-REPORTS", "nosuch"], "ERR Unknown node nosuch"),
    (["CLUSTER", "REPLICAS", "nosuch"], "ERR Unknown node nosuch"),
    (["CLUSTER", "REPLICATE", "nosuch"], "ERR Unknown node nosuch"),
    (["CLUSTER", "SETSLOT", 5, "MIGRATING", "c" * 40], "ERR I'm not the owner of hash slot 5"),
    (["CLUSTER", "SETSLOT", 5, "IMPORTING", "c" * 40], "ERR I don't know about node " + "c" * 40),
    (["CLUSTER", "SETSLOT", 5, "NODE", "c" * 40], "ERR Unknown node " + "c" * 40),
    (["CLUSTER", "SETSLOT", 5, "BOGUS"], "ERR Invalid CLUSTER SETSLOT action or number of arguments. "
                                         "Try CLUSTER HELP"),
    (["CLUSTER", "SETSLOT", 99999, "STABLE"], "ERR Invalid or out of range slot"),
    (["CLUSTER", "SET-CONFIG-EPOCH", -1], "ERR Invalid config epoch specified: -1"),
    (["CLUSTER", "RESET", "MEDIUM"], "ERR syntax error"),
    (["CLUSTER", "MEET", "127.0.0.1", "seven"], "ERR Invalid TCP base port specified: seven"),
    (["CLUSTER", "MEET", "127.0.0.1", 7000, "bus"], "ERR Invalid TCP bus port specified: bus"),
    (["CLUSTER", "MEET", "nohost", 7000], "ERR Invalid node address specified: nohost:7000"),
    (["CLUSTER", "MEET", "127.0.0.1", 70000], "ERR Invalid node address specified: 127.0.0.1:70000"),
    (["CLUSTER", "FAILOVER"], "ERR You should send CLUSTER FAILOVER to a replica"),
    (["CLUSTER", "NOSUCH"], None),
    (["CLUSTER", "MYID", "extra"], None),
])
def test_cluster_refusals_change_nothing(start_server, args, message):
    c = node(start_server, 1).client()
    before = c.execute("CLUSTER", "NODES")
    text = error_of(c, *args)
    if message is None:
        assert text.startswith("ERR Unknown subcommand or wrong number of arguments for '%s'" % args[1])
    else:
        assert text == message
    assert c.execute("CLUSTER", "NODES") == before


def test_refusals_that_depend_on_the_node(start_server):
    srv = node(start_server, 1, cluster_require_full_coverage=False)
    c = srv.client()
    myid = c.execute("CLUSTER", "MYID").decode()
    assert error_of(c, "CLUSTER", "FORGET", myid) == "ERR I tried hard but I can't forget myself..."
    assert error_of(c, "CLUSTER", "REPLICATE", myid) == "ERR Can't replicate myself"
    assert c.execute("CLUSTER", "ADDSLOTS", 5) == "OK"
    assert error_of(c, "CLUSTER", "ADDSLOTS", 5) == "ERR Slot 5 is already busy"
    assert error_of(c, "CLUSTER", "SETSLOT", 5, "IMPORTING", myid) == "ERR I'm already the owner of hash slot 5"
    wait_state(c, "ok")
    key = next(k for k in ("k%d" % i for i in range(100000)) if keyslot(c, k) == 5)
    c.execute("DEBUG", "SET-ACTIVE-EXPIRE", 0)
    assert c.execute("SET", key, "v") == "OK"
    assert error_of(c, "CLUSTER", "FLUSHSLOTS") == "ERR DB must be empty to perform CLUSTER FLUSHSLOTS."
    assert error_of(c, "CLUSTER", "RESET") == "ERR CLUSTER RESET can't be called with master nodes containing keys"
    assert c.execute("CLUSTER", "SET-CONFIG-EPOCH", 3) == "OK"
    assert error_of(c, "CLUSTER", "SET-CONFIG-EPOCH", 4) == "ERR Node config epoch is already non-zero"
    assert cluster_info(c)["cluster_current_epoch"] == "3"
    assert c.execute("CLUSTER", "BUMPEPOCH") == "STILL 3"


def test_epochs_slots_and_reset(start_server, threads):
    srv = node(start_server, threads)
    c = srv.client()
    myid = c.execute("CLUSTER", "MYID").decode()
    assert c.execute("CLUSTER", "ADDSLOTS", 1, 2, 3) == "OK"
    assert c.execute("CLUSTER", "DELSLOTS", 2) == "OK"
    assert c.execute("CLUSTER", "SETSLOT", 3, "MIGRATING", myid) == "OK"
    assert c.execute("CLUSTER", "SETSLOT", 9, "IMPORTING", myid) == "OK"
    line = c.execute("CLUSTER", "NODES").decode()
    assert line.endswith(" connected 1 3 [3->-%s] [9-<-%s]\n" % (myid, myid))
    assert c.execute("CLUSTER", "SETSLOT", 3, "STABLE") == "OK"
    # Taking over a slot being imported raises the epoch and ends the import.
    assert c.execute("CLUSTER", "SETSLOT", 9, "NODE", myid) == "OK"
    assert c.execute("CLUSTER", "NODES").decode().endswith(" 1 connected 1 3 9\n")
    assert c.execute("CLUSTER", "BUMPEPOCH") == "STILL 1"
    assert c.execute("CLUSTER", "FLUSHSLOTS") == "OK"
    assert cluster_info(c)["cluster_slots_assigned"] == "0"
    assert c.execute("CLUSTER", "RESET", "SOFT") == "OK"
    assert c.execute("CLUSTER", "MYID").decode() == myid
    assert c.execute("CLUSTER", "RESET", "HARD") == "OK"
    assert c.execute("CLUSTER", "MYID").decode() != myid
    info = cluster_info(c)
    assert (info["cluster_current_epoch"], info["cluster_my_epoch"]) == ("0", "0")
    assert c.execute("CLUSTER", "BUMPEPOCH") == "BUMPED 1"


def test_help_lists_every_subcommand(start_server):
    c = node(start_server, 1).client()
    lines = [str(line) for line in c.execute("CLUSTER", "HELP")]
    subcommands = [line.split()[0] for line in lines if not line.startswith(" ")]
    # Framed by the generic first line and the closing HELP entry.
    assert subcommands[1:-1] == ["ADDSLOTS", "BUMPEPOCH", "COUNT-FAILURE-REPORTS", "COUNTKEYSINSLOT", "DELSLOTS",
                                 "FAILOVER", "FORGET", "GETKEYSINSLOT", "FLUSHSLOTS", "INFO", "KEYSLOT", "MEET",
                                 "MYID", "NODES", "REPLICATE", "RESET", "SET-CONFIG-EPOCH", "SETSLOT", "REPLICAS",
                                 "SAVECONFIG", "SLOTS"]


def test_commands_refused_outside_cluster_mode(start_server):
    c = start_server().client()
    for args in (["CLUSTER", "INFO"], ["ASKING"], ["READONLY"]):
        assert error_of(c, *args) == "ERR This instance has cluster support disabled"
    assert c.execute("READWRITE") == "OK"


# ---- Routing ----

def test_moved_crossslot_and_transactions(start_server, threads):
    srv = start_with_file(start_server, threads, two_master_file("a" * 40, 0, 7001).replace(":0@10000", ":PORT@BUSPORT"))
    c = srv.client()
    wait_state(c, "ok")
    assert keyslot(c, "foo") == 12182 and keyslot(c, "bar") == 5061
    assert error_of(c, "GET", "foo") == "MOVED 12182 127.0.0.1:7001"
    assert c.execute("SET", "bar", "1") == "OK"
    # Different slots are refused even when this node owns both.
    assert error_of(c, "MGET", "bar", "x") == "CROSSSLOT Keys in request don't hash to the same slot"
    assert c.execute("MGET", "{bar}a", "{bar}b") == [None, None]
    c.execute("MULTI")
    assert c.execute("SET", "bar", "2") == "QUEUED"
    assert error_of(c, "SET", "foo", "2") == "MOVED 12182 127.0.0.1:7001"
    assert error_of(c, "EXEC").startswith("EXECABORT")
    assert c.execute("GET", "bar") == b"1"
    # Commands without keys are served whatever the slots.
    assert c.execute("PING") == "PONG"


def test_ask_tryagain_and_asking(start_server, threads):
    srv = start_with_file(start_server, threads, two_master_file("a" * 40, 0, 7001).replace(":0@10000", ":PORT@BUSPORT"))
    c = srv.client()
    wait_state(c, "ok")
    assert c.execute("SET", "{bar}here", "1") == "OK"
    assert c.execute("CLUSTER", "SETSLOT", 5061, "MIGRATING", OTHER) == "OK"
    # A key still here is served; a missing one, alone or with a present one, is asked for there.
    assert c.execute("GET", "{bar}here") == b"1"
    assert error_of(c, "GET", "{bar}gone") == "ASK 5061 127.0.0.1:7001"
    assert error_of(c, "MGET", "{bar}here", "{bar}gone") == "ASK 5061 127.0.0.1:7001"

    assert c.execute("CLUSTER", "SETSLOT", 12182, "IMPORTING", OTHER) == "OK"
    assert error_of(c, "GET", "foo") == "MOVED 12182 127.0.0.1:7001"
    assert c.execute("ASKING") == "OK"
    assert c.execute("SET", "{foo}a", "1") == "OK"
    # ASKING lasts one command.
    assert error_of(c, "GET", "{foo}a") == "MOVED 12182 127.0.0.1:7001"
    c.execute("ASKING")
    assert c.execute("GET", "{foo}a") == b"1"
    c.execute("ASKING")
    assert error_of(c, "MGET", "{foo}a", "{foo}b") == "TRYAGAIN Multiple keys request during rehashing of slot"
    c.execute("ASKING")
    assert c.execute("SET", "{foo}b", "2") == "OK"
    c.execute("ASKING")
    assert c.execute("MGET", "{foo}a", "{foo}b") == [b"1", b"2"]


def test_clusterdown_forms(start_server, threads):
    srv = start_with_file(start_server, threads, two_master_file("a" * 40, 0, 7001).replace(":0@10000", ":PORT@BUSPORT"),
                          cluster_allow_reads_when_down=True)
    c = srv.client()
    wait_state(c, "ok")
    assert c.execute("SET", "bar", "1") == "OK"
    assert c.execute("CLUSTER", "DELSLOTS", 0) == "OK"
    wait_state(c, "fail")
    assert c.execute("GET", "bar") == b"1"
    assert error_of(c, "SET", "bar", "2") == "CLUSTERDOWN The cluster is down and only accepts read commands"
    c.execute("CONFIG", "SET", "cluster-allow-reads-when-down", "no")
    assert error_of(c, "GET", "bar") == "CLUSTERDOWN The cluster is down"


def test_unserved_slot_without_full_coverage(start_server):
    srv = node(start_server, 1, cluster_require_full_coverage=False)
    c = srv.client()
    assert c.execute("CLUSTER", "ADDSLOTS", 5061) == "OK"
    wait_state(c, "ok")
    assert c.execute("SET", "bar", "1") == "OK"
    assert error_of(c, "GET", "foo") == "CLUSTERDOWN Hash slot not served"


def test_readonly_replica_serves_reads_of_its_master(start_server, threads):
    text = ("%s 127.0.0.1:PORT@BUSPORT myself,slave %s 0 0 0 connected\n"
            "%s 127.0.0.1:7001@17001 master - 0 0 2 connected 0-16383\n"
            "vars currentEpoch 2 lastVoteEpoch 0\n" % ("a" * 40, OTHER, OTHER))
    srv = start_with_file(start_server, threads, text)
    c = srv.client()
    wait_state(c, "ok")
    assert error_of(c, "GET", "foo") == "MOVED 12182 127.0.0.1:7001"
    assert c.execute("READONLY") == "OK"
    assert c.execute("GET", "foo") is None
    assert error_of(c, "SET", "foo", "1") == "MOVED 12182 127.0.0.1:7001"
    assert c.execute("READWRITE") == "OK"
    assert error_of(c, "GET", "foo") == "MOVED 12182 127.0.0.1:7001"
    replicas = c.execute("CLUSTER", "REPLICAS", OTHER)
    assert len(replicas) == 1 and replicas[0].decode().startswith("a" * 40 + " ")
    assert error_of(c, "CLUSTER", "FORGET", OTHER) == "ERR Can't forget my master!"
    assert error_of(c, "CLUSTER", "SETSLOT", 1, "STABLE") == "ERR Please use SETSLOT only with masters."
    assert error_of(c, "CLUSTER", "REPLICAS", "a" * 40) == "ERR The specified node is not a master"
    # The replica follows its master through replication.
    wait_for(lambda: b"master_port:7001" in c.execute("INFO", "replication"), "the master record")


def test_blocked_client_is_redirected_when_its_slot_moves(start_server, threads):
    srv = start_with_file(start_server, threads, two_master_file("a" * 40, 0, 7001).replace(":0@10000", ":PORT@BUSPORT"))
    c = srv.client()
    wait_state(c, "ok")
    blocked = srv.client()
    blocked.send_command("BLPOP", "bar", 0)
    wait_for(lambda: b"blocked_clients:1" in c.execute("INFO", "clients"), "the client to block")
    assert c.execute("CLUSTER", "SETSLOT", 5061, "NODE", OTHER) == "OK"
    reply = blocked.read_response()
    assert isinstance(reply, ReplyError) and reply.message == "MOVED 5061 127.0.0.1:7001"


def test_a_slot_moves_between_two_nodes_with_migrate(start_server, threads):
    na, nb, a, b = two_masters(start_server, server_threads=threads)
    pa, pb = na.port, nb.port
    ca, cb = na.client(), nb.client()
    keys = ["{bar}%d" % i for i in range(5)]
    for k in keys:
        ca.execute("SET", k, k)
    assert cb.execute("CLUSTER", "SETSLOT", 5061, "IMPORTING", a) == "OK"
    assert ca.execute("CLUSTER", "SETSLOT", 5061, "MIGRATING", b) == "OK"
    listed = ca.execute("CLUSTER", "GETKEYSINSLOT", 5061, 100)
    assert sorted(listed) == sorted(k.encode() for k in keys)
    assert ca.execute("MIGRATE", "127.0.0.1", pb, "", 0, 5000, "KEYS", *listed[:2]) == "OK"
    # Half-way: moved keys are asked for on the target, which serves them only after ASKING.
    assert error_of(ca, "GET", listed[0]) == "ASK 5061 127.0.0.1:%d" % pb
    assert ca.execute("GET", listed[2]) == listed[2]
    assert error_of(cb, "GET", listed[0]) == "MOVED 5061 127.0.0.1:%d" % pa
    cb.execute("ASKING")
    assert cb.execute("GET", listed[0]) == listed[0]
    assert error_of(ca, "CLUSTER", "SETSLOT", 5061, "NODE", b) == \
        "ERR Can't assign hashslot 5061 to a different node while I still hold keys for this hash slot."
    assert ca.execute("MIGRATE", "127.0.0.1", pb, "", 0, 5000, "KEYS", *listed[2:]) == "OK"
    assert error_of(ca, "CLUSTER", "SETSLOT", 5061, "NODE", "c" * 40) == "ERR Unknown node " + "c" * 40
    assert cb.execute("CLUSTER", "SETSLOT", 5061, "NODE", b) == "OK"
    assert ca.execute("CLUSTER", "SETSLOT", 5061, "NODE", b) == "OK"
    assert (ca.execute("CLUSTER", "COUNTKEYSINSLOT", 5061), cb.execute("CLUSTER", "COUNTKEYSINSLOT", 5061)) == (0, 5)
    assert error_of(ca, "GET", keys[0]) == "MOVED 5061 127.0.0.1:%d" % pb
    assert [cb.execute("GET", k) for k in keys] == [k.encode() for k in keys]


def test_blocked_client_is_told_when_the_cluster_goes_down(start_server):
    srv = node(start_server, 1)
    c = srv.client()
    add_all_slots(c)
    wait_state(c, "ok")
    blocked = srv.client()
    blocked.send_command("BLPOP", "bar", 0)
    wait_for(lambda: b"blocked_clients:1" in c.execute("INFO", "clients"), "the client to block")
    assert c.execute("CLUSTER", "DELSLOTS", 0) == "OK"
    reply = blocked.read_response()
    assert isinstance(reply, ReplyError) and reply.message == "CLUSTERDOWN The cluster is down"


def test_forget_blacklists_and_count_failure_reports(start_server):
    srv = start_with_file(start_server, 1, two_master_file("a" * 40, 0, 7001).replace(":0@10000", ":PORT@BUSPORT"))
    c = srv.client()
    assert c.execute("CLUSTER", "COUNT-FAILURE-REPORTS", OTHER) == 0
    assert cluster_info(c)["cluster_known_nodes"] == "2"
    assert c.execute("CLUSTER", "FORGET", OTHER) == "OK"
    assert cluster_info(c)["cluster_known_nodes"] == "1"
    assert cluster_info(c)["cluster_slots_assigned"] == "8192"
    assert error_of(c, "CLUSTER", "FORGET", OTHER) == "ERR Unknown node " + OTHER


# ---- The nodes file ----

def test_nodes_file_keeps_identity_epochs_and_slots_across_a_restart(start_server, threads):
    srv = node(start_server, threads)
    c = srv.client()
    myid = c.execute("CLUSTER", "MYID")
    assert c.execute("CLUSTER", "ADDSLOTS", *range(0, 50), 60, 16383) == "OK"
    assert c.execute("CLUSTER", "SETSLOT", 70, "IMPORTING", myid) == "OK"
    assert c.execute("CLUSTER", "BUMPEPOCH") == "BUMPED 1"
    nodes = c.execute("CLUSTER", "NODES")
    wait_for(lambda: open(node_file(srv)).read().startswith(nodes.decode()), "the nodes file saved")
    restart(srv)
    c = srv.client()
    assert c.execute("CLUSTER", "MYID") == myid
    assert c.execute("CLUSTER", "NODES") == nodes
    assert cluster_info(c)["cluster_current_epoch"] == "1"
    assert open(node_file(srv)).read() == nodes.decode() + "vars currentEpoch 1 lastVoteEpoch 0\n"


def test_shorter_rewrite_leaves_exactly_the_new_text(start_server):
    srv = node(start_server, 1)
    c = srv.client()
    assert c.execute("CLUSTER", "ADDSLOTS", *range(0, 16384, 2)) == "OK"
    assert c.execute("CLUSTER", "SAVECONFIG") == "OK"
    long_size = os.path.getsize(node_file(srv))
    assert c.execute("CLUSTER", "FLUSHSLOTS") == "OK"
    assert c.execute("CLUSTER", "SAVECONFIG") == "OK"
    text = open(node_file(srv)).read()
    assert len(text) < long_size
    assert text == c.execute("CLUSTER", "NODES").decode() + "vars currentEpoch 0 lastVoteEpoch 0\n"


def test_second_server_on_the_same_nodes_file_refuses_to_start(start_server, tmp_path):
    srv = node(start_server, 1)
    proc = run_server(tmp_path, "--cluster-enabled", "yes", "--cluster-config-file", node_file(srv))
    assert proc.returncode == 1
    assert ("Sorry, the cluster configuration file %s is already used by a different Tamzo Cluster node."
            % node_file(srv)) in proc.stdout.decode()
    assert srv.client().execute("PING") == "PONG"


def children(pid):
    found = []
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/children" % (pid, tid)) as f:
                found += [int(x) for x in f.read().split()]
        except FileNotFoundError:
            pass
    return found


def running(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(") ", 1)[1][0] != "Z"
    except FileNotFoundError:
        return False


def test_a_save_child_holds_neither_the_ports_nor_the_nodes_file(start_server):
    srv = node(start_server, 1, save="", qdb_key_save_delay=1000000)  # the child takes 1 s per key
    c = srv.client()
    add_all_slots(c)
    wait_state(c, "ok")
    for i in range(60):
        c.execute("SET", "k%d" % i, "v")
    name = c.execute("CLUSTER", "MYID")
    c.execute("BGSAVE")
    (child,) = wait_for(lambda: children(srv.process.pid), "the save child")
    try:
        # The server dies and the child saves on: a new server takes the same client and bus
        # ports and locks the same nodes file.
        kill_node(srv)
        restart_node(srv)
        assert running(child)
        assert srv.client().execute("CLUSTER", "MYID") == name
    finally:
        os.kill(child, signal.SIGKILL)


NAME = "a" * 40
CORRUPT_FILES = {
    "only vars": "vars currentEpoch 0 lastVoteEpoch 0\n",
    "vars with an even count": NAME + " :1@2 myself,master - 0 0 0 connected\nvars currentEpoch 0 lastVoteEpoch\n",
    "slot above the range": NAME + " :1@2 myself,master - 0 0 0 connected 16384\n",
    "negative slot": NAME + " :1@2 myself,master - 0 0 0 connected -1\n",
    "range past the end": NAME + " :1@2 myself,master - 0 0 0 connected 5-16384\n",
    "slot not a number": NAME + " :1@2 myself,master - 0 0 0 connected x\n",
    "negative migration slot": NAME + " :1@2 myself,master - 0 0 0 connected [-1->-%s]\n" % OTHER,
    "migration slot above the range": NAME + " :1@2 myself,master - 0 0 0 connected [16384-<-%s]\n" % OTHER,
    "migration name too short": NAME + " :1@2 myself,master - 0 0 0 connected [5->-%s]\n" % OTHER[:39],
    "migration without a dash": NAME + " :1@2 myself,master - 0 0 0 connected [5]\n",
    "node name too short": NAME[:39] + " :1@2 myself,master - 0 0 0 connected\n",
    "master name too long": NAME + " :1@2 myself,slave %s 0 0 0 connected\n" % (OTHER + "b"),
    "its own master": NAME + " :1@2 myself,slave %s 0 0 0 connected\n" % NAME,
    "address too long": NAME + " %s:1@2 myself,master - 0 0 0 connected\n" % ("1" * 46),
    "address without a colon": NAME + " 127.0.0.1 myself,master - 0 0 0 connected\n",
    "two myself lines": NAME + " :1@2 myself,master - 0 0 0 connected\n" + OTHER + " :3@4 myself,master - 0 0 0 connected\n",
    "too few fields": NAME + " :1@2 myself,master - 0 0 0\n",
    "unbalanced quotes": NAME + " :1@2 myself,master - 0 0 0 \"connected\n",
}


@pytest.mark.parametrize("text", CORRUPT_FILES.values(), ids=CORRUPT_FILES.keys())
def test_corrupt_nodes_file_stops_start_up(tmp_path, text):
    (tmp_path / "nodes.conf").write_text(text)
    proc = run_server(tmp_path, "--cluster-enabled", "yes")
    assert proc.returncode == 1, proc.stdout.decode()[-2000:]
    assert "Unrecoverable error: corrupted cluster config file." in proc.stdout.decode()


def test_a_reversed_range_assigns_nothing_and_a_repeated_slot_stays_with_the_first(start_server):
    text = ("%s 127.0.0.1:PORT@BUSPORT myself,master - 0 0 1 connected 5-3 7\n"
            "%s 127.0.0.1:7001@17001 master - 0 0 2 connected 7-8\n"
            "vars currentEpoch 2 lastVoteEpoch 0\n" % (NAME, OTHER))
    srv = start_with_file(start_server, 1, text)
    c = srv.client()
    assert c.execute("CLUSTER", "SLOTS") == [[7, 7, [b"127.0.0.1", srv.port, NAME.encode()]],
                                             [8, 8, [b"127.0.0.1", 7001, OTHER.encode()]]]


PORT_TOO_HIGH = ("Tamzo port number too high. Cluster communication port is 10,000 port numbers higher than your "
                 "Tamzo port. Your Tamzo port number must be 55535 or less.")


@pytest.mark.parametrize("args,logged", [
    (["--multi-master", "yes", "--active-replica", "yes"], "Clusters are not compatible with multi-master"),
    (["--port", "55536"], PORT_TOO_HIGH),
], ids=["multi-master", "port above 55535"])
def test_settings_a_cluster_node_cannot_start_with(tmp_path, args, logged):
    proc = run_server(tmp_path, "--cluster-enabled", "yes", *args)
    assert proc.returncode == 1
    assert logged in proc.stdout.decode()


def test_replicaof_line_refused_in_cluster_mode(tmp_path):
    proc = run_server(tmp_path, config="cluster-enabled yes\nreplicaof 127.0.0.1 7001\n")
    assert proc.returncode == 1
    err = proc.stderr.decode()
    assert "at line 2" in err and "replicaof directive not allowed in cluster mode" in err


def test_replicaof_no_one_as_the_last_line_starts(start_server):
    srv = start_node(start_server, config_file="replicaof 127.0.0.1 7001\nreplicaof no one\n")
    assert cluster_info(srv.client())["cluster_known_nodes"] == "1"


def test_keys_outside_database_0_stop_start_up(start_server):
    srv = start_server()
    c = srv.client()
    c.execute("SELECT", 1)
    c.execute("SET", "k", "v")
    c.execute("SAVE")
    srv.stop()
    proc = subprocess.run([server_binary(), "--port", str(cluster_port()), "--bind", "127.0.0.1", "--dir", srv.dir,
                           "--cluster-enabled", "yes"], cwd=srv.dir, stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=60)
    assert proc.returncode == 1
    assert "You can't have keys in a DB different than DB 0 when in Cluster mode. Exiting." in proc.stdout.decode()


def test_loaded_keys_claim_their_unassigned_slots(start_server):
    srv = start_server()
    c = srv.client()
    c.execute("SET", "bar", "v")
    c.execute("SAVE")
    port = cluster_port()
    srv.stop()
    proc_dir = srv.dir
    srv2 = start_server(port=port, dir=proc_dir, cluster_enabled=True)
    c = srv2.client()
    assert cluster_info(c)["cluster_slots_assigned"] == "1"
    assert c.execute("CLUSTER", "COUNTKEYSINSLOT", 5061) == 1


# ---- The hash-slot key index ----

def test_slot_index_follows_the_keyspace(start_server, threads):
    srv = node(start_server, threads)
    c = srv.client()
    add_all_slots(c)
    wait_state(c, "ok")
    slot = keyslot(c, "{t}a")
    for k in ("{t}a", "{t}c", "{t}d"):
        c.execute("SET", k, "v")
    assert c.execute("CLUSTER", "COUNTKEYSINSLOT", slot) == 3
    assert c.execute("CLUSTER", "GETKEYSINSLOT", slot, 10) == [b"{t}a", b"{t}c", b"{t}d"]
    assert c.execute("CLUSTER", "GETKEYSINSLOT", slot, 2) == [b"{t}a", b"{t}c"]
    assert c.execute("CLUSTER", "GETKEYSINSLOT", slot, 0) == []
    c.execute("RENAME", "{t}a", "{t}b")
    assert c.execute("CLUSTER", "GETKEYSINSLOT", slot, 10) == [b"{t}b", b"{t}c", b"{t}d"]
    c.execute("DEL", "{t}b")
    assert c.execute("CLUSTER", "COUNTKEYSINSLOT", slot) == 2
    c.execute("PEXPIRE", "{t}c", 1)
    wait_for(lambda: c.execute("CLUSTER", "COUNTKEYSINSLOT", slot) == 1, "the active expiry")
    c.execute("DEBUG", "SET-ACTIVE-EXPIRE", 0)
    c.execute("PEXPIRE", "{t}d", 1)
    wait_for(lambda: c.execute("GET", "{t}d") is None, "the key to expire")
    assert c.execute("CLUSTER", "COUNTKEYSINSLOT", slot) == 0
    c.execute("DEBUG", "SET-ACTIVE-EXPIRE", 1)
    for flush in (["FLUSHALL"], ["FLUSHALL", "ASYNC"]):
        c.execute("SET", "{t}x", "v")
        assert c.execute("CLUSTER", "COUNTKEYSINSLOT", slot) == 1
        c.execute(*flush)
        assert c.execute("CLUSTER", "COUNTKEYSINSLOT", slot) == 0
        assert c.execute("CLUSTER", "GETKEYSINSLOT", slot, 10) == []


def test_a_node_keeps_to_database_0_and_says_it_runs_in_cluster_mode(start_server):
    a, _, _, _ = two_masters(start_server)
    c = a.client()
    key, copy = next(("{%d}k" % i, "{%d}c" % i) for i in range(100000) if keyslot(c, "{%d}" % i) <= 8191)
    assert c.execute("SET", key, "v") == "OK"
    for args, message in [
        (["SELECT", 1], "ERR SELECT is not allowed in cluster mode"),
        (["MOVE", key, 1], "ERR MOVE is not allowed in cluster mode"),
        (["COPY", key, copy, "DB", 1], "ERR Copying to another database is not allowed in cluster mode"),
        (["SWAPDB", 0, 1], "ERR SWAPDB is not allowed in cluster mode"),
    ]:
        assert error_of(c, *args) == message, args
    # Nothing left database 0, and database 0 itself stays open.
    assert c.execute("SELECT", 0) == "OK"
    assert (c.execute("GET", key), c.execute("EXISTS", copy)) == (b"v", 0)
    assert c.execute("COPY", key, copy, "DB", 0) == 1

    assert info_field(c, "server", "quarv_mode") == "cluster"
    # One link each way with the other node.
    assert info_field(c, "clients", "cluster_connections") == "2"
    hello = c.execute("HELLO")
    assert dict(zip(hello[0::2], hello[1::2]))[b"mode"] == b"cluster"
    assert "Running mode=cluster, port=%d." % a.port in a.log()


def test_clients_stay_on_the_thread_that_accepted_them(start_server):
    """Every thread listens on the port, and in cluster mode a client is not handed to the least
    loaded thread: under min-clients-per-thread the balancing would put all of them on one."""
    srv = node(start_server, 4, active_client_balancing=True, min_clients_per_thread=50)
    clients = [srv.client() for _ in range(12)]
    threads = {int(info_field(c, "clients", "current_client_thread")) for c in clients}
    # The kernel spreads connections over the listeners; twelve on one of four is 1 in 4**11.
    assert len(threads) > 1
