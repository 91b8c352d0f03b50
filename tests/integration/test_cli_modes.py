"""tamzo-cli's diagnostic modes: latency, spectrum, stat, cache workload and intrinsic latency;
key scanning; pipe upload; snapshot download and replica output; eval with the script
debugger. Against a real tamzo-server where it has the feature, otherwise against a scripted
stand-in that names the server feature it plays. Modes that run for ever are ended by the test
once the output it waits for has appeared."""

import os
import re
import select
import signal
import socket
import subprocess
import time

import pytest

from clitool import cli_env, cli_path, home, needs_cli, run_cli  # noqa: F401 (home is a fixture)
from conftest import TIME_SCALE, server_binary, wait_for
from hiquarv_fake import FakeServer
from test_modules import module_path

pytestmark = needs_cli


def cli(port, home, *args, **kw):
    return run_cli(["-p", str(port), *args], home, **kw)


class Running:
    """A mode that does not end by itself: its output is read until a condition holds."""

    def __init__(self, port, home, *args, stdin=subprocess.DEVNULL, **env):
        self.proc = subprocess.Popen([cli_path(), "-p", str(port), *args], stdin=stdin, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=cli_env(home, **env))
        self.out = b""

    def read_until(self, predicate, what, timeout=20):
        deadline = time.monotonic() + timeout * TIME_SCALE
        while not predicate(self.out):
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("no %s in:\n%r\nstderr: %r" % (what, self.out, self.stderr_now()))
            if select.select([self.proc.stdout], [], [], left)[0]:
                data = os.read(self.proc.stdout.fileno(), 65536)
                if not data:
                    raise AssertionError("ended before %s:\n%r\nstderr: %r" % (what, self.out, self.stderr_now()))
                self.out += data
        return self.out

    def stderr_now(self):
        if self.proc.poll() is None:
            return b"(running)"
        return self.proc.stderr.read()

    def finish(self, timeout=20):
        """Waits for the process to end by itself; (status, rest of stdout, stderr)."""
        out, err = self.proc.communicate(timeout=timeout * TIME_SCALE)
        self.out += out
        return self.proc.returncode, self.out, err

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()


@pytest.fixture
def running():
    procs = []

    def start(*args, **kw):
        r = Running(*args, **kw)
        procs.append(r)
        return r

    yield start
    for r in procs:
        r.stop()


def delayed_ping(delay):
    """Stand-in for a slow server: PING answered after `delay` seconds."""
    def handler(conn, s):
        while True:
            req = conn.read_request()
            if req is None:
                return
            s.requests.append(req)
            if req[0].upper() == b"PING":
                time.sleep(delay)
                conn.send(b"+PONG\r\n")
            else:
                conn.send(b"+OK\r\n")
    return handler


# ---- Latency, spectrum, stat -------------------------------------------------------------

LATENCY_RAW = re.compile(rb"^(\d+) (\d+) (\d+\.\d\d) (\d+)\n$")


@pytest.mark.parametrize("args,seconds", [([], 1), (["-i", "2"], 2)])
def test_latency_raw_prints_one_line_after_the_interval(server, home, args, seconds):
    start = time.monotonic()
    r = cli(server.port, home, "--latency", "--raw", *args)
    elapsed = time.monotonic() - start
    assert r.returncode == 0, r.stderr
    m = LATENCY_RAW.match(r.stdout)
    assert m, r.stdout
    mn, mx, avg, count = int(m[1]), int(m[2]), float(m[3]), int(m[4])
    assert mn <= avg <= mx and count >= 1
    assert elapsed >= seconds
    r = cli(server.port, home, "--latency", "--csv")
    assert r.returncode == 0 and re.match(rb"^\d+,\d+,\d+\.\d\d,\d+\n$", r.stdout), r.stdout


def test_latency_times_a_slow_ping(home):
    # Stands in for a server whose PING takes 5 ms.
    with FakeServer(delayed_ping(0.005)) as s:
        r = cli(s.port, home, "--latency", "--raw")
    assert r.returncode == 0, r.stderr
    mn, mx, avg, count = LATENCY_RAW.match(r.stdout).groups()
    assert int(mn) >= 5
    assert float(avg) >= 5
    assert all(req == [b"PING"] for req in s.requests)


def test_latency_history_closes_ranges(server, home, running):
    p = running(server.port, home, "--latency-history", "--raw", "-i", "1")
    out = p.read_until(lambda o: o.count(b"seconds range\n") >= 2, "two closed ranges")
    ranges = [float(x) for x in re.findall(rb" -- (\d+\.\d\d) seconds range\n", out)]
    assert all(1.0 <= x < 3.0 * TIME_SCALE for x in ranges), ranges
    # One raw line per sample, the range line after the last sample of its period.
    for line in out.split(b"\n")[:-1]:
        assert LATENCY_RAW.match(line + b"\n") or re.match(rb"^ -- \d+\.\d\d seconds range$", line), line


def test_latency_human_updates_one_line(server, home, running):
    p = running(server.port, home, "--latency", FAKETTY="1")
    out = p.read_until(lambda o: o.count(b"\033[0G\033[2K") >= 3, "three updates")
    assert re.search(rb"\033\[0G\033\[2Kmin: \d+, max: \d+, avg: \d+\.\d\d \(2 samples\)", out)
    assert b"\n" not in out


def test_latency_dist_prints_the_legend_and_sample_lines(server, home, running):
    p = running(server.port, home, "--latency-dist", "-i", "0.5")
    out = p.read_until(lambda o: o.count(b"\033[0m\n") >= 3, "the legend and two sample lines")
    legend, rest = out.split(b"From 0 to 100%: ", 1)
    assert legend.startswith(b"-" * 45 + b"\n. - * #          .01 .125 .25 .5 milliseconds\n")
    palette = rest.split(b"\033[0m\n", 1)[0]
    assert re.findall(rb"\033\[48;5;(\d+)m ", palette)[-1] == b"196"
    lines = [l for l in rest.split(b"\n") if l.startswith(b"\033[38;5;0m")]
    assert len(lines) >= 2
    symbols = b"".join(re.findall(rb"\033\[48;5;\d+m(.)", lines[0]))
    assert symbols == b".-*#123456789ABCDEFGHIJKLMNOPQ?"
    # A loopback PING takes well under a second: the "?" bucket stays dark.
    assert lines[0].endswith(b"\033[48;5;0m?\033[0m")
    p = running(server.port, home, "--latency-dist", "-i", "0.5", "--mono")
    out = p.read_until(lambda o: b"From 0 to 100%" in o and o.count(b"\033[0m\n") >= 2, "a grey legend")
    assert b"\033[48;5;253m \033[0m" in out and b"\033[48;5;196m" not in out


STAT_HEADER = (b"------- data ------ --------------------- load -------------------- - child -\n"
               b"keys       mem      clients blocked requests            connections          \n")


def test_stat_counts_keys_over_databases(server, home, running):
    c = server.client()
    for i in range(10):
        c.execute("SET", "k%d" % i, "v")
    c.execute("SELECT", "3")
    for i in range(5):
        c.execute("SET", "k%d" % i, "v")
    p = running(server.port, home, "--stat", "-i", "0.2")
    out = p.read_until(lambda o: o.count(b"\n") >= 4, "two stat lines")
    assert out.startswith(STAT_HEADER)
    first, second = out[len(STAT_HEADER):].split(b"\n")[:2]
    assert first[:11] == b"15".ljust(11)
    assert re.match(rb"^\d+\.\d\d[KMG] *$", first[11:19]), first
    requests = re.search(rb"(\d+) \(\+(\d+)\)", first)
    assert requests[2] == b"0"
    nxt = re.search(rb"(\d+) \(\+(\d+)\)", second)
    assert int(nxt[1]) - int(requests[1]) == int(nxt[2]) >= 1  # the INFO itself counts


def info_stand_in(info):
    """Stands in for INFO fields the server cannot show on demand (loading, used memory)."""
    def handler(conn, s):
        while True:
            req = conn.read_request()
            if req is None:
                return
            conn.send(b"$%d\r\n%s\r\n" % (len(info), info))
    return handler


@pytest.mark.parametrize("fields,child", [(b"loading:1\r\n", b"LOAD"),
                                          (b"bgsave_in_progress:1\r\naof_rewrite_in_progress:1\r\n", b"SAVE+AOF"),
                                          (b"aof_rewrite_in_progress:1\r\n", b"AOF"),
                                          (b"loading:0\r\n", b"")])
def test_stat_line_columns(home, running, fields, child):
    info = (b"# Memory\r\nused_memory:1536\r\n# Clients\r\nconnected_clients:2\r\nblocked_clients:1\r\n"
            b"# Stats\r\ntotal_connections_received:7\r\ntotal_commands_processed:100\r\n" + fields +
            b"# Keyspace\r\ndb0:keys=10,expires=0,avg_ttl=0\r\ndb3:keys=5,expires=1,avg_ttl=0\r\n")
    with FakeServer(info_stand_in(info)) as s:
        p = running(s.port, home, "--stat", "-i", "0.1")
        out = p.read_until(lambda o: o.count(b"\n") >= 3, "one stat line")
    line = out.split(b"\n")[2]
    want = b"%-11s%-8s %-8s%-8s%-19s %-12s%s" % (b"15", b"1.50K", b"2", b"1", b"100 (+0)", b"7", child)
    assert line == want


def test_stat_error_reply_ends_the_mode(home):
    def handler(conn, s):
        while conn.read_request() is not None:
            conn.send(b"-NOAUTH Authentication required.\r\n")
    with FakeServer(handler) as s:
        r = cli(s.port, home, "--stat")
    assert (r.returncode, r.stderr) == (1, b"ERROR: NOAUTH Authentication required.\n")


def test_lru_test_reports_hits_and_misses(start_server, home, running):
    srv = start_server(server_threads=4, min_clients_per_thread=1)
    p = running(srv.port, home, "--lru-test", "1000")
    out = p.read_until(lambda o: o.count(b"\n") >= 2, "two cycles")
    for line in out.split(b"\n")[:2]:
        m = re.match(rb"^(\d+) Gets/sec \| Hits: (\d+) \((\d+\.\d\d)%\) \| Misses: (\d+) \((\d+\.\d\d)%\)$", line)
        assert m, line
        gets, hits, misses = int(m[1]), int(m[2]), int(m[4])
        assert gets == hits + misses and gets % 250 == 0 and gets > 0
        assert abs(float(m[3]) + float(m[5]) - 100) < 0.02
    keys = srv.client().execute("KEYS", "lru:*")
    assert keys and all(1 <= int(k[4:]) <= 1000 for k in keys)


def test_intrinsic_latency_runs_for_the_given_seconds(home):
    start = time.monotonic()
    r = run_cli(["--intrinsic-latency", "1"], home)
    elapsed = time.monotonic() - start
    assert r.returncode == 0
    assert 1 <= elapsed
    assert re.match(rb"^(Max latency so far: \d+ microseconds\.\n)+\n\d+ total runs \(avg latency: \d+\.\d{4} "
                    rb"microseconds / \d+\.\d\d nanoseconds per run\)\.\nWorst run took \d+x longer than the "
                    rb"average latency\.\n$", r.stdout), r.stdout


def test_intrinsic_latency_interrupted_prints_the_summary(home, running):
    launched = time.monotonic()
    p = running(1, home, "--intrinsic-latency", "1000")  # no connection is made
    p.read_until(lambda o: b"Max latency so far" in o, "a first maximum")
    start = time.monotonic()
    p.proc.send_signal(signal.SIGINT)
    status, out, _ = p.finish()
    assert status == 0
    ended = time.monotonic()
    assert ended - start < 10 * TIME_SCALE
    m = re.search(rb"\n(\d+) total runs \(avg latency: (\d+\.\d{4}) microseconds", out)
    # The average is over the time that passed, not the thousand seconds planned: runs times
    # the average cannot exceed the client's whole life (a loaded machine lets few runs in).
    assert m, out
    assert int(m[1]) * float(m[2]) <= (ended - launched) * 1e6, out


# ---- Key scanning ------------------------------------------------------------------------

def test_scan_lists_exactly_the_matching_keys(server, home):
    c = server.client()
    names = [b"user:1", b"user:2", b"user:\n3", b"other", b"us*er"]
    for n in names:
        c.execute("SET", n, "v")
    for i in range(300):
        c.execute("SET", "bulk:%d" % i, "v")
    r = cli(server.port, home, "--scan")
    assert r.returncode == 0
    assert sorted(r.stdout.split(b"\n")[:-1]) == sorted(
        [b"user:1", b"user:2", b"user:", b"3", b"other", b"us*er"] + [b"bulk:%d" % i for i in range(300)])
    r = cli(server.port, home, "--scan", "--pattern", "user:*")
    assert sorted(r.stdout.split(b"\n")[:-1]) == [b"3", b"user:", b"user:1", b"user:2"]
    r = cli(server.port, home, "--scan", "--pattern", "user:*", FAKETTY="1")
    assert sorted(r.stdout.split(b"\n")[:-1]) == [b'"user:1"', b'"user:2"', b'"user:\\n3"']
    r = cli(server.port, home, "--scan", "--quoted-pattern", '"us\\x5c*er"', FAKETTY="1")
    assert (r.returncode, r.stdout) == (0, b'"us*er"\n')
    r = cli(server.port, home, "--scan", "--pattern", "nothing*")
    assert (r.returncode, r.stdout) == (0, b"")


def test_scan_errors(home):
    cases = [(b"-ERR no scan here\r\n", b"SCAN error: ERR no scan here\n"),
             (b":1\r\n", b"Non ARRAY response from SCAN!\n"),
             (b"*1\r\n$1\r\n0\r\n", b"Invalid element count from SCAN!\n")]
    for reply, err in cases:
        def handler(conn, s, reply=reply):
            while conn.read_request() is not None:
                conn.send(reply)
        with FakeServer(handler) as s:
            r = cli(s.port, home, "--scan")
        assert (r.returncode, r.stderr) == (1, err)


BIGKEYS_INTRO = (b"\n# Scanning the entire keyspace to find biggest keys as well as\n"
                 b"# average sizes per key type.  You can use -i 0.1 to sleep 0.1 sec\n"
                 b"# per 100 SCAN commands (not usually needed).\n\n")


def test_bigkeys_on_an_empty_database(server, home):
    r = cli(server.port, home, "--bigkeys")
    assert r.returncode == 0
    assert r.stdout == BIGKEYS_INTRO + (
        b"\n-------- summary -------\n\n"
        b"Sampled 0 keys in the keyspace!\n"
        b"Total key length in bytes is 0 (avg len 0.00)\n\n\n"
        b"0 strings with 0 bytes (00.00% of keys, avg size 0.00)\n"
        b"0 lists with 0 items (00.00% of keys, avg size 0.00)\n"
        b"0 sets with 0 members (00.00% of keys, avg size 0.00)\n"
        b"0 hashs with 0 fields (00.00% of keys, avg size 0.00)\n"
        b"0 zsets with 0 members (00.00% of keys, avg size 0.00)\n"
        b"0 streams with 0 entries (00.00% of keys, avg size 0.00)\n")


def fill_types(c):
    c.execute("SET", "s1", "abc")
    c.execute("SET", "s2", "x" * 10)
    c.execute("RPUSH", "l1", "a", "b")
    c.execute("RPUSH", "l2", *[b"e"] * 7)
    c.execute("SADD", "set", "a", "b", "c")
    c.execute("HSET", "h", "f1", "v", "f2", "v")
    c.execute("ZADD", "z", "1", "a")
    c.execute("XADD", "x", "*", "f", "v")
    c.execute("XADD", "x", "*", "f", "v")


def test_bigkeys_finds_the_biggest_key_of_each_type(server, home):
    fill_types(server.client())
    r = cli(server.port, home, "--bigkeys")
    assert r.returncode == 0, r.stderr
    out = r.stdout.decode()
    summary = out.split("-------- summary -------\n\n", 1)[1]
    assert "Sampled 8 keys in the keyspace!\n" in summary
    assert "Total key length in bytes is 14 (avg len 1.75)\n" in summary
    for line in ['Biggest string found \'"s2"\' has 10 bytes', 'Biggest   list found \'"l2"\' has 7 items',
                 'Biggest    set found \'"set"\' has 3 members', 'Biggest   hash found \'"h"\' has 2 fields',
                 'Biggest   zset found \'"z"\' has 1 members', 'Biggest stream found \'"x"\' has 2 entries',
                 "2 strings with 13 bytes (25.00% of keys, avg size 6.50)",
                 "2 lists with 9 items (25.00% of keys, avg size 4.50)",
                 "1 hashs with 2 fields (12.50% of keys, avg size 2.00)",
                 "1 streams with 2 entries (12.50% of keys, avg size 2.00)"]:
        assert line + "\n" in summary, line
    assert re.search(r"\[\d\d\.\d\d%\] Biggest list   found so far '\"l[12]\"' with \d items\n", out)


def test_memkeys_reports_memory_use(server, home):
    c = server.client()
    c.execute("SET", "small", "x")
    c.execute("SET", "large", "y" * 5000)
    c.execute("RPUSH", "list", *[b"e" * 100] * 50)
    for args in (["--memkeys"], ["--memkeys-samples", "3"]):
        r = cli(server.port, home, *args)
        assert r.returncode == 0, r.stderr
        out = r.stdout.decode()
        big = re.search(r"Biggest string found '\"large\"' has (\d+) bytes\n", out)
        assert big and int(big[1]) >= 5000, out
        assert re.search(r"Biggest   list found '\"list\"' has \d+ bytes\n", out)
        assert re.search(r"2 strings with \d+ bytes \(66\.67% of keys", out)


def test_memkeys_and_bigkeys_on_a_module_type(start_server, home):
    srv = start_server(loadmodule=module_path("datatype"))
    c = srv.client()
    c.execute("dt.push", "small", "x")
    c.execute("dt.push", "big", *["item%04d" % i for i in range(500)])
    r = cli(srv.port, home, "--memkeys")
    assert r.returncode == 0, r.stderr
    big = re.search(r"Biggest dtype-val found '\"big\"' has (\d+) bytes\n", r.stdout.decode())
    # The type's own measure: at least the 500 items' text.
    assert big and int(big[1]) >= 500 * 8, r.stdout
    r = cli(srv.port, home, "--bigkeys")
    assert r.returncode == 0, r.stderr
    assert b"2 dtype-vals with 0 ? (100.00% of keys, avg size 0.00)\n" in r.stdout


def test_memkeys_samples_argument(home):
    # Stands in for a server whose keys are all of a module type: no size command of their own.
    def handler(conn, s):
        while True:
            req = conn.read_request()
            if req is None:
                return
            s.requests.append(req)
            cmd = req[0].upper()
            if cmd == b"DBSIZE":
                conn.send(b":1\r\n")
            elif cmd == b"SCAN":
                conn.send(b"*2\r\n$1\r\n0\r\n*1\r\n$1\r\nm\r\n")
            elif cmd == b"TYPE":
                conn.send(b"+mymodule\r\n")
            else:
                conn.send(b":77\r\n")
    for args, usage in [(["--memkeys"], [b"MEMORY", b"USAGE", b"m"]),
                        (["--memkeys-samples", "5"], [b"MEMORY", b"USAGE", b"m", b"SAMPLES", b"5"]),
                        (["--memkeys-samples", "0"], [b"MEMORY", b"USAGE", b"m"])]:
        with FakeServer(handler) as s:
            r = cli(s.port, home, *args)
        assert r.returncode == 0
        assert usage in s.requests, s.requests
        assert b"Biggest mymodule found '\"m\"' has 77 bytes\n" in r.stdout
    with FakeServer(handler) as s:
        r = cli(s.port, home, "--bigkeys")
    assert not any(req[0] == b"MEMORY" for req in s.requests)
    assert b"1 mymodules with 0 ? (100.00% of keys, avg size 0.00)\n" in r.stdout


def test_hotkeys_needs_an_lfu_policy(server, home):
    server.client().execute("SET", "k", "v")
    r = cli(server.port, home, "--hotkeys")
    assert r.returncode == 1
    assert r.stderr.startswith(b"Error: ") and b"LFU" in r.stderr


def test_hotkeys_lists_the_hottest_first(server, home):
    c = server.client()
    c.execute("CONFIG", "SET", "maxmemory-policy", "allkeys-lfu")
    for i in range(20):
        c.execute("SET", "key%02d" % i, "v")
    # Touch each key i times: counters grow with i (logarithmically, but at these counts
    # each access still raises them).
    for i in range(20):
        for _ in range(i):
            c.execute("GET", "key%02d" % i)
    freqs = {i: c.execute("OBJECT", "FREQ", "key%02d" % i) for i in range(20)}
    r = cli(server.port, home, "--hotkeys")
    assert r.returncode == 0, r.stderr
    summary = r.stdout.split(b"-------- summary -------\n\n", 1)[1]
    lines = summary.split(b"\n")
    assert lines[0] == b"Sampled 20 keys in the keyspace!"
    listed = [re.match(rb"^hot key found with counter: (\d+)\tkeyname: \"(key\d\d)\"$", l) for l in lines[1:-1]]
    assert all(listed) and 1 <= len(listed) <= 16
    counters = [int(m[1]) for m in listed]
    assert counters == sorted(counters, reverse=True)
    assert counters[0] == max(freqs.values())
    for m in listed:
        assert freqs[int(m[2][3:])] == int(m[1])


# ---- Pipe --------------------------------------------------------------------------------

def resp(*args):
    out = b"*%d\r\n" % len(args)
    for a in args:
        a = a if isinstance(a, bytes) else str(a).encode()
        out += b"$%d\r\n%s\r\n" % (len(a), a)
    return out


def test_pipe_empty_input(server, home):
    r = cli(server.port, home, "--pipe", input=b"")
    assert (r.returncode, r.stdout) == (0, b"All data transferred. Waiting for the last reply...\n"
                                           b"Last reply received from server.\n"
                                           b"errors: 0, replies: 0\n")


def test_pipe_counts_errors(server, home):
    data = resp("SET", "a", "1") + resp("INCR", "nosuch", "extra") + resp("INCR", "a")
    r = cli(server.port, home, "--pipe", input=data)
    assert r.returncode == 1
    assert r.stdout.endswith(b"Last reply received from server.\nerrors: 1, replies: 3\n")
    assert r.stderr == b"ERR wrong number of arguments for 'incr' command\n"
    assert server.client().execute("GET", "a") == b"2"


def test_pipe_large_input(start_server, home):
    srv = start_server(server_threads=4, min_clients_per_thread=1)
    n = 100000
    data = b"".join(resp("SET", "key:%d" % i, "value-%d" % i) for i in range(n))
    r = run_cli(["-p", str(srv.port), "--pipe"], home, input=data, timeout=120)
    assert r.returncode == 0, r.stderr
    assert r.stdout.endswith(b"errors: 0, replies: %d\n" % n)
    c = srv.client()
    assert c.execute("DBSIZE") == n
    assert c.execute("GET", "key:%d" % (n - 1)) == b"value-%d" % (n - 1)


def test_pipe_inline_input_without_a_final_newline(server, home):
    r = cli(server.port, home, "--pipe", input=b"SET k v\r\nAPPEND k w")
    assert r.returncode == 0
    assert r.stdout.endswith(b"errors: 0, replies: 2\n")
    assert server.client().execute("GET", "k") == b"vw"


def test_pipe_timeout_when_the_last_reply_never_comes(home):
    # Stands in for a server that stops answering: every command but ECHO gets its reply.
    def handler(conn, s):
        while True:
            while not conn.buf.startswith(b"*"):  # the blank line before the ECHO
                if conn.buf.startswith(b"\r\n"):
                    conn.buf = conn.buf[2:]
                else:
                    conn._fill()
            req = conn.read_request()
            if req is None:
                return
            s.requests.append(req)
            if req[0] != b"ECHO":
                conn.send(b"+OK\r\n")
    with FakeServer(handler) as s:
        start = time.monotonic()
        r = cli(s.port, home, "--pipe", "--pipe-timeout", "1", input=resp("SET", "a", "b"))
        elapsed = time.monotonic() - start
    assert r.returncode == 1
    assert r.stderr == b"No replies for 1 seconds: exiting.\n"
    assert r.stdout.endswith(b"errors: 1, replies: 1\n")
    assert 1 <= elapsed
    echo = [req for req in s.requests if req[0] == b"ECHO"]
    assert len(echo) == 1 and len(echo[0][1]) == 20


# ---- Snapshot download and replica output (a stand-in master plays what a real one cannot) --

MARK = b"0123456789abcdefghij0123456789ABCDEFGHIJ"


def sync_master(lines, payload, chunks=1, after=None):
    """Stands in for a master answering SYNC: REPLCONF gets +OK; after the inline SYNC it
    sends `lines` (keep-alives, the bulk-length line or an error) and the payload in `chunks`
    pieces; `after(conn, s)` plays the replication stream."""
    def handler(conn, s):
        while True:
            while b"\r\n" not in conn.buf:
                conn._fill()
            if conn.buf.startswith(b"SYNC\r\n"):
                break
            s.requests.append(conn.read_request())
            conn.send(b"+OK\r\n")
        conn.buf = conn.buf[len(b"SYNC\r\n"):]
        s.requests.append([b"SYNC"])
        conn.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        for l in lines:
            conn.send(l)
        step = max(1, -(-len(payload) // chunks))
        for i in range(0, len(payload), step):
            conn.send(payload[i:i + step])
            time.sleep(0.02)  # apart, so the client reads the pieces separately
        if after:
            after(conn, s)
        else:
            conn.read_request()  # the client closes
    return handler


def test_qdb_length_prefixed_payload(home, tmp_path):
    payload = bytes(range(256)) * 40
    target = tmp_path / "dump.qdb"
    target.write_bytes(b"old" * 10000)  # a larger existing file keeps exactly the payload
    with FakeServer(sync_master([b"\n", b"\n", b"$%d\r\n" % len(payload)], payload, chunks=3)) as s:
        r = run_cli(["-p", str(s.port), "--qdb", str(target)], home)
    assert r.returncode == 0, r.stderr
    assert target.read_bytes() == payload
    assert r.stderr == (b"sending REPLCONF capa eof\nsending REPLCONF qdb-only 1\n"
                        b"SYNC sent to master, writing %d bytes to '%s'\n"
                        b"Transfer finished with success.\n" % (len(payload), str(target).encode()))
    assert s.requests[:3] == [[b"REPLCONF", b"capa", b"eof"], [b"REPLCONF", b"qdb-only", b"1"], [b"SYNC"]]


@pytest.mark.parametrize("chunks", [1, 7])
def test_qdb_end_marked_payload(home, tmp_path, chunks):
    payload = b"QDB-payload-" * 500
    target = tmp_path / "dump.qdb"
    with FakeServer(sync_master([b"$EOF:" + MARK + b"\r\n"], payload + MARK, chunks=chunks)) as s:
        r = run_cli(["-p", str(s.port), "--qdb", str(target)], home)
    assert r.returncode == 0, r.stderr
    assert target.read_bytes() == payload
    assert r.stderr.endswith(b"SYNC sent to master, writing bytes of bulk transfer until EOF marker to '%s'\n"
                             b"Transfer finished with success after %d bytes\n"
                             % (str(target).encode(), len(payload) + 40))


def test_qdb_to_standard_output(home):
    payload = b"\x00QDB\xff" * 100
    with FakeServer(sync_master([b"$%d\r\n" % len(payload)], payload)) as s:
        r = run_cli(["-p", str(s.port), "--qdb", "-"], home)
    assert (r.returncode, r.stdout) == (0, payload)
    with FakeServer(sync_master([b"$EOF:" + MARK + b"\r\n"], payload + MARK, chunks=4)) as s:
        r = run_cli(["-p", str(s.port), "--qdb", "-"], home)
    # The mark itself is part of what was read; standard output cannot be cut back.
    assert (r.returncode, r.stdout) == (0, payload + MARK)


@pytest.mark.parametrize("lines,err", [
    ([b"\n", b"-ERR replication refused\r\n"], b"SYNC with master failed: -ERR replication refused\r\n"),
    ([b"$" + b"9" * 5000 + b"\r\n"], b"Error reading bulk length while SYNCing\n"),
    ([], b"Error reading bulk length while SYNCing\n"),
])
def test_qdb_failures(home, tmp_path, lines, err):
    with FakeServer(sync_master(lines, b"", after=lambda conn, s: None)) as s:
        r = run_cli(["-p", str(s.port), "--qdb", str(tmp_path / "x.qdb")], home)
    assert r.returncode == 1
    assert r.stderr.endswith(err), r.stderr


def test_qdb_short_payload_is_an_error(home, tmp_path):
    with FakeServer(sync_master([b"$100\r\n"], b"only this", after=lambda conn, s: None)) as s:
        r = run_cli(["-p", str(s.port), "--qdb", str(tmp_path / "x.qdb")], home)
    assert r.returncode == 1
    assert r.stderr.endswith(b"I/O Error reading QDB payload from socket\n")


def test_qdb_unwritable_target(home, tmp_path):
    with FakeServer(sync_master([b"$3\r\n"], b"abc")) as s:
        r = run_cli(["-p", str(s.port), "--qdb", str(tmp_path / "no" / "dir.qdb")], home)
    assert r.returncode == 1
    assert r.stderr.endswith(b"Error opening '%s': No such file or directory\n" % str(tmp_path / "no" / "dir.qdb").encode())


def stream_after_ack(conn, s):
    req = conn.read_request()
    s.requests.append(req)
    conn.send(resp("SELECT", "0") + resp("SET", "k", "v w"))  # then the master goes away


def test_replica_prints_the_stream(home):
    with FakeServer(sync_master([b"\n", b"$EOF:" + MARK + b"\r\n"], b"x" * 3000 + MARK, chunks=3,
                                after=stream_after_ack)) as s:
        r = run_cli(["-p", str(s.port), "--replica"], home, timeout=30)
    assert r.stdout == b'"SELECT","0"\n"SET","k","v w"\n'
    assert r.returncode == 1  # the stream was lost
    assert r.stderr.startswith(b"sending REPLCONF capa eof\n"
                               b"SYNC with master, discarding bytes of bulk transfer until EOF marker...\n"
                               b"SYNC done after 3040 bytes. Logging commands from master.\n"
                               b"sending REPLCONF ACK 0\n")
    assert [b"REPLCONF", b"ACK", b"0"] in s.requests


def test_replica_with_a_length_prefixed_payload(home):
    def after(conn, s):
        conn.send(resp("PING"))
    with FakeServer(sync_master([b"$5\r\n"], b"12345", after=after)) as s:
        r = run_cli(["-p", str(s.port), "--replica"], home, timeout=30)
    assert r.stdout == b'"PING"\n'
    assert b"SYNC with master, discarding 5 bytes of bulk transfer...\nSYNC done. Logging commands from master.\n" \
        in r.stderr
    assert [b"REPLCONF", b"ACK", b"0"] not in s.requests


# The same modes against a real master, by disk and by socket.
REAL_TRANSFERS = {
    "disk": {},
    "socket": {"repl_diskless_sync": True, "repl_diskless_sync_delay": 0},
}


@pytest.mark.parametrize("transfer", sorted(REAL_TRANSFERS))
def test_qdb_download_from_a_real_master(start_server, home, tmp_path, transfer):
    master = start_server(save="", **REAL_TRANSFERS[transfer])
    c = master.client()
    for i in range(100):
        c.execute("SET", "k%d" % i, "v" * 100)
    target = tmp_path / "dump.qdb"
    r = run_cli(["-p", str(master.port), "--qdb", str(target)], home, timeout=60)
    assert r.returncode == 0, r.stderr
    if transfer == "disk":
        assert re.search(rb"SYNC sent to master, writing \d+ bytes to ", r.stderr)
        assert r.stderr.endswith(b"Transfer finished with success.\n")
    else:
        assert b"writing bytes of bulk transfer until EOF marker" in r.stderr
        assert b"Transfer finished with success after" in r.stderr
    checker = tmp_path / "tamzo-check-qdb"
    checker.symlink_to(server_binary())
    assert subprocess.run([str(checker), str(target)], capture_output=True).returncode == 0
    if transfer == "disk":
        # qdb-only: the master closes the link once the file is sent.
        wait_for(lambda: "as QDB transfer is complete" in master.log(), what="the snapshot-only close")


@pytest.mark.parametrize("transfer", sorted(REAL_TRANSFERS))
def test_replica_mode_prints_a_real_masters_stream(start_server, home, transfer):
    master = start_server(save="", **REAL_TRANSFERS[transfer])
    c = master.client()
    c.execute("SET", "before", "1")
    run = Running(master.port, home, "--replica")
    try:
        wait_for(lambda: "Synchronization with replica" in master.log(), what="the synchronisation",
                 timeout=20 * TIME_SCALE)
        c.execute("SET", "after", "a b")
        run.read_until(lambda out: b'"SET","after","a b"' in out, "the streamed SET")
    finally:
        run.stop()


# ---- Eval and the script debugger, against a real server ----

def test_eval_splits_keys_and_arguments(start_server, home, tmp_path):
    srv = start_server()
    script = tmp_path / "s.lua"
    script.write_bytes(b"local t = {#KEYS, #ARGV}\n"
                       b"for _, v in ipairs(KEYS) do t[#t + 1] = v end\n"
                       b"for _, v in ipairs(ARGV) do t[#t + 1] = v end\n"
                       b"return t\n")
    # The script sees keys before its arguments; a second comma is an argument.
    cases = [(["k1", "k2", ",", "a1", "a2"], b"2\n2\nk1\nk2\na1\na2\n"),
             (["k1", "k2"], b"2\n0\nk1\nk2\n"),
             ([",", "a1"], b"0\n1\na1\n"),
             (["k1", ",", "a1", ",", "a2"], b"1\n3\nk1\na1\n,\na2\n"),
             ([], b"0\n0\n")]
    for words, out in cases:
        r = run_cli(["-p", str(srv.port), "--eval", str(script), *words], home)
        assert (r.returncode, r.stdout) == (0, out), words
    script.write_bytes(b"return quarv.call('incr', KEYS[1])\n")
    r = run_cli(["-p", str(srv.port), "-r", "3", "--eval", str(script), "n"], home)
    assert r.stdout == b"1\n2\n3\n"


def test_eval_unreadable_file(start_server, home, tmp_path):
    srv = start_server()
    r = run_cli(["-p", str(srv.port), "--eval", str(tmp_path / "none.lua")], home)
    assert (r.returncode, r.stderr) == (1, b"Can't open file '%s': No such file or directory\n"
                                        % str(tmp_path / "none.lua").encode())
    assert srv.client().execute("INFO", "commandstats").find(b"cmdstat_eval") == -1


BANNER = (b"Lua debugging session started, please use:\nquit    -- End the session.\n"
          b"restart -- Restart the script in debug mode again.\nhelp    -- Show Lua script debugging commands.\n\n")


def command_calls(c, name):
    """How many times the server ran the command name."""
    m = re.search(rb"cmdstat_%s:calls=(\d+)" % name.encode(), c.execute("INFO", "commandstats"))
    return int(m[1]) if m else 0


def test_ldb_session(start_server, home, tmp_path, running):
    srv = start_server()
    script = tmp_path / "s.lua"
    script.write_bytes(b"local n = 42\nreturn n\n")
    p = running(srv.port, home, "--ldb", "--eval", str(script), "k", ",", "a", stdin=subprocess.PIPE)
    p.read_until(lambda o: b"Stopped at 1" in o, "the first stop")
    assert p.out.startswith(BANNER)
    # "e" and the rest of the line reach the debugger as two words, quotes and spaces kept.
    p.proc.stdin.write(b"e quarv.call('set', KEYS[1], 'a b')\np KEYS\np ARGV\nhelp\n")
    p.proc.stdin.flush()
    p.read_until(lambda o: b"next line of code." in o, "the help")
    for line in (b'<retval> {["ok"]="OK"}', b'<value> {"k"}', b'<value> {"a"}',
                 b"Quarv Lua debugger help:"):
        assert line in p.out, line
    # The script is changed on disk: "restart" reads it again.
    script.write_bytes(b"return 43\n")
    p.proc.stdin.write(b"restart\n")
    p.proc.stdin.flush()
    p.read_until(lambda o: o.count(b"Stopped at 1") >= 2, "the second run")
    p.proc.stdin.write(b"c\n")
    p.proc.stdin.flush()
    status, out, _ = p.finish()
    assert status == 0
    assert out.count(BANNER) == 2
    assert out.endswith(b"(integer) 43\n\n(Lua debugging session ended -- dataset changes rolled back)\n\n")
    c = srv.client()
    assert c.execute("GET", "k") is None
    assert (command_calls(c, "script"), command_calls(c, "eval")) == (2, 2)


def test_ldb_sync_mode_and_a_session_that_cannot_start(start_server, home, tmp_path):
    srv = start_server()
    c = srv.client()
    script = tmp_path / "s.lua"
    script.write_bytes(b"quarv.call('set', 'k', 'v')\nreturn 1\n")
    r = run_cli(["-p", str(srv.port), "--ldb-sync-mode", "--eval", str(script)], home, input=b"c\n")
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith(BANNER)
    assert r.stdout.endswith(b"(integer) 1\n\n(Lua debugging session ended)\n\n")
    assert c.execute("GET", "k") == b"v"

    script.write_bytes(b"syntax error(\n")
    r = run_cli(["-p", str(srv.port), "--ldb-sync-mode", "--eval", str(script)], home)
    assert r.returncode == 1
    assert r.stdout.startswith(BANNER)
    assert b"Eval debugging session can't start:\n" in r.stdout
    assert re.search(rb"ERR Error compiling script \(new function\): user_script:1: .*\n$", r.stdout), r.stdout
    assert command_calls(c, "script") == 2
