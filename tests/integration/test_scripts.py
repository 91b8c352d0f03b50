"""scripts/cli.sh and scripts/run.sh, each run in a copy of the tree whose install and build
scripts only record that they ran and whose programs only record how they were started."""

import os
import shutil
import subprocess

import pytest

from conftest import REPO, TIME_SCALE

FAKE_BUILD = """#!/usr/bin/env bash
echo build "$@" >>calls.log
[ ! -e fail ] || exit 1
mkdir -p build
for p in tamzo-cli tamzo-server; do
    printf '#!/usr/bin/env bash\\necho "%s in $(pwd):" "$@"\\n' "$p" >build/$p
    chmod +x build/$p
done
"""
BUILT = ["install-deps", "build release programs"]


def age(root):
    """Moves the time of everything in the tree two hours back, so that a change made now is
    newer than any build made before, however coarse the file system's clock."""
    for dirpath, _, filenames in os.walk(root):
        for path in [dirpath] + [os.path.join(dirpath, f) for f in filenames]:
            st = os.stat(path)
            os.utime(path, (st.st_atime - 7200, st.st_mtime - 7200))


@pytest.fixture
def tree(tmp_path):
    """A tree with the real cli.sh and run.sh and nothing built."""
    root = tmp_path / "tree"
    (root / "scripts").mkdir(parents=True)
    for name in ("cli.sh", "run.sh"):
        shutil.copy(REPO / "scripts" / name, root / "scripts" / name)
    (root / "scripts" / "install-deps.sh").write_text("echo install-deps >>calls.log\n")
    (root / "scripts" / "build.sh").write_text(FAKE_BUILD)
    (root / "scripts" / "mkreleasehdr.sh").write_text("")
    (root / "src").mkdir()
    (root / "src" / "a.cpp").write_text("")
    (root / "deps").mkdir()
    (root / "CMakeLists.txt").write_text("")
    return root


def start(root, script, *args, cwd=None):
    return subprocess.run(["bash", str(root / "scripts" / script), *args], cwd=cwd or root, capture_output=True,
                          timeout=60 * TIME_SCALE)


def run(root, script, *args, cwd=None):
    """The script's standard output and the install and build steps it ran, emptied after."""
    r = start(root, script, *args, cwd=cwd)
    assert r.returncode == 0, r.stderr
    log = root / "calls.log"
    calls = log.read_text().split("\n")[:-1] if log.exists() else []
    log.unlink(missing_ok=True)
    return r.stdout.decode(), calls


def test_cli_script_builds_only_when_a_source_is_newer_than_the_last_build(tree):
    out, calls = run(tree, "cli.sh", "-p", "7000", "ping")
    assert (out, calls) == ("tamzo-cli in %s: -p 7000 ping\n" % tree, BUILT)
    out, calls = run(tree, "cli.sh", "ping")
    assert (out, calls) == ("tamzo-cli in %s: ping\n" % tree, [])

    changes = {
        "an edited source": lambda: os.utime(tree / "src" / "a.cpp"),
        "a new source": lambda: (tree / "deps" / "new.cpp").write_text(""),
        "a removed source": lambda: (tree / "src" / "a.cpp").unlink(),
        "an edited build file": lambda: os.utime(tree / "CMakeLists.txt"),
        "a program gone": lambda: (tree / "build" / "tamzo-server").unlink(),
    }
    for what, change in changes.items():
        age(tree)
        assert run(tree, "cli.sh", "ping")[1] == [], what
        change()
        assert run(tree, "cli.sh", "ping") == ("tamzo-cli in %s: ping\n" % tree, BUILT), what
        assert run(tree, "cli.sh", "ping")[1] == [], what


def test_cli_script_builds_again_after_a_failed_build(tree):
    run(tree, "cli.sh", "ping")
    age(tree)
    os.utime(tree / "src" / "a.cpp")
    (tree / "fail").write_text("")
    r = start(tree, "cli.sh", "ping")
    assert r.returncode != 0 and r.stdout == b""
    (tree / "fail").unlink()
    (tree / "calls.log").unlink()
    assert run(tree, "cli.sh", "ping")[1] == BUILT


def test_run_script_starts_the_server_in_the_data_directory_with_the_arguments(tree, tmp_path):
    out, calls = run(tree, "run.sh")
    assert (out, calls) == ("tamzo-server in %s/data:\n" % tree, BUILT)
    out, _ = run(tree, "run.sh", "--port", "7000", "--save", "")
    assert out == "tamzo-server in %s/data: --port 7000 --save \n" % tree

    # A configuration file is named from where the script was started.
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    out, _ = run(tree, "run.sh", "my.conf", "--port", "7000", cwd=elsewhere)
    assert out == "tamzo-server in %s/data: %s/my.conf --port 7000\n" % (tree, elsewhere)
    out, _ = run(tree, "run.sh", "/etc/tamzo.conf", cwd=elsewhere)
    assert out == "tamzo-server in %s/data: /etc/tamzo.conf\n" % tree
    out, _ = run(tree, "run.sh", "-", "--port", "7000", cwd=elsewhere)
    assert out == "tamzo-server in %s/data: - --port 7000\n" % tree


def test_the_data_directory_is_ignored_by_git():
    r = subprocess.run(["git", "-C", str(REPO), "check-ignore", "-q", "data/dump.qdb"], timeout=60)
    assert r.returncode == 0
