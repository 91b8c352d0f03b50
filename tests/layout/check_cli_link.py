#!/usr/bin/env python3
"""The client's binary holds none of the server's own code: it is linked from an explicit list
of sources, and a server unit pulled in by mistake would bring these symbols along. Prints
each one found; exit status 1 when there is one."""
import subprocess
import sys

# One symbol of each server-only area: state, dispatch, cron, networking, keyspace, config.
SERVER_ONLY = ["g_pserver", "processCommand", "serverCron", "createClient", "lookupKeyRead", "populateCommandTable"]


def defined_symbols(binary):
    out = subprocess.run(["nm", "-C", "--defined-only", binary], check=True, capture_output=True, text=True).stdout
    names = set()
    for line in out.splitlines():
        parts = line.split(" ", 2)
        if len(parts) == 3:
            # "name(args)" for functions; the bare name is what the list holds.
            names.add(parts[2].split("(", 1)[0])
    return names


def main():
    names = defined_symbols(sys.argv[1])
    if len(names) < 100:
        print("no symbols read from %s: is it stripped?" % sys.argv[1])
        return 1
    found = [s for s in SERVER_ONLY if s in names]
    for s in found:
        print("server-only symbol in the client: %s" % s)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
