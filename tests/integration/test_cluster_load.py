"""The whole cluster at work: a third of one master's slots move to another while writers and
a reader keep going through the redirections, and every node stopped and started again from
its nodes file comes back as it was. Both on 3 masters with a replica each."""

import threading
import time

from clusternodes import (ClusterClient, cluster_info, cluster_nodes, form_replicated_cluster, key_slot,
                          replication_link_up, restart_node, slot_ranges, text)
from conftest import TIME_SCALE, wait_for

NODE_TIMEOUT = int(2000 * TIME_SCALE)
MIGRATE_TIMEOUT_MS = int(5000 * TIME_SCALE)
BATCH = 10  # keys per GETKEYSINSLOT and MIGRATE
SLOTS_PER_STEP = 64  # slots set IMPORTING/MIGRATING, emptied and handed over together
WRITERS = 4


def names_of(servers):
    return [text(srv.client().execute("CLUSTER", "MYID")) for srv in servers]


def slots_text(ranges):
    return " ".join("%d-%d" % r if r[0] != r[1] else "%d" % r[0] for r in ranges)


def pick_keys(pattern, count, wanted, start=0):
    """The first count names pattern % i, from i = start on, whose slot is wanted."""
    keys, i = [], start
    while len(keys) < count:
        if wanted(key_slot(pattern % i)):
            keys.append(pattern % i)
        i += 1
    return keys


class Writer(threading.Thread):
    """INCRs its own counters and SETs its own values in rounds through its own ClusterClient,
    recording each acknowledged result. Since no one else writes its keys, the INCR of round n
    must answer n: anything else is a write lost or applied twice. Bounded by count and time."""

    def __init__(self, seed_port, index, counters, values, limit_s):
        super().__init__(daemon=True)
        self.index, self.counters, self.values, self.limit_s = index, counters, values, limit_s
        self.client = ClusterClient(seed_port)
        self.acked = {}  # key -> the last value acknowledged, as GET returns it
        self.rounds, self.errors, self.stop = 0, [], threading.Event()

    def run(self):
        deadline = time.monotonic() + self.limit_s
        try:
            for n in range(1, 10 ** 5):
                if self.stop.is_set() or time.monotonic() > deadline:
                    return
                for k in self.counters:
                    got = self.client.execute("INCR", k)
                    if got != n:
                        self.errors.append("INCR %s answered %r in round %d" % (k, got, n))
                        return
                    self.acked[k] = b"%d" % n
                for k in self.values:
                    value = b"w%d-r%d" % (self.index, n)
                    if self.client.execute("SET", k, value) != "OK":
                        self.errors.append("SET %s not acknowledged" % k)
                        return
                    self.acked[k] = value
                self.rounds = n
        except Exception as e:  # noqa: BLE001 - any failure ends the writer and is reported
            self.errors.append("%s: %r" % (type(e).__name__, e))
        finally:
            self.client.close()


class Reader(threading.Thread):
    """Reads every writer's counters in turn: a counter never reads below what it read before,
    nor below what its writer had seen acknowledged when the read was sent."""

    def __init__(self, seed_port, writers, limit_s):
        super().__init__(daemon=True)
        self.writers, self.limit_s = writers, limit_s
        self.client = ClusterClient(seed_port)
        self.seen, self.reads, self.errors, self.stop = {}, 0, [], threading.Event()

    def run(self):
        deadline = time.monotonic() + self.limit_s
        try:
            while not self.stop.is_set() and time.monotonic() < deadline:
                for w in self.writers:
                    for k in w.counters:
                        floor = max(int(w.acked.get(k, 0)), self.seen.get(k, 0))
                        got = int(self.client.execute("GET", k) or 0)
                        if got < floor:
                            self.errors.append("GET %s read %d after %d" % (k, got, floor))
                            return
                        self.seen[k] = got
                        self.reads += 1
        except Exception as e:  # noqa: BLE001 - any failure ends the reader and is reported
            self.errors.append("%s: %r" % (type(e).__name__, e))
        finally:
            self.client.close()


def move_slots(src, dst, others, src_name, dst_name, dst_port, slots, first_batch_done):
    """Moves slots from src to dst a step at a time: IMPORTING on dst, MIGRATING on src, the
    keys in batches, then NODE on dst, src and every other master. Calls first_batch_done once,
    while the first slot that needs several batches is half-way. Returns (keys, batches)."""
    moved = batches = 0
    half_way_seen = False
    for i in range(0, len(slots), SLOTS_PER_STEP):
        step = slots[i:i + SLOTS_PER_STEP]
        for c, state, name in ((dst, "IMPORTING", src_name), (src, "MIGRATING", dst_name)):
            p = c.pipeline()
            for s in step:
                p("CLUSTER", "SETSLOT", s, state, name)
            assert p.execute() == ["OK"] * len(step)
        for s in step:
            # Each batch must leave fewer keys behind, whatever the writers do meanwhile.
            left = src.execute("CLUSTER", "COUNTKEYSINSLOT", s)
            while left:
                keys = src.execute("CLUSTER", "GETKEYSINSLOT", s, BATCH)
                assert src.execute("MIGRATE", "127.0.0.1", dst_port, "", 0, MIGRATE_TIMEOUT_MS, "KEYS", *keys) == "OK"
                moved, batches = moved + len(keys), batches + 1
                if not half_way_seen and len(keys) == BATCH:
                    half_way_seen = True
                    first_batch_done()
                now = src.execute("CLUSTER", "COUNTKEYSINSLOT", s)
                assert now < left, "slot %d kept %d keys after a MIGRATE" % (s, now)
                left = now
        for c in [dst, src] + others:
            p = c.pipeline()
            for s in step:
                p("CLUSTER", "SETSLOT", s, "NODE", dst_name)
            assert p.execute() == ["OK"] * len(step)
    return moved, batches


def test_slots_move_under_a_write_load_without_losing_an_acknowledged_write(start_server, threads):
    masters, replicas = form_replicated_cluster(start_server, 3, server_threads=threads,
                                                cluster_node_timeout=NODE_TIMEOUT)
    mcs = [m.client() for m in masters]
    mnames = names_of(masters)
    ranges = slot_ranges(3)
    (a_first, a_last), (b_first, b_last), (c_first, c_last) = ranges
    moving = list(range(a_first, a_first + (a_last - a_first + 1) // 3))

    def is_moving(slot):
        return moving[0] <= slot <= moving[-1]

    # Each writer's keys: counters in the moving slots, two of them slots of many keys (by hash
    # tag) that move in several batches, counters elsewhere, and values in the moving slots.
    tags = pick_keys("t%d", 2, is_moving)
    writers = []
    for w in range(WRITERS):
        counters = (pick_keys("ctr:w%d:%%d" % w, 24, is_moving) + pick_keys("ctr:w%d:%%d" % w, 8, lambda s: not is_moving(s))
                    + ["{%s}:w%d:%d" % (t, w, i) for t in tags for i in range(8)])
        writers.append(Writer(masters[w % 3].port, w, counters, pick_keys("val:w%d:%%d" % w, 6, is_moving),
                              300 * TIME_SCALE))
    reader = Reader(masters[2].port, writers, 300 * TIME_SCALE)
    workers = writers + [reader]

    def trouble():
        return [e for t in workers for e in t.errors]

    def rounds_done(at_least):
        wait_for(lambda: all(w.rounds >= at_least[i] for i, w in enumerate(writers)) or trouble(),
                 "writer rounds", 60 * TIME_SCALE)
        assert trouble() == []

    def met(kind):
        return sum(t.client.met[kind] for t in workers)

    for t in workers:
        t.start()
    try:
        rounds_done([2] * WRITERS)
        # Half-way through a slot, its moved keys are asked for on the target: wait for a writer
        # to be sent there so that the ASK path is surely taken.
        moved, batches = move_slots(
            mcs[0], mcs[1], mcs[2:], mnames[0], mnames[1], masters[1].port, moving,
            lambda: wait_for(lambda: met("ASK") > 0 or trouble(), "a writer asked to the target", 60 * TIME_SCALE))
        # A couple more rounds, now with the new owner known only through MOVED.
        rounds_done([w.rounds + 2 for w in writers])
    finally:
        for t in workers:
            t.stop.set()
        for t in workers:
            t.join(120 * TIME_SCALE)
    assert trouble() == []
    assert not any(t.is_alive() for t in workers)
    print("moved %d keys in %d batches; redirections met: %s; %d reads"
          % (moved, batches, {k: met(k) for k in ("MOVED", "ASK", "TRYAGAIN")}, reader.reads))
    assert met("MOVED") > 0 and met("ASK") > 0
    assert batches > len({key_slot(k) for w in writers for k in w.acked if is_moving(key_slot(k))})

    # Every node agrees on the owners, with no slot left importing or migrating.
    want = {mnames[0]: slots_text([(moving[-1] + 1, a_last)]),
            mnames[1]: slots_text([(moving[0], moving[-1]), (b_first, b_last)]),
            mnames[2]: slots_text([(c_first, c_last)])}
    every = mcs + [r.client() for r in replicas]

    def owners_agreed(c):
        return {v["name"]: v["slots"] for v in cluster_nodes(c) if "master" in v["flags"]} == want
    wait_for(lambda: all(owners_agreed(c) for c in every), "every node agreeing on the slots' new owners")

    def owner(key):
        s = key_slot(key)
        return 1 if is_moving(s) else next(i for i, (lo, hi) in enumerate(ranges) if lo <= s <= hi)

    acked = {k: v for w in writers for k, v in w.acked.items()}
    for i, c in enumerate(mcs):
        mine = {k: v for k, v in acked.items() if owner(k) == i}
        assert c.execute("DBSIZE") == len(mine), "master %d holds keys it does not own" % i
        p = c.pipeline()
        for k in mine:
            p("GET", k)
        assert dict(zip(mine, p.execute())) == mine
        # Each slot's count and listing on every master: the owner's keys there, none elsewhere.
        by_slot = {}
        for k in mine:
            by_slot.setdefault(key_slot(k), []).append(k.encode())
        slots = sorted({key_slot(k) for k in acked})
        p = c.pipeline()
        for s in slots:
            p("CLUSTER", "COUNTKEYSINSLOT", s)
            p("CLUSTER", "GETKEYSINSLOT", s, 1000)
        replies = p.execute()
        for j, s in enumerate(slots):
            assert (replies[2 * j], sorted(replies[2 * j + 1])) == (len(by_slot.get(s, [])), sorted(by_slot.get(s, []))), \
                "slot %d on master %d" % (s, i)

    # The replicas follow: the moved keys restored on the target, deleted on the source.
    for mc, r in zip(mcs, replicas):
        assert mc.execute("WAIT", 1, int(10000 * TIME_SCALE)) >= 1
        rc = r.client()
        wait_for(lambda: rc.execute("DEBUG", "DIGEST") == mc.execute("DEBUG", "DIGEST"), "a replica in sync")
        assert rc.execute("DBSIZE") == mc.execute("DBSIZE")


def settled_view(c):
    """This node's view of every node, by name: role, master, config epoch, slots."""
    return {v["name"]: ("master" if "master" in v["flags"] else "slave", v["master"], v["epoch"], v["slots"])
            for v in cluster_nodes(c)}


def test_every_node_stopped_and_started_again_comes_back_as_it_was(start_server, threads):
    masters, replicas = form_replicated_cluster(start_server, 3, server_threads=threads,
                                                cluster_node_timeout=NODE_TIMEOUT)
    nodes = masters + replicas
    writer = ClusterClient(masters[0].port)
    values = {"key:%d" % i: b"v%d" % i for i in range(300)}
    for k, v in values.items():
        assert writer.execute("SET", k, v) == "OK"
    writer.close()

    # The masters' config epochs, equal at first, part by gossip: wait until every node
    # holds the same view, with distinct epochs and one current epoch.
    clients = [srv.client() for srv in nodes]

    def agreed():
        views = [settled_view(c) for c in clients]
        epochs = [e for role, _, e, _ in views[0].values() if role == "master"]
        current = {cluster_info(c)["cluster_current_epoch"] for c in clients}
        return all(v == views[0] for v in views) and len(set(epochs)) == 3 and len(current) == 1
    wait_for(agreed, "every node agreeing on the epochs", 30 * TIME_SCALE)

    def identity(srv):
        c = srv.client()
        info = cluster_info(c)
        return (text(c.execute("CLUSTER", "MYID")), info["cluster_current_epoch"], info["cluster_my_epoch"],
                settled_view(c))
    before = [identity(srv) for srv in nodes]
    assert len({name for name, _, _, _ in before}) == 6
    for m in masters:
        assert m.client().execute("WAIT", 1, int(10000 * TIME_SCALE)) >= 1
    for srv in nodes:
        c = srv.client()
        assert c.execute("SAVE") == "OK"
        assert c.execute("CLUSTER", "SAVECONFIG") == "OK"
    # Replicas first, so that none sees its master gone and starts an election.
    for srv in replicas + masters:
        srv.stop()
    for srv in nodes:
        restart_node(srv)

    clients = [srv.client() for srv in nodes]

    def whole(c, replica):
        view = cluster_nodes(c)
        return (cluster_info(c)["cluster_state"] == "ok"
                and all(v["link"] == "connected" and not ({"fail", "fail?"} & v["flags"]) for v in view)
                and (not replica or replication_link_up(c)))
    wait_for(lambda: all(whole(c, i >= 3) for i, c in enumerate(clients)), "the cluster whole again",
             60 * TIME_SCALE)
    for srv, was in zip(nodes, before):
        now = identity(srv)
        assert now == was, "node %s was\n%s\nand came back as\n%s" % (was[0], was, now)

    reader = ClusterClient(masters[1].port)
    assert {k: reader.execute("GET", k) for k in values} == values
    reader.close()
    for m, r in zip(masters, replicas):
        mc, rc = m.client(), r.client()
        wait_for(lambda: rc.execute("DEBUG", "DIGEST") == mc.execute("DEBUG", "DIGEST"), "a replica in sync")
    assert sum(m.client().execute("DBSIZE") for m in masters) == len(values)


def stat(c, name):
    for line in text(c.execute("INFO", "stats")).splitlines():
        if line.startswith(name + ":"):
            return int(line.split(":", 1)[1])
    raise AssertionError("INFO stats has no %s field" % name)


def test_a_replica_restarted_from_its_snapshot_resumes_by_a_partial_resync(start_server, threads):
    masters, replicas = form_replicated_cluster(start_server, 1, server_threads=threads,
                                                cluster_node_timeout=NODE_TIMEOUT)
    mc, rc = masters[0].client(), replicas[0].client()
    for i in range(100):
        assert mc.execute("SET", "key:%d" % i, "v%d" % i) == "OK"
    assert mc.execute("WAIT", 1, int(10000 * TIME_SCALE)) == 1
    full, partial = stat(mc, "sync_full"), stat(mc, "sync_partial_ok")
    assert rc.execute("SAVE") == "OK"
    replicas[0].stop()
    # Written while the replica is down: only the backlog can bring these.
    for i in range(100, 200):
        assert mc.execute("SET", "key:%d" % i, "v%d" % i) == "OK"
    restart_node(replicas[0])
    rc = replicas[0].client()
    wait_for(lambda: stat(mc, "sync_partial_ok") > partial or stat(mc, "sync_full") > full, "the replica resyncing",
             30 * TIME_SCALE)
    assert (stat(mc, "sync_full"), stat(mc, "sync_partial_ok")) == (full, partial + 1)
    wait_for(lambda: rc.execute("DEBUG", "DIGEST") == mc.execute("DEBUG", "DIGEST"), "the replica in sync")
    assert rc.execute("DBSIZE") == 200
