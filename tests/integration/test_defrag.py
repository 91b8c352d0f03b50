"""Active defragmentation seen from a client. With jemalloc, a server fragmented by deleting
most of its keys gets its allocator fragmentation down once activedefrag is on, every value
unchanged; without it (the sanitizer builds) the setting is accepted and no pass ever starts."""

import random

import pytest

from conftest import TIME_SCALE, wait_for

THREADS = [1, 4]
NOT_SUPPORTED = b"Stats not supported for the current allocator"


@pytest.fixture(params=THREADS, ids=lambda n: "threads%d" % n)
def threads(request):
    return request.param


def info(c, section):
    fields = {}
    for line in c.execute("INFO", section).decode().splitlines():
        if ":" in line:
            name, value = line.split(":", 1)
            fields[name] = value
    return fields


def has_jemalloc(c):
    return bytes(c.execute("MEMORY", "MALLOC-STATS")) != NOT_SUPPORTED


def fragment(c, keys, keep_share):
    """keys string keys of 100-byte values, then all but keep_share of them deleted at random."""
    c.execute("DEBUG", "POPULATE", keys, "key", 100)
    names = ["key:%d" % i for i in range(keys)]
    doomed = random.Random(23).sample(names, int(keys * (1 - keep_share)))
    pipe = c.pipeline()
    for i in range(0, len(doomed), 1000):
        pipe("DEL", *doomed[i:i + 1000])
    assert sum(pipe.execute()) == len(doomed)
    return keys - len(doomed)


def test_a_fragmented_heap_shrinks_and_no_value_changes(start_server, threads):
    srv = start_server(server_threads=threads)
    c = srv.client()
    if not has_jemalloc(c):
        pytest.skip("the allocator gives no defragmentation hint in this build")
    left = fragment(c, 200000, 0.2)
    # The memory figures are refreshed by the cron every 100 ms.
    before = wait_for(lambda: (lambda m: m if float(m["allocator_frag_ratio"]) > 1.5 else None)(info(c, "memory")),
                      "the deletions to show as fragmentation")
    frag_before = int(before["allocator_frag_bytes"])
    digest = c.execute("DEBUG", "DIGEST")

    for name, value in [("active-defrag-ignore-bytes", "1mb"), ("active-defrag-threshold-lower", "5"),
                        ("activedefrag", "yes")]:
        assert c.execute("CONFIG", "SET", name, value) == "OK"

    # Both figures must fall: the bytes alone also fall when memory the client's deletions held
    # a moment longer is released, with no defragmentation at all.
    def shrunk():
        m = info(c, "memory")
        fell = (int(m["allocator_frag_bytes"]) < frag_before * 0.5 and
                float(m["allocator_frag_ratio"]) < float(before["allocator_frag_ratio"]))
        return m if fell else None

    wait_for(shrunk, "the fragmentation to fall", timeout=30 * TIME_SCALE)
    stats = info(c, "stats")
    assert int(stats["active_defrag_hits"]) > 0
    assert int(stats["active_defrag_key_hits"]) > 0
    assert c.execute("DEBUG", "DIGEST") == digest
    assert c.execute("DBSIZE") == left

    # Off: a pass in progress stops and none starts again.
    assert c.execute("CONFIG", "SET", "activedefrag", "no") == "OK"
    wait_for(lambda: info(c, "memory")["active_defrag_running"] == "0", "the pass to stop")


def test_without_allocator_hints_nothing_starts(start_server):
    srv = start_server()
    c = srv.client()
    if has_jemalloc(c):
        pytest.skip("this build has the allocator's hint")
    fragment(c, 20000, 0.2)
    assert c.execute("CONFIG", "SET", "activedefrag", "yes") == "OK"
    assert c.execute("CONFIG", "SET", "active-defrag-ignore-bytes", "1") == "OK"
    assert c.execute("CONFIG", "SET", "active-defrag-threshold-lower", "0") == "OK"
    # Several cron seconds: the start decision runs once a second.
    cronloops = lambda: int(info(c, "server").get("uptime_in_seconds", "0"))
    start = cronloops()
    wait_for(lambda: cronloops() >= start + 2, "two seconds of cron", timeout=20 * TIME_SCALE)
    assert info(c, "memory")["active_defrag_running"] == "0"
    stats = info(c, "stats")
    assert (stats["active_defrag_hits"], stats["active_defrag_misses"]) == ("0", "0")
