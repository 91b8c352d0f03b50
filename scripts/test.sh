#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test: the release build, the
# address/undefined sanitizer build, and a short run of each fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc)

export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

for flavour in release asan; do
    bash scripts/build.sh "$flavour"
done
ctest --test-dir build --output-on-failure -j"$jobs"
ctest --test-dir build-asan --output-on-failure -j"$jobs"

if compgen -G "tests/fuzz/fuzz_*.cpp" >/dev/null; then
    bash scripts/build.sh fuzz
    ctest --test-dir build-fuzz --output-on-failure -j"$jobs" -R '^fuzz_'
fi
