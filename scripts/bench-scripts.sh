#!/usr/bin/env bash
# Measures EVALSHA of a script that makes one GET and returns its result beside the plain GET, in
# one run: both over the same 100,000 prefilled keys of 64 bytes, 64 connections at pipeline 16,
# with server-threads 1 and 4. Prints the medians and the ratio EVALSHA / GET of each.
#
#   scripts/bench-scripts.sh [options]
#     --runs N          passes; figures are their medians (3)
#     --seconds S       seconds per measurement (5)
#     --server PATH     the tamzo-server to measure (default build/tamzo-server, built first)
#     --port-base N     first port tried (18301)
#   BENCH_DIR names the folder of loadgen.cpp and nullserver.cpp (../shared/bench).
#
# The server runs on half the cores, the generator on the other half. Target: at one server
# thread, EVALSHA reaches at least 0.3 of GET.
set -euo pipefail
cd "$(dirname "$0")/.."

bench_script=bench-scripts runs=3 seconds=5 server="" port_base=18301
# shellcheck source=scripts/bench-options.sh
. scripts/bench-options.sh
parse_options "$@"

# shellcheck source=scripts/bench-lib.sh
. scripts/bench-lib.sh

body="return quarv.call('GET', KEYS[1])"
declare -A rps_of sha_of
echo "tamzo bench-scripts: $(git rev-parse --short HEAD 2>/dev/null || echo '?')$(git diff --quiet HEAD 2>/dev/null || echo ' (modified)')," \
    "$ncpu cores, server on $srv, loadgen on $cli with -t $half; $runs pass(es) of $seconds s"
echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
for threads in 1 4; do
    name="tamzo-$threads"
    start_server "$name" tamzo "$threads" "$server"
    loadgen "$name" "$work/fill.json" -P 16 -T 0.2 --prefill
    send "${port_of[$name]}" SCRIPT LOAD "$body" >/dev/null
    sha_of[$threads]=$(printf %s "$body" | sha1sum | cut -d" " -f1)
done
for pass in $(seq 1 "$runs"); do
    for threads in 1 4; do
        name="tamzo-$threads"
        loadgen "$name" "$work/run.json" -P 16 -T "$seconds" -- GET __rand_key__
        rps_of["get:$threads"]+="$(json "$work/run.json" rps) "
        loadgen "$name" "$work/run.json" -P 16 -T "$seconds" -- EVALSHA "${sha_of[$threads]}" 1 __rand_key__
        rps_of["evalsha:$threads"]+="$(json "$work/run.json" rps) "
    done
    echo "bench-scripts: pass $pass of $runs done after $SECONDS s" >&2
done
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"

echo
printf "%-8s %7s %9s %9s %6s  %s\n" threads case rps "x GET" target "runs (rps)"
for threads in 1 4; do
    # shellcheck disable=SC2086
    get=$(median ${rps_of["get:$threads"]})
    # shellcheck disable=SC2086
    ev=$(median ${rps_of["evalsha:$threads"]})
    verdict=record
    if [ "$threads" = 1 ]; then
        if awk -v r="$ev" -v b="$get" 'BEGIN {exit !(r >= 0.3 * b)}'; then verdict=met; else verdict=MISSED; fi
    fi
    printf "%-8s %7s %9.0f %9s %6s  %s\n" "$threads" GET "$get" 1.00 "" "$(printf '%s' "${rps_of["get:$threads"]}" | xargs printf '%.0f ')"
    printf "%-8s %7s %9.0f %9s %6s  %s\n" "$threads" EVALSHA "$ev" "$(div "$ev" "$get")" "$verdict" \
        "$(printf '%s' "${rps_of["evalsha:$threads"]}" | xargs printf '%.0f ')"
done
