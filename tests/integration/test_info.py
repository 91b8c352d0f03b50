"""INFO seen from a client: section selection, the fields of the sections the server core
keeps, and counters that move as clients connect and send commands."""

import os
import re
import time

import pytest

from conftest import wait_for
from qspclient import ReplyError, Status

ALL_SECTIONS = ["Server", "Clients", "Memory", "Persistence", "Stats", "Replication", "CPU", "Modules",
                "Commandstats", "Errorstats", "Cluster", "Keyspace", "Tamzo"]
DEFAULT_SECTIONS = [s for s in ALL_SECTIONS if s != "Commandstats"]


def info_text(client, *selector):
    reply = client.execute("INFO", *selector)
    assert isinstance(reply, bytes), reply
    return reply.decode()


def headers(text):
    return [line[2:] for line in text.split("\r\n") if line.startswith("# ")]


def fields(text):
    """name -> value of every field line; fails on a line that is neither a field, a
    header nor the empty line between sections."""
    out = {}
    assert text == "" or text.endswith("\r\n"), text[-20:]
    for line in text.split("\r\n"):
        if line == "" or line.startswith("# "):
            continue
        name, sep, value = line.partition(":")
        assert sep, "not a field: %r" % line
        assert name not in out, "field %s twice" % name
        out[name] = value
    return out


@pytest.fixture(params=[1, 3], ids=lambda n: "threads%d" % n)
def srv(request, start_server):
    return start_server(server_threads=request.param)


def test_selectors_choose_sections(srv):
    c = srv.client()
    assert headers(info_text(c)) == DEFAULT_SECTIONS
    assert headers(info_text(c, "default")) == DEFAULT_SECTIONS
    assert headers(info_text(c, "all")) == ALL_SECTIONS
    assert headers(info_text(c, "everything")) == ALL_SECTIONS
    for selector in ("cpu", "CPU", "Cpu"):
        text = info_text(c, selector)
        assert text.startswith("# CPU\r\nused_cpu_sys:"), text
        assert headers(text) == ["CPU"]
    assert info_text(c, "nosuchsection") == ""
    # Every section of the full report is well formed and no field appears twice.
    fields(info_text(c, "everything"))


def test_two_selectors_are_a_syntax_error(srv):
    c = srv.client()
    with pytest.raises(ReplyError) as err:
        c.execute("INFO", "cpu", "memory")
    assert err.value.message == "ERR syntax error"


def test_server_section(start_server):
    srv = start_server(server_threads=2, hz=25)
    f = fields(info_text(srv.client(), "server"))
    assert f["quarv_version"] == "255.255.255"
    assert re.fullmatch(r"[0-9a-f]{8}", f["quarv_git_sha1"]), f["quarv_git_sha1"]
    assert f["quarv_git_dirty"] in ("0", "1")
    assert f["quarv_mode"] == "standalone"
    assert f["os"].startswith("Linux ")
    assert f["arch_bits"] == "64"
    assert f["multiplexing_api"] == "epoll"
    assert re.fullmatch(r"\d+\.\d+\.\d+", f["gcc_version"])
    assert int(f["process_id"]) == srv.process.pid
    assert f["process_supervised"] == "no"
    assert re.fullmatch(r"[0-9a-f]{40}", f["run_id"])
    assert int(f["tcp_port"]) == srv.port
    assert abs(int(f["server_time_usec"]) / 1e6 - time.time()) < 60
    assert 0 <= int(f["uptime_in_seconds"]) < 600
    assert f["uptime_in_days"] == "0"
    assert f["configured_hz"] == "25"
    assert os.path.samefile(f["executable"], srv.binary)
    assert f["config_file"] == ""


def test_config_file_and_version_override_are_reported(start_server):
    srv = start_server(config_file="maxclients 123\nversion-override 9.8.7\n")
    c = srv.client()
    f = fields(info_text(c, "server"))
    assert f["config_file"] == srv.config_path
    assert f["quarv_version"] == "9.8.7"
    assert fields(info_text(c, "clients"))["maxclients"] == "123"


def test_clients_section_counts_connections_per_thread(srv):
    threads = int(fields(info_text(srv.client(), "cpu"))["server_threads"])
    for _ in range(3):
        srv.client().execute("PING")
    c = srv.client()

    def settled():
        f = fields(info_text(c, "clients"))
        return f if f["connected_clients"] == "5" else None

    f = wait_for(settled)
    per_thread = {k: int(v) for k, v in f.items() if re.fullmatch(r"thread_\d+_clients", k)}
    assert sorted(per_thread) == sorted("thread_%d_clients" % i for i in range(threads))
    assert sum(per_thread.values()) == 5
    assert 0 <= int(f["current_client_thread"]) < threads
    assert f["blocked_clients"] == "0"
    assert f["cluster_connections"] == "0"


def test_memory_section(start_server):
    srv = start_server(maxmemory="3mb", maxmemory_policy="allkeys-lru")
    f = fields(info_text(srv.client(), "memory"))
    used = int(f["used_memory"])
    assert used > 0
    assert int(f["used_memory_peak"]) >= used
    assert re.fullmatch(r"\d+\.\d\d[KMG]", f["used_memory_human"]), f["used_memory_human"]
    assert re.fullmatch(r"\d+\.\d\d%", f["used_memory_peak_perc"])
    assert f["maxmemory"] == str(3 * 1024 * 1024)
    assert f["maxmemory_human"] == "3.00M"
    assert f["maxmemory_policy"] == "allkeys-lru"
    assert int(f["total_system_memory"]) > used
    assert f["mem_allocator"] == "jemalloc-5.2.1"
    assert f["storage_provider"] == "none"
    for name in ("allocator_frag_ratio", "mem_fragmentation_ratio", "rss_overhead_ratio"):
        assert re.fullmatch(r"\d+\.\d\d", f[name]), (name, f[name])


def used_memory(client):
    return int(fields(info_text(client, "memory"))["used_memory"])


def test_used_memory_is_exact_whichever_thread_reads_it(start_server):
    # Server threads fold what they allocate into the shared count only now and then; INFO
    # must still add up every thread's part.
    threads = 4
    srv = start_server(server_threads=threads, min_clients_per_thread=1)
    by_thread = {}
    for c in [srv.client() for _ in range(2 * threads)]:
        by_thread.setdefault(int(fields(info_text(c, "clients"))["current_client_thread"]), c)
    assert sorted(by_thread) == list(range(threads))
    readers = list(by_thread.values())

    # The same command from clients in the same state takes the same memory on every thread,
    # so all read one figure; a round that the cron's own work upsets is read again.
    wait_for(lambda: len({used_memory(c) for c in readers}) == 1)

    # A value stored through one thread is counted at once through another, once, and
    # deleting it gives back exactly what it took. A first round grows the writer's query
    # buffer and the keyspace's table for good.
    writer, reader = readers[0], readers[1]
    value = "v" * 20000

    def store_and_delete():
        before = used_memory(reader)
        writer.execute("SET", "big", value)
        stored = used_memory(reader)
        writer.execute("DEL", "big")
        return len(value) <= stored - before <= len(value) + 1024 and used_memory(reader) == before

    store_and_delete()
    wait_for(store_and_delete)


def test_stats_counters_move(srv):
    c = srv.client()
    before = fields(info_text(c, "stats"))
    for _ in range(5):
        c.execute("PING")
    for _ in range(2):
        srv.client().execute("PING")
    after = fields(info_text(c, "stats"))
    # The first INFO itself, five PINGs on this connection and one on each new one.
    assert int(after["total_commands_processed"]) - int(before["total_commands_processed"]) == 8
    assert int(after["total_connections_received"]) - int(before["total_connections_received"]) == 2
    assert int(after["total_net_input_bytes"]) > int(before["total_net_input_bytes"])
    assert int(after["total_net_output_bytes"]) > int(before["total_net_output_bytes"])
    assert re.fullmatch(r"\d+\.\d{6}", after["avg_lock_contention"])


# Counters of the stats section that only ever count up until CONFIG RESETSTAT.
RESET_COUNTERS = [
    "total_connections_received", "rejected_connections", "sync_full", "sync_partial_ok", "sync_partial_err",
    "expired_keys", "expired_time_cap_reached_count", "expire_cycle_cpu_milliseconds", "evicted_keys",
    "keyspace_hits", "keyspace_misses", "latest_fork_usec", "total_forks", "active_defrag_hits",
    "active_defrag_misses", "active_defrag_key_hits", "active_defrag_key_misses", "unexpected_error_replies",
    "total_error_replies", "dump_payload_sanitizations", "storage_provider_read_hits",
    "storage_provider_read_misses",
]


def test_resetstat_zeroes_the_stats_counters(srv):
    c = srv.client()
    c.execute("SET", "present", "1")
    assert c.execute("GET", "present") == b"1"
    for key in ("m1", "m2", "m3"):
        assert c.execute("GET", key) is None
    c.execute("SET", "brief", "1", "PX", "1")
    wait_for(lambda: c.execute("GET", "brief") is None)
    # A read off the global lock (lock-free snapshot reads) answers nil for the expired key
    # but leaves its deletion, and so its count, to the active expire cycle.
    wait_for(lambda: fields(info_text(c, "stats"))["expired_keys"] != "0")
    with pytest.raises(ReplyError):
        c.execute("nosuchcommand")
    before = fields(info_text(c, "stats"))
    assert int(before["keyspace_hits"]) >= 1
    assert int(before["keyspace_misses"]) >= 3
    assert int(before["expired_keys"]) == 1
    assert int(before["total_error_replies"]) == 1

    assert c.execute("CONFIG", "RESETSTAT") == Status("OK")
    after = fields(info_text(c, "stats"))
    assert {name: after[name] for name in RESET_COUNTERS} == {name: "0" for name in RESET_COUNTERS}
    assert after["expired_stale_perc"] == "0.00"
    # RESETSTAT itself is counted once it has run, and INFO once it has replied.
    assert after["total_commands_processed"] == "1"


def test_recent_max_buffers_show_a_client_holding_a_large_request_or_reply(srv):
    c = srv.client()
    clients = lambda: fields(info_text(c, "clients"))
    # 2 MB of a 3 MB argument, never finished: the bytes wait in the server's input buffer.
    holder = srv.client()
    holder.send_raw(b"*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$%d\r\n" % (3 << 20) + b"x" * (2 << 20))
    wait_for(lambda: int(clients()["client_recent_max_input_buffer"]) >= 2 << 20)

    # Replies a client does not read stay in its output buffer once the socket is full.
    c.execute("SET", "big", b"y" * (1 << 20))
    reader = srv.client()
    reader.send_raw(b"*2\r\n$3\r\nGET\r\n$3\r\nbig\r\n" * 32)
    wait_for(lambda: int(clients()["client_recent_max_output_buffer"]) >= 1 << 20)


def test_errors_and_rejections_are_listed(srv):
    c = srv.client()
    for args in (["nosuchcommand"], ["get"], ["get"]):
        with pytest.raises(ReplyError):
            c.execute(*args)
    stats = fields(info_text(c, "stats"))
    assert stats["total_error_replies"] == "3"
    errors = fields(info_text(c, "errorstats"))
    assert errors == {"errorstat_ERR": "count=3"}
    # Only ever refused: still listed, with no calls and no time per call.
    cmd = fields(info_text(c, "commandstats"))
    assert cmd["cmdstat_get"] == "calls=0,usec=0,usec_per_call=0.00,rejected_calls=2,failed_calls=0"
    assert re.fullmatch(r"calls=\d+,usec=\d+,usec_per_call=\d+\.\d\d,rejected_calls=0,failed_calls=0",
                        cmd["cmdstat_info"])


def test_replication_cpu_cluster_and_tamzo_sections(srv):
    c = srv.client()
    repl = fields(info_text(c, "replication"))
    assert repl["role"] == "master"
    assert repl["connected_slaves"] == "0"
    assert repl["master_failover_state"] == "no-failover"
    assert re.fullmatch(r"[0-9a-f]{40}", repl["master_replid"])
    cpu = fields(info_text(c, "cpu"))
    for name in ("used_cpu_sys", "used_cpu_user", "used_cpu_sys_children", "used_cpu_user_children",
                 "used_cpu_sys_main_thread", "used_cpu_user_main_thread"):
        assert re.fullmatch(r"\d+\.\d{6}", cpu[name]), (name, cpu[name])
    assert "min_slaves_good_slaves" not in repl
    assert fields(info_text(c, "cluster")) == {"cluster_enabled": "0"}
    assert fields(info_text(c, "tamzo")) == {"mvcc_depth": "0"}


def test_keyspace_lists_databases_with_keys(srv):
    c = srv.client()
    assert fields(info_text(c, "keyspace")) == {}
    c.execute("SET", "a", "1")
    c.execute("SET", "b", "2", "EX", "1000")
    c.execute("SELECT", "3")
    c.execute("SET", "c", "3")
    f = fields(info_text(c, "keyspace"))
    assert sorted(f) == ["db0", "db3"]
    m = re.fullmatch(r"keys=2,expires=1,avg_ttl=(\d+),cached_keys=2", f["db0"])
    assert m, f["db0"]
    # One key with an expiry, set 1000 s ahead a moment ago: the mean is about that.
    assert 990 * 1000 <= int(m.group(1)) <= 1000 * 1000
    assert f["db3"] == "keys=1,expires=0,avg_ttl=0,cached_keys=1"


def test_good_replicas_are_shown_when_writes_need_replicas(start_server):
    srv = start_server(min_replicas_to_write=2, min_replicas_max_lag=5)
    repl = fields(info_text(srv.client(), "replication"))
    assert repl["min_slaves_good_slaves"] == "0"
