"""The server process from outside: start-up from options, files and standard input,
--version and --help, the shutdown signals and their exit statuses, the soft shutdown the
cron finishes, daemonizing with a pid file."""

import os
import re
import signal
import subprocess

import pytest

from conftest import TamzoServer, directive_args, free_port, server_binary, wait_for
from qspclient import Client, ReplyError

WAIT = 15.0


def log_order(text, *lines):
    """True when every line occurs in text, in this order."""
    pos = 0
    for line in lines:
        found = text.find(line, pos)
        if found < 0:
            return False
        pos = found + len(line)
    return True


class StdinServer(TamzoServer):
    """A server whose standard input is the given configuration text."""

    def __init__(self, stdin_text, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.stdin_text = stdin_text

    def _spawn(self):
        with open(self.outfile, "ab") as out:
            self.process = subprocess.Popen(self.command_line(), cwd=self.dir, stdin=subprocess.PIPE,
                                            stdout=out, stderr=subprocess.STDOUT)
        self.process.stdin.write(self.stdin_text.encode())
        self.process.stdin.close()


@pytest.mark.parametrize("args,status,stream,text", [
    (["--version"], 0, "stdout", "Tamzo server v=255.255.255 sha="),
    (["-v"], 0, "stdout", "Tamzo server v=255.255.255 sha="),
    (["--help"], 1, "stderr", "Usage: ./tamzo-server [/path/to/tamzo.conf] [options] [-]\n"),
    (["-h"], 1, "stderr", "       ./tamzo-server --test-memory <megabytes>\n\nExamples:\n"),
    (["--test-memory"], 1, "stderr", "Please specify the amount of memory to test in megabytes.\n"
                                     "Example: ./tamzo-server --test-memory 4096\n\n"),
    (["--test-memory", "1", "2"], 1, "stderr", "Please specify the amount of memory to test in megabytes.\n"),
])
def test_informational_arguments_print_and_exit(args, status, stream, text):
    res = subprocess.run([server_binary()] + args, capture_output=True, timeout=WAIT, stdin=subprocess.DEVNULL)
    assert res.returncode == status
    assert text in getattr(res, stream).decode()


def test_a_config_file_that_cannot_be_opened_stops_the_start_with_its_reason(tmp_path):
    missing = tmp_path / "missing.conf"
    res = subprocess.run([server_binary(), str(missing)], capture_output=True, timeout=WAIT, stdin=subprocess.DEVNULL)
    assert res.returncode == 1
    assert "Fatal error, can't open config file '%s': No such file or directory" % missing in res.stdout.decode()


@pytest.mark.parametrize("sig,name", [(signal.SIGTERM, "SIGTERM"), (signal.SIGINT, "SIGINT")])
def test_shutdown_signal_ends_with_status_0_after_the_shutdown_lines(start_server, sig, name):
    srv = start_server(unixsocket=True)
    srv.check_exit = False  # this test ends the server and checks its status itself
    assert srv.client().execute("PING") == "PONG"
    srv.process.send_signal(sig)
    assert srv.process.wait(timeout=WAIT) == 0
    assert log_order(srv.log(), "Received %s scheduling shutdown..." % name, "User requested shutdown...",
                     "Tamzo is now ready to exit, bye bye...")
    # The listeners are gone with the socket file.
    assert not os.path.exists(srv.unix_socket)


def test_soft_shutdown_waits_for_the_last_client(start_server):
    srv = start_server(soft_shutdown=True)
    srv.check_exit = False
    c = srv.client()
    assert c.execute("PING") == "PONG"
    srv.process.send_signal(signal.SIGTERM)
    wait_for(lambda: "Received SIGTERM scheduling shutdown..." in srv.log(), what="the signal's log line")

    # Still serving the client, which is told the shutdown is pending.
    with pytest.raises(ReplyError) as err:
        c.execute("PING")
    assert "SHUTDOWN PENDING" in err.value.message
    assert srv.is_running()

    c.close()
    assert srv.process.wait(timeout=WAIT) == 0
    assert log_order(srv.log(), "User requested shutdown...",
                     "All active clients have disconnected while a soft shutdown is pending.  Shutting down now.")


def test_sigint_during_a_pending_shutdown_exits_at_once_with_status_1(start_server):
    srv = start_server(soft_shutdown=True)
    c = srv.client()
    assert c.execute("PING") == "PONG"
    srv.check_exit = False
    srv.process.send_signal(signal.SIGINT)
    wait_for(lambda: "Received SIGINT scheduling shutdown..." in srv.log(), what="the first SIGINT")
    srv.process.send_signal(signal.SIGINT)
    assert srv.process.wait(timeout=WAIT) == 1
    assert "You insist... exiting now." in srv.log()
    assert "User requested shutdown..." not in srv.log()


def test_sigterm_twice_only_schedules_again(start_server):
    srv = start_server(soft_shutdown=True)
    srv.check_exit = False
    c = srv.client()
    assert c.execute("PING") == "PONG"
    # One at a time: the kernel merges a signal sent while the same one is pending.
    for n in (1, 2):
        srv.process.send_signal(signal.SIGTERM)
        wait_for(lambda: srv.log().count("Received SIGTERM scheduling shutdown...") == n, what="SIGTERM %d" % n)
    assert srv.is_running()
    c.close()
    assert srv.process.wait(timeout=WAIT) == 0


def test_daemonized_server_writes_and_removes_its_pid_file(tmp_path):
    port = free_port()
    pidfile = tmp_path / "tamzo.pid"
    logfile = tmp_path / "tamzo.log"
    args = [server_binary()]
    for name, value in [("port", port), ("bind", "127.0.0.1"), ("dir", str(tmp_path)), ("logfile", str(logfile)),
                        ("daemonize", "yes"), ("pidfile", str(pidfile))]:
        args += directive_args(name, value)
    launcher = subprocess.run(args, cwd=str(tmp_path), stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=WAIT)
    assert launcher.returncode == 0

    wait_for(lambda: pidfile.exists() and pidfile.read_text().endswith("\n"), what="the pid file")
    pid = int(pidfile.read_text())
    try:
        assert os.path.exists("/proc/%d" % pid)
        with Client("127.0.0.1", port, timeout=WAIT) as c:
            assert c.execute("PING") == "PONG"
        os.kill(pid, signal.SIGTERM)
        wait_for(lambda: not os.path.exists("/proc/%d" % pid), what="the daemon to end")
    finally:
        if os.path.exists("/proc/%d" % pid):
            os.kill(pid, signal.SIGKILL)
    assert not pidfile.exists()
    assert log_order(logfile.read_text(), "Removing the pid file.", "Tamzo is now ready to exit, bye bye...")


def test_cron_reports_clients_at_debug_level(start_server):
    """The option reaches the server and the cron runs: its periodic debug line is there
    from the first run on."""
    srv = start_server(loglevel="debug")
    assert srv.client().execute("PING") == "PONG"
    pattern = re.compile(r" \. \d+ clients connected \(0 replicas\), \d+ bytes in use")
    wait_for(lambda: pattern.search(srv.log()), what="the cron's debug line")


def run_with_stdin(args_after_binary, stdin_text, port, config_file=None):
    """Starts a server with this command line and standard input, checks PING on port,
    stops it with SIGTERM; returns (exit status, standard output and error)."""
    srv = StdinServer(stdin_text, server_binary(), {}, config_file=config_file)
    srv.port = port
    srv._auto_port = False
    args = [a.replace("@CONF", srv.config_path or "").replace("@DIR", srv.dir) for a in args_after_binary]
    srv.command_line = lambda: [srv.binary] + args
    try:
        srv.start()
        with srv.client() as c:
            assert c.execute("PING") == "PONG"
    finally:
        srv.stop()
        code = srv.returncode
        out = open(srv.outfile).read()
        srv.cleanup()
    return code, out


def test_standard_input_comes_after_the_file():
    port, bogus = free_port(), free_port()
    code, out = run_with_stdin(["@CONF", "--bind", "127.0.0.1", "--dir", "@DIR", "-"], "port %d\n" % port, port,
                               config_file="port %d\n" % bogus)
    assert code == 0
    assert "Reading config from stdin" in out


def test_options_come_after_standard_input():
    port, bogus = free_port(), free_port()
    code, _ = run_with_stdin(["-", "--port", str(port), "--bind", "127.0.0.1", "--dir", "@DIR"],
                             "port %d\n" % bogus, port)
    assert code == 0


def test_a_dash_in_the_middle_is_a_value_not_standard_input():
    port = free_port()
    # "-" belongs to the bind line: an empty standard input must not matter, and binding
    # to "-" fails, so the server must not start.
    res = subprocess.run([server_binary(), "--port", str(port), "--bind", "127.0.0.1", "-", "--dir", "/tmp"],
                         stdin=subprocess.DEVNULL, capture_output=True, timeout=WAIT)
    assert res.returncode == 1
    assert "Reading config from stdin" not in res.stdout.decode()
