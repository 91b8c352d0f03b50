"""Scripts in cluster mode: a command a script runs reaches only the keys a client of the
script's caller could reach on this node (the caller's ASKING and READONLY count), is refused
while the cluster is down, and what a master sends runs whatever the slots say."""

from clusternodes import form_replicated_cluster, key_slot, two_masters, wait_state
from qspclient import ReplyError, Status

OK = Status("OK")
GET = "return quarv.call('get', ARGV[1])"
SET = "return quarv.call('set', ARGV[1], 'v')"


class Refused(str):
    """The text an error reply must contain."""


NON_LOCAL = Refused("Lua script attempted to access a non local key in a cluster node")
DOWN = Refused("Lua script attempted to execute a command while the cluster is down")
DOWN_READONLY = Refused("Lua script attempted to execute a write command while the cluster is down and readonly")


def key_in(first, last, skip=()):
    return next(k for k in ("k%d" % i for i in range(100000)) if first <= key_slot(k) <= last and k not in skip)


def run(c, prelude, body, key):
    """EVAL of body with the key as an argument only (no declared key routes the EVAL itself),
    after the prelude commands on the same connection: the reply, or the error."""
    for command in prelude:
        assert c.execute(*command) == OK
    try:
        return c.execute("EVAL", body, 0, key)
    except ReplyError as e:
        return e


def check(c, cases):
    for prelude, body, key, want in cases:
        got = run(c, prelude, body, key)
        if isinstance(want, Refused):
            assert isinstance(got, ReplyError) and want in str(got), (prelude, body, key, got)
        else:
            assert got == want, (prelude, body, key, got)


def test_a_scripts_keys_are_routed_like_its_callers(start_server):
    a, _, _, name_b = two_masters(start_server)
    c = a.client()
    here = key_in(0, 8191)
    there = key_in(8192, 16383)
    importing = key_in(8192, 16383, skip=(there,))
    assert key_slot(importing) != key_slot(there)
    unbound = key_in(0, 8191, skip=(here,))
    assert key_slot(unbound) != key_slot(here)
    assert c.execute("CLUSTER", "SETSLOT", key_slot(importing), "IMPORTING", name_b) == OK

    check(c, [
        ([], SET, here, OK),
        ([], GET, here, b"v"),
        ([], GET, there, NON_LOCAL),
        ([], SET, there, NON_LOCAL),
        # ASKING lets the script into a slot being imported, for that EVAL only.
        ([], GET, importing, NON_LOCAL),
        ([("ASKING",)], GET, importing, None),
        ([], GET, importing, NON_LOCAL),
        ([("ASKING",)], GET, there, NON_LOCAL),
        # quarv.pcall returns the refusal instead of raising it.
        ([], "return quarv.pcall('get', ARGV[1])['err']", there, b"@user_script: 1: " + NON_LOCAL.encode()),
    ])
    assert c.execute("EXISTS", here) == 1

    assert c.execute("CLUSTER", "DELSLOTS", key_slot(unbound)) == OK
    wait_state(c, "fail")
    check(c, [
        ([], GET, here, DOWN),
        ([], SET, here, DOWN),
        ([], GET, unbound, NON_LOCAL),
        # A script that names no key still runs.
        ([], "return quarv.call('ping')", here, Status("PONG")),
    ])

    assert c.execute("CONFIG", "SET", "cluster-allow-reads-when-down", "yes") == OK
    check(c, [
        ([], GET, here, b"v"),
        ([], SET, here, DOWN_READONLY),
    ])


def test_a_replica_serves_scripts_that_read_with_readonly_and_runs_its_masters(start_server):
    masters, replicas = form_replicated_cluster(start_server, 1)
    m, r = masters[0].client(), replicas[0].client()
    # Replicated whole, the script runs again on the replica as its master's command.
    assert m.execute("CONFIG", "SET", "lua-replicate-commands", "no") == OK
    assert m.execute("EVAL", SET, 0, "k") == OK
    assert m.execute("WAIT", 1, 0) == 1

    check(r, [
        ([], GET, "k", NON_LOCAL),
        ([("READONLY",)], GET, "k", b"v"),
        ([], SET, "k", Refused("READONLY You can't write against a read only replica.")),
        ([("READWRITE",)], GET, "k", NON_LOCAL),
    ])
