"""The replica's side of replication, between real servers: REPLICAOF and its forms, the full
synchronisation from the master's payload, the stream applied while clients write to the
master, the read-only replica, ROLE and INFO on a replica, and a dropped link that resumes by
partial resynchronisation."""

import pytest

from conftest import wait_for
from qspclient import ReplyError, Status
from replpeer import info_field, master_offset
from test_replication import TRANSFERS, Writers

OK = Status("OK")


@pytest.fixture(params=[1, 4], ids=["1-thread", "4-threads"])
def threads(request):
    return request.param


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


def wait_same_digest(mc, rc):
    """The replica has applied all the master wrote, and holds the same data."""
    wait_for(lambda: master_offset(rc) == master_offset(mc) and
             rc.execute("DEBUG", "DIGEST") == mc.execute("DEBUG", "DIGEST"),
             what="the replica's digest equal to the master's")


def fill(c, count=300):
    for i in range(count):
        c.execute("SET", "k%d" % i, "v%d" % i)
        c.execute("HSET", "h%d" % i, "f", i)
    c.execute("SELECT", "3")
    c.execute("RPUSH", "in-db-3", "a", "b")
    c.execute("SELECT", "0")


@pytest.mark.parametrize("transfer", sorted(TRANSFERS))
def test_a_replica_reaches_and_keeps_the_masters_digest(start_server, threads, transfer):
    master = start_server(server_threads=threads, save="", **TRANSFERS[transfer])
    mc = master.client()
    fill(mc)
    replica = start_server(server_threads=threads, save="")
    rc = replica.client()
    rc.execute("SET", "only-on-the-replica", "1")
    writers = Writers(master)
    try:
        follow(replica, master)
        assert rc.execute("EXISTS", "only-on-the-replica") == 0
        # The stream keeps the replica up to date while the clients go on writing.
        start = master_offset(mc)
        wait_for(lambda: master_offset(rc) > start + 10000, what="the stream applied on the replica")
    finally:
        writers.stop()
    wait_same_digest(mc, rc)
    assert stat(mc, "sync_full") == 1
    assert info_field(rc, "replication", "master_replid") == info_field(mc, "replication", "master_replid")
    role = rc.execute("ROLE")
    assert role[:4] == [b"slave", master.host.encode(), master.port, b"connected"]
    assert role[4] == master_offset(rc)
    assert info_field(rc, "replication", "role") == "slave"
    assert info_field(rc, "replication", "master_host") == master.host
    assert int(info_field(rc, "replication", "master_port")) == master.port
    assert int(info_field(rc, "replication", "slave_repl_offset")) == master_offset(mc)


def test_a_read_only_replica_refuses_writes_until_replicaof_no_one(start_server):
    master = start_server(save="")
    mc = master.client()
    mc.execute("SET", "k", "from-master")
    replica = start_server(save="")
    rc = follow(replica, master)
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

    follow(replica, master)
    # The same master, its host in another case.
    assert rc.execute("SLAVEOF", host.upper(), port) == Status("OK Already connected to specified master")
    assert link_up(rc)
    assert rc.execute("REPLICAOF", "REMOVE", host, port) == OK
    assert info_field(rc, "replication", "role") == "master"
    with pytest.raises(ReplyError, match="wrong number of arguments"):
        rc.execute("SLAVEOF", "NO", "ONE", "X")


def test_a_dropped_link_resumes_by_partial_resync(start_server, threads):
    master = start_server(server_threads=threads, save="")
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
