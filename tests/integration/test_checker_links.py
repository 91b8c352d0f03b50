"""The file checkers and the sentinel as the build leaves them: links named tamzo-check-aof,
tamzo-check-qdb and tamzo-sentinel beside tamzo-server, the names the server's own messages and
the README tell users to run."""

import os
import subprocess

from conftest import START_TIMEOUT, TIME_SCALE, TamzoServer, server_binary
from qspclient import Status


def built_link(name):
    path = os.path.join(os.path.dirname(server_binary()), name)
    assert os.path.islink(path), "the build made no %s beside tamzo-server" % name
    # Relative, so that the build directory can be moved whole.
    assert os.readlink(path) == os.path.basename(server_binary())
    return path


def run(tool, *args):
    return subprocess.run([tool, *args], capture_output=True, timeout=60 * TIME_SCALE)


def test_check_aof_link_runs_the_append_only_file_checker(tmp_path):
    aof = tmp_path / "appendonly.aof"
    aof.write_bytes(b"*2\r\n$6\r\nSELECT\r\n$1\r\n0\r\n*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$1\r\nv\r\n")
    r = run(built_link("tamzo-check-aof"), str(aof))
    assert (r.returncode, r.stdout.decode().splitlines()[-1]) == (0, "AOF is valid"), r.stderr


def test_check_qdb_link_runs_the_snapshot_checker(start_server):
    srv = start_server(save="")
    c = srv.client()
    c.execute("SET", "k", "v")
    assert c.execute("SAVE") == Status("OK")
    r = run(built_link("tamzo-check-qdb"), os.path.join(srv.directives["dir"], "dump.qdb"))
    assert r.returncode == 0, r.stdout
    out = r.stdout.decode()
    assert "\\o/ QDB looks OK! \\o/" in out and "[info] 1 keys read" in out


def test_sentinel_link_runs_the_server_in_sentinel_mode(request, start_server):
    srv = TamzoServer(server_binary(), {}, "sentinel monitor m 127.0.0.1 6379 2\n", (), START_TIMEOUT)
    srv.binary = built_link("tamzo-sentinel")
    request.node._tamzo_servers.append(srv)
    srv.start()
    c = srv.client()
    assert b"quarv_mode:sentinel" in c.execute("INFO", "server")
    assert c.execute("SENTINEL", "GET-MASTER-ADDR-BY-NAME", "m") == [b"127.0.0.1", b"6379"]
