"""The floor checker over small trees written for each case."""
import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))
import check_floors  # noqa: E402

README = '''# Project

## Layout

### Floors

Prose that names `nothing` on no floor.

1. Core: `core`, `hook*`.
2. Values: `value`,
   `keyspace`.
3. Commands: `command`.

- Beside the tower: `tool`, `cli_*`.

## After
`command` here stands on no floor.
'''


def tree(tmp_path, files, allowed=''):
    src = tmp_path / 'src'
    src.mkdir()
    for name, includes in files.items():
        (src / name).write_text(''.join(f'#include "{i}"\n' for i in includes) + 'int x;\n')
    (tmp_path / 'README.md').write_text(README)
    (tmp_path / 'climbs.txt').write_text(allowed)
    return [str(tmp_path / 'README.md'), str(src), str(tmp_path / 'climbs.txt')]


BASE = {'core.h': [], 'core.cpp': ['core.h'], 'hookset.h': [], 'value.h': ['core.h'],
        'value.cpp': ['value.h', 'keyspace.h', 'hookset.h', 'generated.h'], 'keyspace.h': [],
        'command.h': [], 'command.cpp': ['command.h', 'value.h'], 'tool.h': [],
        'cli_x.cpp': ['tool.h', 'core.h']}


@pytest.mark.parametrize('change, breach', [
    ({}, None),
    ({'value.cpp': ['value.h', 'command.h']}, 'value.cpp -> command.h: climbs a floor'),
    ({'value.h': ['command.h']}, 'value.h -> command.h: climbs a floor'),
    ({'core.cpp': ['hookset.h', 'value.h']}, 'core.cpp -> value.h: climbs a floor'),
    ({'command.cpp': ['tool.h']}, 'command.cpp -> tool.h: climbs a floor'),
    ({'cli_x.cpp': ['value.h']}, 'cli_x.cpp -> value.h: climbs a floor'),
    ({'stray.cpp': [], 'stray.h': []}, 'stray.h: the room stray stands on no floor'),
    ({'nothing.h': []}, 'nothing.h: the room nothing stands on no floor'),
])
def test_includes_point_down_or_sideways(tmp_path, capsys, change, breach):
    args = tree(tmp_path, {**BASE, **change})
    status = check_floors.main(*args)
    out = capsys.readouterr().out
    if breach is None:
        assert status == 0, out
    else:
        assert status == 1 and breach in out.splitlines(), out


def test_a_listed_climb_passes_until_it_is_gone(tmp_path, capsys):
    args = tree(tmp_path, {**BASE, 'value.cpp': ['command.h']}, allowed='# waiting\nvalue.cpp -> command.h\n')
    assert check_floors.main(*args) == 0, capsys.readouterr().out

    os.remove(os.path.join(args[1], 'value.cpp'))
    (tmp_path / 'src' / 'value.cpp').write_text('#include "value.h"\n')
    assert check_floors.main(*args) == 1
    assert 'value.cpp -> command.h: listed in climbs.txt but no longer climbs' in capsys.readouterr().out

