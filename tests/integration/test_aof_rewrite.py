"""BGREWRITEAOF: a rewrite with the append-only file off still writes a file that rebuilds the
data set; a rewrite asked for during a background save is scheduled and runs after it; a
second one while the first runs is refused; a child cancelled with SIGUSR1 is no failure, a
child killed otherwise is; a restart after a rewrite, with or without the snapshot preamble,
rebuilds the same data, also after a rewrite under writes from four threads; and the file
is rewritten by itself once it has grown enough."""

import os
import signal
import subprocess
import threading

import pytest

from conftest import TIME_SCALE, persistence, server_binary, wait_for
from qspclient import ReplyError, Status

WAIT = 30.0 * TIME_SCALE


def aof_path(srv):
    return os.path.join(srv.directives["dir"], "appendonly.aof")


def parse_commands(data):
    """The commands of a multibulk file, each a list of byte strings."""
    cmds, pos = [], 0
    while pos < len(data):
        assert data[pos:pos + 1] == b"*", "not a command at %d" % pos
        eol = data.index(b"\r\n", pos)
        argc, pos = int(data[pos + 1:eol]), eol + 2
        cmd = []
        for _ in range(argc):
            assert data[pos:pos + 1] == b"$"
            eol = data.index(b"\r\n", pos)
            length, pos = int(data[pos + 1:eol]), eol + 2
            cmd.append(data[pos:pos + length])
            assert data[pos + length:pos + length + 2] == b"\r\n"
            pos += length + 2
        cmds.append(cmd)
    return cmds


def replay(c, cmds):
    """Runs the commands on c in pipelined batches; every one must succeed."""
    for start in range(0, len(cmds), 500):
        p = c.pipeline()
        for cmd in cmds[start:start + 500]:
            p(*cmd)
        for cmd, reply in zip(cmds[start:start + 500], p.execute()):
            assert not isinstance(reply, ReplyError), (cmd[:2], reply)


def rewrite_and_wait(srv, c):
    assert c.execute("BGREWRITEAOF") == Status("Background append only file rewriting started")
    wait_for(lambda: persistence(c)["aof_rewrite_in_progress"] == "0", what="the rewrite's end", timeout=WAIT)
    assert "Background AOF rewrite finished successfully" in srv.log()


def fill(c):
    c.execute("SET", "str", "hello")
    c.execute("SET", "num", "12345")
    c.execute("RPUSH", "list", *[str(i) for i in range(130)])
    c.execute("SADD", "ints", "1", "2", "-3")
    c.execute("SADD", "set", *["m%d" % i for i in range(100)])
    c.execute("ZADD", "zset", "0.1", "a", "2", "b")
    c.execute("HSET", "hash", *sum((["f%d" % i, "v%d" % i] for i in range(70)), []))
    c.execute("XADD", "stream", "1-1", "f", "v")
    c.execute("XGROUP", "CREATE", "stream", "g", "0")
    c.execute("XREADGROUP", "GROUP", "g", "alice", "STREAMS", "stream", ">")
    c.execute("PEXPIREAT", "str", "4102444800000")
    c.execute("PEXPIREMEMBERAT", "set", "m1", "4102444800000")
    c.execute("SELECT", "5")
    c.execute("SET", "in5", "x")
    c.execute("SELECT", "0")


def checker(tmp_path):
    path = os.path.join(str(tmp_path), "tamzo-check-aof")
    os.symlink(server_binary(), path)
    return path


def test_rewrite_with_the_file_off_writes_a_file_that_rebuilds_the_data(start_server, tmp_path):
    srv = start_server(aof_use_qdb_preamble=False)
    c = srv.client()
    fill(c)
    digest = c.execute("DEBUG", "DIGEST")
    rewrite_and_wait(srv, c)
    assert persistence(c)["aof_last_bgrewrite_status"] == "ok"
    assert persistence(c)["aof_enabled"] == "0"
    assert not [f for f in os.listdir(srv.directives["dir"]) if f.startswith("temp-rewriteaof")]

    check = subprocess.run([checker(tmp_path), aof_path(srv)], capture_output=True, timeout=WAIT)
    assert check.returncode == 0, check.stdout
    assert check.stdout.decode().endswith("AOF is valid\n")

    with open(aof_path(srv), "rb") as f:
        cmds = parse_commands(f.read())
    assert [cmd for cmd in cmds if cmd[0] == b"SELECT"] == [[b"SELECT", b"0"], [b"SELECT", b"5"]]
    fresh = start_server().client()
    replay(fresh, cmds)
    assert fresh.execute("DEBUG", "DIGEST") == digest


def test_rewrite_during_a_background_save_is_scheduled_and_runs_after_it(start_server):
    srv = start_server(qdb_key_save_delay=200000)  # 0.2 s per key
    c = srv.client()
    for i in range(5):
        c.execute("SET", "k%d" % i, "v")
    assert c.execute("BGSAVE") == Status("Background saving started")
    # The save has its copy of the delay; the rewrite's preamble need not wait.
    c.execute("CONFIG", "SET", "qdb-key-save-delay", "0")
    assert c.execute("BGREWRITEAOF") == Status("Background append only file rewriting scheduled")
    assert persistence(c)["aof_rewrite_scheduled"] == "1"
    wait_for(lambda: "Background AOF rewrite finished successfully" in srv.log(), what="the scheduled rewrite",
             timeout=WAIT)
    log = srv.log()
    assert log.index("Background saving terminated with success") < log.index(
        "Background append only file rewriting started")
    info = persistence(c)
    assert info["aof_rewrite_scheduled"] == "0"
    assert info["aof_last_bgrewrite_status"] == "ok"
    with open(aof_path(srv), "rb") as f:
        assert f.read(5) == b"QUARV"  # the snapshot preamble


def rewrite_child(srv):
    """The pid of the rewrite child started last, as the log names it."""
    mark = "Background append only file rewriting started by pid "
    log = srv.log()
    return int(log[log.rindex(mark) + len(mark):].split()[0])


def test_second_rewrite_is_refused_and_only_a_cancel_by_sigusr1_is_no_failure(start_server):
    srv = start_server(qdb_key_save_delay=1000000)  # the preamble takes 1 s per key
    c = srv.client()
    for i in range(30):
        c.execute("SET", "k%d" % i, "v")
    for sig, status in ((signal.SIGUSR1, "ok"), (signal.SIGKILL, "err")):
        assert c.execute("BGREWRITEAOF") == Status("Background append only file rewriting started")
        try:
            c.execute("BGREWRITEAOF")
            assert False, "a second rewrite started"
        except ReplyError as e:
            assert str(e) == "ERR Background append only file rewriting already in progress"
        assert persistence(c)["aof_rewrite_in_progress"] == "1"
        os.kill(rewrite_child(srv), sig)
        wait_for(lambda: persistence(c)["aof_rewrite_in_progress"] == "0", what="the killed rewrite's end",
                 timeout=WAIT)
        assert persistence(c)["aof_last_bgrewrite_status"] == status
        assert "Background AOF rewrite terminated by signal %d" % (
            signal.SIGUSR1 if sig == signal.SIGUSR1 else signal.SIGKILL) in srv.log()
        assert not [f for f in os.listdir(srv.directives["dir"]) if f.startswith("temp-rewriteaof")]
        assert not os.path.exists(aof_path(srv))
    c.execute("CONFIG", "SET", "qdb-key-save-delay", "0")  # or the save at shutdown waits too


@pytest.mark.parametrize("preamble", [True, False], ids=["preamble", "commands"])
def test_a_restart_after_a_rewrite_rebuilds_the_same_data(start_server, preamble):
    srv = start_server(appendonly=True, save="", aof_use_qdb_preamble=preamble)
    c = srv.client()
    fill(c)
    rewrite_and_wait(srv, c)
    with open(aof_path(srv), "rb") as f:
        assert f.read(5) == (b"QUARV" if preamble else b"*2\r\n$")
    c.execute("SET", "after", "the rewrite")  # logged to the new file
    c.execute("INCR", "num")
    digest = c.execute("DEBUG", "DIGEST")
    srv.stop()
    again = start_server(dir=srv.directives["dir"], appendonly=True, save="")
    assert again.client().execute("DEBUG", "DIGEST") == digest


def write_load(srv, stop, errors, n):
    try:
        c = srv.client()
        i = 0
        while not stop.is_set():
            p = c.pipeline()
            for _ in range(20):
                i += 1
                p("INCR", "counter%d" % n)
                p("RPUSH", "list%d" % n, str(i))
                p("HSET", "hash%d" % (i % 50), "f%d" % n, str(i))
                p("ZADD", "zset%d" % n, str(i), "m%d" % (i % 300))
                p("SET", "key:%d:%d" % (n, i % 2000), "v%d" % i)
            errors.extend(r for r in p.execute() if isinstance(r, ReplyError))
    except Exception as e:  # reported by the test
        errors.append(e)


def test_a_rewrite_under_writes_from_four_threads_loses_nothing(start_server):
    srv = start_server(appendonly=True, save="", server_threads=4)
    c = srv.client()
    c.execute("DEBUG", "POPULATE", "4000", "pre")
    c.execute("CONFIG", "SET", "qdb-key-save-delay", "500")  # the child's preamble takes about 2 s
    stop, errors = threading.Event(), []
    writers = [threading.Thread(target=write_load, args=(srv, stop, errors, n)) for n in range(4)]
    for w in writers:
        w.start()
    try:
        wait_for(lambda: all(int(c.execute("GET", "counter%d" % n) or 0) > 100 for n in range(4)),
                 what="every writer's start", timeout=WAIT)
        assert c.execute("BGREWRITEAOF") == Status("Background append only file rewriting started")
        wait_for(lambda: int(persistence(c)["aof_rewrite_buffer_length"]) > 0, what="writes during the rewrite",
                 timeout=WAIT)
        wait_for(lambda: persistence(c)["aof_rewrite_in_progress"] == "0", what="the rewrite's end", timeout=WAIT)
    finally:
        stop.set()
        for w in writers:
            w.join()
    assert not errors
    log = srv.log()
    assert "Background AOF rewrite finished successfully" in log
    assert "Parent agreed to stop sending diffs. Finalizing AOF..." in log
    # The writes reached the child while it ran, not only the parent's residue at the end.
    mark = "Concatenating "
    assert float(log[log.index(mark) + len(mark):].split()[0]) > 0
    c.execute("CONFIG", "SET", "qdb-key-save-delay", "0")
    digest = c.execute("DEBUG", "DIGEST")
    srv.stop()
    again = start_server(dir=srv.directives["dir"], appendonly=True, save="", server_threads=4)
    assert again.client().execute("DEBUG", "DIGEST") == digest


def test_the_file_is_rewritten_by_itself_once_it_has_grown_enough(start_server):
    srv = start_server(appendonly=True, save="", auto_aof_rewrite_min_size="64kb", auto_aof_rewrite_percentage=100)
    c = srv.client()
    for i in range(20):
        c.execute("SET", "k", "x" * 5000)  # a growing file, a small data set
    wait_for(lambda: "Background AOF rewrite finished successfully" in srv.log(), what="the automatic rewrite",
             timeout=WAIT)
    assert "Starting automatic rewriting of AOF on" in srv.log()
    wait_for(lambda: os.path.getsize(aof_path(srv)) < 64 * 1024, what="the smaller file", timeout=WAIT)
    info = persistence(c)
    assert int(info["aof_base_size"]) < 64 * 1024


def test_switching_the_file_off_stops_a_running_rewrite(start_server):
    srv = start_server(appendonly=True, save="", qdb_key_save_delay=1000000)  # 1 s per key
    c = srv.client()
    for i in range(10):
        c.execute("SET", "k%d" % i, "v")
    assert c.execute("BGREWRITEAOF") == Status("Background append only file rewriting started")
    pid = rewrite_child(srv)
    assert c.execute("CONFIG", "SET", "appendonly", "no") == Status("OK")
    info = persistence(c)
    assert info["aof_rewrite_in_progress"] == "0"
    assert info["aof_last_bgrewrite_status"] == "ok"
    assert "Killing running AOF rewrite child: %d" % pid in srv.log()
    assert not os.path.exists("/proc/%d" % pid)
    assert not [f for f in os.listdir(srv.directives["dir"]) if f.startswith("temp-rewriteaof")]
    c.execute("CONFIG", "SET", "qdb-key-save-delay", "0")
