#!/usr/bin/env bash
# Measures cluster mode, in three parts:
#   cluster   SET:GET 1:10 over 100,000 prefilled keys of 64 bytes, 64 connections, at pipeline 1
#             and 16, against a one-node cluster that serves all 16384 slots and against the same
#             build outside cluster mode, server-threads as the lib gives the server side (4 on 8
#             cores), beside the null server's ceiling; the servers of a pass are measured in
#             turn, in reverse order on even passes. Prints medians and the cluster's ratio to
#             the server outside cluster mode (target at least 0.9).
#   failover  a fresh cluster of 3 masters, each with a replica (cluster-node-timeout 2000,
#             server-threads 1), under a SET load on every master (one loadgen each, 8
#             connections, pipeline 1, keys of a hash tag that master serves): the seconds from
#             SIGKILL of the first master until its replica answers OK to a SET in that master's
#             slots, asked every 5 ms (scripts/bench-cluster.py). Prints each time, the median,
#             and the bound of two node timeouts plus 2 s.
#   migrate   two masters with half the slots each: 100,000 keys of 64 bytes in one slot of the
#             first moved to the second as a resharding does (SETSLOT IMPORTING and MIGRATING,
#             GETKEYSINSLOT and MIGRATE ... KEYS in batches of 100, SETSLOT NODE), server-threads
#             as for the cluster part. Prints the median keys per second of the whole move and of
#             MIGRATE alone.
# Every node of a part runs on the server's cores, the generator and scripts/bench-cluster.py on
# the generator's.
#
#   scripts/bench-cluster.sh [options]
#     --runs N          passes of the cluster and migrate parts; figures are their medians (3)
#     --seconds S       seconds per load measurement (10)
#     --server PATH     the tamzo-server to measure (default build/tamzo-server, built first)
#     --port-base N     first port tried (18801); a cluster node also takes the port 10000 above
#     --parts LIST      comma-separated subset of: cluster, failover, migrate (default all three)
#     --failovers N     failovers timed (5)
#   BENCH_DIR names the folder of loadgen.cpp and nullserver.cpp (../shared/bench).
#
# A throughput ratio counts only when the null server of the same run reached at least twice the
# figure outside cluster mode: below that the generator or the machine is the limit.
set -euo pipefail
cd "$(dirname "$0")/.."

bench_script=bench-cluster runs=3 seconds=10 parts="cluster,failover,migrate" server="" port_base=18801 failovers=5
extra_option() {
    case $1 in
        --parts) parts=$2 ;;
        --failovers) failovers=$2 ;;
        *) return 1 ;;
    esac
}
# shellcheck source=scripts/bench-options.sh
. scripts/bench-options.sh
parse_options "$@"
check_parts cluster failover migrate
[[ $failovers =~ ^[1-9][0-9]*$ ]] || die "--failovers wants a positive whole number, not '$failovers'"

# shellcheck source=scripts/bench-lib.sh
. scripts/bench-lib.sh

echo "tamzo bench-cluster: $(git rev-parse --short HEAD 2>/dev/null || echo '?')$(git diff --quiet HEAD 2>/dev/null || echo ' (modified)')," \
    "$ncpu cores, server on $srv with $half threads, loadgen on $cli"
echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"

helper() { taskset -c "$cli" python3 scripts/bench-cluster.py "$@"; }
form() {  # masters name...: forms the named cluster nodes; prints a hash tag of each master's slots
    local masters=$1 n ports=()
    shift
    for n in "$@"; do ports+=("${port_of[$n]}"); done
    helper form "$masters" "${ports[@]}" || { for n in "$@"; do show_logs "$n"; done; die "the cluster did not form"; }
}

# ---- A one-node cluster beside the same build outside cluster mode
if has_part cluster; then
    declare -A rps
    setups=(null plain cluster)
    echo "cluster: loadgen -c 64 -t $half -r 100000 -d 64 -P 1|16 -T $seconds --ratio 1:10 (--prefill before pipeline 1);" \
        "tamzo-server --server-threads $half [--cluster-enabled yes, then CLUSTER ADDSLOTS 0..16383]"
    for pass in $(seq 1 "$runs"); do
        order=("${setups[@]}")
        [ $((pass % 2)) = 1 ] || order=(cluster plain null)
        line="pass $pass"
        for setup in "${order[@]}"; do
            name="$setup-$pass"
            case $setup in
                null) start_server "$name" null "$half" ;;
                plain) start_server "$name" tamzo "$half" "$server" ;;
                cluster)
                    start_server "$name" cluster "$half" "$server"
                    form 1 "$name" >/dev/null ;;
            esac
            loadgen "$name" "$work/run.json" -P 1 -T "$seconds" --ratio 1:10 --prefill
            rps[$setup-1]+="$(json "$work/run.json" rps) "
            line+="; $setup P1 $(json "$work/run.json" rps)"
            loadgen "$name" "$work/run.json" -P 16 -T "$seconds" --ratio 1:10
            rps[$setup-16]+="$(json "$work/run.json" rps) "
            line+=", P16 $(json "$work/run.json" rps)"
            stop_servers
            rm -rf "${work:?}/$name"
        done
        echo "$line"
    done
    echo
    for p in 1 16; do
        base=$(median_of "${rps[plain-$p]}")
        null=$(median_of "${rps[null-$p]}")
        r=$(median_of "${rps[cluster-$p]}")
        counts="counts"
        awk -v n="$null" -v b="$base" 'BEGIN {exit !(n < 2 * b)}' &&
            counts="does not count: the null server reached only $(div "$null" "$base")x"
        say "SET:GET 1:10, pipeline $p, server-threads $half: outside cluster mode $(fmt %.0f "$base") rps," \
            "one-node cluster $(fmt %.0f "$r") rps, $(div "$r" "$base") of it (target at least 0.9);" \
            "null server $(fmt %.0f "$null") ($counts)"
    done
fi

# ---- Failover of a killed master under a write load
if has_part failover; then
    node_timeout=2000
    fo_times=""
    echo "failover: 6 nodes, tamzo-server --server-threads 1 --cluster-enabled yes --cluster-node-timeout $node_timeout;" \
        "per master: loadgen -c 8 -t 1 -r 100000 -d 64 -P 1 -- SET {TAG}__rand_key__ __data__"
    for run in $(seq 1 "$failovers"); do
        names=()
        for i in 1 2 3 4 5 6; do
            names+=("fo-$run-$i")
            start_server "fo-$run-$i" cluster 1 "$server" --cluster-node-timeout "$node_timeout"
        done
        mapfile -t tags < <(form 3 "${names[@]}")
        [ ${#tags[@]} = 3 ] || die "the cluster did not form"
        for i in 0 1 2; do
            n=${names[$i]}
            taskset -c "$cli" timeout -s KILL 130 "$tools/loadgen" -p "${port_of[$n]}" -c 8 -t 1 -r 100000 -d 64 -q \
                -P 1 -T 100 -- SET "{${tags[$i]}}__rand_key__" __data__ >"$work/$n.load" 2>&1 &
            pids+=($!)
        done
        # The first master's replica is the fourth node.
        victim=${names[0]} heir=${names[3]}
        disown "${pid_of[$victim]}"  # its kill is meant: no notice of it
        took=$(helper failover "${pid_of[$victim]}" "${port_of[$victim]}" "${port_of[$heir]}" "${tags[0]}") ||
            { for n in "${names[@]}"; do show_logs "$n"; done; die "failover run $run failed"; }
        fo_times+="$took "
        echo "failover $run: the replica served the killed master's slots after $took s"
        stop_servers
        rm -rf "${work:?}/fo-$run-"*
    done
    echo
    read -ra t <<<"$fo_times"
    say "failover of a SIGKILLed master under a SET load (3 masters, 3 replicas, cluster-node-timeout $node_timeout):" \
        "$(fmt %.2f "$(median "${t[@]}")") s median of $failovers (${t[*]} s), bound" \
        "$(awk -v n="$node_timeout" 'BEGIN {printf "%.0f", (2 * n + 2000) / 1000}') s"
fi

# ---- MIGRATE between two masters
if has_part migrate; then
    mig_keys=100000 mig_batch=100
    all="" alone=""
    echo "migrate: 2 nodes, tamzo-server --server-threads $half --cluster-enabled yes;" \
        "MIGRATE 127.0.0.1 PORT \"\" 0 5000 KEYS (batches of $mig_batch)"
    for pass in $(seq 1 "$runs"); do
        a="mig-a-$pass" b="mig-b-$pass"
        start_server "$a" cluster "$half" "$server"
        start_server "$b" cluster "$half" "$server"
        form 2 "$a" "$b" >/dev/null
        read -r keys took in_migrate < <(helper migrate "${port_of[$a]}" "${port_of[$b]}" "$mig_keys" "$mig_batch") ||
            { show_logs "$a"; show_logs "$b"; die "the migration failed"; }
        all+="$(awk -v n="$keys" -v s="$took" 'BEGIN {printf "%.0f", n / s}') "
        alone+="$(awk -v n="$keys" -v s="$in_migrate" 'BEGIN {printf "%.0f", n / s}') "
        echo "pass $pass: $keys keys moved in $took s, $in_migrate s of it in MIGRATE"
        stop_servers
        rm -rf "${work:?}/mig-"*
    done
    echo
    say "MIGRATE of $mig_keys keys of 64 bytes in batches of $mig_batch between two masters:" \
        "$(fmt %.0f "$(median_of "$all")") keys/s for the whole move (GETKEYSINSLOT and MIGRATE)," \
        "$(fmt %.0f "$(median_of "$alone")") keys/s in MIGRATE alone"
fi

print_summary
