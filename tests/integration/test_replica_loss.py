"""A replica that goes away in the middle of its synchronisation: the master drops it, keeps
serving its clients, and a real replica syncs from it afterwards."""

import os

import pytest

from conftest import TIME_SCALE, wait_for
from qspclient import Status
from replpeer import ReplicaPeer, ack_until_online, info_field
from test_replica import follow, wait_same_digest
from test_replication import TRANSFERS

# Far more than the loopback socket buffers of both ends hold, so that the master is still
# writing the payload when the replica goes.
PAYLOAD_KEYS = 32
PAYLOAD_VALUE = 1 << 20

STAGES = {
    # The snapshot is still being made (slowly) when the replica goes.
    "before-payload": {"qdb_key_save_delay": 200000},
    "disk": TRANSFERS["disk"],
    "socket-fork": TRANSFERS["socket-fork"],
    "socket-thread": TRANSFERS["socket-thread"],
    # Online, with the stream of big writes queued for it.
    "stream": TRANSFERS["disk"],
}


def lose(r, how):
    if how == "reset":
        r.reset()
    else:
        r.close()


@pytest.mark.parametrize("how", ["close", "reset"])
@pytest.mark.parametrize("stage", sorted(STAGES))
def test_a_replica_lost_mid_transfer_leaves_the_master_serving(start_server, tmp_path, threads, stage, how):
    master = start_server(server_threads=threads, save="", qdbcompression=False, **STAGES[stage])
    c = master.client()
    assert c.execute("DEBUG", "POPULATE", PAYLOAD_KEYS, "big", PAYLOAD_VALUE) == Status("OK")
    # Whether the master meets the loss on a read or on a write of the transfer is a race:
    # several losses give the write its chances.
    for _ in range(1 if stage == "before-payload" else 3):
        r = ReplicaPeer(master.host, master.port, timeout=30.0 * TIME_SCALE)
        assert r.replconf("capa", "eof", "capa", "psync2") == "+OK"
        assert r.psync().startswith("+FULLRESYNC ")
        if stage == "stream":
            r.read_payload(str(tmp_path / "payload.qdb"))
            ack_until_online(r, c)
            for i in range(16):
                c.execute("SET", "stream%d" % i, os.urandom(PAYLOAD_VALUE))
            r.read_stream(1 << 16)
        elif stage != "before-payload":
            r.read_exact(1 << 16)
        lose(r, how)
        wait_for(lambda: info_field(c, "replication", "connected_slaves") == "0", what="the lost replica dropped",
                 timeout=30 * TIME_SCALE)
    assert c.execute("PING") == Status("PONG")
    c.execute("CONFIG", "SET", "qdb-key-save-delay", 0)
    c.execute("SET", "after", "loss")
    replica = start_server(save="")
    rc = follow(replica, master)
    wait_same_digest(c, rc)
    assert rc.execute("GET", "after") == b"loss"
