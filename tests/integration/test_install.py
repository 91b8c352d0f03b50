"""`cmake --install` of the build the tests run from: the programs, the three other names as
links to the server, the sample configurations and the module header under the prefix; the
example systemd unit's command, run from those installed files, starts a server that asks for
the two time-outs the unit sets; and the README's one-line module build works against the
installed header."""

import os
import shlex
import shutil
import stat
import subprocess

import pytest

from conftest import REPO, START_TIMEOUT, TIME_SCALE, TamzoServer, server_binary

UNIT = REPO / "utils" / "tamzo-server.service"
UNIT_PREFIX = "/usr/local"


@pytest.fixture
def prefix(tmp_path):
    cmake = shutil.which("cmake")
    assert cmake, "no cmake on PATH"
    done = subprocess.run([cmake, "--install", os.path.dirname(server_binary()), "--prefix", str(tmp_path)],
                          capture_output=True, timeout=120 * TIME_SCALE)
    assert done.returncode == 0, done.stdout.decode() + done.stderr.decode()
    return tmp_path


def test_install_leaves_the_programs_the_links_and_the_sample_files(prefix):
    bindir = prefix / "bin"
    for program in ("tamzo-server", "tamzo-cli"):
        mode = os.lstat(bindir / program).st_mode
        assert stat.S_ISREG(mode) and mode & stat.S_IXUSR, program
    for link in ("tamzo-check-aof", "tamzo-check-qdb", "tamzo-sentinel"):
        # Relative, so the installed directory works wherever it is.
        assert os.path.islink(bindir / link), link
        assert os.readlink(bindir / link) == "tamzo-server", link
    for installed, source in (("etc/tamzo/tamzo.conf", "tamzo.conf"), ("etc/tamzo/sentinel.conf", "sentinel.conf"),
                              ("include/quarvmodule.h", "src/quarvmodule.h")):
        assert (prefix / installed).read_bytes() == (REPO / source).read_bytes(), installed


def unit_settings():
    settings = {}
    for line in UNIT.read_text().splitlines():
        name, sep, value = line.partition("=")
        if sep and not line.startswith("#"):
            settings[name.strip()] = value.strip()
    return settings


def test_the_systemd_unit_starts_the_installed_server_supervised(prefix, start_server, request):
    settings = unit_settings()
    # The time-outs the server's warning names, each set to a number of seconds.
    assert settings["TimeoutStartSec"].isdigit() and settings["TimeoutStopSec"].isdigit(), settings
    # No readiness notice comes from this build, so systemd must not wait for one.
    assert settings["Type"] == "simple"
    words = [w.replace(UNIT_PREFIX, str(prefix), 1) for w in shlex.split(settings["ExecStart"])]
    program, config, options = words[0], words[1], words[2:]
    assert os.path.isfile(config), "the unit names %s, which the install did not leave" % config
    srv = TamzoServer(program, {}, None, options, START_TIMEOUT)
    srv.config_path = config
    request.node._tamzo_servers.append(srv)
    srv.start()
    assert "you MUST set appropriate values for TimeoutStartSec and TimeoutStopSec" in srv.log()


def readme_module_build_line():
    text = (REPO / "README.md").read_text()
    section = text.split("\n## Modules\n", 1)[1].split("\n## ", 1)[0]
    lines = [line.strip() for line in section.splitlines() if line.startswith("    cc ")]
    assert len(lines) == 1, "the README's module section has no single build line"
    return lines[0]


def test_readme_module_build_line_against_the_installed_header(prefix, request, start_server, tmp_path):
    """The one-line build of the README, given the installed include directory and an example
    module, makes a module the installed server loads and runs."""
    words = shlex.split(readme_module_build_line())
    words[words.index("-I") + 1] = str(prefix / "include")
    words[words.index("-o") + 1] = str(tmp_path / "basics.so")
    words[-1] = str(REPO / "tests" / "modules" / "basics.c")
    done = subprocess.run(words, capture_output=True, timeout=120 * TIME_SCALE)
    assert done.returncode == 0, done.stderr.decode()
    srv = TamzoServer(str(prefix / "bin" / "tamzo-server"), {"loadmodule": [str(tmp_path / "basics.so"), "hello"]},
                      None, (), START_TIMEOUT)
    request.node._tamzo_servers.append(srv)
    srv.start()
    assert srv.client().execute("BASICS.ARGS") == [b"hello"]
