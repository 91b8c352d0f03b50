"""Setting up sentinels from the tree: the sample sentinel.conf names every directive the
sentinel takes and gives each its true default, and the README's sentinel section, run as
written (with free ports), fails its master over."""

import os
import re
import signal
import subprocess
import time

import pytest

from clitool import cli_path, needs_cli
from conftest import REPO, TIME_SCALE, free_port, server_binary, tail, wait_for
from qspclient import Client, ConnectionClosedError, ReplyError
from sentinelnodes import field_map, start_sentinel

SAMPLE = REPO / "sentinel.conf"


def directive_table():
    """The directive names the sentinel's configuration reader accepts, read from its sources:
    its checks of a line's first word and word count, is("name", words), and its table of
    directives that name a master, {"name", words}."""
    names = set()
    for path in sorted((REPO / "src").glob("sentinel*.cpp")):
        text = path.read_text()
        names |= set(re.findall(r'\bis\("([a-z-]+)",\s*\d+\)', text))
        names |= set(re.findall(r'\{"([a-z-]+)",\s*\d+\}', text))
    return names


def sample_directives():
    """{name: [words after the name, or None when the line is commented out]}."""
    found = {}
    for line in SAMPLE.read_text().splitlines():
        m = re.match(r"(# )?sentinel ([a-z-]+)( .*)?$", line)
        if m:
            found.setdefault(m.group(2), []).append(None if m.group(1) else (m.group(3) or "").split())
    return found


def test_sample_names_every_directive_of_the_table():
    table = directive_table()
    # A reader rewritten out of the shapes above must fail here, not pass with an empty table.
    assert {"monitor", "down-after-milliseconds", "known-sentinel", "sentinel-pass"} <= table, \
        "the directive table was not found in src/sentinel*.cpp: %s" % sorted(table)
    sample = set(sample_directives())
    assert sorted(table - sample) == [], "directives missing from sentinel.conf"
    assert sorted(sample - table) == [], "sentinel.conf names directives the sentinel does not take"


def test_sample_port_is_the_sentinel_default():
    defaults = "".join(p.read_text() for p in (REPO / "src").glob("sentinel*.h"))
    port = re.search(r"#define SENTINEL_DEFAULT_PORT (\d+)", defaults).group(1)
    assert re.search(r"^port (\d+)$", SAMPLE.read_text(), re.M).group(1) == port


def sentinel_view(sentinel):
    """What the sample's settings decide, as a running sentinel reports them."""
    c = sentinel.client()
    master = field_map(c.execute("SENTINEL", "MASTER", "mymaster"))
    view = {k: master[k] for k in ("down-after-milliseconds", "failover-timeout", "parallel-syncs", "quorum")}
    view.update(field_map(c.execute("SENTINEL", "CONFIG", "GET", "*")))
    try:
        c.execute("SENTINEL", "SET", "mymaster", "notification-script", "/bin/true")
        view["scripts reconfigurable"] = True
    except ReplyError as e:
        view["scripts reconfigurable"] = str(e)
    return view


def test_sample_loads_and_gives_the_defaults(request, start_server):
    master = start_server()
    sample = SAMPLE.read_text()
    assert "sentinel monitor mymaster 127.0.0.1 6379 2\n" in sample
    monitor = "sentinel monitor mymaster 127.0.0.1 %d 2\n" % master.port
    from_sample = start_sentinel(request, start_server, sample.replace(
        "sentinel monitor mymaster 127.0.0.1 6379 2\n", monitor))
    bare = start_sentinel(request, start_server, monitor)
    assert sentinel_view(from_sample) == sentinel_view(bare)
    # Every line that is not commented out was read: the values the view shows are the sample's.
    given = {name: lines[-1] for name, lines in sample_directives().items() if lines[-1] is not None}
    view = sentinel_view(from_sample)
    for name in ("down-after-milliseconds", "failover-timeout", "parallel-syncs"):
        assert view[name] == given[name][1], name
    for name in ("resolve-hostnames", "announce-hostnames", "announce-port"):
        assert view[name] == given[name][0], name


# A server would refuse to start on either file, and on the module, which fails its load.
NOT_A_DATA_FILE = b"neither a snapshot nor an append-only file\n"


@pytest.mark.parametrize("data_file,directives", [
    ("dump.qdb", {}),
    ("appendonly.aof", {"appendonly": "yes"}),
])
def test_a_sentinel_loads_no_data_nor_module_and_never_saves(request, start_server, tmp_path, data_file,
                                                             directives):
    (tmp_path / data_file).write_bytes(NOT_A_DATA_FILE)
    module = os.path.join(os.path.dirname(server_binary()), "modules", "failonload.so")
    assert os.path.exists(module), "build the test_modules target"
    sentinel = start_sentinel(request, start_server, "sentinel monitor mymaster 127.0.0.1 %d 2\n" % free_port(),
                              dir=str(tmp_path), loadmodule=module, **directives)
    c = sentinel.client()
    assert c.execute("PING") == "PONG"
    sentinel.check_exit = False  # the test ends it and checks its status itself
    c.send_command("SHUTDOWN", "SAVE")
    with pytest.raises((ConnectionClosedError, ConnectionResetError)):
        c.read_response()
    assert sentinel.process.wait(timeout=30 * TIME_SCALE) == 0
    sentinel.stop()
    log = tail(sentinel.logfile)
    assert "Sentinel is now ready to exit, bye bye..." in log
    assert "Saving the final" not in log
    assert (tmp_path / data_file).read_bytes() == NOT_A_DATA_FILE
    assert sorted(p.name for p in tmp_path.glob("*.qdb")) == (["dump.qdb"] if data_file == "dump.qdb" else [])


# ---- The README's walkthrough

README_PORTS = ("6380", "6381", "6382", "26380", "26381", "26382")


def readme_blocks():
    """The indented command blocks of the README's sentinel section, in order."""
    text = (REPO / "README.md").read_text()
    assert "\n## Sentinel\n" in text, "the README has no sentinel section"
    section = text.split("\n## Sentinel\n", 1)[1].split("\n## ", 1)[0]
    blocks, current = [], None
    for line in section.splitlines():
        if line.startswith("    "):
            if current is None:
                current = []
                blocks.append(current)
            current.append(line[4:])
        elif line.strip():
            current = None
    return ["\n".join(b) for b in blocks]


class DemoLogs:
    """The walkthrough's log files, and the output of each block run (where a server started in
    the background writes its standard error), shown in the report of a failed test."""

    host = "127.0.0.1"

    def __init__(self, port, *directories):
        self.directories = directories
        self.port = port

    def describe(self):
        return "\n".join("--- %s ---\n%s" % (name, tail(os.path.join(d, name), 16 * 1024))
                         for d in self.directories if os.path.isdir(d)
                         for name in sorted(os.listdir(d)) if name.endswith((".log", ".out")))


@pytest.fixture
def walkthrough(request, tmp_path):
    """Runs README blocks in a tree shaped like a checkout (build/ is the tested build); every
    process they start is in one process group, ended at teardown."""
    os.symlink(os.path.dirname(server_binary()), tmp_path / "build")
    assert os.path.dirname(cli_path()) == os.path.dirname(server_binary())
    ports = {p: str(free_port()) for p in README_PORTS}
    demo = tmp_path / "data" / "sentinel-demo"
    outputs = tmp_path / "outputs"
    outputs.mkdir()
    request.node._tamzo_servers = [DemoLogs("README", str(demo), str(outputs))]
    groups = []

    def run(name, block, cwd):
        text = re.sub(r"\b(%s)\b" % "|".join(README_PORTS), lambda m: ports[m.group(1)], block)
        # A file, not a pipe: the servers started in the background keep their output open.
        out = outputs / ("%s.out" % name)
        with open(out, "wb") as f:
            proc = subprocess.Popen(["bash", "-c", text], cwd=cwd, start_new_session=True, stdin=subprocess.DEVNULL,
                                    stdout=f, stderr=subprocess.STDOUT)
        proc.wait(timeout=60 * TIME_SCALE)
        try:
            os.killpg(proc.pid, 0)
            groups.append(proc.pid)  # it left processes running
        except ProcessLookupError:
            pass
        return out.read_text()

    run.ports = {p: int(v) for p, v in ports.items()}
    run.root, run.demo = tmp_path, demo
    yield run

    for pgid in groups:
        try:
            os.killpg(pgid, signal.SIGTERM)
        except ProcessLookupError:
            continue
        deadline = time.monotonic() + 30 * TIME_SCALE
        while time.monotonic() < deadline:
            try:
                os.killpg(pgid, 0)
            except ProcessLookupError:
                break
            time.sleep(0.05)
        else:
            os.killpg(pgid, signal.SIGKILL)


def ask(port, *command):
    try:
        c = Client(port=port, timeout=5 * TIME_SCALE)
    except OSError:
        return None
    try:
        return c.execute(*command)
    except (OSError, ReplyError):
        return None
    finally:
        c.close()


@needs_cli
def test_readme_sentinel_walkthrough_fails_the_master_over(walkthrough):
    start, check, stop_master, where = readme_blocks()
    p = walkthrough.ports
    walkthrough("start", start, walkthrough.root)

    def knows_everyone(port):
        reply = ask(port, "SENTINEL", "MASTER", "mymaster")
        return reply is not None and {k: field_map(reply)[k] for k in ("num-slaves", "num-other-sentinels")} == \
            {"num-slaves": "2", "num-other-sentinels": "2"}

    wait_for(lambda: all(knows_everyone(p[s]) for s in ("26380", "26381", "26382")),
             "every sentinel knowing both replicas and both other sentinels", 60 * TIME_SCALE)
    shown = walkthrough("check", check, walkthrough.demo).split()
    assert "num-slaves" in shown and shown[-2:] == ["127.0.0.1", str(p["6380"])], shown

    walkthrough("stop-master", stop_master, walkthrough.demo)
    replicas = {str(p["6381"]), str(p["6382"])}
    new = wait_for(lambda: (set(walkthrough("where", where, walkthrough.demo).split()[-1:]) & replicas or {None}).pop(),
                   "the sentinels naming a replica as the master", 90 * TIME_SCALE)
    other = (replicas - {new}).pop()
    assert ask(int(new), "ROLE")[0] == b"master"
    wait_for(lambda: (ask(int(other), "ROLE") or [None])[:3] == [b"slave", b"127.0.0.1", int(new)],
             "the other replica following the new master", 60 * TIME_SCALE)
