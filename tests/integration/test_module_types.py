"""Module data types through a test type with every method: values and auxiliary data survive
SAVE and a restart, DEBUG RELOAD, an append-only rewrite and a restart, DUMP/RESTORE, COPY,
MIGRATE and a full sync, with the same DEBUG DIGEST; MEMORY USAGE, the unlink notice and the
free effort that hands a value to the lazy-free thread; the name and encoding-version rules;
and the refusals: a snapshot of a type no module registers, a cut DUMP payload, a rewrite that
emits an unknown command."""

import os
import struct
import subprocess

import pytest

from conftest import TIME_SCALE, free_port, persistence, server_binary, wait_for
from qspclient import ReplyError, Status
from test_dump_restore import payload
from test_modules import module_path

OK = Status("OK")
WAIT = 60 * TIME_SCALE


def dt_server(start_server, threads=1, args=(), **directives):
    return start_server(server_threads=threads, loadmodule=[module_path("datatype"), *args], **directives)


def fill(c):
    c.execute("dt.setnum", "a", "-7", "2.5")
    c.execute("dt.push", "a", "x", "", "yy" * 300)
    c.execute("dt.push", "b", *["i%d" % i for i in range(50)])
    c.execute("dt.setnum", "c", "9223372036854775807", "-0.125")
    c.execute("SET", "plain", "v")
    c.execute("dt.setaux", "aux-before", "aux-after")


def values(c):
    return {k: c.execute("dt.get", k) for k in ("a", "b", "c")}


def error_of(c, *args):
    with pytest.raises(ReplyError) as err:
        c.execute(*args)
    return err.value.message


def restart(start_server, srv, threads, args=(), **directives):
    srv.stop()
    return dt_server(start_server, threads, args, dir=srv.directives["dir"], **directives)


def rewrite_and_wait(srv, c):
    assert c.execute("BGREWRITEAOF") == Status("Background append only file rewriting started")
    wait_for(lambda: persistence(c)["aof_rewrite_in_progress"] == "0", what="the rewrite's end", timeout=WAIT)


def test_values_and_aux_data_survive_save_reload_and_rewrite(start_server, threads):
    srv = dt_server(start_server, threads, save="")
    c = srv.client()
    fill(c)
    digest, before = c.execute("DEBUG", "DIGEST"), values(c)
    assert digest != b"0" * 40

    assert c.execute("SAVE") == OK
    srv = restart(start_server, srv, threads, save="")
    c = srv.client()
    assert (c.execute("DEBUG", "DIGEST"), values(c)) == (digest, before)
    assert c.execute("dt.getaux") == [b"aux-before", b"aux-after"]

    c.execute("dt.setaux", "second-before", "second-after")
    assert c.execute("DEBUG", "RELOAD") == OK
    assert (c.execute("DEBUG", "DIGEST"), values(c)) == (digest, before)
    assert c.execute("dt.getaux") == [b"second-before", b"second-after"]

    # A rewrite without the snapshot preamble rebuilds the values through their commands.
    c.execute("CONFIG", "SET", "aof-use-qdb-preamble", "no")
    c.execute("CONFIG", "SET", "appendonly", "yes")
    wait_for(lambda: persistence(c)["aof_rewrite_in_progress"] == "0", what="the first rewrite", timeout=WAIT)
    rewrite_and_wait(srv, c)
    assert "Background AOF rewrite finished successfully" in srv.log()
    srv = restart(start_server, srv, threads, save="", appendonly=True, aof_use_qdb_preamble=False)
    c = srv.client()
    assert (c.execute("DEBUG", "DIGEST"), values(c)) == (digest, before)


def test_digest_follows_the_value(start_server):
    c = dt_server(start_server).client()
    c.execute("dt.push", "k", "a", "b")
    ab = c.execute("DEBUG", "DIGEST-VALUE", "k")
    c.execute("dt.push", "j", "b", "a")
    assert c.execute("DEBUG", "DIGEST-VALUE", "j") != ab
    c.execute("dt.push", "i", "a", "b")
    assert c.execute("DEBUG", "DIGEST-VALUE", "i") == ab
    c.execute("dt.setnum", "i", "0", "1")
    assert c.execute("DEBUG", "DIGEST-VALUE", "i") != ab


def test_dump_restore_copy_and_migrate(start_server, threads):
    srv = dt_server(start_server, threads)
    dst = dt_server(start_server, threads)
    c, d = srv.client(), dst.client()
    fill(c)
    a = c.execute("dt.get", "a")
    dump = c.execute("DUMP", "a")
    assert c.execute("RESTORE", "r", "0", dump) == OK
    assert c.execute("dt.get", "r") == a
    assert c.execute("DEBUG", "DIGEST-VALUE", "r") == c.execute("DEBUG", "DIGEST-VALUE", "a")

    assert c.execute("COPY", "a", "copied") == 1
    assert c.execute("dt.get", "copied") == a
    # The copy is a value of its own.
    c.execute("dt.push", "copied", "more")
    assert c.execute("dt.get", "a") == a
    assert c.execute("dt.stats")[2] == 1

    digest = c.execute("DEBUG", "DIGEST")
    assert c.execute("MIGRATE", dst.host, dst.port, "", 0, 5000, "COPY", "KEYS", "a", "b", "c", "r", "copied",
                     "plain") == OK
    assert d.execute("DEBUG", "DIGEST") == digest
    assert values(d) == values(c)


def test_copy_without_a_copy_method_is_refused(start_server):
    c = dt_server(start_server, args=["nocopy"]).client()
    c.execute("dt.push", "a", "x")
    assert error_of(c, "COPY", "a", "b") == "ERR not supported for this module key"
    assert c.execute("EXISTS", "b") == 0


def test_a_full_sync_carries_values_and_aux_data(start_server, threads):
    master = dt_server(start_server, threads)
    m = master.client()
    fill(m)
    replica = dt_server(start_server, threads, replicaof=[master.host, master.port],
                        repl_diskless_load="on-empty-db")
    r = replica.client()
    wait_for(lambda: b"master_link_status:up" in r.execute("INFO", "replication"), what="the link up",
             timeout=WAIT)
    # A cut stream would end the server inside this module's loader: the payload goes to a file.
    assert "Skipping diskless-load because there are modules that don't handle read errors." in replica.log()
    wait_for(lambda: r.execute("DEBUG", "DIGEST") == m.execute("DEBUG", "DIGEST"), what="equal digests",
             timeout=WAIT)
    assert values(r) == values(m)
    assert r.execute("dt.getaux") == [b"aux-before", b"aux-after"]


def test_aux_data_a_replica_cannot_load_fails_the_sync_not_the_replica(start_server):
    master = dt_server(start_server)
    m = master.client()
    fill(m)
    m.execute("dt.setaux", "refuse", "refuse")
    replica = dt_server(start_server, replicaof=[master.host, master.port])
    r = replica.client()
    wait_for(lambda: "that the responsible module is not able to load" in replica.log(),
             what="the refused auxiliary data", timeout=WAIT)
    assert r.execute("PING") == Status("PONG")
    # The next attempt, with data the module takes, completes the sync.
    m.execute("dt.setaux", "fine-before", "fine-after")
    wait_for(lambda: b"master_link_status:up" in r.execute("INFO", "replication"), what="the link up",
             timeout=WAIT)
    assert r.execute("dt.getaux") == [b"fine-before", b"fine-after"]
    assert values(r) == values(m)


def cut_payload(dump, keep):
    """The DUMP payload's value body cut to its first `keep` bytes, with a correct checksum."""
    version = struct.unpack("<H", dump[-10:-8])[0]
    data = dump[:-10]
    aux = data.rfind(b"\xfa\x0bmvcc-tstamp")
    body = data[:aux] if aux != -1 else data
    return payload(body[:keep], version=version)


@pytest.mark.parametrize("args", [[], ["ioerrors"]], ids=["fatal-for-files", "handles-io-errors"])
def test_a_cut_module_value_in_restore_is_bad_data_and_the_server_serves(start_server, threads, args):
    srv = dt_server(start_server, threads, args)
    c = srv.client()
    c.execute("dt.push", "k", *["item%d" % i for i in range(20)])
    dump = c.execute("DUMP", "k")
    frees = c.execute("dt.stats")[1]
    cuts = (12, 40, 100, -1)  # -1: every item there, only the end marker missing
    for keep in cuts:
        assert error_of(c, "RESTORE", "r", "0", cut_payload(dump, keep)) == "ERR Bad data format", keep
    assert c.execute("EXISTS", "r") == 0
    # A module that never looks at the error flag returns its value anyway: the server frees it
    # with the type's free. One that handles errors returns nothing, except for the value read
    # whole before the missing end marker.
    assert c.execute("dt.stats")[1] == frees + (1 if args else len(cuts))
    # The whole payload, rebuilt the same way, still loads: the cut is what was refused.
    assert c.execute("RESTORE", "whole", "0", cut_payload(dump, len(dump))) == OK
    assert c.execute("dt.get", "whole") == c.execute("dt.get", "k")
    assert c.execute("PING") == Status("PONG")


def test_memory_usage_unlink_notice_and_lazy_free(start_server, threads):
    c = dt_server(start_server, threads, lazyfree_lazy_user_del=True).client()
    c.execute("dt.push", "small", "x")
    c.execute("dt.push", "big", *["%04d" % i for i in range(200)])
    small, big = c.execute("MEMORY", "USAGE", "small"), c.execute("MEMORY", "USAGE", "big")
    # The type's own count (at least an item's 5 bytes each) is in the figure.
    assert big - small >= 199 * 5
    assert c.execute("dt.stats")[0] == 0

    def lazyfreed():
        text = c.execute("INFO", "memory").decode()
        return int(dict(l.split(":", 1) for l in text.split("\r\n") if ":" in l)["lazyfreed_objects"])

    before = lazyfreed()
    assert c.execute("UNLINK", "small") == 1
    assert c.execute("dt.stats")[0] == 1
    assert lazyfreed() == before
    # An effort of 200 items is above the lazy-free threshold: the value goes to the thread.
    assert c.execute("DEL", "big") == 1
    assert c.execute("dt.stats")[0] == 2
    wait_for(lambda: lazyfreed() == before + 1, what="the big value freed by the lazy-free thread")
    wait_for(lambda: c.execute("dt.stats")[1] == 2, what="both values freed by their type")
    c.execute("CONFIG", "SET", "lazyfree-lazy-user-del", "no")
    c.execute("dt.push", "sync", "x")
    assert c.execute("DEL", "sync") == 1
    assert c.execute("dt.stats")[:2] == [3, 3]
    # Overwriting a module value tells its type too.
    c.execute("dt.push", "o", "x")
    c.execute("SET", "o", "string now")
    assert c.execute("dt.stats")[0] == 4
    # An effort of 0 (the empty value dt.replace leaves) asks for the lazy-free thread always.
    c.execute("CONFIG", "SET", "lazyfree-lazy-user-del", "yes")
    c.execute("dt.push", "empty", "x")
    c.execute("dt.replace", "empty")
    frees = c.execute("dt.stats")[1]
    assert c.execute("UNLINK", "empty") == 1
    wait_for(lambda: lazyfreed() == before + 2, what="the value of effort 0 freed by the lazy-free thread")
    wait_for(lambda: c.execute("dt.stats")[1] == frees + 1, what="the unlinked value freed by its type")


def run_checker(name, path):
    tool = os.path.join(os.path.dirname(server_binary()), name)
    return subprocess.run([tool, str(path)], capture_output=True, timeout=WAIT)


def test_the_checkers_walk_module_values_and_aux_data_without_the_module(start_server, tmp_path):
    srv = dt_server(start_server, save="", appendonly=True)
    c = srv.client()
    fill(c)
    assert c.execute("SAVE") == OK
    rewrite_and_wait(srv, c)
    snapshot = os.path.join(srv.directives["dir"], "dump.qdb")
    r = run_checker("tamzo-check-qdb", snapshot)
    out = r.stdout.decode()
    assert r.returncode == 0, out
    assert out.count("MODULE AUX for: dtype-val") == 2 and "[info] 4 keys read" in out, out
    aof = os.path.join(srv.directives["dir"], srv.directives.get("appendfilename", "appendonly.aof"))
    r = run_checker("tamzo-check-aof", aof)
    assert (r.returncode, r.stdout.decode().splitlines()[-1]) == (0, "AOF is valid"), r.stdout
    # A file cut inside the last module item is reported, never read past its end.
    data = open(snapshot, "rb").read()
    cut = tmp_path / "cut.qdb"
    cut.write_bytes(data[:data.rindex(b"aux-after") + 3])
    r = run_checker("tamzo-check-qdb", cut)
    assert r.returncode == 1 and b"from module dtype-val value" in r.stdout, r.stdout


def test_a_snapshot_of_an_unregistered_type_is_refused_at_start_up(start_server, tmp_path):
    srv = dt_server(start_server)
    c = srv.client()
    c.execute("dt.push", "k", "x")
    assert c.execute("SAVE") == OK
    directory = srv.directives["dir"]
    srv.stop()
    proc = subprocess.run([server_binary(), "--port", str(free_port()), "--bind", "127.0.0.1", "--dir", directory],
                          cwd=tmp_path, stdin=subprocess.DEVNULL, capture_output=True, timeout=60 * TIME_SCALE)
    assert proc.returncode != 0
    # The auxiliary record before the keyspace is the first thing no module can read.
    assert b"no matching module 'dtype-val'" in proc.stdout + proc.stderr


def test_a_value_keeps_its_saved_encoding_version(start_server):
    srv = dt_server(start_server, args=["encver", "3"])
    c = srv.client()
    c.execute("dt.push", "k", "x")
    assert c.execute("SAVE") == OK
    # The same name with version 0 finds the stored type; the loader passes the stored version.
    srv = restart(start_server, srv, 1, args=["encver", "0"])
    c = srv.client()
    assert c.execute("dt.get", "k") == [0, Status("0"), b"x"]
    assert c.execute("dt.stats")[3] == 3


@pytest.mark.parametrize("name,encver,variant,registered", [
    ("Az09-_xyZ", 1023, "", 1),
    ("Az09-_xyZ", 1024, "", 0),
    ("abcdefgh", 0, "", 0),
    ("abcdefghij", 0, "", 0),
    ("abcd efgh", 0, "", 0),
    ("abcd.efgh", 0, "", 0),
    ("okname-01", -1, "", 0),
    ("okname-02", 0, "v0", 0),
    ("okname-03", 0, "nomethods", 0),
    ("dtype-val", 5, "", 0),  # the name the module took at load
    ("DTYPE-VAL", 0, "", 1),  # letter case makes another type
])
def test_type_name_and_encoding_version_rules(start_server, name, encver, variant, registered):
    c = dt_server(start_server).client()
    args = [variant] if variant else []
    assert c.execute("dt.tryname", name, encver, *args) == registered


def test_replace_get_type_and_string_forms(start_server):
    c = dt_server(start_server, args=["ioerrors"]).client()
    c.execute("dt.push", "k", "a", "b", "c")
    c.execute("SET", "s", "v")
    assert [c.execute("dt.type", k) for k in ("k", "s", "missing")] == [1, 0, 0]
    assert c.execute("TYPE", "k") == Status("dtype-val")
    assert c.execute("dt.replace", "k") == 3
    assert c.execute("dt.get", "k") == [0, Status("0")]
    assert error_of(c, "dt.replace", "s") == "ERR not replaced"
    c.execute("dt.push", "k", "x" * 100, "y")
    assert c.execute("dt.roundtrip", "k")[0] == 1
    for text in ("1.5", "-0.1", "inf", "-inf", "123456789.125"):
        assert float(c.execute("dt.longdouble", text)) == float(text), text
    # A double read where a string was saved sets the error flag for a module that handles it.
    assert c.execute("dt.wrongop") == 1


@pytest.mark.parametrize("args,logged", [
    ([], "tried to emit unknown command 'no.such.command'"),
    (["format"], "tried to call QuarvModule_EmitAOF() with wrong format specifiers 's?'"),
], ids=["unknown-command", "bad-format"])
def test_a_rewrite_emitting_a_bad_command_fails(start_server, args, logged):
    srv = dt_server(start_server, aof_use_qdb_preamble=False)
    c = srv.client()
    c.execute("dt.push", "good", "x")
    c.execute("dt.push", "bad", "x")
    c.execute("dt.rewrite-bad", "bad", *args)
    assert c.execute("BGREWRITEAOF") == Status("Background append only file rewriting started")
    wait_for(lambda: persistence(c)["aof_rewrite_in_progress"] == "0", what="the rewrite's end", timeout=WAIT)
    wait_for(lambda: logged in srv.log(), what="the log line")
    assert persistence(c)["aof_last_bgrewrite_status"] == "err"
    # The server goes on with its data.
    c.execute("dt.push", "good", "y")
    assert c.execute("dt.get", "good")[2:] == [b"x", b"y"]


@pytest.mark.parametrize("args", [[], ["nocopy"]], ids=["copy-method", "through-save-and-load"])
def test_a_write_during_a_threaded_save_copies_the_value_up(start_server, threads, args):
    srv = dt_server(start_server, threads, args, save="", use_fork=False)
    c = srv.client()
    for i in range(20):
        c.execute("dt.push", "k%d" % i, "old")
    saved = {i: c.execute("dt.get", "k%d" % i) for i in range(20)}
    # 20 keys at 20 ms each: the writes below land while the save still reads its snapshot.
    c.execute("CONFIG", "SET", "qdb-key-save-delay", "20000")
    assert c.execute("BGSAVE") == Status("Background saving started")
    copies = c.execute("dt.stats")[2]
    for i in range(20):
        c.execute("dt.push", "k%d" % i, "new")
    assert persistence(c)["qdb_bgsave_in_progress"] == "1"
    wait_for(lambda: persistence(c)["qdb_bgsave_in_progress"] == "0", what="the save's end", timeout=WAIT)
    assert persistence(c)["qdb_last_bgsave_status"] == "ok"
    live = {i: c.execute("dt.get", "k%d" % i) for i in range(20)}
    assert all(v[2:] == [b"old", b"new"] for v in live.values())
    assert (c.execute("dt.stats")[2] > copies) == (args == [])
    # The file holds the values as they were when the save began.
    c.execute("CONFIG", "SET", "qdb-key-save-delay", "0")
    srv = restart(start_server, srv, threads, args, save="")
    c = srv.client()
    assert {i: c.execute("dt.get", "k%d" % i) for i in range(20)} == saved
