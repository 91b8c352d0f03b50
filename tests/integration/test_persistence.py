"""Saving while the server keeps nothing on disk: start-up says once that the data is not
kept across restarts, and from then on no log line, reply or INFO field claims a save that
did not happen (reached save points, shutdowns, LASTSAVE, SHUTDOWN SAVE, appendonly)."""

import os
import signal
import time

import pytest

from conftest import wait_for
from qspclient import ConnectionClosedError, ReplyError, Status

WAIT = 15.0
NOT_KEPT = ("Persistence is not built yet: the data is neither loaded at start-up nor saved, "
            "so it is not kept across restarts.")
READY_TO_EXIT = "Tamzo is now ready to exit, bye bye..."


def persistence(c):
    text = c.execute("INFO", "persistence").decode()
    return dict(line.split(":", 1) for line in text.split("\r\n") if ":" in line)


def test_start_up_says_once_that_the_data_is_not_kept(start_server):
    log = start_server().log()
    assert log.count(NOT_KEPT) == 1
    assert log.index(NOT_KEPT) < log.index("Ready to accept connections")


def test_a_reached_save_point_neither_saves_nor_says_so(start_server):
    started = int(time.time())
    srv = start_server(save=[1, 1], loglevel="verbose")
    c = srv.client()
    lastsave = c.execute("LASTSAVE")
    assert started <= lastsave <= int(time.time())
    assert c.execute("SET", "k", "v") == Status("OK")

    # One change, due once more than a second has passed since the start. The cron's key
    # count (verbose, every 5 s) shows a run after that; the command behind it waits for
    # the run to end, as both take the global lock.
    wait_for(lambda: int(c.execute("TIME")[0]) >= lastsave + 2, what="the save point to be due")
    seen = srv.log().count("DB 0: 1 keys")
    wait_for(lambda: srv.log().count("DB 0: 1 keys") > seen, what="a cron run past the save point")
    assert c.execute("LASTSAVE") == lastsave

    log = srv.log()
    assert "Saving" not in log
    assert log.count(NOT_KEPT) == 1
    info = persistence(c)
    assert info["qdb_last_save_time"] == str(lastsave)
    assert info["qdb_changes_since_last_save"] == "1"
    assert info["qdb_bgsave_in_progress"] == "0"
    # No save was tried, so none failed: writes are still taken.
    assert info["qdb_last_bgsave_status"] == "ok"
    assert c.execute("SET", "k", "w") == Status("OK")


@pytest.mark.parametrize("how", ["SIGTERM", "SHUTDOWN"])
def test_shutdown_with_save_points_ends_without_claiming_a_save(start_server, how):
    srv = start_server(save=[3600, 1])
    srv.check_exit = False  # this test ends the server and checks its status itself
    c = srv.client()
    assert c.execute("SET", "k", "v") == Status("OK")
    if how == "SIGTERM":
        srv.process.send_signal(signal.SIGTERM)
    else:
        c.send_command("SHUTDOWN")
        with pytest.raises((ConnectionClosedError, ConnectionResetError)):
            c.read_response()
    assert srv.process.wait(timeout=WAIT) == 0
    log = srv.log()
    assert READY_TO_EXIT in log
    assert "Saving" not in log


def test_shutdown_save_is_refused_and_the_server_goes_on(start_server):
    srv = start_server()
    c = srv.client()
    with pytest.raises(ReplyError) as err:
        c.execute("SHUTDOWN", "SAVE")
    assert err.value.message == ("ERR Saving is not available yet: SHUTDOWN SAVE would save nothing. "
                                 "SHUTDOWN NOSAVE stops the server without saving.")
    assert c.execute("PING") == Status("PONG")
    log = srv.log()
    assert "Saving the final" not in log
    assert "User requested shutdown..." not in log


def test_appendonly_at_start_up_is_reported_as_not_honoured_and_stays_off(start_server):
    srv = start_server(appendonly=True)
    srv.check_exit = False
    c = srv.client()
    assert c.execute("SET", "k", "v") == Status("OK")
    info = persistence(c)
    assert info["aof_enabled"] == "0"
    assert "aof_current_size" not in info
    assert not os.path.exists(os.path.join(srv.dir, "appendonly.aof"))
    srv.process.send_signal(signal.SIGTERM)
    assert srv.process.wait(timeout=WAIT) == 0
    log = srv.log()
    assert log.count("appendonly yes is not honoured yet: no append-only file is written.") == 1
    assert "AOF" not in log
