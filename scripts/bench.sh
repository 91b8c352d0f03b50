#!/usr/bin/env bash
# Measures tamzo-server beside the nullserver ceiling and memcached under the same load,
# in one run, and the memory per key. Prints a table of medians.
#   scripts/bench.sh [runs]      (default 3 runs of each case; BENCH_DIR names the folder
#                                 of loadgen.cpp and nullserver.cpp, ../shared/bench by default)
# Cores: the servers on 0-4 (four server threads plus the time thread), the load generator
# on the rest; on a machine with fewer than 8 cores the split is halved.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-3}
bench=${BENCH_DIR:-../shared/bench}  # the load generator and the null server
bash scripts/install-deps.sh bench
bash scripts/build.sh release >/dev/null

work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT
g++ -O2 -std=c++17 -pthread -o "$work/loadgen" "$bench/loadgen.cpp"
g++ -O2 -std=c++17 -pthread -o "$work/nullserver" "$bench/nullserver.cpp"

ncpu=$(nproc)
if [ "$ncpu" -ge 8 ]; then srv=0-4; cli=5-$((ncpu - 1)); else srv=0-$((ncpu / 2 - 1)); cli=$((ncpu / 2))-$((ncpu - 1)); fi
p_tamzo=18101 p_null=18102 p_mc=18103

waitport() {
    for _ in $(seq 1 200); do
        if (exec 3<>/dev/tcp/127.0.0.1/"$1") 2>/dev/null; then return 0; fi
        sleep 0.05
    done
    echo "bench: nothing listens on port $1" >&2
    exit 1
}

taskset -c "$srv" build/tamzo-server --port $p_tamzo --bind 127.0.0.1 --server-threads 4 \
    --dir "$work" --logfile "$work/tamzo.log" --save "" --appendonly no &
taskset -c "$srv" "$work/nullserver" $p_null 4 &
taskset -c "$srv" memcached -u "$(id -un)" -p $p_mc -l 127.0.0.1 -t 4 -m 4096 -U 0 &
waitport $p_tamzo; waitport $p_null; waitport $p_mc

load() {  # port pipeline [extra...]
    local port=$1 pipeline=$2; shift 2
    taskset -c "$cli" "$work/loadgen" -p "$port" -c 64 -t 3 -P "$pipeline" -T 10 -r 100000 -d 64 \
        --ratio 1:10 -q "$@" | tail -1 | sed -n 's/.*"rps": *\([0-9.]*\).*/\1/p'
}
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR + 1) / 2)]}'; }

# Every key present before measuring.
taskset -c "$cli" "$work/loadgen" -p $p_tamzo -c 64 -t 3 -r 100000 -d 64 --prefill -T 0.2 -q >/dev/null
taskset -c "$cli" "$work/loadgen" -p $p_mc --memcache -c 64 -t 3 -r 100000 -d 64 --prefill -T 0.2 -q >/dev/null

for pipeline in 1 16; do
    : >"$work/t" ; : >"$work/n" ; : >"$work/m"
    for _ in $(seq 1 "$runs"); do
        load $p_tamzo "$pipeline" >>"$work/t"
        load $p_null "$pipeline" >>"$work/n"
        load $p_mc "$pipeline" --memcache >>"$work/m"
    done
    t=$(median <"$work/t"); n=$(median <"$work/n"); m=$(median <"$work/m")
    echo "pipeline $pipeline: tamzo $t rps, nullserver $n rps, memcached $m rps;" \
        "tamzo/memcached $(awk -v a="$t" -v b="$m" 'BEGIN {printf "%.2f", a / b}')," \
        "tamzo/nullserver $(awk -v a="$t" -v b="$n" 'BEGIN {printf "%.2f", a / b}')"
    echo "  runs (tamzo, nullserver, memcached): $(paste -sd' ' "$work/t") | $(paste -sd' ' "$work/n") | $(paste -sd' ' "$work/m")"
done

# Memory per key: 1,000,000 keys of 64-byte values on fresh servers.
kill $(jobs -p) 2>/dev/null || true; wait 2>/dev/null || true
build/tamzo-server --port $p_tamzo --bind 127.0.0.1 --server-threads 4 --dir "$work" \
    --logfile "$work/tamzo2.log" --save "" --appendonly no &
tpid=$!
memcached -u "$(id -un)" -p $p_mc -l 127.0.0.1 -t 4 -m 4096 -U 0 &
mpid=$!
waitport $p_tamzo; waitport $p_mc
info_used() {
    printf 'INFO memory\r\n' | timeout 5 bash -c "exec 3<>/dev/tcp/127.0.0.1/$p_tamzo; cat >&3; timeout 1 cat <&3 || true" |
        tr -d '\r' | sed -n 's/^used_memory:\([0-9]*\)$/\1/p'
}
rss() { ps -o rss= -p "$1" | tr -d ' '; }
t0=$(info_used); tr0=$(rss $tpid); mr0=$(rss $mpid)
"$work/loadgen" -p $p_tamzo -c 64 -t 3 -r 1000000 -d 64 --prefill -T 0.2 -q >/dev/null
"$work/loadgen" -p $p_mc --memcache -c 64 -t 3 -r 1000000 -d 64 --prefill -T 0.2 -q >/dev/null
t1=$(info_used); tr1=$(rss $tpid); mr1=$(rss $mpid)
echo "memory per key (1,000,000 keys, 64-byte values):" \
    "tamzo used_memory $(( (t1 - t0) / 1000000 )) B," \
    "tamzo RSS $(( (tr1 - tr0) * 1024 / 1000000 )) B, memcached RSS $(( (mr1 - mr0) * 1024 / 1000000 )) B"
