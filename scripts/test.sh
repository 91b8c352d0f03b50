#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test: the release build, the
# address/undefined sanitizer build, the thread-sanitizer build (its "tsan" label: the unit
# tests and the server's integration files with several server threads and lock-free
# reads; see tests/CMakeLists.txt), and a short run of each fuzz target. A flavour that
# fails does not stop the others. The last two lines give each flavour's counts, then the
# totals as "summary: N passed, N failed"; the exit status is non-zero when anything failed.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh test
jobs=$(nproc)

export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

out=$(mktemp)
report=$(mktemp)
trap 'rm -f "$out" "$report"' EXIT
flavours=()
total_passed=0
total_failed=0

# Builds one flavour and runs its ctest (with any further arguments), then records the counts
# from ctest's closing line ("100% tests passed, 0 tests failed out of 711"). A failed build,
# or a run that fails without such a line, counts as one failure.
run_flavour() {
    local flavour=$1 dir=$2 status=0 line passed=0 failed=0
    if bash scripts/build.sh "$flavour"; then
        ctest --test-dir "$dir" --output-on-failure --no-tests=error -j"$jobs" "${@:3}" 2>&1 | tee "$out" || status=$?
        line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$out" | tail -n 1 || true)
        if [ -n "$line" ]; then
            failed=$(sed -E 's/.* ([0-9]+) tests? failed out of.*/\1/' <<<"$line")
            passed=$(( $(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$line") - failed ))
        fi
        keep_failures "$flavour"
        if [ "$status" -ne 0 ] && [ "$failed" -eq 0 ]; then
            echo "test: ctest failed in $dir (status $status)" >&2
            failed=1
        fi
    else
        echo "test: the $flavour build failed" >&2
        failed=1
    fi
    flavours+=("$flavour $passed passed, $failed failed")
    total_passed=$((total_passed + passed))
    total_failed=$((total_failed + failed))
}

# Copies the tail of each failed test's output, and its name, from this flavour's ctest output
# into the report printed last: a CI log is often read from its end only.
keep_failures() {
    local flavour=$1 names
    names=$(sed -n '/^The following tests FAILED:/,/^Errors while running CTest/{s/^[[:space:]]*[0-9]* - //p}' "$out" |
        sed -E 's/ \([A-Za-z ]+\)$//')
    [ -n "$names" ] || return 0
    while read -r name; do
        echo "---- $flavour: $name (its output's last lines)" >>"$report"
        awk -v name="$name" '
            $0 ~ ("Test +#[0-9]+: " name " ") && $0 !~ /Passed/ { on = 1; next }
            on && ($0 ~ /^ *Start +[0-9]+: / || $0 ~ /^ *[0-9]+\/[0-9]+ Test +#/) { on = 0 }
            on { print }' "$out" | tail -n 60 >>"$report"
    done <<<"$names"
    echo "failed in $flavour:" $names >>"$report"
}

run_flavour release build
run_flavour asan build-asan
run_flavour tsan build-tsan -L tsan
if compgen -G "tests/fuzz/fuzz_*.cpp" >/dev/null; then
    run_flavour fuzz build-fuzz
fi

if [ -s "$report" ]; then
    echo "==== failed tests"
    cat "$report"
fi
per_flavour=$(printf '%s; ' "${flavours[@]}")
echo "flavours: ${per_flavour%; }"
echo "summary: $total_passed passed, $total_failed failed"
[ "$total_failed" -eq 0 ]
