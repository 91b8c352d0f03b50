#!/usr/bin/env bash
# Measures snapshot files: the save and load rates (MB/s and keys/s) of 1,000,000 keys of mixed
# types beside the disk's sequential write rate (dd with fdatasync) in the same run; and SET
# throughput at pipeline 1 while background saves run back to back, against the same load with
# none, for saves by fork and by save thread; and SAVE of the same keys with db-s3-object set
# (through a stand-in aws that stores the object as a file beside it) against SAVE without it.
# Prints medians.
#
#   scripts/bench-snapshot.sh [options]
#     --runs N          passes; figures are their medians (3)
#     --seconds S       seconds per load measurement (5)
#     --server PATH     the tamzo-server to measure (default build/tamzo-server, built first)
#     --port-base N     first port tried (18501)
#     --parts LIST      comma-separated subset of: files, background, s3 (all)
#   BENCH_DIR names the folder of loadgen.cpp and nullserver.cpp (../shared/bench).
#
# The keys: 400,000 strings of 64 bytes, and 150,000 each of lists, hashes, sets and sorted sets
# of 5 elements. The file is written in the benchmark's scratch folder: the disk figure is that
# folder's disk (TMPDIR).
set -euo pipefail
cd "$(dirname "$0")/.."

bench_script=bench-snapshot runs=3 seconds=5 parts="files,background,s3" server="" port_base=18501
extra_option() { [ "$1" = --parts ] && parts=$2; }
# shellcheck source=scripts/bench-options.sh
. scripts/bench-options.sh
parse_options "$@"
check_parts files background s3

# shellcheck source=scripts/bench-lib.sh
. scripts/bench-lib.sh

echo "tamzo bench-snapshot: $(git rev-parse --short HEAD 2>/dev/null || echo '?')$(git diff --quiet HEAD 2>/dev/null || echo ' (modified)')," \
    "$ncpu cores, server on $srv with $half threads, loadgen on $cli"
echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"

last() { echo "${@: -1}"; }
keys=1000000
shapes=(string:400000:1:0 list:150000:5:400000 hash:150000:5:550000 set:150000:5:700000 zset:150000:5:850000)

# ---- Save and load rates beside the disk's
if has_part files; then
    dd_mb=() save_mb=() save_keys=()
    declare -A load_mb load_keys
    for pass in $(seq 1 "$runs"); do
        dd_out=$(dd if=/dev/zero of="$work/dd.bin" bs=1M count=1024 conv=fdatasync 2>&1 | tail -1)
        rm -f "$work/dd.bin"
        dd_mb+=("$(awk '{for (i = 1; i <= NF; i++) if ($i ~ /^[0-9.]+$/ && $(i + 1) ~ /^[MG]B\/s$/) v = ($(i + 1) == "GB/s" ? $i * 1000 : $i)} END {printf "%.0f", v / 1.048576}' <<<"$dd_out")")

        name="save-$pass"
        start_server "$name" tamzo "$half" "$server"
        python3 scripts/bench-fill.py "${port_of[$name]}" "${shapes[@]}" || die "filling the server failed"
        [ "$(send "${port_of[$name]}" DBSIZE)" = "$keys" ] || die "the fill did not make $keys keys"
        start=$(now)
        [ "$(send "${port_of[$name]}" SAVE)" = OK ] || die "SAVE failed"
        end=$(now)
        bytes=$(stat -c %s "$work/$name/dump.qdb" 2>/dev/null) || die "SAVE left no dump.qdb"
        save_mb+=("$(mb_rate "$bytes" "$start" "$end")")
        save_keys+=("$(rate "$keys" "$start" "$end")")
        stop_servers

        # Load at start-up: from the process start until DBSIZE answers with every key; by the
        # reading thread alone, then with the load worker inserting.
        for worker in no yes; do
            name="load-$worker-$pass"
            mkdir -p "$work/$name"
            cp "$work/save-$pass/dump.qdb" "$work/$name/dump.qdb"
            start=$(now)
            start_server "$name" tamzo "$half" "$server" --multithread-load-enabled "$worker"
            for _ in $(seq 1 6000); do
                [ "$(send "${port_of[$name]}" DBSIZE)" = "$keys" ] && break
                sleep 0.01
            done
            end=$(now)
            [ "$(send "${port_of[$name]}" DBSIZE)" = "$keys" ] || die "the load did not bring back $keys keys"
            load_mb[$worker]+="$(mb_rate "$bytes" "$start" "$end") "
            load_keys[$worker]+="$(rate "$keys" "$start" "$end") "
            stop_servers
            rm -rf "${work:?}/$name"
        done
        rm -rf "${work:?}/save-$pass"
        echo "pass $pass: disk ${dd_mb[-1]} MB/s; file $bytes bytes; save ${save_mb[-1]} MB/s, ${save_keys[-1]} keys/s;" \
            "load $(last ${load_keys[no]}) keys/s, with the worker $(last ${load_keys[yes]})"
    done
    echo
    echo "disk sequential write (dd 1 GiB, fdatasync): $(median "${dd_mb[@]}") MB/s"
    echo "save of $keys keys: $(median "${save_mb[@]}") MB/s, $(median "${save_keys[@]}") keys/s" \
        "(target: half the disk's rate or 1,000,000 keys/s)"
    for worker in no yes; do
        echo "load at start-up, multithread-load-enabled $worker: $(median ${load_mb[$worker]}) MB/s," \
            "$(median ${load_keys[$worker]}) keys/s (target 1,000,000 keys/s)"
    done
fi

# ---- SET throughput at pipeline 1 with background saves running back to back
if has_part background; then
    declare -A rps
    for pass in $(seq 1 "$runs"); do
        for mode in none fork thread; do
            name="bg-$mode-$pass"
            fork=yes
            [ "$mode" != thread ] || fork=no
            start_server "$name" tamzo "$half" "$server" --use-fork "$fork"
            python3 scripts/bench-fill.py "${port_of[$name]}" "${shapes[@]}" || die "filling the server failed"
            if [ "$mode" != none ]; then
                # Each save writes the whole data set.
                start_repeating "${port_of[$name]}" BGSAVE qdb_bgsave_in_progress "$work/saves.txt"
                for _ in $(seq 1 200); do
                    [ "$(info_field "${port_of[$name]}" persistence qdb_bgsave_in_progress)" = 1 ] && break
                    sleep 0.01
                done
            fi
            loadgen "$name" "$work/run.json" -P 1 -T "$seconds" -r "$keys" --ratio 1:0
            rps["$mode"]+="$(json "$work/run.json" rps) "
            saves=""
            [ "$mode" = none ] || saves=", $(stop_repeating "$work/saves.txt" '^Background saving started') saves started"
            stop_servers
            rm -rf "${work:?}/$name"
            echo "pass $pass, $mode: $(json "$work/run.json" rps) rps$saves"
        done
    done
    echo
    base=$(median ${rps[none]})
    for mode in fork thread; do
        r=$(median ${rps[$mode]})
        echo "SET at pipeline 1 with background saves by $mode running: $(fmt %.0f "$r") rps," \
            "$(div "$r" "$base") of $(fmt %.0f "$base") without (target 0.8)"
    done
fi

# ---- SAVE with the S3 object beside SAVE without it
if has_part s3; then
    # The stand-in does what the tool's upload does on the server's side: it reads the whole
    # stream from the pipe; it stores it as a file in the same scratch folder as dump.qdb.
    mkdir -p "$work/aws-bin" "$work/s3/bench"
    cat >"$work/aws-bin/aws" <<STANDIN
#!/bin/sh
p="$work/s3/\${4#s3://}"
case "\$2 \$3" in
"ls "*) [ -e "$work/s3/\${3#s3://}" ] ;;
"cp -") cat >"\$p.part" && mv "\$p.part" "\$p" ;;
*) exit 2 ;;
esac
STANDIN
    chmod +x "$work/aws-bin/aws"
    echo stale >"$work/s3/bench/dump.qdb"
    plain=() with_s3=()
    for pass in $(seq 1 "$runs"); do
        name="s3-$pass"
        PATH="$work/aws-bin:$PATH" start_server "$name" tamzo "$half" "$server"
        python3 scripts/bench-fill.py "${port_of[$name]}" "${shapes[@]}" || die "filling the server failed"
        [ "$(send "${port_of[$name]}" DBSIZE)" = "$keys" ] || die "the fill did not make $keys keys"
        start=$(now)
        [ "$(send "${port_of[$name]}" SAVE)" = OK ] || die "SAVE failed"
        end=$(now)
        plain+=("$(awk -v a="$start" -v b="$end" 'BEGIN {printf "%.2f", b - a}')")
        [ "$(send "${port_of[$name]}" CONFIG SET db-s3-object s3://bench/dump.qdb)" = OK ] ||
            die "CONFIG SET db-s3-object failed"
        start=$(now)
        [ "$(send "${port_of[$name]}" SAVE)" = OK ] || die "SAVE with db-s3-object failed"
        end=$(now)
        with_s3+=("$(awk -v a="$start" -v b="$end" 'BEGIN {printf "%.2f", b - a}')")
        cmp -s "$work/$name/dump.qdb" "$work/s3/bench/dump.qdb" || die "the object differs from dump.qdb"
        bytes=$(stat -c %s "$work/$name/dump.qdb")
        stop_servers
        rm -rf "${work:?}/$name"
        echo "pass $pass: file $bytes bytes; SAVE ${plain[-1]} s, with db-s3-object ${with_s3[-1]} s" \
            "(load average $(cut -d' ' -f1 /proc/loadavg))"
    done
    echo
    p=$(median "${plain[@]}") w=$(median "${with_s3[@]}")
    echo "SAVE of $keys keys: $p s; with db-s3-object through the stand-in: $w s ($(div "$w" "$p") times as long)"
fi
