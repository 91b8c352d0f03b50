"""A sentinel's scripts: warning events handed to the notification script with their texts, the
queue that runs them as child processes (at most sixteen at once), retries of a job that exits
with 1 or is killed, the error and drop of one that exits with another status or cannot start,
and the SENTINEL PENDING-SCRIPTS and SIMULATE-FAILURE subcommands.

Scripts are small shell scripts written into the test's directory; each appends its arguments
to a file, one line per run."""

import os
import signal

import pytest

from conftest import TIME_SCALE, free_port, wait_for
from qspclient import ReplyError

# Appends one line per run: every argument in brackets, so that blanks inside one show. The
# line goes out in one write, so that runs at the same time cannot interleave their lines.
SCRIPT = """#!/bin/sh
line=""
for a in "$@"; do line="$line[$a]"; done
printf '%%s\\n' "$line" >> "%(out)s"
%(tail)s
"""


def write_script(directory, name, tail="exit 0"):
    """An executable script that records its runs in <name>.out; (path, output path)."""
    path = os.path.join(str(directory), name)
    out = path + ".out"
    with open(path, "w") as f:
        f.write(SCRIPT % {"out": out, "tail": tail})
    os.chmod(path, 0o755)
    return path, out


def runs(out):
    """The recorded runs, each a list of its arguments."""
    if not os.path.exists(out):
        return []
    with open(out) as f:
        return [line[1:-1].split("][") for line in f.read().splitlines() if line]


def pending(c):
    """SENTINEL PENDING-SCRIPTS as a list of dicts of text."""
    jobs = []
    for job in c.execute("SENTINEL", "PENDING-SCRIPTS"):
        fields = {job[j].decode(): job[j + 1] for j in range(0, len(job), 2)}
        fields["argv"] = [a.decode() for a in fields["argv"]]
        for name in ("flags", "pid", "run-time", "run-delay", "retry-num"):
            if name in fields:
                fields[name] = fields[name].decode()
        jobs.append(fields)
    return jobs


def info_field(c, name):
    for line in c.execute("INFO", "sentinel").decode().splitlines():
        if line.startswith(name + ":"):
            return line.split(":", 1)[1]
    return None


# The master's port: reserved, so nothing listens there; these events need no link.
MASTER_PORT = free_port()
MASTER = "master m 127.0.0.1 %d" % MASTER_PORT


def start_sentinel(start_server, more=""):
    """A lone sentinel that allows script changes and watches master m."""
    return start_server(config_file="sentinel deny-scripts-reconfig no\nsentinel monitor m 127.0.0.1 %d 1\n%s"
                                    % (MASTER_PORT, more),
                        extra_args=["--sentinel"])


@pytest.fixture
def sentinel(start_server):
    return start_sentinel(start_server)


def test_warning_events_reach_the_notification_script_with_their_texts(start_server, tmp_path):
    script, out = write_script(tmp_path, "notify.sh")
    srv = start_sentinel(start_server, "sentinel notification-script m %s\n" % script)
    c = srv.client()
    # +monitor at start-up, then +set and -monitor from commands: all at warning level.
    c.execute("SENTINEL", "SET", "m", "quorum", "2")
    c.execute("SENTINEL", "REMOVE", "m")
    expected = [
        ["+monitor", MASTER + " quorum 1"],
        ["+set", MASTER + " quorum 2"],
        ["-monitor", MASTER],
    ]
    wait_for(lambda: len(runs(out)) >= 3, "three notifications")
    wait_for(lambda: pending(c) == [], "an empty queue")
    assert sorted(runs(out)) == sorted(expected)
    assert info_field(c, "sentinel_running_scripts") == "0"


@pytest.mark.parametrize("cause", ["exit 2", "removed"])
def test_a_script_that_fails_for_good_gives_one_error_and_is_dropped(sentinel, tmp_path, cause):
    script, out = write_script(tmp_path, "notify.sh", tail="exit 2" if cause == "exit 2" else "exit 0")
    error = [b"message", b"-script-error", ("%s 0 2" % script).encode()]
    c = sentinel.client()
    sub = sentinel.client()
    sub.execute("SUBSCRIBE", "-script-error")
    c.execute("SENTINEL", "SET", "m", "notification-script", script)  # its +set is the first job
    if cause == "exit 2":
        assert sub.read_response(timeout=10 * TIME_SCALE) == error
    wait_for(lambda: pending(c) == [], "the first job done")
    if cause == "removed":
        os.unlink(script)  # execve fails in the child, which exits with 2
    c.execute("SENTINEL", "SET", "m", "quorum", "3")
    assert sub.read_response(timeout=10 * TIME_SCALE) == error
    wait_for(lambda: pending(c) == [], "the failed job dropped")
    assert len(runs(out)) == (2 if cause == "exit 2" else 1)
    # Dropped, not retried, and reported once: nothing more came on the channel.
    sub.send_command("PING")
    assert sub.read_response() == [b"pong", b""]


@pytest.mark.parametrize("tail", ["exit 1", "kill -KILL $$"])
def test_a_script_that_exits_with_1_or_is_killed_is_rescheduled(sentinel, tmp_path, tail):
    script, out = write_script(tmp_path, "notify.sh", tail=tail)
    c = sentinel.client()
    sub = sentinel.client()
    sub.execute("SUBSCRIBE", "-script-error")
    c.execute("SENTINEL", "SET", "m", "notification-script", script)

    def rescheduled():
        jobs = pending(c)
        return jobs if jobs and jobs[0]["retry-num"] == "1" and jobs[0]["flags"] == "scheduled" else None

    jobs = wait_for(rescheduled, "the job back in the queue after its first run")
    assert len(jobs) == 1
    job = jobs[0]
    assert job["argv"] == [script, "+set", MASTER + " notification-script " + script]
    assert job["pid"] == "0"
    # The first retry waits thirty seconds.
    assert 25000 < int(job["run-delay"]) <= 30000, job
    assert list(job) == ["argv", "flags", "pid", "run-delay", "retry-num"]
    assert len(runs(out)) == 1
    sub.send_command("PING")
    assert sub.read_response() == [b"pong", b""]  # no -script-error


def test_at_most_sixteen_scripts_run_at_once(sentinel, tmp_path):
    release = tmp_path / "release"
    # Bounded, so that no script outlives a failed test by long: the test releases them.
    script, out = write_script(tmp_path, "notify.sh",
                               tail='i=0; while [ ! -e "%s" ] && [ $i -lt 6000 ]; do sleep 0.05; i=$((i+1)); done'
                                    % release)
    try:
        check_sixteen_running(sentinel, script, out, release)
    finally:
        release.touch()


def check_sixteen_running(sentinel, script, out, release):
    c = sentinel.client()
    c.execute("SENTINEL", "SET", "m", "notification-script", script)
    for q in range(2, 21):
        c.execute("SENTINEL", "SET", "m", "quorum", str(q))  # 20 jobs with the first

    def sixteen_running():
        jobs = pending(c)
        running = [j for j in jobs if j["flags"] == "running"]
        return jobs if len(running) == 16 and len(runs(out)) == 16 else None

    jobs = wait_for(sixteen_running, "sixteen scripts running")
    assert len(jobs) == 20
    for job in jobs:
        if job["flags"] == "running":
            assert int(job["pid"]) > 0 and int(job["run-time"]) >= 0 and job["retry-num"] == "1"
            assert list(job) == ["argv", "flags", "pid", "run-time", "retry-num"]
        else:
            assert job["pid"] == "0" and job["run-delay"] == "0" and job["retry-num"] == "0"
    # Oldest first: the queue keeps the order the events came in.
    assert [j["argv"][2].rsplit(" ", 1)[1] for j in jobs[1:]] == [str(q) for q in range(2, 21)]
    assert info_field(c, "sentinel_running_scripts") == "16"
    assert info_field(c, "sentinel_scripts_queue_length") == "20"
    # The children are the sentinel's, and hold none of its sockets.
    pid = int(jobs[0]["pid"])
    with open("/proc/%d/stat" % pid) as f:
        assert int(f.read().rsplit(")", 1)[1].split()[1]) == sentinel.process.pid
    for fd in os.listdir("/proc/%d/fd" % pid):
        assert int(fd) <= 2 or not os.readlink("/proc/%d/fd/%s" % (pid, fd)).startswith("socket:"), fd

    release.touch()
    wait_for(lambda: pending(c) == [], "every job run", timeout=30 * TIME_SCALE)
    assert len(runs(out)) == 20
    assert info_field(c, "sentinel_running_scripts") == "0"


def test_simulate_failure_sets_and_reports_its_flags(sentinel):
    c = sentinel.client()
    assert c.execute("SENTINEL", "SIMULATE-FAILURE", "HELP") == [b"crash-after-election", b"crash-after-promotion"]
    cases = [
        (["crash-after-election"], "1"),
        (["CRASH-AFTER-PROMOTION"], "2"),
        (["crash-after-election", "crash-after-promotion"], "3"),
        ([], "0"),
    ]
    for args, flags in cases:
        assert c.execute("SENTINEL", "SIMULATE-FAILURE", *args) == "OK", args
        assert info_field(c, "sentinel_simulate_failure_flags") == flags, args
    with pytest.raises(ReplyError, match="Unknown failure simulation specified"):
        c.execute("SENTINEL", "SIMULATE-FAILURE", "crash-after-election", "crash-now")
    # Flags read before the bad argument stay.
    assert info_field(c, "sentinel_simulate_failure_flags") == "1"
    log = open(sentinel.logfile).read()
    assert "Failure simulation: this Sentinel will crash after being successfully elected as failover leader" in log
    assert "Failure simulation: this Sentinel will crash after promoting the selected replica to master" in log


# The retry delay and the time limit take a minute or more: run by hand with TAMZO_SLOW_TESTS=1.
slow = pytest.mark.skipif(not os.environ.get("TAMZO_SLOW_TESTS"), reason="slow: set TAMZO_SLOW_TESTS=1")


@slow
def test_a_rescheduled_job_runs_again_after_thirty_seconds(sentinel, tmp_path):
    marker = tmp_path / "failed-once"
    script, out = write_script(tmp_path, "notify.sh",
                               tail='[ -e "%s" ] && exit 0; touch "%s"; exit 1' % (marker, marker))
    c = sentinel.client()
    c.execute("SENTINEL", "SET", "m", "notification-script", script)

    # Only the +set job's runs count: by thirty seconds the master, which never answered, is
    # down too, and those events run the script as well.
    def set_runs():
        return len([r for r in runs(out) if r[0] == "+set"])

    wait_for(lambda: set_runs() == 1, "the first run")
    wait_for(lambda: set_runs() == 2, "the retry", timeout=45 * TIME_SCALE)
    wait_for(lambda: not [j for j in pending(c) if j["argv"][1] == "+set"], "the job done")


@slow
def test_a_script_running_past_sixty_seconds_is_killed_and_rescheduled(sentinel, tmp_path):
    script, out = write_script(tmp_path, "notify.sh", tail="i=0; while [ $i -lt 300 ]; do sleep 1; i=$((i+1)); done")
    c = sentinel.client()
    sub = sentinel.client()
    sub.execute("SUBSCRIBE", "-script-timeout")
    c.execute("SENTINEL", "SET", "m", "notification-script", script)
    jobs = wait_for(lambda: [j for j in pending(c) if j["flags"] == "running"], "the script running")
    pid = jobs[0]["pid"]
    event = sub.read_response(timeout=75 * TIME_SCALE)
    assert event == [b"message", b"-script-timeout", ("%s %s" % (script, pid)).encode()]
    jobs = wait_for(lambda: [j for j in pending(c) if j["flags"] == "scheduled"], "the killed job rescheduled")
    assert jobs[0]["retry-num"] == "1" and jobs[0]["pid"] == "0"
