"""A module's fork child: its exit code reaches the module's done handler, it is refused while
another child runs, and the module can kill it."""

import os

import pytest

from conftest import persistence, wait_for
from qspclient import Status
from test_diagnostics import sanitized
from test_modules import module_path


@pytest.fixture
def srv(start_server, threads):
    return start_server(server_threads=threads, loadmodule=module_path("forkmod"), loglevel="verbose")


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().split(") ")[1][0] != "Z"
    except FileNotFoundError:
        return False


def test_child_writes_a_file_and_its_exit_code_reaches_the_done_handler(srv, tmp_path):
    c = srv.client()
    path = tmp_path / "out"
    pid = c.execute("forkmod.fork", str(path), 7, 0)
    assert pid > 0
    wait_for(lambda: c.execute("forkmod.done")[0] == 1, "the done handler")
    assert c.execute("forkmod.done") == [1, 7, 0, 1]
    assert path.read_text() == "child"
    assert persistence(c)["module_fork_in_progress"] == "0"
    log = open(srv.logfile, errors="replace").read()
    assert "Module fork started pid: %d" % pid in log
    assert "Module fork exited pid: %d, retcode: 7, bysignal: 0" % pid in log


def start_waiting_child(srv, tmp_path):
    """A client and the pid of a module child that wrote its file and now waits for a signal."""
    if sanitized(srv) == "libtsan":
        # The thread sanitizer's runtime, forked from a threaded process, hangs in the child's
        # signal handler.
        pytest.skip("a thread-sanitizer fork child cannot take SIGUSR1")
    c = srv.client()
    pid = c.execute("forkmod.fork", str(tmp_path / "out"), 0, 1)
    assert pid > 0
    wait_for(lambda: (tmp_path / "out").exists(), "the child running")
    return c, pid


def test_kill_fork_child(srv, tmp_path):
    c, pid = start_waiting_child(srv, tmp_path)
    with open("/proc/%d/cmdline" % pid, "rb") as f:
        assert b"quarv-module-fork" in f.read()
    assert persistence(c)["module_fork_in_progress"] == "1"
    # Only one child at a time, and only the module child can be killed.
    assert c.execute("forkmod.fork", str(tmp_path / "second"), 0, 0) == -1
    assert c.execute("forkmod.kill", pid + 1) == 1
    assert c.execute("forkmod.kill", pid) == 0
    # Reaped before the reply: no zombie remains, and the handler is not called for a kill.
    assert not alive(pid)
    assert persistence(c)["module_fork_in_progress"] == "0"
    assert c.execute("forkmod.kill", pid) == 1
    assert c.execute("forkmod.done")[0] == 0
    second = c.execute("forkmod.fork", str(tmp_path / "second"), 3, 0)
    assert second > 0
    wait_for(lambda: c.execute("forkmod.done")[0] == 1, "the second child's done handler")
    assert c.execute("forkmod.done")[:3] == [1, 3, 0]


@pytest.mark.parametrize("directives,command,kind", [
    ({"use_fork": True}, "BGSAVE", "qdb"),
    ({}, "BGREWRITEAOF", "aof"),
], ids=["snapshot", "rewrite"])
def test_fork_refused_while_another_child_runs(start_server, tmp_path, directives, command, kind):
    srv = start_server(loadmodule=module_path("forkmod"), qdb_key_save_delay=1000000, **directives)
    c = srv.client()
    assert c.execute("SET", "k", "v") == Status("OK")
    c.execute(command)
    wait_for(lambda: persistence(c)["%s_%s_in_progress" % (kind, "bgsave" if kind == "qdb" else "rewrite")] == "1",
             "the %s child" % kind)
    assert c.execute("forkmod.fork", str(tmp_path / "out"), 0, 0) == -1
    assert "Can't fork for module" in open(srv.logfile, errors="replace").read()
    assert not (tmp_path / "out").exists()
    assert c.execute("forkmod.done")[0] == 0


def test_progress_shows_in_info_and_shutdown_ends_the_child(srv, tmp_path):
    # The child's heartbeat said 0.5 before it wrote the file.
    c, pid = start_waiting_child(srv, tmp_path)
    wait_for(lambda: persistence(c)["current_fork_perc"] == "50.00", "the child's progress in INFO")
    c.send_command("SHUTDOWN", "NOSAVE")
    assert srv.process.wait(timeout=30) == 0
    srv.check_exit = False  # it ended on purpose, before the fixture's SIGTERM
    assert "There is a module fork child. Killing it!" in open(srv.logfile, errors="replace").read()
    wait_for(lambda: not alive(pid), "the child's end")
