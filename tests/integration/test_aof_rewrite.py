"""BGREWRITEAOF: a rewrite with the append-only file off still writes a file that rebuilds the
data set; a rewrite asked for during a background save is scheduled and runs after it; a
second one while the first runs is refused; and a child cancelled with SIGUSR1 is no
failure, a child killed otherwise is."""

import os
import signal
import subprocess

from conftest import TIME_SCALE, server_binary, wait_for
from qspclient import ReplyError, Status

WAIT = 30.0 * TIME_SCALE


def persistence(c):
    text = c.execute("INFO", "persistence").decode()
    return dict(line.split(":", 1) for line in text.split("\r\n") if ":" in line)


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
