"""Snapshot files seen from outside: every type and encoding survives SAVE and a restart, a
background save under write load (forked child and save thread) writes one consistent point in
time and leaves no temporary file, a corrupt file stops the start-up with status 1 and is
reported by the checker, a cut one too with the offset where it fell short, clients get LOADING
while a slow load runs and INFO and the log tell how far it got, DEBUG RELOAD keeps the data, and
a failed background save stops writes until a save succeeds again."""

import os
import re
import shutil
import struct
import subprocess
import threading

import pytest

from conftest import TIME_SCALE, free_port, persistence, server_binary, wait_for
from qspclient import Client, ReplyError, Status

OK = Status("OK")
MODES = [pytest.param("yes", id="fork"), pytest.param("no", id="thread")]
# multithread-load-enabled: keys inserted by the reading thread, or by the load worker.
LOADERS = [pytest.param("no", id="reader"), pytest.param("yes", id="worker")]


def digest(c):
    return c.execute("DEBUG", "DIGEST")


def data_dir(srv):
    """The directory the server works in (a restarted server keeps its first one)."""
    return srv.directives["dir"]


def restart(start_server, srv, **directives):
    """Stops srv and starts a server on the same directory (and so the same snapshot file)."""
    srv.stop()
    return start_server(dir=data_dir(srv), **directives)


def temp_files(directory):
    return [name for name in os.listdir(directory) if name.startswith("temp-")]


def wait_bgsave_done(c):
    # The save counts as in progress from before BGSAVE replies until its done handler ran.
    wait_for(lambda: persistence(c)["qdb_bgsave_in_progress"] == "0", what="the background save to end",
             timeout=60 * TIME_SCALE)


def populate_every_type(c):
    c.execute("CONFIG", "SET", "list-max-ziplist-size", "4")
    c.execute("SET", "int", "12345")
    c.execute("SET", "short", "abc")
    c.execute("SET", "long", "x" * 500)  # compressed in the file
    c.execute("SET", "ttl", "v", "PX", "3600000")
    c.execute("RPUSH", "list-small", "a", "b", "1")
    c.execute("RPUSH", "list-big", *[str(i) * 3 for i in range(100)])
    c.execute("SADD", "set-int", "1", "2", "3")
    c.execute("SADD", "set-str", *["m%d" % i for i in range(200)])
    c.execute("ZADD", "zset-small", "1", "a", "2.5", "b")
    c.execute("ZADD", "zset-big", *[x for i in range(200) for x in (str(i), "m%d" % i)])
    c.execute("HSET", "hash-small", "f", "v", "n", "1")
    c.execute("HSET", "hash-big", *[x for i in range(600) for x in ("f%d" % i, "v%d" % i)])
    c.execute("HSET", "hash-exp", "keep", "1", b"gone\x00bin", "2")
    c.execute("PEXPIREMEMBERAT", "hash-exp", b"gone\x00bin", str(4102444800000))
    c.execute("XADD", "stream", "1-1", "a", "1")
    c.execute("XADD", "stream", "2-1", "b", "2")
    c.execute("XGROUP", "CREATE", "stream", "g", "0")
    c.execute("XREADGROUP", "GROUP", "g", "alice", "COUNT", "1", "STREAMS", "stream", ">")
    c.execute("SETBIT", "bitmap", "1000", "1")
    c.execute("PFADD", "hll", "a", "b", "c")
    c.execute("GEOADD", "geo", "13.361389", "38.115556", "Palermo")
    c.execute("SELECT", "9")
    c.execute("SET", "in-nine", "9")
    c.execute("SELECT", "0")


@pytest.mark.parametrize("multithread_load", LOADERS)
def test_every_type_survives_save_and_restart(start_server, multithread_load):
    srv = start_server(save="")
    c = srv.client()
    populate_every_type(c)
    before = digest(c)
    assert persistence(c)["qdb_changes_since_last_save"] != "0"
    assert c.execute("SAVE") == OK
    assert persistence(c)["qdb_changes_since_last_save"] == "0"
    assert os.path.exists(os.path.join(data_dir(srv), "dump.qdb"))

    srv2 = restart(start_server, srv, save="", multithread_load_enabled=multithread_load)
    c2 = srv2.client()
    assert digest(c2) == before
    assert 0 < c2.execute("PTTL", "ttl") <= 3600000
    assert c2.execute("TTL", "short") == -1
    assert "DB loaded from disk" in srv2.log()
    c2.execute("SELECT", "9")
    assert c2.execute("GET", "in-nine") == b"9"


@pytest.mark.parametrize("use_fork", MODES)
def test_bgsave_under_write_load_writes_one_point_in_time(start_server, use_fork):
    srv = start_server(save="", use_fork=use_fork, qdb_key_save_delay=100)
    c = srv.client()
    writers = 4
    done = threading.Event()
    progress = [0] * writers
    errors = []

    def write(t):
        # Each writer sets w<t>:<i> and then w<t>:last = i, so any point in time that shows
        # last = n also shows every w<t>:<j> with j <= n.
        try:
            wc = srv.client()
            i = 0
            while not done.is_set() or i < 500:
                i += 1
                wc.execute("SET", "w%d:%d" % (t, i), str(i))
                wc.execute("SET", "w%d:last" % t, str(i))
                progress[t] = i
        except Exception as e:  # reported by the main thread
            errors.append(e)

    threads = [threading.Thread(target=write, args=(t,)) for t in range(writers)]
    for th in threads:
        th.start()
    wait_for(lambda: min(progress) >= 500 or errors, what="the writers to get going")
    assert c.execute("BGSAVE") == Status("Background saving started")
    seen = list(progress)
    wait_bgsave_done(c)
    done.set()
    for th in threads:
        th.join()
    assert not errors
    assert persistence(c)["qdb_last_bgsave_status"] == "ok"
    assert any(p > s for p, s in zip(progress, seen)), "no write ran during the save"
    assert temp_files(data_dir(srv)) == []
    log = srv.log()
    assert "Background saving terminated with success" in log

    # The file written under load is one consistent point in time.
    srv2 = restart(start_server, srv, save="", use_fork=use_fork)
    c2 = srv2.client()
    for t in range(writers):
        last = int(c2.execute("GET", "w%d:last" % t))
        assert last >= 500
        values = c2.execute("MGET", *["w%d:%d" % (t, j) for j in range(1, last + 1)])
        assert values == [str(j).encode() for j in range(1, last + 1)]

    # A quiet background save keeps exactly the live data.
    c2.execute("SET", "after", "1")
    assert c2.execute("BGSAVE") == Status("Background saving started")
    wait_bgsave_done(c2)
    before = digest(c2)
    assert temp_files(data_dir(srv2)) == []
    srv3 = restart(start_server, srv2, save="")
    assert digest(srv3.client()) == before


@pytest.mark.parametrize("use_fork", MODES)
def test_save_during_bgsave_is_refused_and_info_tells_the_truth(start_server, use_fork):
    srv = start_server(save="", use_fork=use_fork)
    c = srv.client()
    for i in range(200):
        c.execute("SET", "k%d" % i, "v")
    assert persistence(c)["qdb_changes_since_last_save"] == "200"
    # Slow enough to be seen running: 200 keys, 10 ms each (the save keeps the value it
    # started with).
    c.execute("CONFIG", "SET", "qdb-key-save-delay", "10000")
    assert c.execute("BGSAVE") == Status("Background saving started")
    info = persistence(c)
    assert info["qdb_bgsave_in_progress"] == "1"
    with pytest.raises(ReplyError) as err:
        c.execute("SAVE")
    assert err.value.message == "ERR Background save already in progress"
    with pytest.raises(ReplyError) as err:
        c.execute("BGSAVE")
    assert err.value.message == "ERR Background save already in progress"
    c.execute("SET", "during", "1")
    wait_bgsave_done(c)
    info = persistence(c)
    assert info["qdb_last_bgsave_status"] == "ok"
    # The write made during the save stays counted.
    assert info["qdb_changes_since_last_save"] == "1"
    assert info["qdb_last_save_time"] == str(c.execute("LASTSAVE"))
    assert temp_files(data_dir(srv)) == []


def test_failed_bgsave_stops_writes_until_a_save_succeeds(start_server):
    # Writes are refused only while save points exist; this one is never reached.
    srv = start_server(save=[3600, 1000])
    c = srv.client()
    c.execute("SET", "k", "v")
    # A directory in the snapshot's place makes the final rename fail.
    blocker = os.path.join(data_dir(srv), "dump.qdb")
    os.mkdir(blocker)
    os.mkdir(os.path.join(blocker, "inside"))
    assert c.execute("BGSAVE") == Status("Background saving started")
    wait_for(lambda: persistence(c)["qdb_last_bgsave_status"] == "err", what="the save to fail")
    with pytest.raises(ReplyError) as err:
        c.execute("SET", "k", "w")
    assert err.value.code == "MISCONF"
    # A script's write is refused the same way, and the script sees why.
    with pytest.raises(ReplyError) as in_script:
        c.execute("EVAL", "return quarv.call('set', 'k', 'w')", 0)
    assert err.value.message in str(in_script.value)
    assert c.execute("EVAL", "return quarv.pcall('set', 'k', 'w')['err']", 0) == \
        b"@user_script: 1: -" + err.value.message.encode()
    assert temp_files(data_dir(srv)) == []
    with pytest.raises(ReplyError):
        c.execute("SAVE")

    shutil.rmtree(blocker)
    assert c.execute("SAVE") == OK
    assert persistence(c)["qdb_last_bgsave_status"] == "ok"
    assert c.execute("SET", "k", "w") == OK


def checker_path(tmpdir):
    path = os.path.join(tmpdir, "tamzo-check-qdb")
    if not os.path.exists(path):
        os.symlink(server_binary(), path)
    return path


def saved_snapshot(start_server):
    """A stopped server that saved a string and a list, the snapshot's path and its bytes."""
    srv = start_server(save="")
    c = srv.client()
    c.execute("SET", "key", "v" * 40)
    c.execute("RPUSH", "list", "a", "b")
    assert c.execute("SAVE") == OK
    srv.stop()
    path = os.path.join(data_dir(srv), "dump.qdb")
    data = open(path, "rb").read()
    return srv, path, data


def run_checker(tmpdir, *args):
    return subprocess.run([checker_path(tmpdir)] + list(args), capture_output=True, timeout=60 * TIME_SCALE)


def test_corrupt_file_stops_start_up_and_the_checker_reports_it(start_server, tmp_path):
    srv, path, data = saved_snapshot(start_server)

    ok = run_checker(tmp_path, path)
    assert ok.returncode == 0, ok.stdout
    out = ok.stdout.decode()
    assert "Checksum OK" in out and "\\o/ QDB looks OK! \\o/" in out
    assert "[info] 2 keys read" in out

    usage = run_checker(tmp_path)
    assert usage.returncode == 1
    assert b"Usage:" in usage.stderr

    # One flipped bit in the middle of the data: found by the checksum after every key.
    pos = data.index(b"list") + 2
    with open(path, "wb") as f:
        f.write(data[:pos] + bytes([data[pos] ^ 0x01]) + data[pos + 1:])
    bad = run_checker(tmp_path, path)
    assert bad.returncode == 1
    assert "QDB CRC error" in bad.stdout.decode()

    port = free_port()
    log = os.path.join(str(tmp_path), "server.log")
    proc = subprocess.run([server_binary(), "--port", str(port), "--bind", "127.0.0.1", "--dir", data_dir(srv),
                           "--logfile", log], capture_output=True, timeout=60 * TIME_SCALE)
    assert proc.returncode == 1
    text = open(log).read()
    assert "Wrong QDB checksum" in text
    assert "Terminating server after qdb file reading failure." in text
    # The loader ran the checker, whose report went to standard output.
    assert "--- QDB ERROR DETECTED ---" in proc.stdout.decode()

    # A file cut inside a value.
    with open(path, "wb") as f:
        f.write(data[:data.index(b"list") + 3])
    cut = run_checker(tmp_path, path)
    assert cut.returncode == 1
    out = cut.stdout.decode()
    assert "Unexpected EOF reading QDB file" in out
    proc = subprocess.run([server_binary(), "--port", str(port), "--bind", "127.0.0.1", "--dir", data_dir(srv),
                           "--logfile", log], capture_output=True, timeout=60 * TIME_SCALE)
    assert proc.returncode == 1


# Where a snapshot file may be cut, and the offset start-up must name: where the read that fell
# short began.
SNAPSHOT_CUTS = [
    pytest.param(lambda data: 7, lambda data: 0, id="in-the-header"),
    pytest.param(lambda data: data.index(b"list") + 3, lambda data: data.index(b"list"), id="in-a-key-name"),
    pytest.param(lambda data: len(data) - 3, lambda data: len(data) - 8, id="in-the-checksum"),
]


@pytest.mark.parametrize("cut, offset", SNAPSHOT_CUTS)
def test_a_cut_file_stops_start_up_naming_the_short_read_and_its_offset(start_server, tmp_path, cut, offset):
    srv, path, data = saved_snapshot(start_server)
    with open(path, "wb") as f:
        f.write(data[:cut(data)])

    log = os.path.join(str(tmp_path), "server.log")
    proc = subprocess.run([server_binary(), "--port", str(free_port()), "--bind", "127.0.0.1", "--dir",
                           data_dir(srv), "--logfile", log], capture_output=True, timeout=60 * TIME_SCALE)
    text = open(log).read()
    assert proc.returncode == 1, text
    assert "Short read or OOM loading DB. Unrecoverable error, aborting now." in text
    assert "Internal error in QDB reading offset %d, " % offset(data) in text
    assert "Unexpected EOF reading QDB file" in text
    assert "Terminating server after qdb file reading failure." in text
    # Neither a cause-less fatal error nor a short read taken for a dropped connection.
    assert "Fatal error loading the DB" not in text
    assert "resuming operation" not in text


def listpack(*elements):
    """A listpack of small integers (0 to 127) and short strings (under 64 bytes)."""
    body = b""
    for e in elements:
        enc = bytes([e]) if isinstance(e, int) else bytes([0x80 | len(e)]) + e
        body += enc + bytes([len(enc)])
    return struct.pack("<IH", 6 + len(body) + 1, len(elements)) + body + b"\xff"


def short_string(data):
    assert len(data) < 64
    return bytes([len(data)]) + data


def snapshot_of_stream(body):
    """A snapshot holding the one stream key "s" with this body, its checksum left out."""
    return b"QUARV0009" + b"\xfe\x00" + b"\x0f" + short_string(b"s") + body + b"\xff" + bytes(8)


# No nodes, yet 16 entries: what a RESTORE once planted and a restart brought back.
LENGTH_WITHOUT_NODES = b"\x00\x10\x00\x00\x00"
# One node holding 5-0 and 5-1 (same fields), and a length of 3.
NODE_OF_TWO = listpack(2, 0, 1, b"f", 0, 2, 0, 0, b"v", 4, 2, 0, 1, b"v", 4)
LENGTH_ABOVE_ENTRIES = (b"\x01" + short_string(struct.pack(">QQ", 5, 0)) + short_string(NODE_OF_TWO) +
                        b"\x03\x05\x01\x00")


@pytest.mark.parametrize("body, extra, message", [
    pytest.param(LENGTH_WITHOUT_NODES, [], "Stream length 16 inconsistent with its 0 nodes", id="no-nodes"),
    pytest.param(LENGTH_ABOVE_ENTRIES, ["--sanitize-dump-payload", "yes"],
                 "Stream entries disagree with its length or last ID", id="deep"),
])
def test_a_stream_whose_length_disagrees_with_its_nodes_stops_the_start_up(tmp_path, body, extra, message):
    directory = str(tmp_path)
    with open(os.path.join(directory, "dump.qdb"), "wb") as f:
        f.write(snapshot_of_stream(body))
    log = os.path.join(directory, "server.log")
    proc = subprocess.run([server_binary(), "--port", str(free_port()), "--bind", "127.0.0.1", "--dir", directory,
                           "--logfile", log] + extra, capture_output=True, timeout=60 * TIME_SCALE)
    text = open(log).read()
    assert proc.returncode == 1, text
    assert message in text
    assert "Terminating server after qdb file reading failure." in text
    assert "crashed by signal" not in text and "Corrupt stream" not in text


def start_slow_load(start_server, threads, key_delay_us, **directives):
    """Saves 200 keys, then starts a server on them (with directives) in the background whose
    load takes key_delay_us a key, with events served after every key. Returns its port, the
    starting thread and a dict that gets "srv" (or "error") once the server is ready."""
    srv = start_server(save="")
    c = srv.client()
    for i in range(200):
        c.execute("SET", "k%d" % i, "v")
    assert c.execute("SAVE") == OK
    srv.stop()
    port = free_port()
    result = {}

    def start():
        try:
            result["srv"] = start_server(dir=data_dir(srv), port=port, save="", server_threads=threads,
                                         key_load_delay=key_delay_us, loading_process_events_interval_keys=1,
                                         start_timeout=240 * TIME_SCALE, **directives)
        except Exception as e:  # reported by the main thread
            result["error"] = e

    starter = threading.Thread(target=start)
    starter.start()
    return port, starter, result


@pytest.mark.parametrize("multithread_load", LOADERS)
def test_clients_get_loading_while_a_slow_load_runs(start_server, multithread_load):
    # About 10 s of load (50 ms a key).
    port, starter, result = start_slow_load(start_server, 1, 50000, multithread_load_enabled=multithread_load)
    seen = {}

    def loading_seen():
        # All three commands in one write: they run in the same pass, so see the same state.
        # The key counts are read while the worker may have keys to insert.
        try:
            with Client(port=port, timeout=30 * TIME_SCALE) as probe:
                probe.send_raw(b"*2\r\n$4\r\nINFO\r\n$11\r\npersistence\r\n"
                               b"*2\r\n$6\r\nSTRLEN\r\n$2\r\nk1\r\n"
                               b"*2\r\n$4\r\nINFO\r\n$8\r\nkeyspace\r\n")
                info = probe.read_response().decode()
                reply = probe.read_response()
                probe.read_response()
        except (OSError, TimeoutError):
            return False
        seen["info"], seen["reply"] = info, reply
        return "loading:1" in info

    try:
        wait_for(loading_seen, what="an answer during the load", timeout=60 * TIME_SCALE)
    finally:
        starter.join()
    assert "error" not in result, result.get("error")
    assert "loading:1" in seen["info"]
    assert "loading_total_bytes:" in seen["info"]
    assert isinstance(seen["reply"], ReplyError) and seen["reply"].code == "LOADING"
    c2 = result["srv"].client()
    assert c2.execute("DBSIZE") == 200
    assert "loading:0" in c2.execute("INFO", "persistence").decode()


def info_fields(text):
    return dict(line.split(":", 1) for line in text.decode().split("\r\n") if ":" in line)


def test_a_slow_start_up_load_estimates_its_end_and_logs_its_progress(start_server):
    # About 8 s of load (40 ms a key), past two of the progress log's 3 s intervals.
    port, starter, result = start_slow_load(start_server, 1, 40000)
    seen = {}

    def estimate_two_seconds_in():
        try:
            with Client(port=port, timeout=30 * TIME_SCALE) as probe:
                # One write: both run in the same pass, so they see the same cached clock.
                probe.send_raw(b"*2\r\n$4\r\nINFO\r\n$6\r\nserver\r\n"
                               b"*2\r\n$4\r\nINFO\r\n$11\r\npersistence\r\n")
                server = info_fields(probe.read_response())
                persistence = info_fields(probe.read_response())
        except (OSError, TimeoutError):
            return False
        if persistence["loading"] != "1":
            return False
        elapsed = int(server["server_time_usec"]) // 1000000 - int(persistence["loading_start_time"])
        seen.update(persistence, elapsed=elapsed)
        return elapsed >= 2

    try:
        wait_for(estimate_two_seconds_in, what="an estimate two seconds into the load", timeout=60 * TIME_SCALE)
    finally:
        starter.join()
    assert "error" not in result, result.get("error")
    total, loaded = int(seen["loading_total_bytes"]), int(seen["loading_loaded_bytes"])
    assert 0 < loaded < total
    assert float(seen["loading_loaded_perc"]) == pytest.approx(loaded * 100 / total, abs=0.01)
    assert int(seen["loading_eta_seconds"]) == (total - loaded) * seen["elapsed"] // (loaded + 1)

    srv = result["srv"]
    progress = re.findall(r"Loading progress: (\d+) of (\d+) bytes", srv.log())
    assert len(progress) >= 2, srv.log()
    assert all(int(of) == os.path.getsize(os.path.join(data_dir(srv), "dump.qdb")) for _, of in progress)
    done = [int(n) for n, _ in progress]
    assert done == sorted(set(done))


def test_every_client_connecting_during_a_threaded_start_up_load_gets_loading(start_server):
    # The load lasts 10 s (longer on a slow flavour).
    port, starter, result = start_slow_load(start_server, 4, int(50000 * TIME_SCALE))

    # INFO and GET in one write run in the same pass: a LOADING error beside "loading:1".
    request = b"*2\r\n$4\r\nINFO\r\n$11\r\npersistence\r\n*2\r\n$3\r\nGET\r\n$2\r\nk1\r\n"

    def ask(probe):
        probe.send_raw(request)
        return probe.read_response().decode(), probe.read_response()

    clients = []
    try:
        first = {}

        def first_connects():
            try:
                probe = Client(port=port, timeout=30 * TIME_SCALE)
            except OSError:
                return False
            clients.append(probe)
            first["answer"] = ask(probe)
            return True

        wait_for(first_connects, what="a first connection during the load", timeout=60 * TIME_SCALE)
        answers = [first["answer"]]
        # The others connect while the earlier ones stay open, each answered during the load.
        for _ in range(2):
            probe = Client(port=port, timeout=30 * TIME_SCALE)
            clients.append(probe)
            answers.append(ask(probe))
    finally:
        starter.join()
    assert "error" not in result, result.get("error")
    for info, reply in answers:
        assert "loading:1" in info
        assert isinstance(reply, ReplyError) and reply.code == "LOADING", reply
    for probe in clients:
        probe.send_raw(request)
        assert "loading:0" in probe.read_response().decode()
        assert probe.read_response() == b"v"
        probe.close()

@pytest.mark.parametrize("multithread_load", LOADERS)
def test_debug_reload_keeps_the_digest(start_server, multithread_load):
    srv = start_server(save="", multithread_load_enabled=multithread_load)
    c = srv.client()
    populate_every_type(c)
    before = digest(c)
    assert c.execute("DEBUG", "RELOAD") == OK
    assert digest(c) == before
    assert "DB reloaded by DEBUG RELOAD" in srv.log()

    # NOSAVE NOFLUSH MERGE adds the file's keys back over a changed database.
    c.execute("DEL", "short")
    c.execute("SET", "int", "changed")
    assert c.execute("DEBUG", "RELOAD", "NOSAVE", "NOFLUSH", "MERGE") == OK
    assert digest(c) == before
    with pytest.raises(ReplyError) as err:
        c.execute("DEBUG", "RELOAD", "bogus")
    assert err.value.message == "ERR DEBUG RELOAD only supports the MERGE, NOFLUSH and NOSAVE options."


@pytest.mark.parametrize("use_fork", MODES)
def test_shutdown_cancels_a_running_bgsave_and_saves_its_own(start_server, use_fork):
    # A neighbour on the other thread keeps taking the global lock while SHUTDOWN waits
    # for the cancelled save.
    srv = start_server(save=[3600, 1], use_fork=use_fork, server_threads=2, min_clients_per_thread=1)
    srv.check_exit = False  # this test ends the server and checks its status itself
    c = srv.client()
    neighbour = srv.client()
    for i in range(200):
        c.execute("SET", "k%d" % i, "v")
    c.execute("CONFIG", "SET", "qdb-key-save-delay", "10000")
    assert c.execute("BGSAVE") == Status("Background saving started")
    c.execute("CONFIG", "SET", "qdb-key-save-delay", "0")

    pings = []

    def keep_busy():
        try:
            while True:
                pings.append(neighbour.execute("PING"))
        except (ConnectionError, OSError):
            pass
    busy = threading.Thread(target=keep_busy)
    busy.start()
    wait_for(lambda: len(pings) > 10, "the neighbour at work")
    c.send_command("SHUTDOWN")
    with pytest.raises((ConnectionError, OSError)):
        c.read_response()
    busy.join()
    # The final save reuses the cancelled save's temporary name: it must not lose its file.
    assert srv.process.wait(timeout=60 * TIME_SCALE) == 0
    srv.stop()
    log = srv.log()
    assert "Background saving cancelled" in log
    assert "Error trying to save the DB" not in log
    assert temp_files(data_dir(srv)) == []
    again = start_server(dir=data_dir(srv), save="")
    assert again.client().execute("DBSIZE") == 200
