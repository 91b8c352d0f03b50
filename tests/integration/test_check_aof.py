"""The append-only file checker run by its program name: a file whose last transaction lacks
its EXEC is reported with exit status 1, --fix truncates it to the last sound command only
once the user answers "y", and the repaired file then checks as valid."""

import os
import subprocess

from conftest import TIME_SCALE, server_binary


def cmd(*args):
    out = b"*%d\r\n" % len(args)
    for a in args:
        out += b"$%d\r\n%s\r\n" % (len(a), a)
    return out


def checker(tmp_path):
    path = os.path.join(str(tmp_path), "tamzo-check-aof")
    os.symlink(server_binary(), path)
    return path


def run(tool, *args, answer=b""):
    return subprocess.run([tool] + list(args), input=answer, capture_output=True, timeout=60 * TIME_SCALE)


def test_checker_reports_an_open_transaction_and_fixes_it_after_confirmation(tmp_path):
    tool = checker(tmp_path)
    sound = cmd(b"SELECT", b"0") + cmd(b"SET", b"k", b"v")
    aof = os.path.join(str(tmp_path), "appendonly.aof")
    with open(aof, "wb") as f:
        f.write(sound + cmd(b"MULTI") + cmd(b"INCR", b"n"))
    size = os.path.getsize(aof)

    bad = run(tool, aof)
    assert bad.returncode == 1
    assert bad.stdout.decode().splitlines() == [
        "0x%16x: Reached EOF before reading EXEC for MULTI" % size,
        "AOF analyzed: size=%d, ok_up_to=%d, ok_up_to_line=21, diff=%d" % (size, len(sound), size - len(sound)),
        "AOF is not valid. Use the --fix option to try fixing it.",
    ]

    refused = run(tool, "--fix", aof, answer=b"n\n")
    assert refused.returncode == 1
    assert refused.stdout.decode().endswith("Continue? [y/N]: Aborting...\n")
    assert os.path.getsize(aof) == size

    fixed = run(tool, "--fix", aof, answer=b"y\n")
    assert fixed.returncode == 0, fixed.stdout
    assert fixed.stdout.decode().endswith("Successfully truncated AOF\n")
    with open(aof, "rb") as f:
        assert f.read() == sound

    good = run(tool, aof)
    assert good.returncode == 0
    assert good.stdout.decode() == "AOF analyzed: size=%d, ok_up_to=%d, ok_up_to_line=13, diff=0\nAOF is valid\n" % (
        len(sound), len(sound))

