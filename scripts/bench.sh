#!/usr/bin/env bash
# Measures tamzo-server beside the null server (the ceiling a request/reply server reaches here) and
# memcached under the same load, in one run, then the memory per key; on request, the same under CPU
# contention and with background work. Prints medians, the ratios, and whether each tamzo figure
# counts: only when the null server reached twice it in the same run, else the load generator, not
# the server, may have set it.
#
#   scripts/bench.sh [options]
#     --runs N             passes over every case; figures are their medians (3)
#     --seconds S          seconds per measurement (10)
#     --quick              1 pass of 3 s per measurement and no memory part (under two minutes)
#     --cases LIST         comma-separated subset of mix,get,set,scaling,memory (all; scaling
#                          includes mix, whose tamzo figure is its top thread count), and the
#                          cases run only when named: contention, background (below)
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
#
# contention: the null server, memcached and tamzo-server with 1, 2 and 4 threads under the 1:10 mix
# at pipeline 1 and 16, each measured while BENCH_DIR/hog.sh runs a busy loop on every CPU (the
# generator's too); prints 4 threads over 1 thread and over memcached at each pipeline, and p999.
# --compare adds the second server, with as many threads as the first.
# background: SET only over 1,000,000 preloaded keys of 64 bytes at pipeline 1 and 16, on servers of
# their own (threads and cores as above): one without background work beside one with each kind of
# work during its measurements: background saves back to back by fork and by save thread, rewrites
# of the append-only file back to back (appendfsync everysec), appendfsync everysec alone, and
# allkeys-lru eviction with maxmemory at three quarters of the preloaded data. Prints each against
# the one without the work, and how much work ran.
#   scripts/bench.sh --cases contention,background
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
    case $c in mix | get | set | scaling | memory | contention | background) ;; *) die "unknown case '$c' in --cases" ;; esac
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
! has_case contention || [ -f "$bench/hog.sh" ] || die "no hog.sh in $bench (set BENCH_DIR)"

# shellcheck source=scripts/bench-lib.sh
. scripts/bench-lib.sh

declare -A rps_of p999_of llw_of
ratio_of_case() { case $1 in mix | contention) echo 1:10 ;; get) echo 0:1 ;; set | background) echo 1:0 ;; esac; }
bg_keys=1000000

# The background case's work, begun and ended around each measurement of its server.
declare -A work_of done_of
fork_usec=()
evicted0=0
start_work() {  # name
    local port=${port_of[$1]}
    case ${work_of[$1]} in
        fork | thread)
            start_repeating "$port" BGSAVE qdb_bgsave_in_progress "$work/work.txt"
            await_field "$port" persistence qdb_bgsave_in_progress 1 200 || true ;;
        rewrite)
            start_repeating "$port" BGREWRITEAOF aof_rewrite_in_progress "$work/work.txt"
            await_field "$port" persistence aof_rewrite_in_progress 1 200 || true ;;
        evict) evicted0=$(info_field "$port" stats evicted_keys) ;;
    esac
}
stop_work() {  # name key: records how much work ran in done_of[key]
    local port=${port_of[$1]} n="" field="" n_fork
    case ${work_of[$1]} in
        fork | thread)
            stop_repeating "$work/work.txt" '^Background saving started' >"$work/work.count"
            field=qdb_bgsave_in_progress ;;
        rewrite)
            stop_repeating "$work/work.txt" 'rewriting started' >"$work/work.count"
            field=aof_rewrite_in_progress ;;
        evict) n=$(($(info_field "$port" stats evicted_keys) - evicted0)) ;;
    esac
    # A save or rewrite left running would take cores from the next server's measurement.
    if [ -n "$field" ]; then
        n=$(<"$work/work.count")
        await_field "$port" persistence "$field" 0 12000 || die "$1: its $field did not end within 10 minutes"
    fi
    if [ "${work_of[$1]}" = fork ]; then
        n_fork=$(info_field "$port" stats latest_fork_usec)
        fork_usec+=("${n_fork:--}")
    fi
    [ -z "$n" ] || done_of[$2]+="$n "
}

measure() {  # case pipeline name
    local c=$1 pipeline=$2 name=$3 pid=${pid_of[$3]} port=${port_of[$3]} key="$1:$2:$3" w0="" w1=""
    local out="$work/run.json"
    if ! alive "$pid"; then
        show_logs "$name"
        die "$name has exited between measurements"
    fi
    local keys=()
    [ "$c" != background ] || keys=(-r "$bg_keys")
    kill -CONT "$pid"
    [ "$c" != contention ] || start_hog "$seconds"
    [ "$c" != background ] || start_work "$name"
    [ "${kind_of[$name]}" != tamzo ] || w0=$(info_field "$port" cpu long_lock_waits)
    loadgen "$name" "$out" -P "$pipeline" -T "$seconds" --ratio "$(ratio_of_case "$c")" "${keys[@]}"
    [ "${kind_of[$name]}" != tamzo ] || w1=$(info_field "$port" cpu long_lock_waits)
    [ "$c" != background ] || stop_work "$name" "$key"
    [ "$c" != contention ] || stop_hog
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

in_pass_order() {  # pass name...: prints the names, in reverse order on even passes
    local pass=$1 i
    shift
    if [ $((pass % 2)) = 0 ]; then for ((i = $#; i >= 1; i--)); do echo "${!i}"; done; else printf '%s\n' "$@"; fi
}
prefill_and_stop() {  # keys: fills every started server over that many keys, then stops it
    local name
    for name in "${servers[@]}"; do
        [ "${kind_of[$name]}" = null ] || loadgen "$name" "$work/prefill.json" -r "$1" -P 1 -T 0.2 --prefill
        kill -STOP "${pid_of[$name]}"
    done
    echo "bench: started and prefilled after $SECONDS s:$(for n in "${servers[@]}"; do printf ' %s :%s' "$n" "${port_of[$n]}"; done)" >&2
}
detuning_notes() {
    local name
    for name in "${servers[@]}"; do
        [ "${kind_of[$name]}" = tamzo ] || continue
        if grep -qs "Detuning locks" "$work/$name.log" "$work/$name.out"; then
            echo "note: $name shortened its lock spin budget during the run (load per core above 0.9, its log says)"
        fi
    done
}
measure_pipelines() {  # case pass name...: measures each server at pipeline 1 and 16, in the pass's order
    local c=$1 pass=$2 pipeline name order
    shift 2
    mapfile -t order < <(in_pass_order "$pass" "$@")
    for pipeline in 1 16; do
        for name in "${order[@]}"; do measure "$c" "$pipeline" "$name"; done
    done
}
# The tamzo-server with that many threads: the scaling case's, or the one the other cases share.
tamzo_with() { if [ "$1" = "$half" ]; then echo tamzo; else echo "tamzo-t$1"; fi; }
want_server() {  # name kind threads [binary directive...]: starts it unless another case did
    [ -n "${pid_of[$1]:-}" ] || start_server "$@"
}

main_cases=()
for c in mix get set; do has_case "$c" && main_cases+=("$c"); done
tamzos=() contenders=()
if [ ${#main_cases[@]} -gt 0 ] || has_case contention; then
    want_server null null "$half"
    want_server memcached memcached "$half"
fi
if [ ${#main_cases[@]} -gt 0 ]; then
    tamzos=(tamzo)
    want_server tamzo tamzo "$half" "$server" "${tamzo_argv[@]}"
    if [ -n "$compare" ]; then
        want_server tamzo-B tamzo "$half" "$compare" "${compare_argv[@]}"
        tamzos+=(tamzo-B)
    fi
    if has_case scaling; then
        for t in "${scale_threads[@]}"; do want_server "tamzo-t$t" tamzo "$t" "$server" "${tamzo_argv[@]}"; done
    fi
fi
if has_case contention; then
    contenders=(null memcached)
    for t in 1 2 4; do
        want_server "$(tamzo_with $t)" tamzo "$t" "$server" "${tamzo_argv[@]}"
        contenders+=("$(tamzo_with $t)")
    done
    if [ -n "$compare" ]; then
        want_server tamzo-B tamzo "$half" "$compare" "${compare_argv[@]}"
        contenders+=(tamzo-B)
    fi
fi
main_runs=0
if [ ${#servers[@]} -gt 0 ]; then
    prefill_and_stop 100000
    main_runs=$runs
fi
main_servers=(null memcached "${tamzos[@]}")
for pass in $(seq 1 "$main_runs"); do
    for c in "${main_cases[@]}"; do measure_pipelines "$c" "$pass" "${main_servers[@]}"; done
    if has_case scaling; then
        for pipeline in 1 16; do
            for t in "${scale_threads[@]}"; do measure mix "$pipeline" "tamzo-t$t"; done
        done
    fi
    ! has_case contention || measure_pipelines contention "$pass" "${contenders[@]}"
    echo "bench: pass $pass of $main_runs done after $SECONDS s; load average $(cut -d' ' -f1-3 /proc/loadavg)" >&2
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
p999_of_key() {
    local p
    # shellcheck disable=SC2086
    p=$(median ${p999_of[$1]})
    if [ "$p" = - ]; then echo -; else fmt_p999 "$p"; fi
}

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

if has_case contention; then
    echo
    echo "under CPU contention: mix 1:10 while hog.sh runs a busy loop on each of CPUs 0-$((ncpu - 1));" \
        "tamzo-server with 1, 2 and 4 threads on cores $srv"
    print_row case P server rps "p999 ms" "lk wt/s" "x memc" "x null" counts "runs (rps)"
    t1=$(tamzo_with 1) t4=$(tamzo_with 4)
    for pipeline in 1 16; do
        first="mix+hog"
        for name in "${contenders[@]}"; do
            case $name in
                null | memcached) label=$name ;;
                tamzo-B) label="B $half thr" ;;
                *) label="tamzo ${threads_of[$name]} thr" ;;
            esac
            row contention "$pipeline" "$name" "$label" "$first"
            first=""
        done
        if [ "$pipeline" = 1 ]; then want_mc=0.8; else want_mc=1.5; fi
        echo "          4 vs 1 threads: $(div "${med["contention:$pipeline:$t4"]}" "${med["contention:$pipeline:$t1"]}")x" \
            "(target 1 or more); 4 threads over memcached:" \
            "$(div "${med["contention:$pipeline:$t4"]}" "${med["contention:$pipeline:memcached"]}")" \
            "(target $want_mc or more); 4 threads p999: $(p999_of_key "contention:$pipeline:$t4") ms (target under 10)"
        [ -z "$compare" ] ||
            echo "          B / A: $(div "${med["contention:$pipeline:tamzo-B"]}" "${med["contention:$pipeline:tamzo"]}")"
    done
fi
detuning_notes

# ---- Background work: the same server beside itself without the work, 1,000,000 keys each.

if has_case background; then
    stop_servers
    servers=()
    bg_works=(none fork thread rewrite everysec evict)
    for w in "${bg_works[@]}"; do
        case $w in
            none) extra=() ;;
            fork) extra=(--use-fork yes) ;;
            thread) extra=(--use-fork no) ;;
            rewrite | everysec) extra=(--appendonly yes --appendfsync everysec --auto-aof-rewrite-percentage 0) ;;
            evict) extra=(--maxmemory-policy allkeys-lru) ;;
        esac
        start_server "bg-$w" tamzo "$half" "$server" "${tamzo_argv[@]}" "${extra[@]}"
        work_of[bg-$w]=$w
    done
    prefill_and_stop "$bg_keys"
    # The limit is below the data, so that the SETs of evicted keys keep eviction running; the
    # first cut is made here, before any measurement.
    port=${port_of[bg-evict]}
    kill -CONT "${pid_of[bg-evict]}"
    used=$(info_field "$port" memory used_memory)
    [ -n "$used" ] || die "INFO memory gave no used_memory"
    limit=$((used * 3 / 4))
    [ "$(send "$port" CONFIG SET maxmemory "$limit")" = OK ] || die "bg-evict: CONFIG SET maxmemory $limit failed"
    for _ in $(seq 1 6000); do
        [ "$(info_field "$port" memory used_memory)" -gt "$limit" ] || break
        send "$port" SET bench:evict x >/dev/null
        sleep 0.05
    done
    kill -STOP "${pid_of[bg-evict]}"
    for pass in $(seq 1 "$runs"); do
        measure_pipelines background "$pass" "${servers[@]}"
        echo "bench: background pass $pass of $runs done after $SECONDS s; load average $(cut -d' ' -f1-3 /proc/loadavg)" >&2
    done

    echo
    echo "background work: SET only over $bg_keys preloaded keys of 64 bytes, tamzo-server with $half threads" \
        "on cores $srv"
    echo "x none: this row's rps over the same server's without the work; done: saves or rewrites started, or"
    echo "keys evicted, in one measurement (median)"
    bg_row() { printf "%-3s %-31s %9s %8s %8s %7s %7s %10s  %s\n" "$@"; }
    bg_row P work rps "p999 ms" "lk wt/s" "x none" target "done" "runs (rps)"
    # shellcheck disable=SC2086 # the lists of figures are split into words on purpose
    for pipeline in 1 16; do
        base=$(median ${rps_of["background:$pipeline:bg-none"]})
        for w in "${bg_works[@]}"; do
            key="background:$pipeline:bg-$w"
            r=$(median ${rps_of[$key]})
            case $w in
                none) label="none" target="" ;;
                fork) label="saves by fork" target=0.5 ;;
                thread) label="saves by save thread" target=0.7 ;;
                rewrite) label="rewrites (appendfsync everysec)" target=0.7 ;;
                everysec) label="appendfsync everysec" target=0.9 ;;
                evict) label="allkeys-lru eviction" target=0.8; [ "$pipeline" = 1 ] || target=0.6 ;;
            esac
            vs=""
            [ "$w" = none ] || vs=$(div "$r" "$base")
            bg_row "$pipeline" "$label" "$(fmt %.0f "$r")" "$(p999_of_key "$key")" \
                "$(fmt %.1f "$(median ${llw_of[$key]})")" "$vs" "$target" "$(median ${done_of[$key]:--})" \
                "$(printf '%s' "${rps_of[$key]}" | xargs printf '%.0f ')"
        done
    done
    fu=$(median "${fork_usec[@]}")
    [ "$fu" = - ] || fu=$(awk -v u="$fu" 'BEGIN {printf "%.1f", u / 1000}')
    echo "one fork of the data set (INFO latest_fork_usec after each measurement, median): $fu ms"
    detuning_notes
fi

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
