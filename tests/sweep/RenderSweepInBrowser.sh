#!/usr/bin/env bash
# Sweeps a set of the default platform's fault points, draws the matrix and has the browser
# render it; the checker then reads the PNG. Exit status 77 (skipped) only where the browser is
# not installed.
set -euo pipefail
socsim=$1 checker=$2 render=$3 out=$4
mkdir -p "$out"
set +e
"$socsim" sweep --skip-long --jobs 4 --quiet --points 's*' --svg "$out/sweep.svg" >/dev/null
status=$?
[ $status -gt 1 ] && exit $status
"$render" "$out/sweep.svg" "$out/sweep.png"
status=$?
set -e
[ $status -eq 77 ] && exit 77
[ $status -ne 0 ] && exit $status
"$checker" "$out/sweep.svg" "$out/sweep.png"
