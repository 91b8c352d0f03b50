#!/usr/bin/env python3
"""The tree's floor rule: every room of src/ (X.cpp with X.h beside it, or a lone header)
stands on one floor, listed in the README's "Floors" section, and a file includes only headers
of rooms on its own floor or below. Rooms beside the tower (the client program's) include the
bottom floor and each other, and no room of the tower includes them.

An include that climbs is a breach, unless tests/layout/floor_climbs.txt lists it: that file
holds the climbs still waiting for a seam or a move, so that none can be added; a listed climb
that no longer exists is a breach too, so the list only shrinks. A room that stands on no floor
is a breach. Prints each breach; exit status 1 when there is one.

Usage: check_floors.py [README] [SRC] [CLIMBS]"""
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, '..', '..')
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
BESIDE = -1


def read_floors(readme):
    """{room: floor number} from the README's Floors section: a numbered line per floor, bottom
    first, naming its rooms in backquotes; a bullet starting with "Beside" names the rooms
    beside the tower. A name ending in * is a prefix."""
    text = open(readme, encoding='utf-8').read()
    m = re.search(r'^#+\s*Floors\s*$(.*?)(?=^#|\Z)', text, re.M | re.S)
    if not m:
        raise SystemExit(f'{readme}: no "Floors" section')
    floors, prefixes = {}, {}
    number = None
    for line in m.group(1).splitlines():
        head = re.match(r'^(\d+)\.\s', line)
        if head:
            number = int(head.group(1))
        elif re.match(r'^-\s+Beside\b', line):
            number = BESIDE
        elif not line.startswith('   ') and line.strip():
            number = None  # prose between the lists
        if number is None:
            continue
        for name in re.findall(r'`([^`]+)`', line):
            if name.endswith('*'):
                prefixes[name[:-1]] = number
            else:
                floors[name] = number
    return floors, prefixes


def floor_of(room, floors, prefixes):
    if room in floors:
        return floors[room]
    for prefix, number in prefixes.items():
        if room.startswith(prefix):
            return number
    return None


def climbs_and_strays(src, floors, prefixes):
    climbs, strays = [], []
    bottom = min(n for n in list(floors.values()) + list(prefixes.values()) if n != BESIDE)
    for name in sorted(os.listdir(src)):
        room, ext = os.path.splitext(name)
        if ext not in ('.h', '.cpp'):
            continue
        own = floor_of(room, floors, prefixes)
        if own is None:
            if ext == '.h' or not os.path.exists(os.path.join(src, room + '.h')):
                strays.append(f'{name}: the room {room} stands on no floor')
            continue
        text = open(os.path.join(src, name), encoding='utf-8').read()
        for m in INCLUDE.finditer(text):
            target = os.path.splitext(os.path.basename(m.group(1)))[0]
            if target == room or not os.path.exists(os.path.join(src, m.group(1))):
                continue
            theirs = floor_of(target, floors, prefixes)
            if theirs is None:
                continue  # reported as a stray under its own name
            if own == BESIDE:
                bad = theirs not in (bottom, BESIDE)
            else:
                bad = theirs == BESIDE or theirs > own
            if bad:
                climbs.append(f'{name} -> {m.group(1)}')
    return climbs, strays


def read_allowed(path):
    if not os.path.exists(path):
        return set()
    lines = open(path, encoding='utf-8').read().splitlines()
    return {line.strip() for line in lines if line.strip() and not line.startswith('#')}


def main(readme, src, allowed_path):
    floors, prefixes = read_floors(readme)
    climbs, breaches = climbs_and_strays(src, floors, prefixes)
    allowed = read_allowed(allowed_path)
    for c in climbs:
        if c not in allowed:
            breaches.append(f'{c}: climbs a floor')
    for a in sorted(allowed - set(climbs)):
        breaches.append(f'{a}: listed in {os.path.basename(allowed_path)} but no longer climbs; '
                        'take it off the list')
    for b in breaches:
        print(b)
    print(f'{len(breaches)} floor breaches; {len(set(climbs) & allowed)} listed climbs left')
    return 1 if breaches else 0


if __name__ == '__main__':
    args = sys.argv[1:]
    sys.exit(main(args[0] if len(args) > 0 else os.path.join(ROOT, 'README.md'),
                  args[1] if len(args) > 1 else os.path.join(ROOT, 'src'),
                  args[2] if len(args) > 2 else os.path.join(HERE, 'floor_climbs.txt')))
