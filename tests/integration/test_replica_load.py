"""How a replica loads its master's payload: through a temporary file or straight from the
socket (repl-diskless-load disabled, on-empty-db, swapdb), whichever way the master sends it;
what a transfer that fails leaves behind; the keep-alives to the master during a long load;
and the master's databases that the replica does not have."""

import pytest

from conftest import wait_for
from qspclient import Status
from replpeer import info_field, master_offset
from test_replica import digest, fill, link_up, stat, wait_same_digest
from test_replication import TRANSFERS, Writers

OK = Status("OK")


def log_count(srv, text):
    with open(srv.logfile, encoding="utf-8", errors="replace") as f:
        return f.read().count(text)


# How the replica loads, and the log word that shows the path taken.
LOADS = {
    "disabled": "to disk",
    "on-empty-db": "to parser",
    "swapdb": "to parser",
}


@pytest.mark.parametrize("load", sorted(LOADS))
@pytest.mark.parametrize("transfer", sorted(TRANSFERS))
def test_every_transfer_and_load_path_reaches_and_keeps_the_masters_digest(start_server, threads, transfer, load):
    master = start_server(server_threads=threads, save="", **TRANSFERS[transfer])
    mc = master.client()
    fill(mc)
    replica = start_server(server_threads=threads, save="", repl_diskless_load=load)
    rc = replica.client()
    if load != "on-empty-db":
        # Old data is replaced; on-empty-db would take the file path with it.
        rc.execute("SET", "only-on-the-replica", "1")
    writers = Writers(master)
    try:
        assert rc.execute("REPLICAOF", master.host, str(master.port)) == OK
        wait_for(lambda: link_up(rc), what="the replica's link up")
        start = master_offset(mc)
        wait_for(lambda: master_offset(rc) > start + 5000, what="the stream applied on the replica")
    finally:
        writers.stop()
    wait_same_digest(mc, rc)
    assert rc.execute("EXISTS", "only-on-the-replica") == 0
    assert log_count(replica, "from master " + LOADS[load]) + log_count(
        replica, "from master with EOF " + LOADS[load]) == 1
    assert stat(mc, "sync_full") == 1


def test_on_empty_db_with_one_key_anywhere_loads_through_a_file(start_server):
    master = start_server(save="", **TRANSFERS["socket-thread"])
    mc = master.client()
    fill(mc, count=20)
    replica = start_server(save="", repl_diskless_load="on-empty-db")
    rc = replica.client()
    rc.execute("SELECT", "5")
    rc.execute("SET", "in-db-5", "1")
    assert rc.execute("REPLICAOF", master.host, str(master.port)) == OK
    wait_for(lambda: link_up(rc), what="the replica's link up")
    wait_same_digest(mc, rc)
    assert log_count(replica, "with EOF to disk") == 1


# What a transfer cut by the master's death leaves: (load, replica's data before, what stays).
FAILED = {
    # The payload went to a file that is never loaded: the old data stays.
    "disabled": (True, "old"),
    # The backup taken before the load comes back.
    "swapdb": (True, "old"),
    # Nothing half loaded stays.
    "on-empty-db": (False, "empty"),
}


@pytest.mark.parametrize("load", sorted(FAILED))
def test_a_transfer_cut_by_the_masters_death_leaves_the_data_as_its_load_path_says(start_server, threads, load):
    with_old, stays = FAILED[load]
    # A slow writer, so that the master dies with the payload half sent.
    slow = dict(TRANSFERS["socket-thread"], qdb_key_save_delay=5000)
    master = start_server(server_threads=threads, save="", **slow)
    mc = master.client()
    # Values large enough that the payload leaves the master in many blocks.
    for i in range(600):
        mc.execute("SET", "big%d" % i, "x" * 4000)
    port = master.port
    replica = start_server(server_threads=threads, save="", repl_diskless_load=load,
                           loading_process_events_interval_keys=10)
    rc = replica.client()
    if with_old:
        fill(rc, count=50, prefix="old")
    before = digest(rc)
    assert rc.execute("REPLICAOF", master.host, str(port)) == OK
    if load == "disabled":
        wait_for(lambda: int(info_field(rc, "replication", "master_sync_read_bytes") or 0) > 1000,
                 what="part of the payload received")
    else:
        wait_for(lambda: info_field(rc, "persistence", "loading") == "1", what="the replica loading")
    master.check_exit = False  # killed on purpose
    master.kill()
    wait_for(lambda: info_field(rc, "persistence", "loading") == "0" and not link_up(rc) and
             info_field(rc, "replication", "master_sync_in_progress") == "0",
             what="the transfer given up")
    if stays == "old":
        assert digest(rc) == before
    else:
        for db in (0, 3):
            rc.execute("SELECT", str(db))
            assert rc.execute("DBSIZE") == 0
        rc.execute("SELECT", "0")
    if load != "disabled":
        assert log_count(replica, "Failed trying to load the MASTER synchronization DB from socket") == 1

    # The replica keeps trying, and syncs with the master back on the same port.
    master2 = start_server(port=port, server_threads=threads, save="", **TRANSFERS["socket-thread"])
    mc2 = master2.client()
    fill(mc2, count=30, prefix="new")
    wait_for(lambda: link_up(rc), what="the replica's link up again")
    wait_same_digest(mc2, rc)


def test_a_long_load_keeps_the_master_from_timing_the_replica_out(start_server, threads):
    # The master gives up on a silent replica after 2 s; the replica takes about 5 s to load.
    master = start_server(server_threads=threads, save="", repl_timeout=2, **TRANSFERS["socket-thread"])
    mc = master.client()
    fill(mc, count=250)
    replica = start_server(server_threads=threads, save="", repl_diskless_load="swapdb", key_load_delay=10000,
                           loading_process_events_interval_keys=10)
    rc = replica.client()
    assert rc.execute("REPLICAOF", master.host, str(master.port)) == OK
    wait_for(lambda: link_up(rc), what="the replica's link up", timeout=30)
    wait_same_digest(mc, rc)
    assert stat(mc, "sync_full") == 1
    assert log_count(master, "Disconnecting timedout replica") == 0


@pytest.mark.parametrize("load", ["disabled", "swapdb"])
def test_keys_of_databases_the_replica_lacks_are_skipped_with_one_warning(start_server, load):
    master = start_server(save="", databases=16, **TRANSFERS["socket-thread"])
    mc = master.client()
    for db in (0, 9, 12):
        mc.execute("SELECT", str(db))
        for i in range(20):
            mc.execute("SET", "k%d" % i, "in-%d" % db)
            mc.execute("PEXPIREAT", "k%d" % i, "99999999999999")
    replica = start_server(save="", databases=10, repl_diskless_load=load)
    rc = replica.client()
    assert rc.execute("REPLICAOF", master.host, str(master.port)) == OK
    wait_for(lambda: link_up(rc), what="the replica's link up")
    for db in (0, 9):
        rc.execute("SELECT", str(db))
        wait_for(lambda: rc.execute("DBSIZE") == 20, what="database %d loaded" % db)
        assert rc.execute("GET", "k3") == ("in-%d" % db).encode()
    assert log_count(replica, "databases beyond the 10 configured here") == 1
    assert replica.is_running()


@pytest.mark.parametrize("load", ["disabled", "swapdb"])
def test_a_replica_with_appendonly_rewrites_its_file_after_the_sync_and_restarts_from_it(start_server, load):
    master = start_server(save="")
    mc = master.client()
    fill(mc, count=100)
    replica = start_server(save="", appendonly=True, repl_diskless_load=load)
    rc = replica.client()
    rc.execute("SET", "before-the-sync", "1")
    writers = Writers(master)
    try:
        assert rc.execute("REPLICAOF", master.host, str(master.port)) == OK
        wait_for(lambda: link_up(rc), what="the replica's link up")
        # The file is made anew from the loaded data, while the stream goes on.
        wait_for(lambda: log_count(replica, "Background AOF rewrite finished successfully") == 1 and
                 info_field(rc, "persistence", "aof_rewrite_in_progress") == "0",
                 what="the append-only file rewritten after the sync")
        start = master_offset(mc)
        wait_for(lambda: master_offset(rc) > start + 5000, what="the stream applied after the rewrite")
    finally:
        writers.stop()
    wait_same_digest(mc, rc)
    expected = digest(mc)
    replica.stop()
    # From its file alone, without the master.
    again = start_server(save="", appendonly=True, dir=replica.dir)
    assert digest(again.client()) == expected
