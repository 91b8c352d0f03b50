"""Module timers (order, stop, info, bringing the loop timer forward), the server events modules
listen to with their data records, keyspace subscribers and module notifications, and the
unload of a module with pending timers, listeners and subscribers: nothing of it runs after."""

import os
import subprocess

import pytest

from conftest import free_port, persistence, server_binary, wait_for
from qspclient import ReplyError, Status
from test_modules import module_path


@pytest.fixture
def srv(start_server, threads):
    return start_server(server_threads=threads)


def load(c, name, *args):
    assert c.execute("MODULE", "LOAD", module_path(name), *args) == Status("OK")


def events(c):
    return [line.decode() for line in c.execute("eventrec.log")]


def heard(c, *wanted):
    """Waits until every line of `wanted` was recorded, in that order (others may lie between)."""
    def found():
        got = events(c)
        pos = 0
        for line in got:
            if pos < len(wanted) and line == wanted[pos]:
                pos += 1
        return pos == len(wanted)
    wait_for(found, what="events %r" % (wanted,))


# ---- Timers ----

def test_timers_fire_in_expiry_order_and_stopped_ones_never(srv):
    c = srv.client()
    load(c, "timers")
    late = c.execute("timers.create", 300, "late")
    c.execute("timers.create", 100, "second")
    stopped = c.execute("timers.create", 50, "stopped")
    c.execute("timers.create", 20, "first")
    assert c.execute("timers.stop", stopped) == [0, b"stopped"]
    assert c.execute("timers.stop", stopped) == [1, None]
    result, remaining, tag = c.execute("timers.info", late)
    assert (result, tag) == (0, b"late") and 0 <= remaining <= 300
    wait_for(lambda: len(c.execute("timers.fired")) == 3, what="three timers")
    assert c.execute("timers.fired") == [b"first", b"second", b"late"]
    assert c.execute("timers.info", late) == [1, 0, None]


def test_a_shorter_timer_brings_the_loop_timer_forward(srv):
    c = srv.client()
    load(c, "timers")
    c.execute("timers.create", 60000, "slow")
    c.execute("timers.create", 10, "fast")
    wait_for(lambda: c.execute("timers.fired") == [b"fast"], what="the short timer")


def test_another_modules_timer_can_be_neither_stopped_nor_read(srv):
    c = srv.client()
    load(c, "timers")
    load(c, "eventrec")
    tid = c.execute("timers.create", 50, "mine")
    assert c.execute("eventrec.stoptimer", tid) == 1
    wait_for(lambda: c.execute("timers.fired") == [b"mine"], what="the timer another module failed to stop")


# ---- Server events ----

def test_flush_swap_persistence_loading_and_fork_events(srv):
    c = srv.client()
    load(c, "eventrec")
    c.execute("SET", "k", "v")
    c.execute("FLUSHDB")
    c.execute("FLUSHALL")
    c.execute("SWAPDB", 0, 1)
    heard(c, "2:0:0", "2:1:0", "2:0:-1", "2:1:-1", "11:0:0:1")
    c.execute("eventrec.clear")
    assert c.execute("SAVE") == Status("OK")
    heard(c, "1:2", "1:3")
    c.execute("DEBUG", "RELOAD")
    heard(c, "3:0", "3:3")
    c.execute("BGSAVE")
    heard(c, "13:0", "13:1")
    before = c.execute("eventrec.count", 8)
    wait_for(lambda: c.execute("eventrec.count", 8) > before, what="cron events")


def file_events(path):
    try:
        with open(path) as f:
            return f.read().split()
    except FileNotFoundError:
        return []


def in_order(got, wanted):
    pos = 0
    for line in got:
        if pos < len(wanted) and line == wanted[pos]:
            pos += 1
    return pos == len(wanted)


def block_snapshot_rename(directory):
    """A non-empty directory where the snapshot goes: the save writes its temporary file, then
    fails to rename it."""
    os.makedirs(os.path.join(directory, "dump.qdb", "keep"))


def write_aof(directory, count):
    with open(os.path.join(directory, "appendonly.aof"), "wb") as f:
        for i in range(count):
            key, value = b"key%d" % i, b"v" * 50
            f.write(b"*3\r\n$3\r\nSET\r\n$%d\r\n%s\r\n$%d\r\n%s\r\n" % (len(key), key, len(value), value))


def corrupt_snapshot(directory):
    with open(os.path.join(directory, "dump.qdb"), "wb") as f:
        f.write(b"QUARV0009" + b"\xfe\x00\xff" * 40)


# What a save, a rewrite or a load tells modules, wherever it runs: a forked child hears its
# own start and end with its copy of the module, which writes them to the file. Each case:
# directives, what to prepare in the server's directory before it starts, the commands to
# run (an error reply is fine: some cases fail on purpose; a function is called with the
# directory instead), the lines expected in order.
# 1 = Persistence (0 child save, 1 rewrite, 2 in-process save, 3 ended, 4 failed),
# 3 = Loading (0 snapshot, 1 append-only file, 3 ended, 6 storage providers), 10 = loading
# progress (sub-event 1: of an append-only file).
@pytest.mark.parametrize("directives,prepare,commands,wanted", [
    ({"use_fork": True}, None, [("SET", "k", "v"), ("BGSAVE",)], ["1:0", "1:3"]),
    ({"use_fork": True}, None, [("SET", "k", "v"), block_snapshot_rename, ("BGSAVE",)], ["1:0", "1:4"]),
    ({"use_fork": False}, None, [("SET", "k", "v"), block_snapshot_rename, ("SAVE",)], ["1:2", "1:4"]),
    ({"appendonly": True}, None, [("SET", "k", "v"), ("BGREWRITEAOF",)], ["1:1", "1:3"]),
    ({"appendonly": True, "aof_use_qdb_preamble": False, "loading_process_events_interval_bytes": 1024},
     lambda d: write_aof(d, 2000), [], ["3:1", "10:1", "3:3"]),
    ({"storage_provider": "test"}, None, [], ["3:6", "3:3"]),
], ids=["child-save", "child-save-failed", "save-failed", "rewrite", "aof-load", "storage-at-start"])
def test_persistence_and_loading_events(start_server, tmp_path, directives, prepare, commands, wanted):
    directory = tmp_path / "data"
    directory.mkdir()
    if prepare is not None:
        prepare(str(directory))
    path = str(tmp_path / "events")
    srv = start_server(dir=str(directory), save="", loadmodule=[module_path("eventrec"), "file:" + path],
                       **directives)
    c = srv.client()
    for command in commands:
        if callable(command):
            command(str(directory))
            continue
        try:
            c.execute(*command)
        except ReplyError:
            pass
    wait_for(lambda: in_order(file_events(path), wanted), what="events %r in %s" % (wanted, path))
    if wanted[0] == "1:1":
        wait_for(lambda: persistence(c)["aof_rewrite_in_progress"] == "0", what="the rewrite's end")
        assert persistence(c)["aof_last_bgrewrite_status"] == "ok"


def test_a_snapshot_that_fails_to_load_tells_modules_before_the_server_stops(tmp_path):
    corrupt_snapshot(str(tmp_path))
    path = str(tmp_path / "events")
    logfile = str(tmp_path / "start.log")
    res = subprocess.run([server_binary(), "--port", str(free_port()), "--bind", "127.0.0.1", "--dir", str(tmp_path),
                          "--logfile", logfile, "--save", "", "--appendonly", "no",
                          "--loadmodule", module_path("eventrec"), "file:" + path],
                         capture_output=True, timeout=60, stdin=subprocess.DEVNULL)
    assert res.returncode != 0, open(logfile, errors="replace").read()
    # The load's own start and failure come first (the checker that reports where the file is
    # broken loads it once more).
    got = file_events(path)
    assert "3:0" in got and got[got.index("3:0"):][:2] == ["3:0", "3:4"], got


def test_an_event_raised_inside_an_event_callback_reaches_the_module(srv):
    c = srv.client()
    load(c, "eventrec")
    c.execute("SET", "k", "v")
    c.execute("eventrec.nest")
    c.execute("FLUSHDB")
    heard(c, "2:0:0", "11:0:0:1", "2:1:0")
    assert c.execute("SELECT", 1) == Status("OK") and c.execute("GET", "k") == b"v"
    assert c.execute("PING") == Status("PONG")


def test_loading_progress_reports_the_share_loaded(start_server):
    srv = start_server(loading_process_events_interval_bytes=1024)
    c = srv.client()
    load(c, "eventrec")
    c.execute("DEBUG", "POPULATE", 20000, "key", 100)
    c.execute("DEBUG", "RELOAD")
    count, progress = c.execute("eventrec.count", 10)
    assert count > 0 and 0 <= progress <= 1024


def test_client_change_events_carry_the_client(srv):
    c = srv.client()
    load(c, "eventrec")
    other = srv.client()
    cid = other.execute("CLIENT", "ID")
    other.close()
    heard(c, "4:0:%d" % cid, "4:1:%d" % cid)


def test_listeners_asking_another_data_version_get_no_record(srv):
    c = srv.client()
    load(c, "eventrec", "v2")
    srv.client().close()
    heard(c, "4:0:nodata", "4:1:nodata")
    c.execute("FLUSHDB")
    heard(c, "2:0:0")


def test_module_change_events_name_the_other_module_only(srv):
    c = srv.client()
    load(c, "eventrec")
    load(c, "keysub")
    c.execute("MODULE", "UNLOAD", "keysub")
    heard(c, "9:0:keysub:1", "9:1:keysub:1")
    assert not any(line.startswith("9:") and "eventrec" in line for line in events(c))


def test_unsubscribing_with_a_null_callback_removes_and_adds_nothing(srv):
    c = srv.client()
    load(c, "eventrec")
    assert c.execute("eventrec.unsub", 2) == 0
    assert c.execute("eventrec.unsub", 2) == 0
    c.execute("FLUSHDB")
    c.execute("SWAPDB", 0, 1)
    heard(c, "11:0:0:1")
    assert not any(line.startswith("2:") for line in events(c))


@pytest.mark.parametrize("event,sub,supported", [
    (0, 1, 1), (0, 2, 0), (1, 4, 1), (3, 4, 1), (3, 6, 0), (5, 0, 0), (8, 0, 0), (11, 0, 0),
    (12, 2, 1), (12, 3, 0), (13, 1, 1), (14, 0, 0), (3, -1, 0),
])
def test_sub_event_support_table(server, event, sub, supported):
    c = server.client()
    load(c, "eventrec")
    assert c.execute("eventrec.supported", event, sub) == supported


def test_shutdown_event_runs_before_exit(start_server, tmp_path):
    path = str(tmp_path / "events")
    srv = start_server(loadmodule=[module_path("timers"), path])
    c = srv.client()
    c.send_command("SHUTDOWN", "NOSAVE")
    assert srv.process.wait(timeout=30) == 0
    srv.check_exit = False  # it ended on purpose, before the fixture's SIGTERM
    with open(path) as f:
        assert "shutdown" in f.read().split()


def test_replica_role_link_backup_and_replica_change_events(start_server, threads):
    master = start_server(server_threads=threads, repl_diskless_sync="yes", repl_diskless_sync_delay=0)
    replica = start_server(server_threads=threads, repl_diskless_load="swapdb")
    m, r = master.client(), replica.client()
    load(m, "eventrec")
    load(r, "eventrec")
    r.execute("REPLICAOF", "127.0.0.1", master.port)
    heard(r, "0:1:0:127.0.0.1:%d" % master.port, "12:0", "3:2", "12:2", "3:3", "7:0")
    heard(m, "6:0")
    r.execute("REPLICAOF", "NO", "ONE")
    heard(r, "7:0", "7:1", "0:0:1::-1")
    heard(m, "6:0", "6:1")


# ---- Keyspace subscribers ----

def test_subscriber_hears_its_classes_but_not_its_own_writes(srv):
    c = srv.client()
    load(c, "keysub")
    c.execute("SET", "plain", "1")
    c.execute("SET", "touchme", "1")
    c.execute("DEL", "plain")
    assert [e.decode() for e in c.execute("keysub.log")] == ["set:plain", "set:touchme", "del:plain"]
    assert c.execute("GET", "touchme:seen") == b"1"


def test_subscriber_hears_only_the_classes_it_asked_for(start_server):
    srv = start_server(loadmodule=[module_path("keysub"), str(1 << 3)])  # strings only
    c = srv.client()
    c.execute("SET", "s", "1")
    c.execute("DEL", "s")
    c.execute("LPUSH", "l", "x")
    assert c.execute("keysub.log") == [b"set:s"]


@pytest.mark.parametrize("worker", ["no", "yes"])
def test_keys_loaded_from_a_snapshot_are_announced(start_server, worker):
    srv = start_server(multithread_load_enabled=worker, loadmodule=[module_path("keysub"), str(1 << 12)])
    c = srv.client()
    c.execute("MSET", "a", "1", "b", "2")
    c.execute("SELECT", 3)
    c.execute("SET", "c", "3")
    c.execute("DEBUG", "RELOAD")
    assert sorted(c.execute("keysub.log")) == [b"loaded:a", b"loaded:b", b"loaded:c"]


def test_subscriber_hears_key_misses_of_reads_on_every_thread(start_server, threads):
    srv = start_server(server_threads=threads, enable_async_commands="yes", min_clients_per_thread=1,
                       loadmodule=[module_path("keysub"), str(1 << 11)])
    readers = [srv.client() for _ in range(threads)]
    for j, c in enumerate(readers):
        assert c.execute("GET", "missing%d" % j) is None
    assert sorted(readers[0].execute("keysub.log")) == [b"keymiss:missing%d" % j for j in range(threads)]


@pytest.mark.parametrize("classes,published", [("", False), ("Kd", True)])
def test_module_notification_reaches_subscribers_and_publishes_by_configuration(srv, classes, published):
    c = srv.client()
    load(c, "keysub")
    c.execute("CONFIG", "SET", "notify-keyspace-events", classes)
    sub = srv.client()
    sub.execute("SUBSCRIBE", "__keyspace@0__:k", "control")
    sub.read_reply()
    assert c.execute("keysub.notify", "k") == 0
    assert c.execute("keysub.log") == [b"custom:k"]
    c.execute("PUBLISH", "control", "end")
    first = sub.read_reply()
    if published:
        assert first == [b"message", b"__keyspace@0__:k", b"custom"]
    else:
        assert first == [b"message", b"control", b"end"]
    flags, every = c.execute("keysub.flags")
    assert every == 0x3FFF and (flags != 0) == published


# ---- Unloading ----

def test_unloaded_modules_timers_listeners_and_subscribers_never_run(srv, tmp_path):
    path = str(tmp_path / "runs")
    c = srv.client()
    load(c, "eventrec")
    load(c, "timers", path)
    for ms in (50, 100, 200):
        c.execute("timers.create", ms, "t%d" % ms)
    c.execute("SET", "before", "1")
    wait_for(lambda: os.path.exists(path) and "set" in open(path).read().split(), what="the keyspace subscriber")
    assert c.execute("MODULE", "UNLOAD", "timers") == Status("OK")
    size = os.path.getsize(path)
    c.execute("eventrec.timer", 400)
    c.execute("SET", "after", "1")
    c.execute("FLUSHALL")
    heard(c, "timer")
    crons = c.execute("eventrec.count", 8)
    wait_for(lambda: c.execute("eventrec.count", 8) > crons, what="a cron event after the unload")
    assert os.path.getsize(path) == size
    assert c.execute("PING") == Status("PONG")
    with pytest.raises(ReplyError):
        c.execute("timers.fired")
