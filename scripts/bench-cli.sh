#!/usr/bin/env bash
# Measures tamzo-cli: pipe mode uploading 1,000,000 SET commands from a file against the load
# generator at one connection and pipeline 256, SET only, side by side with the null server (the
# ceiling) in each pass; and --latency --raw against a stand-in that answers PING after 5 ms.
# Prints medians and the ratio.
#
#   scripts/bench-cli.sh [options]
#     --runs N          passes; figures are their medians (3)
#     --seconds S       seconds per load generator measurement (5)
#     --server PATH     the tamzo-server to measure (default build/tamzo-server, built first)
#     --port-base N     first port tried (18401)
#   BENCH_DIR names the folder of loadgen.cpp and nullserver.cpp (../shared/bench).
set -euo pipefail
cd "$(dirname "$0")/.."

bench_script=bench-cli runs=3 seconds=5 server="" port_base=18401
# shellcheck source=scripts/bench-options.sh
. scripts/bench-options.sh
parse_options "$@"

# shellcheck source=scripts/bench-lib.sh
. scripts/bench-lib.sh

cli_bin=build/tamzo-cli
bash scripts/build.sh release tamzo-cli >"$work/build-cli.log" 2>&1 ||
    { tail -30 "$work/build-cli.log" >&2; die "the release build of tamzo-cli failed"; }
cli_bin=$(realpath "$cli_bin")

echo "tamzo bench-cli: $(git rev-parse --short HEAD 2>/dev/null || echo '?')$(git diff --quiet HEAD 2>/dev/null || echo ' (modified)')," \
    "$ncpu cores, server on $srv with $half threads, tamzo-cli and loadgen on $cli"
echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"

# ---- Pipe mode against the load generator at one connection, pipeline 256
commands=1000000
upload=$work/upload.txt
# Distinct keys, 64-byte values: what the generator sends, and DBSIZE checks every command landed.
value=$(printf 'x%.0s' $(seq 1 64))
awk -v n="$commands" -v v="$value" 'BEGIN {
    for (i = 0; i < n; i++) { k = "key:" i; printf "*3\r\n$3\r\nSET\r\n$%d\r\n%s\r\n$64\r\n%s\r\n", length(k), k, v }
}' >"$upload"

dbsize() {  # port
    local out
    out=$( (exec 3<>/dev/tcp/127.0.0.1/"$1" && printf '*1\r\n$6\r\nDBSIZE\r\n*1\r\n$4\r\nQUIT\r\n' >&3 &&
        timeout 5 cat <&3) 2>/dev/null | tr -d '\r') || true
    sed -n 's/^:\([0-9]*\)$/\1/p' <<<"$out" | head -1
}

pipe_rps=() gen_rps=() null_rps=()
for pass in $(seq 1 "$runs"); do
    name="pipe-$pass"
    start_server "$name" tamzo "$half" "$server"
    start=$(date +%s.%N)
    taskset -c "$cli" timeout -s KILL 300 "$cli_bin" -p "${port_of[$name]}" --pipe <"$upload" >"$work/pipe.out" 2>&1 ||
        { cat "$work/pipe.out" >&2; die "tamzo-cli --pipe failed"; }
    end=$(date +%s.%N)
    grep -q "^errors: 0, replies: $commands\$" "$work/pipe.out" ||
        { cat "$work/pipe.out" >&2; die "pipe mode did not end with 0 errors and $commands replies"; }
    keys=$(dbsize "${port_of[$name]}")
    [ "$keys" = "$commands" ] || die "DBSIZE is '$keys' after the upload, not $commands"
    pipe_rps+=("$(awk -v n="$commands" -v a="$start" -v b="$end" 'BEGIN {printf "%.0f", n / (b - a)}')")
    stop_servers

    start_server "gen-$pass" tamzo "$half" "$server"
    loadgen "gen-$pass" "$work/gen.json" -c 1 -t 1 -P 256 -T "$seconds" -r "$commands" --ratio 1:0
    gen_rps+=("$(json "$work/gen.json" rps)")
    stop_servers

    start_server "null-$pass" null "$half"
    loadgen "null-$pass" "$work/null.json" -c 1 -t 1 -P 256 -T "$seconds" -r "$commands" --ratio 1:0
    null_rps+=("$(json "$work/null.json" rps)")
    stop_servers
    echo "pass $pass: pipe ${pipe_rps[-1]} rps, loadgen ${gen_rps[-1]} rps, null server ${null_rps[-1]} rps"
done
pipe=$(median "${pipe_rps[@]}") gen=$(median "${gen_rps[@]}") null=$(median "${null_rps[@]}")
echo
echo "pipe mode, $commands SETs: $(fmt %.0f "$pipe") rps (median of $runs)"
echo "loadgen -c 1 -t 1 -P 256 --ratio 1:0: $(fmt %.0f "$gen") rps; null server $(fmt %.0f "$null") rps"
echo "pipe / loadgen: $(div "$pipe" "$gen") (target 0.7); null / loadgen: $(div "$null" "$gen")" \
    "$(awk -v n="$null" -v g="$gen" 'BEGIN {print (n >= 2 * g ? "(counts)" : "(under 2: the generator limits this figure)")}')"

# ---- --latency against a stand-in whose PING takes 5 ms
echo
TAMZO_CLI=$cli_bin RUNS=$runs python3 - <<'EOF'
import os, re, statistics, subprocess, sys, time
sys.path.insert(0, "tests/integration")
from hiquarv_fake import FakeServer

def delayed_ping(conn, s):
    while True:
        req = conn.read_request()
        if req is None:
            return
        time.sleep(0.005)
        conn.send(b"+PONG\r\n")

mins, avgs = [], []
for _ in range(int(os.environ["RUNS"])):
    with FakeServer(delayed_ping) as s:
        out = subprocess.run([os.environ["TAMZO_CLI"], "-p", str(s.port), "--latency", "--raw"],
                             capture_output=True, timeout=60, check=True).stdout.decode()
    mn, mx, avg, count = re.match(r"^(\d+) (\d+) (\d+\.\d\d) (\d+)\n$", out).groups()
    mins.append(int(mn))
    avgs.append(float(avg))
    print("latency pass: min %s max %s avg %s over %s samples" % (mn, mx, avg, count))
print("--latency --raw against a 5 ms PING: min %d (target at least 5), avg %.2f (target below 7), medians of %d"
      % (statistics.median(mins), statistics.median(avgs), len(mins)))
EOF
