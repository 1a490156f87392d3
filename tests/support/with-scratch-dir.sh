#!/usr/bin/env bash
# Runs a test command in a folder of its own: makes a fresh folder under $TMPDIR (or /tmp),
# puts its path wherever an argument says {scratch}, and removes the folder when the command
# ends, however it ends (with SOCSIM_KEEP_SCRATCH set it is kept, and named, for a look at
# what the test wrote). Two suites running at once thus never share a file.
#   with-scratch-dir.sh NAME COMMAND [ARGUMENTS...]
set -euo pipefail
[ $# -ge 2 ] || { echo "usage: $0 NAME COMMAND [ARGUMENTS...]" >&2; exit 2; }
name=$1
shift
scratch=$(mktemp -d "${TMPDIR:-/tmp}/socsim-$name-XXXXXX")
if [ -n "${SOCSIM_KEEP_SCRATCH:-}" ]; then
    trap 'echo "with-scratch-dir.sh: the files are kept in $scratch" >&2' EXIT
else
    trap 'rm -rf "$scratch"' EXIT
fi
args=()
for a in "$@"; do args+=("${a//\{scratch\}/$scratch}"); done
status=0
"${args[@]}" || status=$?
exit $status
