#!/usr/bin/env bash
# Installs what is missing, builds the release flavour's programs (not its tests) and
# starts tamzo-server in the foreground. Arguments are passed to the server; with none it
# listens on port 6379.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh release programs
exec build/tamzo-server "$@"
