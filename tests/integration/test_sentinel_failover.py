"""Failover by the sentinels: a master killed under a write load is replaced by one of its
replicas without losing an acknowledged write, with one leader and the switch announced on
every sentinel; the other replica and the restarted old master follow the new master.
SENTINEL FAILOVER on a healthy master, its refusals, a leader that crashes once elected, and a
sentinel without a majority that gives up and waits before it tries again."""

import re
import signal
import threading
import time
from contextlib import contextmanager

import pytest

from conftest import TIME_SCALE, wait_for
from qspclient import ConnectionClosedError, ReplyError
from replpeer import info_field, master_offset
from test_replica import OK
from sentinelnodes import FAILOVER_TIMEOUT_MS, MASTER_NAME, field_map, sentinel_group

EVENTS = ("+elected-leader", "+switch-master", "+try-failover", "-failover-abort-not-elected", "+odown")


@pytest.fixture
def group(request, start_server):
    return sentinel_group(request, start_server)


@contextmanager
def stopped(*servers):
    for srv in servers:
        srv.process.send_signal(signal.SIGSTOP)
    try:
        yield
    finally:
        for srv in servers:
            srv.process.send_signal(signal.SIGCONT)


def kill(srv):
    """SIGKILL, as a crash ends it; the fixture takes that end as meant."""
    srv.check_exit = False
    srv.kill()


class Events:
    """Every event of EVENTS a sentinel publishes, in order, read as the test asks for them."""

    def __init__(self, sentinel):
        self.sub = sentinel.client()
        self.sub.execute("SUBSCRIBE", *EVENTS)
        for _ in EVENTS[1:]:
            self.sub.read_response()  # the other confirmations
        self.seen = []

    def wait(self, kind, pattern=".*", timeout=None):
        """The text of the first event of `kind` matching `pattern`, seen or still to come."""
        for k, text in self.seen:
            if k == kind and re.fullmatch(pattern, text):
                return text
        deadline = time.monotonic() + (timeout if timeout is not None else 60 * TIME_SCALE)
        while True:
            left = deadline - time.monotonic()
            assert left > 0, "no %s event matching %r; seen %r" % (kind, pattern, self.seen)
            message = self.sub.read_response(timeout=left)
            if message[0] != b"message":
                continue
            event = (message[1].decode(), message[2].decode())
            self.seen.append(event)
            if event[0] == kind and re.fullmatch(pattern, event[1]):
                return event[1]

    def count(self, kind):
        return sum(1 for k, _ in self.seen if k == kind)


def restart_killed(srv):
    """Starts a killed server again on its own directory; its next end is checked again."""
    srv.returncode = None
    srv.killed = False
    srv.died_on_its_own = False
    srv.check_exit = True
    return srv.start()


def master_addr(sentinel):
    host, port = sentinel.client().execute("SENTINEL", "GET-MASTER-ADDR-BY-NAME", MASTER_NAME)
    return host.decode(), int(port)


def wait_switched(events, sentinels, old_port):
    """Waits for +switch-master away from old_port on every sentinel; the new master's port."""
    ports = set()
    for ev in events:
        text = ev.wait("+switch-master", re.escape("%s 127.0.0.1 %d 127.0.0.1 " % (MASTER_NAME, old_port)) + r"\d+")
        ports.add(int(text.rsplit(" ", 1)[1]))
    assert len(ports) == 1, ports
    new_port = ports.pop()
    for s in sentinels:
        wait_for(lambda: master_addr(s) == ("127.0.0.1", new_port), "the sentinel giving the new master's address")
    return new_port


def follows(srv, master_port):
    """Whether srv is a replica of master_port with its link up. A fresh connection each time:
    the sentinels' reconfiguration ends the server's client connections."""
    try:
        c = srv.client()
    except OSError:
        return False
    try:
        return (info_field(c, "replication", "role") == "slave" and
                info_field(c, "replication", "master_port") == str(master_port) and
                info_field(c, "replication", "master_link_status") == "up")
    except OSError:
        return False
    finally:
        c.close()


class AckedWriter:
    """Writes distinct keys to the master, each followed by WAIT for both replicas, until the
    master is gone; the keys both replicas acknowledged must survive the failover."""

    def __init__(self, srv):
        self.acked = []
        self.client = srv.client()
        self.thread = threading.Thread(target=self._run)
        self.thread.start()

    def _run(self):
        i = 0
        while True:
            key = "acked:%d" % i
            try:
                self.client.execute("SET", key, i)
                if self.client.execute("WAIT", "2", "1000") == 2:
                    self.acked.append(key)
            except (OSError, ReplyError, TimeoutError):
                return  # the master is gone
            i += 1

    def join(self):
        self.thread.join(30 * TIME_SCALE)
        assert not self.thread.is_alive()


def test_a_killed_master_fails_over_to_a_replica_that_holds_every_acknowledged_write(group):
    # The lower priority wins whatever the offsets: the second replica is the one to promote.
    chosen = group.replicas[1]
    for r, priority in zip(group.replicas, (50, 10)):
        assert r.client().execute("CONFIG", "SET", "replica-priority", priority) == OK
    for s in group.sentinels:
        wait_for(lambda: {int(r["port"]): r["slave-priority"] for r in group.replicas_of(s)} ==
                 {group.replicas[0].port: "50", chosen.port: "10"}, "the sentinels reading the priorities",
                 30 * TIME_SCALE)
    events = [Events(s) for s in group.sentinels]
    writer = AckedWriter(group.master)
    wait_for(lambda: len(writer.acked) >= 50, "writes acknowledged by both replicas")
    old_port = group.master.port
    kill(group.master)
    writer.join()

    new_port = wait_switched(events, group.sentinels, old_port)
    assert sum(ev.count("+elected-leader") for ev in events) == 1
    by_port = {r.port: r for r in group.replicas}
    assert new_port == chosen.port
    new_master = by_port.pop(new_port)
    other = by_port.popitem()[1]

    mc = new_master.client()
    assert info_field(mc, "replication", "role") == "master"
    missing = [k for k in writer.acked if mc.execute("EXISTS", k) != 1]
    assert not missing, "%d of %d acknowledged writes lost" % (len(missing), len(writer.acked))
    mc.execute("SET", "after-failover", "1")

    wait_for(lambda: follows(other, new_port), "the other replica following the new master")
    oc = other.client()
    wait_for(lambda: master_offset(oc) == master_offset(mc) and
             oc.execute("DEBUG", "DIGEST") == mc.execute("DEBUG", "DIGEST"),
             "the other replica's digest equal to the new master's")

    # The old master comes back as the master it was, and a sentinel turns it into a replica.
    restart_killed(group.master)
    # Converted once it has claimed the master role for 8 seconds.
    wait_for(lambda: follows(group.master, new_port), "the old master following the new one", 60 * TIME_SCALE)
    converted = "+convert-to-slave slave 127.0.0.1:%d 127.0.0.1 %d @ %s 127.0.0.1 %d" % (
        old_port, old_port, MASTER_NAME, new_port)
    assert any(converted in s.log() for s in group.sentinels)
    assert group.master.client().execute("EXISTS", "after-failover") == 1
    # The new master, healthy all along, was never failed over in its turn.
    assert [s.log().count("+switch-master") for s in group.sentinels] == [1, 1, 1]


def test_sentinel_failover_moves_a_healthy_master_and_refuses_a_second_one(group):
    events = [Events(s) for s in group.sentinels]
    c = group.sentinels[0].client()
    assert c.execute("SENTINEL", "FAILOVER", MASTER_NAME) == OK
    with pytest.raises(ReplyError) as e:
        c.execute("SENTINEL", "FAILOVER", MASTER_NAME)
    assert str(e.value) == "INPROG Failover already in progress"

    new_port = wait_switched(events, group.sentinels, group.master.port)
    assert new_port in {r.port for r in group.replicas}
    # Forced: no election was needed, and the old master, alive, follows the new one.
    assert events[0].count("+elected-leader") == 1
    assert events[0].count("+odown") == 0
    wait_for(lambda: follows(group.master, new_port), "the old master following the new one", 60 * TIME_SCALE)
    assert int(field_map(c.execute("SENTINEL", "MASTER", MASTER_NAME))["config-epoch"]) >= 1


def test_sentinel_failover_without_a_usable_replica_starts_nothing(group):
    for r in group.replicas:
        r.client().execute("CONFIG", "SET", "replica-priority", "0")
    s = group.sentinels[0]
    wait_for(lambda: all(r["slave-priority"] == "0" for r in group.replicas_of(s)),
             "the sentinel reading priority 0 on both replicas")
    c = s.client()
    with pytest.raises(ReplyError) as e:
        c.execute("SENTINEL", "FAILOVER", MASTER_NAME)
    assert str(e.value) == "NOGOODSLAVE No suitable replica to promote"
    master = field_map(c.execute("SENTINEL", "MASTER", MASTER_NAME))
    assert "failover_in_progress" not in master["flags"].split(",")
    assert master.get("failover-state", "none") == "none"


def test_a_leader_crashing_once_elected_leaves_the_failover_to_the_others(group):
    crasher, rest = group.sentinels[0], group.sentinels[1:]
    events = [Events(s) for s in rest]
    c = crasher.client()
    assert c.execute("SENTINEL", "SIMULATE-FAILURE", "crash-after-election") == OK
    old_port = group.master.port
    kill(group.master)
    # Forced, this sentinel is elected at its next timer run, well before the others see the
    # master objectively down.
    crasher.check_exit = False
    try:
        assert c.execute("SENTINEL", "FAILOVER", MASTER_NAME) == OK
    except ConnectionClosedError:
        pass  # the timer may elect it, and so end it, before the reply is written
    assert crasher.process.wait(timeout=30 * TIME_SCALE) == 99
    assert "Sentinel CRASH because of SENTINEL simulate-failure" in crasher.log()

    new_port = wait_switched(events, rest, old_port)
    assert new_port in {r.port for r in group.replicas}
    assert sum(ev.count("+elected-leader") for ev in events) == 1


def test_a_sentinel_without_a_majority_gives_up_and_waits_before_trying_again(group):
    lone = group.sentinels[0]
    c = lone.client()
    # Alone it may judge the master down, but an election needs two of three votes.
    assert c.execute("SENTINEL", "SET", MASTER_NAME, "quorum", "1") == OK
    ev = Events(lone)
    with stopped(*group.sentinels[1:]), stopped(group.master):
        ev.wait("+odown")
        ev.wait("+try-failover")
        first_start = time.monotonic()
        ev.wait("-failover-abort-not-elected", timeout=30 * TIME_SCALE)
        # Tried again only twice the failover-timeout after the first start (less the start's
        # random spread of up to a second), and the wait is logged once.
        ev.seen.clear()
        ev.wait("+try-failover", timeout=60 * TIME_SCALE)
        assert time.monotonic() - first_start > 2 * FAILOVER_TIMEOUT_MS / 1000 - 1.5
        assert lone.log().count("Next failover delay: I will not start a failover before") == 1
        assert master_addr(lone) == ("127.0.0.1", group.master.port)
    assert ev.count("+elected-leader") == 0
