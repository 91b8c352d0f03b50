#!/usr/bin/env bash
# Configures and builds one flavour into its own directory.
#   scripts/build.sh [release|asan|tsan|fuzz]   (default: release)
set -euo pipefail
cd "$(dirname "$0")/.."
flavour=${1:-release}
jobs=$(nproc)
common=(-G Ninja -DTAMZO_WERROR=ON)
case "$flavour" in
    release) dir=build;      opts=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
    asan)    dir=build-asan; opts=(-DCMAKE_BUILD_TYPE=Debug -DTAMZO_SANITIZE=ON) ;;
    tsan)    dir=build-tsan; opts=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAMZO_TSAN=ON) ;;
    fuzz)    dir=build-fuzz; opts=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAMZO_FUZZ=ON
                                   -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++) ;;
    *) echo "usage: $0 [release|asan|tsan|fuzz]" >&2; exit 2 ;;
esac
cmake -S . -B "$dir" "${common[@]}" "${opts[@]}" >/dev/null
cmake --build "$dir" -j"$jobs"
