#!/usr/bin/env bash
# Measures SET:GET 1:10 throughput with the in-memory test storage provider behind the
# databases, in writethrough and in writeback mode, beside the same build without a provider
# and the null server's ceiling, all in one pass: 100,000 prefilled keys of 64 bytes, 64
# connections, pipeline 16, four server threads (fewer on a small machine). Prints medians and
# the two ratios to the run without a provider.
#
#   scripts/bench-storage.sh [options]
#     --runs N          passes; figures are their medians (3)
#     --seconds S       seconds per load measurement (10)
#     --server PATH     the tamzo-server to measure (default build/tamzo-server, built first)
#     --port-base N     first port tried (18701)
#   BENCH_DIR names the folder of loadgen.cpp and nullserver.cpp (../shared/bench).
#
# A ratio counts only when the null server of the same pass reached at least twice the
# figure without a provider: below that the generator or the machine is the limit.
set -euo pipefail
cd "$(dirname "$0")/.."

bench_script=bench-storage runs=3 seconds=10 server="" port_base=18701
# shellcheck source=scripts/bench-options.sh
. scripts/bench-options.sh
parse_options "$@"

# shellcheck source=scripts/bench-lib.sh
. scripts/bench-lib.sh

echo "tamzo bench-storage: $(git rev-parse --short HEAD 2>/dev/null || echo '?')$(git diff --quiet HEAD 2>/dev/null || echo ' (modified)')," \
    "$ncpu cores, server on $srv with $half threads, loadgen on $cli"
echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"

declare -A rps
setups=(null none writethrough writeback)
for pass in $(seq 1 "$runs"); do
    line="pass $pass"
    for setup in "${setups[@]}"; do
        name="$setup-$pass"
        case $setup in
            null) start_server "$name" null "$half" ;;
            none) start_server "$name" tamzo "$half" "$server" ;;
            *) start_server "$name" tamzo "$half" "$server" --storage-provider test --storage-cache-mode "$setup" \
                --storage-flush-period 500 ;;
        esac
        loadgen "$name" "$work/run.json" -P 16 -T "$seconds" --ratio 1:10 --prefill
        rps[$setup]+="$(json "$work/run.json" rps) "
        stop_servers
        rm -rf "${work:?}/$name"
        line+="; $setup $(json "$work/run.json" rps)"
    done
    echo "$line"
done
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"

echo
base=$(median ${rps[none]})
null=$(median ${rps[null]})
counts="counts"
awk -v n="$null" -v b="$base" 'BEGIN {exit !(n < 2 * b)}' && counts="does not count: the null server reached only $(div "$null" "$base")x"
echo "without a provider: $(fmt %.0f "$base") rps; null server $(fmt %.0f "$null") ($counts)"
for setup in writethrough writeback; do
    r=$(median ${rps[$setup]})
    echo "  test provider, $setup: $(fmt %.0f "$r") rps, $(div "$r" "$base") of without"
done
