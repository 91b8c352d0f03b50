"""Diagnostics seen from outside: the slow log and the latency monitor under their
thresholds, the dataset digest, the crash report of DEBUG SEGFAULT and DEBUG ASSERT, the
software watchdog, DEBUG RESTART and the --test-memory mode."""

import os
import signal
import subprocess

import pytest

from conftest import TIME_SCALE, server_binary, wait_for
from qspclient import ReplyError, Status

ZERO_DIGEST = Status("0" * 40)


def sanitized(srv):
    """The name of the sanitizer runtime the server carries, or None. The sanitizers take
    over the fatal signals, so crash reports can only be checked without them."""
    with open("/proc/%d/maps" % srv.process.pid) as f:
        maps = f.read()
    for runtime in ("libasan", "libtsan", "libubsan"):
        if runtime in maps:
            return runtime
    return None


def log_text(srv):
    with open(srv.logfile, errors="replace") as f:
        return f.read()


# ---- Slow log ----

def test_slowlog_keeps_commands_at_or_over_the_threshold(start_server):
    srv = start_server(slowlog_log_slower_than=100000)  # 100 ms
    c = srv.client()
    c.execute("CLIENT", "SETNAME", "sleeper")
    c.execute("PING")
    c.execute("DEBUG", "SLEEP", "0.2")
    entries = c.execute("SLOWLOG", "GET")
    assert len(entries) == 1, entries
    entry_id, when, duration, argv, peer, name = entries[0]
    assert argv == [b"DEBUG", b"SLEEP", b"0.2"]
    assert duration >= 200000
    assert abs(when - int(c.execute("TIME")[0])) <= 5
    assert peer.startswith(b"127.0.0.1:")
    assert name == b"sleeper"
    assert c.execute("SLOWLOG", "LEN") == 1

    assert c.execute("SLOWLOG", "RESET") == Status("OK")
    assert c.execute("SLOWLOG", "LEN") == 0
    c.execute("DEBUG", "SLEEP", "0.2")
    # Ids go on after a reset.
    assert c.execute("SLOWLOG", "GET")[0][0] == entry_id + 1


def test_slowlog_negative_threshold_logs_nothing(start_server):
    srv = start_server(slowlog_log_slower_than=-1)
    c = srv.client()
    c.execute("DEBUG", "SLEEP", "0.05")
    assert c.execute("SLOWLOG", "LEN") == 0


# ---- Latency monitor ----

def test_latency_events_follow_the_threshold(start_server):
    srv = start_server(latency_monitor_threshold=100)
    c = srv.client()
    c.execute("PING")
    assert c.execute("LATENCY", "LATEST") == []

    c.execute("DEBUG", "SLEEP", "0.2")
    latest = c.execute("LATENCY", "LATEST")
    assert len(latest) == 1, latest
    name, when, latency, worst = latest[0]
    assert name == b"command"
    assert latency >= 200 and worst == latency

    history = c.execute("LATENCY", "HISTORY", "command")
    assert history == [[when, latency]]

    graph = c.execute("LATENCY", "GRAPH", "command")
    assert graph.startswith(b"command - high %d ms, low %d ms (all time high %d ms)\n" % (latency, latency, latency))
    with pytest.raises(ReplyError, match="No samples available for event 'nothing'"):
        c.execute("LATENCY", "GRAPH", "nothing")

    doctor = c.execute("LATENCY", "DOCTOR")
    assert b"1. command: 1 latency spikes" in doctor
    assert b"Check your Slow Log" in doctor

    assert c.execute("LATENCY", "RESET", "COMMAND") == 1
    assert c.execute("LATENCY", "LATEST") == []


def test_latency_doctor_without_monitoring(start_server):
    c = start_server().client()
    assert c.execute("LATENCY", "DOCTOR").startswith(b"I'm sorry, Vunt, I can't do that.")


# ---- Dataset digest ----

def test_digest_equal_for_equal_datasets_and_changed_by_any_difference(start_server):
    a = start_server().client()
    b = start_server().client()
    assert a.execute("DEBUG", "DIGEST") == ZERO_DIGEST

    data = [("k%d" % i, "v%d" % i) for i in range(50)] + [("n", "123")]
    for k, v in data:
        a.execute("SET", k, v)
    for k, v in reversed(data):
        if k == "n":
            # The same text built as a raw string, not an integer.
            b.execute("SET", k, "12")
            b.execute("APPEND", k, "3")
        else:
            b.execute("SET", k, v)
    b.execute("SELECT", "0")
    assert a.execute("DEBUG", "DIGEST") == b.execute("DEBUG", "DIGEST") != ZERO_DIGEST
    assert a.execute("DEBUG", "DIGEST-VALUE", "n", "missing") == [b.execute("DEBUG", "DIGEST-VALUE", "n")[0],
                                                                    ZERO_DIGEST]

    b.execute("SET", "k7", "v7!")
    assert a.execute("DEBUG", "DIGEST") != b.execute("DEBUG", "DIGEST")
    b.execute("SET", "k7", "v7")
    assert a.execute("DEBUG", "DIGEST") == b.execute("DEBUG", "DIGEST")

    # The same keys in another database are another dataset.
    b.execute("MOVE", "k7", "1")
    assert a.execute("DEBUG", "DIGEST") != b.execute("DEBUG", "DIGEST")
    b.execute("SELECT", "1")
    b.execute("MOVE", "k7", "0")
    assert a.execute("DEBUG", "DIGEST") == b.execute("DEBUG", "DIGEST")

    # An expiry counts; its time does not.
    a.execute("EXPIRE", "k1", "1000")
    assert a.execute("DEBUG", "DIGEST") != b.execute("DEBUG", "DIGEST")
    b.execute("SELECT", "0")
    b.execute("EXPIRE", "k1", "2000")
    assert a.execute("DEBUG", "DIGEST") == b.execute("DEBUG", "DIGEST")


# Each type: the commands building key "k", and one changing a single element of it.
DIGEST_TYPES = [
    ("list", [("RPUSH", "k", "a", "1", "bb", "-20", "c" * 100)], ("LSET", "k", "2", "b")),
    ("set", [("SADD", "k", "3", "-1", "12", "100000000000")], ("SADD", "k", "13")),
    ("zset", [("ZADD", "k", "1", "a", "2.5", "12", "-3", "c")], ("ZADD", "k", "2.25", "12")),
    ("hash", [("HSET", "k", "f", "1", "12", "v", "g", "-7")], ("HSET", "k", "12", "w")),
    ("stream", [("XADD", "k", "1-1", "a", "1", "b", "x"), ("XADD", "k", "1-2", "a", "2", "b", "y"),
                ("XADD", "k", "2-0", "c", "12")], ("XDEL", "k", "1-2")),
    ("nested hash", [("TAMZO.NHSET", "k.x", "1"), ("TAMZO.NHSET", "k.y.z", "2"),
                     ("TAMZO.NHSET", "k.l", "p", "q")], ("TAMZO.NHSET", "k.y.z", "3")),
]

# Settings that put every type in its full form, or its layout in many nodes.
FULL_ENCODINGS = [("list-max-ziplist-size", "1"), ("list-compress-depth", "1"), ("set-max-intset-entries", "0"),
                  ("zset-max-ziplist-entries", "0"), ("hash-max-ziplist-entries", "0"),
                  ("stream-node-max-entries", "1")]


@pytest.mark.parametrize("what,build,change", DIGEST_TYPES, ids=[t[0] for t in DIGEST_TYPES])
def test_digest_value_of_each_type_ignores_its_encoding(start_server, what, build, change):
    compact = start_server().client()
    full = start_server().client()
    for name, value in FULL_ENCODINGS:
        full.execute("CONFIG", "SET", name, value)
    for cmd in build:
        compact.execute(*cmd)
        full.execute(*cmd)
    if what in ("set", "zset", "hash"):
        assert compact.execute("OBJECT", "ENCODING", "k") != full.execute("OBJECT", "ENCODING", "k")

    digest = compact.execute("DEBUG", "DIGEST-VALUE", "k")
    assert digest == full.execute("DEBUG", "DIGEST-VALUE", "k")
    assert digest != [ZERO_DIGEST]
    assert compact.execute("DEBUG", "DIGEST") == full.execute("DEBUG", "DIGEST") != ZERO_DIGEST

    full.execute(*change)
    assert full.execute("DEBUG", "DIGEST-VALUE", "k") != digest
    assert compact.execute("DEBUG", "DIGEST") != full.execute("DEBUG", "DIGEST")


def test_digest_of_emptied_dataset_is_zero(start_server):
    c = start_server().client()
    c.execute("SET", "k", "v")
    c.execute("DEL", "k")
    assert c.execute("DEBUG", "DIGEST") == ZERO_DIGEST


# ---- Crash report ----

CRASH_SECTIONS = [
    "=== TAMZO BUG REPORT START",
    "------ STACK TRACE ------",
    "Backtrace:",
    "------ INFO OUTPUT ------",
    "# Server",
    "------ CLIENT LIST OUTPUT ------",
    "------ CURRENT CLIENT INFO ------",
    "------ MODULES INFO OUTPUT ------",
    "------ FAST MEMORY TEST ------",
    "Fast memory test PASSED",
    "=== TAMZO BUG REPORT END.",
]


def crash(srv, *command):
    if sanitized(srv):
        pytest.skip("%s takes over the fatal signals" % sanitized(srv))
    srv.check_exit = False
    c = srv.client()
    c.send_command(*command)
    srv.process.wait(timeout=60 * TIME_SCALE)
    return srv.process.returncode, log_text(srv)


def assert_in_order(text, parts):
    pos = 0
    for part in parts:
        found = text.find(part, pos)
        assert found != -1, "%r missing (after offset %d) in:\n%s" % (part, pos, text[-6000:])
        pos = found + len(part)


@pytest.mark.parametrize("threads", [1, 4])
def test_segfault_writes_the_whole_report_and_dies_by_the_signal(start_server, threads):
    srv = start_server(server_threads=threads)
    code, log = crash(srv, "DEBUG", "SEGFAULT", "with-an-argument")
    assert code == -signal.SIGSEGV
    assert_in_order(log, ["crashed by signal: %d" % signal.SIGSEGV, "Accessing address: 0xffffffffffffffff",
                          "Crashed running the instruction at:"] + CRASH_SECTIONS[1:3] +
                    ["------ REGISTERS ------", "RIP:"] + CRASH_SECTIONS[3:7] +
                    ["argv[0]: 'DEBUG'", "argv[2]: 'with-an-argument'"] + CRASH_SECTIONS[7:10] +
                    ["------ DUMPING CODE AROUND EIP ------", "dump of function", "=== TAMZO BUG REPORT END."])
    assert "MEMORY ERROR DETECTED" not in log
    assert "debugSegfault" in log  # the stack trace names the server's functions


def test_assert_reports_the_client_and_aborts(start_server):
    srv = start_server()
    code, log = crash(srv, "DEBUG", "ASSERT")
    assert code == -signal.SIGABRT
    assert_in_order(log, ["=== ASSERTION FAILED CLIENT CONTEXT ===", 'client->argv[0] = "DEBUG"',
                          "=== ASSERTION FAILED OBJECT CONTEXT ===", "=== ASSERTION FAILED ===",
                          "'1 == 2' is not true"] + CRASH_SECTIONS[1:])
    # Written once however the report goes.
    assert log.count("=== TAMZO BUG REPORT START") == 1


def test_assert_without_crash_log_and_with_exit_on_panic(start_server):
    srv = start_server(crash_log_enabled=False, use_exit_on_panic=True)
    code, log = crash(srv, "DEBUG", "ASSERT")
    assert code == 1
    assert_in_order(log, ["=== ASSERTION FAILED ===", "'1 == 2' is not true", "=== TAMZO BUG REPORT END."])
    assert "------ STACK TRACE ------" not in log and "------ INFO OUTPUT ------" not in log


def test_panic_reports_the_message(start_server):
    srv = start_server(crash_memcheck_enabled=False)
    code, log = crash(srv, "DEBUG", "PANIC")
    assert code == -signal.SIGABRT
    assert_in_order(log, ["!!! Software Failure.", "Guru Meditation: DEBUG PANIC called at Unix time",
                          "------ STACK TRACE ------", "------ INFO OUTPUT ------", "=== TAMZO BUG REPORT END."])
    assert "------ FAST MEMORY TEST ------" not in log


# ---- Watchdog ----

def test_watchdog_reports_a_stalled_server_thread_and_the_server_goes_on(start_server):
    srv = start_server()
    c = srv.client()
    c.execute("CONFIG", "SET", "watchdog-period", "200")
    assert c.execute("CONFIG", "GET", "watchdog-period") == [b"watchdog-period", b"200"]
    c.execute("DEBUG", "SLEEP", str(1.0 * TIME_SCALE))
    wait_for(lambda: "--- WATCHDOG TIMER EXPIRED ---" in log_text(srv), what="the watchdog's report")
    assert_in_order(log_text(srv), ["--- WATCHDOG TIMER EXPIRED ---", "------ STACK TRACE ------", "Backtrace:",
                                    "--------"])
    c.execute("CONFIG", "SET", "watchdog-period", "0")
    assert c.execute("CONFIG", "GET", "watchdog-period") == [b"watchdog-period", b"0"]
    assert c.execute("PING") == Status("PONG")


def test_watchdog_period_is_at_least_two_cron_intervals(start_server):
    c = start_server(hz=10).client()
    c.execute("CONFIG", "SET", "watchdog-period", "50")
    assert c.execute("CONFIG", "GET", "watchdog-period") == [b"watchdog-period", b"200"]
    c.execute("CONFIG", "SET", "watchdog-period", "0")


# ---- Restart ----

def test_debug_restart_runs_the_program_again(start_server):
    srv = start_server()
    c = srv.client()
    pid = srv.process.pid
    c.send_command("DEBUG", "RESTART")

    # The old program may still answer a PING before it runs itself again: wait for the new
    # one's start in the log first.
    wait_for(lambda: log_text(srv).count("Ready to accept connections") == 2, what="the restarted server's start",
             timeout=30 * TIME_SCALE)

    def answers():
        try:
            return srv.client(timeout=2.0).execute("PING") == Status("PONG")
        except (OSError, TimeoutError, ConnectionError, ReplyError):
            return False
    wait_for(answers, what="the restarted server", timeout=30 * TIME_SCALE)
    assert srv.process.pid == pid and srv.process.poll() is None
    assert log_text(srv).count("Ready to accept connections") == 2


# ---- Memory test ----

def test_test_memory_mode(tmp_path):
    done = subprocess.run([server_binary(), "--test-memory", "1"], cwd=tmp_path, capture_output=True,
                          timeout=300 * TIME_SCALE)
    assert done.returncode == 0
    assert b"Your memory passed this test." in done.stdout

    done = subprocess.run([server_binary(), "--test-memory"], cwd=tmp_path, capture_output=True, timeout=60)
    assert done.returncode == 1
    assert b"Please specify the amount of memory to test in megabytes." in done.stderr
