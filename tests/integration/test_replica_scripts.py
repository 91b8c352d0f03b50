"""Scripts on a replica: a read-only replica's scripts write only for its master and while it
replays its own file, and a script its master sent cannot be killed there."""

import pytest

from clusternodes import replication_link_up
from conftest import TIME_SCALE, wait_for
from qspclient import ReplyError, Status, encode_command
from replpeer import full_sync_payload, info_field
from scriptbusy import BUSY, busy
from test_aof import read_aof

OK = Status("OK")
SET = "return quarv.call('set', KEYS[1], 'v')"
READONLY = "READONLY You can't write against a read only replica."


def error_of(c, *args):
    with pytest.raises(ReplyError) as e:
        c.execute(*args)
    return str(e.value)


def no_rewrite_running(c):
    return info_field(c, "persistence", "aof_rewrite_in_progress") == "0" and \
        info_field(c, "persistence", "aof_rewrite_scheduled") == "0"


def test_a_read_only_replicas_scripts_write_only_for_its_master_and_its_own_load(start_server):
    master = start_server(save="", lua_replicate_commands=False)
    # The replica keeps the master's script whole in its file too.
    replica = start_server(save="", appendonly=True, appendfsync="always", lua_replicate_commands=False,
                           replicaof=[master.host, master.port])
    mc, rc = master.client(), replica.client()
    wait_for(lambda: replication_link_up(rc), what="the replica's link up")
    # The file the replica rewrites after its full sync must be done, so that the master's
    # script lands in the file as a command and not in a rewrite's snapshot.
    wait_for(lambda: no_rewrite_running(rc), what="the replica's rewrite after its sync")

    # Replicated whole, the master's script runs on the replica as the master's command.
    assert mc.execute("EVAL", SET, 1, "from-master") == OK
    assert mc.execute("WAIT", 1, int(10000 * TIME_SCALE)) == 1
    assert rc.execute("GET", "from-master") == b"v"
    assert b"EVAL" in read_aof(replica)

    assert READONLY in error_of(rc, "EVAL", SET, 1, "from-client")
    assert rc.execute("EVAL", "return quarv.pcall('set', KEYS[1], 'v')['err']", 1, "from-client") == \
        b"@user_script: 1: -" + READONLY.encode()
    assert rc.execute("EXISTS", "from-client") == 0
    assert rc.execute("CONFIG", "SET", "replica-read-only", "no") == OK
    assert rc.execute("EVAL", SET, 1, "from-client") == OK
    assert rc.execute("CONFIG", "SET", "replica-read-only", "yes") == OK

    # Without its master the replica rebuilds from its file, the master's script included,
    # while it is still a read-only replica.
    master.stop()
    replica.stop()
    replica.returncode = None
    rc = replica.start().client()
    assert rc.execute("MGET", "from-master", "from-client") == [b"v", b"v"]
    assert info_field(rc, "replication", "role") == "slave"


def test_a_script_its_master_sent_cannot_be_killed(start_server, tmp_path):
    from hiquarv_fake import FakeServer
    from replpeer import scripted_master
    payload = full_sync_payload(start_server(save=""), str(tmp_path / "empty.qdb"))
    # The script writes nothing: only where it came from keeps SCRIPT KILL from ending it.
    spin = encode_command("EVAL", "while true do end", "0")
    with FakeServer(scripted_master([b"$%d\r\n" % len(payload) + payload, spin])) as fake:
        replica = start_server(save="", lua_time_limit=100)
        rc, other = replica.client(), replica.client()
        assert rc.execute("REPLICAOF", "127.0.0.1", str(fake.port)) == OK
        wait_for(lambda: busy(rc), what="the master's script running")
        assert error_of(other, "SCRIPT", "KILL") == ("UNKILLABLE The busy script was sent by a master instance in "
                                                     "the context of replication and cannot be killed.")
        assert busy(rc)
        replica.check_exit = False
        other.send_command("SHUTDOWN", "NOSAVE")
        wait_for(lambda: not replica.is_running(), what="the replica to stop", timeout=20 * TIME_SCALE)
