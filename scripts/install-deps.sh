#!/usr/bin/env bash
# Installs the Debian packages that the build and the tests need. Idempotent: when every
# package is already present it changes nothing and touches no network.
#   scripts/install-deps.sh          what the build and the tests need
#   scripts/install-deps.sh bench    also the peer server that the benchmark compares against
set -euo pipefail

PACKAGES=(
    build-essential g++ cmake ninja-build pkg-config git
    libjemalloc-dev liblzf-dev libconcurrentqueue-dev libssl-dev openssl libcurl4-openssl-dev uuid-dev libreadline-dev
    liblua5.1-0-dev lua-cjson-dev lua-bitop-dev
    libgtest-dev libgmock-dev googletest
    clang libclang-rt-14-dev
    python3 python3-pytest
)
if [ "${1:-}" = bench ]; then
    PACKAGES+=(memcached procps)
fi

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
