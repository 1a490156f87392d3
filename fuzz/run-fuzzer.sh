#!/usr/bin/env bash
# Runs one fuzz target.
#   run-fuzzer.sh smoke TARGET PROGRAM WORKDIR MUTATIONS
#   run-fuzzer.sh long  TARGET PROGRAM WORKDIR SECONDS
# The inputs are the seeds (fuzz/corpus/TARGET, and platforms/ for the targets that read
# platform files) and the regression inputs (fuzz/regressions/TARGET), which are all run
# first; new inputs never go into the repository.
#   smoke: replays the regression inputs and the seeds (of the whole boots, only the platform
#          files at the top of platforms/: the differential test boots every one of them
#          already), then mutates MUTATIONS inputs from a fixed seed on a fresh corpus, so the
#          run does the same work on every machine. It works in a temporary folder of its own,
#          removed afterwards; a finding is moved to WORKDIR/artifacts/TARGET and fails the
#          run. With MUTATIONS 0 it only replays the inputs.
#   long:  every seed; keeps the corpus of earlier runs in WORKDIR/corpus/TARGET, fuzzes for
#          SECONDS and goes on after a finding (each is saved under WORKDIR/artifacts/TARGET);
#          fails when there was one.
set -euo pipefail
usage="usage: $0 smoke TARGET PROGRAM WORKDIR MUTATIONS | long TARGET PROGRAM WORKDIR SECONDS"
[ $# -eq 5 ] || { echo "$usage" >&2; exit 2; }
mode=$1 target=$2 program=$3 work=$4 amount=$5
[[ $amount =~ ^[0-9]+$ ]] || { echo "$0: the last argument is a count, not '$amount'" >&2; exit 2; }
source_dir=$(cd "$(dirname "$0")/.." && pwd)
artifacts=$work/artifacts/$target

case $mode in
smoke)
    scratch=$(mktemp -d "${TMPDIR:-/tmp}/socsim-fuzz-$target-XXXXXX")
    trap 'rm -rf "$scratch"' EXIT
    corpus=$scratch/corpus
    found_dir=$scratch/artifacts
    dict_file=$scratch/$target.dict ;;
long)
    corpus=$work/corpus/$target
    found_dir=$artifacts
    dict_file=$work/$target.dict ;;
*) echo "$0: the mode is smoke or long, not $mode" >&2; exit 2 ;;
esac
mkdir -p "$corpus" "$found_dir"

inputs=("$corpus")
read_only=("$source_dir/fuzz/corpus/$target" "$source_dir/fuzz/regressions/$target")
dictionary=()
case $target in
platform_parser | host_boot)
    if [ "$mode-$target" = smoke-host_boot ]; then
        # Each seed is a whole boot: a sample of them (all of them cost three times as long).
        mkdir -p "$scratch/seeds"
        cp "$source_dir"/platforms/*.toml "$scratch/seeds/"
        read_only+=("$scratch/seeds")
    else
        read_only+=("$source_dir/platforms")
    fi
    # The names the simulator's models look up, so that mutations write keys it knows.
    dictionary=(-dict="$dict_file")
    grep -ohE '(Uint|Bool|String|Choice|UintArray|Section|Sections|OptionalUint|Has)\("[A-Za-z0-9_.]+"' \
        "$source_dir"/sim/*.cpp | sed -E 's/^[A-Za-z]+\(//' | sort -u >"$dict_file"
    printf '%s\n' '"["' '"[["' '"]]"' '" = "' '"0x"' '"true"' '"false"' '"{"' '"}"' \
        >>"$dict_file" ;;
esac
for d in "${read_only[@]}"; do [ -d "$d" ] && inputs+=("$d"); done

# A hang is a run of more than 10 s, an out-of-memory more than 2 GiB. A whole boot may take
# longer: a board on which the module waits out a bounded poll of a million reads takes about
# 10 s in the test build.
timeout=10
[ "$target" = host_boot ] && timeout=60
options=(-timeout="$timeout" -rss_limit_mb=2048 -print_final_stats=1
         -artifact_prefix="$found_dir/" "${dictionary[@]}")
if [ "$mode" = smoke ]; then
    # libFuzzer counts the replay in its runs: each input once, and an empty one first.
    replayed=$(find "${inputs[@]}" -type f | wc -l)
    options+=(-seed=1 -runs=$((replayed + 1 + amount)))
else
    options+=(-max_total_time="$amount" -fork=1 -ignore_crashes=1 -ignore_timeouts=1
              -ignore_ooms=1)
fi

# What libFuzzer saves that is a finding (it also saves slow-unit-* for slow inputs, which are
# not).
findings() { find "$found_dir" -type f ! -name 'slow-unit-*' | wc -l; }
before=$(findings)
status=0
if [ "$mode" = smoke ]; then
    "$program" "${options[@]}" "${inputs[@]}" || status=$?
else
    # Several targets may run at once: each writes its own log, and one line at the end.
    mkdir -p "$work/logs"
    log=$work/logs/$target.log
    "$program" "${options[@]}" "${inputs[@]}" >"$log" 2>&1 || status=$?
    last=$(grep -E '^#[0-9]+: cov' "$log" | tail -1)
    echo "$target: ${last:-no progress line} (log: $log)"
fi
found=$(( $(findings) - before ))
if [ "$status" -ne 0 ] || [ "$found" -gt 0 ]; then
    if [ "$mode" = smoke ]; then
        mkdir -p "$artifacts"
        find "$found_dir" -type f ! -name 'slow-unit-*' -exec mv -t "$artifacts" {} +
    fi
    echo "fuzz target $target: a finding (status $status); the inputs are in $artifacts/" >&2
    exit 1
fi
