"""Publish/subscribe and keyspace notifications seen from clients, with one and with four
server threads; with min-clients-per-thread 1 consecutive connections land on different
threads, so publishers and subscribers talk across threads."""

import time

import pytest

from conftest import TIME_SCALE, wait_for
from qspclient import Push, ReplyError

THREADS = [1, 4]
# Deadlines for what the server does on its own (dropping a closed client, expiring keys):
# generous, and stretched for the sanitizer builds that run many times slower.
DEADLINE = 10.0 * TIME_SCALE
REFUSED = "ERR Can't execute '%s': only (P)SUBSCRIBE / (P)UNSUBSCRIBE / PING / QUIT / RESET are allowed in this context"


@pytest.fixture(params=THREADS, ids=lambda n: "threads%d" % n)
def srv(request, start_server):
    return start_server(server_threads=request.param, min_clients_per_thread=1)


def connect(srv, proto=2):
    c = srv.client()
    if proto == 3:
        c.execute("HELLO", "3")
    return c


def request(c, *args):
    """Sends a subscription command and returns its first confirmation."""
    c.send_command(*args)
    return c.read_reply()


def replies(c, n):
    return [c.read_reply() for _ in range(n)]


def subscribed(srv, *channels, proto=2, command="SUBSCRIBE"):
    c = connect(srv, proto)
    c.send_command(command, *channels)
    assert [r[2] for r in replies(c, len(channels))] == list(range(1, len(channels) + 1))
    return c


def test_publish_reaches_subscribers_on_other_threads_in_publish_order(srv):
    subscribers = [subscribed(srv, "ch") for _ in range(3)]
    publishers = [connect(srv) for _ in range(3)]
    count = 300
    # Each publisher sends its whole run in one write, so the threads publish at once.
    for p, name in zip(publishers, "abc"):
        p.send_raw(b"".join(
            b"*3\r\n$7\r\nPUBLISH\r\n$2\r\nch\r\n$%d\r\n%s\r\n" % (len(m), m)
            for m in (b"%s%d" % (name.encode(), i) for i in range(count))))
    for p in publishers:
        assert replies(p, count) == [3] * count
    seen = []
    for s in subscribers:
        got = replies(s, 3 * count)
        assert all(m[:2] == [b"message", b"ch"] for m in got)
        seen.append([m[2] for m in got])
    # One publish order for everyone, and in it each publisher's own order.
    assert seen[0] == seen[1] == seen[2]
    for name in b"abc":
        mine = [int(m[1:]) for m in seen[0] if m[0] == name]
        assert mine == list(range(count))


def test_publish_counts_channel_and_pattern_subscribers(srv):
    direct = subscribed(srv, "news.eu")
    pattern = subscribed(srv, "news.*", command="PSUBSCRIBE")
    publisher = connect(srv)
    assert publisher.execute("PUBLISH", "news.eu", "m1") == 2
    assert direct.read_reply() == [b"message", b"news.eu", b"m1"]
    assert pattern.read_reply() == [b"pmessage", b"news.*", b"news.eu", b"m1"]
    assert publisher.execute("PUBLISH", "news.us", "m2") == 1
    assert pattern.read_reply() == [b"pmessage", b"news.*", b"news.us", b"m2"]
    # A client subscribed both ways gets the message once per subscription.
    assert request(direct, "PSUBSCRIBE", "*.eu") == [b"psubscribe", b"*.eu", 2]
    assert publisher.execute("PUBLISH", "news.eu", "m3") == 3
    assert replies(direct, 2) == [[b"message", b"news.eu", b"m3"], [b"pmessage", b"*.eu", b"news.eu", b"m3"]]
    assert pattern.read_reply() == [b"pmessage", b"news.*", b"news.eu", b"m3"]
    assert publisher.execute("PUBLISH", "nobody", "m4") == 0


@pytest.mark.parametrize("pattern, matching, other", [
    ("h?llo", ["hello", "hallo"], ["hllo", "heello"]),
    ("h*llo", ["hllo", "heeeello"], ["hellO", "hello!"]),
    ("h[ae]llo", ["hallo", "hello"], ["hillo", "h[ae]llo"]),
    ("h[^e]llo", ["hallo"], ["hello"]),
    ("h[a-b]llo", ["hallo", "hbllo"], ["hcllo"]),
    ("h\\*llo", ["h*llo"], ["hello"]),
    ("Cases", ["Cases"], ["cases", "CASES"]),
])
def test_patterns_match_with_glob_specials(srv, pattern, matching, other):
    sub = subscribed(srv, pattern, command="PSUBSCRIBE")
    publisher = connect(srv)
    for channel in other + matching:
        assert publisher.execute("PUBLISH", channel, "x") == (1 if channel in matching else 0), channel
    assert replies(sub, len(matching)) == [[b"pmessage", pattern.encode(), ch.encode(), b"x"] for ch in matching]


def test_subscribing_twice_confirms_twice_and_delivers_once(srv):
    c = connect(srv)
    c.send_command("SUBSCRIBE", "ch", "ch")
    assert replies(c, 2) == [[b"subscribe", b"ch", 1]] * 2
    c.send_command("PSUBSCRIBE", "p", "p")
    assert replies(c, 2) == [[b"psubscribe", b"p", 2]] * 2
    assert connect(srv).execute("PUBLISH", "ch", "once") == 1
    assert c.read_reply() == [b"message", b"ch", b"once"]
    assert c.execute("PING") == [b"pong", b""], "nothing else was delivered"


@pytest.mark.parametrize("command, kind, subscribe", [
    ("UNSUBSCRIBE", b"unsubscribe", "SUBSCRIBE"),
    ("PUNSUBSCRIBE", b"punsubscribe", "PSUBSCRIBE"),
])
def test_unsubscribe_without_arguments(srv, command, kind, subscribe):
    c = connect(srv)
    assert request(c, command) == [kind, None, 0]
    assert c.execute("ECHO", "not subscribed") == b"not subscribed"
    c.send_command(subscribe, "a", "b")
    replies(c, 2)
    c.send_command(command)
    got = replies(c, 2)
    assert sorted(r[1] for r in got) == [b"a", b"b"]
    assert [(r[0], r[2]) for r in got] == [(kind, 1), (kind, 0)]
    # Out of the subscribed state: any command runs again.
    assert c.execute("ECHO", "back") == b"back"
    assert request(c, command) == [kind, None, 0]


def test_pubsub_introspection_across_threads(srv):
    a = subscribed(srv, "news.eu", "news.us", "sport")
    b = subscribed(srv, "news.eu")
    assert request(b, "PSUBSCRIBE", "n*") == [b"psubscribe", b"n*", 2]
    assert request(a, "PSUBSCRIBE", "n*", "s*") == [b"psubscribe", b"n*", 4]
    a.read_reply()
    q = connect(srv)
    assert sorted(q.execute("PUBSUB", "CHANNELS")) == [b"news.eu", b"news.us", b"sport"]
    assert sorted(q.execute("PUBSUB", "channels", "news.*")) == [b"news.eu", b"news.us"]
    assert q.execute("PUBSUB", "CHANNELS", "NEWS.*") == []
    assert q.execute("PUBSUB", "NUMSUB", "news.eu", "sport", "none") == [b"news.eu", 2, b"sport", 1, b"none", 0]
    assert q.execute("PUBSUB", "NUMSUB") == []
    assert q.execute("PUBSUB", "NUMPAT") == 2
    info = q.execute("INFO", "stats")
    assert b"pubsub_channels:3\r\n" in info and b"pubsub_patterns:2\r\n" in info
    with pytest.raises(ReplyError) as err:
        q.execute("PUBSUB", "NOSUCH")
    assert err.value.message == "ERR Unknown subcommand or wrong number of arguments for 'NOSUCH'. Try PUBSUB HELP."
    assert q.execute("PUBSUB", "HELP")[-3] == "    pattern subscriptions(default: no channels)."


def test_qsp2_subscriber_may_run_only_subscription_commands(srv):
    c = subscribed(srv, "ch")
    with pytest.raises(ReplyError) as err:
        c.execute("GET", "k")
    assert err.value.message == REFUSED % "get"
    assert c.execute("PING") == [b"pong", b""]
    assert c.execute("PING", "hi") == [b"pong", b"hi"]
    assert request(c, "PSUBSCRIBE", "p*") == [b"psubscribe", b"p*", 2]
    assert request(c, "UNSUBSCRIBE", "ch") == [b"unsubscribe", b"ch", 1]
    with pytest.raises(ReplyError):
        c.execute("SET", "k", "v")
    assert request(c, "PUNSUBSCRIBE", "p*") == [b"punsubscribe", b"p*", 0]
    assert c.execute("SET", "k", "v") == "OK"


def test_qsp3_subscriber_gets_pushes_and_may_run_any_command(srv):
    c = connect(srv, proto=3)
    c.send_command("SUBSCRIBE", "ch")
    confirmation = c.read_reply()
    assert isinstance(confirmation, Push) and confirmation == [b"subscribe", b"ch", 1]
    c.send_command("PSUBSCRIBE", "c*")
    assert c.next_push() == [b"psubscribe", b"c*", 2]
    assert c.execute("SET", "k", "v") == "OK"
    assert c.execute("GET", "k") == b"v"
    assert c.execute("PING") == "PONG"
    assert connect(srv).execute("PUBLISH", "ch", "m") == 2
    assert [c.next_push(), c.next_push()] == [[b"message", b"ch", b"m"], [b"pmessage", b"c*", b"ch", b"m"]]
    c.send_command("UNSUBSCRIBE")
    unsub = c.read_reply()
    assert isinstance(unsub, Push) and unsub == [b"unsubscribe", b"ch", 1]
    c.send_command("PUNSUBSCRIBE", "none")
    assert c.next_push() == [b"punsubscribe", b"none", 1]


def test_disconnected_subscriber_is_dropped(srv):
    gone = subscribed(srv, "ch", "other")
    gone_pattern = subscribed(srv, "c*", command="PSUBSCRIBE")
    stays = subscribed(srv, "ch")
    q = connect(srv)
    assert q.execute("PUBLISH", "ch", "before") == 3
    gone.close()
    gone_pattern.close()
    wait_for(lambda: q.execute("PUBSUB", "NUMSUB", "ch") == [b"ch", 1] and q.execute("PUBSUB", "NUMPAT") == 0,
             what="the closed subscribers to be dropped")
    assert q.execute("PUBSUB", "CHANNELS") == [b"ch"]
    assert q.execute("PUBLISH", "ch", "after") == 1
    assert replies(stays, 2) == [[b"message", b"ch", b"before"], [b"message", b"ch", b"after"]]


# Each case: the commands a writer runs, then the events they fire in order, as
# (event, key); "A" with K and E set publishes each on both channels.
EVENT_CASES = [
    ("set", [("SET", "k", "v")], [("set", "k")]),
    ("set with expiry", [("SET", "k", "v", "EX", "100")], [("set", "k"), ("expire", "k")]),
    ("setex", [("SETEX", "k", "100", "v")], [("set", "k"), ("expire", "k")]),
    ("mset", [("MSET", "k", "1", "j", "2")], [("set", "k"), ("set", "j")]),
    ("append", [("APPEND", "k", "v")], [("append", "k")]),
    ("incr", [("INCR", "n"), ("DECR", "n"), ("INCRBY", "n", "5")], [("incrby", "n")] * 3),
    ("incrbyfloat", [("INCRBYFLOAT", "n", "1.5")], [("incrbyfloat", "n")]),
    ("setrange", [("SETRANGE", "k", "2", "xy")], [("setrange", "k")]),
    ("del", [("SET", "k", "v"), ("DEL", "k", "missing")], [("set", "k"), ("del", "k")]),
    ("unlink", [("SET", "k", "v"), ("UNLINK", "k")], [("set", "k"), ("del", "k")]),
    ("getdel", [("SET", "k", "v"), ("GETDEL", "k")], [("set", "k"), ("del", "k")]),
    ("expire and persist", [("SET", "k", "v"), ("EXPIRE", "k", "100"), ("PERSIST", "k")],
     [("set", "k"), ("expire", "k"), ("persist", "k")]),
    ("expire in the past", [("SET", "k", "v"), ("PEXPIRE", "k", "-1")], [("set", "k"), ("del", "k")]),
    ("rename", [("SET", "k", "v"), ("RENAME", "k", "j")], [("set", "k"), ("rename_from", "k"), ("rename_to", "j")]),
    ("copy", [("SET", "k", "v"), ("COPY", "k", "j")], [("set", "k"), ("copy_to", "j")]),
]


def keyspace_messages(events, db=0):
    out = []
    for event, key in events:
        out.append([b"pmessage", b"__key*__:*", b"__keyspace@%d__:%s" % (db, key.encode()), event.encode()])
        out.append([b"pmessage", b"__key*__:*", b"__keyevent@%d__:%s" % (db, event.encode()), key.encode()])
    return out


@pytest.mark.parametrize("commands, events", [c[1:] for c in EVENT_CASES], ids=[c[0] for c in EVENT_CASES])
def test_keyspace_and_keyevent_notifications(srv, commands, events):
    writer = connect(srv)
    assert writer.execute("CONFIG", "SET", "notify-keyspace-events", "KEA") == "OK"
    sub = subscribed(srv, "__key*__:*", command="PSUBSCRIBE")
    for command in commands:
        writer.execute(*command)
    assert replies(sub, 2 * len(events)) == keyspace_messages(events)
    assert sub.execute("PING") == [b"pong", b""], "no other event was published"


def test_move_notifies_both_databases(srv):
    writer = connect(srv)
    writer.execute("CONFIG", "SET", "notify-keyspace-events", "Eg")
    sub = subscribed(srv, "__keyevent@*", command="PSUBSCRIBE")
    writer.execute("SET", "k", "v")
    assert writer.execute("MOVE", "k", "3") == 1
    assert replies(sub, 2) == [[b"pmessage", b"__keyevent@*", b"__keyevent@0__:move_from", b"k"],
                               [b"pmessage", b"__keyevent@*", b"__keyevent@3__:move_to", b"k"]]


def test_classes_select_events_and_channels(srv):
    writer = connect(srv)
    sub = subscribed(srv, "__key*", command="PSUBSCRIBE")
    # Strings only, keyspace channel only: the generic DEL stays silent.
    writer.execute("CONFIG", "SET", "notify-keyspace-events", "K$")
    writer.execute("SET", "k", "v")
    writer.execute("DEL", "k")
    # Key misses need m, which A leaves out.
    writer.execute("CONFIG", "SET", "notify-keyspace-events", "KEA")
    writer.execute("GET", "nothing")
    writer.execute("CONFIG", "SET", "notify-keyspace-events", "Em")
    writer.execute("GET", "nothing")
    writer.execute("CONFIG", "SET", "notify-keyspace-events", "")
    writer.execute("SET", "k", "v")
    assert replies(sub, 2) == [[b"pmessage", b"__key*", b"__keyspace@0__:k", b"set"],
                               [b"pmessage", b"__key*", b"__keyevent@0__:keymiss", b"nothing"]]
    assert sub.execute("PING") == [b"pong", b""]


def test_expired_key_fires_the_expired_event_only_with_x(srv):
    writer = connect(srv)
    writer.execute("CONFIG", "SET", "notify-keyspace-events", "Ex")
    sub = subscribed(srv, "__key*", command="PSUBSCRIBE")
    writer.execute("SET", "k", "v", "PX", "1")
    writer.execute("SET", "j", "v", "PX", "1")
    # The active expire cycle or a lookup finds them; either fires the event once per key.
    got = []
    deadline = time.monotonic() + DEADLINE
    while len(got) < 2 and time.monotonic() < deadline:
        writer.execute("GET", "j")
        if sub.has_pending_data():
            got.append(sub.read_reply())
    assert sorted(got) == [[b"pmessage", b"__key*", b"__keyevent@0__:expired", key] for key in (b"j", b"k")]
    assert sub.execute("PING") == [b"pong", b""]


@pytest.mark.parametrize("value, canonical", [
    ("KEA", b"AKE"), ("AKEm", b"AKEm"), ("Eg$", b"g$E"), ("xK", b"xK"), ("m", b"m"),
    ("g$lshzxetdKE", b"AKE"), ("tdezsl", b"lszetd"), ("", b""),
])
def test_notify_keyspace_events_reads_back_in_canonical_form(srv, value, canonical):
    c = connect(srv)
    assert c.execute("CONFIG", "SET", "notify-keyspace-events", value) == "OK"
    assert c.execute("CONFIG", "GET", "notify-keyspace-events") == [b"notify-keyspace-events", canonical]
