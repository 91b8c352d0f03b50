"""The file checkers as the build leaves them: links named tamzo-check-aof and tamzo-check-qdb
beside tamzo-server, which the server's own messages tell users to run."""

import os
import subprocess

from conftest import TIME_SCALE, server_binary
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
