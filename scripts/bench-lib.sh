# Shared by the benchmark scripts: the processes they start (and end), the cores each side gets,
# starting servers, reading INFO fields, running the load generator, and medians and ratios.
#
# Sourced after the caller has set: server (the tamzo-server binary, or empty to build and use
# build/tamzo-server), bench (the folder of loadgen.cpp and nullserver.cpp), seconds, port_base,
# and defined die().

# ---- Processes: every one this script starts is in pids, and ends with it.

work=$(mktemp -d)
pids=()
loadgen_pid=""
stop_servers() {
    local pid left
    [ ${#pids[@]} -gt 0 ] || return 0
    # A stopped process keeps SIGTERM pending until it is continued.
    for pid in "${pids[@]}"; do kill -CONT "$pid" 2>/dev/null || true; kill -TERM "$pid" 2>/dev/null || true; done
    for _ in $(seq 1 50); do
        left=0
        for pid in "${pids[@]}"; do alive "$pid" && left=1; done
        [ $left = 0 ] && break
        sleep 0.1
    done
    for pid in "${pids[@]}"; do alive "$pid" && kill -KILL "$pid" 2>/dev/null; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    pids=()
}
cleanup() {
    [ -z "$loadgen_pid" ] || kill -KILL "$loadgen_pid" 2>/dev/null || true
    [ -z "${repeater:-}" ] || kill "$repeater" 2>/dev/null || true
    [ -z "${hog_pid:-}" ] || stop_hog
    stop_servers
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
# A zombie still answers kill -0, so ask for its state.
alive() { local s; s=$(ps -o stat= -p "$1" 2>/dev/null) && [ -n "$s" ] && [[ $s != Z* ]]; }

bash scripts/install-deps.sh bench >&2 || die "cannot install memcached and procps (scripts/install-deps.sh bench)"
command -v memcached >/dev/null || die "memcached is not installed"
if [ -z "$server" ]; then
    server=build/tamzo-server
    bash scripts/build.sh release tamzo-server >"$work/build.log" 2>&1 ||
        { tail -30 "$work/build.log" >&2; die "the release build failed"; }
fi
[ -x "$server" ] || die "--server: $server is not an executable"
server=$(realpath "$server")
# The tools are built once into the (ignored) build tree, again only when their source changes.
tools=build/bench-tools
mkdir -p "$tools"
for tool in loadgen nullserver; do
    [ "$tools/$tool" -nt "$bench/$tool.cpp" ] ||
        g++ -O2 -std=c++17 -pthread -o "$tools/$tool" "$bench/$tool.cpp" || die "cannot build $tool"
done

# Cores: half for the servers, half for the generator, each side four on a machine of 8 or more.
# They come from the cores this script may use (taskset -c 6,7 bash scripts/bench-....sh keeps
# every process on 6 and 7: taskset would otherwise move them onto any core of the machine).
cpus=()
for part in $(sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' /proc/self/status | tr , ' '); do
    if [[ $part == *-* ]]; then mapfile -t -O ${#cpus[@]} cpus < <(seq "${part%-*}" "${part#*-}"); else cpus+=("$part"); fi
done
[ ${#cpus[@]} -gt 0 ] || mapfile -t cpus < <(seq 0 $(($(nproc) - 1)))
ncpu=${#cpus[@]}
if [ "$ncpu" -ge 8 ]; then half=4; elif [ "$ncpu" -ge 2 ]; then half=$((ncpu / 2)); else half=1; fi
cpu_list() { local IFS=,; echo "$*"; }
srv=$(cpu_list "${cpus[@]:0:half}")
if [ "$ncpu" -ge 2 ]; then cli=$(cpu_list "${cpus[@]:half:half}"); else cli=${cpus[0]}; fi
scale_threads=()
for t in 1 2 4; do [ $t -lt $half ] && scale_threads+=("$t"); done

next_port=$port_base
port=""
listening() { (exec 3<>/dev/tcp/127.0.0.1/"$1") 2>/dev/null; }
pick_port() {  # [bus]: sets port to the next one that nothing listens on, nor with bus on the port
    # 10000 above it, where a cluster node listens for its bus
    while listening "$next_port" || { [ -n "${1:-}" ] && listening $((next_port + 10000)); }; do
        next_port=$((next_port + 1))
    done
    port=$next_port
    next_port=$((next_port + 1))
}

declare -A port_of pid_of kind_of threads_of
servers=()
show_logs() {  # name
    local f
    for f in "$work/$1.out" "$work/$1.log"; do
        [ -s "$f" ] && { echo "--- $f (last lines)" >&2; tail -20 "$f" >&2; }
    done
    return 0
}

start_server() {  # name kind threads [binary directive...]; kind cluster is tamzo in cluster mode
    local name=$1 kind=$2 threads=$3 cmd=()
    shift 3
    if [ "$kind" = cluster ]; then
        pick_port bus
        [ "$port" -le 55535 ] || die "$name: no bus port 10000 above $port (--port-base)"
    else
        pick_port
    fi
    case $kind in
        null) cmd=("$tools/nullserver" "$port" "$threads") ;;
        memcached)
            cmd=(memcached -p "$port" -l 127.0.0.1 -t "$threads" -m 4096 -U 0)
            [ "$(id -u)" -ne 0 ] || cmd+=(-u "$(id -un)") ;;
        tamzo | cluster)
            local bin=$1
            shift
            mkdir -p "$work/$name"
            cmd=("$bin" --port "$port" --bind 127.0.0.1 --server-threads "$threads" --dir "$work/$name"
                --logfile "$work/$name.log" --save "" --appendonly no)
            [ "$kind" = tamzo ] || cmd+=(--cluster-enabled yes)
            cmd+=("$@") ;;
    esac
    taskset -c "$srv" "${cmd[@]}" >"$work/$name.out" 2>&1 &
    pids+=($!)
    pid_of[$name]=$!
    port_of[$name]=$port
    kind_of[$name]=$kind
    threads_of[$name]=$threads
    servers+=("$name")
    for _ in $(seq 1 200); do
        if ! alive "${pid_of[$name]}"; then
            show_logs "$name"
            die "$name exited at start (${cmd[*]})"
        fi
        if listening "$port"; then return 0; fi
        sleep 0.05
    done
    show_logs "$name"
    die "$name does not listen on port $port after 10 s"
}

info_text() {  # port section field: prints the field's value, nothing when absent
    local out
    # shellcheck disable=SC2016 # the dollars are the protocol's
    out=$( (exec 3<>/dev/tcp/127.0.0.1/"$1" &&
        printf '*2\r\n$4\r\nINFO\r\n$%d\r\n%s\r\n*1\r\n$4\r\nQUIT\r\n' ${#2} "$2" >&3 &&
        timeout 5 cat <&3) 2>/dev/null | tr -d '\r') || true
    sed -n "s/^$3:\\(.*\\)\$/\\1/p" <<<"$out"
}
info_field() {  # port section field: prints the field's value when it is a number
    info_text "$@" | grep -E '^[0-9.]+$' || true
}
await_field() {  # port section field value tries: waits until the field reads value, 0.05 s a try
    local i
    for ((i = 0; i < $5; i++)); do
        [ "$(info_field "$1" "$2" "$3")" = "$4" ] && return 0
        sleep 0.05
    done
    return 1
}

send() {  # port command...: sends one command, prints its reply's first line without the type
    local port=$1 out req
    shift
    # The x keeps the last line end, which command substitution would strip.
    req=$(printf '*%d\r\n' $#; for a in "$@"; do printf '$%d\r\n%s\r\n' ${#a} "$a"; done; printf x)
    req=${req%x}
    # Only the first line: a forked save holds a copy of the connection, so its end comes late.
    out=$( (exec 3<>/dev/tcp/127.0.0.1/"$port" && printf '%s' "$req" >&3 && timeout 600 head -1 <&3) 2>/dev/null |
        tr -d '\r') || true
    cut -c2- <<<"$out"
}
now() { date +%s.%N; }
rate() { awk -v n="$1" -v a="$2" -v b="$3" 'BEGIN {printf "%.0f", n / (b - a)}'; }
mb_rate() { awk -v n="$1" -v a="$2" -v b="$3" 'BEGIN {printf "%.1f", n / 1048576 / (b - a)}'; }

# Background work back to back: the command is sent again as soon as the INFO persistence
# field stops reading 1; each reply's first line goes to the log file. The loop ends by itself
# once asked, so that no command it has begun lands after the stop.
repeater=""
start_repeating() {  # port command field log
    : >"$4"
    rm -f "$4.stop"
    (while [ ! -e "$4.stop" ]; do
        send "$1" "$2" >>"$4"
        while [ "$(info_field "$1" persistence "$3")" = 1 ]; do sleep 0.05; done
    done) &
    repeater=$!
}
stop_repeating() {  # log pattern: prints how many replies matched the pattern; called outside a
    # subshell, returns once the work under way has ended
    [ -n "$repeater" ] || return 0
    touch "$1.stop"
    wait "$repeater" 2>/dev/null || true
    repeater=""
    grep -c "$2" "$1" || true
}

# CPU contention: hog.sh's busy loops on every CPU, the generator's included, as other work on a
# shared host would take them. The loops end by themselves a while after the measurement even
# when this script is killed outright.
hog_pid=""
hog_loops=()
start_hog() {  # seconds of load the loops must outlast
    bash "$bench/hog.sh" "$(cpu_list "${cpus[@]}")" "$((${1%.*} + 30))" >/dev/null 2>&1 &
    hog_pid=$!
    for _ in $(seq 1 200); do
        mapfile -t hog_loops < <(pgrep -P "$hog_pid" || true)
        [ ${#hog_loops[@]} -lt "$ncpu" ] || return 0
        sleep 0.05
    done
    die "hog.sh did not start its $ncpu busy loops"
}
stop_hog() {  # ends the loops and waits until none spins on
    local pid
    [ -n "$hog_pid" ] || return 0
    kill -TERM "$hog_pid" 2>/dev/null || true
    wait "$hog_pid" 2>/dev/null || true
    hog_pid=""
    for pid in "${hog_loops[@]}"; do
        for _ in $(seq 1 100); do alive "$pid" || break; sleep 0.02; done
        alive "$pid" && kill -KILL "$pid" 2>/dev/null
    done
    hog_loops=()
}

json() { sed -n "s/.*\"$2\": *\\([0-9.]*\\).*/\\1/p" "$1" | tail -1; }
loadgen_limit=$((${seconds%.*} + 120))
loadgen() {  # name out-file loadgen-argument...: runs the generator on its cores, fails loudly
    local name=$1 out=$2 rc=0
    shift 2
    local args=(-p "${port_of[$name]}" -c 64 -t "$half" -r 100000 -d 64 -q "$@")
    [ "${kind_of[$name]}" != memcached ] || args+=(--memcache)
    # A server that stops answering would hold the generator for ever.
    taskset -c "$cli" timeout -s KILL "$loadgen_limit" "$tools/loadgen" "${args[@]}" >"$out" 2>"$out.err" &
    loadgen_pid=$!
    wait "$loadgen_pid" || rc=$?
    loadgen_pid=""
    if [ $rc -ne 0 ] || ! grep -q '"rps"' "$out"; then
        echo "bench: loadgen against $name failed (exit $rc): loadgen ${args[*]}" >&2
        [ "$(json "$out" errors)" = "" ] || [ "$(json "$out" errors)" = 0 ] ||
            echo "bench: $name answered $(json "$out" errors) requests with an error reply" >&2
        [ $rc -ne 137 ] || echo "bench: it was killed after $loadgen_limit s: the server stopped answering" >&2
        cat "$out.err" "$out" >&2
        if ! alive "${pid_of[$name]}"; then
            show_logs "$name"
            die "$name died under load"
        fi
        die "stopping (an error reply, a lost connection or a stuck server)"
    fi
}

# ---- Medians and ratios

median() {  # values...: prints their median, or - when any is missing
    local v
    for v in "$@"; do [ "$v" != - ] || { echo -; return; }; done
    printf '%s\n' "$@" | sort -g | awk '{a[NR] = $1} END {print NR % 2 ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'
}
# A pass appends each figure to a string, space-separated.
median_of() { local v; read -ra v <<<"$1"; median "${v[@]}"; }
fmt() { [ "$2" = - ] && echo - || awk -v f="$1" -v v="$2" 'BEGIN {printf f, v}'; }
# The generator's latency histogram ends at 40.96 ms: a p999 there is that much or more.
fmt_p999() { awk -v v="$1" 'BEGIN {if (v >= 40.96) print ">=40.96"; else printf "%.2f", v}'; }
div() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}'; }

# Each part's figures, printed as they come and again together at the end.
summary=()
say() { echo "$*"; summary+=("$*"); }
print_summary() {
    echo
    echo "==== summary: $command_line"
    echo "release build of $(git rev-parse --short HEAD 2>/dev/null || echo '?');" \
        "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
    printf '%s\n' "${summary[@]}"
}
