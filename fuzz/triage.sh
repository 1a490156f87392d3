#!/usr/bin/env bash
# Replays inputs a fuzz target saved and prints, for each, what went wrong and where: the
# sanitizer's summary or libFuzzer's verdict, and the first frame in the project's code.
#   triage.sh PROGRAM INPUT...
set -uo pipefail
[ $# -ge 2 ] || { echo "usage: $0 PROGRAM INPUT..." >&2; exit 2; }
program=$1
shift
[ -x "$program" ] || { echo "$0: $program is not a program" >&2; exit 2; }
source_dir=$(cd "$(dirname "$0")/.." && pwd)
for input in "$@"; do
    log=$("$program" -timeout=10 -rss_limit_mb=2048 "$input" 2>&1)
    what=$(grep -m1 -E "^SUMMARY|runtime error|ERROR: libFuzzer|==[0-9]+==ERROR" <<<"$log" |
           sed -E 's/^==[0-9]+==//')
    where=$(grep -m1 -E "#[0-9]+ .* $source_dir/(sim|module|chipset|mtrr|tools|pe|fuzz)/[^ ]*:[0-9]+" \
                <<<"$log" | sed -E "s/^ *#[0-9]+ 0x[0-9a-f]+ in //; s|$source_dir/||")
    echo "$(basename "$input"): ${what:-no finding}${where:+ @ $where}" | sed "s|$source_dir/||g"
done
