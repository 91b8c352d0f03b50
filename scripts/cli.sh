#!/usr/bin/env bash
# Installs what is missing, builds the release flavour's programs (not its tests) and runs
# tamzo-cli with the arguments given: `./scripts/cli.sh -p 6380 ping`, or no arguments for
# the interactive prompt.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh >&2
bash scripts/build.sh release programs >&2
exec build/tamzo-cli "$@"
