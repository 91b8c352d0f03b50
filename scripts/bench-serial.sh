#!/usr/bin/env bash
# Measures what the work done under the global lock costs: tamzo-server standalone beside a
# one-node cluster holding every slot (SET:GET 1:10), beside a master with one replica attached
# (SET only), and SET beside EVALSHA of a script that runs one GET; each as a ratio, with the null
# server under the same load in the same run. A figure counts only when the null server reached
# twice it in the same run; otherwise the load generator, not the server, may have set it.
#
#   scripts/bench-serial.sh [options]
#     --runs N             interleaved passes; figures are their medians (3)
#     --seconds S          seconds per measurement (10)
#     --quick              1 pass of 3 s per measurement
#     --tamzo-args ARGS    extra directives for every tamzo-server, shell-quoted in one word
#     --server PATH        the tamzo-server to measure (default build/tamzo-server, built first)
#     --compare PATH       a second tamzo-server measured the same way in every pass (A/B)
#     --port-base N        first port tried (18401); ports something listens on are skipped
#   A bare number is taken as --runs. BENCH_DIR names the folder of loadgen.cpp and nullserver.cpp
#   (../shared/bench).
#
# Load: 64 connections, pipeline 16, 100,000 keys prefilled, 64-byte values. The servers get half
# the cores (0-3 on an 8-core machine, 4 server threads), the load generator the other half with
# as many threads. The replica runs with one thread on the servers' cores, as part of the
# master's side. Every server is started once and prefilled; all but the one being measured (and
# its replica) are stopped (SIGSTOP). Each pass measures every server in turn, in reverse order on
# even passes.
#
# Each measurement, with the others stopped:
#   taskset -c 0-3 tamzo-server --server-threads 4 [--cluster-enabled yes | --replicaof ...]
#   taskset -c 4-7 loadgen -c 64 -t 4 -r 100000 -d 64 -P 16 --ratio 1:10|1:0
#   taskset -c 4-7 loadgen -c 64 -t 4 -r 100000 -d 64 -P 16 -- EVALSHA SHA 1 __rand_key__
set -euo pipefail
cd "$(dirname "$0")/.."

usage() { sed -n '2,/^[^#]/{/^#/s/^# \{0,1\}//p}' "$0"; exit "${1:-0}"; }
die() { echo "bench-serial: $*" >&2; exit 1; }

command_line="scripts/bench-serial.sh $*"
runs="" seconds="" quick=0 tamzo_args="" server="" compare="" port_base=18401
need() { [ $# -ge 2 ] || die "$1 needs a value"; }
while [ $# -gt 0 ]; do
    opt=$1
    case $opt in
        --runs) need "$@"; runs=$2; shift 2 ;;
        --seconds) need "$@"; seconds=$2; shift 2 ;;
        --quick) quick=1; shift ;;
        --tamzo-args) need "$@"; tamzo_args=$2; shift 2 ;;
        --server) need "$@"; server=$2; shift 2 ;;
        --compare) need "$@"; compare=$2; shift 2 ;;
        --port-base) need "$@"; port_base=$2; shift 2 ;;
        -h | --help) usage 0 ;;
        [0-9]*) runs=$1; shift ;;
        *) echo "bench-serial: unknown option $opt" >&2; usage 2 >&2 ;;
    esac
done
if [ $quick = 1 ]; then runs=${runs:-1} seconds=${seconds:-3}; else runs=${runs:-3} seconds=${seconds:-10}; fi
[[ $runs =~ ^[1-9][0-9]*$ ]] || die "--runs wants a positive whole number, not '$runs'"
[[ $seconds =~ ^[0-9]+(\.[0-9]+)?$ ]] && awk -v s="$seconds" 'BEGIN {exit !(s > 0)}' ||
    die "--seconds wants a positive number, not '$seconds'"
[[ $port_base =~ ^[0-9]+$ ]] && [ "$port_base" -ge 1024 ] && [ "$port_base" -le 55000 ] ||
    die "--port-base wants a port between 1024 and 55000"
tamzo_argv=()
eval "tamzo_argv=($tamzo_args)" || die "cannot split --tamzo-args"
if [ -n "$compare" ]; then
    [ -x "$compare" ] || die "--compare: $compare is not an executable"
    compare=$(realpath "$compare")
fi

bench=${BENCH_DIR:-../shared/bench}  # the load generator and the null server
[ -f "$bench/loadgen.cpp" ] && [ -f "$bench/nullserver.cpp" ] ||
    die "no loadgen.cpp and nullserver.cpp in $bench (set BENCH_DIR)"

# shellcheck source=scripts/bench-lib.sh
. scripts/bench-lib.sh

# The script of the EVALSHA case.
script_body="return quarv.call('GET', KEYS[1])"

# ---- The servers: the null server, and per binary (A, and B with --compare) a standalone one,
# a one-node cluster and a master with its replica.

# A replica's link must outlive the stops of its master between measurements.
link_args=(--repl-timeout 3600)
declare -A replica_of
labels=(A)
[ -z "$compare" ] || labels+=(B)
binary_of() { if [ "$1" = A ]; then echo "$server"; else echo "$compare"; fi; }

start_setups() {  # label
    local l=$1 bin
    bin=$(binary_of "$l")
    start_server "$l-alone" tamzo "$half" "$bin" "${tamzo_argv[@]}"
    start_server "$l-cluster" cluster "$half" "$bin" "${tamzo_argv[@]}"
    start_server "$l-master" tamzo "$half" "$bin" "${link_args[@]}" "${tamzo_argv[@]}"
    start_server "$l-replica" tamzo 1 "$bin" "${link_args[@]}" --replicaof 127.0.0.1 "${port_of[$l-master]}" \
        "${tamzo_argv[@]}"
    replica_of[$l-master]=$l-replica
}

# Every slot to the one node, then a wait for it to serve them.
assign_slots() {  # name
    local port=${port_of[$1]} slots
    slots=$(seq 0 16383 | tr '\n' ' ')
    # shellcheck disable=SC2086 # one word per slot
    [ "$(send "$port" CLUSTER ADDSLOTS $slots)" = OK ] || die "$1: CLUSTER ADDSLOTS failed"
    await_cluster_info "$port" cluster_state ok || die "$1: the cluster state did not become ok"
}
await_cluster_info() {  # port field value: waits until CLUSTER INFO's field reads value, 20 s at most
    local i out
    for ((i = 0; i < 400; i++)); do
        # shellcheck disable=SC2016 # the dollars are the protocol's
        out=$( (exec 3<>/dev/tcp/127.0.0.1/"$1" && printf '*2\r\n$7\r\nCLUSTER\r\n$4\r\nINFO\r\n*1\r\n$4\r\nQUIT\r\n' >&3 &&
            timeout 5 cat <&3) 2>/dev/null | tr -d '\r') || true
        grep -qx "$2:$3" <<<"$out" && return 0
        sleep 0.05
    done
    return 1
}

# ---- The run

echo "tamzo bench-serial: $(git rev-parse --short HEAD 2>/dev/null || echo '?')$(git diff --quiet HEAD 2>/dev/null || echo ' (modified)'), $ncpu cores," \
    "servers on $srv with $half threads, loadgen on $cli with -t $half; $runs pass(es) of $seconds s per measurement"
echo "load: 64 connections, pipeline 16, 100000 keys prefilled, 64-byte values"
echo "A: $server ${tamzo_args}"
[ -z "$compare" ] || echo "B: $compare ${tamzo_args}"
echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"

start_server null null "$half"
for l in "${labels[@]}"; do start_setups "$l"; done
for l in "${labels[@]}"; do
    assign_slots "$l-cluster"
    await_field "${port_of[$l-master]}" replication connected_slaves 1 400 || die "$l-master: no replica attached"
    await_field "${port_of[$l-replica]}" replication master_sync_in_progress 0 400 || die "$l-replica: its sync did not end"
done
for name in "${servers[@]}"; do
    case $name in
        null | *-replica) continue ;;
    esac
    loadgen "$name" "$work/prefill.json" -P 1 -T 0.2 --prefill
done
# The script is loaded into the standalone servers, where EVALSHA runs.
script_sha=$(printf '%s' "$script_body" | sha1sum | cut -d' ' -f1)
for l in "${labels[@]}"; do
    # The reply's first line is the digest's length.
    [ "$(send "${port_of[$l-alone]}" SCRIPT LOAD "$script_body")" = 40 ] || die "$l-alone: SCRIPT LOAD failed"
    [ "$(send "${port_of[$l-alone]}" EVALSHA "$script_sha" 1 key:000000000001)" = 64 ] ||
        die "$l-alone: EVALSHA of the loaded script did not read a prefilled key"
done
# Every replica has caught up with its master's prefill before the first measurement.
for l in "${labels[@]}"; do
    m=${port_of[$l-master]} r=${port_of[$l-replica]}
    for _ in $(seq 1 1200); do
        [ "$(info_field "$m" replication master_repl_offset)" = "$(info_field "$r" replication master_repl_offset)" ] && break
        sleep 0.05
    done
done
for name in "${servers[@]}"; do kill -STOP "${pid_of[$name]}"; done
echo "bench-serial: started and prefilled after $SECONDS s:$(for n in "${servers[@]}"; do printf ' %s :%s' "$n" "${port_of[$n]}"; done)" >&2

declare -A rps_of
load_of() {  # case: the generator's arguments for it
    case $1 in
        mix) echo "--ratio 1:10" ;;
        set) echo "--ratio 1:0" ;;
        evalsha) echo "-- EVALSHA $script_sha 1 __rand_key__" ;;
    esac
}
measure() {  # case name
    local c=$1 name=$2 pid=${pid_of[$2]} replica=${replica_of[$2]:-} out="$work/run.json" load
    alive "$pid" || { show_logs "$name"; die "$name has exited between measurements"; }
    [ -z "$replica" ] || kill -CONT "${pid_of[$replica]}"
    kill -CONT "$pid"
    read -ra load <<<"$(load_of "$c")"
    loadgen "$name" "$out" -P 16 -T "$seconds" "${load[@]}"
    kill -STOP "$pid"
    [ -z "$replica" ] || kill -STOP "${pid_of[$replica]}"
    rps_of[$c:$name]+="$(json "$out" rps) "
}
in_pass_order() {  # pass name...: prints the names, in reverse order on even passes
    local pass=$1 i
    shift
    if [ $((pass % 2)) = 0 ]; then for ((i = $#; i >= 1; i--)); do echo "${!i}"; done; else printf '%s\n' "$@"; fi
}
servers_of_case() {  # case
    local l
    echo null
    for l in "${labels[@]}"; do
        case $1 in
            mix) echo "$l-alone"; echo "$l-cluster" ;;
            set) echo "$l-alone"; echo "$l-master" ;;
            evalsha) echo "$l-alone" ;;
        esac
    done
}
cases=(mix set evalsha)
for pass in $(seq 1 "$runs"); do
    for c in "${cases[@]}"; do
        mapfile -t names < <(servers_of_case "$c")
        mapfile -t order < <(in_pass_order "$pass" "${names[@]}")
        for name in "${order[@]}"; do measure "$c" "$name"; done
    done
    echo "bench-serial: pass $pass of $runs done after $SECONDS s; load average $(cut -d' ' -f1-3 /proc/loadavg)" >&2
done
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"

# ---- The report

declare -A med
for key in "${!rps_of[@]}"; do med[$key]=$(median_of "${rps_of[$key]}"); done
print_row() { printf "%-8s %-34s %9s %7s %6s  %s\n" "$@"; }
row() {  # case name label
    local key="$1:$2" r null counts=""
    r=${med[$key]} null=${med["$1:null"]}
    if [ "$2" != null ]; then
        if awk -v n="$null" -v r="$r" 'BEGIN {exit !(n >= 2 * r)}'; then counts=yes; else counts=NO; fi
    fi
    print_row "$1" "$3" "$(fmt %.0f "$r")" "$([ "$2" = null ] || div "$r" "$null")" "$counts" \
        "$(printf '%s' "${rps_of[$key]}" | xargs printf '%.0f ')"
    [ "$counts" != NO ] ||
        echo "         ^ does not count: the null server reached $(div "$null" "$r")x this figure, under 2x"
}
echo
echo "pipeline 16; rps: medians of the passes; x null: over the null server under the same load"
print_row case server rps "x null" counts "runs (rps)"
for c in "${cases[@]}"; do
    row "$c" null "null server"
    for l in "${labels[@]}"; do
        case $c in
            mix) row mix "$l-alone" "$l standalone, SET:GET 1:10"; row mix "$l-cluster" "$l one-node cluster, SET:GET 1:10" ;;
            set) row set "$l-alone" "$l standalone, SET"; row set "$l-master" "$l master + 1 replica, SET" ;;
            evalsha) row evalsha "$l-alone" "$l EVALSHA (one GET)" ;;
        esac
    done
done
echo
for l in "${labels[@]}"; do
    echo "$l: cluster / standalone (mix): $(div "${med[mix:$l-cluster]}" "${med[mix:$l-alone]}") (target 0.9 or more);" \
        "master with replica / standalone (SET): $(div "${med[set:$l-master]}" "${med[set:$l-alone]}") (target 0.85 or more);" \
        "EVALSHA / SET: $(div "${med[evalsha:$l-alone]}" "${med[set:$l-alone]}") (target 0.6 or more)"
done
if [ -n "$compare" ]; then
    echo "B / A: standalone mix $(div "${med[mix:B-alone]}" "${med[mix:A-alone]}"), cluster $(div "${med[mix:B-cluster]}" "${med[mix:A-cluster]}")," \
        "standalone SET $(div "${med[set:B-alone]}" "${med[set:A-alone]}"), master $(div "${med[set:B-master]}" "${med[set:A-master]}")," \
        "EVALSHA $(div "${med[evalsha:B-alone]}" "${med[evalsha:A-alone]}")"
fi
echo "$command_line"
