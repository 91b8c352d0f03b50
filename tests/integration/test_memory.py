"""OBJECT and MEMORY seen from a client: the encoding, reference count, idle time, access
frequency and age of every type and encoding; MEMORY USAGE with its samples, STATS in both
protocols, the doctor's texts, the allocator's statistics, PURGE, the help texts and every
argument error; with one and with four server threads. The append-only file's share counts
the rewrite buffer while the file is on, and nothing when it is off; replicas and an in-memory
backlog have their shares."""

import pytest

from conftest import wait_for
from qspclient import ReplyError, Status, Verbatim
from test_replication import online_replica

LFU_SELECTED = ("An LFU maxmemory policy is selected, idle time not tracked. Please note that when switching "
                "between policies at runtime LRU and LFU data will take some time to adjust.")
LFU_NOT_SELECTED = ("An LFU maxmemory policy is not selected, access frequency not tracked. Please note that when "
                    "switching between policies at runtime LRU and LFU data will take some time to adjust.")
DOCTOR_EMPTY = ("Hi Zub, this instance is empty or is using very little memory, my issues detector can't be used in "
                "these conditions. Please, leave for your mission on Earth and fill it with some data. The new Zub "
                "and I will be back to our programming as soon as I finished rebooting.\n")
DOCTOR_HEADER = "Zub, I detected a few issues in this Tamzo instance memory implants:\n\n"
DOCTOR_FOOTER = "I'm here to keep you safe, Zub. I want to help you.\n"
DOCTOR_PEAK = (" * Peak memory: In the past this instance used more than 150% the memory that is currently using. "
               "The allocator is normally not able to release memory after a peak, so you can expect to see a big "
               "fragmentation ratio, however this is actually harmless and is only due to the memory peak, and if "
               "the Tamzo instance Resident Set Size (RSS) is currently bigger than expected, the memory will be "
               "used as soon as you fill the Tamzo instance with more data. If the memory peak was only occasional "
               "and you want to try to reclaim memory, please try the MEMORY PURGE command, otherwise the only "
               "other option is to shutdown and restart the instance.\n\n")

STATS_HEAD = ["peak.allocated", "total.allocated", "startup.allocated", "replication.backlog", "clients.slaves",
              "clients.normal", "aof.buffer", "lua.caches"]
STATS_TAIL = ["overhead.total", "keys.count", "keys.bytes-per-key", "dataset.bytes", "dataset.percentage",
              "peak.percentage", "allocator.allocated", "allocator.active", "allocator.resident",
              "allocator-fragmentation.ratio", "allocator-fragmentation.bytes", "allocator-rss.ratio",
              "allocator-rss.bytes", "rss-overhead.ratio", "rss-overhead.bytes", "fragmentation",
              "fragmentation.bytes"]
STATS_DOUBLES = {"dataset.percentage", "peak.percentage", "allocator-fragmentation.ratio", "allocator-rss.ratio",
                 "rss-overhead.ratio", "fragmentation"}


@pytest.fixture(params=[1, 4], ids=["1-thread", "4-threads"])
def srv(request, start_server):
    if request.param == 1:
        return start_server(server_threads=1)
    return start_server(server_threads=4, min_clients_per_thread=1)


@pytest.fixture
def c(srv):
    return srv.client()


def error_of(c, *args):
    with pytest.raises(ReplyError) as e:
        c.execute(*args)
    return e.value.message


def syntax_error(sub, command="OBJECT"):
    return "ERR Unknown subcommand or wrong number of arguments for '%s'. Try %s HELP." % (sub, command)


def uses_jemalloc(srv):
    with open("/proc/%d/maps" % srv.process.pid) as f:
        return "libjemalloc" in f.read()


# Each type and encoding: the commands that build key "k" from nothing, and its encoding.
ENCODINGS = [
    ("embstr at 52 bytes", [("SET", "k", "x" * 52)], "embstr"),
    ("raw at 53 bytes", [("SET", "k", "x" * 53)], "raw"),
    ("int", [("SET", "k", "12")], "int"),
    ("int made by INCR", [("INCRBY", "k", "123456789012")], "int"),
    ("list", [("RPUSH", "k", "a", "1")], "quicklist"),
    ("set of integers", [("SADD", "k", "1", "2")], "intset"),
    ("set", [("SADD", "k", "1", "a")], "hashtable"),
    ("small sorted set", [("ZADD", "k", "1", "a")], "ziplist"),
    ("sorted set", [("ZADD", "k", "1", "a", "2", "m" * 65)], "skiplist"),
    ("small hash", [("HSET", "k", "f", "v")], "ziplist"),
    ("hash", [("HSET", "k", "f", "v" * 65)], "hashtable"),
    ("stream", [("XADD", "k", "1-1", "f", "v")], "stream"),
    ("nested hash", [("TAMZO.NHSET", "k.a.b", "v")], "raw"),
]


@pytest.mark.parametrize("what,build,encoding", ENCODINGS, ids=[e[0] for e in ENCODINGS])
def test_object_encoding_and_refcount_of_every_type(c, what, build, encoding):
    for cmd in build:
        c.execute(*cmd)
    assert c.execute("OBJECT", "ENCODING", "k") == encoding.encode()
    assert c.execute("object", "Encoding", "k") == encoding.encode()
    refcount = c.execute("OBJECT", "REFCOUNT", "k")
    assert refcount == (2147483647 if what == "int" else 1)
    assert isinstance(c.execute("OBJECT", "IDLETIME", "k"), int)
    assert c.execute("OBJECT", "LASTMODIFIED", "k") == -1


def test_shared_integers_stay_out_of_values_under_an_lru_limit(c):
    c.execute("CONFIG", "SET", "maxmemory", "1gb")
    c.execute("CONFIG", "SET", "maxmemory-policy", "allkeys-lru")
    c.execute("SET", "n", "12")
    assert c.execute("OBJECT", "ENCODING", "n") == b"int"
    assert c.execute("OBJECT", "REFCOUNT", "n") == 1


def test_idletime_and_freq_follow_the_policy(c):
    c.execute("SET", "k", "v")
    idle = c.execute("OBJECT", "IDLETIME", "k")
    assert 0 <= idle <= 2
    assert error_of(c, "OBJECT", "FREQ", "k") == "ERR " + LFU_NOT_SELECTED

    c.execute("CONFIG", "SET", "maxmemory-policy", "allkeys-lfu")
    c.execute("SET", "fresh", "v")
    assert c.execute("OBJECT", "FREQ", "fresh") == 5  # the counter a new value starts with
    # At the initial counter every access counts (STRLEN: a read under the global lock).
    c.execute("STRLEN", "fresh")
    assert c.execute("OBJECT", "FREQ", "fresh") == 6
    # Asking is no access.
    assert c.execute("OBJECT", "FREQ", "fresh") == 6
    assert error_of(c, "OBJECT", "IDLETIME", "fresh") == "ERR " + LFU_SELECTED

    c.execute("CONFIG", "SET", "maxmemory-policy", "volatile-lru")
    assert isinstance(c.execute("OBJECT", "IDLETIME", "fresh"), int)
    assert error_of(c, "OBJECT", "FREQ", "fresh") == "ERR " + LFU_NOT_SELECTED


def test_lastmodified_counts_from_the_values_stamp(start_server):
    c = start_server(active_replica=True).client()
    c.execute("SET", "k", "v")
    assert c.execute("OBJECT", "LASTMODIFIED", "k") in (0, 1)


def test_object_missing_keys_help_and_errors(c):
    for sub in ("ENCODING", "REFCOUNT", "IDLETIME", "FREQ", "LASTMODIFIED"):
        assert c.execute("OBJECT", sub, "missing") is None
    c.execute("HELLO", "3")
    assert c.execute("OBJECT", "ENCODING", "missing") is None
    c.execute("HELLO", "2")

    c.execute("SET", "k", "v")
    assert error_of(c, "OBJECT", "FOO", "k") == syntax_error("FOO")
    assert error_of(c, "OBJECT", "ENCODING") == syntax_error("ENCODING")
    assert error_of(c, "OBJECT", "ENCODING", "k", "x") == syntax_error("ENCODING")
    assert error_of(c, "OBJECT", "HELP", "x") == syntax_error("HELP")
    assert error_of(c, "OBJECT") == "ERR wrong number of arguments for 'object' command"

    assert c.execute("OBJECT", "help") == [
        Status("OBJECT <subcommand> [<arg> [value] [opt] ...]. Subcommands are:"),
        Status("ENCODING <key>"),
        Status("    Return the kind of internal representation used in order to store the value"),
        Status("    associated with a <key>."),
        Status("FREQ <key>"),
        Status("    Return the access frequency index of the <key>. The returned integer is"),
        Status("    proportional to the logarithm of the recent access frequency of the key."),
        Status("IDLETIME <key>"),
        Status("    Return the idle time of the <key>, that is the approximated number of"),
        Status("    seconds elapsed since the last access to the key."),
        Status("REFCOUNT <key>"),
        Status("    Return the number of references of the value associated with the specified"),
        Status("    <key>."),
        Status("HELP"),
        Status("    Prints this help."),
    ]


# ---- MEMORY USAGE ----

def build_large(c, what):
    """Key "k" of the type, large enough that its elements outweigh its headers."""
    n = 2000
    if what == "string":
        c.execute("SET", "k", "x" * 20000)
    elif what == "list":
        c.execute("RPUSH", "k", *["element-%d" % i for i in range(n)])
    elif what == "set":
        c.execute("SADD", "k", *["member-%d" % i for i in range(n)])
    elif what == "zset":
        args = []
        for i in range(n):
            args += [str(i), "member-%d" % i]
        c.execute("ZADD", "k", *args)
    elif what == "hash":
        args = []
        for i in range(n):
            args += ["field-%d" % i, "value-%d" % i]
        c.execute("HSET", "k", *args)
    elif what == "stream":
        for i in range(1, n // 2 + 1):
            c.execute("XADD", "k", "%d-1" % i, "field", "value-%d" % i)
        c.execute("XGROUP", "CREATE", "k", "g", "0")
        c.execute("XREADGROUP", "GROUP", "g", "alice", "COUNT", "10", "STREAMS", "k", ">")
    elif what == "nested hash":
        for i in range(n // 4):
            c.execute("TAMZO.NHSET", "k.field-%d" % i, "value-%d" % i)


@pytest.mark.parametrize("what", ["string", "list", "set", "zset", "hash", "stream", "nested hash"])
def test_memory_usage_of_each_type(c, what):
    build_large(c, what)
    everything = c.execute("MEMORY", "USAGE", "k", "SAMPLES", "0")
    five = c.execute("MEMORY", "USAGE", "k", "SAMPLES", "5")
    assert c.execute("MEMORY", "USAGE", "k") == five  # five samples unless told otherwise
    # Elements of one shape: five samples estimate the whole about as well as all of them.
    assert everything > 10000
    assert abs(five - everything) <= everything * 0.25, (five, everything)
    # The last SAMPLES given counts.
    assert c.execute("MEMORY", "USAGE", "k", "SAMPLES", "1", "SAMPLES", "0") == everything
    assert error_of(c, "MEMORY", "USAGE", "k", "SAMPLES", "-1") == "ERR syntax error"


def test_memory_usage_samples_decide_what_is_measured(c):
    # The lowest score is a short member; the rest are long.
    args = ["0", "a"]
    for i in range(1, 201):
        args += [str(i), "m" * 300 + str(i)]
    c.execute("ZADD", "k", *args)
    one = c.execute("MEMORY", "USAGE", "k", "SAMPLES", "1")
    everything = c.execute("MEMORY", "USAGE", "k", "SAMPLES", "0")
    assert one * 2 < everything
    assert c.execute("MEMORY", "USAGE", "k", "SAMPLES", "1000") == everything


def test_memory_usage_errors(c):
    c.execute("SET", "k", "v")
    assert c.execute("MEMORY", "USAGE", "missing") is None
    assert isinstance(c.execute("memory", "usage", "k", "samples", "3"), int)
    cases = [
        (("MEMORY", "USAGE", "k", "SAMPLES", "-1"), "ERR syntax error"),
        (("MEMORY", "USAGE", "k", "SAMPLES"), "ERR syntax error"),
        (("MEMORY", "USAGE", "k", "COUNT", "1"), "ERR syntax error"),
        (("MEMORY", "USAGE", "k", "SAMPLES", "many"), "ERR value is not an integer or out of range"),
        (("MEMORY", "USAGE", "k", "SAMPLES", "99999999999999999999"), "ERR value is not an integer or out of range"),
        (("MEMORY", "USAGE"), syntax_error("USAGE", "MEMORY")),
        (("MEMORY", "FOO"), syntax_error("FOO", "MEMORY")),
        (("MEMORY", "STATS", "x"), syntax_error("STATS", "MEMORY")),
        (("MEMORY", "DOCTOR", "x"), syntax_error("DOCTOR", "MEMORY")),
        (("MEMORY", "MALLOC-STATS", "x"), syntax_error("MALLOC-STATS", "MEMORY")),
        (("MEMORY", "PURGE", "x"), syntax_error("PURGE", "MEMORY")),
        (("MEMORY", "HELP", "x"), syntax_error("HELP", "MEMORY")),
        (("MEMORY",), "ERR wrong number of arguments for 'memory' command"),
    ]
    for args, message in cases:
        assert error_of(c, *args) == message, args
    assert c.execute("GET", "k") == b"v"


# ---- MEMORY STATS, DOCTOR, MALLOC-STATS, PURGE, HELP ----

def check_stats(stats, dbs, qsp3):
    """stats as pairs: names in order, only the databases listed, every value of its type."""
    names = [name.decode() for name, _ in stats]
    assert names == STATS_HEAD + ["db.%d" % d for d in dbs] + STATS_TAIL
    values = dict((name.decode(), value) for name, value in stats)
    for name, value in values.items():
        if name.startswith("db."):
            pairs = list(value.items()) if qsp3 else list(zip(value[::2], value[1::2]))
            assert [k for k, _ in pairs] == [b"overhead.hashtable.main", b"overhead.hashtable.expires"]
            assert all(isinstance(v, int) and v > 0 for _, v in pairs), pairs
        elif name in STATS_DOUBLES:
            assert isinstance(value, float) if qsp3 else float(value) >= 0, (name, value)
        else:
            assert isinstance(value, int), (name, value)
    assert values["total.allocated"] >= values["startup.allocated"]
    return values


def test_memory_stats_in_both_protocols(c):
    c.execute("SET", "a", "1")
    c.execute("SELECT", "2")
    c.execute("SET", "b", "1")
    c.execute("SET", "c", "1")
    c.execute("EXPIRE", "c", "100")

    flat = c.execute("MEMORY", "STATS")
    assert isinstance(flat, list) and len(flat) == 2 * (25 + 2)
    values = check_stats(list(zip(flat[::2], flat[1::2])), [0, 2], qsp3=False)
    assert values["keys.count"] == 3

    c.execute("HELLO", "3")
    stats = c.execute("MEMORY", "STATS")
    assert isinstance(stats, dict)
    values = check_stats(list(stats.items()), [0, 2], qsp3=True)
    assert values["keys.count"] == 3

    c.execute("DEL", "b", "c")
    assert check_stats(list(c.execute("MEMORY", "STATS").items()), [0], qsp3=True)["keys.count"] == 1


def test_memory_doctor_of_an_empty_server(c):
    assert c.execute("MEMORY", "DOCTOR") == DOCTOR_EMPTY.encode()
    c.execute("HELLO", "3")
    report = c.execute("MEMORY", "DOCTOR")
    assert isinstance(report, Verbatim) and report.format == "txt"
    assert report == DOCTOR_EMPTY.encode()


def test_memory_doctor_reports_a_peak(c):
    # Enough data to be judged, and a peak well above it.
    c.execute("DEBUG", "POPULATE", "60000", "key", "100")
    c.execute("SETRANGE", "big", str(40 * 1024 * 1024), "x")
    c.execute("DEL", "big")
    report = c.execute("MEMORY", "DOCTOR").decode()
    assert report.startswith(DOCTOR_HEADER + DOCTOR_PEAK), report
    assert report.endswith(DOCTOR_FOOTER), report
    # Every other paragraph the doctor may add (the process's RSS follows the peak) is one
    # of its own, in the same form.
    for paragraph in report[len(DOCTOR_HEADER):-len(DOCTOR_FOOTER)].split("\n\n")[:-1]:
        assert paragraph.startswith(" * "), paragraph


def test_malloc_stats_purge_and_help(srv, c):
    c.execute("HELLO", "3")
    text = c.execute("MEMORY", "MALLOC-STATS")
    assert isinstance(text, Verbatim) and text.format == "txt"
    if uses_jemalloc(srv):
        assert b"jemalloc statistics" in text and b"Allocated: " in text, text[:200]
    else:
        assert text == b"Stats not supported for the current allocator"
    assert c.execute("MEMORY", "PURGE") == Status("OK")
    assert c.execute("MEMORY", "HELP") == [
        Status("MEMORY <subcommand> [<arg> [value] [opt] ...]. Subcommands are:"),
        Status("DOCTOR"),
        Status("    Return memory problems reports."),
        Status("MALLOC-STATS    Return internal statistics report from the memory allocator."),
        Status("PURGE"),
        Status("    Attempt to purge dirty pages for reclamation by the allocator."),
        Status("STATS"),
        Status("    Return information about the memory usage of the server."),
        Status("USAGE <key> [SAMPLES <count>]"),
        Status("    Return memory in bytes used by <key> and its value. Nested values are"),
        Status("    sampled up to <count> times (default: 5)."),
        Status("HELP"),
        Status("    Prints this help."),
    ]


def test_info_memory_follows_the_accounting(c):
    def info():
        text = c.execute("INFO", "memory").decode()
        return dict(line.split(":", 1) for line in text.splitlines() if ":" in line)

    before = info()
    assert before["mem_allocator"] == "jemalloc-5.2.1"
    c.execute("DEBUG", "POPULATE", "20000", "key", "200")
    after = info()
    # The overhead grew by the keys' table; the dataset by their values.
    assert int(after["used_memory_overhead"]) - int(before["used_memory_overhead"]) >= 20000 * 40
    assert int(after["used_memory_dataset"]) - int(before["used_memory_dataset"]) >= 20000 * 200
    assert int(after["used_memory_dataset"]) < int(after["used_memory"])
    assert wait_for(lambda: float(info()["mem_fragmentation_ratio"]) > 0, what="the cron's allocator figures")


# ---- The append-only file's share ----

def info_of(c, section):
    text = c.execute("INFO", section).decode()
    return dict(line.split(":", 1) for line in text.splitlines() if ":" in line)


def memory_stats(c):
    flat = c.execute("MEMORY", "STATS")
    return dict((name.decode(), value) for name, value in zip(flat[::2], flat[1::2]))


# The file on from the start and rewritten on demand, or switched on at run time: the rewrite
# that starts then takes every write until it ends, the file's own buffer none.
@pytest.mark.parametrize("on_from_start", [True, False], ids=["bgrewriteaof", "switched-on"])
def test_the_append_only_share_counts_the_rewrite_buffer(start_server, on_from_start):
    # At 1 s per key the child's preamble outlasts the test, and reads nothing from the parent
    # meanwhile: what does not fit in the pipe stays in the rewrite buffer.
    srv = start_server(appendonly=on_from_start, appendfsync="no", save="", qdb_key_save_delay=1000000)
    c = srv.client()
    for i in range(30):
        c.execute("SET", "k%d" % i, "v")
    if on_from_start:
        assert c.execute("BGREWRITEAOF") == Status("Background append only file rewriting started")
    else:
        assert (memory_stats(c)["aof.buffer"], info_of(c, "memory")["mem_aof_buffer"]) == (0, "0")
        assert c.execute("CONFIG", "SET", "appendonly", "yes") == Status("OK")
    assert info_of(c, "persistence")["aof_rewrite_in_progress"] == "1"
    for i in range(64):
        c.execute("SET", "big%d" % i, "x" * 32768)

    def settled():
        # The parent keeps filling the pipe until it is full: sample until the buffer holds still.
        held = int(info_of(c, "persistence")["aof_rewrite_buffer_length"])
        stats, memory = memory_stats(c), info_of(c, "memory")
        return held == int(info_of(c, "persistence")["aof_rewrite_buffer_length"]) and (held, stats, memory)

    held, stats, memory = wait_for(settled, what="a rewrite buffer that holds still")
    assert held > 1024 * 1024  # the 2 MiB written, less what the pipe took
    # The file's own buffer was written out before the replies left: it keeps an allocation
    # of less than 4000 bytes at most.
    assert held <= stats["aof.buffer"] < held + 4096
    assert int(memory["mem_aof_buffer"]) == stats["aof.buffer"]
    assert stats["overhead.total"] >= stats["startup.allocated"] + stats["aof.buffer"]
    # Neither buffer is data that eviction could free.
    assert held <= int(memory["mem_not_counted_for_evict"]) < held + 4096

    # Switched off, the file counts for nothing, and the rewrite is stopped.
    assert c.execute("CONFIG", "SET", "appendonly", "no") == Status("OK")
    memory = info_of(c, "memory")
    assert (memory_stats(c)["aof.buffer"], memory["mem_aof_buffer"], memory["mem_not_counted_for_evict"]) == (
        0, "0", "0")


# A backlog on disk is no allocator memory: only one in memory counts as the backlog's share.
@pytest.mark.parametrize("on_disk", [False, True], ids=["memory-backlog", "disk-backlog"])
def test_the_replicas_and_the_backlog_have_their_shares(start_server, tmp_path, on_disk):
    disk = {"repl_backlog_disk_reserve": "1mb", "force_backlog_disk_reserve": True} if on_disk else {}
    srv = start_server(save="", **disk)
    c = srv.client()
    assert (memory_stats(c)["replication.backlog"], memory_stats(c)["clients.slaves"]) == (0, 0)
    r = online_replica(srv, tmp_path)
    backlog = int(info_of(c, "replication")["repl_backlog_size"])
    stats = wait_for(lambda: (s := memory_stats(c))["clients.slaves"] > 0 and s, what="the replica's share counted")
    if on_disk:
        assert stats["replication.backlog"] == 0
    else:
        assert stats["replication.backlog"] >= backlog
    assert stats["overhead.total"] >= stats["startup.allocated"] + stats["replication.backlog"] + stats["clients.slaves"]
    r.close()
    wait_for(lambda: memory_stats(c)["clients.slaves"] == 0, what="the replica's share gone with it")
