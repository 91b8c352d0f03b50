#!/usr/bin/env bash
# Measures replication. On the master's side: SET throughput (64-byte values, 64 connections,
# pipeline 16, server-threads as the lib gives the server side) with no replica, with one and
# with two stream consumers attached (scripts/bench-replica.py: reads the stream as fast as it
# can and acknowledges once a second), beside the null server's ceiling; and the payload rate
# (MB/s and keys/s) of a full resynchronisation of 1,000,000 keys of mixed types from disk, and
# by socket (fork and thread mode), beside SAVE of the same data in the same run. Prints medians.
#
# On the replica's side, with real servers as replicas (the parts not run by default):
#   replica-sync  the time from REPLICAOF to a connected link on a fresh replica, for --sync-keys
#                 keys of 512-byte values (uncompressed snapshots: about 1 GB at 2,000,000), by disk
#                 and by socket, with the replica's repl-diskless-load disabled and swapdb; beside
#                 SAVE of the same data plus the start of a server that loads that file
#   partial       the time to a connected link again after CLIENT KILL TYPE master on the replica,
#                 with 10,000 SETs made on the master in the gap (the replica, which reconnects at
#                 once, is held by a DEBUG SLEEP run in one transaction with the kill; timed by
#                 the replica's log from the hold's end; checked to be a partial resync that sent
#                 the whole gap from the backlog)
#   lag           SET throughput with one replica attached beside none and the null server's
#                 ceiling, the replica's lag under that load (scripts/bench-lag.py asks both sides
#                 every 100 ms) and its catch-up time once the load stops
#   active        two active replicas of each other under the same load on both at once: the time
#                 after it stops until their digests are equal and their offsets stop moving
# A replica gets the upper half of the generator's cores (the lag sampler runs with the
# generator); the two active replicas split the server's cores.
#
#   scripts/bench-replication.sh [options]
#     --runs N          passes; figures are their medians (3)
#     --seconds S       seconds per load measurement (5)
#     --server PATH     the tamzo-server to measure (default build/tamzo-server, built first)
#     --port-base N     first port tried (18601)
#     --parts LIST      comma-separated subset of: stream, sync, replica-sync, partial, lag,
#                       active (default stream,sync)
#     --sync-keys N     keys for replica-sync (2000000)
#   BENCH_DIR names the folder of loadgen.cpp and nullserver.cpp (../shared/bench).
set -euo pipefail
cd "$(dirname "$0")/.."

bench_script=bench-replication runs=3 seconds=5 parts="stream,sync" server="" port_base=18601 sync_keys=2000000
extra_option() {
    case $1 in
        --parts) parts=$2 ;;
        --sync-keys) sync_keys=$2 ;;
        *) return 1 ;;
    esac
}
# shellcheck source=scripts/bench-options.sh
. scripts/bench-options.sh
parse_options "$@"
check_parts stream sync replica-sync partial lag active
[[ $sync_keys =~ ^[1-9][0-9]*$ ]] || die "--sync-keys wants a positive whole number, not '$sync_keys'"

# shellcheck source=scripts/bench-lib.sh
. scripts/bench-lib.sh

echo "tamzo bench-replication: $(git rev-parse --short HEAD 2>/dev/null || echo '?')$(git diff --quiet HEAD 2>/dev/null || echo ' (modified)')," \
    "$ncpu cores, server on $srv with $half threads, loadgen on $cli"
echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"


keys=1000000
shapes=(string:400000:1:0 list:150000:5:400000 hash:150000:5:550000 set:150000:5:700000 zset:150000:5:850000)
consumers=()
start_consumer() {  # port
    taskset -c "$cli" python3 scripts/bench-replica.py "$1" >"$work/consumer.out" 2>&1 &
    consumers+=($!)
    pids+=($!)
}
stop_consumers() {
    local pid
    for pid in "${consumers[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
    consumers=()
}

# ---- SET throughput with stream consumers attached
if has_part stream; then
    declare -A rps
    for pass in $(seq 1 "$runs"); do
        # The null server's ceiling with the same load: a figure counts only below half of it.
        start_server "null-$pass" null "$half"
        loadgen "null-$pass" "$work/run.json" -P 16 -T "$seconds" --ratio 1:0
        rps[null]+="$(json "$work/run.json" rps) "
        echo "pass $pass, null server: $(json "$work/run.json" rps) rps"
        stop_servers
        for n in 0 1 2; do
            name="stream-$n-$pass"
            start_server "$name" tamzo "$half" "$server"
            for _ in $(seq 1 "$n"); do start_consumer "${port_of[$name]}"; done
            for _ in $(seq 1 500); do
                [ "$(info_field "${port_of[$name]}" replication connected_slaves)" = "$n" ] &&
                    [ "$(grep -c 'Synchronization with replica' "$work/$name.log" || true)" = "$n" ] && break
                sleep 0.02
            done
            loadgen "$name" "$work/run.json" -P 16 -T "$seconds" --ratio 1:0
            rps[$n]+="$(json "$work/run.json" rps) "
            echo "pass $pass, $n consumers: $(json "$work/run.json" rps) rps," \
                "$(info_field "${port_of[$name]}" replication connected_slaves) replicas at the end"
            stop_consumers
            stop_servers
            rm -rf "${work:?}/$name"
        done
    done
    echo
    base=$(median_of "${rps[0]}")
    null=$(median_of "${rps[null]}")
    counts="counts"
    awk -v n="$null" -v b="$base" 'BEGIN {exit !(n < 2 * b)}' &&
        counts="does not count: the null server reached only $(div "$null" "$base")x"
    say "SET, 64 connections, pipeline 16, no replica: $(fmt %.0f "$base") rps; null server $(fmt %.0f "$null") ($counts)"
    for n in 1 2; do
        r=$(median_of "${rps[$n]}")
        say "SET with $n stream consumer(s): $(fmt %.0f "$r") rps, $(div "$r" "$base") of it (target 0.8 for one)"
    done
fi

# ---- Full resynchronisation payload beside SAVE
if has_part sync; then
    declare -A mb krate
    for pass in $(seq 1 "$runs"); do
        for mode in save disk socket-fork socket-thread; do
            name="sync-$mode-$pass"
            opts=()
            case $mode in
                socket-fork) opts=(--repl-diskless-sync yes --repl-diskless-sync-delay 0 --use-fork yes) ;;
                socket-thread) opts=(--repl-diskless-sync yes --repl-diskless-sync-delay 0 --use-fork no) ;;
            esac
            start_server "$name" tamzo "$half" "$server" "${opts[@]}"
            python3 scripts/bench-fill.py "${port_of[$name]}" "${shapes[@]}" || die "filling the server failed"
            [ "$(send "${port_of[$name]}" DBSIZE)" = "$keys" ] || die "the fill did not make $keys keys"
            if [ "$mode" = save ]; then
                start=$(now)
                [ "$(send "${port_of[$name]}" SAVE)" = OK ] || die "SAVE failed"
                end=$(now)
                bytes=$(stat -c %s "$work/$name/dump.qdb")
                secs=$(awk -v a="$start" -v b="$end" 'BEGIN {printf "%.3f", b - a}')
            else
                capa=()
                [ "$mode" = disk ] || capa=(--capa-eof)
                read -r bytes secs < <(taskset -c "$cli" python3 scripts/bench-replica.py "${port_of[$name]}" \
                    --payload-only "${capa[@]}") || die "the $mode payload could not be read"
            fi
            mb[$mode]+="$(awk -v n="$bytes" -v s="$secs" 'BEGIN {printf "%.1f", n / 1048576 / s}') "
            krate[$mode]+="$(awk -v n="$keys" -v s="$secs" 'BEGIN {printf "%.0f", n / s}') "
            echo "pass $pass, $mode: $bytes bytes in $secs s"
            stop_servers
            rm -rf "${work:?}/$name"
        done
    done
    echo
    for mode in save disk socket-fork socket-thread; do
        say "$mode of $keys keys: $(median_of "${mb[$mode]}") MB/s, $(median_of "${krate[$mode]}") keys/s"
    done
fi

# ---- The replica's side: real servers as replicas

# A replica gets the upper half of the generator's cores and the generator keeps the lower half,
# in the passes with a replica and without alike, so that they compare. The two active replicas
# split the server cores between them.
if [ "$half" -ge 2 ]; then
    gen=$half-$((half + half / 2 - 1))
    rep=$((half + half / 2))-$((2 * half - 1))
    rep_threads=$((half - half / 2))
    act_a=0-$((half / 2 - 1))
    act_b=$((half / 2))-$((half - 1))
    act_threads=$((half / 2))
else
    gen=$cli rep=$cli rep_threads=1 act_a=$srv act_b=$srv act_threads=1
fi
# shellcheck disable=SC2034 # read by start_server
on_cores() { local srv=$1; shift; "$@"; }  # cores command...: starts servers on those cores
# shellcheck disable=SC2034 # read by loadgen
gen_on() { local cli=$1; shift; "$@"; }  # cores command...: runs the generator on those cores

link_up() { [ "$(info_text "$1" replication master_link_status)" = up ]; }
loaded() { [ "$(send "$1" PING)" = PONG ] && [ "$(info_field "$1" persistence loading)" = 0 ]; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN {printf "%.3f", b - a}'; }
wait_for() {  # seconds step what command...: runs the command every step until it succeeds
    local limit=$1 step=$2 what=$3 start
    shift 3
    start=$(now)
    until "$@"; do
        awk -v s="$(since "$start")" -v l="$limit" 'BEGIN {exit !(s > l)}' && die "no $what after $limit s"
        sleep "$step"
    done
}
replicate() {  # replica master: makes the replica follow the master and waits for the link
    [ "$(send "${port_of[$1]}" REPLICAOF 127.0.0.1 "${port_of[$2]}")" = OK ] || die "REPLICAOF on $1 failed"
    wait_for 600 0.02 "link from $1 to $2" link_up "${port_of[$1]}"
}
same_digest() {  # name name: both servers hold the same data
    local a b
    a=$(send "${port_of[$1]}" DEBUG DIGEST)
    b=$(send "${port_of[$2]}" DEBUG DIGEST)
    [ -n "$a" ] && [ "$a" = "$b" ]
}
percentile() {  # file fraction: the value at that fraction of the sorted lines, - when none
    sort -n "$1" | awk -v p="$2" '{a[NR] = $1}
        END {if (NR == 0) {print "-"; exit} i = int(NR * p + 0.999999); if (i < 1) i = 1; print a[i]}'
}
secs() { fmt %.3f "$(median_of "$1")"; }
last() { local v; read -ra v <<<"$1"; echo "${v[-1]}"; }
stop_one() {  # name: ends one server and removes its folder
    local pid=${pid_of[$1]} p keep=()
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 1 100); do alive "$pid" || break; sleep 0.1; done
    ! alive "$pid" || kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    for p in "${pids[@]}"; do [ "$p" = "$pid" ] || keep+=("$p"); done
    pids=("${keep[@]}")
    rm -rf "${work:?}/$1"
}

if has_part replica-sync || has_part partial || has_part lag || has_part active; then
    echo "replica side: master on $srv with $half threads, replica on $rep with $rep_threads," \
        "its loadgen on $gen; active replicas on $act_a and $act_b with $act_threads threads each," \
        "their loadgens on $cli"
fi

# ---- Full sync on a fresh replica beside SAVE plus a start-up load
if has_part replica-sync; then
    declare -A sync_s
    modes=(disk-disabled disk-swapdb socket-disabled socket-swapdb)
    for pass in $(seq 1 "$runs"); do
        # Uncompressed, so that the payload is the size of the data (the values are repetitive).
        m="rsync-master-$pass"
        start_server "$m" tamzo "$half" "$server" --qdbcompression no --repl-diskless-sync-delay 0
        [ "$(send "${port_of[$m]}" DEBUG POPULATE "$sync_keys" key 512)" = OK ] || die "DEBUG POPULATE failed"
        [ "$(send "${port_of[$m]}" DBSIZE)" = "$sync_keys" ] || die "the fill did not make $sync_keys keys"
        digest=$(send "${port_of[$m]}" DEBUG DIGEST)

        start=$(now)
        [ "$(send "${port_of[$m]}" SAVE)" = OK ] || die "SAVE failed"
        sync_s[save]+="$(since "$start") "
        bytes=$(stat -c %s "$work/$m/dump.qdb")
        l="rsync-load-$pass"
        mkdir -p "$work/$l"
        mv "$work/$m/dump.qdb" "$work/$l/dump.qdb"
        start=$(now)
        on_cores "$rep" start_server "$l" tamzo "$rep_threads" "$server"
        wait_for 600 0.02 "loaded data on $l" loaded "${port_of[$l]}"
        sync_s[load]+="$(since "$start") "
        [ "$(send "${port_of[$l]}" DEBUG DIGEST)" = "$digest" ] || die "$l did not load the master's data"
        echo "pass $pass, $bytes-byte snapshot: SAVE $(last "${sync_s[save]}") s, start-up load $(last "${sync_s[load]}") s"
        stop_one "$l"

        for mode in "${modes[@]}"; do
            diskless=no
            [ "${mode%-*}" = disk ] || diskless=yes
            [ "$(send "${port_of[$m]}" CONFIG SET repl-diskless-sync "$diskless")" = OK ] ||
                die "CONFIG SET repl-diskless-sync failed"
            r="rsync-$mode-$pass"
            on_cores "$rep" start_server "$r" tamzo "$rep_threads" "$server" --repl-diskless-load "${mode#*-}"
            start=$(now)
            replicate "$r" "$m"
            sync_s[$mode]+="$(since "$start") "
            same_digest "$r" "$m" || die "$r does not hold the master's data after the sync"
            echo "pass $pass, $mode: $(last "${sync_s[$mode]}") s"
            stop_one "$r"
        done
        stop_servers
        rm -rf "${work:?}/rsync-"*
    done
    echo
    saveload=$(awk -v a="$(median_of "${sync_s[save]}")" -v b="$(median_of "${sync_s[load]}")" 'BEGIN {printf "%.3f", a + b}')
    say "full sync of $sync_keys keys of 512 bytes ($bytes-byte snapshot), REPLICAOF to link up:"
    say "  SAVE $(secs "${sync_s[save]}") s + start-up load $(secs "${sync_s[load]}") s = $saveload s"
    for mode in "${modes[@]}"; do
        line="  ${mode%-*} sync, repl-diskless-load ${mode#*-}: $(secs "${sync_s[$mode]}") s"
        [ "${mode%-*}" = disk ] ||
            line+=", $(div "$(median_of "${sync_s[$mode]}")" "$saveload") of SAVE + load (target at most 1.5)"
        say "$line"
    done
fi

# ---- Partial resynchronisation after a dropped link
if has_part partial; then
    declare -A part_s
    part_gap=""
    writes=10000 hold=2
    log_time() {  # log text: the time of the text's last line in the log, in seconds
        date -d "$(grep "$2" "$1" | tail -1 | awk '{print $2, $3, $4, $5}')" +%s.%N 2>/dev/null ||
            die "no time for '$2' in $1"
    }
    request() {  # command...: the command in the protocol
        printf '*%d\r\n' $#
        for a in "$@"; do printf '$%d\r\n%s\r\n' ${#a} "$a"; done
    }
    for pass in $(seq 1 "$runs"); do
        m="partial-master-$pass" r="partial-replica-$pass"
        # A backlog that holds the gap, which the default 1 MB does not.
        start_server "$m" tamzo "$half" "$server" --repl-backlog-size 64mb
        on_cores "$rep" start_server "$r" tamzo "$rep_threads" "$server"
        replicate "$r" "$m"
        full=$(info_field "${port_of[$m]}" stats sync_full)
        partial=$(info_field "${port_of[$m]}" stats sync_partial_ok)
        before=$(info_field "${port_of[$m]}" replication master_repl_offset)
        # The replica reconnects at once: DEBUG SLEEP in one transaction with the kill holds it
        # while the writes are made (sent apart, the handshake can slip in between), and the
        # resync is timed from the end of that hold.
        start=$(now)
        (exec 3<>/dev/tcp/127.0.0.1/"${port_of[$r]}" &&
            { request MULTI && request CLIENT KILL TYPE master && request DEBUG SLEEP "$hold" && request EXEC; } >&3 &&
            timeout 600 head -6 <&3 >"$work/kill.out") &
        holder=$!
        pids+=("$holder")
        # Every write must fall in the gap: none may reach the replica before the kill.
        dropped() { [ "$(info_field "${port_of[$m]}" replication connected_slaves)" = 0 ]; }
        wait_for 10 0.005 "the master to lose $r" dropped
        gen_on "$gen" loadgen "$m" "$work/run.json" -P 16 -n "$writes" --ratio 1:0
        written=$(since "$start")
        wait "$holder" || die "CLIENT KILL and DEBUG SLEEP on $r failed"
        [ "$(sed -n 5p "$work/kill.out" | tr -d '\r')" = :1 ] || die "CLIENT KILL TYPE master killed no link"
        awk -v w="$written" -v h="$hold" 'BEGIN {exit !(w < h)}' ||
            die "the writes took $written s, longer than the $hold s hold"
        after=$(info_field "${port_of[$m]}" replication master_repl_offset)
        resumed() {
            [ "$(info_field "${port_of[$m]}" stats sync_full)" = "$full" ] || die "$r made a full sync, not a partial one"
            [ "$(info_field "${port_of[$m]}" stats sync_partial_ok)" -gt "$partial" ] && link_up "${port_of[$r]}"
        }
        wait_for 120 0.02 "partial resync of $r" resumed
        # Timed by the replica's own log: polling from here would add more than the resync takes.
        lost=$(log_time "$work/$r.log" "Connection with master lost")
        back=$(log_time "$work/$r.log" "Master accepted a Partial Resynchronization")
        part_s[up]+="$(awk -v a="$lost" -v b="$back" -v h="$hold" 'BEGIN {printf "%.3f", b - a - h}') "
        [ "$(info_field "${port_of[$m]}" stats sync_full)" = "$full" ] || die "$r made a full sync, not a partial one"
        gap=$(sed -n 's/.*accepted. Sending \([0-9]*\) bytes of backlog.*/\1/p' "$work/$m.log" | tail -1)
        [ "$gap" -ge $((after - before)) ] || die "only $gap of the $((after - before)) bytes written came from the backlog"
        part_gap+="$gap "
        wait_for 60 0.05 "same data on $r and $m" same_digest "$r" "$m"
        echo "pass $pass: $writes SETs in $written s while the replica was held; link up again" \
            "$(last "${part_s[up]}") s after the hold, $gap bytes of backlog sent"
        stop_servers
        rm -rf "${work:?}/partial-"*
    done
    echo
    say "partial resync after CLIENT KILL TYPE master on the replica, $writes SETs in the gap (the replica held" \
        "by DEBUG SLEEP $hold in a transaction with the kill): link up $(secs "${part_s[up]}") s after the hold ended (sync_partial_ok grew," \
        "sync_full did not; $(median_of "$part_gap") bytes of backlog sent)"
fi

# ---- The replica's lag under a SET load, and the load's throughput beside none
if has_part lag; then
    declare -A lag_rps
    lag_all="$work/lag.all"
    : >"$lag_all"
    catch_s=""
    for pass in $(seq 1 "$runs"); do
        # The ceiling with the generator on its share of the cores: a figure counts only below half.
        start_server "lag-null-$pass" null "$half"
        gen_on "$gen" loadgen "lag-null-$pass" "$work/run.json" -P 16 -T "$seconds" --ratio 1:0
        lag_rps[null]+="$(json "$work/run.json" rps) "
        echo "pass $pass, null server: $(json "$work/run.json" rps) rps"
        stop_servers

        m="lag-alone-$pass"
        start_server "$m" tamzo "$half" "$server"
        gen_on "$gen" loadgen "$m" "$work/run.json" -P 16 -T "$seconds" --ratio 1:0
        lag_rps[alone]+="$(json "$work/run.json" rps) "
        echo "pass $pass, no replica: $(json "$work/run.json" rps) rps"
        stop_servers

        m="lag-master-$pass" r="lag-replica-$pass"
        start_server "$m" tamzo "$half" "$server"
        on_cores "$rep" start_server "$r" tamzo "$rep_threads" "$server"
        replicate "$r" "$m"
        taskset -c "$gen" python3 scripts/bench-lag.py "${port_of[$m]}" "${port_of[$r]}" >"$work/lag.$pass" &
        sampler=$!
        pids+=("$sampler")
        gen_on "$gen" loadgen "$m" "$work/run.json" -P 16 -T "$seconds" --ratio 1:0
        start=$(now)
        kill "$sampler" 2>/dev/null || true
        wait "$sampler" 2>/dev/null || true
        target=$(info_field "${port_of[$m]}" replication master_repl_offset)
        caught_up() { [ "$(info_field "${port_of[$r]}" replication slave_repl_offset)" -ge "$target" ]; }
        wait_for 300 0.02 "catch-up of $r" caught_up
        catch_s+="$(since "$start") "
        lag_rps[replica]+="$(json "$work/run.json" rps) "
        cat "$work/lag.$pass" >>"$lag_all"
        link_up "${port_of[$r]}" || die "$r lost its link under the load"
        wait_for 60 0.05 "same data on $r and $m" same_digest "$r" "$m"
        echo "pass $pass, one replica: $(json "$work/run.json" rps) rps; lag p50 $(percentile "$work/lag.$pass" 0.5)," \
            "p99 $(percentile "$work/lag.$pass" 0.99), max $(percentile "$work/lag.$pass" 1) bytes" \
            "over $(wc -l <"$work/lag.$pass") samples; caught up $(last "$catch_s") s after the load"
        stop_servers
        rm -rf "${work:?}/lag-"*
    done
    echo
    alone=$(median_of "${lag_rps[alone]}")
    with=$(median_of "${lag_rps[replica]}")
    null=$(median_of "${lag_rps[null]}")
    counts="counts"
    awk -v n="$null" -v b="$alone" 'BEGIN {exit !(n < 2 * b)}' &&
        counts="does not count: the null server reached only $(div "$null" "$alone")x"
    say "SET, 64 connections, pipeline 16, $seconds s, master server-threads $half, loadgen on $gen:" \
        "no replica $(fmt %.0f "$alone") rps, one replica $(fmt %.0f "$with") rps, $(div "$with" "$alone") of it" \
        "(target at least 0.8); null server $(fmt %.0f "$null") ($counts)"
    say "  the replica's lag, asked at most every 100 ms over all passes ($(wc -l <"$lag_all") samples):" \
        "p50 $(percentile "$lag_all" 0.5), p99 $(percentile "$lag_all" 0.99), max $(percentile "$lag_all" 1) bytes;" \
        "at the master's offset $(secs "$catch_s") s after the load"
fi

# ---- Two active replicas of each other under writes on both
if has_part active; then
    declare -A act_s
    act_rps=""
    for pass in $(seq 1 "$runs"); do
        a="active-a-$pass" b="active-b-$pass"
        # No keep-alive pings: they would move the offsets that are watched for the end. Each side
        # runs its own load and the other's stream, so a link can fall 256 MB behind, the default
        # limit that drops it into a full sync (whose loading answers the generator with errors):
        # the limit is raised, as for any write-heavy pair, and the full syncs are counted.
        act_opts=(--active-replica yes --repl-ping-replica-period 3600 --client-output-buffer-limit replica 4gb 4gb 0)
        on_cores "$act_a" start_server "$a" tamzo "$act_threads" "$server" "${act_opts[@]}"
        on_cores "$act_b" start_server "$b" tamzo "$act_threads" "$server" "${act_opts[@]}"
        replicate "$a" "$b"
        replicate "$b" "$a"
        gens=()
        for n in "$a" "$b"; do
            taskset -c "$cli" timeout -s KILL "$loadgen_limit" "$tools/loadgen" -p "${port_of[$n]}" -c 64 -t "$half" \
                -r 100000 -d 64 -q -P 16 -T "$seconds" --ratio 1:0 >"$work/$n.json" 2>&1 &
            gens+=($!)
            pids+=($!)
        done
        for g in "${gens[@]}"; do wait "$g" || die "loadgen failed: $(cat "$work/$a.json" "$work/$b.json")"; done
        start=$(now)
        fulls="$(info_field "${port_of[$a]}" stats sync_full) $(info_field "${port_of[$b]}" stats sync_full)"
        for n in "$a" "$b"; do
            if ! grep -q '"rps"' "$work/$n.json" || [ "$(json "$work/$n.json" errors)" != 0 ]; then
                die "loadgen against $n failed (full syncs served by each side: $fulls): $(cat "$work/$n.json")"
            fi
        done
        [ "$fulls" = "1 1" ] || die "a link fell back to a full sync under the load (full syncs served: $fulls)"
        both=$(awk -v a="$(json "$work/$a.json" rps)" -v b="$(json "$work/$b.json" rps)" 'BEGIN {printf "%.0f", a + b}')
        act_rps+="$both "
        # Polled every 50 ms until the digests agree and neither offset has moved for 2 s.
        equal="" still="" last_offsets="" still_since=0 tick=0
        while :; do
            t=$(since "$start")
            awk -v t="$t" 'BEGIN {exit !(t > 300)}' && die "$a and $b did not settle within 300 s"
            offsets="$(info_field "${port_of[$a]}" replication master_repl_offset)"
            offsets+=" $(info_field "${port_of[$b]}" replication master_repl_offset)"
            [ "$offsets" = "$last_offsets" ] || { last_offsets=$offsets; still_since=$t; }
            [ -n "$equal" ] || ! same_digest "$a" "$b" || equal=$t
            if [ -n "$equal" ] && awk -v t="$t" -v s="$still_since" 'BEGIN {exit !(t - s >= 2)}'; then
                still=$still_since
                break
            fi
            tick=$(awk -v k="$tick" 'BEGIN {printf "%.3f", k + 0.05}')
            sleep "$(awk -v k="$tick" -v t="$(since "$start")" 'BEGIN {printf "%.3f", (k > t ? k - t : 0)}')"
        done
        same_digest "$a" "$b" || die "$a and $b hold different data once their offsets stopped"
        act_s[equal]+="$equal "
        act_s[still]+="$still "
        echo "pass $pass: $both rps on both together; digests equal $equal s and offsets still $still s after the load"
        stop_servers
        rm -rf "${work:?}/active-"*
    done
    echo
    say "two active replicas of each other (cores $act_a and $act_b, server-threads $act_threads each), SET on both at once" \
        "for $seconds s, $(fmt %.0f "$(median_of "$act_rps")") rps together:"
    say "  digests equal $(secs "${act_s[equal]}") s after the load stopped (polled every 50 ms), both offsets still" \
        "from $(secs "${act_s[still]}") s"
fi

print_summary
