"""How long other clients wait while one client runs a heavy command.

A Prober runs one cheap command from a connection of its own, again and again, from before
the heavy command is sent until it is answered; its slowest round trip is how long any other
client was kept waiting meanwhile. check() asserts that it stayed under STALL_BOUND, which
is generous so that a loaded machine does not fail it: the heavy commands these tests guard
against kept every client waiting for many seconds. Measured figures belong in
docs/performance.md, not here.

    with Prober(srv, "PING") as prober:
        heavy.execute(...)
    prober.check()
"""

import os
import threading
import time

# $TAMZO_TEST_TIME_SCALE stretches the bound for builds that run many times slower (the
# thread sanitizer's): the stalls guarded against were still far longer.
STALL_BOUND = 2.0 * float(os.environ.get("TAMZO_TEST_TIME_SCALE", "1"))
TIMEOUT = 120.0  # for the heavy command's connection too: the faults ran for minutes


class Prober:
    def __init__(self, srv, *command, expect=None):
        self.client = srv.client(timeout=TIMEOUT)
        self.command = command
        self.expect = expect
        self.worst = 0.0
        self.rounds = 0
        self.error = None
        self.stop = threading.Event()
        self.first = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        try:
            while not self.stop.is_set():
                start = time.monotonic()
                reply = self.client.execute(*self.command)
                self.worst = max(self.worst, time.monotonic() - start)
                if self.expect is not None:
                    assert self.expect(reply), "%r answered %r" % (self.command, reply)
                self.rounds += 1
                self.first.set()
        except Exception as e:  # handed to the test's thread by check()
            self.error = e
            self.first.set()

    def __enter__(self):
        self.thread.start()
        assert self.first.wait(TIMEOUT), "%r was never answered" % (self.command,)
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join(TIMEOUT)
        assert not self.thread.is_alive(), "%r still waits" % (self.command,)

    def check(self):
        assert self.error is None, "%r failed: %r" % (self.command, self.error)
        assert self.rounds > 0
        assert self.worst < STALL_BOUND, "%r waited %.1f s" % (self.command, self.worst)
