#!/usr/bin/env bash
# Measures replication on the master's side: SET throughput (64-byte values, 64 connections,
# pipeline 16, server-threads as the lib gives the server side) with no replica, with one and
# with two stream consumers attached (scripts/bench-replica.py: reads the stream as fast as it
# can and acknowledges once a second), beside the null server's ceiling; and the payload rate
# (MB/s and keys/s) of a full resynchronisation of 1,000,000 keys of mixed types from disk, and
# by socket (fork and thread mode), beside SAVE of the same data in the same run. Prints medians.
#
#   scripts/bench-replication.sh [options]
#     --runs N          passes; figures are their medians (3)
#     --seconds S       seconds per load measurement (5)
#     --server PATH     the tamzo-server to measure (default build/tamzo-server, built first)
#     --port-base N     first port tried (18601)
#     --parts LIST      comma-separated subset of: stream, sync (both)
#   BENCH_DIR names the folder of loadgen.cpp and nullserver.cpp (../shared/bench).
set -euo pipefail
cd "$(dirname "$0")/.."

bench_script=bench-replication runs=3 seconds=5 parts="stream,sync" server="" port_base=18601
extra_option() { [ "$1" = --parts ] && parts=$2; }
# shellcheck source=scripts/bench-options.sh
. scripts/bench-options.sh
parse_options "$@"
for p in ${parts//,/ }; do [[ " stream sync " == *" $p "* ]] || die "unknown part '$p'"; done
has_part() { [[ ,$parts, == *,$1,* ]]; }

# shellcheck source=scripts/bench-lib.sh
. scripts/bench-lib.sh

echo "tamzo bench-replication: $(git rev-parse --short HEAD 2>/dev/null || echo '?')$(git diff --quiet HEAD 2>/dev/null || echo ' (modified)')," \
    "$ncpu cores, server on $srv with $half threads, loadgen on $cli"
echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"

keys=1000000
shapes=(string:400000:1:0 list:150000:5:400000 hash:150000:5:550000 set:150000:5:700000 zset:150000:5:850000)
consumers=()
start_consumer() {  # port
    taskset -c "$cli" python3 scripts/bench-replica.py "$1" >"$work/consumer.out" 2>&1 &
    consumers+=($!)
    pids+=($!)
}
stop_consumers() {
    local pid
    for pid in "${consumers[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
    consumers=()
}

# ---- SET throughput with stream consumers attached
if has_part stream; then
    declare -A rps
    for pass in $(seq 1 "$runs"); do
        # The null server's ceiling with the same load: a figure counts only below half of it.
        start_server "null-$pass" null "$half"
        loadgen "null-$pass" "$work/run.json" -P 16 -T "$seconds" --ratio 1:0
        rps[null]+="$(json "$work/run.json" rps) "
        echo "pass $pass, null server: $(json "$work/run.json" rps) rps"
        stop_servers
        for n in 0 1 2; do
            name="stream-$n-$pass"
            start_server "$name" tamzo "$half" "$server"
            for _ in $(seq 1 "$n"); do start_consumer "${port_of[$name]}"; done
            for _ in $(seq 1 500); do
                [ "$(info_field "${port_of[$name]}" replication connected_slaves)" = "$n" ] &&
                    [ "$(grep -c 'Synchronization with replica' "$work/$name.log" || true)" = "$n" ] && break
                sleep 0.02
            done
            loadgen "$name" "$work/run.json" -P 16 -T "$seconds" --ratio 1:0
            rps[$n]+="$(json "$work/run.json" rps) "
            echo "pass $pass, $n consumers: $(json "$work/run.json" rps) rps," \
                "$(info_field "${port_of[$name]}" replication connected_slaves) replicas at the end"
            stop_consumers
            stop_servers
            rm -rf "${work:?}/$name"
        done
    done
    echo
    base=$(median ${rps[0]})
    null=$(median ${rps[null]})
    counts="counts"
    awk -v n="$null" -v b="$base" 'BEGIN {exit !(n < 2 * b)}' &&
        counts="does not count: the null server reached only $(div "$null" "$base")x"
    echo "SET, 64 connections, pipeline 16, no replica: $(fmt %.0f "$base") rps; null server $(fmt %.0f "$null") ($counts)"
    for n in 1 2; do
        r=$(median ${rps[$n]})
        echo "SET with $n stream consumer(s): $(fmt %.0f "$r") rps, $(div "$r" "$base") of it (target 0.8 for one)"
    done
fi

# ---- Full resynchronisation payload beside SAVE
if has_part sync; then
    declare -A mb krate
    for pass in $(seq 1 "$runs"); do
        for mode in save disk socket-fork socket-thread; do
            name="sync-$mode-$pass"
            opts=()
            case $mode in
                socket-fork) opts=(--repl-diskless-sync yes --repl-diskless-sync-delay 0 --use-fork yes) ;;
                socket-thread) opts=(--repl-diskless-sync yes --repl-diskless-sync-delay 0 --use-fork no) ;;
            esac
            start_server "$name" tamzo "$half" "$server" "${opts[@]}"
            python3 scripts/bench-fill.py "${port_of[$name]}" "${shapes[@]}" || die "filling the server failed"
            [ "$(send "${port_of[$name]}" DBSIZE)" = "$keys" ] || die "the fill did not make $keys keys"
            if [ "$mode" = save ]; then
                start=$(now)
                [ "$(send "${port_of[$name]}" SAVE)" = OK ] || die "SAVE failed"
                end=$(now)
                bytes=$(stat -c %s "$work/$name/dump.qdb")
                secs=$(awk -v a="$start" -v b="$end" 'BEGIN {printf "%.3f", b - a}')
            else
                capa=()
                [ "$mode" = disk ] || capa=(--capa-eof)
                read -r bytes secs < <(taskset -c "$cli" python3 scripts/bench-replica.py "${port_of[$name]}" \
                    --payload-only "${capa[@]}") || die "the $mode payload could not be read"
            fi
            mb[$mode]+="$(awk -v n="$bytes" -v s="$secs" 'BEGIN {printf "%.1f", n / 1048576 / s}') "
            krate[$mode]+="$(awk -v n="$keys" -v s="$secs" 'BEGIN {printf "%.0f", n / s}') "
            echo "pass $pass, $mode: $bytes bytes in $secs s"
            stop_servers
            rm -rf "${work:?}/$name"
        done
    done
    echo
    for mode in save disk socket-fork socket-thread; do
        echo "$mode of $keys keys: $(median ${mb[$mode]}) MB/s, $(median ${krate[$mode]}) keys/s"
    done
fi
