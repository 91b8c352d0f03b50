#!/usr/bin/env bash
# Installs the Debian packages that the build needs, and on request those of the tests.
# Idempotent: when every package is already present it changes nothing and touches no network.
#   scripts/install-deps.sh          what the build of the programs needs (scripts/run.sh)
#   scripts/install-deps.sh test     also what the tests need: GoogleTest, pytest, clang
#                                    for the fuzz flavour and its sanitizer runtime
#   scripts/install-deps.sh bench    the tests' packages and the peer server that the
#                                    benchmark compares against
set -euo pipefail

PACKAGES=(
    build-essential g++ cmake ninja-build pkg-config git
    libjemalloc-dev liblzf-dev libconcurrentqueue-dev libssl-dev openssl libcurl4-openssl-dev uuid-dev libreadline-dev
    liblua5.1-0-dev lua-cjson-dev lua-bitop-dev
)
TEST_PACKAGES=(
    libgtest-dev libgmock-dev googletest
    clang libclang-rt-14-dev
    python3 python3-pytest
)
case "${1:-}" in
    "") ;;
    test) PACKAGES+=("${TEST_PACKAGES[@]}") ;;
    bench) PACKAGES+=("${TEST_PACKAGES[@]}" memcached procps) ;;
    *) echo "usage: $0 [test|bench]" >&2; exit 2 ;;
esac

missing=()
for p in "${PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done

if [ ${#missing[@]} -eq 0 ]; then
    exit 0
fi

echo "install-deps: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
