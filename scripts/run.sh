#!/usr/bin/env bash
# Installs what is missing, builds the release flavour's programs (not its tests) and
# starts tamzo-server in the foreground with the arguments given, as the server takes them:
# a configuration file first, then options. With none it listens on port 6379.
#
# The server runs in data/ of the checkout (made when missing; git ignores it), so the files
# it writes (snapshot, append-only file) stay out of the source tree; a `dir` setting moves
# them, and relative paths in the options are taken from there, as the server takes them from
# its `dir`. A configuration file is named from where the script was started.
set -euo pipefail
caller=$(pwd)
cd "$(dirname "$0")/.."
root=$(pwd)
bash scripts/install-deps.sh
bash scripts/build.sh release programs
args=("$@")
if [ $# -gt 0 ] && [[ $1 != -* ]] && [[ $1 != /* ]]; then args[0]=$caller/$1; fi
mkdir -p data
cd data
exec "$root/build/tamzo-server" "${args[@]}"
