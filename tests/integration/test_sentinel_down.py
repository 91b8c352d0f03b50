"""Down detection: a stopped master is subjectively down on every sentinel and objectively down
once the quorum agrees, and both end when it resumes; a stopped replica is only subjectively
down. Sentinels answer each other's is-master-down-by-addr with their view and one vote per
epoch, and a sentinel in tilt never says a master is down."""

import re
import signal
import time
from contextlib import contextmanager

import pytest

from conftest import TIME_SCALE, wait_for
from qspclient import ReplyError, Status
from sentinelnodes import (MASTER_NAME, field_map, restart, sentinel_config, sentinel_group, start_sentinel,
                           subscribe, wait_event)

EVENTS = ("+sdown", "-sdown", "+odown", "-odown", "+tilt")


@pytest.fixture
def group(request, start_server):
    return sentinel_group(request, start_server)


@contextmanager
def stopped(srv):
    srv.process.send_signal(signal.SIGSTOP)
    try:
        yield
    finally:
        srv.process.send_signal(signal.SIGCONT)


def test_a_stopped_master_is_down_on_every_sentinel_and_odown_with_the_quorum(group):
    # One sentinel stopped too: each of the two left has exactly the quorum, itself and the other.
    running = group.sentinels[:2]
    # Two of three sentinels are a majority: with a replica to promote they could fail the
    # master over before it resumes, and its -sdown would never come.
    for r in group.replicas:
        assert r.client().execute("CONFIG", "SET", "replica-priority", "0") == Status("OK")
    wait_for(lambda: all(r["slave-priority"] == "0" for s in running for r in group.replicas_of(s)),
             what="the sentinels to see that no replica may be promoted", timeout=40 * TIME_SCALE)
    subs = [subscribe(s, *EVENTS) for s in running]
    master = "master %s 127.0.0.1 %d" % (MASTER_NAME, group.master.port)
    with stopped(group.sentinels[2]), stopped(group.master):
        for sub in subs:
            wait_event(sub, "+sdown", re.escape(master))
            wait_event(sub, "+odown", re.escape(master) + " #quorum 2/2")
    for sub in subs:
        wait_event(sub, "-sdown", re.escape(master))
        wait_event(sub, "-odown", re.escape(master))


def test_a_stopped_replica_is_only_subjectively_down(group):
    replica = group.replicas[0]
    sub = subscribe(group.sentinels[0], *EVENTS)
    name = "slave 127.0.0.1:%d 127.0.0.1 %d @ %s 127.0.0.1 %d" % (replica.port, replica.port, MASTER_NAME,
                                                                  group.master.port)
    with stopped(replica):
        wait_event(sub, "+sdown", re.escape(name))
    wait_event(sub, "-sdown", re.escape(name))
    # No objective down for a replica, and the master was never down.
    c = group.sentinels[0].client()
    assert "o_down" not in [f for r in group.replicas_of(group.sentinels[0]) for f in r["flags"].split(",")]
    assert b"status=ok" in c.execute("INFO", "sentinel")


def test_a_sentinel_in_tilt_answers_that_the_master_is_not_down(group):
    watcher = group.sentinels[0]
    sub = subscribe(watcher, *EVENTS)
    ask = ["SENTINEL", "IS-MASTER-DOWN-BY-ADDR", "127.0.0.1", str(group.master.port), "0", "*"]
    # The other sentinels stopped too: together they would fail the master over meanwhile.
    with stopped(group.sentinels[1]), stopped(group.sentinels[2]), stopped(group.master):
        wait_event(sub, "+sdown", "master .*")
        assert watcher.client().execute(*ask) == [1, b"*", 0]
        with stopped(watcher):
            time.sleep(3)  # the outage itself: longer than the 2-second tilt trigger
        wait_event(sub, "+tilt", "#tilt mode entered")
        c = watcher.client()
        assert b"sentinel_tilt:1" in c.execute("INFO", "sentinel")
        # Still down in its own records, but in tilt its answer says otherwise.
        assert "s_down" in field_map(c.execute("SENTINEL", "MASTER", MASTER_NAME))["flags"].split(",")
        assert c.execute(*ask) == [0, b"*", 0]


def test_votes_go_to_the_first_candidate_of_each_epoch(request, start_server):
    s = start_sentinel(request, start_server, sentinel_config(7100))
    c = s.client()
    a, b = "a" * 40, "b" * 40
    sub = s.client()
    sub.execute("SUBSCRIBE", "+vote-for-leader")
    cases = [
        (["127.0.0.1", "7100", "1", a], [0, a.encode(), 1]),
        (["127.0.0.1", "7100", "1", b], [0, a.encode(), 1]),  # one vote per epoch
        (["127.0.0.1", "7100", "2", "*"], [0, b"*", 0]),      # no vote asked
        (["127.0.0.1", "7100", "2", b], [0, b.encode(), 2]),
        (["127.0.0.1", "7999", "3", a], [0, b"*", 0]),        # no master there
    ]
    for args, reply in cases:
        assert c.execute("SENTINEL", "IS-MASTER-DOWN-BY-ADDR", *args) == reply, args
    assert sub.read_response() == [b"message", b"+vote-for-leader", ("%s 1" % a).encode()]
    assert sub.read_response() == [b"message", b"+vote-for-leader", ("%s 2" % b).encode()]
    assert "sentinel leader-epoch %s 2" % MASTER_NAME in open(s.config_path).read()
    # Restarted, it keeps the epoch it voted in but not whom for: a refused vote still
    # answers with that epoch.
    restart(s)
    c = s.client()
    cases = [
        (["127.0.0.1", "7100", "2", a], [0, b"*", 2]),
        (["127.0.0.1", "7100", "1", a], [0, b"*", 2]),
        (["127.0.0.1", "7100", "2", "*"], [0, b"*", 0]),
        (["127.0.0.1", "7100", "3", a], [0, a.encode(), 3]),
    ]
    for args, reply in cases:
        assert c.execute("SENTINEL", "IS-MASTER-DOWN-BY-ADDR", *args) == reply, args
    for bad in (["127.0.0.1", "p", "1", a], ["127.0.0.1", "7100", "e", a]):
        with pytest.raises(ReplyError) as e:
            c.execute("SENTINEL", "IS-MASTER-DOWN-BY-ADDR", *bad)
        assert "value is not an integer or out of range" in str(e.value)


def ckquorum(c):
    try:
        return str(c.execute("SENTINEL", "CKQUORUM", MASTER_NAME))
    except ReplyError as e:
        return e.message


def test_the_quorum_check_counts_only_the_sentinels_that_are_not_down(group):
    c = group.sentinels[0].client()
    ok = "OK 3 usable Sentinels. Quorum and failover authorization can be reached"
    assert ckquorum(c) == ok
    quorum = "Not enough available Sentinels to reach the specified quorum for this master"
    majority = "Not enough available Sentinels to reach the majority and authorize a failover"
    try:
        with stopped(group.sentinels[1]), stopped(group.sentinels[2]):
            # Itself alone: below the quorum of 2 and below the majority of 3 voters.
            wait_for(lambda: ckquorum(c) == "NOQUORUM 1 usable Sentinels. %s. %s" % (quorum, majority),
                     "both stopped sentinels counted out", 30 * TIME_SCALE)
            assert c.execute("SENTINEL", "SET", MASTER_NAME, "quorum", "1") == Status("OK")
            assert ckquorum(c) == "NOQUORUM 1 usable Sentinels. " + majority
    finally:
        c.execute("SENTINEL", "SET", MASTER_NAME, "quorum", "2")
    wait_for(lambda: ckquorum(c) == ok, "the sentinels counted again", 30 * TIME_SCALE)
