"""The module key API through a test module that wraps each function in a command: opening and
closing with the modified-key signal, the generic operations with their refusals (read-only
handle, wrong type, empty key), expiry, strings with direct access and truncation, lists,
LRU/LFU, database selection and the dataset reset."""

import pytest

from conftest import wait_for
from qspclient import ReplyError, Status
from test_modules import module_path

# Key types as modules see them.
EMPTY, STRING, LIST, HASH, SET, ZSET, STREAM = 0, 1, 2, 3, 4, 5, 7
OK, ERR = 0, 1
MAX_STRING = 512 * 1024 * 1024


@pytest.fixture
def srv(start_server, threads):
    return start_server(server_threads=threads, save="", loadmodule=module_path("keyapi"))


@pytest.fixture
def c(srv):
    return srv.client()


def nokey(c, *line):
    with pytest.raises(ReplyError) as err:
        c.execute(*line)
    assert err.value.message == "NOKEY"


# A value of every type, made by the ordinary commands.
MAKERS = {
    "string": [("SET", "k", "hello")],
    "list": [("RPUSH", "k", "a", "b", "c")],
    "hash": [("HSET", "k", "f1", "v1", "f2", "v2")],
    "set": [("SADD", "k", "a", "b", "c", "d")],
    "zset": [("ZADD", "k", "1", "a", "2", "b")],
    "stream": [("XADD", "k", "*", "f", "v"), ("XADD", "k", "*", "f", "v")],
    "job": [("tamzo.cron", "k", "single", "100000000", "return 1", "0")],
}


def make(c, kind):
    for line in MAKERS[kind]:
        c.execute(*line)


@pytest.mark.parametrize("kind,keytype,length", [
    ("string", STRING, 5),
    ("list", LIST, 3),
    ("hash", HASH, 2),
    ("set", SET, 4),
    ("zset", ZSET, 2),
    ("stream", STREAM, 2),
    ("job", EMPTY, 0),
])
def test_type_and_length_of_each_value(c, kind, keytype, length):
    make(c, kind)
    assert c.execute("keyapi.type", "r", "k") == keytype
    assert c.execute("keyapi.len", "r", "k") == length


def test_missing_key_opens_only_for_writing(c):
    nokey(c, "keyapi.type", "r", "k")
    assert c.execute("keyapi.type", "w", "k") == EMPTY
    assert c.execute("keyapi.len", "w", "k") == 0
    assert c.execute("EXISTS", "k") == 0
    assert c.execute("keyapi.keyname", "w", "some-key") == b"some-key"


@pytest.mark.parametrize("mode,aborts", [("r", False), ("rn", False), ("w", True), ("rw", True)])
def test_closing_a_written_key_touches_its_watchers(srv, c, mode, aborts):
    c.execute("SET", "k", "v")
    other = srv.client()
    assert c.execute("WATCH", "k") == Status("OK")
    other.execute("keyapi.type", mode, "k")
    c.execute("MULTI")
    c.execute("SET", "x", "1")
    assert (c.execute("EXEC") is None) == aborts


@pytest.mark.parametrize("command", [("keyapi.type", "w", "k"), ("keyapi.leave", "w", "k")],
                         ids=["closed", "automatic-memory"])
def test_module_option_turns_the_implicit_signal_off(srv, c, command):
    c.execute("SET", "k", "v")
    other = srv.client()
    c.execute("WATCH", "k")
    other.execute("keyapi.leave", "w", "k")
    c.execute("MULTI")
    assert c.execute("EXEC") is None, "a handle left to automatic memory is closed, and signals, too"

    assert other.execute("keyapi.options", 2) == Status("OK")
    c.execute("WATCH", "k")
    other.execute(*command)
    c.execute("MULTI")
    assert c.execute("EXEC") == []
    # The explicit signal still works.
    c.execute("WATCH", "k")
    assert other.execute("keyapi.signal", "k") == 0
    c.execute("MULTI")
    assert c.execute("EXEC") is None


def test_notouch_leaves_the_access_time(c):
    c.execute("SET", "k", "v")
    assert c.execute("keyapi.setlru", "w", "k", 100000) == OK
    c.execute("keyapi.type", "rn", "k")
    assert c.execute("OBJECT", "IDLETIME", "k") >= 99
    c.execute("keyapi.type", "r", "k")
    assert c.execute("OBJECT", "IDLETIME", "k") < 99


@pytest.mark.parametrize("command", ["keyapi.delete", "keyapi.unlink"])
@pytest.mark.parametrize("mode,exists,reply", [
    ("r", True, [ERR, STRING]),
    ("w", True, [OK, EMPTY]),
    ("w", False, [OK, EMPTY]),
])
def test_delete_and_unlink(c, command, mode, exists, reply):
    if exists:
        c.execute("SET", "k", "v")
    assert c.execute(command, mode, "k") == reply
    assert c.execute("EXISTS", "k") == (1 if exists and mode == "r" else 0)


@pytest.mark.parametrize("mode", ["writethrough", "writeback"])
def test_unlink_with_a_storage_provider_deletes_there_at_once(start_server, threads, mode):
    srv = start_server(server_threads=threads, save="", storage_provider="test", storage_cache_mode=mode,
                       storage_flush_period=1, loadmodule=module_path("keyapi"))
    c = srv.client()
    for i in range(20):
        c.execute("SET", "k%d" % i, "v")
    for i in range(10):
        assert c.execute("keyapi.unlink", "w", "k%d" % i) == [OK, EMPTY]
    # Dropping the cache leaves only what the provider holds: the unlinked keys must not be there.
    assert c.execute("FLUSHALL", "CACHE") == Status("OK")
    assert [c.execute("EXISTS", "k%d" % i) for i in range(20)] == [0] * 10 + [1] * 10
    assert c.execute("DBSIZE") == 10


def test_expire_get_set_and_remove(c):
    c.execute("SET", "k", "v")
    assert c.execute("keyapi.getexpire", "r", "k") == -1
    assert c.execute("keyapi.setexpire", "w", "k", 1000) == OK
    assert 0 <= c.execute("keyapi.getexpire", "r", "k") <= 1000
    assert 0 < c.execute("PTTL", "k") <= 1000
    assert c.execute("keyapi.setexpire", "w", "k", -1) == OK
    assert c.execute("TTL", "k") == -1
    assert c.execute("keyapi.getexpire", "w", "missing") == -1
    c.execute("SET", "k", "v", "PX", "100000")
    assert 99000 < c.execute("keyapi.getexpire", "r", "k") <= 100000


@pytest.mark.parametrize("mode,key,ms", [
    ("r", "k", 1000),       # read-only handle
    ("w", "k", -2),         # below -1
    ("w", "missing", 1000), # no value
])
def test_set_expire_refusals(c, mode, key, ms):
    c.execute("SET", "k", "v")
    assert c.execute("keyapi.setexpire", mode, key, ms) == ERR
    assert c.execute("TTL", "k") == -1


def test_string_set_replaces_any_value_and_its_expiry(c):
    c.execute("RPUSH", "k", "a")
    c.execute("EXPIRE", "k", "100")
    assert c.execute("keyapi.stringset", "w", "k", "text") == OK
    assert c.execute("GET", "k") == b"text"
    assert c.execute("TTL", "k") == -1
    assert c.execute("keyapi.stringset", "w", "new", "v") == OK
    assert c.execute("GET", "new") == b"v"
    assert c.execute("keyapi.stringset", "r", "k", "other") == ERR
    assert c.execute("GET", "k") == b"text"


@pytest.mark.parametrize("setup,mode,dmamode,reply", [
    # An integer-encoded value is read through a raw copy of its text.
    (("SET", "k", "10"), "r", "r", [b"10", 2]),
    (("SET", "k", "hello"), "w", "w", [b"hello", 5]),
    # An empty key: a constant empty text to read, nothing to write into.
    (None, "w", "r", [b"", 0]),
    (None, "w", "w", [None, -1]),
    (("RPUSH", "k", "a"), "w", "r", [None, -1]),
    # Writing needs a handle opened for writing.
    (("SET", "k", "hello"), "r", "w", [None, -1]),
])
def test_string_dma(c, setup, mode, dmamode, reply):
    if setup:
        c.execute(*setup)
    assert c.execute("keyapi.dma", mode, "k", dmamode) == reply


@pytest.mark.parametrize("setup", [
    ("SET", "k", "hello"),
    ("SET", "k", "10"),
    ("SET", "k", ""),
    ("SET", "k", "a\r\nb\x00" + "x" * 100),
    None,
    ("RPUSH", "k", "a"),
], ids=["string", "integer", "empty", "binary", "missing", "list"])
def test_get_through_the_key_api_answers_as_get(c, setup):
    if setup:
        c.execute(*setup)
    try:
        expected = c.execute("GET", "k")
    except ReplyError as err:
        assert err.message.startswith("WRONGTYPE")
        with pytest.raises(ReplyError) as got:
            c.execute("keyapi.get", "k")
        assert got.value.message == err.message
    else:
        assert c.execute("keyapi.get", "k") == expected
        assert expected == (setup[2].encode() if setup else None)


def test_dma_read_leaves_an_integer_value_raw(c):
    c.execute("SET", "k", "10")
    assert c.execute("OBJECT", "ENCODING", "k") == b"int"
    c.execute("keyapi.dma", "r", "k", "r")
    assert c.execute("OBJECT", "ENCODING", "k") == b"raw"
    assert c.execute("GET", "k") == b"10"


def test_dma_writes_in_place_without_touching_a_shared_value(c):
    c.execute("SET", "k", "hello")
    assert c.execute("keyapi.dma", "w", "k", "w", "HEYYOU-too-long") == [b"HEYYO", 5]
    assert c.execute("GET", "k") == b"HEYYO"
    # Small integers are one shared object: writing k's bytes must leave j's value alone.
    c.execute("SET", "k", "123")
    c.execute("SET", "j", "123")
    c.execute("keyapi.dma", "w", "k", "w", "9")
    assert c.execute("GET", "k") == b"923"
    assert c.execute("GET", "j") == b"123"
    c.execute("SET", "e", "abc")  # embedded
    c.execute("keyapi.dma", "w", "e", "w", "X")
    assert c.execute("GET", "e") == b"Xbc"


@pytest.mark.parametrize("setup,mode,newlen,result,value", [
    ("hello", "w", 2, [OK, STRING], b"he"),
    ("hello", "w", 8, [OK, STRING], b"hello\0\0\0"),
    ("hello", "w", 0, [OK, STRING], b""),
    ("hello", "w", MAX_STRING + 1, [ERR, STRING], b"hello"),
    ("hello", "r", 2, [ERR, STRING], b"hello"),
    (None, "w", 0, [OK, EMPTY], None),
    (None, "w", 3, [OK, STRING], b"\0\0\0"),
    (None, "w", MAX_STRING + 1, [ERR, EMPTY], None),
    ("list", "w", 2, [ERR, LIST], None),
])
def test_string_truncate(c, setup, mode, newlen, result, value):
    if setup == "list":
        c.execute("RPUSH", "k", "a")
    elif setup is not None:
        c.execute("SET", "k", setup)
    assert c.execute("keyapi.truncate", mode, "k", newlen) == result
    if setup == "list":
        assert c.execute("LRANGE", "k", 0, -1) == [b"a"]
    else:
        assert c.execute("GET", "k") == value


def test_truncate_a_large_string_down_releases_its_space(c):
    c.execute("SET", "k", "x" * 100000)
    before = c.execute("MEMORY", "USAGE", "k")
    assert c.execute("keyapi.truncate", "w", "k", 10) == [OK, STRING]
    assert c.execute("MEMORY", "USAGE", "k") < before // 10
    assert c.execute("GET", "k") == b"x" * 10


def test_list_push_creates_and_pop_deletes(c):
    assert c.execute("keyapi.push", "w", "k", 1, "b") == OK
    assert c.execute("keyapi.push", "w", "k", 0, "a") == OK
    assert c.execute("keyapi.push", "w", "k", 7, "c") == OK  # any non-zero end is the tail
    assert c.execute("LRANGE", "k", 0, -1) == [b"a", b"b", b"c"]
    assert c.execute("keyapi.pop", "w", "k", 1) == [b"c", LIST]
    assert c.execute("keyapi.pop", "w", "k", 0) == [b"a", LIST]
    assert c.execute("keyapi.pop", "w", "k", 0) == [b"b", EMPTY]
    assert c.execute("EXISTS", "k") == 0
    assert c.execute("keyapi.pop", "w", "k", 0) == [None, EMPTY]


def test_list_push_wakes_a_blocked_pop(srv, c):
    waiter = srv.client()
    waiter.send_command("BLPOP", "k", 0)
    wait_for(lambda: b"blocked_clients:1" in c.execute("INFO", "clients"), what="the blocked pop")
    assert c.execute("keyapi.push", "w", "k", 1, "x") == OK
    assert waiter.read_response() == [b"k", b"x"]


@pytest.mark.parametrize("setup,mode", [(("RPUSH", "k", "a"), "r"), (("SET", "k", "v"), "w")],
                         ids=["read-only", "wrong-type"])
def test_list_refusals(c, setup, mode):
    c.execute(*setup)
    assert c.execute("keyapi.push", mode, "k", 0, "x") == ERR
    assert c.execute("keyapi.pop", mode, "k", 0)[0] is None
    assert c.execute("keyapi.len", "r", "k") == 1


def test_lru_get_and_set(c):
    c.execute("SET", "k", "v")
    assert c.execute("keyapi.setlru", "w", "k", 50000) == OK
    res, idle = c.execute("keyapi.getlru", "rn", "k")
    assert res == OK and 50000 <= idle <= 52000
    assert c.execute("keyapi.setlru", "w", "k", -1) == ERR
    assert c.execute("keyapi.setlru", "w", "missing", 1000) == ERR
    assert c.execute("keyapi.getlru", "w", "missing") == [ERR, -1]
    # Idler than the clock has run: half a clock cycle (2^23 seconds) back.
    assert c.execute("keyapi.setlru", "w", "k", 10 ** 12) == OK
    res, idle = c.execute("keyapi.getlru", "rn", "k")
    assert res == OK and abs(idle - 8388608000) <= 2000
    # Under an LRU policy there is no frequency.
    assert c.execute("keyapi.getlfu", "r", "k") == [OK, -1]
    assert c.execute("keyapi.setlfu", "w", "k", 10) == ERR


@pytest.mark.parametrize("freq,stored", [(0, 0), (10, 10), (255, 255), (1000, 255), (-1, None)])
def test_lfu_get_and_set(c, freq, stored):
    assert c.execute("CONFIG", "SET", "maxmemory-policy", "allkeys-lfu") == Status("OK")
    c.execute("SET", "k", "v")
    if stored is None:
        assert c.execute("keyapi.setlfu", "w", "k", freq) == ERR
        return
    assert c.execute("keyapi.setlfu", "w", "k", freq) == OK
    assert c.execute("keyapi.getlfu", "rn", "k") == [OK, stored]
    assert c.execute("OBJECT", "FREQ", "k") == stored
    # Under an LFU policy there is no idle time.
    assert c.execute("keyapi.getlru", "rn", "k") == [OK, -1]
    assert c.execute("keyapi.setlru", "w", "k", 1000) == ERR


def test_dbsize_randomkey_and_select(c):
    assert c.execute("keyapi.dbsize") == 0
    assert c.execute("keyapi.randomkey") is None
    c.execute("SET", "only", "v")
    assert c.execute("keyapi.dbsize") == 1
    assert c.execute("keyapi.randomkey") == b"only"
    assert c.execute("keyapi.getdb") == 0
    for bad in (-1, 16):
        assert c.execute("keyapi.selectdb", bad) == [ERR, 0]
    assert c.execute("keyapi.selectdb", 3) == [OK, 3]
    # The switch is the client's own: its next command runs in database 3.
    assert c.execute("keyapi.dbsize") == 0
    c.execute("SET", "in3", "v")
    c.execute("SELECT", 0)
    assert c.execute("EXISTS", "in3") == 0


@pytest.mark.parametrize("asynchronous", [0, 1])
def test_reset_dataset_empties_every_database(c, asynchronous):
    c.execute("SET", "a", "1")
    c.execute("SELECT", 5)
    c.execute("SET", "b", "2")
    assert c.execute("keyapi.reset", 0, asynchronous) == OK
    assert c.execute("DBSIZE") == 0
    c.execute("SELECT", 0)
    assert c.execute("DBSIZE") == 0
    c.execute("SET", "c", "3")
    assert c.execute("GET", "c") == b"3"


def test_reset_dataset_restarts_the_append_only_file(start_server, tmp_path):
    srv = start_server(save="", appendonly="yes", dir=str(tmp_path), loadmodule=module_path("keyapi"))
    c = srv.client()
    c.execute("SET", "a", "1")
    assert c.execute("keyapi.reset", 1, 0) == OK
    c.execute("SET", "b", "2")
    wait_for(lambda: b"aof_rewrite_in_progress:0" in c.execute("INFO", "persistence"), what="the rewrite")
    c.execute("SET", "c", "3")
    srv.stop()
    again = start_server(save="", appendonly="yes", dir=str(tmp_path), loadmodule=module_path("keyapi"))
    c = again.client()
    assert c.execute("GET", "a") is None
    assert c.execute("GET", "b") == b"2"
    assert c.execute("GET", "c") == b"3"
