"""Client-side caching seen from clients: invalidation pushes in the default, broadcast and
OPTIN/OPTOUT modes, redirection, the CLIENT TRACKING refusals and the tracking reports, with
one and with four server threads and the reading and writing clients on different threads.

Nothing waits on time. A push that must arrive is waited for; one that must not is ruled out
by ordering: every invalidation a write causes is queued on the tracking connection before
the writer's reply leaves, so once the writer has its reply, a later invalidation (or a
command's reply on the tracking connection) arrives after anything the write caused.
"""

import time

import pytest

from qspclient import Push, ReplyError, SetReply

THREADS = [1, 4]
DEADLINE = 20.0


@pytest.fixture(params=THREADS, ids=lambda n: "threads%d" % n)
def srv(request, start_server):
    return start_server(server_threads=request.param, min_clients_per_thread=1)


def info_fields(c, section):
    out = {}
    for line in c.execute("INFO", section).decode().split("\r\n"):
        name, sep, value = line.partition(":")
        if sep and not line.startswith("#"):
            out[name] = value
    return out


def thread_of(c):
    return int(info_fields(c, "clients")["current_client_thread"])


def wait_for(cond, what):
    deadline = time.monotonic() + DEADLINE
    while True:
        value = cond()
        if value:
            return value
        assert time.monotonic() < deadline, "timed out waiting for " + what
        time.sleep(0.01)


def clients(srv, n, qsp=None):
    """n connections, each on a server thread of its own as far as the threads go."""
    threads = int(srv.directives.get("server_threads", 1))
    conns, seen = [], set()
    for _ in range(4 * n + 4):
        if len(conns) == n:
            break
        c = srv.client()
        t = thread_of(c)
        if t in seen and len(seen) < min(n, threads):
            c.close()
            continue
        seen.add(t)
        conns.append(c)
    assert len(conns) == n and len(seen) == min(n, threads), "clients could not be spread over the threads"
    if qsp is not None:
        for c in conns:
            c.execute("HELLO", str(qsp))
    return conns


def no_push_pending(c):
    """True when nothing was pushed to c before the reply to a PING sent now."""
    assert c.execute("PING") == "PONG"
    return not c.pushes


def invalidate(keys):
    return Push([b"invalidate", keys])


def test_default_mode_sends_one_push_per_read_then_write(srv):
    tracker, writer = clients(srv, 2, qsp=3)
    assert tracker.execute("CLIENT", "TRACKING", "on") == "OK"
    writer.execute("SET", "k", "1")
    assert tracker.execute("GET", "k") == b"1"
    writer.execute("SET", "k", "2")
    assert tracker.next_push() == invalidate([b"k"])
    # Forgotten until read again: the next writes send nothing.
    writer.execute("SET", "k", "3")
    writer.execute("DEL", "k")
    assert no_push_pending(tracker)
    tracker.execute("GET", "k")
    writer.execute("SET", "k", "4")
    assert tracker.next_push() == invalidate([b"k"])
    # A client that stopped tracking is not told about a key it read before.
    tracker.execute("GET", "k")
    assert tracker.execute("CLIENT", "TRACKING", "off") == "OK"
    writer.execute("SET", "k", "5")
    assert no_push_pending(tracker)


def test_a_nested_hash_read_is_invalidated_by_a_write_under_the_same_key(srv):
    tracker, writer = clients(srv, 2, qsp=3)
    assert tracker.execute("CLIENT", "TRACKING", "on") == "OK"
    writer.execute("TAMZO.NHSET", "user.name", "x")
    assert tracker.execute("TAMZO.NHGET", "JSON", "user.name") == b'"x"'
    # Another path of the same key: the tracked key is the first segment.
    writer.execute("TAMZO.NHSET", "user.city", "y")
    assert tracker.next_push() == invalidate([b"user"])


def test_every_reader_of_a_key_is_invalidated_and_the_totals_follow(srv):
    a, b, writer = clients(srv, 3, qsp=3)
    for c in (a, b):
        c.execute("CLIENT", "TRACKING", "on")
    a.execute("MGET", "x", "y")
    b.execute("GET", "x")
    stats = info_fields(writer, "stats")
    assert (stats["tracking_total_keys"], stats["tracking_total_items"]) == ("2", "3")
    assert info_fields(writer, "clients")["tracking_clients"] == "2"
    writer.execute("SET", "x", "v")
    assert a.next_push() == invalidate([b"x"])
    assert b.next_push() == invalidate([b"x"])
    stats = info_fields(writer, "stats")
    assert (stats["tracking_total_keys"], stats["tracking_total_items"]) == ("1", "1")


def test_the_keys_a_script_reads_are_remembered_for_its_caller(srv):
    tracker, writer = clients(srv, 2, qsp=3)
    assert tracker.execute("CLIENT", "TRACKING", "on") == "OK"
    writer.execute("SET", "k", "1")
    assert tracker.execute("EVAL", "return quarv.call('get', KEYS[1])", 1, "k") == b"1"
    writer.execute("SET", "k", "2")
    assert tracker.next_push() == invalidate([b"k"])
    # A script that only writes reads nothing to be told about.
    tracker.execute("EVAL", "return quarv.call('set', KEYS[1], 'x')", 1, "w")
    writer.execute("SET", "w", "y")
    assert no_push_pending(tracker)


def test_own_writes_are_invalidated_unless_noloop(srv):
    tracker, writer = clients(srv, 2, qsp=3)
    tracker.execute("CLIENT", "TRACKING", "on")
    tracker.execute("GET", "k")
    tracker.execute("SET", "k", "mine")
    assert tracker.next_push() == invalidate([b"k"])

    tracker.execute("CLIENT", "TRACKING", "on", "NOLOOP")
    tracker.execute("GET", "k")
    tracker.execute("SET", "k", "mine again")
    # Another client's write still reaches it, and is the first push it gets.
    tracker.execute("GET", "other")
    writer.execute("SET", "other", "theirs")
    assert tracker.next_push() == invalidate([b"other"])


def test_reads_from_snapshots_are_not_taken_by_a_tracking_client(start_server):
    # Test mode sends every GET down the lock-free path; a tracking client must read under
    # the lock, or a key could change between its read and its registration unnoticed.
    srv = start_server(server_threads=2, enable_async_commands=True, testmode=True)
    tracker, writer = srv.client(), srv.client()
    tracker.execute("HELLO", "3")
    tracker.execute("CLIENT", "TRACKING", "on")
    for i in range(20):
        writer.execute("SET", "k", str(i))
        assert tracker.execute("GET", "k") == str(i).encode()
        writer.execute("SET", "k", "next")
        assert tracker.next_push() == invalidate([b"k"])


def test_bcast_sends_the_keys_changed_under_each_prefix_in_one_message(srv):
    tracker, writer = clients(srv, 2, qsp=3)
    assert tracker.execute("CLIENT", "TRACKING", "on", "BCAST", "PREFIX", "a:", "PREFIX", "b:") == "OK"
    writer.execute("MSET", "a:2", "x", "a:1", "y", "c:1", "z")
    # No read needed, keys in tree order, a key under no prefix left out.
    assert tracker.next_push() == invalidate([b"a:1", b"a:2"])
    writer.execute("SET", "b:1", "x")
    assert tracker.next_push() == invalidate([b"b:1"])
    writer.execute("SET", "c:2", "x")
    assert no_push_pending(tracker)
    assert info_fields(writer, "stats")["tracking_total_prefixes"] == "2"


def test_bcast_without_prefix_covers_every_key_and_noloop_leaves_out_own_keys(srv):
    tracker, writer, other = clients(srv, 3, qsp=3)
    tracker.execute("CLIENT", "TRACKING", "on", "BCAST", "NOLOOP")
    other.execute("CLIENT", "TRACKING", "on", "BCAST")
    # Only its own change: nothing at all, while a client without NOLOOP is told.
    tracker.execute("SET", "mine", "1")
    assert other.next_push() == invalidate([b"mine"])
    writer.execute("MSET", "theirs", "1", "z", "2")
    assert tracker.next_push() == invalidate([b"theirs", b"z"])
    assert other.next_push() == invalidate([b"theirs", b"z"])


def test_optin_tracks_only_after_caching_yes_and_optout_all_but_caching_no(srv):
    tracker, writer = clients(srv, 2, qsp=3)
    tracker.execute("CLIENT", "TRACKING", "on", "OPTIN")
    tracker.execute("GET", "skipped")
    tracker.execute("CLIENT", "CACHING", "yes")
    tracker.execute("GET", "cached")
    # CACHING covers one command only.
    tracker.execute("GET", "skipped2")
    writer.execute("MSET", "skipped", "1", "skipped2", "1")
    writer.execute("SET", "cached", "1")
    assert tracker.next_push() == invalidate([b"cached"])

    tracker.execute("CLIENT", "TRACKING", "off")
    tracker.execute("CLIENT", "TRACKING", "on", "OPTOUT")
    tracker.execute("CLIENT", "CACHING", "no")
    tracker.execute("GET", "skipped")
    tracker.execute("GET", "cached")
    writer.execute("SET", "skipped", "2")
    writer.execute("SET", "cached", "2")
    assert tracker.next_push() == invalidate([b"cached"])


def test_redirect_to_a_qsp3_client(srv):
    tracker, writer, target = clients(srv, 3)
    target.execute("HELLO", "3")
    target_id = target.execute("CLIENT", "ID")
    assert tracker.execute("CLIENT", "TRACKING", "on", "REDIRECT", target_id) == "OK"
    assert tracker.execute("CLIENT", "GETREDIR") == target_id
    tracker.execute("GET", "k")
    writer.execute("SET", "k", "v")
    assert target.next_push() == invalidate([b"k"])
    # The QSP2 tracker itself is sent nothing: the PING reply comes next.
    assert tracker.execute("PING") == "PONG"


def test_redirect_to_a_vanished_client_reports_the_broken_redirection(srv):
    tracker, writer, target = clients(srv, 3)
    tracker.execute("HELLO", "3")
    target_id = target.execute("CLIENT", "ID")
    tracker.execute("CLIENT", "TRACKING", "on", "REDIRECT", target_id)
    tracker.execute("GET", "k")
    before = int(info_fields(writer, "clients")["connected_clients"])
    target.close()
    wait_for(lambda: int(info_fields(writer, "clients")["connected_clients"]) == before - 1,
             "the redirection target to be freed")
    writer.execute("SET", "k", "v")
    assert tracker.next_push() == Push([b"tracking-redir-broken", target_id])
    info = tracker.execute("CLIENT", "TRACKINGINFO")
    assert info[b"flags"] == SetReply([b"on", b"broken_redirect"])
    assert info[b"redirect"] == target_id


def test_redirect_to_a_qsp2_client_only_while_it_is_subscribed(srv):
    tracker, writer, target = clients(srv, 3)
    target_id = target.execute("CLIENT", "ID")
    tracker.execute("CLIENT", "TRACKING", "on", "REDIRECT", target_id)
    tracker.execute("GET", "k")
    writer.execute("SET", "k", "v")
    # Not subscribed: a QSP2 connection has nowhere to put the message, so none is sent.
    assert target.execute("PING") == "PONG"

    assert target.execute("SUBSCRIBE", "__quarv__:invalidate") == [b"subscribe", b"__quarv__:invalidate", 1]
    tracker.execute("GET", "k")
    writer.execute("SET", "k", "w")
    assert target.read_reply() == [b"message", b"__quarv__:invalidate", [b"k"]]


@pytest.mark.parametrize("args, message", [
    (("maybe",), "ERR syntax error"),
    (("on", "BOGUS"), "ERR syntax error"),
    (("on", "PREFIX"), "ERR syntax error"),
    (("on", "REDIRECT"), "ERR syntax error"),
    (("on", "REDIRECT", "x"), "ERR value is not an integer or out of range"),
    (("on", "REDIRECT", "999999"), "ERR The client ID you want redirect to does not exist"),
    (("on", "BCAST", "OPTIN"), "ERR OPTIN and OPTOUT are not compatible with BCAST"),
    (("on", "OPTOUT", "BCAST", "PREFIX", "a"), "ERR OPTIN and OPTOUT are not compatible with BCAST"),
    (("on", "PREFIX", "a", "OPTIN", "OPTOUT"), "ERR PREFIX option requires BCAST mode to be enabled"),
    (("on", "OPTIN", "OPTOUT"), "ERR You can't specify both OPTIN mode and OPTOUT mode"),
    (("on", "BCAST", "OPTIN", "OPTOUT"), "ERR OPTIN and OPTOUT are not compatible with BCAST"),
    (("on", "BCAST", "PREFIX", "ab", "PREFIX", "a"),
     "ERR Prefix 'ab' overlaps with another provided prefix 'a'. Prefixes for a single client must not overlap."),
    (("on", "BCAST", "PREFIX", "a", "PREFIX", "x", "PREFIX", "ab"),
     "ERR Prefix 'a' overlaps with another provided prefix 'ab'. Prefixes for a single client must not overlap."),
    (("on", "BCAST", "PREFIX", "a", "PREFIX", "a"),
     "ERR Prefix 'a' overlaps with another provided prefix 'a'. Prefixes for a single client must not overlap."),
])
def test_tracking_refusals_leave_tracking_off(srv, args, message):
    c = srv.client()
    with pytest.raises(ReplyError) as err:
        c.execute("CLIENT", "TRACKING", *args)
    assert str(err.value) == message
    assert c.execute("CLIENT", "GETREDIR") == -1
    assert info_fields(c, "clients")["tracking_clients"] == "0"


def test_redirect_twice_is_refused(srv):
    c, other = clients(srv, 2)
    oid = other.execute("CLIENT", "ID")
    with pytest.raises(ReplyError) as err:
        c.execute("CLIENT", "TRACKING", "on", "REDIRECT", oid, "REDIRECT", oid)
    assert str(err.value) == "ERR A client can only redirect to a single other client"


@pytest.mark.parametrize("first, second, message", [
    (("BCAST",), (), "ERR You can't switch BCAST mode on/off before disabling tracking for this client, and then "
                     "re-enabling it with a different mode."),
    ((), ("BCAST",), "ERR You can't switch BCAST mode on/off before disabling tracking for this client, and then "
                     "re-enabling it with a different mode."),
    # The mode switch is checked before the options' own consistency.
    ((), ("BCAST", "OPTIN"), "ERR You can't switch BCAST mode on/off before disabling tracking for this client, "
                             "and then re-enabling it with a different mode."),
    (("OPTIN",), ("OPTOUT",), "ERR You can't switch OPTIN/OPTOUT mode before disabling tracking for this client, "
                              "and then re-enabling it with a different mode."),
    (("OPTIN",), ("OPTIN", "OPTOUT"), "ERR You can't specify both OPTIN mode and OPTOUT mode"),
    (("OPTOUT",), ("OPTIN",), "ERR You can't switch OPTIN/OPTOUT mode before disabling tracking for this client, "
                              "and then re-enabling it with a different mode."),
    (("BCAST", "PREFIX", "a"), ("BCAST", "PREFIX", "ab"),
     "ERR Prefix 'ab' overlaps with an existing prefix 'a'. Prefixes for a single client must not overlap."),
    (("BCAST", "PREFIX", "ab"), ("BCAST", "PREFIX", "a"),
     "ERR Prefix 'a' overlaps with an existing prefix 'ab'. Prefixes for a single client must not overlap."),
    (("BCAST",), ("BCAST", "PREFIX", "a"),
     "ERR Prefix 'a' overlaps with an existing prefix ''. Prefixes for a single client must not overlap."),
])
def test_refusals_while_tracking_keep_the_mode(srv, first, second, message):
    c = srv.client()
    assert c.execute("CLIENT", "TRACKING", "on", *first) == "OK"
    before = c.execute("CLIENT", "TRACKINGINFO")
    with pytest.raises(ReplyError) as err:
        c.execute("CLIENT", "TRACKING", "on", *second)
    assert str(err.value) == message
    assert c.execute("CLIENT", "TRACKINGINFO") == before


def test_more_prefixes_can_be_added_while_tracking(srv):
    c = srv.client()
    c.execute("CLIENT", "TRACKING", "on", "BCAST", "PREFIX", "b")
    c.execute("CLIENT", "TRACKING", "on", "BCAST", "PREFIX", "a", "PREFIX", "c")
    assert c.execute("CLIENT", "TRACKINGINFO")[5] == [b"a", b"b", b"c"]


@pytest.mark.parametrize("mode, arg, message", [
    ((), "yes", "ERR CLIENT CACHING can be called only when the client is in tracking mode with OPTIN or OPTOUT "
                "mode enabled"),
    (("on",), "yes", "ERR CLIENT CACHING YES is only valid when tracking is enabled in OPTIN mode."),
    (("on", "OPTIN"), "no", "ERR CLIENT CACHING NO is only valid when tracking is enabled in OPTOUT mode."),
    (("on", "OPTIN"), "perhaps", "ERR syntax error"),
])
def test_caching_refusals(srv, mode, arg, message):
    c = srv.client()
    if mode:
        c.execute("CLIENT", "TRACKING", *mode)
    with pytest.raises(ReplyError) as err:
        c.execute("CLIENT", "CACHING", arg)
    assert str(err.value) == message


def test_trackinginfo_and_getredir_shapes(srv):
    c, other = clients(srv, 2)
    oid = other.execute("CLIENT", "ID")
    assert c.execute("CLIENT", "TRACKINGINFO") == [b"flags", [b"off"], b"redirect", -1, b"prefixes", []]
    assert c.execute("CLIENT", "GETREDIR") == -1

    c.execute("CLIENT", "TRACKING", "on", "OPTIN", "NOLOOP", "REDIRECT", oid)
    c.execute("CLIENT", "CACHING", "yes")
    assert c.execute("CLIENT", "TRACKINGINFO") == [
        b"flags", [b"on", b"optin", b"caching-yes", b"noloop"], b"redirect", oid, b"prefixes", []]
    # CACHING holds across CLIENT subcommands and ends with the next other command.
    c.execute("GET", "k")
    assert c.execute("CLIENT", "TRACKINGINFO")[1] == [b"on", b"optin", b"noloop"]
    assert c.execute("CLIENT", "GETREDIR") == oid

    c.execute("HELLO", "3")
    c.execute("CLIENT", "TRACKING", "off")
    c.execute("CLIENT", "TRACKING", "on", "OPTOUT")
    c.execute("CLIENT", "CACHING", "no")
    info = c.execute("CLIENT", "TRACKINGINFO")
    assert info == {b"flags": SetReply([b"on", b"optout", b"caching-no"]), b"redirect": 0, b"prefixes": []}
    assert isinstance(info[b"flags"], SetReply)

    c.execute("CLIENT", "TRACKING", "off")
    c.execute("CLIENT", "TRACKING", "on", "BCAST", "PREFIX", "x:", "PREFIX", "a:")
    assert c.execute("CLIENT", "TRACKINGINFO") == {
        b"flags": SetReply([b"on", b"bcast"]), b"redirect": 0, b"prefixes": [b"a:", b"x:"]}
    assert c.execute("CLIENT", "GETREDIR") == 0


def test_table_max_keys_evicts_and_invalidates_readers(srv):
    tracker, writer = clients(srv, 2, qsp=3)
    writer.execute("CONFIG", "SET", "tracking-table-max-keys", "1")
    tracker.execute("CLIENT", "TRACKING", "on")
    tracker.execute("GET", "first")
    tracker.execute("GET", "second")
    # The cron or the next command (this INFO, before it runs) evicts one key at random.
    assert info_fields(writer, "stats")["tracking_total_keys"] == "1"
    evicted = tracker.next_push()
    assert evicted in (invalidate([b"first"]), invalidate([b"second"]))
    kept = b"second" if evicted == invalidate([b"first"]) else b"first"
    writer.execute("MSET", "first", "v", "second", "v")
    assert tracker.next_push() == invalidate([kept])


def test_a_disconnected_tracking_client_leaves_nothing_behind(srv):
    tracker, bcast, writer = clients(srv, 3, qsp=3)
    tracker.execute("CLIENT", "TRACKING", "on")
    tracker.execute("GET", "k")
    bcast.execute("CLIENT", "TRACKING", "on", "BCAST", "PREFIX", "p")
    assert info_fields(writer, "clients")["tracking_clients"] == "2"
    tracker.close()
    bcast.close()
    wait_for(lambda: info_fields(writer, "clients")["tracking_clients"] == "0", "the trackers to be freed")
    assert info_fields(writer, "stats")["tracking_total_prefixes"] == "0"
    # The key read by the gone client goes at its next write, which reaches nobody.
    writer.execute("MSET", "k", "v", "p1", "v")
    stats = info_fields(writer, "stats")
    assert (stats["tracking_total_keys"], stats["tracking_total_items"]) == ("0", "0")
    assert writer.execute("PING") == "PONG"
