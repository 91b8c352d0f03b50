#!/usr/bin/env bash
# Installs what is missing, builds the release flavour and runs tamzo-server.
# Arguments are passed to the server; with none it reports its build identity.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh release
if [ $# -eq 0 ]; then set -- --version; fi
exec build/tamzo-server "$@"
