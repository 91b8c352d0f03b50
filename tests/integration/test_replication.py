"""The master's side of replication, seen by a scripted replica (replpeer.py): REPLCONF, full
resynchronisation from disk and its payload, partial resynchronisation from the backlog, and
a backlog that grows for a replica that stops reading; what expiry and PUBLISH hand the
stream, a long load that keeps pinging, and a diskless transfer that cannot start."""

import os
import resource
import socket
import subprocess
import threading
import time

import pytest

from conftest import TIME_SCALE, fd_links, server_binary, wait_for
from qspclient import ReplyError, Status
from replpeer import ReplicaPeer, ack_until_online, info_field, master_offset

OK = Status("OK")


def peer(srv):
    r = ReplicaPeer(srv.host, srv.port, timeout=30.0 * TIME_SCALE)
    return r


def stat(c, name):
    return int(info_field(c, "stats", name))


def check_snapshot(tmp_path, path):
    checker = os.path.join(str(tmp_path), "tamzo-check-qdb")
    if not os.path.exists(checker):
        os.symlink(server_binary(), checker)
    return subprocess.run([checker, path], capture_output=True, timeout=60 * TIME_SCALE)


class Writers:
    """Clients that keep writing on their own connections (so, with several server threads,
    on other threads than a replica's link) until stopped, or until each made limit steps.
    step(c, n, i) is writer n's i-th round of writes."""

    def __init__(self, srv, count=4, step=None, limit=None):
        self.stop_event = threading.Event()
        self.errors = []
        self.step = step or self._default_step
        self.limit = limit
        self.threads = [threading.Thread(target=self._run, args=(srv.client(), n)) for n in range(count)]
        for t in self.threads:
            t.start()

    @staticmethod
    def _default_step(c, n, i):
        c.execute("SET", "w%d:%d" % (n, i % 200), "v%d" % i)
        c.execute("INCR", "counter%d" % n)
        c.execute("RPUSH", "list%d" % n, i)
        if i % 50 == 0:
            c.execute("DEL", "list%d" % n)

    def _run(self, c, n):
        i = 0
        try:
            while not self.stop_event.is_set() and (self.limit is None or i < self.limit):
                self.step(c, n, i)
                i += 1
        except Exception as e:  # reported by stop()
            self.errors.append(e)

    def stop(self):
        self.stop_event.set()
        for t in self.threads:
            t.join()
        assert not self.errors, self.errors


def replay(srv, stream):
    """Sends the stream to srv as a client would, then waits until it has run it all."""
    s = socket.create_connection((srv.host, srv.port), timeout=30 * TIME_SCALE)
    s.sendall(stream + b"*1\r\n$4\r\nPING\r\n")
    got = b""
    while not got.endswith(b"+PONG\r\n"):
        data = s.recv(1 << 16)
        assert data, "the replayed stream's server closed the link"
        got += data
    s.close()
    errors = [line for line in got.split(b"\r\n") if line.startswith(b"-")]
    assert not errors, errors[:5]


def started_from(start_server, tmp_path, payload):
    d = tmp_path / "from-payload"
    d.mkdir()
    os.replace(payload, d / "dump.qdb")
    return start_server(dir=str(d), save="")


# ---- REPLCONF ----

def test_replconf_options(server):
    c = server.client()
    cases = [
        (["listening-port"], ReplyError("ERR syntax error")),
        (["listening-port", "6380"], OK),
        (["listening-port", "x"], ReplyError("ERR value is not an integer or out of range")),
        (["ip-address", "a" * 255], OK),
        (["ip-address", "a" * 256],
         ReplyError("ERR REPLCONF ip-address provided by replica instance is too long: 256 bytes")),
        (["capa", "eof", "capa", "psync2"], OK),
        (["capa", "eof", "listening-port", "6380"], OK),
        (["qdb-only", "2"], ReplyError("ERR value is out of range, value must between 0 and 1")),
        (["qdb-only", "0"], OK),
        (["uuid", "nonsense"], ReplyError("ERR Invalid UUID")),
        (["bogus", "1"], ReplyError("ERR Unrecognized REPLCONF option: bogus")),
    ]
    for args, want in cases:
        if isinstance(want, ReplyError):
            with pytest.raises(ReplyError) as e:
                c.execute("REPLCONF", *args)
            assert str(e.value) == str(want), args
        else:
            assert c.execute("REPLCONF", *args) == want, args

    # The raw lines: the capa status line, the uuid answer, and no reply at all to ack and
    # getack (from a client that is not a master link).
    r = peer(server)
    assert r.replconf("capa", "eof") == "+OK"
    line = r.replconf("uuid", "00112233-4455-6677-8899-aabbccddeeff")
    assert line.startswith("+") and len(line) == 37 and line.count("-") == 4
    r.send("REPLCONF", "ack", "100")
    r.send("REPLCONF", "getack", "*")
    assert r.command("PING") == "+PONG", "ack and getack got no reply"
    r.close()


# ---- Full resynchronisation from disk ----

TRANSFERS = {
    "disk": {},
    "socket-fork": {"repl_diskless_sync": True, "repl_diskless_sync_delay": 0, "use_fork": True},
    "socket-thread": {"repl_diskless_sync": True, "repl_diskless_sync_delay": 0, "use_fork": False},
}


@pytest.mark.parametrize("transfer", sorted(TRANSFERS))
def test_full_resync_reaches_the_masters_digest(start_server, tmp_path, threads, transfer):
    master = start_server(server_threads=threads, save="", **TRANSFERS[transfer])
    c = master.client()
    for i in range(300):
        c.execute("HSET", "h%d" % i, "f", i)
    writers = Writers(master)
    try:
        r = peer(master)
        assert r.replconf("listening-port", "7777") == "+OK"
        assert r.replconf("capa", "eof", "capa", "psync2") == "+OK"
        line = r.psync()
        assert line.startswith("+FULLRESYNC ")
        assert r.replid == info_field(c, "replication", "master_replid")
        payload = str(tmp_path / "payload.qdb")
        kind, mark = r.read_payload(payload)
        if transfer == "disk":
            assert kind == "size"
        else:
            assert kind == "eof" and all(ch in "0123456789abcdef" for ch in mark)
        ack_until_online(r, c)
        # The stream keeps coming while the clients write.
        wait_for(lambda: master_offset(c) > r.offset + 10000, what="writes after the snapshot")
        stream = r.read_stream(5000)
    finally:
        writers.stop()
    end = master_offset(c)
    stream += r.read_stream_until(end)

    checked = check_snapshot(tmp_path, payload)
    assert checked.returncode == 0, checked.stdout + checked.stderr
    copy = started_from(start_server, tmp_path, payload)
    replay(copy, stream)
    assert copy.client().execute("DEBUG", "DIGEST") == c.execute("DEBUG", "DIGEST")
    r.close()


def test_sync_gets_the_payload_without_the_fullresync_line(start_server, tmp_path):
    master = start_server(save="")
    c = master.client()
    c.execute("SET", "k", "v")
    r = peer(master)
    r.sync()
    kind, size = r.read_payload(str(tmp_path / "sync.qdb"))
    assert kind == "size" and size > 0
    checked = check_snapshot(tmp_path, str(tmp_path / "sync.qdb"))
    assert checked.returncode == 0
    assert stat(c, "sync_full") == 1
    r.close()


# ---- Partial resynchronisation ----

def test_partial_resync_sends_exactly_the_missing_bytes_across_the_wrap(start_server, tmp_path, threads):
    master = start_server(server_threads=threads, save="", repl_backlog_size=16384)
    c = master.client()
    reference = peer(master)
    reference.psync()
    reference.read_payload(str(tmp_path / "ref.qdb"))
    r = peer(master)
    r.replconf("capa", "psync2")
    r.psync()
    r.read_payload(str(tmp_path / "r.qdb"))
    assert r.offset == reference.offset
    start = reference.offset

    # 12000 bytes read, then the link drops while 8000 more go out: the missing bytes cross
    # the end of the 16384-byte buffer.
    for i in range(120):
        c.execute("SET", "k%d" % i, "x" * 70)
    r.read_stream_until(master_offset(c))
    r.close()
    for i in range(80):
        c.execute("SET", "k%d" % i, "y" * 70)
    end = master_offset(c)
    assert (r.offset - start) < 16384 < (end - start)
    whole = reference.read_stream_until(end)

    full, ok = stat(c, "sync_full"), stat(c, "sync_partial_ok")
    again = peer(master)
    again.replconf("capa", "psync2")
    assert again.psync(r.replid, r.offset + 1) == "+CONTINUE " + r.replid
    missing = again.read_stream_until(end)
    assert missing == whole[r.offset - start:]
    assert stat(c, "sync_full") == full
    assert stat(c, "sync_partial_ok") == ok + 1

    # What follows reaches both alike.
    c.execute("SET", "after", "1")
    end = master_offset(c)
    assert again.read_stream_until(end) == reference.read_stream_until(end)
    again.close()
    reference.close()


def test_psync_refusals_fall_back_to_a_full_resync(start_server, tmp_path):
    master = start_server(save="")
    c = master.client()
    first = peer(master)
    first.psync()
    first.read_payload(str(tmp_path / "first.qdb"))
    c.execute("SET", "k", "v")
    end = master_offset(c)
    first.read_stream_until(end)
    replid = first.replid

    def ask(replid, offset):
        r = peer(master)
        line = r.psync(replid, offset)
        r.close()
        return line

    errors = stat(c, "sync_partial_err")
    assert ask(replid, end + 1) == "+CONTINUE", "the offset just past the end is held (nothing to send)"
    assert ask(replid, end + 2).startswith("+FULLRESYNC"), "one byte further is not"
    assert ask("0123456789012345678901234567890123456789", end).startswith("+FULLRESYNC")
    assert stat(c, "sync_partial_err") == errors + 2
    assert ask("?", -1).startswith("+FULLRESYNC")
    assert stat(c, "sync_partial_err") == errors + 2, "a replica asking for a full one is no partial error"

    c.execute("DEBUG", "CHANGE-REPL-ID")
    assert ask(replid, end + 1).startswith("+FULLRESYNC"), "the old id is forgotten"
    first.close()


class AckedWriters:
    """Clients that each push 1, 2, 3, ... onto a list of their own and keep the length the
    last acknowledged push returned, until their server is killed under them."""

    def __init__(self, srv, count=4):
        self.killed = threading.Event()
        self.acked = [0] * count
        self.errors = []
        self.threads = [threading.Thread(target=self._run, args=(srv.client(), n)) for n in range(count)]
        for t in self.threads:
            t.start()

    def _run(self, c, n):
        try:
            while True:
                self.acked[n] = c.execute("RPUSH", "acked%d" % n, self.acked[n] + 1)
        except OSError as e:  # the kill ends every connection
            if not self.killed.is_set():
                self.errors.append(e)
        except Exception as e:
            self.errors.append(e)

    def kill(self, srv):
        self.killed.set()
        srv.check_exit = False
        srv.kill()
        for t in self.threads:
            t.join()
        assert not self.errors, self.errors


def test_a_master_restarted_from_its_append_only_file_keeps_every_acknowledged_write_and_takes_a_new_id(
        start_server, tmp_path, threads):
    persistence = dict(server_threads=threads, save="", appendonly=True, appendfsync="always")
    master = start_server(**persistence)
    c = master.client()
    r = peer(master)
    r.replconf("capa", "eof", "capa", "psync2")
    r.psync()
    r.read_payload(str(tmp_path / "before.qdb"))
    ack_until_online(r, c)
    writers = AckedWriters(master)
    try:
        wait_for(lambda: min(writers.acked) >= 50, what="acknowledged writes from every client", timeout=30 * TIME_SCALE)
        r.read_stream(2000)
    finally:
        writers.kill(master)

    restarted = start_server(dir=master.dir, **persistence)
    rc = restarted.client()
    for n, acked in enumerate(writers.acked):
        got = [int(v) for v in rc.execute("LRANGE", "acked%d" % n, 0, -1)]
        # The push in flight at the kill may have been written without its reply arriving.
        assert len(got) in (acked, acked + 1), "client %d had %d pushes acknowledged, %d survived" % (n, acked, len(got))
        assert got == list(range(1, len(got) + 1)), "client %d's pushes came back with holes" % n

    again = peer(restarted)
    again.replconf("capa", "eof", "capa", "psync2")
    line = again.psync(r.replid, r.offset + 1)
    assert line.startswith("+FULLRESYNC "), "the old id means nothing to a restarted master"
    assert again.replid != r.replid
    assert again.replid == info_field(rc, "replication", "master_replid")
    assert stat(rc, "sync_partial_err") == 1
    payload = str(tmp_path / "after.qdb")
    again.read_payload(payload)
    checked = check_snapshot(tmp_path, payload)
    assert checked.returncode == 0, checked.stdout + checked.stderr
    copy = started_from(start_server, tmp_path, payload)
    assert copy.client().execute("DEBUG", "DIGEST") == rc.execute("DEBUG", "DIGEST")
    again.close()
    r.close()


# ---- The backlog ----

def test_a_replica_that_stops_reading_gets_the_whole_stream_later(start_server, tmp_path, threads):
    master = start_server(server_threads=threads, save="", repl_backlog_size=16384)
    c = master.client()
    lagging = peer(master)
    lagging.psync()
    lagging.read_payload(str(tmp_path / "lag.qdb"))
    steady = peer(master)
    steady.psync()
    steady.read_payload(str(tmp_path / "steady.qdb"))
    assert steady.offset == lagging.offset

    # Far more than the sockets buffer: the backlog must grow to keep the laggard's bytes.
    value = "z" * 16000
    steady_bytes = b""
    for i in range(1000):
        c.execute("SET", "big%d" % (i % 10), value)
        if i % 100 == 99:
            steady_bytes += steady.read_stream_until(master_offset(c))
    end = master_offset(c)
    steady_bytes += steady.read_stream_until(end)
    wait_for(lambda: "Replication backlog is too small, resizing to:" in master.log(), what="the growth")
    assert int(info_field(c, "replication", "repl_backlog_size")) > 16384
    assert lagging.read_stream_until(end) == steady_bytes

    # Once the laggard has caught up, the grown buffer is given back.
    lagging.ack()
    steady.ack()
    # Trims also happen during the growth, once the laggard's socket has taken the bytes: wait
    # for the size itself.
    wait_for(lambda: int(info_field(c, "replication", "repl_backlog_size")) == 16384,
             what="the trim back to the configured size", timeout=10 * TIME_SCALE)
    lagging.close()
    steady.close()


# ---- WAIT, ROLE, INFO and min-replicas-to-write ----

def online_replica(master, tmp_path, name="r"):
    r = peer(master)
    r.replconf("listening-port", "6390")
    r.psync()
    r.read_payload(str(tmp_path / (name + ".qdb")))
    ack_until_online(r, master.client())
    return r


def test_wait_counts_the_acknowledgements_of_the_clients_offset(start_server, tmp_path, threads):
    master = start_server(server_threads=threads, save="")
    c = master.client()
    r = online_replica(master, tmp_path)
    assert c.execute("WAIT", 0, 0) == 1, "nothing asked for: at once, with the replicas that acked"

    c.execute("SET", "k", "v")
    # The client's offset is the end of its write: the stream grows past it with every GETACK.
    admin = master.client()
    end = master_offset(admin)
    assert c.execute("WAIT", 1, 300) == 0, "unacknowledged: the count at the timeout"

    # A waiting client is released by the acknowledgement of its offset; the master asks for
    # it with GETACK in the stream.
    c.send_command("WAIT", 1, 0)
    wait_for(lambda: b"GETACK" in r.read_available(), what="REPLCONF GETACK in the stream")
    r.ack(end - 1)
    assert not c.has_pending_data()
    r.ack(end)
    assert c.read_reply() == 1

    # Inside MULTI it answers at once.
    c.execute("SET", "k", "w")
    c.execute("MULTI")
    c.execute("WAIT", 1, 0)
    assert c.execute("EXEC") == [0]

    # CLIENT UNBLOCK takes a waiting client off the list: a later ack finds nobody.
    waiter = master.client()
    waiter.execute("SET", "k", "x")
    waiter_id = waiter.execute("CLIENT", "ID")
    waiter.send_command("WAIT", 1, 0)
    wait_for(lambda: int(info_field(c, "clients", "blocked_clients")) == 1, what="the WAIT to block")
    assert c.execute("CLIENT", "UNBLOCK", waiter_id) == 1
    assert waiter.read_reply() == 0
    r.ack(master_offset(c))
    assert c.execute("PING") == Status("PONG")
    assert int(info_field(c, "clients", "blocked_clients")) == 0
    r.close()


@pytest.mark.parametrize("lower_waits_last", [True, False], ids=["lower-offset-newest", "lower-offset-oldest"])
def test_an_ack_between_two_waiters_releases_only_the_one_it_covers(start_server, tmp_path, lower_waits_last):
    master = start_server(save="")
    admin = master.client()
    r = online_replica(master, tmp_path)
    low, high = master.client(), master.client()
    low.execute("SET", "low", "1")
    low_end = master_offset(admin)
    high.execute("SET", "high", "1")
    high_end = master_offset(admin)
    # The newest waiter is looked at first: with the lower offset there, its release is the
    # one a later waiter could wrongly share.
    for n, c in enumerate((high, low) if lower_waits_last else (low, high)):
        c.send_command("WAIT", 1, 0)
        wait_for(lambda: int(info_field(admin, "clients", "blocked_clients")) == n + 1, what="the WAIT to block")

    r.ack(low_end)
    assert low.read_reply() == 1
    # Released in the same pass or not at all: the count of blocked clients says which.
    assert int(info_field(admin, "clients", "blocked_clients")) == 1
    assert not high.has_pending_data()
    r.ack(high_end)
    assert high.read_reply() == 1
    r.close()


def split_command(buf):
    """The multibulk command at the front of buf as (arguments, length), or None while it is
    incomplete."""
    end = buf.find(b"\r\n")
    if end < 0:
        return None
    assert buf[:1] == b"*", bytes(buf[:40])
    pos = end + 2
    args = []
    for _ in range(int(buf[1:end])):
        end = buf.find(b"\r\n", pos)
        if end < 0:
            return None
        size = int(buf[pos + 1:end])
        pos = end + 2
        if len(buf) < pos + size + 2:
            return None
        args.append(bytes(buf[pos:pos + size]))
        pos += size + 2
    return args, pos


class SteppingReplica:
    """A replica that applies the stream one command at a time and acknowledges each command's
    end on its own, a moment apart: clients waiting at different offsets are released by
    different acknowledgements. `data` holds what the acknowledged commands SET."""

    def __init__(self, r, pause=0.002):
        self.r = r
        self.pause = pause
        self.data = {}
        self.stopping = threading.Event()
        self.errors = []
        self.thread = threading.Thread(target=self._run)
        self.thread.start()

    def _run(self):
        buf = bytearray()
        offset = self.r.offset
        try:
            while not self.stopping.is_set():
                buf += self.r.read_available(0.05)
                while (cmd := split_command(buf)) is not None:
                    args, length = cmd
                    del buf[:length]
                    offset += length
                    if args[0].upper() == b"SET":
                        self.data[args[1]] = args[2]
                    self.r.ack(offset)
                    time.sleep(self.pause)
        except Exception as e:  # reported by stop()
            self.errors.append(e)

    def stop(self):
        self.stopping.set()
        self.thread.join()
        assert not self.errors, self.errors


def test_every_write_wait_acknowledged_is_already_on_the_replica(start_server, tmp_path, threads):
    master = start_server(server_threads=threads, save="")
    replica = SteppingReplica(online_replica(master, tmp_path))

    def step(c, n, i):
        key = b"acked%d" % n
        c.execute("SET", key, i)
        # Writers wait at offsets that interleave with the acknowledgements: a WAIT answered
        # with a count its offset never reached shows as a value the replica does not have.
        assert c.execute("WAIT", 1, 0) == 1
        got = replica.data.get(key)
        assert got == str(i).encode(), "writer %d: WAIT answered before the replica had %d (it has %r)" % (n, i, got)

    writers = Writers(master, count=8, step=step, limit=100)
    try:
        for t in writers.threads:
            t.join(120 * TIME_SCALE)
        writers.stop()
    finally:
        replica.stop()
        replica.r.close()


def test_role_and_info_list_replicas_by_state(start_server, tmp_path):
    master = start_server(save="", repl_diskless_sync=False, qdb_key_save_delay=1000000)
    c = master.client()
    c.execute("SET", "k", "v")
    waiting = peer(master)
    waiting.replconf("listening-port", "6391")
    waiting.psync()
    wait_for(lambda: "slave0:" in c.execute("INFO", "replication").decode(), what="the waiting replica")
    text = c.execute("INFO", "replication").decode()
    assert "connected_slaves:1" in text
    assert "state=wait_bgsave" in text and "port=6391" in text
    assert c.execute("ROLE") == [b"master", master_offset(c), []], "only online replicas are listed"
    c.execute("CONFIG", "SET", "qdb-key-save-delay", 0)
    waiting.read_payload(str(tmp_path / "w.qdb"))
    waiting.ack()
    wait_for(lambda: "state=online" in c.execute("INFO", "replication").decode(), what="the replica online")
    c.execute("SET", "k", "w")
    end = master_offset(c)
    waiting.read_stream_until(end)
    waiting.ack()
    wait_for(lambda: c.execute("ROLE")[2] == [[b"127.0.0.1", b"6391", str(end).encode()]], what="ROLE's replica")
    assert "offset=%d" % end in c.execute("INFO", "replication").decode()
    waiting.close()


def test_min_replicas_to_write_refuses_writes_without_fresh_acks(start_server, tmp_path):
    master = start_server(save="", min_replicas_to_write=1, min_replicas_max_lag=2, repl_timeout=60)
    c = master.client()
    with pytest.raises(ReplyError, match="NOREPLICAS"):
        c.execute("SET", "k", "v")
    r = online_replica(master, tmp_path)
    wait_for(lambda: info_field(c, "replication", "min_slaves_good_slaves") == "1", what="a good replica")
    assert c.execute("SET", "k", "v") == OK
    # It stops acknowledging: after the lag the writes are refused, and an ack lets them in.
    wait_for(lambda: info_field(c, "replication", "min_slaves_good_slaves") == "0", what="the lag", timeout=10 * TIME_SCALE)
    with pytest.raises(ReplyError, match="NOREPLICAS"):
        c.execute("SET", "k", "w")
    # Acked on every poll: a machine that stalls past the lag between one ack and the count's
    # refresh would take that single ack for a stale one.
    def acked():
        r.ack(0)
        return info_field(c, "replication", "min_slaves_good_slaves") == "1"
    wait_for(acked, what="the ack counted")
    assert c.execute("SET", "k", "w") == OK
    r.close()


# ---- Time-outs and failures ----

def test_timeouts_close_silent_online_replicas_only(start_server, tmp_path):
    master = start_server(save="", repl_timeout=2, qdb_key_save_delay=1000000)
    c = master.client()
    c.execute("SET", "k", "v")
    # Waiting for a snapshot that takes long: kept alive by newlines, never closed.
    waiting = peer(master)
    waiting.psync()
    old = peer(master)
    old.sync()
    wait_for(lambda: "Disconnecting timedout" not in master.log() and len(waiting.read_available(0.5)) >= 3,
             what="keep-alive newlines", timeout=10 * TIME_SCALE)
    assert int(info_field(c, "replication", "connected_slaves")) == 2
    c.execute("CONFIG", "SET", "qdb-key-save-delay", 0)
    old.read_payload(str(tmp_path / "old.qdb"))
    # The replica that announced PSYNC and never acks is closed; the SYNC one stays.
    wait_for(lambda: "Disconnecting timedout replica (streaming sync)" in master.log(), what="the time-out",
             timeout=15 * TIME_SCALE)
    wait_for(lambda: int(info_field(c, "replication", "connected_slaves")) == 1, what="one replica left")
    c.execute("SET", "k", "w")
    assert b"SET" in old.read_available(1.0)
    waiting.close()
    old.close()


def test_a_failed_snapshot_closes_the_waiting_replicas(start_server, tmp_path):
    master = start_server(save="")
    c = master.client()
    c.execute("SET", "k", "v")
    gone = tmp_path / "gone"
    gone.mkdir()
    c.execute("CONFIG", "SET", "dir", str(gone))
    gone.rmdir()
    r = peer(master)
    line = r.psync()
    assert line.startswith("+FULLRESYNC")
    with pytest.raises(Exception):
        r.read_payload(str(tmp_path / "never.qdb"))
    wait_for(lambda: "SYNC failed. BGSAVE child returned an error" in master.log(), what="the failure")
    r.close()


# ---- Snapshots streamed to sockets ----

def eof_replica(master):
    r = peer(master)
    assert r.replconf("capa", "eof") == "+OK"
    return r


@pytest.mark.parametrize("use_fork", [True, False], ids=["fork", "thread"])
def test_a_diskless_transfer_is_shared_and_survives_a_dropped_replica(start_server, tmp_path, use_fork):
    master = start_server(save="", repl_diskless_sync=True, repl_diskless_sync_delay=1, use_fork=use_fork,
                          qdb_key_save_delay=2000)
    c = master.client()
    for i in range(1000):
        c.execute("SET", "k%d" % i, "v" * 50)
    # Gathered by the delay into one transfer.
    first, second, dropped = eof_replica(master), eof_replica(master), eof_replica(master)
    for r in (first, second, dropped):
        r.send_psync()
    for r in (first, second, dropped):
        assert r.psync_answer().startswith("+FULLRESYNC")
    assert first.offset == second.offset == dropped.offset
    # One of them resets its link in the middle; the others finish.
    dropped.read_exact(100)
    dropped.reset()
    marks = [r.read_payload(str(tmp_path / ("p%d.qdb" % n)))[1] for n, r in enumerate((first, second))]
    assert marks[0] == marks[1]
    assert master.log().count("Starting BGSAVE for SYNC") == 1
    for n in range(2):
        assert check_snapshot(tmp_path, str(tmp_path / ("p%d.qdb" % n))).returncode == 0
    wait_for(lambda: "Background QDB transfer terminated with success" in master.log(), what="the writer's end")

    # The next transfer gets a new mark.
    third = eof_replica(master)
    third.psync()
    assert third.read_payload(str(tmp_path / "p3.qdb"))[1] != marks[0]
    assert c.execute("PING") == Status("PONG")
    for r in (first, second, third):
        r.close()


@pytest.mark.parametrize("use_fork", [True, False], ids=["fork", "thread"])
def test_the_last_replica_leaving_cancels_the_writer(start_server, tmp_path, use_fork):
    master = start_server(save="", repl_diskless_sync=True, repl_diskless_sync_delay=0, use_fork=use_fork,
                          qdb_key_save_delay=100000)
    c = master.client()
    # Values larger than the pipe (and incompressible), so that the writer blocks inside one.
    for i in range(20):
        c.execute("SET", "big%d" % i, os.urandom(1 << 20))
    r = eof_replica(master)
    r.psync()
    r.read_exact(10)
    r.reset()
    wait_for(lambda: "Diskless qdb transfer, last replica dropped, killing fork child." in master.log(),
             what="the cancel", timeout=20 * TIME_SCALE)
    if not use_fork:
        wait_for(lambda: "Background transfer terminated cancelled" in master.log(), what="the cancelled end",
                 timeout=20 * TIME_SCALE)
    wait_for(lambda: info_field(c, "persistence", "qdb_bgsave_in_progress") == "0", what="no snapshot running",
             timeout=20 * TIME_SCALE)
    c.execute("CONFIG", "SET", "qdb-key-save-delay", 0)
    again = eof_replica(master)
    assert again.psync().startswith("+FULLRESYNC")
    kind, _ = again.read_payload(str(tmp_path / "again.qdb"))
    assert kind == "eof"
    again.close()


# ---- More of the exchange ----

def test_qdb_only_replica_is_closed_after_its_snapshot(start_server, tmp_path):
    master = start_server(save="")
    master.client().execute("SET", "k", "v")
    r = peer(master)
    assert r.replconf("qdb-only", "1") == "+OK"
    r.psync()
    assert r.read_payload(str(tmp_path / "only.qdb"))[0] == "size"
    with pytest.raises(Exception):
        r.read_exact(1, timeout=10 * TIME_SCALE)
    assert "as QDB transfer is complete" in master.log()


def test_a_replica_with_fewer_capabilities_waits_for_the_next_snapshot(start_server, tmp_path):
    master = start_server(save="", qdb_key_save_delay=200000)
    c = master.client()
    for i in range(10):
        c.execute("SET", "k%d" % i, i)
    rich = peer(master)
    rich.replconf("capa", "eof", "capa", "psync2")
    rich.psync()
    wait_for(lambda: "Background saving started" in master.log(), what="the snapshot")
    alike = peer(master)
    alike.replconf("capa", "eof", "capa", "psync2")
    poor = peer(master)
    poor.replconf("capa", "eof")
    assert alike.psync().startswith("+FULLRESYNC"), "attached at once"
    assert alike.offset == rich.offset
    poor.send_psync()
    wait_for(lambda: "Can't attach the replica to the current BGSAVE" in master.log(), what="the refusal")
    c.execute("CONFIG", "SET", "qdb-key-save-delay", 0)
    for n, r in enumerate((rich, alike)):
        r.read_payload(str(tmp_path / ("r%d.qdb" % n)))
    assert poor.psync_answer().startswith("+FULLRESYNC")
    poor.read_payload(str(tmp_path / "poor.qdb"))
    assert master.log().count("Starting BGSAVE for SYNC") == 2
    for r in (rich, alike, poor):
        r.close()


def test_sync_with_pending_output_is_refused(server):
    c = server.client()
    c.execute("SET", "big", "x" * 200000)
    s = socket.create_connection((server.host, server.port), timeout=10)
    s.sendall(b"*2\r\n$3\r\nGET\r\n$3\r\nbig\r\n*1\r\n$4\r\nSYNC\r\n")
    got = b""
    while b"pending output" not in got:
        data = s.recv(1 << 16)
        assert data, got[-200:]
        got += data
    assert b"-ERR SYNC and PSYNC are invalid with pending output" in got
    s.close()


def test_the_backlog_is_freed_without_replicas_and_the_id_changes(start_server, tmp_path):
    master = start_server(save="", repl_backlog_ttl=1)
    c = master.client()
    r = online_replica(master, tmp_path)
    replid = info_field(c, "replication", "master_replid")
    assert info_field(c, "replication", "repl_backlog_active") == "1"
    r.close()
    wait_for(lambda: info_field(c, "replication", "repl_backlog_active") == "0", what="the backlog freed",
             timeout=10 * TIME_SCALE)
    assert info_field(c, "replication", "master_replid") != replid
    assert "Replication backlog freed after 1 seconds without connected replicas." in master.log()


def test_backlog_size_settings(start_server, tmp_path):
    master = start_server(save="")
    c = master.client()
    r = online_replica(master, tmp_path)
    for i in range(50):
        c.execute("SET", "k%d" % i, "v" * 100)
    end = master_offset(c)
    r.read_stream_until(end)
    c.execute("CONFIG", "SET", "repl-backlog-size", 100)
    assert c.execute("CONFIG", "GET", "repl-backlog-size") == [b"repl-backlog-size", b"100"]
    assert int(info_field(c, "replication", "repl_backlog_size")) == 16384, "raised to the smallest buffer"
    # The replica that has everything goes on across the resize.
    c.execute("SET", "after", "resize")
    assert b"resize" in r.read_stream_until(master_offset(c))
    r.close()

    reserved = start_server(save="", repl_backlog_disk_reserve="1mb")
    with pytest.raises(ReplyError, match="disk backlog is enabled"):
        reserved.client().execute("CONFIG", "SET", "repl-backlog-size", "2mb")


def test_force_backlog_disk_reserve_needs_a_reserve(tmp_path):
    out = subprocess.run([server_binary(), "--port", "0", "--force-backlog-disk-reserve", "yes"],
                         capture_output=True, timeout=30 * TIME_SCALE, cwd=str(tmp_path))
    assert out.returncode != 0
    assert b"force-backlog-disk-reserve requires repl-backlog-disk-reserve" in out.stderr


def test_a_disk_backed_backlog_serves_the_stream(start_server, tmp_path):
    master = start_server(save="", repl_backlog_disk_reserve="1mb", force_backlog_disk_reserve=True)
    c = master.client()
    r = online_replica(master, tmp_path)
    assert int(info_field(c, "replication", "repl_backlog_size")) == 1 << 20
    assert not [f for f in os.listdir(master.dir) if f.startswith("repl-backlog-temp")], "unlinked at once"
    for i in range(200):
        c.execute("SET", "k%d" % i, "v" * 10000)
    data = r.read_stream_until(master_offset(c))
    assert data.count(b"SET") == 200
    r.close()


def test_a_replica_past_the_hard_limit_is_closed_while_others_go_on(start_server, tmp_path):
    master = start_server(save="", client_output_buffer_limit=["replica", "256kb", "0", "0"])
    c = master.client()
    stuck = online_replica(master, tmp_path, "stuck")
    reader = online_replica(master, tmp_path, "reader")
    got = b""
    for i in range(400):
        c.execute("SET", "k%d" % (i % 10), "v" * 20000)
        if i % 20 == 19:
            got += reader.read_stream_until(master_offset(c))
    wait_for(lambda: "due to exceeding output buffer hard limit" in master.log(), what="the limit")
    assert got.count(b"SET") == 400
    wait_for(lambda: info_field(c, "replication", "connected_slaves") == "1", what="the stuck replica gone")
    stuck.close()
    reader.close()


def test_debug_truncate_repl_backlog_drops_the_history(start_server, tmp_path):
    master = start_server(save="")
    c = master.client()
    r = online_replica(master, tmp_path)
    c.execute("SET", "k", "v")
    end = master_offset(c)
    r.read_stream_until(end)
    replid = r.replid
    c.execute("DEBUG", "TRUNCATE-REPL-BACKLOG")
    assert int(info_field(c, "replication", "repl_backlog_histlen")) == 0
    again = peer(master)
    assert again.psync(replid, end).startswith("+FULLRESYNC"), "the old bytes are gone"
    again.close()
    # The stream goes on from the new start.
    c.execute("SET", "k", "after")
    assert b"after" in r.read_stream_until(master_offset(c))
    r.close()


def test_sync_files_are_removed_once_no_replica_needs_them(start_server, tmp_path):
    master = start_server(save="", qdb_del_sync_files=True, appendonly=False)
    c = master.client()
    c.execute("SET", "k", "v")
    r = peer(master)
    r.sync()
    dump = os.path.join(master.dir, "dump.qdb")
    r.read_payload(str(tmp_path / "p.qdb"))
    wait_for(lambda: not os.path.exists(dump), what="the sync file removed", timeout=10 * TIME_SCALE)
    assert "Removing the QDB file used to feed replicas in a persistence-less instance" in master.log()
    r.close()


# ---- What other subsystems hand the stream ----

def stream_commands(r, until, timeout=None):
    """Reads the stream until a command starting with the words of `until` has come, and
    returns the commands read. Fails on a timeout: the command never came."""
    deadline = time.monotonic() + (10 * TIME_SCALE if timeout is None else timeout)
    buf, seen = bytearray(), []
    while True:
        while (cmd := split_command(buf)) is not None:
            args, length = cmd
            del buf[:length]
            r.offset += length
            seen.append(args)
            if [a.upper() for a in args[:1]] + args[1:len(until)] == until:
                return seen
        assert time.monotonic() < deadline, "%r never came; the stream held %r" % (until, seen)
        buf += r.read_available(0.05)


# (what a client sends the master, the command the replica must then receive, whether the
# append-only file has it too). No client reads the expiring keys: the deletions come from
# the active expire cycle, which sends them as commands of their own.
CARRIED = {
    "active-expiry": ([("SET", "k", "v", "PX", "30")], [b"DEL", b"k"], True),
    "member-expiry": ([("HSET", "h", "f", "1", "g", "2"), ("EXPIREMEMBER", "h", "f", "30", "ms")],
                      [b"HDEL", b"h", b"f"], True),
    # Messages reach the replicas' subscribers, but a restart replays no message.
    "publish": ([("PUBLISH", "news", "hello")], [b"PUBLISH", b"news", b"hello"], False),
}


@pytest.mark.parametrize("case", sorted(CARRIED))
def test_what_other_subsystems_hand_the_replicas_and_the_file(start_server, tmp_path, case):
    commands, carried, in_file = CARRIED[case]
    master = start_server(save="", appendonly=True, appendfsync="always")
    c = master.client()
    r = online_replica(master, tmp_path)
    for cmd in commands:
        c.execute(*cmd)
    stream_commands(r, carried)
    # A write after it, once in the file, shows that the file has had all it will get.
    c.execute("SET", "marker", "1")

    def logged():
        with open(os.path.join(master.dir, "appendonly.aof"), "rb") as f:
            data = f.read()
        return b"marker" in data and data
    assert (b"$%d\r\n%s\r\n" % (len(carried[0]), carried[0]) in wait_for(logged, what="the marker in the file")) \
        == in_file
    r.close()


def test_a_long_load_keeps_pinging_the_replicas(start_server, tmp_path):
    # The cron's own keep-alive is an hour away: a PING during the load is the load's.
    master = start_server(save="", repl_ping_replica_period=3600, key_load_delay=1000,
                          loading_process_events_interval_keys=50)
    c = master.client()
    for start in range(0, 3000, 100):
        p = c.pipeline()
        for i in range(start, start + 100):
            p("SET", "k%d" % i, "v")
        p.execute()
    r = online_replica(master, tmp_path)
    r.read_stream_until(master_offset(c))
    # About three seconds of loading (a millisecond a key).
    c.send_command("DEBUG", "RELOAD")
    stream_commands(r, [b"PING"], timeout=20 * TIME_SCALE)
    assert not c.has_pending_data(), "the PING came after the load, not during it"
    assert c.read_reply() == OK
    assert c.execute("DBSIZE") == 3000
    r.close()


def open_descriptors(srv):
    return sorted(int(name) for name in os.listdir("/proc/%d/fd" % srv.process.pid))


def pipes(srv):
    return {target for _, target in fd_links(srv.process.pid) if target.startswith("pipe:")}


def limit_leaving(used, free):
    """The descriptor limit under which exactly `free` numbers are not in `used`: a new
    descriptor takes the lowest free number, so gaps count as room."""
    taken, limit = set(used), 0
    while free > 0 or limit in taken:
        if limit not in taken:
            free -= 1
        limit += 1
    return limit


def test_a_diskless_transfer_that_cannot_start_leaves_nothing_open(start_server, tmp_path):
    # The delay leaves time to narrow the descriptor limit before the writer starts.
    master = start_server(save="", repl_diskless_sync=True, repl_diskless_sync_delay=4, use_fork=False)
    c = master.client()
    c.execute("SET", "k", "v")
    r = eof_replica(master)
    r.send_psync()
    wait_for(lambda: "state=wait_bgsave" in c.execute("INFO", "replication").decode(), what="the replica waiting")
    # Two listings alike: no descriptor the server holds for a moment only (a file it reads).
    before = wait_for(lambda: (fds := open_descriptors(master)) == open_descriptors(master) and fds,
                      what="the descriptors settled")
    pipes_before = pipes(master)
    soft, hard = resource.prlimit(master.process.pid, resource.RLIMIT_NOFILE)
    # Room for the data pipe only: the pipe the writer waits on to exit cannot be made.
    resource.prlimit(master.process.pid, resource.RLIMIT_NOFILE, (limit_leaving(before, 2), hard))
    try:
        assert r.psync_answer() == "-ERR BGSAVE failed, replication can't continue"
        wait_for(lambda: int(info_field(c, "replication", "connected_slaves")) == 0, what="the replica closed")
        # The reply follows the undoing of the start: no pipe of it is left.
        assert pipes(master) <= pipes_before
    finally:
        resource.prlimit(master.process.pid, resource.RLIMIT_NOFILE, (soft, hard))
    r.close()
    again = eof_replica(master)
    assert again.psync().startswith("+FULLRESYNC")
    assert again.read_payload(str(tmp_path / "again.qdb"))[0] == "eof"
    again.close()
