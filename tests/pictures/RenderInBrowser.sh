#!/usr/bin/env bash
# Boots a platform, draws its picture and has the browser render it; the checker then reads
# the PNG. Exit status 77 (skipped) only where the browser is not installed.
set -euo pipefail
socsim=$1 checker=$2 render=$3 platform=$4 out=$5
mkdir -p "$out"
name=$(basename "$platform" .toml)
"$socsim" "$platform" --svg "$out/$name.svg" >/dev/null
set +e
"$render" "$out/$name.svg" "$out/$name.png"
status=$?
set -e
[ $status -eq 77 ] && exit 77
[ $status -ne 0 ] && exit $status
"$checker" "$out/$name.svg" "$out/$name.png"
