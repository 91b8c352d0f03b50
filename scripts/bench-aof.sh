#!/usr/bin/env bash
# Measures SET throughput with the append-only file on, for each fsync policy, beside the same
# load with the file off and the null server's ceiling, all in one pass; the disk's fdatasync
# rate beside the "always" figure (requests per fsync shows how many writes share one sync);
# and the everysec throughput while rewrites run back to back. Prints medians.
#
#   scripts/bench-aof.sh [options]
#     --runs N          passes; figures are their medians (3)
#     --seconds S       seconds per load measurement (5)
#     --server PATH     the tamzo-server to measure (default build/tamzo-server, built first)
#     --port-base N     first port tried (18601)
#   BENCH_DIR names the folder of loadgen.cpp and nullserver.cpp (../shared/bench).
#
# The file is written in the benchmark's scratch folder: the disk figures are that folder's disk
# (TMPDIR). Automatic rewrites are off except in the rewrite measurement.
set -euo pipefail
cd "$(dirname "$0")/.."

bench_script=bench-aof runs=3 seconds=5 server="" port_base=18601
# shellcheck source=scripts/bench-options.sh
. scripts/bench-options.sh
parse_options "$@"

# shellcheck source=scripts/bench-lib.sh
. scripts/bench-lib.sh

echo "tamzo bench-aof: $(git rev-parse --short HEAD 2>/dev/null || echo '?')$(git diff --quiet HEAD 2>/dev/null || echo ' (modified)')," \
    "$ncpu cores, server on $srv with $half threads, loadgen on $cli"
echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"

# Synchronous 4 KiB writes, one fdatasync each: the rate "always" would reach with one write a sync.
fdatasync_rate() {
    local start end
    start=$(now)
    dd if=/dev/zero of="$work/sync.bin" bs=4k count=2000 oflag=dsync 2>/dev/null
    end=$(now)
    rm -f "$work/sync.bin"
    rate 2000 "$start" "$end"
}

# SET only, 64-byte values over 100,000 keys, 64 connections (bench-lib's loadgen defaults).
declare -A rps
syncs=()
setups=(null off no everysec always rewrite)
for pass in $(seq 1 "$runs"); do
    syncs+=("$(fdatasync_rate)")
    line="pass $pass: fdatasync ${syncs[-1]}/s"
    for p in 1 16; do
        for setup in "${setups[@]}"; do
            name="$setup-$p-$pass"
            case $setup in
                null) start_server "$name" null "$half" ;;
                off) start_server "$name" tamzo "$half" "$server" ;;
                rewrite) start_server "$name" tamzo "$half" "$server" --appendonly yes --appendfsync everysec ;;
                *) start_server "$name" tamzo "$half" "$server" --appendonly yes --appendfsync "$setup" \
                    --auto-aof-rewrite-percentage 0 ;;
            esac
            [ "$setup" != rewrite ] ||
                start_repeating "${port_of[$name]}" BGREWRITEAOF aof_rewrite_in_progress "$work/rewrites.txt"
            loadgen "$name" "$work/run.json" -P "$p" -T "$seconds" --ratio 1:0
            rps["$setup-$p"]+="$(json "$work/run.json" rps) "
            extra=""
            [ "$setup" != rewrite ] || extra=" ($(stop_repeating "$work/rewrites.txt" 'rewriting started') rewrites)"
            stop_servers
            rm -rf "${work:?}/$name"
            line+="; $setup P$p $(json "$work/run.json" rps)$extra"
        done
    done
    echo "$line"
done

echo
sync=$(median "${syncs[@]}")
echo "disk fdatasync rate (dd 4 KiB oflag=dsync): $(fmt %.0f "$sync") per second"
for p in 1 16; do
    base=$(median ${rps[off-$p]})
    null=$(median ${rps[null-$p]})
    counts="counts"
    awk -v n="$null" -v b="$base" 'BEGIN {exit !(n < 2 * b)}' && counts="does not count: the null server reached only $(div "$null" "$base")x"
    echo "pipeline $p: without the file $(fmt %.0f "$base") rps; null server $(fmt %.0f "$null") ($counts)"
    for setup in no everysec always rewrite; do
        r=$(median ${rps[$setup-$p]})
        label="appendfsync $setup"
        case $setup in
            no) target="target 0.9" ;;
            everysec) target="target 0.85" ;;
            always) target="$(div "$r" "$sync") requests per fsync at the disk's rate" ;;
            rewrite) label="everysec, rewrites back to back"; target="target 0.7" ;;
        esac
        echo "  $label: $(fmt %.0f "$r") rps, $(div "$r" "$base") of without ($target)"
    done
done
