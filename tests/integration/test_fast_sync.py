"""The storage fast sync, master side: a master with a storage provider streams the provider's
records to a scripted replica (replpeer.py) that announced it loads them, instead of a snapshot."""

import time

import pytest

from conftest import TIME_SCALE, wait_for
from qspclient import Status
from replpeer import ReplicaPeer, info_field, master_offset, scripted_master
from test_replication import Writers

CAPA = ("capa", "eof", "capa", "psync2", "capa", "rocksdb-snapshot-load")


def peer(srv):
    return ReplicaPeer(srv.host, srv.port, timeout=30.0 * TIME_SCALE)


def read_value(r, deadline=None):
    """One protocol value: arrays as lists, bulk strings as bytes, integers as int. Keep-alive
    newlines refresh the socket's timeout, so the whole read has a deadline of its own."""
    if deadline is None:
        deadline = time.monotonic() + 60 * TIME_SCALE

    def fill():
        if time.monotonic() > deadline:
            raise AssertionError("no whole payload before the deadline")
        r._fill()

    while b"\r\n" not in r.buf:
        fill()
    line, _, rest = bytes(r.buf).partition(b"\r\n")
    r.buf = bytearray(rest)
    kind, body = line[:1], line[1:]
    if kind == b"*":
        return [read_value(r, deadline) for _ in range(int(body))]
    if kind == b"$":
        n = int(body) + 2
        while len(r.buf) < n:
            fill()
        data = bytes(r.buf[:n])
        del r.buf[:n]
        assert data[-2:] == b"\r\n"
        return data[:-2]
    if kind == b":":
        return int(body)
    raise AssertionError("unexpected line %r" % line)


def fast_sync(srv):
    """A peer that asked for a full sync with the fast-sync capability, and its payload."""
    r = peer(srv)
    assert r.replconf(*CAPA) == "+OK rocksdb-snapshot-save"
    assert r.psync().startswith("+FULLRESYNC")
    return r, read_value(r)


def string_record_holds(record, value):
    # No expiry (four zero bytes), a string record (type byte 0), the text at its end.
    return record[:4] == b"\0\0\0\0" and record[4:5] == b"\0" and record.endswith(value)


def test_the_payload_carries_the_facts_the_scripts_and_every_record(start_server, threads):
    master = start_server(server_threads=threads, save="", storage_provider="test")
    c = master.client()
    for i in range(300):
        c.execute("SET", "k%d" % i, "value-%d" % i)
    c.execute("SELECT", "3")
    c.execute("SET", "in-three", "x")
    c.execute("RPUSH", "list", "a", "b")
    body = b"return 'from the cache'"
    c.execute("SCRIPT", "LOAD", body)

    r, payload = fast_sync(master)
    header, dbs = payload
    facts = {pair[0]: pair[1] for pair in header if pair[0] != b"lua"}
    assert facts[b"repl-id"].decode() == r.replid
    assert facts[b"repl-offset"] == r.offset
    assert b"repl-stream-db" in facts
    assert [pair[1] for pair in header if pair[0] == b"lua"] == [body]
    assert len(header) == 4

    assert len(dbs) == int(c.execute("CONFIG", "GET", "databases")[1])
    zero = dict(dbs[0])
    assert len(zero) == 300
    assert all(string_record_holds(zero[b"k%d" % i], b"value-%d" % i) for i in range(300))
    three = dict(dbs[3])
    assert set(three) == {b"in-three", b"list"}
    assert string_record_holds(three[b"in-three"], b"x")
    assert all(db == [] for i, db in enumerate(dbs) if i not in (0, 3))
    wait_for(lambda: "Snapshot replication done: success" in master.log(), what="the transfer's end")

    # Drained, it goes online without an acknowledgement, and the stream follows.
    wait_for(lambda: "Putting replica online" in master.log(), what="the replica online")
    start = master_offset(c)
    c.execute("SET", "after", "sync")
    wait_for(lambda: master_offset(c) > start, what="the write in the stream")
    assert b"after" in r.read_stream_until(master_offset(c))
    r.close()


def test_a_write_just_before_the_sync_is_in_the_payload(start_server):
    # The stream continues past every write it already holds: none may be missing below it.
    master = start_server(save="", storage_provider="test", storage_cache_mode="writeback",
                          storage_flush_period=10000)
    c = master.client()
    c.execute("SET", "early", "1")
    r, (header, dbs) = fast_sync(master)
    assert b"early" in dict(dbs[0])
    r.close()


def test_two_waiting_replicas_are_both_served(start_server):
    master = start_server(save="", storage_provider="test")
    c = master.client()
    for i in range(100):
        c.execute("SET", "k%d" % i, "v")
    first, second = peer(master), peer(master)
    for r in (first, second):
        assert r.replconf(*CAPA) == "+OK rocksdb-snapshot-save"
        r.send_psync()
    for r in (first, second):
        assert r.psync_answer().startswith("+FULLRESYNC")
        header, dbs = read_value(r)
        assert len(dbs[0]) == 100
    assert master.log().count("Starting storage provider fast full sync with target: disk") == 2
    first.close()
    second.close()


def test_a_replica_that_leaves_mid_transfer_fails_the_run(start_server):
    master = start_server(save="", storage_provider="test")
    c = master.client()
    c.execute("CONFIG", "SET", "client-output-buffer-limit", "replica 256kb 0 0")
    value = "v" * 1024
    for i in range(4000):
        c.execute("SET", "k%d" % i, value)
    r = peer(master)
    assert r.replconf(*CAPA) == "+OK rocksdb-snapshot-save"
    assert r.psync().startswith("+FULLRESYNC")
    # It stops reading: the producer waits on its output limit, then the replica goes.
    wait_for(lambda: info_field(c, "replication", "connected_slaves") is not None, what="the replica listed")
    r.reset()
    wait_for(lambda: "Snapshot replication done: failed" in master.log(), what="the failed run")
    wait_for(lambda: int(info_field(c, "replication", "connected_slaves")) == 0, what="the replica gone")
    assert c.execute("DBSIZE") == 4000


def test_without_a_provider_the_capability_gets_a_snapshot(start_server, tmp_path):
    master = start_server(save="")
    master.client().execute("SET", "k", "v")
    r = peer(master)
    assert r.replconf(*CAPA) == "+OK"
    assert r.psync().startswith("+FULLRESYNC")
    assert r.read_payload(str(tmp_path / "p.qdb"))[0] in ("size", "eof")
    r.close()


# ---- A replica that loads the provider's records ----

def digest(c):
    return c.execute("DEBUG", "DIGEST")


@pytest.mark.parametrize("mode", ["writethrough", "writeback"])
def test_a_replica_with_a_provider_takes_the_fast_sync_and_follows_the_stream(start_server, threads, mode):
    master = start_server(server_threads=threads, save="", storage_provider="test")
    mc = master.client()
    for i in range(2000):
        mc.execute("SET", "k%d" % i, "v%d" % i)
    mc.execute("SELECT", "2")
    mc.execute("RPUSH", "list", "a", "b", "c")
    mc.execute("SELECT", "0")
    # In writeback mode the replica's own last write is still on its way to the provider.
    replica = start_server(server_threads=threads, save="", storage_provider="test", storage_cache_mode=mode,
                           storage_flush_period=10000)
    rc = replica.client()
    rc.execute("SET", "stale", "gone after the sync")
    writers = Writers(master, count=2)
    try:
        rc.execute("REPLICAOF", master.host, str(master.port))
        wait_for(lambda: info_field(rc, "replication", "master_link_status") == "up", what="the link up")
    finally:
        writers.stop()
    wait_for(lambda: master_offset(rc) == master_offset(mc) and digest(rc) == digest(mc),
             what="the replica's digest equal to the master's")
    assert "Fast sync complete" in replica.log()
    assert "Snapshot replication done: success" in master.log()
    assert rc.execute("EXISTS", "stale") == 0
    mc.execute("SET", "after", "1")
    wait_for(lambda: rc.execute("GET", "after") == b"1", what="a later write applied")
    # The replica took the master's history from the payload: a dropped link resumes it.
    assert info_field(rc, "replication", "master_replid") == info_field(mc, "replication", "master_replid")
    full = int(info_field(mc, "stats", "sync_full"))
    partial = int(info_field(mc, "stats", "sync_partial_ok"))
    assert rc.execute("CLIENT", "KILL", "TYPE", "master") == 1
    wait_for(lambda: int(info_field(mc, "stats", "sync_partial_ok")) == partial + 1, what="a partial resync")
    assert int(info_field(mc, "stats", "sync_full")) == full


def encode(value):
    """The protocol form of a value read by read_value."""
    if isinstance(value, list):
        return b"*%d\r\n" % len(value) + b"".join(encode(v) for v in value)
    if isinstance(value, int):
        return b":%d\r\n" % value
    return b"$%d\r\n%s\r\n" % (len(value), value)


def test_a_corrupt_record_fails_the_sync_and_the_replica_runs_on(start_server):
    from hiquarv_fake import FakeServer
    master = start_server(save="", storage_provider="test")
    mc = master.client()
    for i in range(50):
        mc.execute("SET", "k%d" % i, "v%d" % i)
    r, (header, dbs) = fast_sync(master)
    r.close()
    # A record whose type byte names no type.
    key, record = dbs[0][7]
    dbs[0][7] = [key, record[:4] + b"\xee" + record[5:]]
    with FakeServer(scripted_master([encode([header, dbs])], capa_answer=b"+OK rocksdb-snapshot-save\r\n")) as fake:
        replica = start_server(save="", storage_provider="test")
        rc = replica.client()
        assert rc.execute("REPLICAOF", "127.0.0.1", str(fake.port)) == Status("OK")
        wait_for(lambda: "Bad Protocol: corrupt record" in replica.log(), what="the corrupt record refused")
        # The link is dropped and tried again; the replica keeps serving.
        wait_for(lambda: fake.connections >= 2, what="a new connection")
        assert info_field(rc, "replication", "master_link_status") == "down"
        assert "Fast sync complete" not in replica.log()
        assert rc.execute("PING") == Status("PONG")
        assert rc.execute("REPLICAOF", "NO", "ONE") == Status("OK")
