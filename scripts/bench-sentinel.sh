#!/usr/bin/env bash
# Measures the sentinels' failover: a master with two replicas and three sentinels watching it
# (quorum 2, down-after-milliseconds 1000, failover-timeout 5000), all fresh for each run. Once
# every sentinel knows both replicas and both other sentinels, the master is killed with
# SIGKILL; the figure is the time until all three sentinels have logged +switch-master (their
# logs are read every 10 ms). Prints each time and the median (target under 10 s).
#
#   scripts/bench-sentinel.sh [options]
#     --runs N          failovers timed (5)
#     --server PATH     the tamzo-server to measure (default build/tamzo-server, built first)
#     --port-base N     first port tried (18901)
set -euo pipefail
cd "$(dirname "$0")/.."

runs=5 server="" port_base=18901
usage() { sed -n '2,/^[^#]/{/^#/s/^# \{0,1\}//p}' "$0"; exit "${1:-0}"; }
die() { echo "bench-sentinel: $*" >&2; exit 1; }
while [ $# -gt 0 ]; do
    case $1 in
        --runs) [ $# -ge 2 ] || die "--runs needs a value"; runs=$2; shift 2 ;;
        --server) [ $# -ge 2 ] || die "--server needs a value"; server=$2; shift 2 ;;
        --port-base) [ $# -ge 2 ] || die "--port-base needs a value"; port_base=$2; shift 2 ;;
        -h | --help) usage 0 ;;
        *) echo "bench-sentinel: unknown option $1" >&2; usage 2 >&2 ;;
    esac
done
[[ $runs =~ ^[1-9][0-9]*$ ]] || die "--runs wants a positive whole number, not '$runs'"
[[ $port_base =~ ^[1-9][0-9]*$ ]] || die "--port-base wants a port, not '$port_base'"
if [ -z "$server" ]; then
    bash scripts/build.sh release >&2 || die "the release build failed"
    server=build/tamzo-server
fi
[ -x "$server" ] || die "no tamzo-server at $server"
cli=$(dirname "$server")/tamzo-cli
[ -x "$cli" ] || die "no tamzo-cli beside $server"

work=$(mktemp -d)
pids=()
cleanup() {
    local pid
    for pid in "${pids[@]}"; do kill -CONT "$pid" 2>/dev/null || true; kill -TERM "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

next_port=$port_base
pick_port() {  # sets port to the next one nobody listens on
    while (echo >"/dev/tcp/127.0.0.1/$next_port") 2>/dev/null; do next_port=$((next_port + 1)); done
    port=$next_port
    next_port=$((next_port + 1))
}
ask() { "$cli" -p "$1" "${@:2}" 2>/dev/null; }
wait_until() {  # what seconds command...: runs the command every 50 ms until it succeeds
    local what=$1 deadline=$((SECONDS + $2))
    shift 2
    until "$@"; do
        [ $SECONDS -lt $deadline ] || die "timed out waiting for $what"
        sleep 0.05
    done
}
start() {  # name config-file-or-empty directive...; sets port and pid
    local name=$1 config=$2
    shift 2
    pick_port
    mkdir -p "$work/$name"
    local cmd=("$server")
    [ -z "$config" ] || cmd+=("$config")
    cmd+=(--port "$port" --bind 127.0.0.1 --dir "$work/$name" --logfile "$work/$name.log" --save "" --appendonly no "$@")
    "${cmd[@]}" >"$work/$name.out" 2>&1 &
    pid=$!
    pids+=("$pid")
    wait_until "$name to answer" 30 bash -c "[ \"\$('$cli' -p $port PING 2>/dev/null)\" = PONG ]"
}
knows_everyone() {  # sentinel ports...
    local p
    for p in "$@"; do
        ask "$p" INFO sentinel | grep -q "slaves=2,sentinels=3" || return 1
    done
}
switched_everywhere() {
    local n
    for n in 0 1 2; do grep -q "+switch-master" "$work/run$run-sentinel$n.log" || return 1; done
}

echo "tamzo bench-sentinel: $(git rev-parse --short HEAD 2>/dev/null || echo '?')$(git diff --quiet HEAD 2>/dev/null || echo ' (modified)')," \
    "$(nproc) cores"
echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"

times=()
for run in $(seq 1 "$runs"); do
    run_pids=()
    : >"$work/run$run-master.conf"
    start "run$run-master" "$work/run$run-master.conf"
    master_port=$port master_pid=$pid
    for n in 0 1; do
        : >"$work/run$run-replica$n.conf"
        start "run$run-replica$n" "$work/run$run-replica$n.conf" --replicaof 127.0.0.1 "$master_port"
        run_pids+=("$pid")
    done
    sentinel_ports=()
    for n in 0 1 2; do
        conf=$work/run$run-sentinel$n.conf
        printf 'sentinel monitor mymaster 127.0.0.1 %d 2\nsentinel down-after-milliseconds mymaster 1000\nsentinel failover-timeout mymaster 5000\n' \
            "$master_port" >"$conf"
        start "run$run-sentinel$n" "$conf" --sentinel
        sentinel_ports+=("$port")
        run_pids+=("$pid")
    done
    wait_until "discovery" 120 knows_everyone "${sentinel_ports[@]}"
    t0=$(date +%s%N)
    kill -KILL "$master_pid"
    wait "$master_pid" 2>/dev/null || true
    wait_until "+switch-master on all three sentinels" 120 switched_everywhere
    t1=$(date +%s%N)
    # The 10 ms polling of the logs is part of the figure.
    ms=$(((t1 - t0) / 1000000))
    times+=("$ms")
    printf 'run %d: %d.%03d s\n' "$run" $((ms / 1000)) $((ms % 1000))
    for pid in "${run_pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
done

median=$(printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : int((a[NR/2]+a[NR/2+1])/2)}')
printf 'median of %d: %d.%03d s (target under 10 s)\n' "$runs" $((median / 1000)) $((median % 1000))
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
