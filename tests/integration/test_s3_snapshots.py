"""Snapshots kept in an S3 object, through a stand-in for the aws tool first on the server's
PATH (no test reaches the network): every kind of save writes the file and then the object,
byte for byte the same; a missing or failing tool fails SAVE but leaves the file written; a
start-up without the file loads the object, and one whose download fails or is cut ends with
status 1 instead of starting empty; CONFIG SET db-s3-object refuses what the tool cannot list
and the forms that are not an S3 URL."""

import os
import subprocess
import threading

import pytest

from conftest import TIME_SCALE, free_port, persistence, server_binary, wait_for
from qspclient import Client, ConnectionClosedError, ReplyError, Status

OK = Status("OK")
OBJECT = "s3://bucket/dump.qdb"
WAIT = 60 * TIME_SCALE

# s3://bucket/key is the file objects/bucket/key of its directory. The file "mode" there
# switches one operation: "upload-fails" (the tool reads nothing and exits 1), "upload-slow"
# (64 KiB every 100 ms),
# "download-fails" (no output, status 1), "download-fails-after-data" (the whole object, then
# status 1) or "download-cut" (the first half of the object, status 0). Every call's arguments
# are appended to "calls"; an upload leaves its process id in "upload.pid". Like the real tool,
# an upload that reaches the end of its input stores what it read.
STAND_IN = r"""#!/bin/sh
ctl=%(ctl)s
echo "$*" >> "$ctl/calls"
mode=$(cat "$ctl/mode" 2>/dev/null)
path() {
    case "$1" in s3://*) echo "$ctl/objects/${1#s3://}" ;; *) return 1 ;; esac
}
[ "$1" = s3 ] || exit 2
case "$2 $3 $4" in
"ls "*)
    p=$(path "$3") || exit 2
    [ -e "$p" ] ;;
"cp - "*)
    p=$(path "$4") || exit 2
    echo $$ > "$ctl/upload.pid"
    [ "$mode" = upload-fails ] && exit 1
    mkdir -p "$(dirname "$p")" || exit 1
    if [ "$mode" = upload-slow ]; then
        : > "$p.part"
        while [ "$(dd bs=65536 count=1 status=none | tee -a "$p.part" | wc -c)" -gt 0 ]; do sleep 0.1; done
        mv "$p.part" "$p"
    else
        cat > "$p.part" && mv "$p.part" "$p"
    fi ;;
"cp "*" -")
    p=$(path "$3") || exit 2
    [ -e "$p" ] || exit 1
    case "$mode" in
    download-fails) exit 1 ;;
    download-fails-after-data) cat "$p"; exit 1 ;;
    download-cut) head -c $(( $(wc -c < "$p") / 2 )) "$p" ;;
    *) cat "$p" ;;
    esac ;;
*) exit 2 ;;
esac
"""


class StandIn:
    """The aws stand-in's directory: its script, its objects and its switches."""

    def __init__(self, directory):
        self.dir = str(directory)
        self.bin = os.path.join(self.dir, "bin")
        os.makedirs(os.path.join(self.dir, "objects", "bucket"))
        os.makedirs(self.bin)
        self.script = os.path.join(self.bin, "aws")
        with open(self.script, "w") as f:
            f.write(STAND_IN % {"ctl": self.dir})
        os.chmod(self.script, 0o755)
        # Only the stand-in and the system's own tools: an aws installed on the machine is
        # never reached.
        self.env = dict(os.environ, PATH=self.bin + ":/usr/bin:/bin")

    def object_path(self, obj=OBJECT):
        return os.path.join(self.dir, "objects", obj[len("s3://"):])

    def read(self, obj=OBJECT):
        with open(self.object_path(obj), "rb") as f:
            return f.read()

    def put(self, data, obj=OBJECT):
        with open(self.object_path(obj), "wb") as f:
            f.write(data)

    def set_mode(self, mode):
        with open(os.path.join(self.dir, "mode"), "w") as f:
            f.write(mode)

    def remove_tool(self):
        os.rename(self.script, self.script + ".gone")

    def calls(self):
        try:
            with open(os.path.join(self.dir, "calls")) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []


@pytest.fixture
def aws(tmp_path):
    return StandIn(tmp_path)


def dump_path(srv):
    return os.path.join(srv.directives["dir"], "dump.qdb")


def read_dump(srv):
    with open(dump_path(srv), "rb") as f:
        return f.read()


def reply_to(c, *args):
    """The reply, an error reply included."""
    c.send_command(*args)
    return c.read_response()


def populate(c):
    c.execute("SET", "s", "v")
    c.execute("SET", "ttl", "v", "PX", "3600000")
    c.execute("RPUSH", "l", *[str(i) for i in range(100)])
    c.execute("SADD", "set", "a", "b", "1")
    c.execute("ZADD", "z", "1", "a", "2.5", "b")
    c.execute("HSET", "h", "f", "v", "n", "1")
    c.execute("XADD", "x", "1-1", "a", "1")
    c.execute("SELECT", "3")
    c.execute("SET", "in-three", "3")
    c.execute("SELECT", "0")


def start_with_object(start_server, aws, **directives):
    """A server whose saves go to OBJECT as well. The object must exist to be set (the row is
    checked by listing it): it starts as stale bytes that a save replaces."""
    aws.put(b"stale")
    srv = start_server(env=aws.env, save="", **directives)
    c = srv.client()
    assert c.execute("CONFIG", "SET", "db-s3-object", OBJECT) == OK
    return srv, c


def save_by_save(srv, c):
    assert c.execute("SAVE") == OK


def save_by_bgsave(srv, c):
    assert c.execute("BGSAVE") == Status("Background saving started")
    wait_for(lambda: persistence(c)["qdb_bgsave_in_progress"] == "0", what="the background save to end",
             timeout=WAIT)
    assert persistence(c)["qdb_last_bgsave_status"] == "ok", srv.log()


def save_by_shutdown(srv, c):
    srv.check_exit = False  # the server ends here; its status is checked below
    c.send_command("SHUTDOWN", "SAVE")
    with pytest.raises((ConnectionClosedError, ConnectionResetError)):
        c.read_response()
    assert srv.process.wait(timeout=WAIT) == 0
    srv.stop()


SAVES = [
    pytest.param(save_by_save, "yes", id="SAVE"),
    pytest.param(save_by_bgsave, "yes", id="BGSAVE-fork"),
    pytest.param(save_by_bgsave, "no", id="BGSAVE-thread"),
    pytest.param(save_by_shutdown, "yes", id="SHUTDOWN"),
]


@pytest.mark.parametrize("save, use_fork", SAVES)
def test_every_save_writes_the_file_then_the_same_bytes_to_the_object(start_server, aws, save, use_fork):
    srv, c = start_with_object(start_server, aws, use_fork=use_fork)
    populate(c)
    save(srv, c)
    log = srv.log()
    assert "DB saved on disk" in log and "DB saved on AWS S3" in log
    assert log.index("DB saved on disk") < log.index("DB saved on AWS S3")
    assert aws.read() == read_dump(srv)
    assert "s3 cp - %s" % OBJECT in aws.calls()


# A small snapshot fits the pipe, so the tool's status tells the failure; a large one fails
# the write itself once the tool has gone.
@pytest.mark.parametrize("size", [pytest.param(0, id="small"), pytest.param(4000, id="past-the-pipe")])
@pytest.mark.parametrize("fault", ["tool-missing", "tool-fails"])
def test_a_failed_upload_fails_save_but_the_file_is_written(start_server, aws, fault, size):
    srv, c = start_with_object(start_server, aws, qdbcompression="no")
    populate(c)
    if size:
        assert c.execute("DEBUG", "POPULATE", str(size), "big", "1000") == OK
    if fault == "tool-missing":
        aws.remove_tool()
    else:
        aws.set_mode("upload-fails")
    reply = reply_to(c, "SAVE")
    assert isinstance(reply, ReplyError) and reply.code == "ERR", reply
    assert "Failed to save DB to AWS S3" in srv.log()
    assert "DB saved on AWS S3" not in srv.log()
    assert "DB saved on disk" in srv.log()
    assert os.path.getsize(dump_path(srv)) > (size * 1000 if size else 0)
    assert aws.read() == b"stale"  # never replaced by a part of the snapshot
    assert c.execute("PING") == Status("PONG")


def test_an_upload_above_32_mib_with_incremental_fsync_succeeds(start_server, aws):
    # Incompressible values, so the stream passes 32 MiB, where a file save syncs.
    srv, c = start_with_object(start_server, aws, qdbcompression="no", qdb_save_incremental_fsync="yes")
    assert c.execute("DEBUG", "POPULATE", "40000", "big", "1000") == OK
    save_by_bgsave(srv, c)
    assert os.path.getsize(dump_path(srv)) > 32 * 1024 * 1024
    assert aws.read() == read_dump(srv)


def gone(pid):
    """True once the process has ended (a zombie counts as ended)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True


@pytest.mark.parametrize("use_fork", [pytest.param("yes", id="fork"), pytest.param("no", id="thread")])
def test_a_cancelled_upload_never_replaces_the_object_with_part_of_the_snapshot(start_server, aws, use_fork):
    # About 3 MB, which the slow tool would take 5 s to read.
    srv, c = start_with_object(start_server, aws, use_fork=use_fork, qdbcompression="no")
    assert c.execute("DEBUG", "POPULATE", "3000", "big", "1000") == OK
    aws.set_mode("upload-slow")
    pid_file = os.path.join(aws.dir, "upload.pid")
    assert c.execute("BGSAVE") == Status("Background saving started")
    wait_for(lambda: os.path.exists(pid_file) and os.path.getsize(pid_file) > 0, what="the upload to start",
             timeout=WAIT)
    assert c.execute("FLUSHALL") == OK  # cancels the running save
    wait_for(lambda: persistence(c)["qdb_bgsave_in_progress"] == "0", what="the cancelled save to end",
             timeout=WAIT)
    with open(pid_file) as f:
        tool = int(f.read())
    wait_for(lambda: gone(tool), what="the tool to end", timeout=WAIT)
    assert aws.read() == b"stale"
    assert "DB saved on AWS S3" not in srv.log()


def saved_object(start_server, aws):
    """A snapshot saved to OBJECT by a server that has stopped since, its dump.qdb removed.
    Returns the server's directory and the data's digest."""
    srv, c = start_with_object(start_server, aws)
    populate(c)
    for i in range(20):
        c.execute("SET", "k%d" % i, "v")
    before = c.execute("DEBUG", "DIGEST")
    save_by_save(srv, c)
    srv.stop()
    os.unlink(dump_path(srv))
    return srv.directives["dir"], before


def test_start_up_without_the_file_loads_the_object(start_server, aws):
    directory, before = saved_object(start_server, aws)
    port = free_port()
    result = {}

    def start():
        try:
            # 100 ms a key: a load long enough to be seen, with clients served after each key.
            result["srv"] = start_server(env=aws.env, dir=directory, port=port, save="", db_s3_object=OBJECT,
                                         key_load_delay=100000, loading_process_events_interval_keys=1,
                                         start_timeout=240 * TIME_SCALE)
        except Exception as e:  # reported below
            result["error"] = e

    starter = threading.Thread(target=start)
    starter.start()
    seen = {}

    def loading_seen():
        try:
            with Client(port=port, timeout=30 * TIME_SCALE) as probe:
                info = probe.execute("INFO", "persistence").decode()
        except (OSError, TimeoutError):
            return False
        seen["info"] = info
        return "loading:1" in info

    try:
        wait_for(loading_seen, what="an answer during the load", timeout=WAIT)
    finally:
        starter.join()
    assert "error" not in result, result.get("error")
    # The size of a stream read from the tool is not known.
    assert "loading_total_bytes:0\r\n" in seen["info"]
    srv = result["srv"]
    c = srv.client()
    assert c.execute("DEBUG", "DIGEST") == before
    assert "DB loaded from AWS S3" in srv.log()
    assert "s3 cp %s -" % OBJECT in aws.calls()
    assert not os.path.exists(dump_path(srv))


@pytest.mark.parametrize("mode", ["download-fails", "download-fails-after-data", "download-cut"])
def test_a_failed_download_stops_start_up_instead_of_starting_empty(start_server, aws, tmp_path, mode):
    directory, _ = saved_object(start_server, aws)
    aws.set_mode(mode)
    log = os.path.join(str(tmp_path), "server.log")
    proc = subprocess.Popen([server_binary(), "--port", str(free_port()), "--bind", "127.0.0.1", "--dir", directory,
                             "--logfile", log, "--db-s3-object", OBJECT],
                            env=aws.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def read_log():
        try:
            with open(log) as f:
                return f.read()
        except FileNotFoundError:
            return ""

    try:
        # A server that started after all is a failure at once, not after a timeout.
        wait_for(lambda: proc.poll() is not None or "Ready to accept connections" in read_log(),
                 what="the start-up to end", timeout=WAIT)
    finally:
        if proc.poll() is None:
            proc.kill()
        proc.wait()
    text = read_log()
    assert proc.returncode == 1, text
    assert "Failed to load DB from AWS S3" in text
    assert "Fatal error loading the DB: Input/output error. Exiting." in text
    assert "DB loaded from" not in text and "Ready to accept connections" not in text
    assert not os.path.exists(os.path.join(directory, "dump.qdb"))


REFUSALS = [
    ("s3://bucket/absent", "could not access s3 bucket", True),
    ("-endpoint-url=s3://bucket/dump.qdb", "s3 bucket path can't begin with '-'", False),
    ("bucket/dump.qdb", "s3 bucket path must begin with s3://", False),
    ("/etc/passwd", "s3 bucket path must begin with s3://", False),
]


@pytest.mark.parametrize("value, message, listed", REFUSALS)
def test_config_set_db_s3_object_refuses_what_is_not_a_listable_object(start_server, aws, value, message, listed):
    aws.put(b"x")
    srv = start_server(env=aws.env, save="")
    c = srv.client()
    assert c.execute("CONFIG", "SET", "db-s3-object", OBJECT) == OK
    calls = len(aws.calls())
    reply = reply_to(c, "CONFIG", "SET", "db-s3-object", value)
    assert isinstance(reply, ReplyError) and message in reply.message, reply
    assert c.execute("CONFIG", "GET", "db-s3-object") == [b"db-s3-object", OBJECT.encode()]
    # Only a well-formed path reaches the tool.
    assert aws.calls()[calls:] == (["s3 ls %s" % value] if listed else [])


def test_an_empty_db_s3_object_turns_the_upload_off_without_the_tool(start_server, aws):
    srv, c = start_with_object(start_server, aws)
    calls = len(aws.calls())
    assert c.execute("CONFIG", "SET", "db-s3-object", "") == OK
    assert c.execute("CONFIG", "GET", "db-s3-object") == [b"db-s3-object", b""]
    assert c.execute("SAVE") == OK
    assert aws.calls()[calls:] == []
    assert aws.read() == b"stale"
