#!/usr/bin/env bash
# Measures what modules cost, in one run beside the null server (the ceiling), with 4 server
# threads and 64 connections over the same 100,000 prefilled keys of 64 bytes:
#   - SET:GET 1:10 at pipeline 1 and 16 on a server without modules, on one with a test module
#     that registers a command filter doing nothing, and on the server with the test modules
#     basics, call, keyapi and blockmod loaded (no filter). While any module is loaded, server
#     threads hand the module GIL over around every wait (beforeSleep/afterSleep), so both module
#     servers pay for it;
#   - at pipeline 16, on that last server: PING beside the module command basics.const (a
#     constant reply), and GET beside call.pass - GET (a module command that answers through the
#     call API);
#   - at pipeline 1 and 16 on that server: GET beside keyapi.get (a module command that opens the
#     key for reading, reads it with QuarvModule_StringDMA and replies the bytes);
#   - at pipeline 1 on that server: the latency (p50, p99) of block.now (blocked, then unblocked
#     at once by the module's worker thread) beside GET's, with 64 connections and with one.
# Prints the medians, the ratios and whether each figure counts: only when the null server
# reached twice it at the same pipeline (else it measures the generator).
#
#   scripts/bench-modules.sh [options]
#     --runs N          passes; figures are their medians (3)
#     --seconds S       seconds per measurement (5)
#     --server PATH     the tamzo-server to measure (default build/tamzo-server, built first)
#     --port-base N     first port tried (18401)
#   BENCH_DIR names the folder of loadgen.cpp and nullserver.cpp (../shared/bench).
#
# Targets: with a module loaded (the filter, or the four without one), SET:GET reaches 0.9 of
# the server without modules; the constant module command reaches 0.9 of PING; keyapi.get
# reaches 0.8 of GET. call.pass - GET and the latencies are recorded without a target.
set -euo pipefail
cd "$(dirname "$0")/.."

bench_script=bench-modules runs=3 seconds=5 server="" port_base=18401
# shellcheck source=scripts/bench-options.sh
. scripts/bench-options.sh
parse_options "$@"

# shellcheck source=scripts/bench-lib.sh
. scripts/bench-lib.sh

modules=$(dirname "$server")/modules
if [ "$server" = "$(realpath build/tamzo-server)" ]; then
    bash scripts/build.sh release test_modules >"$work/modules.log" 2>&1 ||
        { tail -30 "$work/modules.log" >&2; die "the test modules do not build"; }
fi
for m in filters basics call keyapi blockmod; do [ -f "$modules/$m.so" ] || die "no $modules/$m.so beside the server"; done

threads=4
echo "tamzo bench-modules: $(git rev-parse --short HEAD 2>/dev/null || echo '?')$(git diff --quiet HEAD 2>/dev/null || echo ' (modified)')," \
    "$ncpu cores, server on $srv, loadgen on $cli with -t $half; $runs pass(es) of $seconds s"
echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
start_server null null "$threads"
start_server plain tamzo "$threads" "$server"
start_server filter tamzo "$threads" "$server" --loadmodule "$modules/filters.so" noop
start_server modules tamzo "$threads" "$server" --loadmodule "$modules/basics.so" --loadmodule "$modules/call.so" \
    --loadmodule "$modules/keyapi.so" --loadmodule "$modules/blockmod.so"
for name in plain filter modules; do loadgen "$name" "$work/fill.json" -P 16 -T 0.2 --prefill; done

# Each case: name of the server, pipeline, then the loadgen arguments (later ones win).
declare -A case_of rps_of p50_of p99_of
cases=(null-mix-1 null-mix-16 null-ping-16 plain-mix-1 plain-mix-16 filter-mix-1 filter-mix-16
    modules-mix-1 modules-mix-16 ping-16 const-16 get-16 callget-16 dmaget-16 get-1 dmaget-1
    block-1 get-1c block-1c)
case_of[null-mix-1]="null 1"
case_of[null-mix-16]="null 16"
case_of[null-ping-16]="null 16 -- PING"
case_of[plain-mix-1]="plain 1"
case_of[plain-mix-16]="plain 16"
case_of[filter-mix-1]="filter 1"
case_of[filter-mix-16]="filter 16"
case_of[modules-mix-1]="modules 1"
case_of[modules-mix-16]="modules 16"
case_of[ping-16]="modules 16 -- PING"
case_of[const-16]="modules 16 -- basics.const"
case_of[get-16]="modules 16 -- GET __rand_key__"
case_of[callget-16]="modules 16 -- call.pass - GET __rand_key__"
case_of[dmaget-16]="modules 16 -- keyapi.get __rand_key__"
case_of[get-1]="modules 1 -- GET __rand_key__"
case_of[dmaget-1]="modules 1 -- keyapi.get __rand_key__"
case_of[block-1]="modules 1 -- block.now x"
# One connection: the round trip alone, with nothing queued beside it.
case_of[get-1c]="modules 1 -c 1 -t 1 -- GET __rand_key__"
case_of[block-1c]="modules 1 -c 1 -t 1 -- block.now x"
for pass in $(seq 1 "$runs"); do
    for c in "${cases[@]}"; do
        read -ra words <<<"${case_of[$c]}"
        loadgen "${words[0]}" "$work/run.json" -P "${words[1]}" -T "$seconds" "${words[@]:2}"
        rps_of[$c]+="$(json "$work/run.json" rps) "
        p50_of[$c]+="$(json "$work/run.json" p50_ms) "
        p99_of[$c]+="$(json "$work/run.json" p99_ms) "
    done
    echo "bench-modules: pass $pass of $runs done after $SECONDS s" >&2
done
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"

med() { median_of "${rps_of[$1]}"; }
counts() {  # case null-case: "yes" when the null server reached twice the case's figure
    [ -n "$2" ] || return 0
    awk -v r="$(med "$1")" -v n="$(med "$2")" 'BEGIN {print (n >= 2 * r ? "yes" : "no (generator-bound)")}'
}
verdict() {  # value base target
    awk -v r="$1" -v b="$2" -v t="$3" 'BEGIN {print (r >= t * b ? "met" : "MISSED")}'
}
row() {  # label case base-case target null-case
    local r b ratio="" mark=record
    r=$(med "$2")
    if [ -n "$3" ]; then
        b=$(med "$3")
        ratio=$(div "$r" "$b")
        [ -z "$4" ] || mark=$(verdict "$r" "$b" "$4")
    fi
    printf "%-34s %9.0f %7s %7s  %-22s %s\n" "$1" "$r" "$ratio" "$mark" "$(counts "$2" "$5")" \
        "$(printf '%s' "${rps_of[$2]}" | xargs printf '%.0f ')"
}
echo
printf "%-34s %9s %7s %7s  %-22s %s\n" case rps ratio target counts "runs (rps)"
row "null server, SET:GET P1" null-mix-1 "" "" ""
row "null server, SET:GET P16" null-mix-16 "" "" ""
row "null server, PING P16" null-ping-16 "" "" ""
row "no modules, SET:GET P1" plain-mix-1 "" "" null-mix-1
row "no-op filter, SET:GET P1" filter-mix-1 plain-mix-1 0.9 null-mix-1
row "modules loaded, SET:GET P1" modules-mix-1 plain-mix-1 0.9 null-mix-1
row "no modules, SET:GET P16" plain-mix-16 "" "" null-mix-16
row "no-op filter, SET:GET P16" filter-mix-16 plain-mix-16 0.9 null-mix-16
row "modules loaded, SET:GET P16" modules-mix-16 plain-mix-16 0.9 null-mix-16
row "PING P16" ping-16 "" "" null-ping-16
row "basics.const P16 (x PING)" const-16 ping-16 0.9 null-ping-16
row "GET P16" get-16 "" "" null-ping-16
row "call.pass - GET P16 (x GET)" callget-16 get-16 "" null-ping-16
row "keyapi.get P16 (x GET)" dmaget-16 get-16 0.8 null-ping-16
row "GET P1" get-1 "" "" null-mix-1
row "keyapi.get P1 (x GET)" dmaget-1 get-1 0.8 null-mix-1
row "block.now P1" block-1 "" "" null-mix-1
row "GET P1, 1 connection" get-1c "" "" ""
row "block.now P1, 1 connection" block-1c "" "" ""

# Latencies, no target: the generator's histogram has 0.01 ms steps.
latrow() {  # label case
    local runs_text
    runs_text=$(paste -d/ <(xargs -n1 <<<"${p50_of[$2]}") <(xargs -n1 <<<"${p99_of[$2]}") | xargs)
    printf "%-34s %9s %9s  %s\n" "$1" "$(fmt %.2f "$(median_of "${p50_of[$2]}")")" \
        "$(fmt %.2f "$(median_of "${p99_of[$2]}")")" "$runs_text"
}
echo
printf "%-34s %9s %9s  %s\n" "latency, modules loaded" "p50 ms" "p99 ms" "runs (p50/p99)"
latrow "GET P1" get-1
latrow "block.now P1" block-1
latrow "GET P1, 1 connection" get-1c
latrow "block.now P1, 1 connection" block-1c
