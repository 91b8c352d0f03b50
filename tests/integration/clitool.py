"""Running tamzo-cli from the integration tests: one-shot runs with captured output, and the
interactive prompt driven through a pseudo-terminal."""

import os
import pty
import re
import select
import signal
import subprocess
import time

import pytest

from conftest import REPO, TIME_SCALE


def cli_path():
    return os.path.abspath(os.environ.get("TAMZO_CLI") or str(REPO / "build" / "tamzo-cli"))


# A test module's pytestmark: its tests need the client built.
needs_cli = pytest.mark.skipif(not os.access(cli_path(), os.X_OK), reason="no tamzo-cli binary (set TAMZO_CLI)")


@pytest.fixture
def home(tmp_path):
    """An empty HOME for the client's history and preferences files (imported by the test modules)."""
    d = tmp_path / "home"
    d.mkdir()
    return d


def cli_env(home, **extra):
    """A clean environment: its own HOME, no inputrc, no terminal hint, no password."""
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("QUARVCLI_") and k not in ("FAKETTY", "TAMZO_MOTD_BASE_URL")}
    env.update({"HOME": str(home), "INPUTRC": "/dev/null", "TERM": "xterm"})
    env.update({k: v for k, v in extra.items() if v is not None})
    for k in [k for k, v in extra.items() if v is None]:
        env.pop(k, None)
    return env


def run_cli(args, home, input=b"", timeout=30, **env):
    return subprocess.run([cli_path(), *args], input=input, capture_output=True, timeout=timeout * TIME_SCALE,
                          env=cli_env(home, **env))


class PtyCli:
    """tamzo-cli on a pseudo-terminal: `expect` waits for text in what it printed."""

    def __init__(self, args, home, **env):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.execve(cli_path(), [cli_path(), *args], cli_env(home, **env))
        self.out = b""
        self.mark = 0  # expect() searches from here
        self.status = None

    def _read(self, timeout):
        r, _, _ = select.select([self.fd], [], [], timeout)
        if not r:
            return False
        try:
            data = os.read(self.fd, 65536)
        except OSError:
            data = b""
        if not data:
            return None
        self.out += data
        return True

    def expect(self, pattern, timeout=10):
        """Waits until pattern (bytes or a compiled regex) appears after the mark; moves the
        mark past it and returns the text up to its end."""
        deadline = time.monotonic() + timeout * TIME_SCALE
        while True:
            if isinstance(pattern, bytes):
                at = self.out.find(pattern, self.mark)
                end = at + len(pattern) if at >= 0 else -1
            else:
                m = pattern.search(self.out, self.mark)
                end = m.end() if m else -1
            if end >= 0:
                seen = self.out[self.mark:end]
                self.mark = end
                return seen
            left = deadline - time.monotonic()
            if left <= 0 or self._read(left) is None:
                raise AssertionError("no %r in the output:\n%r" % (pattern, self.out[self.mark:]))

    def send(self, data):
        os.write(self.fd, data)

    def line(self, text):
        self.send(text.encode() + b"\r")

    def wait_exit(self, timeout=10):
        deadline = time.monotonic() + timeout * TIME_SCALE
        while time.monotonic() < deadline:
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                self.status = status
                return os.waitstatus_to_exitcode(status)
            self._read(0.05)
        raise AssertionError("tamzo-cli did not exit:\n%r" % self.out[-2000:])

    def close(self):
        if self.status is None:
            try:
                os.kill(self.pid, signal.SIGKILL)
                os.waitpid(self.pid, 0)
            except (ProcessLookupError, ChildProcessError):
                pass
        os.close(self.fd)


def prompt_re(text):
    return re.compile(re.escape(text.encode()))
