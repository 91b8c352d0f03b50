#!/usr/bin/env bash
# Runs tamzo-cli with the arguments given: `./scripts/cli.sh -p 6380 ping`, or no arguments
# for the interactive prompt. When the release programs are up to date it starts the client
# at once; otherwise it first installs what is missing and builds them (not the tests).
set -euo pipefail
cd "$(dirname "$0")/.."
# Made when a build of the programs by this script began, renamed into place once it
# succeeded: a source changed after that time is newer than the stamp, whichever program
# the build relinked.
stamp=build/.cli-sh-built
up_to_date() {
    [ -x build/tamzo-cli ] && [ -x build/tamzo-server ] && [ -f "$stamp" ] &&
        # A file added or removed shows as its directory's newer time.
        [ -z "$(find src deps CMakeLists.txt scripts/build.sh scripts/mkreleasehdr.sh -newer "$stamp" -print -quit)" ]
}
if ! up_to_date; then
    bash scripts/install-deps.sh >&2
    mkdir -p build
    touch "$stamp.new"
    bash scripts/build.sh release programs >&2
    mv "$stamp.new" "$stamp"
fi
exec build/tamzo-cli "$@"
