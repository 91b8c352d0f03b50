"""Lazy freeing seen from a client: UNLINK, DEL with lazy user deletes, lazy expiry and lazy
server deletes of large values of each collection type, INFO's lazy-free counters following
the lazy-free thread, and the three background threads by name and CPU binding, with one and
with four server threads."""

import os

import pytest

from conftest import wait_for

THREADS = [1, 4]
BIO_THREADS = ["bio_close_file", "bio_aof_fsync", "bio_lazy_free"]


@pytest.fixture(params=THREADS, ids=lambda n: "threads%d" % n)
def threads(request):
    return request.param


def info_fields(c):
    fields = {}
    for line in c.execute("INFO", "memory").decode().splitlines():
        if ":" in line:
            name, value = line.split(":", 1)
            fields[name] = value
    return fields


def lazy_counts(c):
    """(pending, freed), read in that order from one INFO reply."""
    fields = info_fields(c)
    return int(fields["lazyfree_pending_objects"]), int(fields["lazyfreed_objects"])


def wait_freed(c, expected):
    wait_for(lambda: lazy_counts(c) == (0, expected), "lazyfreed_objects reaching %d" % expected)


# Builders of values the lazy-free thread takes (more than 64 units of work each), and of a
# small one it does not.
def make_list(c, key):
    # One element per node: each is larger than half a node's 8 kB.
    p = c.pipeline()
    for _ in range(100):
        p("RPUSH", key, "x" * 5000)
    p.execute()


def make_set(c, key):
    c.execute("SADD", key, *["member%d" % i for i in range(200)])


def make_hash(c, key):
    args = []
    for i in range(600):  # past the 512 fields of the compact encoding
        args += ["field%d" % i, "v"]
    c.execute("HSET", key, *args)


def make_zset(c, key):
    args = []
    for i in range(200):
        args += [i, "member%d" % i]
    c.execute("ZADD", key, *args)


def make_stream(c, key):
    p = c.pipeline()
    for i in range(200):
        p("XADD", key, "*", "f", i)
    p.execute()
    # Its pending entries make it large: 100 delivered and not acknowledged.
    c.execute("XGROUP", "CREATE", key, "g", "0")
    c.execute("XREADGROUP", "GROUP", "g", "alice", "COUNT", 100, "STREAMS", key, ">")


LARGE = [make_list, make_set, make_hash, make_zset, make_stream]
LARGE_IDS = ["list", "set", "hash", "zset", "stream"]


@pytest.mark.parametrize("make", LARGE, ids=LARGE_IDS)
def test_unlink_hands_a_large_value_to_the_thread(start_server, threads, make):
    srv = start_server(server_threads=threads)
    c = srv.client()
    make(c, "big")
    c.execute("SET", "small", "x" * 100000)
    _, freed = lazy_counts(c)
    assert c.execute("UNLINK", "big", "small", "missing") == 2
    assert c.execute("EXISTS", "big", "small") == 0
    # Counted at once, pending or already freed; strings never go to the thread.
    pending_now, freed_now = lazy_counts(c)
    assert pending_now + freed_now >= freed + 1
    wait_freed(c, freed + 1)


@pytest.mark.parametrize("lazy_user_del, expected", [(True, 1), (False, 0)], ids=["lazy", "at-once"])
def test_del_follows_lazy_user_deletes(start_server, threads, lazy_user_del, expected):
    srv = start_server(server_threads=threads)
    c = srv.client()
    c.execute("CONFIG", "SET", "lazyfree-lazy-user-del", "yes" if lazy_user_del else "no")
    make_hash(c, "h")
    _, freed = lazy_counts(c)
    assert c.execute("DEL", "h") == 1
    assert c.execute("EXISTS", "h") == 0
    if expected:
        wait_freed(c, freed + 1)
    else:
        # A synchronous delete is done when DEL replies: nothing is queued, nothing moves.
        assert lazy_counts(c) == (0, freed)


def test_lazy_expiry_of_large_values_of_each_type(start_server, threads):
    srv = start_server(server_threads=threads, lazyfree_lazy_expire=True)
    c = srv.client()
    keys = ["big:%s" % name for name in LARGE_IDS]
    for make, key in zip(LARGE, keys):
        make(c, key)
    _, freed = lazy_counts(c)
    for key in keys:
        assert c.execute("PEXPIRE", key, 1) == 1
    # Read or not, every key goes: by the expire cycle or on access.
    wait_for(lambda: c.execute("EXISTS", *keys) == 0, "the large keys expiring")
    wait_freed(c, freed + len(keys))
    assert c.execute("DBSIZE") == 0


def test_lazy_server_deletes_free_replaced_and_removed_values(start_server, threads):
    srv = start_server(server_threads=threads, lazyfree_lazy_server_del=True)
    c = srv.client()
    _, freed = lazy_counts(c)
    # An overwrite frees the old value.
    make_hash(c, "h")
    c.execute("SET", "h", "now a string")
    wait_freed(c, freed + 1)
    # RENAME over an existing key removes that key's value.
    make_zset(c, "z")
    c.execute("SET", "src", "v")
    c.execute("RENAME", "src", "z")
    wait_freed(c, freed + 2)
    assert c.execute("GET", "z") == b"v"
    # A popped-empty collection is removed by the server too; it is small by then.
    c.execute("RPUSH", "l", "a")
    c.execute("LPOP", "l")
    assert c.execute("EXISTS", "l") == 0
    assert lazy_counts(c) == (0, freed + 2)


def test_unlink_of_a_value_a_reader_still_holds_waits_for_no_one(start_server, threads):
    # A value larger than the thread's threshold, deleted while its key is watched: the
    # transaction sees the deletion, and the value is freed once.
    srv = start_server(server_threads=threads)
    c = srv.client()
    other = srv.client()
    make_set(c, "s")
    _, freed = lazy_counts(c)
    c.execute("WATCH", "s")
    assert other.execute("UNLINK", "s") == 1
    c.execute("MULTI")
    c.execute("SADD", "s", "x")
    assert c.execute("EXEC") is None
    wait_freed(c, freed + 1)


def thread_rows(pid):
    """(name, Cpus_allowed_list) of every thread of pid."""
    rows = []
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/comm" % (pid, tid)) as f:
                name = f.read().strip()
            with open("/proc/%d/task/%s/status" % (pid, tid)) as f:
                cpus = [line.split(":", 1)[1].strip() for line in f if line.startswith("Cpus_allowed_list:")][0]
        except FileNotFoundError:
            continue  # a thread that ended meanwhile
        rows.append((name, cpus))
    return rows


def test_background_threads_are_named(start_server, threads):
    srv = start_server(server_threads=threads)
    # Each background thread names itself once it runs, which may be after the server answers.
    def named():
        names = [name for name, _ in thread_rows(srv.process.pid)]
        return all(names.count(name) == 1 for name in BIO_THREADS)
    wait_for(named, "every background thread named once")


def test_background_threads_are_bound_to_bio_cpulist(start_server):
    if len(os.sched_getaffinity(0)) < 2 or 0 not in os.sched_getaffinity(0):
        pytest.skip("needs CPU 0 and another one")
    # The row's name has underscores, which directive names given as arguments would lose.
    srv = start_server(extra_args=["--bio_cpulist", "0"])
    # Each background thread names and binds itself once it runs.
    wait_for(lambda: {name: cpus for name, cpus in thread_rows(srv.process.pid) if name in BIO_THREADS} ==
             {name: "0" for name in BIO_THREADS}, "every background thread bound to CPU 0")
    rows = thread_rows(srv.process.pid)
    # Only those: the other threads keep the whole machine.
    assert any(cpus != "0" for name, cpus in rows if name not in BIO_THREADS)
