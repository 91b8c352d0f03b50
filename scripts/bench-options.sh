# Shared by the benchmark scripts: their common options, the checks on them and the tools' folder.
#
# Sourced after the caller has set bench_script (its name, for messages) and the defaults of
# runs, seconds, server and port_base. A caller with options of its own defines
# extra_option OPTION VALUE, which sets what the option names and succeeds when it knows it.
# Sets bench (the folder of loadgen.cpp and nullserver.cpp) and command_line (the script's call,
# quoted where needed, for the summary).

usage() { sed -n '2,/^[^#]/{/^#/s/^# \{0,1\}//p}' "$0"; exit "${1:-0}"; }
die() { echo "$bench_script: $*" >&2; exit 1; }
need() { [ $# -ge 2 ] || die "$1 needs a value"; }

parse_options() {
    local a
    command_line="scripts/$bench_script.sh"
    for a in "$@"; do [[ $a =~ ^[[:alnum:]_.,/=:-]+$ ]] && command_line+=" $a" || command_line+=" $(printf %q "$a")"; done
    while [ $# -gt 0 ]; do
        case $1 in
            --runs) need "$@"; runs=$2; shift 2 ;;
            --seconds) need "$@"; seconds=$2; shift 2 ;;
            --server) need "$@"; server=$2; shift 2 ;;
            --port-base) need "$@"; port_base=$2; shift 2 ;;
            -h | --help) usage 0 ;;
            *)
                if declare -F extra_option >/dev/null && extra_option "$1" "${2-}"; then
                    need "$@"
                    shift 2
                else
                    echo "$bench_script: unknown option $1" >&2
                    usage 2 >&2
                fi ;;
        esac
    done
    [[ $runs =~ ^[1-9][0-9]*$ ]] || die "--runs wants a positive whole number, not '$runs'"
    [[ $seconds =~ ^[0-9]+(\.[0-9]+)?$ ]] || die "--seconds wants a positive number, not '$seconds'"
    bench=${BENCH_DIR:-../shared/bench}
    [ -f "$bench/loadgen.cpp" ] && [ -f "$bench/nullserver.cpp" ] ||
        die "no loadgen.cpp and nullserver.cpp in $bench (set BENCH_DIR)"
}

# A script with --parts: check_parts fails on a part it does not know, has_part asks for one.
check_parts() {  # known-part...
    local p
    for p in ${parts//,/ }; do [[ " $* " == *" $p "* ]] || die "unknown part '$p'"; done
}
has_part() { [[ ,$parts, == *,$1,* ]]; }
