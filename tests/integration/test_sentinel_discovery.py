"""Sentinels find the replicas of the master they watch in its INFO, and each other through
hello messages; what they learn reaches their files, survives a restart, and follows a
sentinel that comes back on another port. Malformed hellos change nothing. A master that lists
ten thousand replicas does not stop the sentinel answering."""

import socket
import threading
import time

import pytest

from conftest import TIME_SCALE, free_port, wait_for
from hiquarv_fake import FakeServer
from qspclient import ReplyParser, encode_command
from sentinelnodes import (MASTER_NAME, config_lines, field_map, restart, sentinel_config, sentinel_group,
                           start_sentinel)


@pytest.fixture
def group(request, start_server):
    return sentinel_group(request, start_server)


def myid(srv):
    return srv.client().execute("SENTINEL", "MYID").decode()


def test_every_sentinel_knows_the_replicas_and_the_others_and_writes_them_down(group):
    ids = {s.port: myid(s) for s in group.sentinels}
    for s in group.sentinels:
        c = s.client()
        # A loaded machine can delay a reply past down-after-milliseconds for a moment: such
        # a passing down flag says nothing of discovery, so the flags are waited for.
        wait_for(lambda: field_map(c.execute("SENTINEL", "MASTER", MASTER_NAME))["flags"] == "master" and
                 all(r["flags"] == "slave" for r in group.replicas_of(s)), what="no instance flagged down")
        master = field_map(c.execute("SENTINEL", "MASTER", MASTER_NAME))
        assert master["flags"] == "master" and master["role-reported"] == "master"
        assert (master["num-slaves"], master["num-other-sentinels"]) == ("2", "2")
        for r in group.replicas_of(s):
            assert r["flags"] == "slave" and r["role-reported"] == "slave", r
            assert (r["master-host"], r["master-port"], r["master-link-status"]) == \
                ("127.0.0.1", str(group.master.port), "ok")
        others = {int(o["port"]): o["runid"] for o in group.sentinels_of(s)}
        assert others == {port: ident for port, ident in ids.items() if port != s.port}

        lines = config_lines(s)
        assert "sentinel myid %s" % ids[s.port] in lines
        for r in group.replicas:
            assert "sentinel known-replica %s 127.0.0.1 %d" % (MASTER_NAME, r.port) in lines
        for port, ident in others.items():
            assert "sentinel known-sentinel %s 127.0.0.1 %d %s" % (MASTER_NAME, port, ident) in lines
        assert b"master0:name=mymaster,status=ok,address=127.0.0.1:%d,slaves=2,sentinels=3" % group.master.port \
            in c.execute("INFO", "sentinel")
    # The sentinels name their connections on the master.
    names = group.master.client().execute("CLIENT", "LIST").decode()
    for ident in ids.values():
        assert "name=sentinel-%s-cmd" % ident[:8] in names and "name=sentinel-%s-pubsub" % ident[:8] in names


def test_a_restarted_sentinel_keeps_its_id_and_what_it_knew(group):
    s = group.sentinels[0]
    before = myid(s)
    restart(s)
    c = s.client()
    # Read at once: the file, not a new round of discovery, gives these.
    assert len(c.execute("SENTINEL", "REPLICAS", MASTER_NAME)) == 2
    assert len(c.execute("SENTINEL", "SENTINELS", MASTER_NAME)) == 2
    assert myid(s) == before


def test_a_sentinel_back_on_another_port_with_its_id_is_moved(group):
    watcher, moved = group.sentinels[0], group.sentinels[1]
    moved_id = myid(moved)
    sub = watcher.client()
    sub.execute("SUBSCRIBE", "+sentinel-address-switch")
    moved.stop()
    old_port = moved.port
    moved.port = free_port()
    moved.returncode = None
    moved.start()
    event = sub.read_response()
    assert event[:2] == [b"message", b"+sentinel-address-switch"]
    assert event[2].decode() == "master %s 127.0.0.1 %d ip 127.0.0.1 port %d for %s" % (
        MASTER_NAME, group.master.port, moved.port, moved_id)
    ports = {int(o["port"]): o["runid"] for o in group.sentinels_of(watcher)}
    assert ports.get(moved.port) == moved_id and old_port not in ports
    wait_for(lambda: "sentinel known-sentinel %s 127.0.0.1 %d %s" % (MASTER_NAME, moved.port, moved_id)
             in config_lines(watcher), "the new address in the watcher's file", 10 * TIME_SCALE)


def hello(runid, epoch=0, master_host="127.0.0.1", master_port=7100, config_epoch=0, port=7200):
    return "127.0.0.1,%s,%s,%s,%s,%s,%s,%s" % (port, runid, epoch, MASTER_NAME, master_host, master_port,
                                               config_epoch)


def test_hellos_out_of_form_are_ignored_and_newer_configurations_move_the_master_only_when_possible(
        request, start_server):
    s = start_sentinel(request, start_server, sentinel_config(7100))
    c = s.client()
    good = "ab" * 20
    ignored = [
        hello("x" * 40),                        # not hexadecimal
        hello("ab" * 19 + "a\n"),               # a newline in the run id
        hello("ab" * 21),                       # too long
        hello(good, port=70000),                # no port
        hello(good, epoch=-1),                  # not a number
        hello(good, config_epoch="1x"),         # not a number
        hello(good) + ",extra",                 # nine fields
        hello(good).replace(MASTER_NAME, "other"),  # a master not watched
    ]
    for text in ignored:
        assert c.execute("PUBLISH", "__sentinel__:hello", text) == 1, text
    assert c.execute("SENTINEL", "SENTINELS", MASTER_NAME) == []
    assert not any("known-sentinel" in line for line in config_lines(s))

    # An address that does not resolve moves nothing and the epoch is not taken, so the same
    # configuration is taken once it can be.
    assert c.execute("PUBLISH", "__sentinel__:hello", hello(good, master_host="no.such.host.invalid",
                                                            config_epoch=5)) == 1
    master = field_map(c.execute("SENTINEL", "MASTER", MASTER_NAME))
    assert (master["port"], master["config-epoch"]) == ("7100", "0")
    assert [field_map(o)["runid"] for o in c.execute("SENTINEL", "SENTINELS", MASTER_NAME)] == [good]

    # The same address with a newer epoch: the epoch only.
    c.execute("PUBLISH", "__sentinel__:hello", hello(good, epoch=3, config_epoch=2))
    master = field_map(c.execute("SENTINEL", "MASTER", MASTER_NAME))
    assert (master["port"], master["config-epoch"]) == ("7100", "2")
    assert "sentinel current-epoch 3" in config_lines(s)

    sub = s.client()
    sub.execute("SUBSCRIBE", "+switch-master")
    c.execute("PUBLISH", "__sentinel__:hello", hello(good, epoch=5, master_port=7101, config_epoch=5))
    assert sub.read_response() == [b"message", b"+switch-master",
                                   ("%s 127.0.0.1 7100 127.0.0.1 7101" % MASTER_NAME).encode()]
    assert c.execute("SENTINEL", "GET-MASTER-ADDR-BY-NAME", MASTER_NAME) == [b"127.0.0.1", b"7101"]
    # The old master is a replica of the new one now.
    assert [field_map(r)["port"] for r in c.execute("SENTINEL", "REPLICAS", MASTER_NAME)] == ["7100"]
    assert field_map(c.execute("SENTINEL", "MASTER", MASTER_NAME))["config-epoch"] == "5"
    # An older configuration is ignored, address or not.
    c.execute("PUBLISH", "__sentinel__:hello", hello(good, master_port=7102, config_epoch=4))
    assert c.execute("SENTINEL", "GET-MASTER-ADDR-BY-NAME", MASTER_NAME) == [b"127.0.0.1", b"7101"]


def test_a_replica_that_turns_master_is_pointed_back_at_its_master(group):
    replica = group.replicas[0]
    sub = group.sentinels[0].client()
    sub.execute("SUBSCRIBE", "+convert-to-slave")
    replica.client().execute("REPLICAOF", "NO", "ONE")

    def following():
        """The replica's ROLE once it follows a master; None before, and while the sentinels'
        reconfiguration drops its clients."""
        try:
            reply = replica.client().execute("ROLE")
        except OSError:
            return None
        return reply if reply[0] == b"slave" else None

    # The sentinels wait 8 seconds of the new role before they act; any of them may.
    reply = wait_for(following, "the replica following its master again", 60 * TIME_SCALE)
    assert (reply[1], reply[2]) == (b"127.0.0.1", group.master.port)


def test_links_authenticate_with_the_master_password_and_the_shared_sentinel_password(request, start_server):
    master = start_server(config_file="", requirepass="pw 1")
    replica = start_server(config_file="", replicaof=["127.0.0.1", master.port], masterauth="pw 1")
    # No sentinel-pass: the sentinels fall back on the password they share.
    config = sentinel_config(master.port) + 'sentinel auth-pass %s "pw 1"\nrequirepass shared\n' % MASTER_NAME
    sentinels = [start_sentinel(request, start_server, config) for _ in range(2)]
    clients = [s.client() for s in sentinels]
    for c in clients:
        c.execute("AUTH", "shared")
    ids = [c.execute("SENTINEL", "MYID").decode() for c in clients]

    def linked(j):
        other = clients[1 - j]
        return (len(clients[j].execute("SENTINEL", "REPLICAS", MASTER_NAME)) == 1 and
                len(clients[j].execute("SENTINEL", "SENTINELS", MASTER_NAME)) == 1 and
                # Named only after its AUTH was taken.
                ("name=sentinel-%s-cmd" % ids[j][:8]) in other.execute("CLIENT", "LIST").decode())

    wait_for(lambda: linked(0) and linked(1), "both sentinels authenticated everywhere", 60 * TIME_SCALE)
    m = master.client()
    m.execute("AUTH", "pw 1")
    names = m.execute("CLIENT", "LIST").decode()
    assert all("name=sentinel-%s-pubsub" % ident[:8] in names for ident in ids)
    assert replica.is_running()


def test_info_cache_holds_the_last_info_of_the_master_and_each_replica(group):
    c = group.sentinels[0].client()
    # Unknown names are skipped and a repeated one counts once.
    reply = c.execute("SENTINEL", "INFO-CACHE", MASTER_NAME, "nope", MASTER_NAME)
    assert reply[0] == MASTER_NAME.encode() and len(reply) == 2
    assert c.execute("SENTINEL", "INFO-CACHE")[::2] == [MASTER_NAME.encode()]  # none named: every master
    master, *replicas = reply[1]
    assert len(replicas) == 2
    assert master[0] >= 0 and b"role:master" in master[1] and b"connected_slaves:2" in master[1]
    ports = set()
    for age, text in replicas:
        assert age >= 0 and b"role:slave" in text and b"master_port:%d" % group.master.port in text
        ports.add(int(text.split(b"tcp_port:")[1].split(b"\r\n")[0]))
    assert ports == {r.port for r in group.replicas}


MANY_REPLICAS = 10000


def many_replicas_master(replica_lines):
    """A handler for hiquarv_fake.FakeServer: a master whose INFO lists the given replica
    lines once the server's `listing` event is set (none before); it answers PING, SUBSCRIBE
    and PUBLISH as a master would, anything else with OK."""
    head = ("run_id:%s\r\n# Replication\r\nrole:master\r\nconnected_slaves:%d\r\n"
            % ("a" * 40, len(replica_lines))).encode()
    replicas = "".join(line + "\r\n" for line in replica_lines).encode()

    def handler(conn, server):
        conn.sock.settimeout(None)
        while True:
            req = conn.read_request()
            if req is None:
                return
            name = req[0].upper()
            if name == b"PING":
                conn.send(b"+PONG\r\n")
            elif name == b"INFO":
                info = head + (replicas if server.listing.is_set() else b"")
                conn.send(b"$%d\r\n%s\r\n" % (len(info), info))
            elif name == b"SUBSCRIBE":
                conn.send(b"*3\r\n$9\r\nsubscribe\r\n$%d\r\n%s\r\n:1\r\n" % (len(req[1]), req[1]))
            elif name == b"PUBLISH":
                conn.send(b":1\r\n")
            else:
                conn.send(b"+OK\r\n")
    return handler


def large_reply(srv, *args):
    """The reply to one command whose reply runs to megabytes, read whole before it is parsed
    (the test client parses its buffer from the start at each read). A PING sent behind the
    command marks the reply's end."""
    with socket.create_connection((srv.host, srv.port), timeout=60 * TIME_SCALE) as sock:
        sock.sendall(encode_command(*args) + encode_command("PING"))
        data = bytearray()
        while not data.endswith(b"+PONG\r\n"):
            chunk = sock.recv(1 << 20)
            assert chunk, "connection closed in the middle of a reply"
            data += chunk
    parser = ReplyParser()
    parser.feed(bytes(data[:-len(b"+PONG\r\n")]))
    return parser.get()


class PingWatch:
    """Pings a server from a thread of its own and keeps the longest wait for a reply."""

    def __init__(self, srv):
        self.client = srv.client()
        self.longest = 0.0
        self.pings = 0
        self.error = None
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        try:
            while not self.stopping.is_set():
                start = time.monotonic()
                reply = self.client.execute("PING")
                assert reply == "PONG", reply
                self.longest = max(self.longest, time.monotonic() - start)
                self.pings += 1
                self.stopping.wait(0.02)
        except Exception as e:  # handed to the test in stop()
            self.error = e

    def stop(self):
        """The longest wait; fails on an unanswered or wrong reply."""
        self.stopping.set()
        self.thread.join(60 * TIME_SCALE)
        assert not self.thread.is_alive(), "a PING still unanswered"
        if self.error is not None:
            raise self.error
        assert self.pings > 0
        return self.longest


def test_a_master_listing_ten_thousand_replicas_leaves_the_sentinel_answering(request, start_server):
    # Each replica at an address of its own, on port 0: the sentinel records it and opens no
    # connection, so what is measured is the intake of the list alone.
    names = ["127.0.%d.%d:0" % (2 + j // 250, 1 + j % 250) for j in range(MANY_REPLICAS)]
    fake = FakeServer(many_replicas_master(
        ["slave%d:ip=%s,port=0,state=online,offset=100,lag=0" % (j, name[:-2]) for j, name in enumerate(names)]))
    fake.listing = threading.Event()
    request.addfinalizer(fake.close)
    s = start_sentinel(request, start_server, "sentinel monitor %s 127.0.0.1 %d 2\n" % (MASTER_NAME, fake.port))
    c = s.client()

    def known():
        return field_map(c.execute("SENTINEL", "MASTER", MASTER_NAME))["num-slaves"] == str(MANY_REPLICAS)

    def replicas_listed_and_written():
        listed = {field_map(r)["name"] for r in large_reply(s, "SENTINEL", "REPLICAS", MASTER_NAME)}
        written = {"%s:%s" % tuple(line.split()[3:5]) for line in config_lines(s)
                   if line.startswith("sentinel known-replica %s " % MASTER_NAME)}
        return listed == set(names) and written == set(names)

    watch = PingWatch(s)
    fake.listing.set()  # the next INFO, within ten seconds, brings the list
    wait_for(known, what="every replica known", timeout=60 * TIME_SCALE)
    # Taken in without keeping the sentinel's own clients waiting (a list this long once kept
    # PING waiting half a minute and more).
    longest = watch.stop()
    assert longest < 2 * TIME_SCALE, "a PING waited %.1f s" % longest
    assert replicas_listed_and_written()

    # Restarted, it reads them back from its file and takes the same list in again.
    restart(s)
    c = s.client()
    watch = PingWatch(s)
    assert known()
    wait_for(lambda: field_map(c.execute("SENTINEL", "MASTER", MASTER_NAME))["info-refresh"] != "0",
             what="an INFO of the master read")
    longest = watch.stop()
    assert longest < 2 * TIME_SCALE, "a PING waited %.1f s after the restart" % longest
    assert replicas_listed_and_written()
