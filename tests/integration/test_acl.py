"""Access control seen from clients: rules allowing and refusing commands, keys and channels,
the ACL log, AUTH and HELLO AUTH, the ACL command, the ACL file and users declared in the
configuration file."""

import hashlib
import os
import random
import socket
import stat
import subprocess

import pytest

from conftest import TIME_SCALE, free_port, server_binary, wait_for
from qspclient import Client, ConnectionClosedError, ReplyError
from test_modules import module_path

DEADLINE = 10.0 * TIME_SCALE

NOPERM_CMD = "NOPERM this user has no permissions to run the '%s' command or its subcommand"
NOPERM_KEY = "NOPERM this user has no permissions to access one of the keys used as arguments"
NOPERM_CHANNEL = "NOPERM this user has no permissions to access one of the channels used as arguments"
WRONGPASS = "WRONGPASS invalid username-password pair or user is disabled."
NO_ACL_FILE = ("ERR This Tamzo instance is not configured to use an ACL file. You may want to specify users via "
               "the ACL SETUSER command and then issue a CONFIG REWRITE (assuming you have a Tamzo configuration "
               "file set) in order to store users in the Tamzo configuration.")
LOAD_REFUSED = "WARNING: ACL errors detected, no change to the previously active ACL rules was performed"


def error_of(c, *args):
    with pytest.raises(ReplyError) as e:
        c.execute(*args)
    return e.value.message


def login(srv, user, password="pw"):
    c = srv.client()
    assert c.execute("AUTH", user, password) == "OK"
    return c


def closed(c):
    """True once the server has closed the connection."""
    try:
        c.send_command("PING")
        c.read_reply(timeout=DEADLINE)
    except (ConnectionClosedError, ConnectionError, OSError):
        return True
    return False


# (rules, command, refusal): refusal None means allowed; "cmd", "key" or "channel" name the
# NOPERM text expected.
RULE_CASES = [
    (["+@all", "~*"], ["GET", "k"], None),
    (["+@all"], ["PING"], None),
    (["+@all"], ["GET", "k"], "key"),
    (["+@all", "~foo:*"], ["GET", "foo:1"], None),
    (["+@all", "~foo:*"], ["GET", "FOO:1"], "key"),
    (["+@all", "~foo:*"], ["MSET", "foo:1", "v", "bar", "v"], "key"),
    (["+@all", "allkeys"], ["SET", "anything", "v"], None),
    (["+@all", "~*", "resetkeys", "~a"], ["GET", "b"], "key"),
    (["+@read", "~*"], ["GET", "k"], None),
    (["+@read", "~*"], ["SET", "k", "v"], "cmd"),
    (["+@all", "-@string", "~*"], ["GET", "k"], "cmd"),
    (["+@all", "-@string", "~*"], ["DEL", "k"], None),
    (["+@all", "-get", "~*"], ["GET", "k"], "cmd"),
    (["+@all", "-get", "~*"], ["MGET", "k"], None),
    (["allcommands", "~*"], ["KEYS", "*"], None),
    (["+@all", "-@dangerous", "~*"], ["KEYS", "*"], "cmd"),
    (["+@all", "nocommands", "+get", "~*"], ["GET", "k"], None),
    (["nocommands", "~*"], ["PING"], "cmd"),
    (["-@all", "+client|list"], ["CLIENT", "LIST"], None),
    (["-@all", "+client|list"], ["client", "list"], None),
    (["-@all", "+client|list"], ["CLIENT", "KILL", "ID", "1"], "cmd"),
    (["+@all", "resetchannels", "&news.*"], ["PUBLISH", "news.sport", "m"], None),
    (["+@all", "resetchannels", "&news.*"], ["PUBLISH", "weather", "m"], "channel"),
    (["+@all", "resetchannels", "&news.*"], ["SUBSCRIBE", "news.a", "weather"], "channel"),
    (["+@all", "resetchannels", "&news.*"], ["PSUBSCRIBE", "news.*"], None),
    (["+@all", "resetchannels", "&news.*"], ["PSUBSCRIBE", "news.s*"], "channel"),
    (["+@all", "resetchannels", "allchannels"], ["PUBLISH", "anything", "m"], None),
    (["+@all", "resetchannels"], ["PUBLISH", "anything", "m"], "channel"),
]


@pytest.mark.parametrize("rules,command,refusal", RULE_CASES,
                         ids=["%s-%s" % ("_".join(r), "_".join(c)) for r, c, _ in RULE_CASES])
def test_rules_allow_and_refuse_commands_keys_and_channels(server, rules, command, refusal):
    admin = server.client()
    assert admin.execute("ACL", "SETUSER", "u", "on", ">pw", *rules) == "OK"
    c = login(server, "u")
    if refusal is None:
        c.send_command(*command)
        reply = c.read_reply()
        assert not (isinstance(reply, ReplyError) and reply.code == "NOPERM"), reply
        return
    expected = {"cmd": NOPERM_CMD % command[0].lower(), "key": NOPERM_KEY, "channel": NOPERM_CHANNEL}[refusal]
    assert error_of(c, *command) == expected


def log_entries(c, count=None):
    reply = c.execute("ACL", "LOG", *([] if count is None else [count]))
    # QSP2 gives each entry as a flat array of pairs.
    return [dict(zip(e[0::2], e[1::2])) for e in reply]


def test_log_records_refusals_with_their_fields(server):
    admin = server.client()
    admin.execute("ACL", "SETUSER", "u", "on", ">pw", "+@all", "-set", "~a*", "resetchannels", "&ch")
    c = login(server, "u")
    c.execute("CLIENT", "SETNAME", "logged")
    error_of(c, "GET", "secret-key")
    error_of(c, "SET", "a", "v")
    error_of(c, "PUBLISH", "other", "m")
    c.execute("MULTI")
    error_of(c, "GET", "b")
    c.execute("DISCARD")
    # From a script, before and after the script wrote.
    error_of(c, "EVAL", "return quarv.call('get', 'lua-key')", 0)
    error_of(c, "EVAL", "quarv.call('incr', 'a1') return quarv.call('get', 'lua-after-write')", 0)

    entries = log_entries(admin)
    assert [(e[b"reason"], e[b"context"], e[b"object"]) for e in entries] == [
        (b"key", b"lua", b"lua-after-write"),
        (b"key", b"lua", b"lua-key"),
        (b"key", b"multi", b"b"),
        (b"channel", b"toplevel", b"other"),
        (b"command", b"toplevel", b"set"),
        (b"key", b"toplevel", b"secret-key"),
    ]
    for e in entries:
        assert e[b"count"] == 1 and e[b"username"] == b"u"
        assert b"name=logged" in e[b"client-info"] and b"user=u" in e[b"client-info"]
        assert 0 <= float(e[b"age-seconds"]) < 60

    assert len(log_entries(admin, 2)) == 2
    assert log_entries(admin, 0) == [] and log_entries(admin, -3) == []
    assert error_of(admin, "ACL", "LOG", "many") == "ERR value is not an integer or out of range"
    assert admin.execute("ACL", "LOG", "ReSeT") == "OK"
    assert log_entries(admin) == []


def test_log_merges_repeated_failures_and_keeps_its_bound(server):
    admin = server.client()
    c = server.client()
    for _ in range(2):
        assert error_of(c, "AUTH", "nobody", "x") == WRONGPASS
    error_of(c, "AUTH", "someone", "x")
    entries = log_entries(admin)
    assert [(e[b"username"], e[b"count"], e[b"reason"], e[b"object"]) for e in entries] == [
        (b"someone", 1, b"auth", b"AUTH"), (b"nobody", 2, b"auth", b"AUTH")]

    admin.execute("CONFIG", "SET", "acllog-max-len", "2")
    error_of(c, "AUTH", "third", "x")
    assert [e[b"username"] for e in log_entries(admin)] == [b"third", b"someone"]


def test_log_shows_the_qsp3_maps(server):
    admin = server.client()
    admin.execute("HELLO", "3")
    error_of(server.client(), "AUTH", "nobody", "x")
    (entry,) = admin.execute("ACL", "LOG")
    assert list(entry) == [b"count", b"reason", b"context", b"object", b"username", b"age-seconds", b"client-info"]
    assert isinstance(entry[b"age-seconds"], float)


def test_auth_with_one_and_two_arguments(start_server):
    srv = start_server(requirepass="topsecret")
    c = srv.client()
    assert error_of(c, "GET", "k") == "NOAUTH Authentication required."
    assert error_of(c, "AUTH", "wrong") == WRONGPASS
    assert c.execute("AUTH", "topsecret") == "OK"
    assert c.execute("ACL", "WHOAMI") == b"default"
    c.execute("ACL", "SETUSER", "alice", "on", ">alicepw", "+@all", "~*")

    c2 = srv.client()
    assert c2.execute("AUTH", "default", "topsecret") == "OK"
    assert c2.execute("AUTH", "alice", "alicepw") == "OK"
    assert c2.execute("ACL", "WHOAMI") == b"alice"
    assert error_of(c2, "AUTH", "alice", "bad") == WRONGPASS
    assert c2.execute("ACL", "WHOAMI") == b"alice"  # a failed AUTH keeps the login
    assert error_of(c2, "AUTH", "a", "b", "c") == "ERR syntax error"

    # A disabled user cannot log in, even with nopass.
    c.execute("ACL", "SETUSER", "bob", "off", "nopass", "+@all")
    assert error_of(srv.client(), "AUTH", "bob", "anything") == WRONGPASS
    c.execute("ACL", "SETUSER", "bob", "on")
    assert srv.client().execute("AUTH", "bob", "anything") == "OK"


def test_auth_with_one_argument_needs_a_default_password(server):
    assert error_of(server.client(), "AUTH", "x") == (
        "ERR AUTH <password> called without any password configured for the default user. Are you sure your "
        "configuration is correct?")
    assert server.client().execute("AUTH", "default", "any") == "OK"


def test_hello_auth_logs_in_and_a_wrong_password_is_refused(start_server):
    srv = start_server(requirepass="topsecret")
    c = srv.client()
    assert error_of(c, "HELLO", "3", "AUTH", "default", "bad") == WRONGPASS
    entry = log_entries(login(srv, "default", "topsecret"))[0]
    assert (entry[b"reason"], entry[b"object"], entry[b"username"]) == (b"auth", b"HELLO", b"default")
    reply = c.execute("HELLO", "3", "AUTH", "default", "topsecret")
    assert reply[b"proto"] == 3
    assert c.execute("ACL", "WHOAMI") == b"default"


def test_requirepass_set_and_cleared_at_run_time(server):
    admin = server.client()
    admin.execute("CONFIG", "SET", "requirepass", "newpw")
    assert error_of(server.client(), "PING") == "NOAUTH Authentication required."
    assert login(server, "default", "newpw").execute("PING") == "PONG"
    admin.execute("CONFIG", "SET", "requirepass", "")
    assert server.client().execute("PING") == "PONG"


def test_passwords_never_reach_monitor(start_server):
    srv = start_server(requirepass="topsecret")
    mon = login(srv, "default", "topsecret")
    mon.send_command("MONITOR")
    assert mon.read_reply() == "OK"
    c = srv.client()
    c.execute("AUTH", "topsecret")
    c.execute("AUTH", "default", "topsecret")
    error_of(c, "AUTH", "default", "guessed-password")
    c.execute("PING")
    seen = []
    while not seen or '"PING"' not in seen[-1]:
        seen.append(mon.read_reply(timeout=DEADLINE))
    # The user name goes too: it is half of the secret.
    assert [line.split("] ", 1)[1] for line in seen] == [
        '"AUTH" "(redacted)"', '"AUTH" "(redacted)" "(redacted)"', '"AUTH" "(redacted)" "(redacted)"', '"PING"']


def test_migrate_passwords_never_reach_monitor_or_the_slow_log(start_server):
    srv = start_server()
    admin = srv.client()
    admin.execute("CONFIG", "SET", "slowlog-log-slower-than", "0")
    admin.execute("SLOWLOG", "RESET")
    admin.execute("SET", "k", "v")  # a key to move, so that each MIGRATE fails on the dead target
    mon = srv.client()
    mon.send_command("MONITOR")
    assert mon.read_reply() == "OK"
    c = srv.client()
    head = ["MIGRATE", "127.0.0.1", "1", "", "0", "100"]
    sent = [
        head + ["AUTH", "pw1", "KEYS", "k"],
        head + ["COPY", "AUTH2", "user2", "pw2", "REPLACE", "KEYS", "k"],
        head + ["AUTH", "pw3", "BOGUS"],
    ]
    for command in sent:
        with pytest.raises(ReplyError):
            c.execute(*command)
    c.execute("PING")
    seen = []
    while not seen or '"PING"' not in seen[-1]:
        seen.append(mon.read_reply(timeout=DEADLINE))
    tail = '"MIGRATE" "127.0.0.1" "1" "" "0" "100" '
    assert [line.split("] ", 1)[1] for line in seen] == [
        tail + '"AUTH" "(redacted)" "KEYS" "k"',
        tail + '"COPY" "AUTH2" "(redacted)" "(redacted)" "REPLACE" "KEYS" "k"',
        tail + '"AUTH" "(redacted)" "BOGUS"',
        '"PING"']
    logged = [entry[3] for entry in admin.execute("SLOWLOG", "GET", "-1") if entry[3][0] == b"MIGRATE"]
    assert len(logged) == len(sent)
    for args in logged:
        assert not {b"pw1", b"user2", b"pw2", b"pw3"} & set(args)
        assert b"(redacted)" in args


def peer_from(address, port):
    """A raw connection to the server from a chosen loopback source address."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(DEADLINE)
    s.bind((address, 0))
    s.connect(("127.0.0.1", port))
    return s


def read_until_closed_or_line(s):
    data = b""
    while not data.endswith(b"\r\n"):
        chunk = s.recv(4096)
        if not chunk:
            break
        data += chunk
    return data


def test_protected_mode_with_a_password_asks_to_authenticate(start_server):
    # 127.0.0.2 is not a loopback address to protected mode's eyes.
    open_srv = start_server(bind=None)
    with peer_from("127.0.0.2", open_srv.port) as s:
        assert read_until_closed_or_line(s).startswith(b"-DENIED Tamzo is running in protected mode")

    srv = start_server(bind=None, requirepass="pw")
    with peer_from("127.0.0.2", srv.port) as s:
        s.sendall(b"PING\r\n")
        assert read_until_closed_or_line(s) == b"-NOAUTH Authentication required.\r\n"
        s.sendall(b"AUTH pw\r\nPING\r\n")
        data = b""
        while not data.endswith(b"+PONG\r\n"):
            data += s.recv(4096)
        assert data == b"+OK\r\n+PONG\r\n"


def test_revoking_a_channel_closes_only_subscribers_it_no_longer_allows(server):
    admin = server.client()
    admin.execute("ACL", "SETUSER", "sub", "on", ">pw", "+@all", "~*", "resetchannels", "&news.*", "&alerts")
    news = login(server, "sub")
    news.send_command("SUBSCRIBE", "news.sport")
    assert news.read_reply()[0] == b"subscribe"
    alerts = login(server, "sub")
    alerts.send_command("PSUBSCRIBE", "alerts")
    assert alerts.read_reply()[0] == b"psubscribe"

    # Adding a channel takes nothing away: nobody is closed.
    admin.execute("ACL", "SETUSER", "sub", "&more")
    admin.execute("ACL", "SETUSER", "sub", "resetchannels", "&alerts", "&more")
    wait_for(lambda: closed(news), what="the news subscriber to be closed")
    alerts.send_command("PING")
    assert alerts.read_reply(timeout=DEADLINE) == [b"pong", b""]


def test_deleting_a_user_closes_its_clients(server):
    admin = server.client()
    admin.execute("ACL", "SETUSER", "gone", "on", ">pw", "+@all")
    victim = login(server, "gone")
    assert error_of(admin, "ACL", "DELUSER", "gone", "default") == "ERR The 'default' user cannot be removed"
    assert admin.execute("ACL", "USERS") == [b"default", b"gone"]
    assert admin.execute("ACL", "DELUSER", "nosuch", "gone") == 1
    assert admin.execute("ACL", "DELUSER", "nosuch") == 0
    wait_for(lambda: closed(victim), what="the deleted user's client to be closed")
    # A user deleting itself gets its answer before the close.
    admin.execute("ACL", "SETUSER", "self", "on", ">pw", "+@all")
    me = login(server, "self")
    assert me.execute("ACL", "DELUSER", "self") == 1
    wait_for(lambda: closed(me), what="the self-deleting client to be closed")


def test_setuser_is_all_or_nothing_and_getuser_describes(server):
    c = server.client()
    c.execute("ACL", "SETUSER", "alice", "on", ">pw", "~k*", "resetchannels", "&c", "-@all", "+get", "+client|list")
    before = c.execute("ACL", "GETUSER", "alice")
    assert error_of(c, "ACL", "SETUSER", "alice", "~x", "+nosuchcommand", "~y") == (
        "ERR Error in ACL SETUSER modifier '+nosuchcommand': Unknown command or category name in ACL")
    assert c.execute("ACL", "GETUSER", "alice") == before
    fields = dict(zip(before[0::2], before[1::2]))
    assert fields[b"flags"] == [b"on"]
    assert fields[b"passwords"] == [hashlib.sha256(b"pw").hexdigest().encode()]
    commands = fields[b"commands"].split(b" ")
    assert commands[0] == b"-@all" and sorted(commands[1:]) == [b"+client|list", b"+get"]
    assert fields[b"keys"] == [b"k*"] and fields[b"channels"] == [b"c"]
    assert c.execute("ACL", "GETUSER", "nosuch") is None

    # The error about a rule never shows a password it carried.
    message = error_of(c, "ACL", "SETUSER", "alice", "<notthere")
    assert "notthere" not in message and "does not exist" in message
    assert error_of(c, "ACL", "SETUSER", "bad name", "on") == "ERR Usernames can't contain spaces or null characters"
    assert error_of(c, "ACL", "SETUSER", "alice", "~a", "allkeys", "~b").startswith(
        "ERR Error in ACL SETUSER modifier '~b': Adding a pattern after the * pattern (or the 'allkeys' flag)")


def test_list_users_whoami_cat_genpass_help(server):
    c = server.client()
    assert c.execute("ACL", "LIST") == [b"user default on nopass ~* &* +@all"]
    c.execute("ACL", "SETUSER", "b", "on", "nopass")
    c.execute("ACL", "SETUSER", "a")
    assert c.execute("ACL", "USERS") == [b"a", b"b", b"default"]
    assert c.execute("ACL", "WHOAMI") == b"default"
    cats = c.execute("ACL", "CAT")
    assert len(cats) == 22 and cats[0] == b"keyspace" and cats[-1] == b"replication"
    strings = c.execute("ACL", "CAT", "String")
    assert b"get" in strings and b"set" in strings and b"lpush" not in strings
    assert error_of(c, "ACL", "CAT", "nosuch") == "ERR Unknown category 'nosuch'"
    for bits, length in [(None, 64), ("1", 1), ("5", 2), ("4096", 1024)]:
        pw = c.execute("ACL", "GENPASS", *([] if bits is None else [bits]))
        assert len(pw) == length and all(ch in b"0123456789abcdef" for ch in pw)
    for bad in ["0", "4097", "-1"]:
        assert error_of(c, "ACL", "GENPASS", bad) == (
            "ERR ACL GENPASS argument must be the number of bits for the output password, a positive number up "
            "to 4096")
    assert error_of(c, "ACL", "GENPASS", "x") == "ERR value is not an integer or out of range"
    help_lines = c.execute("ACL", "HELP")
    assert help_lines[1:3] == ["CAT [<category>]",
                               "    List all commands that belong to <category>, or all command categories"]
    assert help_lines[-3:] == ["    Return the current connection username.", "HELP", "    Prints this help."]
    assert error_of(c, "ACL", "WHOAMI", "x") == (
        "ERR Unknown subcommand or wrong number of arguments for 'WHOAMI'. Try ACL HELP.")
    for args in (["LOAD"], ["SAVE"], ["SAVE", "extra"]):
        assert error_of(c, "ACL", *args) == NO_ACL_FILE


# Rule words for random users: each draw is one rule, some of which may be refused (a
# pattern after allkeys), which the user simply does not take.
RANDOM_COMMANDS = ["get", "set", "client", "config", "ping", "keys", "del", "mget", "acl", "publish", "info"]
RANDOM_CATEGORIES = ["read", "write", "string", "keyspace", "admin", "dangerous", "fast", "slow", "pubsub",
                     "connection", "list", "hash"]


def random_rule(rng):
    kind = rng.randrange(14)
    if kind == 0:
        return rng.choice(["on", "off", "nopass", "resetpass", "allkeys", "resetkeys", "allchannels",
                           "resetchannels", "allcommands", "nocommands", "sanitize-payload",
                           "skip-sanitize-payload", "reset"])
    if kind == 1:
        return ">" + "pw%d" % rng.randrange(5)
    if kind == 2:
        return "#" + "".join(rng.choice("0123456789abcdef") for _ in range(64))
    if kind == 3:
        return "~" + rng.choice(["a*", "b?", "key:[0-9]", "*x*", "plain"])
    if kind == 4:
        return "&" + rng.choice(["news.*", "ch", "a?c"])
    if kind in (5, 6):
        return rng.choice("+-") + "@" + rng.choice(RANDOM_CATEGORIES)
    if kind in (7, 8, 9):
        return rng.choice("+-") + rng.choice(RANDOM_COMMANDS)
    if kind == 10:
        return "+" + rng.choice(["client|list", "client|info", "config|get", "acl|whoami", "info|server"])
    return rng.choice("+-") + "@" + rng.choice(["all", "read", "write"])


def acl_line(c, name):
    for line in c.execute("ACL", "LIST"):
        if line.startswith(b"user %s " % name.encode()):
            return line.decode()[len("user %s " % name):]
    raise AssertionError("no user %s" % name)


def test_list_round_trips_through_setuser_for_random_rule_sets(server):
    c = server.client()
    rng = random.Random(20261214)
    for n in range(150):
        c.execute("ACL", "SETUSER", "orig", "reset")
        rules = [random_rule(rng) for _ in range(rng.randrange(1, 12))]
        p = c.pipeline()
        for rule in rules:
            p("ACL", "SETUSER", "orig", rule)
        p.execute()  # refused rules leave the user as it was
        described = acl_line(c, "orig")
        assert c.execute("ACL", "SETUSER", "copy", "reset", *described.split(" ")) == "OK", described
        assert acl_line(c, "copy") == described, (rules, described)
        original = c.execute("ACL", "GETUSER", "orig")
        assert c.execute("ACL", "GETUSER", "copy") == original, (rules, described)


def test_save_then_load_restores_the_same_users(start_server, tmp_path):
    aclfile = tmp_path / "users.acl"
    aclfile.write_text("user default on nopass ~* &* +@all\n")
    srv = start_server(aclfile=str(aclfile))
    c = srv.client()
    c.execute("ACL", "SETUSER", "zed", "on", ">z", "~z*", "resetchannels", "&z", "-@all", "+get", "+client|list")
    c.execute("ACL", "SETUSER", "amy", "off", "allkeys", "+@read")
    os.chmod(aclfile, 0o640)
    assert c.execute("ACL", "SAVE") == "OK"
    saved = c.execute("ACL", "LIST")
    assert aclfile.read_bytes() == b"".join(line + b"\n" for line in saved)
    assert [line.split(b" ")[1] for line in saved] == [b"amy", b"default", b"zed"]
    # The saved file keeps the mode it had; nothing temporary is left beside it.
    assert stat.S_IMODE(os.stat(aclfile).st_mode) == 0o640
    assert os.listdir(tmp_path) == ["users.acl"]

    zed = login(srv, "zed", "z")
    c.execute("ACL", "DELUSER", "amy")
    c.execute("ACL", "SETUSER", "zed", "+set")
    c.execute("ACL", "SETUSER", "extra", "on")
    assert c.execute("ACL", "LOAD") == "OK"
    assert c.execute("ACL", "LIST") == saved
    # Every client of a user other than default is closed, even when the file defines it again.
    wait_for(lambda: closed(zed), what="the reloaded user's client to be closed")
    assert c.execute("PING") == "PONG"


def test_save_makes_a_private_file(start_server, tmp_path):
    aclfile = tmp_path / "users.acl"
    aclfile.write_text("")
    srv = start_server(aclfile=str(aclfile))
    os.unlink(aclfile)
    assert srv.client().execute("ACL", "SAVE") == "OK"
    assert stat.S_IMODE(os.stat(aclfile).st_mode) == 0o600


def test_a_malformed_file_at_acl_load_changes_nothing(start_server, tmp_path):
    aclfile = tmp_path / "users.acl"
    aclfile.write_text("user default on nopass ~* &* +@all\nuser alice on >pw +@all ~*\n")
    srv = start_server(aclfile=str(aclfile))
    c = srv.client()
    before = c.execute("ACL", "LIST")
    alice = login(srv, "alice")
    aclfile.write_text("user bob on\n\nUser carol on\nuser dave on ~a allkeys ~b +nosuch\n")
    assert error_of(c, "ACL", "LOAD") == (
        "ERR %s:3 should start with user keyword followed by the username. "
        "%s:4: Adding a pattern after the * pattern (or the 'allkeys' flag) is not valid and does not have any "
        "effect. Try 'resetkeys' to start with an empty list of patterns. "
        "%s:4: Unknown command or category name in ACL. " % (aclfile, aclfile, aclfile) + LOAD_REFUSED)
    assert c.execute("ACL", "LIST") == before
    assert alice.execute("ACL", "WHOAMI") == b"alice"

    aclfile.unlink()
    assert error_of(c, "ACL", "LOAD") == (
        "ERR Error loading ACLs, opening file '%s': No such file or directory" % aclfile)
    assert c.execute("ACL", "LIST") == before


def test_a_file_without_default_keeps_requirepass(start_server, tmp_path):
    aclfile = tmp_path / "users.acl"
    aclfile.write_text("user alice on >pw +@all ~*\n")
    srv = start_server(aclfile=str(aclfile), requirepass="guarded")
    assert error_of(srv.client(), "PING") == "NOAUTH Authentication required."
    c = login(srv, "default", "guarded")
    assert c.execute("ACL", "LOAD") == "OK"
    assert error_of(srv.client(), "PING") == "NOAUTH Authentication required."
    assert login(srv, "alice").execute("PING") == "PONG"


def run_server(tmp_path, *args):
    """Runs a server that is expected to stop at start-up; (status, log text, output)."""
    logfile = tmp_path / "start.log"
    res = subprocess.run([server_binary(), *[str(a) for a in args], "--port", str(free_port()),
                          "--bind", "127.0.0.1", "--logfile", str(logfile)],
                         capture_output=True, timeout=DEADLINE * 3, stdin=subprocess.DEVNULL, cwd=tmp_path)
    log = logfile.read_text() if logfile.exists() else ""
    return res.returncode, log, res.stdout.decode() + res.stderr.decode()


def test_a_malformed_acl_file_stops_the_start(tmp_path):
    aclfile = tmp_path / "users.acl"
    aclfile.write_text("User alice on\n")
    status, log, _ = run_server(tmp_path, "--aclfile", aclfile)
    assert status == 1
    assert ("Aborting Tamzo startup because of ACL errors: %s:1 should start with user keyword followed by the "
            "username. %s" % (aclfile, LOAD_REFUSED)) in log


def test_users_in_the_configuration_and_an_acl_file_stop_the_start(tmp_path):
    aclfile = tmp_path / "users.acl"
    aclfile.write_text("")
    conf = tmp_path / "tamzo.conf"
    conf.write_text("user alice on nopass\n")
    status, log, _ = run_server(tmp_path, conf, "--aclfile", aclfile)
    assert status == 1
    assert "Configuring Tamzo with users defined in tamzo.conf and at the same setting an ACL file path" in log


@pytest.mark.parametrize("rule,reason", [
    ("#" + "A" * 64, "The password hash must be exactly 64 characters and contain only lowercase hexadecimal "
                     "characters"),
    ("<notset", "The password you are trying to remove from the user does not exist"),
    ("~a b", "Syntax error"),
])
def test_a_bad_user_line_stops_the_start_without_showing_passwords(tmp_path, rule, reason):
    conf = tmp_path / "tamzo.conf"
    conf.write_text('user alice on >hunter2 "%s"\n' % rule)
    status, _, output = run_server(tmp_path, conf)
    assert status == 1
    shown = rule if rule[0] not in "<>#!" else "(redacted)"
    assert "Error in user declaration '%s': %s" % (shown, reason) in output
    assert "hunter2" not in output
    if rule[0] in "<>#!":
        assert rule[1:] not in output


def test_an_unknown_command_in_a_user_line_stops_the_start_once_modules_are_loaded(tmp_path):
    # The line check lets it through (a module could add the command); loading the users does not.
    conf = tmp_path / "tamzo.conf"
    conf.write_text("user alice on >pw ~* +@all +nosuchmodulecommand\n")
    status, log, _ = run_server(tmp_path, conf)
    assert status == 1
    assert ("Error loading ACL rule '+nosuchmodulecommand' for the user named 'alice': Unknown command or "
            "category name in ACL") in log
    assert "Critical error while loading ACLs. Exiting." in log


@pytest.mark.parametrize("where", ["config", "aclfile"])
def test_users_naming_a_module_command_load_after_the_modules(start_server, tmp_path, where):
    line = "user alice on >pw ~* -@all +basics.const\n"
    if where == "config":
        srv = start_server(config_file=line, loadmodule=module_path("basics"))
    else:
        aclfile = tmp_path / "users.acl"
        aclfile.write_text("user default on nopass ~* &* +@all\n" + line)
        srv = start_server(aclfile=str(aclfile), loadmodule=module_path("basics"))
    alice = login(srv, "alice")
    assert alice.execute("basics.const") == "basics-const"
    assert error_of(alice, "basics.write").startswith("NOPERM")
    assert error_of(alice, "GET", "k") == NOPERM_CMD % "get"


def test_configured_users_load_and_config_rewrite_writes_the_live_users(start_server):
    srv = start_server(config_file="user alice on >pw ~* +@all\nuser alice on >pw2 ~k -@all +get\n")
    alice = login(srv, "alice", "pw2")
    assert alice.execute("GET", "k") is None
    assert error_of(alice, "SET", "k", "v") == NOPERM_CMD % "set"
    assert error_of(srv.client(), "AUTH", "alice", "pw") == WRONGPASS  # the last line wins

    admin = srv.client()
    admin.execute("ACL", "SETUSER", "bob", "on", ">b", "+@all")
    assert admin.execute("CONFIG", "REWRITE") == "OK"
    with open(srv.config_path) as f:
        lines = [line.rstrip("\n") for line in f if line.startswith("user ")]
    assert lines == [line.decode() for line in admin.execute("ACL", "LIST")]


def test_a_disabled_default_user_makes_new_connections_authenticate(server):
    admin = server.client()
    admin.execute("ACL", "SETUSER", "root", "on", ">pw", "+@all", "~*")
    admin.execute("ACL", "SETUSER", "default", "off")
    c = server.client()
    assert error_of(c, "PING") == "NOAUTH Authentication required."
    assert error_of(c, "AUTH", "default", "anything") == WRONGPASS
    assert c.execute("AUTH", "root", "pw") == "OK"
    assert c.execute("PING") == "PONG"
