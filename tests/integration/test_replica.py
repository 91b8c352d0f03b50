"""The replica's side of replication, between real servers: REPLICAOF and its forms, the full
synchronisation from the master's payload, the stream applied while clients write to the
master, the read-only replica, ROLE and INFO on a replica, a dropped link that resumes by
partial resynchronisation, the blocked clients of a master that turns replica, and a master
link that speaks the inline protocol."""

import os
import uuid

import pytest

from conftest import free_port, wait_for
from qspclient import ReplyError, Status
from replpeer import ReplicaPeer, full_sync_payload, info_field, master_offset, scripted_master
from test_replication import TRANSFERS, Writers

OK = Status("OK")


def stat(c, name):
    return int(info_field(c, "stats", name))


def link_up(c):
    return info_field(c, "replication", "master_link_status") == "up"


def follow(replica, master):
    """REPLICAOF master, then waits for the link to be up."""
    c = replica.client()
    assert c.execute("REPLICAOF", master.host, str(master.port)) == OK
    wait_for(lambda: link_up(c), what="the replica's link up")
    return c


def digest(c):
    return c.execute("DEBUG", "DIGEST")


def wait_same_digest(mc, rc):
    """The replica has applied all the master wrote, and holds the same data."""
    wait_for(lambda: master_offset(rc) == master_offset(mc) and digest(rc) == digest(mc),
             what="the replica's digest equal to the master's")


def fill(c, count=300, prefix="k"):
    for i in range(count):
        c.execute("SET", "%s%d" % (prefix, i), "v%d" % i)
        c.execute("HSET", "h%s%d" % (prefix, i), "f", i)
    c.execute("EXPIRE", "%s0" % prefix, 1000)
    c.execute("SELECT", "3")
    c.execute("RPUSH", "in-db-3", "a", "b")
    c.execute("SELECT", "0")


@pytest.mark.parametrize("transfer", sorted(TRANSFERS))
def test_a_replica_reaches_and_keeps_the_masters_digest(start_server, threads, transfer):
    master = start_server(server_threads=threads, save="", **TRANSFERS[transfer])
    mc = master.client()
    fill(mc)
    first = start_server(server_threads=threads, save="")
    fc = follow(first, master)
    # The second joins while clients write, so at a stream offset well past 0.
    replica = start_server(server_threads=threads, save="")
    rc = replica.client()
    rc.execute("SET", "only-on-the-replica", "1")
    writers = Writers(master)
    try:
        wait_for(lambda: master_offset(mc) > 10000, what="writes to the master")
        follow(replica, master)
        assert rc.execute("EXISTS", "only-on-the-replica") == 0
        # The stream keeps the replica up to date while the clients go on writing.
        start = master_offset(mc)
        wait_for(lambda: master_offset(rc) > start + 10000, what="the stream applied on the replica")
    finally:
        writers.stop()
    wait_same_digest(mc, rc)
    wait_same_digest(mc, fc)
    # Both acknowledge what they applied.
    mc.execute("SET", "acked", "1")
    assert mc.execute("WAIT", "2", "10000") == 2
    assert stat(mc, "sync_full") == 2
    assert info_field(rc, "replication", "master_replid") == info_field(mc, "replication", "master_replid")
    role = rc.execute("ROLE")
    assert role[:4] == [b"slave", master.host.encode(), master.port, b"connected"]
    assert role[4] == master_offset(rc)
    assert info_field(rc, "replication", "role") == "slave"
    assert info_field(rc, "replication", "master_host") == master.host
    assert int(info_field(rc, "replication", "master_port")) == master.port
    assert int(info_field(rc, "replication", "slave_repl_offset")) == master_offset(mc)


def test_a_read_only_replica_refuses_writes_until_replicaof_no_one(start_server, threads):
    master = start_server(server_threads=threads, save="")
    mc = master.client()
    mc.execute("SET", "k", "from-master")
    # With clients spread over the threads, REPLICAOF NO ONE comes on another thread than the
    # master link's: the link is dropped there through a cached clone.
    replica = start_server(server_threads=threads, save="", min_clients_per_thread=1)
    follow(replica, master)
    rc = replica.client()
    wait_same_digest(mc, rc)
    with pytest.raises(ReplyError, match="^READONLY "):
        rc.execute("SET", "k", "on-the-replica")
    assert rc.execute("GET", "k") == b"from-master"

    assert rc.execute("REPLICAOF", "NO", "ONE") == OK
    assert info_field(rc, "replication", "role") == "master"
    assert rc.execute("ROLE")[0] == b"master"
    assert rc.execute("SET", "k", "on-the-new-master") == OK
    # The master no longer reaches it.
    mc.execute("SET", "after", "1")
    assert rc.execute("GET", "k") == b"on-the-new-master"
    assert rc.execute("EXISTS", "after") == 0
    wait_for(lambda: int(info_field(mc, "replication", "connected_slaves")) == 0, what="the replica gone")


def test_replicaof_forms_and_their_replies(start_server):
    master = start_server(save="")
    replica = start_server(save="")
    rc = replica.client()
    host, port = master.host, str(master.port)
    cases = [
        (("REPLICAOF", "NO", "ONE"), OK),  # no master: nothing to do
        (("REPLICAOF", "REMOVE", host, port), ReplyError("ERR Master not found")),
        (("REPLICAOF", host, "x"), ReplyError("ERR value is not an integer or out of range")),
        (("REPLICAOF", "a", "b", "c", "d"), ReplyError("ERR Invalid arguments")),
        (("REPLICAOF", "FOO", host, port), OK),  # four words, not REMOVE: nothing changes
    ]
    for args, want in cases:
        if isinstance(want, ReplyError):
            with pytest.raises(ReplyError) as err:
                rc.execute(*args)
            assert str(err.value) == str(want), args
        else:
            assert rc.execute(*args) == want, args
    assert info_field(rc, "replication", "role") == "master"

    # The same master again, its host in another case: nothing changes.
    assert rc.execute("REPLICAOF", "localhost", port) == OK
    assert rc.execute("SLAVEOF", "LocalHost", port) == Status("OK Already connected to specified master")
    assert rc.execute("ROLE")[1] == b"localhost"
    assert rc.execute("REPLICAOF", "NO", "ONE") == OK

    follow(replica, master)
    assert rc.execute("REPLICAOF", host, port) == Status("OK Already connected to specified master")
    assert link_up(rc)
    assert rc.execute("REPLICAOF", "REMOVE", host, port) == OK
    assert info_field(rc, "replication", "role") == "master"
    with pytest.raises(ReplyError, match="wrong number of arguments"):
        rc.execute("SLAVEOF", "NO", "ONE", "X")


def test_a_dropped_link_resumes_by_partial_resync(start_server, threads):
    # A backlog that holds every write made while the link is down on a loaded machine.
    master = start_server(server_threads=threads, save="", repl_backlog_size="256mb")
    mc = master.client()
    fill(mc)
    replica = start_server(server_threads=threads, save="")
    rc = follow(replica, master)
    wait_same_digest(mc, rc)
    full = stat(mc, "sync_full")
    partial = stat(mc, "sync_partial_ok")
    writers = Writers(master)
    try:
        start = master_offset(mc)
        wait_for(lambda: master_offset(rc) > start + 5000, what="the stream applied on the replica")
        assert rc.execute("CLIENT", "KILL", "TYPE", "master") == 1
        wait_for(lambda: stat(mc, "sync_partial_ok") == partial + 1, what="a partial resync")
        wait_for(lambda: link_up(rc), what="the link up again")
    finally:
        writers.stop()
    wait_same_digest(mc, rc)
    assert stat(mc, "sync_full") == full


def test_a_replicaof_directive_follows_the_master_from_the_start(start_server):
    master = start_server(save="")
    mc = master.client()
    fill(mc, 50)
    replica = start_server(save="", replicaof=[master.host, master.port])
    rc = replica.client()
    wait_for(lambda: link_up(rc), what="the replica's link up")
    wait_same_digest(mc, rc)


def test_the_link_authenticates_with_masteruser_and_masterauth(start_server):
    master = start_server(save="", requirepass="s3cret")
    mc = master.client()
    mc.execute("AUTH", "s3cret")
    mc.execute("SET", "k", "v")
    refused = start_server(save="", masterauth="wrong")
    assert refused.client().execute("REPLICAOF", master.host, str(master.port)) == OK
    wait_for(lambda: "Unable to AUTH to MASTER" in refused.log(), what="the refused AUTH logged")
    assert not link_up(refused.client())
    replica = start_server(save="", masteruser="default", masterauth="s3cret")
    rc = follow(replica, master)
    wait_same_digest(mc, rc)


HANDSHAKES = {
    # REPLPING unknown: PING on the same connection. The non-critical answers are ignored and
    # a "-" answer to uuid lets the handshake go on to PSYNC.
    "ping-fallback": dict(
        settings={},
        answers=[b"-ERR unknown command 'REPLPING'\r\n", b"+PONG\r\n", b"-ERR no port\r\n", b"-ERR no capa\r\n",
                 b"-ERR unknown subcommand\r\n", b"+FULLRESYNC " + b"a" * 40 + b" 0\r\n"],
        sent=[["REPLPING"], ["PING"], ["REPLCONF", "listening-port", None],
              ["REPLCONF", "capa", "eof", "capa", "psync2", "capa", "activeExpire"], ["REPLCONF", "uuid", None],
              ["PSYNC", None, None]],
        transfer=True),
    # A master asking for authentication first gets AUTH with the user and the password.
    "noauth": dict(
        settings={"masteruser": "repl", "masterauth": "pw"},
        answers=[b"-NOAUTH Authentication required.\r\n", b"+OK\r\n", b"+OK\r\n", b"+OK active-replica\r\n",
                 b"+" + b"1" * 8 + b"-1111-1111-1111-" + b"1" * 12 + b"\r\n", b"+FULLRESYNC " + b"b" * 40 + b" 7\r\n"],
        sent=[["REPLPING"], ["AUTH", "repl", "pw"], ["REPLCONF", "listening-port", None],
              ["REPLCONF", "capa", "eof", "capa", "psync2", "capa", "activeExpire"], ["REPLCONF", "uuid", None],
              ["PSYNC", None, None]],
        transfer=True),
    # A uuid answer that is not one fails the handshake before PSYNC.
    "bad-uuid": dict(
        settings={},
        answers=[b"+PONG\r\n", b"+OK\r\n", b"+OK\r\n", b"+not-a-uuid\r\n"],
        sent=[["REPLPING"], ["REPLCONF", "listening-port", None],
              ["REPLCONF", "capa", "eof", "capa", "psync2", "capa", "activeExpire"], ["REPLCONF", "uuid", None]],
        transfer=False),
    "refused-ping": dict(
        settings={}, answers=[b"-ERR go away\r\n"], sent=[["REPLPING"]], transfer=False),
}


@pytest.mark.parametrize("case", sorted(HANDSHAKES))
def test_the_handshake_against_a_scripted_master(start_server, case):
    handshake = HANDSHAKES[case]
    from hiquarv_fake import FakeServer, answer_each
    with FakeServer(answer_each(handshake["answers"])) as fake:
        replica = start_server(save="", **handshake["settings"])
        rc = replica.client()
        # A master turning replica offers its own history for a partial resync.
        psync = ["PSYNC", info_field(rc, "replication", "master_replid"), str(master_offset(rc) + 1)]
        assert rc.execute("REPLICAOF", "127.0.0.1", str(fake.port)) == OK
        wait_for(lambda: len(fake.requests) >= len(handshake["sent"]), what="the handshake's commands")
        got = [[a.decode() for a in req] for req in fake.requests[:len(handshake["sent"])]]
        for want, req in zip(handshake["sent"], got):
            assert len(req) == len(want) and all(w is None or w == r for w, r in zip(want, req)), (want, req)
        if handshake["transfer"]:
            assert got[-1] == psync
            assert got[-4][2] == str(replica.port)
            wait_for(lambda: info_field(rc, "replication", "master_sync_in_progress") == "1",
                     what="the transfer started")
            assert fake.connections == 1
        else:
            # The replica gives up on this connection and the cron tries again.
            wait_for(lambda: fake.connections >= 2, what="a new connection")
            assert all(req[0] != b"PSYNC" for req in fake.requests)
            assert not link_up(rc)
        assert rc.execute("REPLICAOF", "NO", "ONE") == OK


def test_a_transfer_cut_by_the_masters_death_keeps_the_old_data_and_retries(start_server):
    # The snapshot takes seconds to write: the replica waits in the transfer meanwhile.
    master = start_server(save="", repl_diskless_sync=False, qdb_key_save_delay=20000)
    mc = master.client()
    for i in range(200):
        mc.execute("SET", "big%d" % i, "x" * 2048)
    # The master's snapshot child may keep the link open after its parent died: the replica
    # then times the silent transfer out.
    replica = start_server(save="", repl_timeout=2)
    rc = replica.client()
    rc.execute("SET", "old", "data")
    assert rc.execute("REPLICAOF", master.host, str(master.port)) == OK
    wait_for(lambda: info_field(rc, "replication", "master_sync_in_progress") == "1", what="the transfer started")
    assert [f for f in os.listdir(replica.dir) if f.startswith("temp-")]
    master.check_exit = False
    master.kill()
    # The temporary file goes, the old data stays (it is flushed only once the payload is
    # whole), and the replica keeps trying to connect.
    wait_for(lambda: info_field(rc, "replication", "master_sync_in_progress") == "0", what="the transfer abandoned")
    wait_for(lambda: not [f for f in os.listdir(replica.dir) if f.startswith("temp-")], what="the temp file removed")
    assert rc.execute("GET", "old") == b"data"
    assert rc.execute("DBSIZE") == 1
    assert not link_up(rc)
    wait_for(lambda: "Unable to connect to MASTER" in replica.log() or
             "Error condition on socket for SYNC" in replica.log(), what="a new connection tried")

    again = start_server(save="")
    ac = again.client()
    ac.execute("SET", "new", "master")
    follow(replica, again)
    wait_same_digest(ac, rc)


def test_a_replica_restarted_from_its_own_snapshot_resumes_partially(start_server, threads):
    # A backlog that holds every write of a slow restart on a loaded machine.
    master = start_server(server_threads=threads, save="", repl_backlog_size="256mb")
    mc = master.client()
    fill(mc)
    settings = dict(server_threads=threads, save="", replicaof=[master.host, master.port])
    replica = start_server(**settings)
    rc = replica.client()
    wait_for(lambda: link_up(rc), what="the replica's link up")
    writers = Writers(master)
    try:
        start = master_offset(mc)
        wait_for(lambda: master_offset(rc) > start + 5000, what="the stream applied on the replica")
        rc.execute("BGSAVE")
        wait_for(lambda: "Background saving terminated with success" in replica.log(), what="the replica's snapshot")
        replica.check_exit = False
        replica.kill()
        full, partial = stat(mc, "sync_full"), stat(mc, "sync_partial_ok")
        # The writes go on past the snapshot: the backlog holds the gap.
        restarted = start_server(dir=replica.dir, **settings)
        rrc = restarted.client()
        wait_for(lambda: link_up(rrc), what="the restarted replica's link up")
    finally:
        writers.stop()
    wait_same_digest(mc, rrc)
    assert stat(mc, "sync_partial_ok") == partial + 1
    assert stat(mc, "sync_full") == full


def test_a_replica_whose_link_is_down_serves_stale_data_only_when_allowed(start_server):
    replica = start_server(save="", replica_serve_stale_data=False)
    rc = replica.client()
    rc.execute("SET", "k", "v")
    # Nothing listens there: the link stays down.
    assert rc.execute("REPLICAOF", "127.0.0.1", str(free_port())) == OK
    wait_for(lambda: "Error condition on socket for SYNC" in replica.log() or
             "Unable to connect to MASTER" in replica.log(), what="a failed connection")
    assert info_field(rc, "replication", "master_link_status") == "down"
    assert info_field(rc, "replication", "master_global_link_status") == "down"
    # Never up: how long it has been down is unknown.
    assert int(info_field(rc, "replication", "master_link_down_since_seconds")) == -1
    with pytest.raises(ReplyError, match="^MASTERDOWN "):
        rc.execute("GET", "k")
    assert rc.execute("CONFIG", "SET", "replica-serve-stale-data", "yes") == OK
    assert rc.execute("GET", "k") == b"v"
    with pytest.raises(ReplyError, match="^READONLY "):
        rc.execute("SET", "k", "w")
    assert rc.execute("ROLE")[3] in (b"connect", b"connecting")


@pytest.mark.parametrize("quorum, master_up, answer", [
    (-1, False, "-NOMASTERLINK Can't SYNC while not connected with my master"),
    # A quorum lets commands through with links down; it never lets a copy of partial data out.
    (0, False, "-NOMASTERLINK Can't SYNC while not connected with my master"),
    # Nor does a quorum above the number of masters refuse a replica whose link is up.
    (2, True, "+FULLRESYNC "),
], ids=["all-masters", "quorum-0-link-down", "quorum-2-link-up"])
def test_a_replica_serves_a_sync_only_while_every_master_link_is_up(start_server, quorum, master_up, answer):
    replica = start_server(save="", replica_quorum=quorum)
    if master_up:
        follow(replica, start_server(save=""))
    else:
        rc = replica.client()
        assert rc.execute("REPLICAOF", "127.0.0.1", str(free_port())) == OK
        wait_for(lambda: "Error condition on socket for SYNC" in replica.log() or
                 "Unable to connect to MASTER" in replica.log(), what="a failed connection")
    sub = ReplicaPeer(replica.host, replica.port)
    assert sub.psync().startswith(answer)
    sub.close()


def test_a_silent_master_is_timed_out_and_the_link_resumes(start_server, threads):
    master = start_server(server_threads=threads, save="")
    mc = master.client()
    fill(mc, 50)
    master.client().execute("CONFIG", "SET", "repl-ping-replica-period", "1")
    replica = start_server(server_threads=threads, save="", repl_timeout=2)
    rc = follow(replica, master)
    wait_same_digest(mc, rc)
    partial = stat(mc, "sync_partial_ok")
    # The master sends nothing while it sleeps: the replica's cron drops the link (its
    # client may belong to another thread than the cron's) and then resumes it.
    mc.execute("DEBUG", "SLEEP", "4")
    wait_for(lambda: "MASTER timeout: no data nor PING received" in replica.log(), what="the timeout")
    wait_for(lambda: stat(mc, "sync_partial_ok") > partial, what="a partial resync")
    wait_for(lambda: link_up(rc), what="the link up again")
    mc.execute("SET", "after", "1")
    wait_same_digest(mc, rc)


def test_a_replica_of_a_replica_follows_the_chain(start_server, threads):
    master = start_server(server_threads=threads, save="")
    mc = master.client()
    fill(mc)
    middle = start_server(server_threads=threads, save="")
    follow(middle, master)
    last = start_server(server_threads=threads, save="")
    lc = follow(last, middle)
    writers = Writers(master)
    try:
        start = master_offset(mc)
        wait_for(lambda: master_offset(lc) > start + 5000, what="the stream relayed to the last replica")
    finally:
        writers.stop()
    wait_same_digest(mc, lc)
    # The chain's stream is the master's, byte for byte: one id and one offset throughout.
    assert info_field(lc, "replication", "master_replid") == info_field(mc, "replication", "master_replid")

    # The middle becomes a master: the last one continues from it through its second id.
    midc = middle.client()
    full, partial = stat(midc, "sync_full"), stat(midc, "sync_partial_ok")
    assert midc.execute("REPLICAOF", "NO", "ONE") == OK
    assert info_field(midc, "replication", "master_replid2") == info_field(mc, "replication", "master_replid")
    wait_for(lambda: stat(midc, "sync_partial_ok") == partial + 1, what="a partial resync from the new master")
    midc.execute("SET", "on-the-new-master", "1")
    wait_same_digest(midc, lc)
    assert stat(midc, "sync_full") == full


def snapshot_of(start_server, tmp_path):
    """A real master's payload, and the digest of its data."""
    master = start_server(save="")
    mc = master.client()
    fill(mc, 100)
    return full_sync_payload(master, str(tmp_path / "payload.qdb")), mc.execute("DEBUG", "DIGEST")


def test_a_streamed_payload_whose_end_mark_is_split_across_reads(start_server, tmp_path):
    from hiquarv_fake import FakeServer
    payload, digest = snapshot_of(start_server, tmp_path)
    mark = b"0123456789abcdef" * 2 + b"01234567"
    # Keep-alive newlines first; then the payload, its mark cut in two.
    parts = [b"\n", b"\n", b"$EOF:" + mark + b"\r\n" + payload + mark[:15], mark[15:]]
    with FakeServer(scripted_master(parts)) as fake:
        replica = start_server(save="")
        rc = replica.client()
        assert rc.execute("REPLICAOF", "127.0.0.1", str(fake.port)) == OK
        wait_for(lambda: link_up(rc), what="the replica's link up")
        assert rc.execute("DEBUG", "DIGEST") == digest
        assert info_field(rc, "replication", "master_replid") == "c" * 40
        # The file kept is the payload without its mark.
        with open(os.path.join(replica.dir, "dump.qdb"), "rb") as f:
            assert f.read() == payload
        # A streamed payload is acknowledged at once, from the master's offset.
        wait_for(lambda: [b"REPLCONF", b"ACK", b"100"] in fake.requests, what="the acknowledgement")


@pytest.mark.parametrize("first, logged", [
    (b"+NOTASIZE\r\n", "the first byte is not '$'"),
    (b"-ERR no snapshot for you\r\n", "MASTER aborted replication with an error: ERR no snapshot for you"),
])
def test_a_payload_that_does_not_start_with_a_size_fails_the_transfer(start_server, first, logged):
    from hiquarv_fake import FakeServer
    with FakeServer(scripted_master([first])) as fake:
        replica = start_server(save="")
        rc = replica.client()
        rc.execute("SET", "old", "data")
        assert rc.execute("REPLICAOF", "127.0.0.1", str(fake.port)) == OK
        wait_for(lambda: logged in replica.log(), what="the refused payload logged")
        # The replica drops that link, keeps its data and tries again.
        wait_for(lambda: fake.connections >= 2, what="a new connection")
        assert rc.execute("GET", "old") == b"data"
        assert not link_up(rc)
        assert rc.execute("REPLICAOF", "NO", "ONE") == OK


def test_a_master_claiming_a_bulk_past_the_limit_is_dropped_at_its_header(start_server, tmp_path):
    from hiquarv_fake import FakeServer
    payload, digest = snapshot_of(start_server, tmp_path)
    # The smallest query buffer limit: a link that waited for the claimed bytes would reach it.
    parts = [b"$%d\r\n" % len(payload) + payload, b"*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$999999999999\r\n",
             b"x" * (4 << 20)]
    with FakeServer(scripted_master(parts)) as fake:
        replica = start_server(save="", client_query_buffer_limit="1mb")
        rc = replica.client()
        assert rc.execute("REPLICAOF", "127.0.0.1", str(fake.port)) == OK
        wait_for(lambda: "Protocol error (invalid bulk length)" in replica.log(), what="the header refused")
        wait_for(lambda: fake.connections >= 2, what="the link dropped and dialled again")
        assert "reached max query buffer length" not in replica.log()
        assert rc.execute("DEBUG", "DIGEST") == digest
        assert rc.execute("REPLICAOF", "NO", "ONE") == OK


# ---- DEBUG FORCE-MASTER ----

def rreplay_set(key):
    """RREPLAY of SET key 1 from some other active master."""
    return ("RREPLAY", str(uuid.uuid4()), "*3\r\n$3\r\nSET\r\n$%d\r\n%s\r\n$1\r\n1\r\n" % (len(key), key))


def test_debug_force_master_lets_a_client_speak_as_a_master(start_server):
    master = start_server(save="")
    replica = start_server(save="")
    other = follow(replica, master)
    forced = replica.client()
    # flagonly: the client passes what only a master may send, and the real link stays.
    assert forced.execute("DEBUG", "FORCE-MASTER", "flagonly") == OK
    assert forced.execute("SET", "k", "from-the-forced-client") == OK
    forced.execute(*rreplay_set("replayed"))
    assert other.execute("GET", "replayed") == b"1"
    with pytest.raises(ReplyError, match="^READONLY "):
        other.execute("SET", "k", "from-another-client")
    # Any other word makes it an ordinary client again, and leaves the master alone.
    assert forced.execute("DEBUG", "FORCE-MASTER", "no") == OK
    with pytest.raises(ReplyError, match="^READONLY "):
        forced.execute("SET", "k", "again")
    with pytest.raises(ReplyError, match="Command must be sent from a master"):
        forced.execute(*rreplay_set("not-replayed"))
    assert role(other)[:4] == [b"slave", master.host.encode(), master.port, b"connected"]


def role(c):
    return c.execute("ROLE")


@pytest.mark.parametrize("undo", ["unforce", "disconnect"])
def test_debug_force_master_yes_makes_the_client_this_servers_master(start_server, undo):
    srv = start_server(save="")
    other = srv.client()
    forced = srv.client()
    assert forced.execute("DEBUG", "FORCE-MASTER", "yes") == OK
    # The server now has a master, a record without a link, whose client is the forced one.
    assert role(other) == [b"slave", b"", 0, b"none", 0]
    with pytest.raises(ReplyError, match="^READONLY "):
        other.execute("SET", "k", "v")
    assert forced.execute("SET", "k", "from-the-forced-client") == OK
    # The record goes with the client, or when it is unforced.
    if undo == "unforce":
        assert forced.execute("DEBUG", "FORCE-MASTER", "off") == OK
    else:
        forced.close()
    wait_for(lambda: role(other)[0] == b"master", what="the server a master again")
    assert other.execute("SET", "k", "v") == OK
    assert info_field(other, "replication", "role") == "master"


def test_replicaof_replaces_a_forced_master(start_server):
    master = start_server(save="")
    srv = start_server(save="")
    forced = srv.client()
    assert forced.execute("DEBUG", "FORCE-MASTER", "yes") == OK
    c = follow(srv, master)
    assert role(c)[:4] == [b"slave", master.host.encode(), master.port, b"connected"]
    # REPLICAOF NO ONE removes every master, a forced one included.
    assert forced.execute("DEBUG", "FORCE-MASTER", "yes") == OK
    assert c.execute("REPLICAOF", "NO", "ONE") == OK
    assert role(c)[0] == b"master"
    forced.close()
    assert c.execute("SET", "k", "v") == OK


# ---- What becoming a replica, or a master's link, does to other clients ----

def test_clients_blocked_on_a_master_that_turns_replica_are_told_and_closed(start_server, threads):
    master = start_server(save="")
    # Clients spread over the threads: most are told by a thread other than their own.
    srv = start_server(save="", server_threads=threads, min_clients_per_thread=1)
    c = srv.client()
    blocked = [srv.client() for _ in range(2)]
    blocked[0].send_command("BLPOP", "list", 0)
    blocked[1].send_command("XREAD", "BLOCK", 0, "STREAMS", "s", "$")
    wait_for(lambda: int(info_field(c, "clients", "blocked_clients")) == 2, what="both clients blocked")
    follow(srv, master)
    for b in blocked:
        got = b.read_reply()
        assert isinstance(got, ReplyError) and got.message == (
            "UNBLOCKED force unblock from blocking operation, instance state changed (master -> replica?)")
        # Closed once the error has left.
        with pytest.raises(ConnectionError):
            b.execute("PING")
    assert int(info_field(c, "clients", "blocked_clients")) == 0


def test_an_inline_command_from_the_master_closes_its_link_with_a_warning(start_server):
    srv = start_server(save="")
    link = srv.client()
    assert link.execute("DEBUG", "FORCE-MASTER", "flagonly") == OK
    link.sock.sendall(b"SET inline v\r\n")
    wait_for(lambda: "WARNING: Receiving inline protocol from master, master stream corruption? Closing the master "
                     "connection and discarding the cached master." in srv.log(), what="the warning")
    with pytest.raises(ConnectionError):
        link.execute("PING")
    assert srv.client().execute("EXISTS", "inline") == 0
