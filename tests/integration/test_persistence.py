"""Saving seen from the server's life: a reached save point saves in the background and says
so, a shutdown with save points (or SHUTDOWN SAVE) writes the final snapshot that the next
start loads, SHUTDOWN NOSAVE writes nothing, and appendonly at start-up keeps the append-only file,
synced at shutdown."""

import os
import signal
import time

import pytest

from conftest import persistence, wait_for
from qspclient import ConnectionClosedError, Status

WAIT = 15.0
READY_TO_EXIT = "Tamzo is now ready to exit, bye bye..."


def test_a_reached_save_point_saves_in_the_background(start_server):
    started = int(time.time())
    srv = start_server(save=[1, 1])
    c = srv.client()
    lastsave = c.execute("LASTSAVE")
    assert started <= lastsave <= int(time.time())
    assert c.execute("SET", "k", "v") == Status("OK")
    wait_for(lambda: c.execute("LASTSAVE") > lastsave, what="the save point's background save")
    log = srv.log()
    assert "1 changes in 1 seconds. Saving..." in log
    assert "Background saving started" in log
    wait_for(lambda: "Background saving terminated with success" in srv.log(), what="the save's end in the log")
    info = persistence(c)
    assert info["qdb_changes_since_last_save"] == "0"
    assert info["qdb_last_bgsave_status"] == "ok"
    assert os.path.exists(os.path.join(srv.directives["dir"], "dump.qdb"))


def shutdown(srv, c, how, *args):
    srv.check_exit = False  # this test ends the server and checks its status itself
    if how == "SIGTERM":
        srv.process.send_signal(signal.SIGTERM)
    else:
        c.send_command("SHUTDOWN", *args)
        with pytest.raises((ConnectionClosedError, ConnectionResetError)):
            c.read_response()
    assert srv.process.wait(timeout=WAIT) == 0
    srv.stop()


@pytest.mark.parametrize("how", ["SIGTERM", "SHUTDOWN"])
def test_shutdown_with_save_points_saves_the_final_snapshot(start_server, how):
    srv = start_server(save=[3600, 1])
    c = srv.client()
    assert c.execute("SET", "k", "v") == Status("OK")
    shutdown(srv, c, how)
    log = srv.log()
    assert READY_TO_EXIT in log
    assert "Saving the final QDB snapshot before exiting." in log
    assert "DB saved on disk" in log
    again = start_server(dir=srv.directives["dir"], save=[3600, 1])
    assert again.client().execute("GET", "k") == b"v"


def test_shutdown_save_and_nosave_override_the_save_points(start_server):
    srv = start_server(save="")
    c = srv.client()
    assert c.execute("SET", "k", "v") == Status("OK")
    shutdown(srv, c, "SHUTDOWN", "NOSAVE")
    assert not os.path.exists(os.path.join(srv.directives["dir"], "dump.qdb"))
    assert "Saving" not in srv.log()

    srv2 = start_server(dir=srv.directives["dir"], save="")
    c2 = srv2.client()
    assert c2.execute("DBSIZE") == 0
    assert c2.execute("SET", "k", "w") == Status("OK")
    shutdown(srv2, c2, "SHUTDOWN", "SAVE")
    assert "Saving the final QDB snapshot before exiting." in srv2.log()
    srv3 = start_server(dir=srv.directives["dir"], save="")
    assert srv3.client().execute("GET", "k") == b"w"


def test_appendonly_at_start_up_keeps_the_file_and_syncs_it_at_shutdown(start_server):
    srv = start_server(appendonly=True)
    srv.check_exit = False
    c = srv.client()
    assert c.execute("SET", "k", "v") == Status("OK")
    info = persistence(c)
    assert info["aof_enabled"] == "1"
    assert "aof_current_size" in info
    srv.process.send_signal(signal.SIGTERM)
    assert srv.process.wait(timeout=WAIT) == 0
    assert "Calling fsync() on the AOF file." in srv.log()
    with open(os.path.join(srv.directives["dir"], "appendonly.aof"), "rb") as f:
        assert f.read().endswith(b"*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$1\r\nv\r\n")
