"""The append-only file seen from outside: what each write leaves in the file, that a restart
replays it to the same data, how a damaged file is repaired or refused, DEBUG LOADAOF, files
that start with a snapshot, switching the file off at run time, refused writes after a failed
write, and that no acknowledged write is lost to a kill -9 under appendfsync always."""

import os
import random
import resource
import signal
import subprocess
import threading
import time

import pytest

from conftest import TIME_SCALE, free_port, persistence, server_binary, TamzoServer, wait_for
from qspclient import ConnectionClosedError, ReplyError, Status

AOF = "appendonly.aof"
WAIT = 30.0 * TIME_SCALE
KILL_CYCLES = int(os.environ.get("TAMZO_AOF_KILL_CYCLES", "3"))


def parse_aof(data):
    """The commands of an append-only file, each a list of its arguments (bytes). Raises
    ValueError on anything but whole multibulk commands."""
    commands, pos = [], 0
    while pos < len(data):
        if data[pos:pos + 1] != b"*":
            raise ValueError("no command at offset %d" % pos)
        end = data.index(b"\r\n", pos)
        argc, pos = int(data[pos + 1:end]), end + 2
        args = []
        for _ in range(argc):
            if data[pos:pos + 1] != b"$":
                raise ValueError("no bulk at offset %d" % pos)
            end = data.index(b"\r\n", pos)
            length, pos = int(data[pos + 1:end]), end + 2
            if data[pos + length:pos + length + 2] != b"\r\n":
                raise ValueError("bulk cut at offset %d" % pos)
            args.append(data[pos:pos + length])
            pos += length + 2
        commands.append(args)
    return commands


def encode(*commands):
    """The multibulk form of commands given as tuples of str or bytes."""
    out = b""
    for command in commands:
        out += b"*%d\r\n" % len(command)
        for arg in command:
            arg = arg.encode() if isinstance(arg, str) else arg
            out += b"$%d\r\n%s\r\n" % (len(arg), arg)
    return out


def aof_path(srv):
    return os.path.join(srv.directives["dir"], AOF)


def read_aof(srv):
    with open(aof_path(srv), "rb") as f:
        return f.read()


def run_server(directory, *args):
    """Runs a server over directory that is expected to stop at start-up: (status, log)."""
    logfile = os.path.join(directory, "start.log")
    res = subprocess.run([server_binary(), "--port", str(free_port()), "--bind", "127.0.0.1", "--dir", directory,
                          "--logfile", logfile, "--save", "", "--appendonly", "yes", *args],
                         capture_output=True, timeout=WAIT * 2, stdin=subprocess.DEVNULL)
    with open(logfile) as f:
        return res.returncode, f.read()


@pytest.fixture
def aof_server(start_server):
    # "always": the file holds a write before its reply leaves, so a test reads it at once.
    return start_server(appendonly=True, appendfsync="always", save="")


def now_ms():
    return int(time.time() * 1000)


# (setup commands, the command, what it leaves in the file). An int in an expected form is a
# relative time in ms: the logged value must be that far from the moment of the command.
FORMS = [
    ([], ("SET", "k", "v"), [["SET", "k", "v"]]),
    ([], ("SET", "k", "v", "EX", "10"), [["SET", "k", "v", "PXAT", 10000]]),
    ([], ("SET", "k", "v", "PX", "1500"), [["SET", "k", "v", "PXAT", 1500]]),
    ([], ("SETEX", "k", "10", "v"), [["SET", "k", "v", "PXAT", 10000]]),
    ([("SET", "k", "old")], ("SET", "k", "v", "XX"), [["SET", "k", "v", "XX"]]),
    ([], ("SET", "k", "v", "NX"), [["SET", "k", "v", "NX"]]),
    ([("SET", "k", "v")], ("EXPIRE", "k", "100"), [["PEXPIREAT", "k", 100000]]),
    ([("SET", "k", "v")], ("PEXPIRE", "k", "100"), [["PEXPIREAT", "k", 100]]),
    ([("SET", "k", "v")], ("EXPIREAT", "k", "4000000000"), [["PEXPIREAT", "k", "4000000000000"]]),
    ([("SET", "k", "v")], ("PEXPIREAT", "k", "4000000000000"), [["PEXPIREAT", "k", "4000000000000"]]),
    ([("SET", "k", "v", "EX", "9")], ("GETEX", "k", "PERSIST"), [["PERSIST", "k"]]),
    ([], ("INCRBYFLOAT", "k", "1.5"), [["SET", "k", "1.5", "KEEPTTL"]]),
    ([("SET", "k", "v")], ("GETDEL", "k"), [["DEL", "k"]]),
    ([], ("LPUSH", "l", "a", "b"), [["LPUSH", "l", "a", "b"]]),
    ([("RPUSH", "l", "a", "b")], ("BLPOP", "l", "0"), [["LPOP", "l"]]),
    ([("SADD", "s", "a")], ("SPOP", "s"), [["SREM", "s", "a"]]),
    ([], ("ZADD", "z", "1", "a"), [["ZADD", "z", "1", "a"]]),
    ([("ZADD", "z", "1", "a")], ("BZPOPMAX", "z", "0"), [["ZPOPMAX", "z"]]),
    ([("HSET", "h", "f", "1")], ("HINCRBYFLOAT", "h", "f", "1.5"), [["HSET", "h", "f", "2.5"]]),
    ([("HSET", "h", "f", "1")], ("EXPIREMEMBER", "h", "f", "5"), [["PEXPIREMEMBERAT", "h", "f", 5000]]),
    ([("HSET", "h", "f", "1")], ("EXPIREMEMBER", "h", "f", "5", "s"), [["PEXPIREMEMBERAT", "h", "f", 5000]]),
    ([("HSET", "h", "f", "1")], ("EXPIREMEMBER", "h", "f", "5", "ms"), [["PEXPIREMEMBERAT", "h", "f", 5]]),
    ([("HSET", "h", "f", "1")], ("EXPIREMEMBERAT", "h", "f", "4000000000"),
     [["PEXPIREMEMBERAT", "h", "f", "4000000000000"]]),
    ([("HSET", "h", "f", "1")], ("PEXPIREMEMBERAT", "h", "f", "4000000000000"),
     [["PEXPIREMEMBERAT", "h", "f", "4000000000000"]]),
    ([], ("XADD", "x", "1-1", "f", "v"), [["XADD", "x", "1-1", "f", "v"]]),
    ([], ("PFADD", "p", "a"), [["PFADD", "p", "a"]]),
    ([], ("SETBIT", "b", "3", "1"), [["SETBIT", "b", "3", "1"]]),
    ([], ("GEOADD", "g", "13.36", "38.11", "m"), [["zadd", "g", "3479099943497504", "m"]]),
    ([], ("MSET", "a", "1", "b", "2"), [["MSET", "a", "1", "b", "2"]]),
]


@pytest.mark.parametrize("setup,command,expected", FORMS, ids=[" ".join(f[1]) for f in FORMS])
def test_each_write_lands_in_the_file_in_its_logged_form(aof_server, setup, command, expected):
    c = aof_server.client()
    c.execute("SET", "first", "write")  # the file's SELECT comes before it
    for s in setup:
        c.execute(*s)
    before = len(read_aof(aof_server))
    started = now_ms()
    c.execute(*command)
    ended = now_ms()
    logged = parse_aof(read_aof(aof_server)[before:])
    assert len(logged) == len(expected), logged
    for got, want in zip(logged, expected):
        assert len(got) == len(want), got
        for g, w in zip(got, want):
            if isinstance(w, int):
                assert started + w <= int(g) <= ended + w, got
            else:
                assert g == w.encode(), got


def test_a_database_change_is_logged_once_before_its_first_command(aof_server):
    c = aof_server.client()
    c.execute("SET", "k0", "v")
    c.execute("SELECT", "3")
    c.execute("SET", "a", "1")
    c.execute("SET", "b", "2")
    c.execute("MULTI")
    c.execute("INCR", "n")
    c.execute("EXEC")
    assert parse_aof(read_aof(aof_server)) == [
        [b"SELECT", b"0"], [b"SET", b"k0", b"v"], [b"SELECT", b"3"], [b"SET", b"a", b"1"], [b"SET", b"b", b"2"],
        [b"MULTI"], [b"INCR", b"n"], [b"EXEC"]]


def fill_mixed(c):
    c.execute("SET", "s", "v")
    c.execute("SET", "t", "v", "EX", "1000")
    c.execute("INCRBYFLOAT", "f", "2.5")
    c.execute("RPUSH", "l", *[str(i) for i in range(300)])
    c.execute("LPOP", "l")
    c.execute("SADD", "set", "a", "b", "c", "1", "2")
    c.execute("SPOP", "set")
    c.execute("ZADD", "z", "1", "a", "2.5", "b")
    c.execute("ZINCRBY", "z", "3", "a")
    c.execute("HSET", "h", "f1", "1", "f2", "2")
    c.execute("EXPIREMEMBER", "h", "f1", "1000")
    c.execute("XADD", "x", "*", "f", "v")
    c.execute("XGROUP", "CREATE", "x", "g", "0")
    c.execute("XREADGROUP", "GROUP", "g", "c1", "STREAMS", "x", ">")
    c.execute("PFADD", "hll", "a", "b", "c")
    c.execute("SETBIT", "bits", "100", "1")
    c.execute("GEOADD", "geo", "13.36", "38.11", "m")
    c.execute("SELECT", "5")
    c.execute("SET", "other", "db")
    c.execute("MULTI")
    c.execute("INCR", "counter")
    c.execute("LPUSH", "l5", "x")
    c.execute("EXEC")
    c.execute("DEL", "other")
    c.execute("SELECT", "0")


def test_a_restart_replays_the_file_to_the_same_data(start_server, aof_server):
    c = aof_server.client()
    fill_mixed(c)
    digest = c.execute("DEBUG", "DIGEST")
    aof_server.stop()
    again = start_server(dir=aof_server.directives["dir"], appendonly=True, save="")
    c2 = again.client()
    assert c2.execute("DEBUG", "DIGEST") == digest
    assert "DB loaded from append only file" in again.log()
    assert 0 < c2.execute("TTL", "t") <= 1000
    info = persistence(c2)
    assert info["aof_enabled"] == "1"
    assert int(info["aof_current_size"]) == int(info["aof_base_size"]) == len(read_aof(again))


def test_debug_loadaof_replaces_the_data_with_the_file(aof_server):
    c = aof_server.client()
    fill_mixed(c)
    digest = c.execute("DEBUG", "DIGEST")
    assert c.execute("DEBUG", "LOADAOF") == Status("OK")
    assert c.execute("DEBUG", "DIGEST") == digest
    # What the file says wins over what memory held.
    with open(aof_path(aof_server), "ab") as f:
        f.write(encode(("SELECT", "0"), ("SET", "added", "by hand")))
    assert c.execute("DEBUG", "LOADAOF") == Status("OK")
    assert c.execute("GET", "added") == b"by hand"
    assert "Append Only File loaded by DEBUG LOADAOF" in aof_server.log()


def test_an_empty_file_starts_empty_and_debug_loadaof_accepts_it(start_server, tmp_path):
    open(tmp_path / AOF, "wb").close()
    srv = start_server(dir=str(tmp_path), appendonly=True, save="")
    c = srv.client()
    assert c.execute("DBSIZE") == 0
    c.execute("SET", "k", "v")
    with open(tmp_path / AOF, "wb"):
        pass
    assert c.execute("DEBUG", "LOADAOF") == Status("OK")
    assert c.execute("DBSIZE") == 0


def write_file(directory, data):
    with open(os.path.join(directory, AOF), "wb") as f:
        f.write(data)


def test_a_cut_tail_is_truncated_to_the_last_whole_command_and_loaded(start_server, tmp_path):
    whole = encode(("SELECT", "0"), ("SET", "a", "1"), ("SET", "b", "2"))
    write_file(str(tmp_path), whole + encode(("SET", "c", "3"))[:-5])
    srv = start_server(dir=str(tmp_path), appendonly=True, save="")
    c = srv.client()
    assert c.execute("MGET", "a", "b", "c") == [b"1", b"2", None]
    log = srv.log()
    assert "!!! Warning: short read while loading the AOF file !!!" in log
    assert "!!! Truncating the AOF at offset %d !!!" % len(whole) in log
    assert "AOF loaded anyway because aof-load-truncated is enabled" in log
    assert read_aof(srv) == whole
    # The file goes on from the cut: later writes follow whole commands.
    c.execute("SET", "d", "4")
    assert parse_aof(read_aof(srv))[-1] == [b"SET", b"d", b"4"]


def test_an_unfinished_transaction_is_cut_back_to_before_multi(start_server, tmp_path):
    whole = encode(("SELECT", "0"), ("SET", "a", "1"))
    write_file(str(tmp_path), whole + encode(("MULTI",), ("SET", "b", "2"), ("SET", "c", "3")))
    srv = start_server(dir=str(tmp_path), appendonly=True, save="")
    c = srv.client()
    assert c.execute("MGET", "a", "b", "c") == [b"1", None, None]
    assert "Revert incomplete MULTI/EXEC transaction in AOF file" in srv.log()
    assert read_aof(srv) == whole


BAD_FILES = [
    ("cut tail without truncation", encode(("SET", "a", "1")) + b"*3\r\n$3\r\nSET\r\n$1\r\nb", ["--aof-load-truncated", "no"],
     "Unexpected end of file reading the append only file. You can: 1) Make a backup of your AOF file, then use "
     "./tamzo-check-aof --fix <filename>. 2) Alternatively you can set the 'aof-load-truncated' configuration "
     "option to yes and restart the server."),
    ("status line for a command", encode(("SET", "a", "1")) + b"+OK\r\n", [],
     "Bad file format reading the append only file: make a backup of your AOF file, then use "
     "./tamzo-check-aof --fix <filename>"),
    ("unknown command", encode(("SET", "a", "1"), ("NOSUCHCMD", "x")), [],
     "Unknown command 'NOSUCHCMD' reading the append only file"),
]


@pytest.mark.parametrize("name,data,args,message", BAD_FILES, ids=[b[0] for b in BAD_FILES])
def test_a_damaged_file_stops_the_start_with_its_reason(tmp_path, name, data, args, message):
    write_file(str(tmp_path), data)
    status, log = run_server(str(tmp_path), *args)
    assert status == 1, log
    assert message in log
    with open(tmp_path / AOF, "rb") as f:
        assert f.read() == data  # refused, never repaired


def snapshot_preamble(start_server, fill):
    """The bytes of a snapshot file written by SAVE after fill(client)."""
    srv = start_server(save="")
    c = srv.client()
    fill(c)
    assert c.execute("SAVE") == Status("OK")
    with open(os.path.join(srv.directives["dir"], "dump.qdb"), "rb") as f:
        return f.read()


def test_a_file_with_a_snapshot_preamble_loads_both_parts(start_server, tmp_path):
    preamble = snapshot_preamble(start_server, lambda c: c.execute("RPUSH", "l", "a", "b"))
    write_file(str(tmp_path), preamble + encode(("SELECT", "0"), ("RPUSH", "l", "c"), ("SET", "k", "v")))
    srv = start_server(dir=str(tmp_path), appendonly=True, save="")
    c = srv.client()
    assert c.execute("LRANGE", "l", "0", "-1") == [b"a", b"b", b"c"]
    assert c.execute("GET", "k") == b"v"
    log = srv.log()
    assert "Reading QDB preamble from AOF file..." in log
    assert "Reading the remaining AOF tail..." in log


def test_a_cut_first_tail_command_keeps_the_preamble(start_server, tmp_path):
    preamble = snapshot_preamble(start_server, lambda c: c.execute("SET", "base", "kept"))
    write_file(str(tmp_path), preamble + encode(("SELECT", "0"))[:-3])
    srv = start_server(dir=str(tmp_path), appendonly=True, save="")
    assert srv.client().execute("GET", "base") == b"kept"
    assert "!!! Truncating the AOF at offset %d !!!" % len(preamble) in srv.log()
    assert read_aof(srv) == preamble
    srv.stop()
    again = start_server(dir=str(tmp_path), appendonly=True, save="")
    assert again.client().execute("GET", "base") == b"kept"


UNREADABLE_PREAMBLE = ("The QDB preamble of the AOF file %s is damaged or cut short; the file was left as it is. "
                       "Make a backup of it, then check it with ./tamzo-check-aof %s" % (AOF, AOF))


def flipped_byte(preamble):
    broken = bytearray(preamble)
    broken[len(broken) // 2] ^= 0xFF
    return bytes(broken)


@pytest.mark.parametrize("damage", [
    pytest.param(flipped_byte, id="flipped-byte"),
    pytest.param(lambda preamble: b"QUARV0010" + preamble[9:], id="unknown-version"),
])
def test_a_corrupt_preamble_stops_the_start(start_server, tmp_path, damage):
    preamble = snapshot_preamble(start_server, lambda c: c.execute("SET", "base", "v"))
    data = damage(preamble) + encode(("SET", "k", "v"))
    write_file(str(tmp_path), data)
    status, log = run_server(str(tmp_path))
    assert status == 1, log
    assert "Reading QDB preamble from AOF file..." in log
    assert UNREADABLE_PREAMBLE in log
    with open(tmp_path / AOF, "rb") as f:
        assert f.read() == data


# Where a crash or a copy in the middle of a rewrite's install may cut a preambled file.
PREAMBLE_CUTS = [
    pytest.param(lambda n: 7, id="in-the-header"),
    pytest.param(lambda n: 9, id="after-the-header"),
    pytest.param(lambda n: n // 2, id="in-the-keys"),
    pytest.param(lambda n: n - 8, id="before-the-checksum"),
    pytest.param(lambda n: n - 1, id="in-the-checksum"),
]


@pytest.mark.parametrize("cut", PREAMBLE_CUTS)
def test_a_cut_preamble_stops_the_start_and_leaves_the_file_as_it_is(start_server, tmp_path, cut):
    preamble = snapshot_preamble(start_server, lambda c: c.execute("RPUSH", "l", *["item%d" % i for i in range(50)]))
    data = preamble[:cut(len(preamble))]
    write_file(str(tmp_path), data)
    # Truncation is on (the default), and still never reaches into the snapshot.
    status, log = run_server(str(tmp_path))
    assert status == 1, log
    assert UNREADABLE_PREAMBLE in log
    assert "Truncating the AOF" not in log
    assert "AOF loaded anyway" not in log
    assert "resuming operation" not in log
    with open(tmp_path / AOF, "rb") as f:
        assert f.read() == data


def test_switching_the_file_off_at_run_time_stops_writing_it(aof_server):
    c = aof_server.client()
    c.execute("SET", "a", "1")
    size = len(read_aof(aof_server))
    assert c.execute("CONFIG", "SET", "appendonly", "no") == Status("OK")
    c.execute("SET", "b", "2")
    c.execute("SET", "c", "3")
    assert persistence(c)["aof_enabled"] == "0"
    assert len(read_aof(aof_server)) == size
    assert "aof_current_size" not in persistence(c)


def test_switching_the_file_on_at_run_time_logs_later_writes(start_server):
    srv = start_server(save="")
    c = srv.client()
    c.execute("SET", "before", "1")
    assert c.execute("CONFIG", "SET", "appendonly", "yes") == Status("OK")
    wait_for(lambda: persistence(c)["aof_rewrite_in_progress"] == "0" and persistence(c)["aof_enabled"] == "1",
             what="the first rewrite")
    c.execute("SET", "after", "2")
    wait_for(lambda: os.path.exists(aof_path(srv)) and b"after" in read_aof(srv), what="the write in the file")
    # Logged by the file itself, not by another rewrite of a file still waiting for its first.
    assert srv.log().count("Background append only file rewriting started") == 1
    digest = c.execute("DEBUG", "DIGEST")
    assert c.execute("DEBUG", "LOADAOF") == Status("OK")
    assert c.execute("DEBUG", "DIGEST") == digest


class FileSizeLimitedServer(TamzoServer):
    """A server whose files may not grow past limit bytes, with SIGXFSZ ignored: a write past
    the limit comes back short, as it does on a full disk, and needs no root."""

    def __init__(self, limit, **directives):
        super().__init__(server_binary(), directives)
        self.limit = limit

    def _spawn(self):
        def limit_files():
            resource.setrlimit(resource.RLIMIT_FSIZE, (self.limit, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)

        with open(self.outfile, "ab") as out:
            self.process = subprocess.Popen(self.command_line(), cwd=self.dir, stdin=subprocess.DEVNULL, stdout=out,
                                            stderr=subprocess.STDOUT, preexec_fn=limit_files, restore_signals=False)


def test_a_failed_write_refuses_writes_until_the_disk_takes_them_again(request, start_server):
    limit = 256 * 1024
    srv = FileSizeLimitedServer(limit, appendonly=True, appendfsync="everysec", save="")
    request.node._tamzo_servers.append(srv)  # stopped and checked with the fixture's servers
    srv.start()
    c = srv.client()
    c.execute("SET", "small", "v")
    wait_for(lambda: b"small" in read_aof(srv), what="the first write in the file")
    size = len(read_aof(srv))
    c.execute("SET", "big", "x" * (limit * 2))
    wait_for(lambda: persistence(c)["aof_last_write_status"] == "err", what="the failed write")
    with pytest.raises(ReplyError) as e:
        c.execute("SET", "refused", "v")
    assert e.value.message == "MISCONF Errors writing to the AOF file: No space left on device"
    # A script's write is refused the same way, and the script sees why.
    with pytest.raises(ReplyError) as in_script:
        c.execute("EVAL", "return quarv.call('set', 'refused', 'v')", 0)
    assert e.value.message in str(in_script.value)
    assert c.execute("EVAL", "return quarv.pcall('set', 'refused', 'v')['err']", 0) == \
        b"@user_script: 1: -" + e.value.message.encode()
    # The half-written command was taken back out of the file. Each retry writes it again and
    # takes it back, so the file is only seen between two retries.
    wait_for(lambda: len(read_aof(srv)) == size, what="the half-written command taken back")
    assert "Short write while writing to the AOF file" in srv.log()

    resource.prlimit(srv.process.pid, resource.RLIMIT_FSIZE, resource.getrlimit(resource.RLIMIT_FSIZE))
    wait_for(lambda: persistence(c)["aof_last_write_status"] == "ok", what="the retried write")
    assert "AOF write error looks solved, Tamzo can write again." in srv.log()
    assert c.execute("SET", "accepted", "v") == Status("OK")
    # Under everysec a write waits behind a running background fsync (up to two seconds), so the
    # reply may leave before the write does.
    tail = [[b"SET", b"big", b"x" * (limit * 2)], [b"SET", b"accepted", b"v"]]
    wait_for(lambda: parse_aof(read_aof(srv))[-2:] == tail, what="the big write and the accepted one in the file")


def test_a_reply_leaves_only_once_its_write_is_in_the_file(aof_server):
    # The flush sleeps before each write: a reply sent ahead of it would arrive first.
    c = aof_server.client()
    assert c.execute("DEBUG", "AOF-FLUSH-SLEEP", "200000") == Status("OK")
    for i in range(3):
        assert c.execute("SET", "k", str(i)) == Status("OK")
        assert parse_aof(read_aof(aof_server))[-1] == [b"SET", b"k", str(i).encode()]


def test_no_acknowledged_write_is_lost_to_a_kill_under_always(start_server):
    directory = None
    rng = random.Random()
    for cycle in range(KILL_CYCLES):
        srv = start_server(appendonly=True, appendfsync="always", save="",
                           **({"dir": directory} if directory else {}))
        directory = srv.directives["dir"]
        srv.check_exit = False
        acked = [[] for _ in range(4)]
        stop = threading.Event()

        def writer(n):
            c = srv.client()
            i = 0
            while not stop.is_set():
                key = "c%d:t%d:%d" % (cycle, n, i)
                try:
                    if c.execute("SET", key, str(i)) != Status("OK"):
                        return
                except (OSError, ConnectionClosedError, ReplyError):  # the kill ends the connection
                    return
                acked[n].append(key)
                i += 1

        threads = [threading.Thread(target=writer, args=(n,)) for n in range(len(acked))]
        for t in threads:
            t.start()
        wait_for(lambda: all(len(a) > 20 for a in acked), what="writes from every client")
        time.sleep(rng.uniform(0, 0.3))
        srv.process.send_signal(signal.SIGKILL)
        srv.process.wait(timeout=WAIT)
        stop.set()
        for t in threads:
            t.join(timeout=WAIT)

        again = start_server(dir=directory, appendonly=True, save="")
        c = again.client()
        keys = [k for a in acked for k in a]
        values = c.execute("MGET", *keys)
        missing = [k for k, v in zip(keys, values) if v is None]
        assert not missing, "cycle %d lost %d acknowledged writes, first %s" % (cycle, len(missing), missing[:5])
        again.stop()
