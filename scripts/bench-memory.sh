#!/usr/bin/env bash
# Measures the memory work of tamzo-server: SET throughput while evicting under maxmemory beside the
# unlimited server and the null server (the ceiling), with the used memory sampled every second;
# the hot set's survival under each eviction policy; UNLINK of a 1,000,000-field hash against DEL;
# and active defragmentation of a fragmented heap. Prints medians and ratios.
#
#   scripts/bench-memory.sh [options]
#     --runs N          passes of the eviction load; figures are their medians (3)
#     --seconds S       seconds per load measurement (5)
#     --parts LIST      comma-separated subset of: evict, hotset, unlink, defrag (all)
#     --server PATH     the tamzo-server to measure (default build/tamzo-server, built first)
#     --port-base N     first port tried (18301)
#   BENCH_DIR names the folder of loadgen.cpp and nullserver.cpp (../shared/bench).
#
# Eviction load: SET only, 64-byte values over 2,000,000 random keys (about five times what 64mb
# holds), 64 connections, pipeline 1 and 16; the server runs 4 threads on half the cores.
set -euo pipefail
cd "$(dirname "$0")/.."

bench_script=bench-memory runs=3 seconds=5 parts="evict,hotset,unlink,defrag" server="" port_base=18301
extra_option() { [ "$1" = --parts ] && parts=$2; }
# shellcheck source=scripts/bench-options.sh
. scripts/bench-options.sh
parse_options "$@"
check_parts evict hotset unlink defrag

# shellcheck source=scripts/bench-lib.sh
. scripts/bench-lib.sh

echo "tamzo bench-memory: $(git rev-parse --short HEAD 2>/dev/null || echo '?')$(git diff --quiet HEAD 2>/dev/null || echo ' (modified)')," \
    "$ncpu cores, server on $srv with $half threads, loadgen on $cli with -t $half"
echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"

# ---- Eviction throughput
if has_part evict; then
    declare -A rps peak
    limit=$((64 * 1024 * 1024))
    setups=(null unlimited lru lfu)
    for pass in $(seq 1 "$runs"); do
        for setup in "${setups[@]}"; do
            for pipeline in 1 16; do
                name="$setup-$pass-$pipeline"
                case $setup in
                    null) start_server "$name" null "$half" ;;
                    unlimited) start_server "$name" tamzo "$half" "$server" ;;
                    lru) start_server "$name" tamzo "$half" "$server" --maxmemory 64mb --maxmemory-policy allkeys-lru ;;
                    lfu) start_server "$name" tamzo "$half" "$server" --maxmemory 64mb --maxmemory-policy allkeys-lfu ;;
                esac
                sampler=""
                if [ "$setup" = lru ] || [ "$setup" = lfu ]; then
                    (while :; do info_field "${port_of[$name]}" memory used_memory; sleep 1; done) >"$work/used.txt" &
                    sampler=$!
                fi
                loadgen "$name" "$work/run.json" -P "$pipeline" -T "$seconds" -r 2000000 --ratio 1:0
                rps["$setup:$pipeline"]+="$(json "$work/run.json" rps) "
                if [ -n "$sampler" ]; then
                    kill "$sampler" 2>/dev/null || true
                    wait "$sampler" 2>/dev/null || true
                    peak["$setup:$pipeline"]+="$(sort -n "$work/used.txt" | tail -1) "
                fi
                stop_servers
            done
        done
        echo "bench-memory: eviction pass $pass of $runs done after $SECONDS s" >&2
    done
    echo
    echo "Eviction: SET only over 2,000,000 keys, 64-byte values; maxmemory 64mb for lru and lfu."
    echo "rps: median of the passes; x unlimited: over the unlimited server's in the same pipeline;"
    echo "peak: the largest used_memory sampled each second, over maxmemory (target at most 1.05)."
    printf "%-10s %3s %9s %11s %7s %-6s %s\n" setup P rps "x unlimited" peak counts "runs (rps)"
    for pipeline in 1 16; do
        # shellcheck disable=SC2086
        null=$(median ${rps["null:$pipeline"]})
        # shellcheck disable=SC2086
        base=$(median ${rps["unlimited:$pipeline"]})
        for setup in "${setups[@]}"; do
            # shellcheck disable=SC2086
            r=$(median ${rps["$setup:$pipeline"]})
            p=-
            # shellcheck disable=SC2086
            [ -z "${peak["$setup:$pipeline"]:-}" ] || p=$(div "$(printf '%s\n' ${peak["$setup:$pipeline"]} | sort -n | tail -1)" $limit)
            counts=yes
            [ "$setup" = null ] || awk -v n="$null" -v r="$r" 'BEGIN {exit !(n >= 2 * r)}' || counts=NO
            printf "%-10s %3s %9.0f %11s %7s %-6s %s\n" "$setup" "$pipeline" "$r" "$(div "$r" "$base")" "$p" "$counts" \
                "$(printf '%s' "${rps["$setup:$pipeline"]}" | xargs printf '%.0f ')"
        done
    done
fi

# ---- The hot set under each policy: the integration test's procedure, its survival printed.
if has_part hotset; then
    echo
    echo "Hot set (tests/integration/test_eviction.py): share of a 2% hot set that survives five times"
    echo "what 32mb holds, written in rounds of their own second, the hot set read before each round."
    TAMZO_SERVER=$server /usr/bin/python3 -m pytest -q -s -p no:cacheprovider \
        tests/integration/test_eviction.py -k "hot_keys_survive or random_eviction_survival" 2>&1 |
        grep -E "kept .* of the hot set|passed|failed" || true
fi

# ---- UNLINK against DEL, and defragmentation: one server each, measured from a client.
for part in unlink defrag; do
    has_part $part || continue
    name="$part"
    if [ $part = defrag ]; then
        start_server "$name" tamzo "$half" "$server" --active-defrag-ignore-bytes 1mb --active-defrag-threshold-lower 5
    else
        start_server "$name" tamzo "$half" "$server"
    fi
    echo
    /usr/bin/env python3 scripts/bench-memory.py "$part" "${port_of[$name]}" "$runs"
    stop_servers
done
echo
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
