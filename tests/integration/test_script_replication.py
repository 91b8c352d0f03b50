"""What scripts propagate, read in the append-only file and by a scripted replica: a script
replicated whole travels as EVAL (EVALSHA while replicas and the file have its body, SCRIPT
LOAD when it changed nothing), a script replicated by its effects as its write commands in
MULTI/EXEC, to the targets quarv.set_repl chose. A restart from the file rebuilds the data.
With one server thread and with four."""

import pytest

from conftest import wait_for
from qspclient import Status
from replpeer import ReplicaPeer, master_offset
from test_aof import aof_path, parse_aof

THREADS = [1, 4]
OK = Status("OK")


@pytest.fixture(params=THREADS, ids=lambda n: "threads%d" % n)
def threads(request):
    return request.param


@pytest.fixture
def master(start_server, threads):
    return start_server(server_threads=threads, appendonly=True, appendfsync="always", save="")


def commands(data, skipped):
    """The commands of data, their names in upper case (a script's own case travels), without
    the skipped ones."""
    out = [[cmd[0].upper()] + cmd[1:] for cmd in parse_aof(data)]
    return [cmd for cmd in out if cmd[0] not in skipped]


class Watch:
    """The commands the file and an online replica receive from now on."""

    def __init__(self, master, tmp_path):
        self.master = master
        self.c = master.client()
        self.replica = ReplicaPeer("127.0.0.1", master.port)
        self.replica.replconf("listening-port", "6390")
        self.replica.psync()
        self.replica.read_payload(str(tmp_path / "payload.qdb"))
        self.aof_start = self._aof_size()

    def _aof_size(self):
        with open(aof_path(self.master), "rb") as f:
            return len(f.read())

    def aof(self):
        with open(aof_path(self.master), "rb") as f:
            data = f.read()[self.aof_start:]
        self.aof_start += len(data)
        return commands(data, (b"SELECT",))

    def stream(self):
        data = self.replica.read_stream_until(master_offset(self.c))
        return commands(data, (b"SELECT", b"PING"))

    def both(self):
        """(file, stream) of what was propagated since the last look."""
        return self.aof(), self.stream()


@pytest.fixture
def watch(master, tmp_path):
    w = Watch(master, tmp_path)
    yield w
    w.replica.close()


def b(*args):
    return [a.encode() if isinstance(a, str) else a for a in args]


def test_evalsha_travels_as_its_body_until_the_targets_have_it(watch):
    c = watch.c
    c.execute("CONFIG", "SET", "lua-replicate-commands", "no")
    body = "return quarv.call('incr', KEYS[1])"
    digest = c.execute("SCRIPT", "LOAD", body).decode()
    assert watch.both() == ([b("SCRIPT", "LOAD", body)],) * 2

    assert c.execute("EVALSHA", digest, 1, "n") == 1
    assert watch.both() == ([b("EVAL", body, "1", "n")],) * 2
    assert c.execute("EVALSHA", digest.upper(), 1, "n") == 2
    assert watch.both() == ([b("EVALSHA", digest.upper(), "1", "n")],) * 2

    # A flush empties what the targets are known to have.
    assert c.execute("SCRIPT", "FLUSH") == OK
    assert watch.both() == ([b("SCRIPT", "FLUSH")],) * 2
    c.execute("SCRIPT", "LOAD", body)
    watch.both()
    # The flush emptied what the master knew the targets to have, and SCRIPT LOAD does not
    # refill it: the next EVALSHA sends the body.
    assert c.execute("EVALSHA", digest, 1, "m") == 1
    assert watch.both() == ([b("EVAL", body, "1", "m")],) * 2
    read_only = "return quarv.call('get', KEYS[1])"
    ro_digest = c.execute("SCRIPT", "LOAD", read_only).decode()
    watch.both()
    # A script that changed nothing still sends its body, as SCRIPT LOAD.
    assert c.execute("EVALSHA", ro_digest, 1, "n") == b"2"
    assert watch.both() == ([b("SCRIPT", "LOAD", read_only)],) * 2
    # Once they have it, a script that changed nothing sends nothing.
    assert c.execute("EVALSHA", ro_digest, 1, "n") == b"2"
    assert watch.both() == ([], [])


def test_evalsha_after_a_new_replicas_full_sync_travels_as_its_body(watch, tmp_path):
    c = watch.c
    c.execute("CONFIG", "SET", "lua-replicate-commands", "no")
    body = "return quarv.call('incr', KEYS[1])"
    digest = c.execute("SCRIPT", "LOAD", body).decode()
    c.execute("EVALSHA", digest, 1, "n")
    c.execute("EVALSHA", digest, 1, "n")
    assert watch.both()[1][-1] == b("EVALSHA", digest, "1", "n")
    # A replica that joins now has the data but not the scripts the stream sent before.
    late = ReplicaPeer("127.0.0.1", watch.master.port)
    late.replconf("listening-port", "6391")
    assert late.psync().startswith("+FULLRESYNC")
    late.read_payload(str(tmp_path / "late.qdb"))
    assert c.execute("EVALSHA", digest, 1, "n") == 3
    assert watch.both() == ([b("EVAL", body, "1", "n")],) * 2
    late_stream = commands(late.read_stream_until(master_offset(c)), (b"SELECT", b"PING"))
    assert late_stream == [b("EVAL", body, "1", "n")]
    late.close()


def test_eval_replicated_whole_travels_as_itself(watch):
    c = watch.c
    c.execute("DEBUG", "LUA-ALWAYS-REPLICATE-COMMANDS", "0")
    body = "quarv.call('set', KEYS[1], math.random(1000)) return quarv.call('get', KEYS[1])"
    value = c.execute("EVAL", body, 1, "r")
    assert watch.both() == ([b("EVAL", body, "1", "r")],) * 2
    # The same draws on every run, so a replica computes the master's value.
    assert c.execute("EVAL", body, 1, "r") == value


def test_effects_travel_in_one_transaction(watch):
    c = watch.c
    body = "quarv.call('get', 'x') quarv.call('set', 'a', '1') quarv.call('incr', 'a') return 1"
    c.execute("EVAL", body, 0)
    expected = [b("MULTI"), b("SET", "a", "1"), b("INCR", "a"), b("EXEC")]
    assert watch.both() == (expected, expected)
    # Nothing for a script that only reads.
    c.execute("EVAL", "return quarv.call('get', 'a')", 0)
    c.execute("SET", "mark", "1")
    assert watch.both() == ([b("SET", "mark", "1")],) * 2


def test_a_random_script_after_replicate_commands_sends_its_effects(watch):
    c = watch.c
    c.execute("CONFIG", "SET", "lua-replicate-commands", "no")
    body = "quarv.replicate_commands() quarv.call('set', 'r', math.random()) quarv.call('time')"
    c.execute("EVAL", body, 0)
    value = c.execute("GET", "r")
    expected = [b("MULTI"), b("SET", "r", value), b("EXEC")]
    assert watch.both() == (expected, expected)


@pytest.mark.parametrize("flags, to_aof, to_replicas", [
    ("quarv.REPL_ALL", True, True),
    ("quarv.REPL_AOF", True, False),
    ("quarv.REPL_REPLICA", False, True),
    ("quarv.REPL_SLAVE", False, True),
    ("quarv.REPL_NONE", False, False),
])
def test_set_repl_chooses_where_effects_go(watch, flags, to_aof, to_replicas):
    c = watch.c
    c.execute("EVAL", "quarv.set_repl(%s) quarv.call('set', 'k', 'v') quarv.set_repl(quarv.REPL_ALL) "
                      "quarv.call('set', 'all', 'v')" % flags, 0)
    aof, stream = watch.both()
    for got, wanted in ((aof, to_aof), (stream, to_replicas)):
        assert (b("SET", "k", "v") in got) == wanted
        assert got[-2:] == [b("SET", "all", "v"), b("EXEC")]
        assert got[0] == b("MULTI")


def test_a_restart_from_the_file_rebuilds_what_scripts_wrote(start_server, master):
    c = master.client()
    c.execute("EVAL", "for i = 1, 20 do quarv.call('rpush', KEYS[1], math.random(100)) end", 1, "effects")
    c.execute("CONFIG", "SET", "lua-replicate-commands", "no")
    digest = c.execute("SCRIPT", "LOAD", "quarv.call('hincrby', KEYS[1], ARGV[1], 1)").decode()
    for field in ("a", "b", "a"):
        c.execute("EVALSHA", digest, 1, "whole", field)
    c.execute("EVAL", "for i = 1, 5 do quarv.call('sadd', KEYS[1], math.random(1000)) end", 1, "seeded")
    digest_before = c.execute("DEBUG", "DIGEST")
    assert c.execute("HGETALL", "whole") == [b"a", b"2", b"b", b"1"]
    master.stop()
    again = start_server(dir=master.directives["dir"], appendonly=True, save="")
    c2 = again.client()
    wait_for(lambda: c2.execute("DEBUG", "DIGEST") == digest_before, what="the same data after the restart")
    # The loaded script is in the cache again.
    assert c2.execute("SCRIPT", "EXISTS", digest) == [1]


def test_a_full_sync_payload_carries_the_cached_scripts(start_server, master, tmp_path):
    c = master.client()
    body = "return 'from the payload ' .. ARGV[1]"
    digest = c.execute("SCRIPT", "LOAD", body).decode()
    r = ReplicaPeer("127.0.0.1", master.port)
    r.replconf("listening-port", "6390")
    r.psync()
    payload = tmp_path / "with-scripts" / "dump.qdb"
    payload.parent.mkdir()
    r.read_payload(str(payload))
    r.close()
    # A server started from the payload has the script, as a replica loading it would.
    loaded = start_server(dir=str(payload.parent), save="")
    assert loaded.client().execute("EVALSHA", digest, 0, "x") == b"from the payload x"
