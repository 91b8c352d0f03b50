"""Sentinels and the servers they watch, for integration tests.

`start_sentinel(request, start_server, config="", through_symlink=False, **directives)` starts
one sentinel with its own writable configuration file (`config` is its text); with
through_symlink it runs through a symlink named tamzo-sentinel instead of `--sentinel`.

`sentinel_group(request, start_server)` starts a master, two replicas that replicate from it
(each with a writable configuration file, which a failover rewrites) and three sentinels (the
third through the symlink) that watch the master as MASTER_NAME with quorum 2,
down-after-milliseconds 1000 and failover-timeout 5000. It waits until every sentinel knows
both replicas and both other sentinels and returns a SentinelGroup. Every server has a port
of its own from conftest's free_port.

`subscribe(sentinel, *kinds)` subscribes a new connection to event channels and
`wait_event(sub, kind, text_pattern)` reads up to the next matching event. `field_map(reply)` turns a SENTINEL field list into a dict of texts; `config_lines(server)`
gives the "sentinel ..." lines of a server's configuration file; `restart(server)` stops a
server and starts it again on its directory.
"""

import os
import re
import time

from conftest import START_TIMEOUT, TIME_SCALE, TamzoServer, server_binary, tail, wait_for

MASTER_NAME = "mymaster"
DOWN_AFTER_MS = 1000
FAILOVER_TIMEOUT_MS = 5000
THREAD_CUT = "Sentinel mode runs one server thread: server-threads set to 1"


def start_sentinel(request, start_server, config="", through_symlink=False, **directives):
    if not through_symlink:
        return start_server(config_file=config, extra_args=["--sentinel"], **directives)
    srv = TamzoServer(server_binary(), directives, config, (), START_TIMEOUT)
    srv.binary = os.path.join(srv.dir, "tamzo-sentinel")
    os.symlink(server_binary(), srv.binary)
    request.node._tamzo_servers.append(srv)
    return srv.start()


def restart(srv):
    srv.stop()
    srv.returncode = None
    return srv.start()


def subscribe(sentinel, *kinds):
    """A connection subscribed to the event channels `kinds` of a sentinel."""
    sub = sentinel.client()
    sub.execute("SUBSCRIBE", *kinds)
    for _ in kinds[1:]:
        sub.read_response()  # the other confirmations
    return sub


def wait_event(sub, kind, text_pattern, timeout=None):
    """The text of the next event of `kind` whose text matches; other events are passed over."""
    deadline = time.monotonic() + (timeout if timeout is not None else 30 * TIME_SCALE)
    while True:
        left = deadline - time.monotonic()
        assert left > 0, "no %s event matching %r" % (kind, text_pattern)
        message = sub.read_response(timeout=left)
        if message[0] == b"message" and message[1].decode() == kind and \
                re.fullmatch(text_pattern, message[2].decode()):
            return message[2].decode()


def config_lines(srv):
    with open(srv.config_path) as f:
        return [line.rstrip("\n") for line in f if line.startswith("sentinel ")]


def field_map(reply):
    if isinstance(reply, dict):
        return {k.decode(): v.decode() for k, v in reply.items()}
    return {reply[j].decode(): reply[j + 1].decode() for j in range(0, len(reply), 2)}


def sentinel_config(master_port, quorum=2):
    return ("sentinel monitor %s 127.0.0.1 %d %d\n"
            "sentinel down-after-milliseconds %s %d\n"
            "sentinel failover-timeout %s %d\n"
            % (MASTER_NAME, master_port, quorum, MASTER_NAME, DOWN_AFTER_MS, MASTER_NAME, FAILOVER_TIMEOUT_MS))


def threads_cut():
    """True when the run gives every server more than one thread, which a sentinel cuts."""
    for word in os.environ.get("TAMZO_TEST_DIRECTIVES", "").split():
        name, _, value = word.partition("=")
        if name == "server-threads" and value.isdigit() and int(value) > 1:
            return True
    return False


class SentinelGroup:
    def __init__(self, master, replicas, sentinels):
        self.master = master
        self.replicas = replicas
        self.sentinels = sentinels

    def replicas_of(self, sentinel):
        return [field_map(r) for r in sentinel.client().execute("SENTINEL", "REPLICAS", MASTER_NAME)]

    def sentinels_of(self, sentinel):
        return [field_map(r) for r in sentinel.client().execute("SENTINEL", "SENTINELS", MASTER_NAME)]

    def knows_everyone(self, sentinel):
        replica_ports = {r.port for r in self.replicas}
        sentinel_ports = {s.port for s in self.sentinels if s is not sentinel}
        return ({int(r["port"]) for r in self.replicas_of(sentinel)} == replica_ports and
                {int(s["port"]) for s in self.sentinels_of(sentinel)} == sentinel_ports)

    def wait_discovery(self, timeout=None):
        wait_for(lambda: all(self.knows_everyone(s) for s in self.sentinels),
                 "every sentinel knowing both replicas and both other sentinels",
                 timeout if timeout is not None else 60 * TIME_SCALE)


def sentinel_group(request, start_server):
    master = start_server(config_file="")
    replicas = [start_server(config_file="", replicaof=["127.0.0.1", master.port]) for _ in range(2)]
    config = sentinel_config(master.port)
    sentinels = [start_sentinel(request, start_server, config, through_symlink=(j == 2)) for j in range(3)]
    if threads_cut():
        for s in sentinels:
            assert THREAD_CUT in tail(s.logfile)
    group = SentinelGroup(master, replicas, sentinels)
    group.wait_discovery()
    return group
