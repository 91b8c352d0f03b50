"""A sentinel's start-up, its configuration file and the SENTINEL subcommands that answer from
its state: monitored masters, their options and the global settings reach the file at once,
survive a restart, and no value given at run time can break the file."""

import os
import re
import shutil
import signal
import stat
import subprocess
import tempfile
import time

import pytest

from conftest import server_binary, tail
from qspclient import ReplyError
from sentinelnodes import THREAD_CUT, config_lines, field_map, restart
from sentinelnodes import start_sentinel as start_one_sentinel


@pytest.fixture
def start_sentinel(request, start_server):
    """Starts a sentinel with its own writable configuration file (`config` is its text);
    through_symlink runs it by a symlink named tamzo-sentinel instead of --sentinel."""

    def start(config="", through_symlink=False, **directives):
        return start_one_sentinel(request, start_server, config, through_symlink, **directives)

    return start


def refusal(c, *args):
    with pytest.raises(ReplyError) as e:
        c.execute(*args)
    return str(e.value)


@pytest.mark.parametrize("through_symlink", [False, True])
def test_sentinel_starts_with_its_own_table_and_an_id_kept_across_restarts(start_sentinel, through_symlink):
    srv = start_sentinel(through_symlink=through_symlink)
    c = srv.client()
    myid = c.execute("SENTINEL", "MYID")
    assert re.fullmatch(rb"[0-9a-f]{40}", myid)
    assert "sentinel myid %s" % myid.decode() in config_lines(srv)
    assert c.execute("ROLE") == [b"sentinel", []]
    assert b"# Sentinel\r\nsentinel_masters:0" in c.execute("INFO")
    assert "unknown command" in refusal(c, "GET", "k")
    if os.environ.get("TAMZO_TEST_DIRECTIVES", "").find("server-threads=4") != -1:
        assert THREAD_CUT in tail(srv.logfile)
    restart(srv)
    assert srv.client().execute("SENTINEL", "MYID") == myid


def test_server_threads_above_one_are_cut_with_a_warning(start_sentinel):
    srv = start_sentinel(server_threads=3)
    assert THREAD_CUT in tail(srv.logfile)
    clients = srv.client().execute("INFO", "clients")
    assert b"thread_0_clients:" in clients and b"thread_1_clients:" not in clients


def test_monitor_set_and_config_set_reach_the_file_and_survive_a_restart(start_sentinel, tmp_path):
    srv = start_sentinel()
    c = srv.client()
    assert c.execute("SENTINEL", "MONITOR", "my master", "127.0.0.1", "6999", "2") == "OK"
    assert 'sentinel monitor "my master" 127.0.0.1 6999 2' in config_lines(srv)
    assert c.execute("SENTINEL", "SET", "my master", "auth-pass", 'a "b\\c', "down-after-milliseconds", "1500",
                     "failover-timeout", "9000", "parallel-syncs", "3", "quorum", "1", "auth-user", "ops user",
                     "rename-command", "CONFIG", "cfg x") == "OK"
    assert c.execute("SENTINEL", "CONFIG", "SET", "announce-ip", "10.0.0.1\nsentinel x") == "OK"
    assert c.execute("SENTINEL", "CONFIG", "SET", "announce-port", "26999") == "OK"
    assert c.execute("SENTINEL", "CONFIG", "SET", "sentinel-pass", "pw 1") == "OK"
    lines = config_lines(srv)
    assert 'sentinel monitor "my master" 127.0.0.1 6999 1' in lines
    assert 'sentinel auth-pass "my master" "a \\"b\\\\c"' in lines
    assert 'sentinel rename-command "my master" CONFIG "cfg x"' in lines
    # A newline in a value stays inside its quoted word: no line of its own.
    assert not any(line.startswith("sentinel x") for line in lines)

    restart(srv)
    c = srv.client()
    m = field_map(c.execute("SENTINEL", "MASTER", "my master"))
    assert (m["quorum"], m["down-after-milliseconds"], m["failover-timeout"], m["parallel-syncs"]) == \
        ("1", "1500", "9000", "3")
    settings = field_map(c.execute("SENTINEL", "CONFIG", "GET", "*"))
    assert settings["announce-ip"] == "10.0.0.1\nsentinel x"
    assert settings["announce-port"] == "26999"
    assert settings["sentinel-pass"] == ""  # never sent back
    assert 'sentinel auth-pass "my master" "a \\"b\\\\c"' in config_lines(srv)

    assert c.execute("SENTINEL", "REMOVE", "my master") == "OK"
    assert not any("my master" in line for line in config_lines(srv))
    assert c.execute("SENTINEL", "MASTERS") == []


def test_the_file_keeps_its_mode_comments_and_unknown_lines(start_sentinel):
    srv = start_sentinel(config="# keep this comment\nsentinel monitor m1 127.0.0.1 7001 2\n"
                                "sentinel known-slave m1 127.0.0.1 7009\n")
    os.chmod(srv.config_path, 0o600)
    c = srv.client()
    c.execute("SENTINEL", "SET", "m1", "quorum", "3")
    with open(srv.config_path) as f:
        text = f.read()
    assert "# keep this comment" in text and "sentinel monitor m1 127.0.0.1 7001 3" in text
    assert stat.S_IMODE(os.stat(srv.config_path).st_mode) == 0o600
    # The old name of a replica line is written under the new one, once.
    assert "known-slave" not in text and "sentinel known-replica m1 127.0.0.1 7009" in text
    restart(srv)
    assert len(srv.client().execute("SENTINEL", "REPLICAS", "m1")) == 1


def test_set_options_their_refusals_and_the_event_without_the_password(start_sentinel, tmp_path):
    srv = start_sentinel()
    c = srv.client()
    c.execute("SENTINEL", "MONITOR", "m", "127.0.0.1", "7002", "2")
    sub = srv.client()
    sub.execute("SUBSCRIBE", "+set")
    c.execute("SENTINEL", "SET", "m", "auth-pass", "s3cret")
    event = sub.read_response()
    assert event[:2] == [b"message", b"+set"] and event[2] == b"master m 127.0.0.1 7002 auth-pass"
    assert b"s3cret" not in open(srv.logfile, "rb").read()

    script = tmp_path / "notify.sh"
    script.write_text("#!/bin/sh\nexit 0\n")
    script.chmod(0o755)
    cases = [
        (["quorum", "0"], "Invalid argument '0' for SENTINEL SET 'quorum'"),
        (["down-after-milliseconds", "1.5"], "Invalid argument '1.5' for SENTINEL SET 'down-after-milliseconds'"),
        (["parallel-syncs", "-1"], "Invalid argument '-1' for SENTINEL SET 'parallel-syncs'"),
        (["notification-script", str(script)], "Reconfiguration of scripts path is denied"),
        (["rename-command", "", "x"], "Invalid argument '' for SENTINEL SET 'rename-command'"),
        (["no-such-option", "1"], "Unknown option or number of arguments for SENTINEL SET 'no-such-option'"),
        (["quorum"], "Unknown option or number of arguments for SENTINEL SET 'quorum'"),
    ]
    for args, message in cases:
        assert message in refusal(c, "SENTINEL", "SET", "m", *args), args
    # Options before an error stay, and reach the file.
    refusal(c, "SENTINEL", "SET", "m", "quorum", "4", "quorum", "x")
    assert "sentinel monitor m 127.0.0.1 7002 4" in config_lines(srv)
    assert "No such master with that name" in refusal(c, "SENTINEL", "SET", "nope", "quorum", "1")


def test_scripts_are_checked_once_reconfiguration_is_allowed(start_sentinel, tmp_path):
    script = tmp_path / "reconf.sh"
    script.write_text("#!/bin/sh\nexit 0\n")
    script.chmod(0o755)
    plain = tmp_path / "plain.txt"
    plain.write_text("")
    srv = start_sentinel(config="sentinel deny-scripts-reconfig no\nsentinel monitor m 127.0.0.1 7003 1\n")
    c = srv.client()
    assert c.execute("SENTINEL", "SET", "m", "client-reconfig-script", str(script)) == "OK"
    assert "Client reconfiguration script seems non existing or non executable" in \
        refusal(c, "SENTINEL", "SET", "m", "client-reconfig-script", str(plain))
    assert "Notification script seems non existing or non executable" in \
        refusal(c, "SENTINEL", "SET", "m", "notification-script", str(tmp_path / "missing"))
    assert field_map(c.execute("SENTINEL", "MASTER", "m"))["client-reconfig-script"] == str(script)
    assert "sentinel deny-scripts-reconfig no" in config_lines(srv)


def test_subcommand_replies_and_refusals(start_sentinel):
    srv = start_sentinel(config="sentinel monitor m 127.0.0.1 7004 2\n"
                                "sentinel known-replica m 127.0.0.1 7005\n"
                                "sentinel known-sentinel m 127.0.0.1 7006 " + "a" * 40 + "\n")
    c = srv.client()
    cases = [
        (["MONITOR", "m", "127.0.0.1", "7007", "2"], "Duplicate master name."),
        (["MONITOR", "n", "127.0.0.1", "7007", "x"], "Invalid quorum"),
        (["MONITOR", "n", "127.0.0.1", "p", "2"], "Invalid port"),
        (["MONITOR", "n", "127.0.0.1", "7007", "0"], "Quorum must be 1 or greater."),
        (["MONITOR", "n", "no.such.host.invalid", "7007", "2"], "Invalid IP address or hostname specified"),
        (["MONITOR", "n", "127.0.0.1", "70000", "2"], "Invalid port number."),
        (["MASTER", "nope"], "No such master with that name"),
        (["MASTER"], "Wrong number of arguments for 'sentinel MASTER'"),
        (["CONFIG"], "Wrong number of arguments for 'sentinel CONFIG'"),
        (["CONFIG", "GET"], "Only SENTINEL CONFIG GET <option> / SET <option> <value> are supported."),
        (["CONFIG", "REWRITE", "x"], "Only SENTINEL CONFIG GET <option> / SET <option> <value> are supported."),
        (["CONFIG", "SET", "announce-port", "65536"], "Invalid value '65536' to SENTINEL CONFIG SET 'announce-port'"),
        (["CONFIG", "SET", "resolve-hostnames", "maybe"],
         "Invalid value 'maybe' to SENTINEL CONFIG SET 'resolve-hostnames'"),
        (["CONFIG", "SET", "nope", "1"], "Invalid argument 'nope' to SENTINEL CONFIG SET"),
        (["FAILOVER", "m"], "NOGOODSLAVE No suitable replica to promote"),  # its replica is unreachable
        (["FAILOVER", "nope"], "No such master with that name"),
        (["NOSUCH"], "Unknown subcommand"),
    ]
    for args, message in cases:
        assert message in refusal(c, "SENTINEL", *args), args

    replicas = c.execute("SENTINEL", "REPLICAS", "m")
    assert [field_map(r)["name"] for r in replicas] == ["127.0.0.1:7005"]
    assert [field_map(r)["name"] for r in c.execute("SENTINEL", "SLAVES", "m")] == ["127.0.0.1:7005"]
    sentinels = c.execute("SENTINEL", "SENTINELS", "m")
    assert field_map(sentinels[0])["runid"] == "a" * 40
    assert c.execute("SENTINEL", "GET-MASTER-ADDR-BY-NAME", "m") == [b"127.0.0.1", b"7004"]
    assert c.execute("SENTINEL", "GET-MASTER-ADDR-BY-NAME", "nope") is None
    # Both sentinels count while neither is down: quorum 2 of 2 voters.
    assert c.execute("SENTINEL", "CKQUORUM", "m") == \
        "OK 2 usable Sentinels. Quorum and failover authorization can be reached"
    c.execute("SENTINEL", "SET", "m", "quorum", "3")
    assert refusal(c, "SENTINEL", "CKQUORUM", "m") == \
        "NOQUORUM 2 usable Sentinels. Not enough available Sentinels to reach the specified quorum for this master"
    assert b"master0:name=m,status=ok,address=127.0.0.1:7004,slaves=1,sentinels=2" in c.execute("INFO", "sentinel")
    assert c.execute("ROLE") == [b"sentinel", [b"m"]]
    assert "Only HELLO messages are accepted by Sentinel instances." in refusal(c, "PUBLISH", "chan", "x")

    help_lines = c.execute("SENTINEL", "HELP")
    assert "    Set configuration paramters for certain masters." in help_lines
    assert help_lines[0].startswith("SENTINEL <subcommand>") and help_lines[-2:] == ["HELP", "    Prints this help."]

    assert c.execute("SENTINEL", "RESET", "*") == 1
    assert c.execute("SENTINEL", "REPLICAS", "m") == [] and c.execute("SENTINEL", "SENTINELS", "m") == []
    assert not any("known-replica" in line or "known-sentinel" in line for line in config_lines(srv))


def test_field_maps_in_the_third_protocol_version(start_sentinel):
    srv = start_sentinel(config="sentinel monitor m 127.0.0.1 7008 2\n")
    c = srv.client()
    c.execute("HELLO", "3")
    master = c.execute("SENTINEL", "MASTER", "m")
    assert isinstance(master, dict)
    # Nothing listens there: "disconnected" but for the moment a connection attempt is under way.
    assert master[b"flags"] in (b"master,disconnected", b"master") and master[b"quorum"] == b"2"
    assert isinstance(c.execute("SENTINEL", "CONFIG", "GET", "announce-*"), dict)


def run_sentinel(args, cwd, user=None):
    """Runs a sentinel meant to be refused; (status, output)."""
    proc = subprocess.run([server_binary(), *args, "--sentinel"], cwd=cwd, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60, user=user)
    return proc.returncode, proc.stdout.decode(errors="replace")


def write_config(directory, text, mode=0o644):
    path = os.path.join(directory, "sentinel.conf")
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)
    return path


@pytest.mark.parametrize("line, message", [
    ("sentinel monitor m 127.0.0.1 abc 2", "Invalid port number."),
    ("sentinel monitor m 127.0.0.1 65536 2", "Invalid port number."),
    ("sentinel monitor m 127.0.0.1 7000 0", "Quorum must be 1 or greater."),
    ("sentinel monitor m not-a-number.invalid 7000 2", "Can't resolve instance hostname."),
    ("sentinel down-after-milliseconds m 0", "negative or zero time parameter."),
    ("sentinel failover-timeout m 10x", "negative or zero time parameter."),
    ("sentinel parallel-syncs m 0", "Unrecognized sentinel configuration statement."),
    ("sentinel announce-port 70000", "Invalid port number."),
    ("sentinel myid " + "a" * 39, "Malformed Sentinel id in myid option."),
    ("sentinel quorum m 2", "Unrecognized sentinel configuration statement."),
    ("sentinel known-replica m 127.0.0.1", "Unrecognized sentinel configuration statement."),
    ("sentinel auth-pass other pw", "No such master with specified name."),
    ("sentinel deny-scripts-reconfig maybe", "Please specify yes or no for the deny-scripts-reconfig options."),
    ("sentinel notification-script m /no/such/script", "Notification script seems non existing or non executable."),
    # Present but without an execute bit.
    ("sentinel client-reconfig-script m /etc/passwd",
     "Client reconfiguration script seems non existing or non executable."),
    ("sentinel rename-command m A B\nsentinel rename-command m a C",
     "Same command renamed multiple times with rename-command."),
    ("sentinel known-replica m 127.0.0.1 7001\nsentinel known-replica m 127.0.0.1 7001",
     "Duplicate hostname and port for replica."),
])
def test_directive_refusals_end_start_up_with_the_fatal_report(tmp_path, line, message):
    # Options before their monitor line still apply: the monitor lines are applied first.
    text = line + "\nsentinel monitor m 127.0.0.1 7000 2\n" if "monitor m" not in line else line + "\n"
    path = write_config(str(tmp_path), text)
    status, out = run_sentinel([path, "--port", "0"], str(tmp_path))
    assert status == 1, out
    assert "*** FATAL CONFIG FILE ERROR" in out and message in out, out


def test_a_start_without_a_writable_file_is_refused(tmp_path):
    status, out = run_sentinel(["--port", "0"], str(tmp_path))
    assert status == 1 and "Sentinel needs config file on disk to save state. Exiting..." in out, out

    # Root writes any file: the refused start then runs as nobody, which the directory lets in.
    directory = tempfile.mkdtemp()
    try:
        os.chmod(directory, 0o755)
        path = write_config(directory, "", mode=0o444)
        status, out = run_sentinel([path, "--port", "0"], directory, user=65534 if os.geteuid() == 0 else None)
    finally:
        shutil.rmtree(directory)
    assert status == 1, out
    assert "Sentinel config file %s is not writable: Permission denied. Exiting..." % path in out, out


def test_a_sentinel_stopped_longer_than_the_tilt_trigger_enters_tilt(start_sentinel):
    srv = start_sentinel()
    c = srv.client()
    sub = srv.client()
    sub.execute("SUBSCRIBE", "+tilt")
    srv.process.send_signal(signal.SIGSTOP)
    try:
        time.sleep(3)  # the outage itself: longer than the 2-second trigger
    finally:
        srv.process.send_signal(signal.SIGCONT)
    assert sub.read_response() == [b"message", b"+tilt", b"#tilt mode entered"]
    assert b"sentinel_tilt:1" in c.execute("INFO", "sentinel")
    assert "+tilt #tilt mode entered" in tail(srv.logfile)
