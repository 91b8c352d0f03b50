"""Eviction under maxmemory seen from a client: which keys each policy takes, writes refused
with the out-of-memory error when nothing may be evicted, "evicted" events, WATCH and INFO
evicted_keys, lowering maxmemory at run time, lazy eviction, eviction beside lock-free reads,
a hot set surviving a flood of new keys, CONFIG SET refusing bad eviction settings, and a
replica that leaves eviction to its master; with one and with four server threads."""

import pytest

from conftest import wait_for, TIME_SCALE
from qspclient import ReplyError, Status

THREADS = [1, 4]
OOM = "OOM command not allowed when used memory > 'maxmemory'."
VALUE = b"x" * 1000
# Room for what a command's own reply and buffers hold while INFO measures.
SLACK = 64 * 1024
# How far above the limit INFO shows a server that has finished evicting: what its own reply
# holds when it reads the figure.
INFO_ROOM = 4 * 1024


@pytest.fixture(params=THREADS, ids=lambda n: "threads%d" % n)
def srv(request, start_server):
    return start_server(server_threads=request.param)


def info(c, section):
    fields = {}
    for line in c.execute("INFO", section).decode().split("\r\n"):
        if ":" in line and not line.startswith("#"):
            name, value = line.split(":", 1)
            fields[name] = value
    return fields


def used_memory(c):
    return int(info(c, "memory")["used_memory"])


def evicted_keys(c):
    return int(info(c, "stats")["evicted_keys"])


def fill(c, prefix, count, value=VALUE, ttl=None):
    names = ["%s%d" % (prefix, j) for j in range(count)]
    for start in range(0, count, 100):
        p = c.pipeline()
        for name in names[start:start + 100]:
            if ttl is None:
                p("SET", name, value)
            else:
                p("SET", name, value, "EX", ttl)
        assert all(r == Status("OK") for r in p.execute())
    return names


def present(c, names):
    p = c.pipeline()
    for name in names:
        p("EXISTS", name)
    return {name for name, found in zip(names, p.execute()) if found == 1}


def wait_for_settled_clients(c, others):
    """Waits until CLIENT LIST shows c and others alone, none of the others keeping the room
    its last read left in its query buffer. Memory that the server hands back later (a
    closed connection's, such as the readiness probe's, or a buffer the cron trims) must not
    be in a figure that a limit is set below."""
    def addr(client):
        return "%s:%d" % client.sock.getsockname()[:2]

    def settled():
        rows = [dict(word.split("=", 1) for word in line.split(" "))
                for line in c.execute("CLIENT", "LIST").decode().splitlines()]
        return sorted(f["addr"] for f in rows) == sorted(map(addr, [c, *others])) and \
            all(f["qbuf-free"] == "0" for f in rows if f["addr"] != addr(c))
    wait_for(settled, what="the clients' memory settled")


def limit_below_used(c, drop, others=()):
    """Sets maxmemory `drop` bytes below the used memory and waits until eviction has
    brought the memory under it; returns the limit. `others` are the test's other clients.
    On a loaded machine eviction goes on in batches after the reply, and the callers count
    the keys it took: the wait is for the last batch, which the wide SLACK would not tell
    from the first."""
    wait_for_settled_clients(c, others)
    limit = used_memory(c) - drop
    assert c.execute("CONFIG", "SET", "maxmemory", limit) == Status("OK")
    wait_for(lambda: used_memory(c) <= limit + INFO_ROOM, what="used memory under the limit")
    return limit


def stop_evicting(c):
    """Lifts the limit, so that the eviction timer stops before keys are counted."""
    assert c.execute("CONFIG", "SET", "maxmemory", 0) == Status("OK")


@pytest.mark.parametrize("policy", ["volatile-lru", "volatile-lfu", "volatile-random", "volatile-ttl",
                                    "allkeys-lru", "allkeys-lfu", "allkeys-random"])
def test_each_policy_evicts_only_the_keys_its_rule_allows(srv, policy):
    c = srv.client()
    c.execute("CONFIG", "SET", "maxmemory-policy", policy)
    persistent = fill(c, "p:", 200)
    volatile = fill(c, "v:", 200, ttl=100000)
    before = evicted_keys(c)
    limit = limit_below_used(c, 100 * 1000)
    stop_evicting(c)
    left_p, left_v = present(c, persistent), present(c, volatile)
    gone = 400 - len(left_p) - len(left_v)
    assert gone >= 50
    assert evicted_keys(c) - before == gone
    assert c.execute("DBSIZE") == 400 - gone
    if policy.startswith("volatile"):
        assert left_p == set(persistent), "a volatile policy evicted a key without an expiry"
    else:
        assert len(left_p) < len(persistent), "an all-keys policy never took a persistent key"
    # Writes go on: each evicts its room.
    c.execute("CONFIG", "SET", "maxmemory", limit)
    fill(c, "n:", 50)
    wait_for(lambda: used_memory(c) <= limit + SLACK, what="used memory under the limit")


def test_volatile_ttl_takes_the_soonest_expiry(srv):
    c = srv.client()
    c.execute("CONFIG", "SET", "maxmemory-policy", "volatile-ttl")
    names = []
    for j in range(200):
        name = "v:%d" % j
        c.execute("SET", name, VALUE, "EX", 10000 + 10 * j)
        names.append(name)
    limit_below_used(c, 30 * 1000)
    stop_evicting(c)
    gone = [j for j, name in enumerate(names) if name not in present(c, names)]
    assert len(gone) >= 15
    assert max(gone) < 100, "evicted keys far from the soonest expiries: %r" % gone


@pytest.mark.parametrize("policy", ["volatile-lru", "volatile-lfu", "volatile-random", "volatile-ttl"])
def test_volatile_policy_without_volatile_keys_refuses_writes(srv, policy):
    c = srv.client()
    c.execute("CONFIG", "SET", "maxmemory-policy", policy)
    persistent = fill(c, "p:", 300)
    volatile = fill(c, "v:", 20, ttl=100000)
    c.execute("CONFIG", "SET", "maxmemory", used_memory(c) - 100 * 1000)

    def refused():
        try:
            c.execute("SET", "probe", "1")
        except ReplyError as e:
            assert e.message == OOM
            return True
        return False
    wait_for(refused, what="the out-of-memory error")
    assert present(c, volatile) == set()
    assert present(c, persistent) == set(persistent)
    # Reads and deletes are still served.
    assert c.execute("GET", "p:7") == VALUE
    assert c.execute("DEL", "p:7") == 1


def test_noeviction_refuses_writes_and_serves_reads(srv):
    c = srv.client()
    names = fill(c, "p:", 100)
    c.execute("CONFIG", "SET", "maxmemory", used_memory(c) - 50 * 1000)
    with pytest.raises(ReplyError) as err:
        c.execute("SET", "another", "1")
    assert err.value.message == OOM
    with pytest.raises(ReplyError) as err:
        c.execute("APPEND", "p:1", "more")
    assert err.value.message == OOM
    assert c.execute("GET", "p:1") == VALUE
    assert c.execute("DBSIZE") == 100
    assert present(c, names) == set(names)
    assert evicted_keys(c) == 0


def test_evicted_keys_are_announced_and_counted(srv):
    c = srv.client()
    c.execute("CONFIG", "SET", "maxmemory-policy", "allkeys-random")
    c.execute("CONFIG", "SET", "notify-keyspace-events", "Ee")
    sub = srv.client()
    assert sub.execute("SUBSCRIBE", "__keyevent@0__:evicted") == [b"subscribe", b"__keyevent@0__:evicted", 1]
    names = fill(c, "k:", 300)
    limit_below_used(c, 60 * 1000, [sub])
    stop_evicting(c)
    gone = set(names) - present(c, names)
    assert len(gone) >= 30
    announced = set()
    while len(announced) < len(gone):
        kind, channel, key = sub.read_reply(timeout=10 * TIME_SCALE)
        assert (kind, channel) == (b"message", b"__keyevent@0__:evicted")
        announced.add(key.decode())
    assert announced == gone
    assert evicted_keys(c) == len(gone)


def test_eviction_aborts_a_watching_transaction(srv):
    c = srv.client()
    c.execute("CONFIG", "SET", "maxmemory-policy", "volatile-lru")
    fill(c, "p:", 100)
    c.execute("SET", "watched", b"w" * 200000, "EX", 100000)
    watcher = srv.client()
    assert watcher.execute("WATCH", "watched") == Status("OK")
    limit_below_used(c, 100 * 1000, [watcher])
    assert c.execute("EXISTS", "watched") == 0
    assert evicted_keys(c) == 1
    assert watcher.execute("MULTI") == Status("OK")
    assert watcher.execute("SET", "after", "1") == Status("QUEUED")
    assert watcher.execute("EXEC") is None
    assert c.execute("EXISTS", "after") == 0


def test_lowering_maxmemory_warns_and_evicts_at_once(srv):
    c = srv.client()
    c.execute("CONFIG", "SET", "maxmemory-policy", "allkeys-lru")
    fill(c, "k:", 300)
    limit = used_memory(c) - 100 * 1000
    assert c.execute("CONFIG", "SET", "maxmemory", limit) == Status("OK")
    # The first batch went before the reply; the timer may still be at work.
    assert c.execute("DBSIZE") < 300
    wait_for(lambda: "WARNING: the new maxmemory value set via CONFIG SET (%d) is smaller than the current "
                     "memory usage" % limit in srv.log(), what="the warning in the log")
    wait_for(lambda: used_memory(c) <= limit + SLACK, what="used memory under the limit")
    # Raising it again warns no more.
    assert c.execute("CONFIG", "SET", "maxmemory", limit * 2) == Status("OK")
    assert srv.log().count("WARNING: the new maxmemory value") == 1


def test_lazy_eviction_frees_down_to_the_limit(srv):
    c = srv.client()
    c.execute("CONFIG", "SET", "maxmemory-policy", "allkeys-random")
    c.execute("CONFIG", "SET", "lazyfree-lazy-eviction", "yes")
    names = fill(c, "k:", 300)
    before = evicted_keys(c)
    limit_below_used(c, 100 * 1000)
    stop_evicting(c)
    gone = set(names) - present(c, names)
    assert len(gone) >= 50
    assert evicted_keys(c) - before == len(gone)


@pytest.mark.parametrize("threads", THREADS, ids=lambda n: "threads%d" % n)
def test_eviction_beside_lock_free_reads(start_server, threads):
    srv = start_server(server_threads=threads, enable_async_commands="yes", min_clients_per_thread=1,
                       maxmemory_policy="allkeys-lru")
    writer, reader = srv.client(), srv.client()
    fill(writer, "seed:", 100)
    limit = used_memory(writer) + 2 * 1024 * 1024
    writer.execute("CONFIG", "SET", "maxmemory", limit)
    for batch in range(40):
        fill(writer, "w%d:" % batch, 100)
        p = reader.pipeline()
        for j in range(100):
            p("GET", "w%d:%d" % (batch, j))
            p("GET", "seed:%d" % j)
        replies = p.execute()
        assert not any(isinstance(r, ReplyError) for r in replies)
    assert evicted_keys(writer) > 0
    wait_for(lambda: used_memory(writer) <= limit + SLACK, what="used memory under the limit")


@pytest.mark.parametrize("name, value, reason", [
    ("maxmemory", "-1", "argument must be a memory value"),
    ("maxmemory", "1zb", "argument must be a memory value"),
    ("maxmemory-policy", "lru", "argument must be one of the following: volatile-lru, volatile-lfu, "
     "volatile-random, volatile-ttl, allkeys-lru, allkeys-lfu, allkeys-random, noeviction"),
    ("maxmemory-samples", "0", "argument must be between 1 and 2147483647 inclusive"),
    ("maxmemory-eviction-tenacity", "101", "argument must be between 0 and 100 inclusive"),
    ("maxmemory-eviction-tenacity", "-1", "argument must be between 0 and 100 inclusive"),
    ("lfu-log-factor", "-1", "argument must be between 0 and 2147483647 inclusive"),
    ("lfu-decay-time", "-1", "argument must be between 0 and 2147483647 inclusive"),
    ("lazyfree-lazy-eviction", "maybe", "argument must be 'yes' or 'no'"),
    ("maxstorage", "-5", "argument must be a memory value"),
])
def test_bad_eviction_settings_are_refused_and_change_nothing(srv, name, value, reason):
    c = srv.client()
    names = fill(c, "k:", 50)
    before = c.execute("CONFIG", "GET", name)
    with pytest.raises(ReplyError) as err:
        c.execute("CONFIG", "SET", name, value)
    assert err.value.message == "ERR Invalid argument '%s' for CONFIG SET '%s' - %s" % (value, name, reason)
    assert c.execute("CONFIG", "GET", name) == before
    assert present(c, names) == set(names)


def lru_clock(c):
    return int(info(c, "server")["lru_clock"])


def hot_set_survival(start_server, policy):
    """Writes five times what 32mb holds in rounds, each in a second of its own, reading a hot
    set of 2% of that before each; returns the share of the hot set that survived."""
    srv = start_server(server_threads=4, maxmemory="32mb", maxmemory_policy=policy,
                       enable_async_commands="no")  # reads from snapshots leave no trace
    c = srv.client()
    value = b"v" * 4000
    held = 32 * 1024 * 1024 // (len(value) + 150)
    hot = ["hot:%d" % j for j in range(held // 50)]
    for start in range(0, len(hot), 100):
        p = c.pipeline()
        for name in hot[start:start + 100]:
            p("SET", name, value)
        p.execute()
    rounds, written = 9, 0
    per_round = 5 * held // rounds + 1
    for r in range(rounds):
        # The LRU clock counts seconds: each round starts in a second of its own, hot reads
        # first. The clock stamped on values is the one the cron caches, which INFO shows.
        last = lru_clock(c)
        wait_for(lambda: lru_clock(c) != last, what="the next second of the LRU clock")
        p = c.pipeline()
        for name in hot:
            p("GET", name)
        p.execute()
        for start in range(0, per_round, 200):
            p = c.pipeline()
            for j in range(start, min(start + 200, per_round)):
                p("SET", "cold:%d:%d" % (r, j), value)
            replies = p.execute()
            assert not any(isinstance(x, ReplyError) for x in replies), replies[:3]
            written += min(200, per_round - start)
    assert written >= 5 * held
    assert evicted_keys(c) > 0
    survival = len(present(c, hot)) / len(hot)
    print("%s kept %.1f%% of the hot set" % (policy, 100 * survival))
    return survival


@pytest.mark.parametrize("policy", ["allkeys-lru", "allkeys-lfu"])
def test_hot_keys_survive_a_flood_of_new_keys(start_server, policy):
    survival = hot_set_survival(start_server, policy)
    assert survival >= 0.95, "%s kept %.1f%% of the hot set" % (policy, 100 * survival)


def test_random_eviction_survival_is_recorded(start_server):
    survival = hot_set_survival(start_server, "allkeys-random")
    assert survival < 0.95, "random eviction kept the hot set: the test would not tell the policies apart"


# A replica with replica-ignore-maxmemory leaves eviction to its master, whose DELs it gets.
@pytest.mark.parametrize("ignore", [True, False], ids=["ignores", "obeys"])
def test_a_replica_evicts_only_when_it_does_not_leave_it_to_its_master(start_server, ignore):
    srv = start_server(save="", replica_ignore_maxmemory=ignore, maxmemory_policy="allkeys-random")
    link = srv.client()
    assert link.execute("DEBUG", "FORCE-MASTER", "yes") == Status("OK")
    names = fill(link, "k:", 300)
    c = srv.client()
    wait_for_settled_clients(c, [link])
    assert c.execute("CONFIG", "SET", "maxmemory", used_memory(c) - 100 * 1000) == Status("OK")
    # The master's writes go on past the limit.
    fill(link, "more:", 50)
    if ignore:
        assert evicted_keys(c) == 0
        assert present(c, names) == set(names)
    else:
        assert evicted_keys(c) > 0
        assert len(present(c, names)) < len(names)
