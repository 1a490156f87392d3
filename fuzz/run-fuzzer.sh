#!/usr/bin/env bash
# Runs one fuzz target.
#   run-fuzzer.sh smoke|long TARGET PROGRAM WORKDIR SECONDS
# The inputs are the seeds (fuzz/corpus/TARGET, and platforms/ for the targets that read
# platform files) and the regression inputs (fuzz/regressions/TARGET), which are all run
# first; new inputs go to WORKDIR/corpus/TARGET, never into the repository.
#   smoke: a fresh corpus and a fixed seed, so that the run is the same each time; stops at
#          the first finding and fails. With SECONDS 0 it only replays the inputs.
#   long:  keeps the corpus of earlier runs and goes on after a finding (each is saved under
#          WORKDIR/artifacts/TARGET); fails when there was one.
set -euo pipefail
[ $# -eq 5 ] || { echo "usage: $0 smoke|long TARGET PROGRAM WORKDIR SECONDS" >&2; exit 2; }
mode=$1 target=$2 program=$3 work=$4 seconds=$5
source_dir=$(cd "$(dirname "$0")/.." && pwd)

corpus=$work/corpus/$target
artifacts=$work/artifacts/$target
[ "$mode" = smoke ] && corpus=$work/smoke-corpus/$target && rm -rf "$corpus"
mkdir -p "$corpus" "$artifacts"
inputs=("$corpus")
read_only=("$source_dir/fuzz/corpus/$target" "$source_dir/fuzz/regressions/$target")
dictionary=()
case $target in
platform_parser | host_boot)
    read_only+=("$source_dir/platforms")
    # The names the simulator's models look up, so that mutations write keys it knows.
    dictionary=(-dict="$work/$target.dict")
    grep -ohE '(Uint|Bool|String|Choice|UintArray|Section|Sections|OptionalUint|Has)\("[A-Za-z0-9_.]+"' \
        "$source_dir"/sim/*.cpp | sed -E 's/^[A-Za-z]+\(//' | sort -u >"$work/$target.dict"
    printf '%s\n' '"["' '"[["' '"]]"' '" = "' '"0x"' '"true"' '"false"' '"{"' '"}"' \
        >>"$work/$target.dict" ;;
esac
for d in "${read_only[@]}"; do [ -d "$d" ] && inputs+=("$d"); done

# A hang is a run of more than 10 s, an out-of-memory more than 2 GiB. A whole boot may take
# longer: a board on which the module waits out a bounded poll of a million reads takes about
# 10 s in the test build.
timeout=10
[ "$target" = host_boot ] && timeout=60
options=(-timeout="$timeout" -rss_limit_mb=2048 -max_total_time="$seconds" -print_final_stats=1
         -artifact_prefix="$artifacts/" "${dictionary[@]}")
case $mode in
smoke)
    options+=(-seed=1)
    if [ "$seconds" -eq 0 ]; then options+=(-runs=0); fi ;;
long) options+=(-fork=1 -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1) ;;
*) echo "$0: the mode is smoke or long, not $mode" >&2; exit 2 ;;
esac

# What libFuzzer saves that is a finding (it also saves slow-unit-* for slow inputs, which are
# not).
findings() { find "$artifacts" -type f ! -name 'slow-unit-*' | wc -l; }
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
    echo "fuzz target $target: a finding (status $status); the inputs are in $artifacts/" >&2
    exit 1
fi
