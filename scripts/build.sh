#!/usr/bin/env bash
# Configures and builds one flavour into its own directory.
#   scripts/build.sh [release|asan|tsan|fuzz] [TARGET...]   (default: release)
# With no targets the whole flavour is built; the fuzz flavour then builds its fuzz
# targets alone (`fuzzers`), which is all that it runs. The tests are configured too, except
# for `programs` alone (scripts/run.sh, scripts/cli.sh) in a fresh directory, so that running
# the server needs no test tools; a directory already configured with its tests keeps them.
set -euo pipefail
cd "$(dirname "$0")/.."
flavour=${1:-release}
targets=("${@:2}")
jobs=$(nproc)
common=(-G Ninja -DTAMZO_WERROR=ON)
case "$flavour" in
    release) dir=build;      opts=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
    asan)    dir=build-asan; opts=(-DCMAKE_BUILD_TYPE=Debug -DTAMZO_SANITIZE=ON) ;;
    tsan)    dir=build-tsan; opts=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAMZO_TSAN=ON) ;;
    fuzz)    dir=build-fuzz; opts=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAMZO_FUZZ=ON
                                   -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)
             [ ${#targets[@]} -gt 0 ] || targets=(fuzzers) ;;
    *) echo "usage: $0 [release|asan|tsan|fuzz] [TARGET...]" >&2; exit 2 ;;
esac
if [ "${targets[*]}" = programs ]; then
    [ -f "$dir/CMakeCache.txt" ] || opts+=(-DTAMZO_TESTS=OFF)
else
    opts+=(-DTAMZO_TESTS=ON)
fi
cmake -S . -B "$dir" "${common[@]}" "${opts[@]}" >/dev/null
if [ ${#targets[@]} -gt 0 ]; then
    cmake --build "$dir" -j"$jobs" --target "${targets[@]}"
else
    cmake --build "$dir" -j"$jobs"
fi
