#!/usr/bin/env bash
# Measures tamzo-server beside the null server (the ceiling a request/reply server reaches here) and
# memcached under the same load, in one run, then the memory per key. Prints medians, the ratios, and
# whether each tamzo figure counts: only when the null server reached twice it in the same run, else
# the load generator, not the server, may have set it.
#
#   scripts/bench.sh [options]
#     --runs N             passes over every case; figures are their medians (3)
#     --seconds S          seconds per measurement (10)
#     --quick              1 pass of 3 s per measurement and no memory part (under two minutes)
#     --cases LIST         comma-separated subset of mix,get,set,scaling,memory (all; scaling
#                          includes mix, whose tamzo figure is its top thread count)
#     --tamzo-args ARGS    extra directives for tamzo-server, shell-quoted in one word:
#                          --tamzo-args "--enable-async-commands yes"
#     --server PATH        the tamzo-server to measure (default build/tamzo-server, built first)
#     --compare PATH       a second tamzo-server measured beside the first in every pass (A/B);
#                          the same binary with other --compare-args compares settings
#     --compare-args ARGS  directives for the second server (default: --tamzo-args)
#     --port-base N        first port tried (18101); ports something listens on are skipped
#   A bare number is taken as --runs. BENCH_DIR names the folder of loadgen.cpp and nullserver.cpp
#   (../shared/bench).
#
# Load: 64 connections, 100,000 keys prefilled, 64-byte values; SET:GET 1:10, GET only and SET only,
# each at pipeline 1 and 16. The servers get half the cores (0-3 on an 8-core machine, as many
# threads), the load generator the other half with as many threads. Every server is started once and
# prefilled; all but the one being measured are stopped (SIGSTOP) so that idle servers' timers take
# no time from it. Each pass measures every server in turn, in reverse order on even passes.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() { sed -n '2,/^[^#]/{/^#/s/^# \{0,1\}//p}' "$0"; exit "${1:-0}"; }
die() { echo "bench: $*" >&2; exit 1; }

runs="" seconds="" quick=0 cases="" tamzo_args="" server="" compare="" compare_args=""
compare_args_set=0 port_base=18101
need() { [ $# -ge 2 ] || die "$1 needs a value"; }
while [ $# -gt 0 ]; do
    opt=$1
    case $opt in
        --runs) need "$@"; runs=$2; shift 2 ;;
        --seconds) need "$@"; seconds=$2; shift 2 ;;
        --quick) quick=1; shift ;;
        --cases) need "$@"; cases=$2; shift 2 ;;
        --tamzo-args) need "$@"; tamzo_args=$2; shift 2 ;;
        --server) need "$@"; server=$2; shift 2 ;;
        --compare) need "$@"; compare=$2; shift 2 ;;
        --compare-args) need "$@"; compare_args=$2; compare_args_set=1; shift 2 ;;
        --port-base) need "$@"; port_base=$2; shift 2 ;;
        -h | --help) usage 0 ;;
        [0-9]*) runs=$1; shift ;;
        *) echo "bench: unknown option $opt" >&2; usage 2 >&2 ;;
    esac
done
if [ $quick = 1 ]; then
    runs=${runs:-1} seconds=${seconds:-3} cases=${cases:-mix,get,set,scaling}
else
    runs=${runs:-3} seconds=${seconds:-10} cases=${cases:-mix,get,set,scaling,memory}
fi
[ $compare_args_set = 1 ] || compare_args=$tamzo_args
[[ $runs =~ ^[1-9][0-9]*$ ]] || die "--runs wants a positive whole number, not '$runs'"
[[ $seconds =~ ^[0-9]+(\.[0-9]+)?$ ]] && awk -v s="$seconds" 'BEGIN {exit !(s > 0)}' ||
    die "--seconds wants a positive number, not '$seconds'"
[[ $port_base =~ ^[0-9]+$ ]] && [ "$port_base" -ge 1024 ] && [ "$port_base" -le 65000 ] ||
    die "--port-base wants a port between 1024 and 65000"
has_case() { [[ ,$cases, == *,$1,* ]]; }
for c in ${cases//,/ }; do
    case $c in mix | get | set | scaling | memory) ;; *) die "unknown case '$c' in --cases" ;; esac
done
has_case scaling && ! has_case mix && cases="mix,$cases"
# The directives are shell words, so that a quoted empty value survives ("--save ''").
tamzo_argv=() compare_argv=()
eval "tamzo_argv=($tamzo_args)" || die "cannot split --tamzo-args"
eval "compare_argv=($compare_args)" || die "cannot split --compare-args"
if [ -n "$compare" ]; then
    [ -x "$compare" ] || die "--compare: $compare is not an executable"
    compare=$(realpath "$compare")
fi

bench=${BENCH_DIR:-../shared/bench}  # the load generator and the null server
[ -f "$bench/loadgen.cpp" ] && [ -f "$bench/nullserver.cpp" ] ||
    die "no loadgen.cpp and nullserver.cpp in $bench (set BENCH_DIR)"

# shellcheck source=scripts/bench-lib.sh
. scripts/bench-lib.sh

declare -A rps_of p999_of llw_of
ratio_of_case() { case $1 in mix) echo 1:10 ;; get) echo 0:1 ;; set) echo 1:0 ;; esac; }

measure() {  # case pipeline name
    local c=$1 pipeline=$2 name=$3 pid=${pid_of[$3]} port=${port_of[$3]} key="$1:$2:$3" w0="" w1=""
    local out="$work/run.json"
    if ! alive "$pid"; then
        show_logs "$name"
        die "$name has exited between measurements"
    fi
    kill -CONT "$pid"
    [ "${kind_of[$name]}" != tamzo ] || w0=$(info_field "$port" cpu long_lock_waits)
    loadgen "$name" "$out" -P "$pipeline" -T "$seconds" --ratio "$(ratio_of_case "$c")"
    [ "${kind_of[$name]}" != tamzo ] || w1=$(info_field "$port" cpu long_lock_waits)
    kill -STOP "$pid"
    rps_of[$key]+="$(json "$out" rps) "
    p999_of[$key]+="$(json "$out" p999_ms) "
    if [ -n "$w0" ] && [ -n "$w1" ]; then
        llw_of[$key]+="$(awk -v a="$w0" -v b="$w1" -v s="$seconds" 'BEGIN {printf "%.2f", (b - a) / s}') "
    else
        llw_of[$key]+="- "
    fi
}

# ---- The run

echo "tamzo bench: $(git rev-parse --short HEAD 2>/dev/null || echo '?')$(git diff --quiet HEAD 2>/dev/null || echo ' (modified)'), $ncpu cores," \
    "servers on $srv with $half threads, loadgen on $cli with -t $half; $runs pass(es) of $seconds s per measurement"
echo "load: 64 connections, 100000 keys prefilled, 64-byte values; memcached $(memcached -V | awk '{print $2}')"
echo "A: $server ${tamzo_args}"
[ -z "$compare" ] || echo "B: $compare ${compare_args}"
echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
if awk -v l="$(cut -d' ' -f1 /proc/loadavg)" -v h="$half" 'BEGIN {exit !(l > h)}'; then
    echo "warning: other work already keeps more than $half cores busy: figures will spread; trust only same-run ratios"
fi

main_cases=()
for c in mix get set; do has_case "$c" && main_cases+=("$c"); done
tamzos=()
if [ ${#main_cases[@]} -gt 0 ]; then
    tamzos=(tamzo)
    start_server null null "$half"
    start_server memcached memcached "$half"
    start_server tamzo tamzo "$half" "$server" "${tamzo_argv[@]}"
    if [ -n "$compare" ]; then
        start_server tamzo-B tamzo "$half" "$compare" "${compare_argv[@]}"
        tamzos+=(tamzo-B)
    fi
    if has_case scaling; then
        for t in "${scale_threads[@]}"; do start_server "tamzo-t$t" tamzo "$t" "$server" "${tamzo_argv[@]}"; done
    fi
    for name in "${servers[@]}"; do
        [ "${kind_of[$name]}" = null ] || loadgen "$name" "$work/prefill.json" -P 1 -T 0.2 --prefill
        kill -STOP "${pid_of[$name]}"
    done
    echo "bench: started and prefilled after $SECONDS s:$(for n in "${servers[@]}"; do printf ' %s :%s' "$n" "${port_of[$n]}"; done)" >&2
else
    runs=0
fi
main_servers=(null memcached "${tamzos[@]}")
for pass in $(seq 1 "$runs"); do
    order=("${main_servers[@]}")
    if [ $((pass % 2)) = 0 ]; then order=(); for ((i = ${#main_servers[@]} - 1; i >= 0; i--)); do order+=("${main_servers[i]}"); done; fi
    for c in "${main_cases[@]}"; do
        for pipeline in 1 16; do
            for name in "${order[@]}"; do measure "$c" "$pipeline" "$name"; done
        done
    done
    if has_case scaling; then
        for pipeline in 1 16; do
            for t in "${scale_threads[@]}"; do measure mix "$pipeline" "tamzo-t$t"; done
        done
    fi
    echo "bench: pass $pass of $runs done after $SECONDS s; load average $(cut -d' ' -f1-3 /proc/loadavg)" >&2
done
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"

# ---- The report


declare -A med
summarise() {  # key: fills med[key] with the median rps
    # shellcheck disable=SC2086
    med[$1]=$(median ${rps_of[$1]})
}
print_row() { printf "%-9s %3s  %-12s %9s %8s %8s %8s %7s  %-6s %s\n" "$@"; }
row() {  # case pipeline name label first-column
    local key="$1:$2:$3" kind=${kind_of[$3]} r p w vs_mc="" vs_null="" counts="" null mc
    summarise "$key"
    r=${med[$key]}
    # shellcheck disable=SC2086
    p=$(median ${p999_of[$key]})
    null=${med["$1:$2:null"]:-}
    mc=${med["$1:$2:memcached"]:-}
    w=-
    if [ "$kind" = tamzo ]; then
        # shellcheck disable=SC2086
        w=$(fmt %.1f "$(median ${llw_of[$key]})")
        [ -z "$mc" ] || vs_mc=$(div "$r" "$mc")
        if awk -v n="$null" -v r="$r" 'BEGIN {exit !(n >= 2 * r)}'; then counts=yes; else counts=NO; fi
    fi
    [ "$kind" = null ] || vs_null=$(div "$r" "$null")
    print_row "$5" "$2" "$4" "$(fmt %.0f "$r")" "$(fmt_p999 "$p")" "$w" "$vs_mc" "$vs_null" "$counts" \
        "$(printf '%s' "${rps_of[$key]}" | xargs printf '%.0f ')"
    [ "$counts" != NO ] ||
        echo "          ^ does not count: the null server reached $(div "$null" "$r")x this figure, under 2x" \
            "(the generator, not the server, may set it)"
}
label_of() { case $1 in mix) echo "mix 1:10" ;; get) echo "GET" ;; set) echo "SET" ;; esac; }

if [ ${#main_cases[@]} -gt 0 ]; then
    echo
    echo "rps and p999 are medians of the passes; lk wt/s: INFO long_lock_waits per second of load;"
    echo "x memc, x null: this row's rps over memcached's and the null server's in the same case"
    print_row case P server rps "p999 ms" "lk wt/s" "x memc" "x null" counts "runs (rps)"
    for c in "${main_cases[@]}"; do
        for pipeline in 1 16; do
            first="$(label_of "$c")"
            for name in "${main_servers[@]}"; do
                row "$c" "$pipeline" "$name" "$name" "$first"
                first=""
            done
            if [ -n "$compare" ]; then
                echo "          B / A: $(div "${med["$c:$pipeline:tamzo-B"]}" "${med["$c:$pipeline:tamzo"]}")"
            fi
        done
    done
fi

if has_case scaling; then
    echo
    echo "thread scaling: tamzo (A), mix 1:10, server-threads ${scale_threads[*]} $half on cores $srv"
    print_row case P server rps "p999 ms" "lk wt/s" "x memc" "x null" counts "runs (rps)"
    for pipeline in 1 16; do
        first="mix 1:10"
        for t in "${scale_threads[@]}"; do
            row mix "$pipeline" "tamzo-t$t" "tamzo $t thr" "$first"
            first=""
        done
        row mix "$pipeline" tamzo "tamzo $half thr" ""
        line="          "
        for t in "${scale_threads[@]}"; do
            line+="$half vs $t threads: $(div "${med["mix:$pipeline:tamzo"]}" "${med["mix:$pipeline:tamzo-t$t"]}")x   "
        done
        echo "$line"
    done
fi

for name in "${servers[@]}"; do
    [ "${kind_of[$name]}" = tamzo ] || continue
    if grep -qs "Detuning locks" "$work/$name.log" "$work/$name.out"; then
        echo "note: $name shortened its lock spin budget during the run (load per core above 0.9, its log says)"
    fi
done

# ---- Memory per key: 1,000,000 keys of 64-byte values written into fresh servers.

if has_case memory; then
    stop_servers
    servers=()
    start_server mem-tamzo tamzo "$half" "$server" "${tamzo_argv[@]}"
    start_server mem-memcached memcached "$half"
    rss() { ps -o rss= -p "$1" | tr -d ' '; }
    t0=$(info_field "${port_of[mem-tamzo]}" memory used_memory)
    tr0=$(rss "${pid_of[mem-tamzo]}") mr0=$(rss "${pid_of[mem-memcached]}")
    loadgen mem-tamzo "$work/mem.json" -r 1000000 -P 1 -T 0.2 --prefill
    loadgen mem-memcached "$work/mem.json" -r 1000000 -P 1 -T 0.2 --prefill
    t1=$(info_field "${port_of[mem-tamzo]}" memory used_memory)
    tr1=$(rss "${pid_of[mem-tamzo]}") mr1=$(rss "${pid_of[mem-memcached]}")
    [ -n "$t0" ] && [ -n "$t1" ] || die "INFO memory gave no used_memory"
    echo
    echo "memory per key (1,000,000 keys, 64-byte values):" \
        "tamzo used_memory $(((t1 - t0) / 1000000)) B," \
        "tamzo RSS $(((tr1 - tr0) * 1024 / 1000000)) B, memcached RSS $(((mr1 - mr0) * 1024 / 1000000)) B"
fi
