#!/usr/bin/env bash
# Measures the data-type commands of tamzo-server beside its own SET figure and the null server
# (the ceiling), in one run, then the memory per element of compact hashes and streams. Prints
# medians and the ratios, and whether each figure counts: only when the null server reached twice
# it in the same pass.
#
#   scripts/bench-types.sh [options]
#     --runs N          passes over every case; figures are their medians (3)
#     --seconds S       seconds per measurement (5)
#     --cases LIST      comma-separated subset of the case names below (all), or "memory"
#     --server PATH     the tamzo-server to measure (default build/tamzo-server, built first)
#     --port-base N     first port tried (18201)
#   BENCH_DIR names the folder of loadgen.cpp and nullserver.cpp (../shared/bench).
#
# Load: 64 connections, 64-byte data, at pipeline 1 and 16; the server runs 4 threads on half the
# cores, the generator the other half. The generator draws every __rand_key__ on its own from one
# range (-r), so a key and its member come from the same range: "1000 x 1000" below is a range of
# 1000 for both; it substitutes names only, so the bit cases use one offset (999999, the far end)
# on random keys. Each case gets a fresh server, filled first where the case reads. A case whose
# command the server refuses is skipped with a note.
set -euo pipefail
# The commands hold "*" (XADD ids): no file-name expansion anywhere.
set -f
cd "$(dirname "$0")/.."

bench_script=bench-types runs=3 seconds=5 cases="" server="" port_base=18201
extra_option() { [ "$1" = --cases ] && cases=$2; }
# shellcheck source=scripts/bench-options.sh
. scripts/bench-options.sh
parse_options "$@"

# shellcheck source=scripts/bench-lib.sh
. scripts/bench-lib.sh

# name | range (-r) | target: yes, or "record" | fill before each measurement | command
# A fill is "lg:N:COMMAND..." (N requests of the generator) or bench-fill.py shapes.
case_table=(
    "set|100000|base||SET __rand_key__ __data__"
    "lpush|1000|yes||LPUSH __rand_key__ __data__"
    "rpop|1000|yes|lg:4000000:RPUSH __rand_key__ __data__|RPOP __rand_key__"
    "sadd|1000|yes||SADD __rand_key__ __rand_key__"
    "sismember|1000|yes|set:1000:1000|SISMEMBER __rand_key__ __rand_key__"
    "hset|100|yes||HSET __rand_key__ __rand_key__ __data__"
    "hget|100|yes|hash:100:100|HGET __rand_key__ __rand_key__"
    "hgetall|100|record|hash:100:100|HGETALL __rand_key__"
    "lrange|1|record|one-list:lr:100|LRANGE lr 0 99"
    "zadd|1000|yes||ZADD __rand_key__ 1 __rand_key__"
    "zscore|1000|yes|zset:1000:1000|ZSCORE __rand_key__ __rand_key__"
    "zrank|1000|yes|zset:1000:1000|ZRANK __rand_key__ __rand_key__"
    "zrange|1|yes|one-zset:bigz:100000|ZRANGE bigz 0 9"
    "zrange100|1|record|one-zset:bigz:100000|ZRANGE bigz 0 99"
    "zrangebyscore|1|yes|one-zset:bigz:100000|ZRANGEBYSCORE bigz -inf +inf LIMIT 0 10"
    "xadd|100|yes||XADD __rand_key__ * f __data__"
    "xrange|100|yes|stream:100:100|XRANGE __rand_key__ - + COUNT 10"
    "xrange100|100|record|stream:100:100|XRANGE __rand_key__ - + COUNT 100"
    "xaddtrim|100|record||XADD __rand_key__ MAXLEN ~ 1000 * f __data__"
    "setbit|1000|yes||SETBIT __rand_key__ 999999 1"
    "getbit|1000|yes|lg:20000:SETBIT __rand_key__ 999999 1|GETBIT __rand_key__ 999999"
    "bitcount|1|yes|one-string:bc:131072|BITCOUNT bc"
    "bitfield|1000|record||BITFIELD __rand_key__ INCRBY u8 100 1"
    "pfadd|1000|yes||PFADD __rand_key__ __rand_key__"
    "pfcount|1|yes|one-hll:hll:100000|PFCOUNT hll"
    "pfcount3|1|record|one-hll:h1:100000 one-hll:h2:100000 one-hll:h3:100000|PFCOUNT h1 h2 h3"
    "geoadd|100000|record||GEOADD geo 13.361389 38.115556 __rand_key__"
    "geosearch|1|record|one-geo:geo:100000|GEOSEARCH geo FROMLONLAT 15 37 BYRADIUS 200 km ASC COUNT 10"
    "zunionstore|1|record|one-zset:z1:10000 one-zset:z2:10000|ZUNIONSTORE zu 2 z1 z2"
    "sort|1|record|one-numlist:sl:1000|SORT sl"
)
field() { cut -d'|' -f"$2" <<<"$1"; }
all_cases=()
for row in "${case_table[@]}"; do all_cases+=("$(field "$row" 1)"); done
want_memory=1
if [ -n "$cases" ]; then
    [[ ,$cases, == *,memory,* ]] || want_memory=0
    for c in ${cases//,/ }; do
        [ "$c" = memory ] || [[ " ${all_cases[*]} " == *" $c "* ]] || die "unknown case '$c'"
    done
fi
has_case() { [ -z "$cases" ] || [[ ,$cases, == *,$1,* ]]; }
# Ratios are to SET, so it is always measured.
run_cases=()
for c in "${all_cases[@]}"; do { [ "$c" = set ] || has_case "$c"; } && run_cases+=("$c"); done

row_of() { local r; for r in "${case_table[@]}"; do [ "$(field "$r" 1)" = "$1" ] && { echo "$r"; return; }; done; }

# Sends one command inline and prints its reply's first line.
probe() {  # port words...
    (exec 3<>/dev/tcp/127.0.0.1/"$1" && shift && printf '%s\r\nQUIT\r\n' "$*" >&3 && timeout 5 head -1 <&3) 2>/dev/null | tr -d '\r'
}

fill() {  # name fill-plan
    local name=$1 plan=$2 port=${port_of[$1]}
    [ -n "$plan" ] || return 0
    if [[ $plan == lg:* ]]; then
        local rest=${plan#lg:}
        local n=${rest%%:*} cmd=${rest#*:}
        # shellcheck disable=SC2086
        loadgen "$name" "$work/fill.json" -P 64 -n "$n" -r "$range" -- $cmd
    else
        # shellcheck disable=SC2086
        /usr/bin/env python3 scripts/bench-fill.py "$port" $plan 2>"$work/fill.err"
    fi
}

declare -A rps_of skipped
fresh=0
measure_case() {  # case: both pipelines on one fresh server; a generator fill runs before each
    local c=$1 row name range plan cmd reply pipeline
    row=$(row_of "$c")
    range=$(field "$row" 2) plan=$(field "$row" 4) cmd=$(field "$row" 5)
    fresh=$((fresh + 1))
    name="tamzo-$fresh"
    start_server "$name" tamzo "$half" "$server"
    reply=""
    [[ $plan == lg:* ]] || fill "$name" "$plan" || reply="fill: $(cat "$work/fill.err")"
    # shellcheck disable=SC2086
    [ -n "$reply" ] || reply=$(probe "${port_of[$name]}" ${cmd//__rand_key__/key:000000000000})
    if [[ $reply == -* || $reply == fill:* ]]; then
        skipped[$c]="$reply"
    else
        for pipeline in 1 16; do
            [[ $plan != lg:* ]] || fill "$name" "$plan"
            # shellcheck disable=SC2086
            loadgen "$name" "$work/run.json" -P "$pipeline" -T "$seconds" -r "$range" -- $cmd
            rps_of["$c:$pipeline"]+="$(json "$work/run.json" rps) "
        done
    fi
    kill -TERM "${pid_of[$name]}" 2>/dev/null || true
    wait "${pid_of[$name]}" 2>/dev/null || true
}

echo "tamzo bench-types: $(git rev-parse --short HEAD 2>/dev/null || echo '?')$(git diff --quiet HEAD 2>/dev/null || echo ' (modified)')," \
    "$ncpu cores, server on $srv with $half threads, loadgen on $cli with -t $half; $runs pass(es) of $seconds s"
echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
start_server null null "$half"
kill -STOP "${pid_of[null]}"
for pass in $(seq 1 "$runs"); do
    kill -CONT "${pid_of[null]}"
    for pipeline in 1 16; do
        loadgen null "$work/run.json" -P "$pipeline" -T "$seconds" -- SET __rand_key__ __data__
        rps_of["null:$pipeline"]+="$(json "$work/run.json" rps) "
    done
    kill -STOP "${pid_of[null]}"
    for c in "${run_cases[@]}"; do measure_case "$c"; done
    echo "bench-types: pass $pass of $runs done after $SECONDS s" >&2
done
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"

echo
echo "rps: median of the passes; x SET: over this server's SET in the same pipeline; x null: over the"
echo "null server's; target: x SET at least 0.9 at pipeline 1 and 0.8 at pipeline 16"
printf "%-14s %3s %9s %6s %6s  %-6s %-7s %s\n" case P rps "x SET" "x null" counts target "runs (rps)"
for pipeline in 1 16; do
    # shellcheck disable=SC2086
    null=$(median ${rps_of["null:$pipeline"]})
    # shellcheck disable=SC2086
    base=$(median ${rps_of["set:$pipeline"]:-0})
    printf "%-14s %3s %9.0f\n" null "$pipeline" "$null"
    goal=0.9
    [ "$pipeline" = 1 ] || goal=0.8
    for c in "${run_cases[@]}"; do
        if [ -n "${skipped[$c]:-}" ]; then
            printf "%-14s %3s  skipped: %s\n" "$c" "$pipeline" "${skipped[$c]}"
            continue
        fi
        # shellcheck disable=SC2086
        r=$(median ${rps_of["$c:$pipeline"]})
        counts=NO
        awk -v n="$null" -v r="$r" 'BEGIN {exit !(n >= 2 * r)}' && counts=yes
        t=$(field "$(row_of "$c")" 3)
        verdict=$t
        if [ "$t" = yes ]; then
            if awk -v r="$r" -v b="$base" -v g="$goal" 'BEGIN {exit !(r >= g * b)}'; then verdict=met; else verdict=MISSED; fi
        fi
        printf "%-14s %3s %9.0f %6s %6s  %-6s %-7s %s\n" "$c" "$pipeline" "$r" "$(div "$r" "$base")" "$(div "$r" "$null")" \
            "$counts" "$verdict" "$(printf '%s' "${rps_of["$c:$pipeline"]}" | xargs printf '%.0f ')"
    done
done

# ---- Memory per element: compact hashes (10,000 x 100 fields), a stream of 1,000,000 entries,
# beside 1,000,000 string keys; 64-byte values throughout.
if [ $want_memory = 1 ]; then
    stop_servers
    echo
    for shape in "strings" "hash:10000:100" "one-stream:s:1000000"; do
        fresh=$((fresh + 1))
        name="mem-$fresh"
        start_server "$name" tamzo "$half" "$server"
        m0=$(info_field "${port_of[$name]}" memory used_memory)
        if [ "$shape" = strings ]; then
            loadgen "$name" "$work/mem.json" -r 1000000 -P 1 -T 0.2 --prefill
        else
            /usr/bin/env python3 scripts/bench-fill.py "${port_of[$name]}" "$shape" 2>"$work/fill.err" ||
                { echo "memory: $shape skipped: $(cat "$work/fill.err")"; continue; }
        fi
        m1=$(info_field "${port_of[$name]}" memory used_memory)
        echo "memory: $shape: $(((m1 - m0) / 1000000)) B per element (used_memory)"
        kill -TERM "${pid_of[$name]}" 2>/dev/null || true
        wait "${pid_of[$name]}" 2>/dev/null || true
    done
fi
