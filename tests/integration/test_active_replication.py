"""Active replication between real servers: two masters that replicate to each other converge
with no write loop, a ring of three converges, a replica of several masters holds their union,
a full sync between active masters merges by MVCC timestamp; and RREPLAY itself, sent by a
scripted master: its refusals, its own-UUID and timestamp checks, its nesting bound and a
malformed command text, and what it passes on to this server's replicas. Then where active
replication changes other parts: a cluster replica's own expiry, stale and loading replicas'
refusals, WAIT, a copy asked for during a load, the settings, eviction and the snapshot's
replication facts."""

import os
import subprocess
import time
import uuid as uuidlib

import pytest

from conftest import free_port, server_binary, wait_for
from qspclient import ReplyError, Status
from replpeer import ReplicaPeer, ack_until_online, full_sync_payload, info_field, master_offset
from test_replication import Writers

OK = Status("OK")
# No PING in the stream during a test: an idle pair's offsets then stand still.
ACTIVE = dict(active_replica="yes", save="", repl_ping_replica_period="3600")


def link_up(c):
    return info_field(c, "replication", "master_link_status") == "up"


def link_states(c, count):
    return [info_field(c, "replication", "master%s_link_status" % ("_%d" % i if i else "")) for i in range(count)]


def links_up(c, count):
    return all(state == "up" for state in link_states(c, count))


def replicate(c, master):
    assert c.execute("REPLICAOF", master.host, str(master.port)) == OK


def follow_absent_master(c):
    """Gives c a master that never answers; returns its port."""
    port = free_port()
    assert c.execute("REPLICAOF", "127.0.0.1", str(port)) == OK
    return port


def digests_equal(clients):
    digests = [c.execute("DEBUG", "DIGEST") for c in clients]
    return all(d == digests[0] for d in digests)


def sync_counts(clients):
    return [(int(info_field(c, "stats", "sync_full")), int(info_field(c, "stats", "sync_partial_ok")))
            for c in clients]


def assert_offsets_still(clients):
    """Offsets that do not move while nobody writes: no write circles between the masters."""
    first = [master_offset(c) for c in clients]
    for _ in range(10):
        time.sleep(0.1)
        assert [master_offset(c) for c in clients] == first


def side_writers(srv, side, count=2):
    """Writers on one server: INCR on counters every side shares (the order of increments does
    not matter), and SET, DEL and EXPIRE on this side's own keys."""

    def step(c, n, i):
        c.execute("INCR", "shared%d" % (i % 7))
        key = "%s:%d:%d" % (side, n, i % 50)
        c.execute("SET", key, "v%d" % i)
        if i % 5 == 0:
            c.execute("EXPIRE", key, "1000")
        if i % 11 == 0:
            c.execute("DEL", key)

    return Writers(srv, count, step=step, limit=3000)


def test_two_active_masters_written_at_once_converge_without_a_loop(start_server, threads):
    a = start_server(server_threads=threads, **ACTIVE)
    b = start_server(server_threads=threads, **ACTIVE)
    ac, bc = a.client(), b.client()
    replicate(ac, b)
    replicate(bc, a)
    wait_for(lambda: link_up(ac) and link_up(bc), what="both links up")
    assert info_field(ac, "replication", "role") == "active-replica"
    syncs = sync_counts([ac, bc])

    writers = [side_writers(a, "a"), side_writers(b, "b")]
    time.sleep(1)
    for w in writers:
        w.stop()
    wait_for(lambda: digests_equal([ac, bc]), what="both digests equal")
    assert int(ac.execute("DBSIZE")) > 0
    assert ac.execute("GET", "shared0") == bc.execute("GET", "shared0")
    assert_offsets_still([ac, bc])
    assert digests_equal([ac, bc])
    # The stream carried every write: no link dropped and synced again on the way.
    assert sync_counts([ac, bc]) == syncs
    assert "Protocol error" not in a.log() + b.log()


def test_a_ring_of_three_active_masters_converges(start_server):
    servers = [start_server(**ACTIVE) for _ in range(3)]
    clients = [s.client() for s in servers]
    for i, c in enumerate(clients):
        replicate(c, servers[(i - 1) % 3])
    wait_for(lambda: all(link_up(c) for c in clients), what="every link of the ring up")
    syncs = sync_counts(clients)
    for i, c in enumerate(clients):
        for j in range(50):
            c.execute("SET", "ring%d:%d" % (i, j), "x%d" % j)
            c.execute("INCR", "ring-counter")
    wait_for(lambda: digests_equal(clients), what="the ring's digests equal")
    assert [int(c.execute("GET", "ring-counter")) for c in clients] == [150] * 3
    assert_offsets_still(clients)
    assert sync_counts(clients) == syncs
    assert "Protocol error" not in "".join(s.log() for s in servers)


def test_a_multi_master_replica_holds_the_union(start_server):
    m1 = start_server(save="")
    m2 = start_server(save="")
    c1, c2 = m1.client(), m2.client()
    c1.execute("SET", "before1", "1")
    c2.execute("SET", "before2", "2")
    r = start_server(multi_master="yes", **ACTIVE)
    rc = r.client()
    replicate(rc, m1)
    replicate(rc, m2)
    wait_for(lambda: links_up(rc, 2), what="both master links up")
    for i in range(100):
        c1.execute("SET", "one:%d" % i, i)
        c2.execute("SET", "two:%d" % i, i)
    wait_for(lambda: int(rc.execute("DBSIZE")) == 202, what="the union of both masters")
    assert rc.execute("GET", "before1") == b"1" and rc.execute("GET", "before2") == b"2"
    assert rc.execute("GET", "two:99") == b"99"
    # ROLE answers one entry per master.
    assert len(rc.execute("ROLE")) == 2


def test_a_full_sync_between_active_masters_merges_and_the_later_write_wins(start_server):
    a = start_server(**ACTIVE)
    b = start_server(**ACTIVE)
    ac, bc = a.client(), b.client()
    ac.execute("SET", "only-a", "1")
    bc.execute("SET", "only-b", "2")
    ac.execute("SET", "both", "older")
    # A later MVCC timestamp: the stamps follow the clock in milliseconds.
    time.sleep(0.01)
    bc.execute("SET", "both", "newer")
    replicate(ac, b)
    wait_for(lambda: link_up(ac), what="a's link up")
    replicate(bc, a)
    wait_for(lambda: link_up(bc), what="b's link up")
    wait_for(lambda: digests_equal([ac, bc]), what="both digests equal")
    for c in (ac, bc):
        assert c.execute("GET", "both") == b"newer"
        assert c.execute("GET", "only-a") == b"1" and c.execute("GET", "only-b") == b"2"
        # Keys re-sent after a merge keep having no expiry.
        assert [c.execute("TTL", k) for k in ("both", "only-a", "only-b")] == [-1, -1, -1]


def test_an_active_replica_restarted_from_its_snapshot_resumes_each_master_partially(start_server):
    m1 = start_server(save="")
    m2 = start_server(save="")
    c1, c2 = m1.client(), m2.client()
    c1.execute("SET", "from-1", "1")
    settings = dict(multi_master="yes", **ACTIVE)
    r = start_server(**settings)
    rc = r.client()
    replicate(rc, m1)
    replicate(rc, m2)
    wait_for(lambda: links_up(rc, 2), what="both master links up")
    c2.execute("SET", "from-2", "2")
    wait_for(lambda: rc.execute("GET", "from-2") == b"2", what="the second master's write applied")
    assert rc.execute("SAVE") == OK
    r.stop()
    c1.execute("SET", "while-down", "x")
    full = [int(info_field(c, "stats", "sync_full")) for c in (c1, c2)]
    # The masters are configured before any link exists, as the file is read at start.
    config = "multi-master yes\nactive-replica yes\nreplicaof %s %d\nreplicaof %s %d\n" % (
        m1.host, m1.port, m2.host, m2.port)
    again = start_server(config_file=config, dir=r.dir, **settings)
    ac = again.client()
    for m in (m1, m2):
        assert "Cached master recovered from QDB for %s:%d" % (m.host, m.port) in again.log()
    wait_for(lambda: links_up(ac, 2), what="both links up again")
    wait_for(lambda: ac.execute("GET", "while-down") == b"x", what="the gap applied")
    assert [int(info_field(c, "stats", "sync_full")) for c in (c1, c2)] == full
    assert [int(info_field(c, "stats", "sync_partial_ok")) for c in (c1, c2)] == [1, 1]


def aof_commands(srv):
    from test_aof import AOF, parse_aof
    with open(os.path.join(srv.directives["dir"], AOF), "rb") as f:
        return parse_aof(f.read())


@pytest.mark.parametrize("no_forward", ["no", "yes"])
def test_an_accepted_rreplay_reaches_the_append_only_file_once(start_server, tmp_path, no_forward):
    a = start_server(**ACTIVE)
    bdir = tmp_path / "b"
    bdir.mkdir()
    b = start_server(dir=str(bdir), appendonly="yes", appendfsync="always", aof_use_qdb_preamble="no",
                     multi_master_no_forward=no_forward,
                     **ACTIVE)
    ac, bc = a.client(), b.client()
    replicate(bc, a)
    replicate(ac, b)
    wait_for(lambda: link_up(ac) and link_up(bc), what="both links up")
    wait_for(lambda: info_field(bc, "persistence", "aof_rewrite_in_progress") == "0" and
             info_field(bc, "persistence", "aof_rewrite_scheduled") == "0", what="b's file rewritten after its sync")
    before = master_offset(bc)
    ac.execute("SET", "via-a", "1")
    wait_for(lambda: bc.execute("GET", "via-a") == b"1", what="the write applied on b")
    # Passed on to the replicas (here a itself) in the same step, unless multi-master-no-forward.
    assert (master_offset(bc) > before) == (no_forward == "no")
    bc.execute("SET", "marker-b", "1")
    wait_for(lambda: any(b"marker-b" in cmd for cmd in aof_commands(b)), what="b's own write in its file")
    carrying = [cmd for cmd in aof_commands(b) if any(b"via-a" in arg for arg in cmd)]
    assert len(carrying) == 1 and carrying[0][0].upper() == b"RREPLAY", carrying

    b.stop()
    again = start_server(dir=str(bdir), appendonly="yes", **ACTIVE)
    c2 = again.client()
    assert c2.execute("GET", "via-a") == b"1"
    assert c2.execute("GET", "marker-b") == b"1"


def test_keys_merged_from_a_new_master_reach_this_servers_own_replicas(start_server):
    b = start_server(**ACTIVE)
    bc = b.client()
    for i in range(20):
        bc.execute("SET", "from-b:%d" % i, i)
    bc.execute("SET", "from-b:ttl", "x", "PX", "600000")
    a = start_server(**ACTIVE)
    c = start_server(**ACTIVE)
    ac, cc = a.client(), c.client()
    ac.execute("SET", "from-a", "1")
    replicate(cc, a)
    wait_for(lambda: link_up(cc) and cc.execute("GET", "from-a") == b"1", what="c following a")
    syncs = sync_counts([ac])
    # a merges b's data; c's link to a stays, so the merged keys reach it only as re-sends.
    replicate(ac, b)
    wait_for(lambda: link_up(ac), what="a's link to b up")
    wait_for(lambda: digests_equal([ac, cc]), what="c holding what a merged")
    assert sync_counts([ac]) == syncs
    assert cc.execute("GET", "from-b:7") == b"7" and cc.execute("TTL", "from-b:7") == -1
    assert 0 < cc.execute("PTTL", "from-b:ttl") <= 600000


@pytest.mark.parametrize("active, capas, warned", [
    (True, [], True),
    (True, ["activeExpire"], False),
    (False, [], False),
], ids=["active-to-plain", "active-to-active-expire", "plain-to-plain"])
def test_an_active_replica_warns_when_it_serves_a_replica_without_active_expire(start_server, tmp_path, active, capas,
                                                                                 warned):
    srv = start_server(save="", active_replica="yes" if active else "no")
    r = ReplicaPeer(srv.host, srv.port)
    pairs = ["capa", "psync2"]
    for capa in capas:
        pairs += ["capa", capa]
    r.replconf(*pairs)
    assert r.psync().startswith("+FULLRESYNC ")
    r.read_payload(str(tmp_path / "payload.qdb"))
    ack_until_online(r, srv.client())
    # The warnings follow this line at once, on the same thread.
    wait_for(lambda: "Synchronization with replica" in srv.log(), what="the replica online")
    log = srv.log()
    assert ("does not support active expiration" in log) == warned
    assert ("Please fix your replica topology" in log) == warned
    r.close()


# ---- RREPLAY from a scripted master ----

def bulk(b):
    return b"$%d\r\n%s\r\n" % (len(b), b)


def command(*args):
    args = [a if isinstance(a, bytes) else str(a).encode() for a in args]
    return b"*%d\r\n" % len(args) + b"".join(bulk(a) for a in args)


def rreplay(uid, text, *rest):
    return command(b"RREPLAY", str(uid).encode(), text, *rest)


def empty_payload(start_server, tmp_path):
    return full_sync_payload(start_server(save=""), str(tmp_path / "empty.qdb"))


def stream_master(payload):
    """Answers the handshake, sends a full sync of the payload, then keeps the link in
    server.links, through which the test sends the stream."""
    def handler(conn, server):
        while True:
            req = conn.read_request()
            if req is None:
                return
            name = req[0].upper()
            if name == b"PSYNC":
                conn.send(b"+FULLRESYNC " + b"d" * 40 + b" 0\r\n" + bulk(payload)[:-2])
                server.links.append(conn)
            elif name == b"REPLCONF" and req[1].lower() == b"uuid":
                conn.send(b"-ERR unknown option\r\n")
            elif name == b"REPLCONF" and req[1].lower() == b"ack":
                server.acks.append(int(req[2]))
            else:
                conn.send(b"+OK\r\n")
    return handler


def fake_master(start_server, tmp_path):
    """A scripted master: its links to replicas in .links, the offsets they acknowledged in .acks."""
    from hiquarv_fake import FakeServer
    fake = FakeServer(stream_master(empty_payload(start_server, tmp_path)))
    fake.links = []
    fake.acks = []
    return fake


@pytest.fixture
def scripted(start_server, tmp_path):
    fake = fake_master(start_server, tmp_path)
    replica = start_server(**ACTIVE)
    rc = replica.client()
    assert rc.execute("REPLICAOF", "127.0.0.1", str(fake.port)) == OK
    wait_for(lambda: link_up(rc) and fake.links, what="the replica's link up")
    counter = [0]

    def send(data):
        fake.links[-1].send(data)

    def sync():
        """Sends a marker write and waits until it applied: what was sent before has run."""
        counter[0] += 1
        # Of one length, so that each forwarded marker adds the same bytes to the stream.
        value = b"%06d" % counter[0]
        send(rreplay(uuidlib.uuid4(), command("SET", "marker", value), "0"))
        wait_for(lambda: rc.execute("GET", "marker") == value, what="the marker applied")

    yield replica, rc, send, sync, fake
    fake.close()


def own_uuid(rc):
    reply = rc.execute("REPLCONF", "uuid", str(uuidlib.uuid4()))
    return str(reply)


def test_rreplay_from_a_client_that_is_not_a_master_is_refused(server):
    c = server.client()
    with pytest.raises(ReplyError, match="Command must be sent from a master"):
        c.execute("RREPLAY", str(uuidlib.uuid4()), command("SET", "k", "v"))
    assert c.execute("EXISTS", "k") == 0


@pytest.mark.parametrize("args, error", [
    ((b"not-a-uuid", command("SET", "bad", 1)), "Expected UUID arg1"),
    ((str(uuidlib.uuid4()).encode(), command("SET", "bad", 1), b"16"), "Invalid database ID"),
    ((str(uuidlib.uuid4()).encode(), command("SET", "bad", 1), b"-1"), "Invalid database ID"),
    ((str(uuidlib.uuid4()).encode(), command("SET", "bad", 1), b"0", b"later"), "Invalid MVCC Timestamp"),
    ((str(uuidlib.uuid4()).encode(), command("NOSUCHCOMMAND", "bad")), "command did not execute"),
], ids=["uuid", "db-equal-to-count", "db-negative", "mvcc", "unknown-command"])
def test_rreplay_refusals_run_nothing(scripted, args, error):
    replica, rc, send, sync, _ = scripted
    send(command(b"RREPLAY", *args))
    sync()
    assert rc.execute("EXISTS", "bad") == 0
    assert error in replica.log()


def test_rreplay_with_this_servers_uuid_runs_nothing(scripted):
    replica, rc, send, sync, _ = scripted
    send(rreplay(own_uuid(rc), command("SET", "came-back", 1)))
    sync()
    assert rc.execute("EXISTS", "came-back") == 0


def test_rreplay_skips_a_timestamp_not_above_the_last_one(scripted):
    replica, rc, send, sync, _ = scripted
    sender = uuidlib.uuid4()
    send(rreplay(sender, command("SET", "t", "first"), "0", "100"))
    send(rreplay(sender, command("SET", "t", "same"), "0", "100"))
    sync()
    assert rc.execute("GET", "t") == b"first"
    send(rreplay(sender, command("SET", "t", "higher"), "0", "101"))
    # Without a timestamp no check is made.
    send(rreplay(sender, command("SET", "u", "unstamped")))
    sync()
    assert rc.execute("GET", "t") == b"higher"
    assert rc.execute("GET", "u") == b"unstamped"
    # The database argument selects where it runs.
    send(rreplay(sender, command("SET", "in-db-5", "x"), "5", "102"))
    # Without one, the database the link last selected.
    send(rreplay(sender, command("SET", "also-in-db-5", "y")))
    sync()
    rc.execute("SELECT", "5")
    assert rc.execute("GET", "in-db-5") == b"x"
    assert rc.execute("GET", "also-in-db-5") == b"y"


def nested(levels, inner):
    text = inner
    for _ in range(levels):
        text = rreplay(uuidlib.uuid4(), text)
    return text


def test_rreplay_nested_past_64_levels_runs_and_forwards_nothing(scripted):
    replica, rc, send, sync, _ = scripted
    sync()
    before = master_offset(rc)
    sync()
    # What one forwarded marker adds to this server's own stream.
    one_marker = master_offset(rc) - before
    assert one_marker > 0

    send(nested(64, command("SET", "deep64", 1)))
    sync()
    assert rc.execute("GET", "deep64") == b"1"

    before = master_offset(rc)
    send(nested(65, command("SET", "deep65", 1)))
    sync()
    assert rc.execute("EXISTS", "deep65") == 0
    assert master_offset(rc) - before == one_marker


@pytest.mark.parametrize("wrapped", [True, False], ids=["in-rreplay", "plain"])
def test_getack_from_the_master_link_is_answered_with_the_offset_it_arrived_at(scripted, wrapped):
    replica, rc, send, sync, fake = scripted
    sync()
    start = int(info_field(rc, "replication", "slave_repl_offset"))

    def wrap(text):
        return rreplay(uuidlib.uuid4(), text, "0") if wrapped else text

    first = wrap(command("SET", "before-getack", 1))
    # One write: the periodic acknowledgement sees the stream before it or after it all, and
    # only the answer to GETACK reports the offset between the two writes.
    send(first + wrap(command("REPLCONF", "GETACK", "*")) + wrap(command("SET", "after-getack", 1)))
    wait_for(lambda: start + len(first) in fake.acks, what="the acknowledgement of the GETACK's offset")
    assert rc.execute("GET", "after-getack") == b"1"


def test_rreplay_with_a_partial_command_closes_the_link_and_the_server_lives(scripted):
    replica, rc, send, sync, fake = scripted
    text = command("SET", "whole", 1) + b"*3\r\n$3\r\nSET\r\n"
    send(rreplay(uuidlib.uuid4(), text))
    wait_for(lambda: "unrecoverable protocol error" in replica.log(), what="the protocol error logged")
    assert rc.execute("PING") == Status("PONG")
    # The link comes back, and the same sender's next RREPLAY starts from a clean buffer.
    wait_for(lambda: len(fake.links) >= 2 and link_up(rc), what="the link back")
    sync()
    assert rc.execute("GET", "marker") is not None


# ---- Active replication in cluster mode ----

def test_a_cluster_replica_of_an_active_master_expires_its_own_keys(start_server):
    from clusternodes import form_replicated_cluster
    # An active master keeps its expiry deletions off the stream: its replica must find them itself.
    masters, replicas = form_replicated_cluster(start_server, 1, active_replica="yes", save="")
    mc, rc = masters[0].client(), replicas[0].client()
    mc.execute("SET", "kept", "1")
    for i in range(20):
        mc.execute("SET", "short:%d" % i, "x", "PX", "3000")
    wait_for(lambda: int(rc.execute("DBSIZE")) == 21, what="the replica holding every key")
    wait_for(lambda: int(mc.execute("DBSIZE")) == 1, what="the master expiring its keys")
    # Nobody reads the keys on the replica: only its own expire cycle removes them.
    wait_for(lambda: int(rc.execute("DBSIZE")) == 1, what="the replica expiring its keys")
    assert int(info_field(rc, "stats", "expired_keys")) == 20
    assert rc.execute("READONLY") == OK
    assert rc.execute("GET", "kept") == b"1"


# ---- Replaying and passing on ----

def xreadgroup_setup(send, sync):
    sender = uuidlib.uuid4()
    send(rreplay(sender, command("XGROUP", "CREATE", "s", "g", "$", "MKSTREAM"), "0"))
    send(rreplay(sender, command("XADD", "s", "1-1", "f", "v"), "0"))
    sync()


@pytest.mark.parametrize("setup, text, forwarded", [
    # A stream read by a group: the replay alone travels on, not the claims it would propagate.
    (xreadgroup_setup, command("XREADGROUP", "GROUP", "g", "c1", "COUNT", "1", "STREAMS", "s", ">"),
     [b"XREADGROUP"]),
    # Cut in the middle of a command: what ran stays here, and none of it goes on.
    (None, command("SET", "whole", 1) + b"*3\r\n$3\r\nSET\r\n", []),
], ids=["xreadgroup", "partial-command"])
def test_a_replay_reaches_this_servers_replicas_only_as_itself(scripted, tmp_path, setup, text, forwarded):
    replica, rc, send, sync, fake = scripted
    if setup:
        setup(send, sync)
    r = ReplicaPeer(replica.host, replica.port)
    r.replconf("capa", "psync2", "capa", "activeExpire")
    assert r.psync().startswith("+FULLRESYNC ")
    r.read_payload(str(tmp_path / "downstream.qdb"))
    ack_until_online(r, rc)
    start = master_offset(rc)
    send(rreplay(uuidlib.uuid4(), text, "0"))
    if forwarded:
        wait_for(lambda: master_offset(rc) > start, what="the replay passed on")
    else:
        wait_for(lambda: "unrecoverable protocol error" in replica.log(), what="the protocol error logged")
    # The answer to INFO comes after the whole replay, its propagation included.
    data = r.read_stream_until(master_offset(rc))
    for word in (b"XREADGROUP", b"XCLAIM", b"whole"):
        assert data.upper().count(word.upper()) == (1 if word in forwarded else 0), data
    r.close()


def test_a_stale_active_replica_serves_sync_and_runs_what_its_masters_replay(start_server, tmp_path):
    fake = fake_master(start_server, tmp_path)
    try:
        replica = start_server(multi_master="yes", replica_serve_stale_data="no", **ACTIVE)
        rc = replica.client()
        # One master answers, the other never will: the data here is stale.
        assert rc.execute("REPLICAOF", "127.0.0.1", str(fake.port)) == OK
        assert rc.execute("REPLICAOF", "127.0.0.1", str(free_port())) == OK
        wait_for(lambda: fake.links and "MASTER <-> REPLICA sync: Finished with success" in replica.log(),
                 what="the scripted master's link up")
        with pytest.raises(ReplyError, match="MASTERDOWN"):
            rc.execute("GET", "replayed")
        # A replica of this one still gets a copy of what is here.
        r = ReplicaPeer(replica.host, replica.port)
        r.sync()
        assert r.read_payload(str(tmp_path / "copy.qdb"))[0] == "size"
        r.close()
        # What the live master replays still runs.
        fake.links[-1].send(rreplay(uuidlib.uuid4(), command("SET", "replayed", "1"), "0"))
        wait_for(lambda: "db0:keys=1," in rc.execute("INFO", "keyspace").decode(), what="the replayed write applied")
    finally:
        fake.close()


def loading_info(c):
    return info_field(c, "persistence", "loading")


@pytest.mark.parametrize("active, allow_write, read_passes, write_passes", [
    ("no", "no", False, False),
    ("yes", "no", True, False),
    ("no", "yes", True, True),
], ids=["plain", "active", "allow-write-during-load"])
def test_commands_served_while_loading_from_a_master(start_server, active, allow_write, read_passes, write_passes):
    master = start_server(save="")
    mc = master.client()
    for i in range(400):
        mc.execute("SET", "k%d" % i, i)
    # About two seconds of load, clients answered every five keys.
    replica = start_server(save="", active_replica=active, replica_read_only="no", allow_write_during_load=allow_write,
                           key_load_delay=5000, loading_process_events_interval_keys=5)
    rc = replica.client()
    replicate(rc, master)
    wait_for(lambda: loading_info(rc) == "1", what="the load from the master started")

    def outcome(*args):
        try:
            rc.execute(*args)
            return True
        except ReplyError as e:
            assert "LOADING" in str(e), e
            return False

    assert (outcome("GET", "k1"), outcome("SET", "during-load", "1")) == (read_passes, write_passes)
    # Both were answered inside the load.
    assert loading_info(rc) == "1"


def test_a_replica_asking_during_a_load_from_a_master_waits_for_its_end(start_server, tmp_path):
    master = start_server(save="")
    mc = master.client()
    for i in range(600):
        mc.execute("SET", "k%d" % i, i)
    # Every command passes during the load, PSYNC included: the copy must still wait for the
    # whole data set.
    a = start_server(allow_write_during_load="yes", key_load_delay=5000, loading_process_events_interval_keys=5,
                     **ACTIVE)
    ac = a.client()
    replicate(ac, master)
    wait_for(lambda: loading_info(ac) == "1", what="the load from the master started")
    r = ReplicaPeer(a.host, a.port)
    r.replconf("capa", "psync2", "capa", "activeExpire")
    r.send_psync()
    wait_for(lambda: "Can't bgsave while loading in active replication mode" in a.log(), what="the copy put off")
    assert loading_info(ac) == "1"
    assert r.psync_answer().startswith("+FULLRESYNC ")
    assert r.read_payload(str(tmp_path / "copy.qdb"))[0] == "size"
    log = a.log()
    assert log.index("MASTER <-> REPLICA sync: Finished with success") < log.index("Starting BGSAVE for SYNC")
    r.close()


@pytest.mark.parametrize("active", [True, False], ids=["active", "plain"])
def test_wait_on_a_replica_needs_active_replication(start_server, active):
    srv = start_server(save="", active_replica="yes" if active else "no")
    c = srv.client()
    follow_absent_master(c)
    if active:
        assert c.execute("WAIT", "0", "0") == 0
    else:
        with pytest.raises(ReplyError, match="WAIT cannot be used with replica instances"):
            c.execute("WAIT", "0", "0")


# ---- Settings ----

def test_multi_master_without_active_replication_refuses_to_start():
    res = subprocess.run([server_binary(), "--port", str(free_port()), "--multi-master", "yes", "--save", ""],
                         capture_output=True, timeout=15, stdin=subprocess.DEVNULL)
    assert res.returncode == 1
    out = res.stdout.decode()
    assert "ERROR: Multi Master requires active replication to be enabled." in out
    assert "Tamzo will now exit.  Please update your configuration file." in out


def test_multi_master_no_forward_warns_of_the_topology_it_needs(start_server):
    warning = "multi-master-no-forward is set, you *must* use a mesh topology or dataloss will occur"
    srv = start_server(multi_master_no_forward="yes", **ACTIVE)
    assert srv.log().count(warning) == 1
    c = srv.client()
    assert c.execute("CONFIG", "SET", "multi-master-no-forward", "no") == OK
    assert srv.log().count(warning) == 1
    assert c.execute("CONFIG", "SET", "multi-master-no-forward", "yes") == OK
    assert srv.log().count(warning) == 2


@pytest.mark.parametrize("active", ["yes", "no"])
def test_active_replica_setting_is_read_and_rewritten(start_server, active):
    settings = dict(multi_master="yes") if active == "yes" else {}
    srv = start_server(config_file="# active\n", save="", active_replica=active, **settings)
    c = srv.client()
    assert c.execute("CONFIG", "GET", "active-replica") == [b"active-replica", active.encode()]
    ports = [follow_absent_master(c) for _ in range(2 if active == "yes" else 1)]
    assert c.execute("CONFIG", "REWRITE") == OK
    with open(srv.config_path) as f:
        lines = f.read().split("\n")
    # Written only when on: off is the default.
    assert ("active-replica yes" in lines) == (active == "yes")
    assert "active-replica no" not in lines
    assert sorted(l for l in lines if l.startswith("replicaof ")) == sorted("replicaof 127.0.0.1 %d" % p for p in ports)


# ---- Memory and snapshots ----

@pytest.mark.parametrize("active, evicts", [("yes", True), ("no", False)], ids=["active", "plain"])
def test_a_replica_ignores_maxmemory_unless_it_is_active(start_server, active, evicts):
    srv = start_server(save="", active_replica=active, replica_read_only="no", maxmemory="4mb",
                       maxmemory_policy="allkeys-lru", replica_ignore_maxmemory="yes")
    c = srv.client()
    follow_absent_master(c)
    value = "x" * 1000
    for i in range(8000):
        c.execute("SET", "k%d" % i, value)
    assert (int(info_field(c, "stats", "evicted_keys")) > 0) == evicts
    assert (int(c.execute("DBSIZE")) < 8000) == evicts


@pytest.mark.parametrize("active, master, saves_id, saves_masters", [
    (True, False, True, False),
    (False, False, False, False),
    (True, True, True, True),
    (False, True, True, False),
], ids=["active", "plain-master", "active-with-master", "plain-replica"])
def test_a_snapshot_carries_replication_facts_always_on_an_active_replica(start_server, active, master, saves_id,
                                                                          saves_masters):
    srv = start_server(save="", active_replica="yes" if active else "no")
    c = srv.client()
    # The master never answers: no link, and no replica here either.
    port = follow_absent_master(c) if master else None
    assert c.execute("SAVE") == OK
    with open(os.path.join(srv.dir, "dump.qdb"), "rb") as f:
        data = f.read()
    replid = info_field(c, "replication", "master_replid").encode()
    assert (b"repl-id" in data and replid in data) == saves_id
    assert (b"repl-masters" in data) == saves_masters
    if saves_masters:
        assert b"127.0.0.1:%d" % port in data
