"""Scheduled script jobs (tamzo.cron): a job fires once or on its interval grid, in the
database it was made in, with its creator's rights, never twice for one due time; its runs
reach the append-only file, and a restart from the file or a snapshot keeps what it should.
With one server thread and with four: jobs always run on thread 0."""

import os
import signal
import threading
import time

import pytest

from clusternodes import form_cluster
from conftest import TIME_SCALE, persistence, wait_for
from qspclient import ReplyError, Status
from test_aof import aof_path, parse_aof, read_aof
from test_script_replication import Watch

THREADS = [1, 4]
OK = Status("OK")
# Appends the server's time in ms at each run: TIME is not deterministic, so the script
# replicates its effects.
RECORD_RUN = ("quarv.replicate_commands() local t = quarv.call('time') "
              "quarv.call('rpush', KEYS[1], t[1] * 1000 + math.floor(t[2] / 1000))")
INCR = "quarv.call('incr', KEYS[1])"


@pytest.fixture(params=THREADS, ids=lambda n: "threads%d" % n)
def threads(request):
    return request.param


@pytest.fixture
def srv(start_server, threads):
    return start_server(server_threads=threads, min_clients_per_thread=1, save="")


@pytest.fixture
def c(srv):
    return srv.client()


def server_ms(c):
    secs, usecs = c.execute("TIME")
    return int(secs) * 1000 + int(usecs) // 1000


def error_of(c, *args):
    with pytest.raises(ReplyError) as e:
        c.execute(*args)
    return str(e.value)


def runs(c, key="runs"):
    return [int(t) for t in c.execute("LRANGE", key, 0, -1)]


def next_run(c, key="job"):
    """(earliest, latest) Unix ms the job can next run at, from its member's time to live."""
    before = server_ms(c)
    ttl = c.execute("PTTL", key, key)
    after = server_ms(c)
    assert ttl >= 0
    return before + ttl, after + ttl


def gone(c, key="job"):
    return c.execute("EXISTS", key) == 0


# ---- Firing ----

def test_a_single_job_fires_once_and_its_key_goes(c):
    assert c.execute("tamzo.cron", "job", "SINGLE", 50, INCR, 1, "counter") == OK
    wait_for(lambda: gone(c), what="the job to fire")
    # The key goes in the same step as the run: nothing is left to fire again.
    assert c.execute("GET", "counter") == b"1"


def test_a_repeating_job_keeps_its_grid_and_skips_the_runs_a_blocked_server_missed(c):
    interval = 200
    start = server_ms(c)
    c.execute("tamzo.cron", "job", "repeat", start, interval, RECORD_RUN, 1, "runs")
    wait_for(lambda: len(runs(c)) >= 2, what="two runs")
    # Each run falls in a slot of its own on the grid.
    slots = [(t - start) // interval for t in runs(c)]
    assert slots == sorted(set(slots)) and slots[0] >= 1

    # Blocked for 3.5 intervals: the missed runs are not made up for. The clock is read in
    # the sleep's own transaction, so no run can fall between the reading and the sleep; a
    # run in the reading's millisecond came before it.
    c.execute("MULTI")
    c.execute("TIME")
    c.execute("DEBUG", "SLEEP", 3.5 * interval / 1000)
    (secs, usecs), _ = c.execute("EXEC")
    asleep = int(secs) * 1000 + int(usecs) // 1000
    wait_for(lambda: len([t for t in runs(c) if t > asleep]) >= 2, what="two runs after the sleep")
    after = [t for t in runs(c) if t > asleep]
    first, second = ((t - start) // interval for t in after[:2])
    assert first >= (asleep - start) // interval + 3
    assert second > first
    # The next run is the grid's.
    earliest, latest = next_run(c)
    assert any((t - start) % interval == 0 for t in range(earliest - 2, latest + 3))


def test_a_job_started_at_zero_runs_at_once_then_every_interval_from_there(c):
    c.execute("tamzo.cron", "job", "repeat", 0, 100000, RECORD_RUN, 1, "runs")
    wait_for(lambda: runs(c), what="the first run")
    (ran,) = runs(c)
    earliest, latest = next_run(c)
    assert ran + 100000 - 2 <= latest and earliest <= ran + 100000 + 1000 * TIME_SCALE


def test_a_second_job_of_the_same_name_replaces_the_first(c):
    c.execute("tamzo.cron", "job", "single", 100000, INCR, 1, "first")
    c.execute("tamzo.cron", "job", "single", 50, INCR, 1, "second")
    wait_for(lambda: gone(c), what="the job to fire")
    assert (c.execute("GET", "first"), c.execute("GET", "second")) == (None, b"1")


@pytest.mark.parametrize("script, left", [
    ("quarv.call('del', KEYS[1])", 0),
    ("quarv.call('set', KEYS[1], 'plain')", 1),
])
def test_a_job_whose_script_deletes_or_replaces_its_own_key_leaves_that_change(c, script, left):
    c.execute("tamzo.cron", "job", "repeat", 20, script + " quarv.call('incr', KEYS[2])", 2, "job", "counter")
    wait_for(lambda: c.execute("GET", "counter"), what="the run")
    assert c.execute("EXISTS", "job") == left
    assert c.execute("PTTL", "job", "job") == (-1 if left else -2)


@pytest.mark.parametrize("args, error", [
    (("often", 1000, "return 1"), "ERR syntax error"),
    (("single", "soon", "return 1"), "ERR missing expire time"),
    (("single", 0, "return 1"), "ERR interval must be positive"),
    (("repeat", 5, -1, "return 1"), "ERR interval must be positive"),
    (("single", 0, 1000), "ERR syntax error"),  # a start time but no script
    (("single", -5, 1000, "return 1"), "ERR invalid expire time in tamzo.cron"),
    (("single", 1000, "return 1", "x"), "ERR value is not an integer or out of range"),
    (("single", 1000, "return 1", -1), "ERR Number of keys can't be negative"),
    (("single", 1000, "return 1", 2, "k"), "ERR Missing arguments or numkeys is too big"),
    (("single", 1000), "ERR wrong number of arguments for 'tamzo.cron' command"),
])
def test_argument_errors_store_nothing(c, args, error):
    assert error_of(c, "tamzo.cron", "job", *args) == error
    assert gone(c)


def test_the_job_runs_in_the_database_it_was_made_in(c):
    c.execute("SELECT", 3)
    c.execute("tamzo.cron", "job", "single", 50, "quarv.call('set', KEYS[1], 'here')", 1, "k")
    wait_for(lambda: gone(c), what="the job to fire")
    assert c.execute("GET", "k") == b"here"
    c.execute("SELECT", 0)
    assert c.execute("DBSIZE") == 0


# ---- Rights ----

def login(srv, user):
    u = srv.client()
    assert u.execute("AUTH", user, "pw") == OK
    return u


def acl_log_entry(c):
    entry = c.execute("ACL", "LOG", 1)[0]
    return dict(zip(entry[0::2], entry[1::2]))


@pytest.mark.parametrize("classes,announced", [("E", True), ("KEA", True), ("K$", False)])
def test_a_run_is_a_keyevent_notification_when_that_class_is_on(srv, c, classes, announced):
    assert c.execute("CONFIG", "SET", "notify-keyspace-events", classes) == OK
    sub = srv.client()
    sub.send_command("PSUBSCRIBE", "__keyevent@*__:CRON*")
    assert sub.read_reply() == [b"psubscribe", b"__keyevent@*__:CRON*", 1]
    sub.send_command("SUBSCRIBE", "marker")
    assert sub.read_reply() == [b"subscribe", b"marker", 2]
    assert c.execute("SELECT", 2) == OK
    assert c.execute("tamzo.cron", "job", "SINGLE", 10, INCR, 1, "counter") == OK
    wait_for(lambda: gone(c), what="the job to fire")
    # The marker is published after the run: whatever the run announced arrives before it.
    c.execute("PUBLISH", "marker", "end")
    got = []
    while True:
        message = sub.read_reply()
        if message[0] == b"message":
            break
        got.append(message)
    assert got == ([[b"pmessage", b"__keyevent@*__:CRON*", b"__keyevent@2__:CRON Executed", b"job"]]
                   if announced else [])


def test_a_job_runs_with_its_creators_rights(srv, c):
    c.execute("ACL", "SETUSER", "u", "on", ">pw", "+@all", "-set", "~*")
    u = login(srv, "u")
    body = "quarv.pcall('set', KEYS[2], 'x') " + INCR
    u.execute("tamzo.cron", "job", "single", 50, body, 2, "counter", "forbidden")
    wait_for(lambda: gone(c), what="the job to fire")
    assert (c.execute("GET", "counter"), c.execute("EXISTS", "forbidden")) == (b"1", 0)
    entry = acl_log_entry(c)
    assert (entry[b"reason"], entry[b"context"], entry[b"object"], entry[b"username"]) == \
           (b"command", b"lua", b"set", b"u")
    # The same job of the default user may.
    c.execute("tamzo.cron", "job", "single", 50, body, 2, "counter", "forbidden")
    wait_for(lambda: gone(c), what="the default user's job to fire")
    assert c.execute("GET", "forbidden") == b"x"


def test_a_job_stays_in_memory_with_a_storage_provider_so_it_keeps_its_creator(start_server):
    srv = start_server(storage_provider="test", storage_flush_period=1, save="")
    c = srv.client()
    c.execute("ACL", "SETUSER", "u", "on", ">pw", "+@all", "-set", "~*")
    login(srv, "u").execute("tamzo.cron", "job", "repeat", 50, "quarv.pcall('set', KEYS[2], 'x') " + INCR, 2,
                            "counter", "forbidden")
    assert c.execute("FLUSHALL", "CACHE") == OK
    wait_for(lambda: int(c.execute("GET", "counter") or 0) >= 2, what="runs after the cache was dropped")
    assert c.execute("EXISTS", "forbidden") == 0


# A job runs with its creator's rights: it may be restored only by its creator, or by a user
# who may run everything anyway, and it keeps its creator and its next run.
RESTORERS = {
    "creator": ("+@all", "-debug", "~*"),
    "other": ("+@all", "-debug", "~*"),  # the creator's rights under another name
    "admin": ("+@all", "~*"),
}


@pytest.mark.parametrize("restorer, from_snapshot, accepted", [
    ("creator", False, True),
    ("admin", False, True),
    ("other", False, False),
    # A job read back from a snapshot has no creator: it runs unrestricted.
    ("creator", True, False),
    ("admin", True, True),
])
@pytest.mark.parametrize("command", ["RESTORE", "TAMZO.MVCCRESTORE"])
def test_a_jobs_payload_is_restored_only_by_its_creator_or_an_all_powerful_user(srv, c, command, restorer,
                                                                                  from_snapshot, accepted):
    for name, rules in RESTORERS.items():
        c.execute("ACL", "SETUSER", name, "on", ">pw", *rules)
    login(srv, "creator").execute("tamzo.cron", "job", "repeat", 100000, INCR, 1, "counter")
    if from_snapshot:
        assert c.execute("DEBUG", "RELOAD") == OK
    payload = c.execute("DUMP", "job")
    args = ("copy", 0, payload) if command == "RESTORE" else ("copy", 1, -1, payload)
    u = login(srv, restorer)
    if not accepted:
        assert error_of(u, command, *args) == "ERR Bad data format"
        assert c.execute("EXISTS", "copy") == 0
        return
    assert u.execute(command, *args) == OK
    # The same job, creator and next run included, under the new name.
    assert c.execute("DUMP", "copy") == payload


def test_a_job_migrated_by_its_creator_runs_there_with_its_rights(start_server, srv, c):
    dst = start_server(save="")
    d = dst.client()
    for x in (c, d):
        x.execute("ACL", "SETUSER", "u", "on", ">pw", "+@all", "-set", "~*")
    u = login(srv, "u")
    u.execute("tamzo.cron", "job", "single", 2000, "quarv.pcall('set', KEYS[2], 'x') " + INCR, 2, "counter",
              "forbidden")
    assert u.execute("MIGRATE", dst.host, dst.port, "job", 0, 5000, "AUTH2", "u", "pw") == OK
    assert gone(c)
    wait_for(lambda: gone(d), what="the job to fire on the target")
    assert (d.execute("GET", "counter"), d.execute("EXISTS", "forbidden")) == (b"1", 0)


def test_a_slot_holding_a_job_moves_to_another_node_and_the_job_fires_there(start_server):
    a, b = form_cluster(start_server, 2)
    ca, cb = a.client(), b.client()
    name_a, name_b = (x.execute("CLUSTER", "MYID") for x in (ca, cb))
    slot = ca.execute("CLUSTER", "KEYSLOT", "job")
    owner, other, owner_name, other_name = (ca, cb, name_a, name_b) if slot < 8192 else (cb, ca, name_b, name_a)
    dst = b if owner is ca else a
    assert owner.execute("tamzo.cron", "job", "single", 2000, "return 1") == OK
    assert other.execute("CLUSTER", "SETSLOT", slot, "IMPORTING", owner_name) == OK
    assert owner.execute("CLUSTER", "SETSLOT", slot, "MIGRATING", other_name) == OK
    assert owner.execute("MIGRATE", "127.0.0.1", dst.port, "", 0, 5000, "KEYS", "job") == OK
    for x in (other, owner):
        assert x.execute("CLUSTER", "SETSLOT", slot, "NODE", other_name) == OK
    assert other.execute("EXISTS", "job") == 1
    wait_for(lambda: gone(other), what="the moved job to fire on its new node")


@pytest.mark.parametrize("rules, args, error, logged", [
    (("+@all", "-eval", "~*"), ("return 1",),
     "NOPERM this user has no permissions to run the 'eval' command or its subcommand", b"eval"),
    (("+@all", "~job*"), ("return 1", 1, "secret"),
     "NOPERM this user has no permissions to access one of the keys used as arguments", b"secret"),
])
def test_a_creator_must_be_allowed_to_run_the_job_as_eval(srv, c, rules, args, error, logged):
    c.execute("ACL", "SETUSER", "u", "on", ">pw", *rules)
    u = login(srv, "u")
    assert error_of(u, "tamzo.cron", "job", "single", 50, *args) == error
    assert gone(c)
    entry = acl_log_entry(c)
    assert (entry[b"context"], entry[b"object"], entry[b"username"]) == (b"toplevel", logged, b"u")


def test_a_job_whose_creator_was_deleted_keeps_its_schedule_and_does_not_run(srv, c):
    c.execute("ACL", "SETUSER", "u", "on", ">pw", "+@all", "~*")
    login(srv, "u").execute("tamzo.cron", "job", "repeat", 100, INCR, 1, "counter")
    wait_for(lambda: c.execute("GET", "counter"), what="a first run")
    assert c.execute("ACL", "DELUSER", "u") == 1
    wait_for(lambda: "Scheduled job 'job' of user 'u' does not run: its creator no longer exists" in srv.log(),
             what="the skipped run in the log")
    ran = c.execute("GET", "counter")
    # Two more due times come and go.
    for _ in range(2):
        due = next_run(c)[1]
        wait_for(lambda: next_run(c)[0] > due, what="the schedule to move on")
    assert c.execute("GET", "counter") == ran
    assert srv.log().count("does not run") == 1


# ---- Threads ----

def test_a_due_job_fires_once_with_four_threads_while_expiries_keep_every_cycle_busy(start_server):
    # At hz 500 a slow cycle has half a millisecond. Many keys expiring at once make it run
    # out of time, and then every thread's fast cycle looks for due entries too: each of them
    # may meet the job between its post and its run on thread 0.
    srv = start_server(server_threads=4, min_clients_per_thread=1, save="", hz=500)
    c = srv.client()
    stop = threading.Event()

    def load():
        other = srv.client()
        while not stop.is_set():
            other.execute("PING")

    def more_expiring_keys_and_enough_runs():
        # A new batch once the last has mostly gone, so that the cycles also reach the job.
        if c.execute("DBSIZE") < 2000:
            c.execute("EVAL", "for i = 1, 10000 do quarv.call('set', 'x' .. i, 'v', 'px', 1 + i % 100) end", 0)
        return len(runs(c)) >= 20

    busy = [threading.Thread(target=load) for _ in range(4)]
    for t in busy:
        t.start()
    try:
        interval = 5
        start = server_ms(c)
        c.execute("tamzo.cron", "job", "repeat", start, interval, RECORD_RUN, 1, "runs")
        wait_for(more_expiring_keys_and_enough_runs, what="twenty runs", timeout=60 * TIME_SCALE)
    finally:
        stop.set()
        for t in busy:
            t.join()
    assert int(c.execute("INFO", "stats").split(b"expired_time_cap_reached_count:")[1].split(b"\r")[0]) > 0
    slots = [(t - start) // interval for t in runs(c)]
    doubled = sorted(s for s in set(slots) if slots.count(s) > 1)
    assert not doubled and slots == sorted(slots)


# ---- Client pause ----

@pytest.mark.parametrize("script", [INCR, "quarv.replicate_commands() " + INCR], ids=["whole", "effects"])
def test_no_job_runs_while_clients_are_paused_and_it_runs_after(start_server, script):
    # The cycle that finds a job due checks for a pause, but the job runs later on thread 0:
    # a pause that starts in between must hold the run too, or its writes reach the file and
    # the replicas mid-pause (effects sent on then stop the server).
    srv = start_server(server_threads=4, min_clients_per_thread=1, save="", hz=500)
    c = srv.client()
    c.execute("tamzo.cron", "job", "repeat", 0, 1, script, 1, "counter")
    wait_for(lambda: c.execute("GET", "counter"), what="the first run")
    during = []
    deadline = time.monotonic() + 10 * TIME_SCALE
    for _ in range(300):
        if time.monotonic() > deadline:
            break
        paused, before = c.pipeline()("CLIENT", "PAUSE", 10000, "WRITE")("GET", "counter").execute()
        assert paused == OK
        # Round trips through the threads give a run posted before the pause time to come.
        for _ in range(3):
            c.execute("PING")
        after, unpaused = c.pipeline()("GET", "counter")("CLIENT", "UNPAUSE").execute()
        assert unpaused == OK
        if after != before:
            during.append((before, after))
    assert during == [] and srv.is_running()
    # The held runs come once the pause is over.
    last = int(c.execute("GET", "counter"))
    wait_for(lambda: int(c.execute("GET", "counter")) > last, what="a run after the pauses")

# ---- Persistence ----

def commands(srv, name):
    return [cmd for cmd in parse_aof(read_aof(srv)) if cmd[0].lower() == name]


def test_a_single_jobs_run_and_deletion_reach_the_file_and_a_restart_does_not_run_it_again(start_server, threads):
    srv = start_server(server_threads=threads, appendonly=True, appendfsync="always", save="")
    c = srv.client()
    c.execute("tamzo.cron", "job", "single", 50, INCR, 1, "counter")
    wait_for(lambda: commands(srv, b"del"), what="the job's deletion in the file")
    tail = parse_aof(read_aof(srv))[-2:]
    assert tail == [[b"EVAL", INCR.encode(), b"1", b"counter"], [b"DEL", b"job"]]
    srv.check_exit = False
    srv.process.send_signal(signal.SIGKILL)
    srv.process.wait()

    again = start_server(dir=srv.directives["dir"], server_threads=threads, appendonly=True, save="")
    c = again.client()
    assert gone(c) and c.execute("GET", "counter") == b"1"


def test_a_job_that_replicates_its_effects_sends_them_and_not_its_eval(start_server):
    srv = start_server(appendonly=True, appendfsync="always", save="")
    c = srv.client()
    c.execute("tamzo.cron", "job", "single", 20, RECORD_RUN, 1, "runs")
    wait_for(lambda: commands(srv, b"del"), what="the job's deletion in the file")
    names = [cmd[0].lower() for cmd in parse_aof(read_aof(srv))]
    assert names[-4:] == [b"multi", b"rpush", b"exec", b"del"] and b"eval" not in names
    srv.stop()
    again = start_server(dir=srv.directives["dir"], appendonly=True, save="")
    assert len(runs(again.client())) == 1


def test_a_runs_eval_and_deletion_reach_the_replicas_as_well(start_server, tmp_path):
    srv = start_server(appendonly=True, appendfsync="always", save="")
    watch = Watch(srv, tmp_path)
    try:
        watch.c.execute("tamzo.cron", "job", "single", 20, INCR, 1, "counter")
        wait_for(lambda: commands(srv, b"del"), what="the job's deletion in the file")
        aof, stream = watch.both()
    finally:
        watch.replica.close()
    ran = [[b"EVAL", INCR.encode(), b"1", b"counter"], [b"DEL", b"job"]]
    assert aof[-2:] == ran
    assert stream == [[b"TAMZO.CRON", b"job", b"single", b"20", INCR.encode(), b"1", b"counter"]] + ran


def test_a_repeating_jobs_runs_reach_the_file_but_not_its_schedule(start_server):
    srv = start_server(appendonly=True, appendfsync="always", save="")
    c = srv.client()
    c.execute("tamzo.cron", "job", "repeat", 20, INCR, 1, "counter")
    wait_for(lambda: len(commands(srv, b"eval")) >= 3, what="three runs in the file")
    names = [cmd[0].lower() for cmd in parse_aof(read_aof(srv))]
    assert set(names) <= {b"select", b"tamzo.cron", b"eval"}


def test_a_snapshot_keeps_a_jobs_database_and_single_shot(start_server, threads):
    srv = start_server(server_threads=threads, save="")
    c = srv.client()
    c.execute("SELECT", 5)
    start = server_ms(c) + 500
    # In one transaction, so that the job is saved before it can run.
    c.execute("MULTI")
    c.execute("tamzo.cron", "job", "single", start, 1, INCR, 1, "counter")
    c.execute("SAVE")
    assert c.execute("EXEC") == [OK, OK]
    srv.stop()

    again = start_server(dir=srv.directives["dir"], server_threads=threads, save="")
    c = again.client()
    c.execute("SELECT", 5)
    wait_for(lambda: gone(c), what="the loaded job to fire")
    assert c.execute("GET", "counter") == b"1"
    c.execute("SELECT", 0)
    assert c.execute("DBSIZE") == 0


def test_a_rewrite_keeps_a_jobs_form_and_schedule(start_server):
    srv = start_server(appendonly=True, appendfsync="always", save="", aof_use_qdb_preamble=False)
    c = srv.client()
    c.execute("SELECT", 2)
    # One job that has run (its next run is no longer its start plus one interval), one not.
    c.execute("tamzo.cron", "ran", "repeat", 0, 100000, "return 1", 1, "k", "arg")
    c.execute("tamzo.cron", "once", "single", 100000, "return 2")
    wait_for(lambda: c.execute("PTTL", "ran", "ran") > 0, what="the first run")
    before = {key: next_run(c, key) for key in ("ran", "once")}
    assert c.execute("BGREWRITEAOF")
    wait_for(lambda: persistence(c)["aof_rewrite_in_progress"] == "0" and
             persistence(c)["aof_rewrite_scheduled"] == "0", what="the rewrite to end")
    jobs = sorted(commands(srv, b"tamzo.cron"))
    starts = [job.pop(3) for job in jobs]
    assert jobs == [[b"tamzo.cron", b"once", b"single", b"100000", b"return 2", b"0"],
                    [b"tamzo.cron", b"ran", b"repeat", b"100000", b"return 1", b"1", b"k", b"arg"]]
    assert all(int(start) > 0 for start in starts)
    srv.stop()

    again = start_server(dir=srv.directives["dir"], appendonly=True, save="")
    c = again.client()
    c.execute("SELECT", 2)
    for key, (earliest, latest) in before.items():
        assert next_run(c, key)[0] <= latest and next_run(c, key)[1] >= earliest


def test_the_digest_is_the_same_after_restarts_from_the_file_and_the_snapshot(start_server):
    srv = start_server(appendonly=True, appendfsync="always", save="")
    c = srv.client()
    c.execute("SET", "s", "v")
    c.execute("tamzo.cron", "job", "repeat", 100000, "return 1", 1, "s", "a")
    digest = c.execute("DEBUG", "DIGEST")
    assert digest != c.execute("DEBUG", "DIGEST-VALUE", "s")
    # The job counts: another interval gives another digest.
    c.execute("tamzo.cron", "other", "repeat", 100000, "return 1")
    with_other = c.execute("DEBUG", "DIGEST")
    c.execute("tamzo.cron", "other", "repeat", 99999, "return 1")
    assert c.execute("DEBUG", "DIGEST") not in (digest, with_other)
    c.execute("DEL", "other")
    assert c.execute("DEBUG", "DIGEST") == digest
    srv.stop()

    from_file = start_server(dir=srv.directives["dir"], appendonly=True, save="")
    c = from_file.client()
    assert c.execute("DEBUG", "DIGEST") == digest
    assert c.execute("SAVE") == OK
    from_file.stop()
    os.remove(aof_path(from_file))

    from_snapshot = start_server(dir=srv.directives["dir"], save="")
    assert from_snapshot.client().execute("DEBUG", "DIGEST") == digest
