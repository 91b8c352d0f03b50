#!/usr/bin/env bash
# Measures tamzo-cli --cluster reshard: a fresh cluster of 3 masters (server-threads as the lib
# gives the server side) holding 1,000,000 keys of 64 bytes spread evenly over the slots; all
# 5461 slots of the first master (about a third of the keys) move to the second with
# --cluster-yes, once with --cluster-pipeline 10 and once with 100, while a write load runs
# (scripts/bench-cluster-reshard.py load: SETs over 100,000 of the keys, following MOVED and ASK).
# Prints the seconds each reshard took, the load's writes, redirections and errors beyond them,
# and the acknowledged writes lost (read back afterwards), and checks that all 1,000,000 keys
# are still there.
#
#   scripts/bench-cluster-reshard.sh [options]
#     --runs N          passes per pipeline; figures are their medians (1)
#     --server PATH     the tamzo-server to measure (default build/tamzo-server, built first)
#     --port-base N     first port tried (19101); a node also takes the port 10000 above
set -euo pipefail
cd "$(dirname "$0")/.."

bench_script=bench-cluster-reshard runs=1 seconds=1 server="" port_base=19101
# shellcheck source=scripts/bench-options.sh
. scripts/bench-options.sh
parse_options "$@"

# shellcheck source=scripts/bench-lib.sh
. scripts/bench-lib.sh

bash scripts/build.sh release tamzo-cli >"$work/build-cli.log" 2>&1 ||
    { tail -30 "$work/build-cli.log" >&2; die "the release build of tamzo-cli failed"; }
cli_bin=$(realpath build/tamzo-cli)

echo "tamzo bench-cluster-reshard: $(git rev-parse --short HEAD 2>/dev/null || echo '?')$(git diff --quiet HEAD 2>/dev/null || echo ' (modified)')," \
    "$ncpu cores, nodes on $srv with $half threads each, tamzo-cli and the load on $cli"
echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"

keys=1000000
helper() { taskset -c "$cli" python3 scripts/bench-cluster-reshard.py "$@"; }

for pipeline in 10 100; do
    took=()
    for pass in $(seq 1 "$runs"); do
        names=()
        for i in 1 2 3; do
            names+=("p$pipeline-$pass-$i")
            start_server "p$pipeline-$pass-$i" cluster "$half" "$server"
        done
        ports=("${port_of[${names[0]}]}" "${port_of[${names[1]}]}" "${port_of[${names[2]}]}")
        taskset -c "$cli" python3 scripts/bench-cluster.py form 3 "${ports[@]}" >/dev/null ||
            { for n in "${names[@]}"; do show_logs "$n"; done; die "the cluster did not form"; }
        filled=$(helper fill "$keys" "${ports[@]}")
        [ "$filled" = "$keys" ] || die "the fill left $filled keys, not $keys"
        from=$("$cli_bin" -p "${ports[0]}" CLUSTER MYID) to=$("$cli_bin" -p "${ports[1]}" CLUSTER MYID)

        stop=$work/stop-$pipeline-$pass
        helper load "${ports[2]}" "$stop" 900 100000 >"$work/load-$pipeline-$pass.out" &
        load_pid=$!
        sleep 2  # the load is running before the move starts
        start=$(now)
        taskset -c "$cli" "$cli_bin" --cluster reshard "127.0.0.1:${ports[2]}" --cluster-from "$from" \
            --cluster-to "$to" --cluster-slots 5461 --cluster-yes --cluster-pipeline "$pipeline" \
            >"$work/reshard-$pipeline-$pass.out" 2>&1 ||
            { kill "$load_pid"; tail -20 "$work/reshard-$pipeline-$pass.out" >&2; die "reshard failed"; }
        end=$(now)
        touch "$stop"
        wait "$load_pid" || die "the write load failed"
        took+=("$(awk -v a="$start" -v b="$end" 'BEGIN {printf "%.1f", b - a}')")
        total=0
        for p in "${ports[@]}"; do total=$((total + $(send "$p" DBSIZE))); done
        [ "$total" = "$keys" ] || die "the cluster holds $total keys after the reshard, not $keys"
        echo "pipeline $pipeline, pass $pass: ${took[-1]} s; load: $(cat "$work/load-$pipeline-$pass.out");" \
            "keys after: $total"
        stop_servers
    done
    say "reshard of 5461 slots (a third of the keys), --cluster-pipeline $pipeline: $(median "${took[@]}") s (median of $runs)"
done
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
print_summary
