"""Fixtures that run tamzo-server for integration tests.

`start_server(**directives)` starts a server in a fresh temporary directory on a free
loopback port and returns a TamzoServer once it answers PING. Directives become
command-line options: `maxmemory="1mb"` gives `--maxmemory 1mb`, underscores turn into
dashes, a list or tuple gives several values (`replicaof=["127.0.0.1", 7000]`), True and
False give "yes" and "no", and None drops a default (`bind=None`). `unixsocket=True` puts a
socket in the server's directory. `config_file="..."` writes that text to a file passed as
the first argument; `extra_args=[...]` are appended as given.

`server` is one server with the defaults. Every server is stopped at teardown (SIGTERM,
then SIGKILL if it has not ended within `stop_timeout`); when the test fails its log and
output are attached to the report, and its directory is kept. A test that passed still
fails when its server died on its own, did not end cleanly after SIGTERM, or wrote a
thread-sanitizer report to its standard error (which does not change its exit status), so
crashes and sanitizer reports are not lost; set `check_exit = False` on a server a test
stops or breaks on purpose.

The binary is $TAMZO_SERVER, or build/tamzo-server in the repository.
$TAMZO_TEST_DIRECTIVES ("server-threads=4 enable-async-commands=yes") gives every server
those directives unless the test sets the same one, as a directive or in its config file:
the thread-sanitizer run uses it to drive the whole suite through several threads.

Several pytest processes may run at once (ctest -j runs one per test file), so nothing here
is shared between them: each process hands out ports from a block of its own (see
free_port), and keeps its temporary files under a base directory of its own.
"""

import errno
import fcntl
import os
import pathlib
import shutil
import signal
import socket
import subprocess
import tempfile
import time

import pytest

from qspclient import Client, ReplyError

REPO = pathlib.Path(__file__).resolve().parents[2]

START_TIMEOUT = float(os.environ.get("TAMZO_START_TIMEOUT", "30"))
STOP_TIMEOUT = float(os.environ.get("TAMZO_STOP_TIMEOUT", "30"))
LOG_TAIL_BYTES = 64 * 1024
# What the thread sanitizer writes at the head of each report.
SANITIZER_REPORT_MARK = b"WARNING: ThreadSanitizer"


def default_directives(text=None):
    """{name: value} from "name=value ..." ($TAMZO_TEST_DIRECTIVES when text is None).
    Names are in the underscore form that start_server takes."""
    text = os.environ.get("TAMZO_TEST_DIRECTIVES", "") if text is None else text
    directives = {}
    for word in text.split():
        name, sep, value = word.partition("=")
        if not sep or not name or not value:
            raise ValueError("TAMZO_TEST_DIRECTIVES: %r is not name=value" % word)
        directives[name.replace("-", "_")] = value
    return directives


def config_file_names(text):
    """The directive names a config file sets, in the underscore form."""
    names = set()
    for line in text.splitlines():
        words = line.split()
        if words and not words[0].startswith("#"):
            names.add(words[0].lower().replace("-", "_"))
    return names


# Slow builds (the thread sanitizer's) stretch every bound on the server's own work by this.
TIME_SCALE = float(os.environ.get("TAMZO_TEST_TIME_SCALE", "1"))
CLIENT_TIMEOUT = 30.0 * TIME_SCALE


def wait_for(predicate, what="condition", timeout=None):
    """Polls predicate until it returns something true, and returns that; fails the test when
    timeout seconds (10, stretched by TIME_SCALE, when not given) pass first."""
    deadline = time.monotonic() + (10.0 * TIME_SCALE if timeout is None else timeout)
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            pytest.fail("timed out waiting for " + what)
        time.sleep(0.01)


def stop_process(process):
    """SIGSTOP, then waits until every thread of the process is stopped: the signal lands
    asynchronously, and a thread running on another core goes on for a moment."""
    process.send_signal(signal.SIGSTOP)
    tasks = "/proc/%d/task" % process.pid

    def stopped():
        for tid in os.listdir(tasks):
            try:
                with open(os.path.join(tasks, tid, "stat")) as f:
                    if f.read().rsplit(") ", 1)[1][0] not in "Tt":
                        return False
            except FileNotFoundError:
                pass  # a thread that ended meanwhile
        return True

    wait_for(stopped, what="process %d to stop" % process.pid)


def persistence(c):
    """The fields of INFO persistence, by name."""
    text = c.execute("INFO", "persistence").decode()
    return dict(line.split(":", 1) for line in text.split("\r\n") if ":" in line)


def fd_links(pid):
    """(descriptor number, what it points at) of each open descriptor of the process."""
    for name in os.listdir("/proc/%d/fd" % pid):
        try:
            yield int(name), os.readlink("/proc/%d/fd/%s" % (pid, name))
        except FileNotFoundError:
            continue


def tcp_socket_rows():
    """(address family, fields) of each row of the kernel's TCP socket tables, IPv4 then IPv6."""
    for path, family in (("/proc/net/tcp", socket.AF_INET), ("/proc/net/tcp6", socket.AF_INET6)):
        try:
            with open(path) as f:
                lines = f.readlines()[1:]
        except FileNotFoundError:
            continue
        for line in lines:
            yield family, line.split()


def server_binary():
    return os.path.abspath(os.environ.get("TAMZO_SERVER") or str(REPO / "build" / "tamzo-server"))


# Ports for servers come from blocks below the kernel's ephemeral range, so that neither a
# kernel-chosen port of another process nor the local end of an outgoing connection lands
# on one. Each pytest process claims one block by holding an flock on that block's lock
# file until it exits, so processes running side by side never pick the same port and a
# readiness probe can only reach the server it started.
PORT_BLOCK_SIZE = 100
PORT_RANGE_START = 10000
PORT_LOCK_DIR = os.path.join(tempfile.gettempdir(), "tamzo-test-ports")


def ephemeral_port_start():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return 32768


def lock_port_block(start):
    """The descriptor holding the claim on the port block at start, or None when another
    process (or this one) holds it. The claim lasts while the descriptor is open."""
    os.makedirs(PORT_LOCK_DIR, exist_ok=True)
    fd = os.open(os.path.join(PORT_LOCK_DIR, "%d.lock" % start), os.O_RDWR | os.O_CREAT, 0o666)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError as e:
        os.close(fd)
        if e.errno in (errno.EWOULDBLOCK, errno.EACCES):
            return None
        raise
    return fd


class PortBlock:
    def __init__(self):
        self.lock_fd = None  # held open for the life of the process: the claim on the block
        self.start = None
        self.next = 0

    def claim(self):
        count = (ephemeral_port_start() - PORT_RANGE_START) // PORT_BLOCK_SIZE
        if count <= 0:
            return False
        first = os.getpid() % count  # spreads the processes so the first try mostly wins
        for i in range(count):
            start = PORT_RANGE_START + (first + i) % count * PORT_BLOCK_SIZE
            fd = lock_port_block(start)
            if fd is None:
                continue
            self.lock_fd, self.start = fd, start
            return True
        return False

    def take(self):
        """The next port of the block that can be bound now, or None."""
        if self.start is None and not self.claim():
            return None
        for _ in range(PORT_BLOCK_SIZE):
            port = self.start + self.next
            self.next = (self.next + 1) % PORT_BLOCK_SIZE
            if bindable(port):
                return port
        return None


_port_block = PortBlock()


def bindable(port):
    """Whether a loopback port can be bound now, as the server binds it (SO_REUSEADDR): a port
    whose last connections linger in TIME_WAIT can, one a process outside the tests listens
    on cannot."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            return False
    return True


def free_port():
    """A loopback TCP port that nothing listens on at this moment, from this process's block.
    When no block can be had, one the kernel picks (start() retries if it is taken first)."""
    port = _port_block.take()
    if port is not None:
        return port
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.hookimpl(tryfirst=True)
def pytest_configure(config):
    # pytest's shared numbered temporary directories are created and pruned by every
    # process that uses them; a base directory per process keeps the runs apart. Kept
    # when the run fails, for its logs.
    if config.option.basetemp is None:
        config.option.basetemp = tempfile.mkdtemp(prefix="tamzo-pytest-")
        config._tamzo_basetemp = config.option.basetemp


def pytest_sessionfinish(session, exitstatus):
    basetemp = getattr(session.config, "_tamzo_basetemp", None)
    if basetemp and exitstatus == 0:
        shutil.rmtree(basetemp, ignore_errors=True)


def directive_args(name, value):
    """Command-line words for one directive; [] when the value is None."""
    if value is None:
        return []
    values = value if isinstance(value, (list, tuple)) else [value]
    words = ["--" + name.replace("_", "-")]
    for v in values:
        if isinstance(v, bool):
            words.append("yes" if v else "no")
        elif isinstance(v, bytes):
            words.append(os.fsdecode(v))
        else:
            words.append(str(v))
    return words


class ServerStartError(Exception):
    pass


def tail(path, limit=LOG_TAIL_BYTES):
    try:
        with open(path, "rb") as f:
            f.seek(0, os.SEEK_END)
            size = f.tell()
            f.seek(max(0, size - limit))
            data = f.read()
    except FileNotFoundError:
        return "(no file)"
    text = data.decode("utf-8", "replace")
    return text if size <= limit else "...(%d bytes cut)...\n%s" % (size - limit, text)


class TamzoServer:
    def __init__(self, binary, directives, config_file=None, extra_args=(), start_timeout=START_TIMEOUT, env=None):
        self.binary = binary
        self.env = env
        self.dir = tempfile.mkdtemp(prefix="tamzo-")
        self.logfile = os.path.join(self.dir, "tamzo.log")
        self.outfile = os.path.join(self.dir, "output.log")
        self.host = "127.0.0.1"
        self.start_timeout = start_timeout
        self.stop_timeout = STOP_TIMEOUT
        self.check_exit = True
        self.process = None
        self.returncode = None
        self.died_on_its_own = False
        self.killed = False
        self.stacks = None
        self.clients = []

        config_names = config_file_names(config_file) if config_file is not None else set()
        directives = {**{name: value for name, value in default_directives().items() if name not in config_names},
                      **directives}
        self._auto_port = "port" not in directives
        self.port = free_port() if self._auto_port else int(directives.pop("port"))
        self.unix_socket = None
        if directives.get("unixsocket") is True:
            directives["unixsocket"] = os.path.join(self.dir, "tamzo.sock")
        if directives.get("unixsocket"):
            self.unix_socket = str(directives["unixsocket"])
        self.directives = {"bind": self.host, "dir": self.dir, "logfile": self.logfile}
        self.directives.update(directives)

        self.config_path = None
        if config_file is not None:
            self.config_path = os.path.join(self.dir, "tamzo.conf")
            with open(self.config_path, "w") as f:
                f.write(config_file)
        self.extra_args = list(extra_args)

    def command_line(self):
        args = [self.binary]
        if self.config_path:
            args.append(self.config_path)
        args += directive_args("port", self.port)
        for name, value in self.directives.items():
            args += directive_args(name, value)
        return args + self.extra_args

    def start(self):
        for attempt in range(5):
            self._spawn()
            try:
                self._wait_ready()
                return self
            except ServerStartError:
                # Another process may have taken the port between choosing and binding it.
                if self._auto_port and attempt < 4 and self.process.poll() is not None and \
                        "Could not create server TCP listening socket" in tail(self.logfile):
                    self.port = free_port()
                    continue
                raise

    def _spawn(self):
        with open(self.outfile, "ab") as out:
            self.process = subprocess.Popen(self.command_line(), cwd=self.dir, stdin=subprocess.DEVNULL,
                                            stdout=out, stderr=subprocess.STDOUT, env=self.env)

    def _probe(self):
        """True once the server answers PING with anything but a loading error and its INFO
        shows no load in progress: PING and INFO are answered during a load too. An INFO
        refused (a password, say) leaves PING to decide."""
        try:
            with self._connect(timeout=2.0) as c:
                c.send_command("PING")
                c.send_command("INFO", "persistence")
                reply = c.read_response()
                info = c.read_response()
        except (OSError, TimeoutError):
            return False
        if isinstance(reply, ReplyError) and reply.code == "LOADING":
            return False
        return not (isinstance(info, bytes) and b"loading:1" in info)

    def _wait_ready(self):
        deadline = time.monotonic() + self.start_timeout
        while True:
            if self.process.poll() is not None:
                raise ServerStartError("tamzo-server exited with status %s before answering PING\n%s"
                                       % (self.process.returncode, self.describe()))
            if self._probe():
                return
            if time.monotonic() > deadline:
                self.kill()
                raise ServerStartError("tamzo-server did not answer PING within %.0fs\n%s"
                                       % (self.start_timeout, self.describe()))
            # Doubles as the pause between probes and as the check that it is still alive.
            try:
                self.process.wait(timeout=0.05)
            except subprocess.TimeoutExpired:
                pass

    def _connect(self, timeout=10.0):
        if self.port == 0 and self.unix_socket:
            return Client(unix_socket=self.unix_socket, timeout=timeout)
        return Client(self.host, self.port, timeout=timeout)

    def client(self, unix=False, timeout=None):
        """A new connection, closed at teardown. unix=True uses the Unix socket. A reply may take
        `timeout` seconds (default 30, stretched by TIME_SCALE): a loaded machine slows every
        command, and only a server that stopped answering should fail on it."""
        if timeout is None:
            timeout = CLIENT_TIMEOUT
        if unix:
            if not self.unix_socket:
                raise ValueError("this server has no unixsocket directive")
            c = Client(unix_socket=self.unix_socket, timeout=timeout)
        else:
            c = Client(self.host, self.port, timeout=timeout)
        self.clients.append(c)
        return c

    def is_running(self):
        return self.process is not None and self.process.poll() is None

    def kill(self):
        if self.is_running():
            self.process.kill()
            self.killed = True
        if self.process is not None:
            self.process.wait()
            self.returncode = self.process.returncode

    def stop(self):
        """SIGTERM, wait up to stop_timeout, then SIGKILL. Safe to call twice."""
        for c in self.clients:
            c.close()
        self.clients = []
        if self.process is None or self.returncode is not None:
            return
        if self.process.poll() is not None:
            self.died_on_its_own = True
        else:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=self.stop_timeout)
            except subprocess.TimeoutExpired:
                self.stacks = thread_stacks(self.process.pid)
                self.kill()
        self.returncode = self.process.returncode

    def sanitizer_report(self):
        """True when the server's standard output and error hold a thread-sanitizer report."""
        try:
            with open(self.outfile, "rb") as f:
                return SANITIZER_REPORT_MARK in f.read()
        except FileNotFoundError:
            return False

    def exit_problem(self):
        """Why the way this server ended points at a fault, or None."""
        if self.process is None:
            return None
        # Even a server broken on purpose must not race.
        if self.sanitizer_report():
            return "tamzo-server wrote a thread-sanitizer report (see its standard error)"
        if not self.check_exit:
            return None
        if self.died_on_its_own:
            return "tamzo-server died during the test with status %s" % self.returncode
        if self.killed:
            return "tamzo-server did not end within %.0fs of SIGTERM and was killed" % self.stop_timeout
        if self.returncode != 0:
            return "tamzo-server ended with status %s after SIGTERM" % self.returncode
        return None

    def log(self):
        return tail(self.logfile)

    def describe(self):
        text = "command: %s\ndirectory: %s\n--- log (%s) ---\n%s\n--- standard output and error ---\n%s" % (
            " ".join(self.command_line()), self.dir, self.logfile, tail(self.logfile), tail(self.outfile))
        if self.stacks:
            text += "\n--- thread stacks when SIGTERM had not ended it ---\n" + self.stacks
        return text

    def cleanup(self):
        shutil.rmtree(self.dir, ignore_errors=True)


def thread_stacks(pid):
    """Every thread's stack of a live process, from gdb when the machine has it: a server that
    ignores SIGTERM shows where each thread waits."""
    gdb = shutil.which("gdb")
    if gdb is None:
        return None
    try:
        done = subprocess.run([gdb, "-batch", "-nx", "-p", str(pid), "-ex", "thread apply all bt 30"],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120)
    except (OSError, subprocess.TimeoutExpired):
        return None
    return done.stdout.decode("utf-8", "replace")


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    setattr(item, "_tamzo_report_" + report.when, report)
    if report.failed:
        for srv in getattr(item, "_tamzo_servers", []):
            report.sections.append(("tamzo-server %s:%s" % (srv.host, srv.port), srv.describe()))


@pytest.fixture(params=[1, 4], ids=["1-thread", "4-threads"])
def threads(request):
    """Runs a test with one server thread and with four."""
    return request.param


@pytest.fixture
def start_server(request):
    binary = server_binary()
    servers = []
    request.node._tamzo_servers = servers

    def start(config_file=None, extra_args=(), start_timeout=START_TIMEOUT, env=None, **directives):
        """env: the server's whole environment (default: the test's)."""
        if not os.access(binary, os.X_OK):
            pytest.fail("no tamzo-server binary at %s (set TAMZO_SERVER)" % binary)
        srv = TamzoServer(binary, directives, config_file, extra_args, start_timeout, env)
        servers.append(srv)
        return srv.start()

    yield start

    for srv in servers:
        srv.stop()
    setup = getattr(request.node, "_tamzo_report_setup", None)
    call = getattr(request.node, "_tamzo_report_call", None)
    passed = setup is not None and setup.passed and call is not None and call.passed
    problems = [(srv, srv.exit_problem()) for srv in servers]
    problems = [(srv, why) for srv, why in problems if why]
    if passed and not problems:
        for srv in servers:
            srv.cleanup()
    elif passed:
        # The logs follow in the report's sections.
        pytest.fail("\n".join("%s (port %s)" % (why, srv.port) for srv, why in problems), pytrace=False)


@pytest.fixture
def server(start_server):
    return start_server()


@pytest.fixture
def client(server):
    return server.client()
