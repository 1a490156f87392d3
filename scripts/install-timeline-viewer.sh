#!/usr/bin/env bash
# Installs the trace viewer that the timeline test loads socsim's timeline into (speedscope, at
# the version and with the hashes of tests/pictures/timeline-viewer/package-lock.json) from the
# npm registry into DEST, once: again only when the lock file changes.
# Exit status 77 when npm is missing or the install fails (the test is then skipped).
set -euo pipefail
if [ $# -ne 1 ]; then
  echo "usage: install-timeline-viewer.sh DEST" >&2
  exit 2
fi
dest=$1
source=$(cd "$(dirname "$0")/../tests/pictures/timeline-viewer" && pwd)
if ! command -v npm >/dev/null; then
  echo "install-timeline-viewer.sh: npm is not installed" >&2
  exit 77
fi
stamp="$dest/installed-from.lock"
viewer="$dest/node_modules/speedscope/dist/release/index.html"
if [ -f "$viewer" ] && cmp -s "$stamp" "$source/package-lock.json"; then
  exit 0
fi
mkdir -p "$dest"
rm -f "$stamp"
cp "$source/package.json" "$source/package-lock.json" "$dest/"
# npm ci installs exactly what the lock file names and checks each package's hash.
if ! (cd "$dest" && timeout 300 npm ci --no-audit --no-fund --ignore-scripts \
        --loglevel=error >"$dest/npm.log" 2>&1); then
  cat "$dest/npm.log" >&2
  echo "install-timeline-viewer.sh: npm could not install the viewer into $dest" >&2
  exit 77
fi
if [ ! -f "$viewer" ]; then
  echo "install-timeline-viewer.sh: $viewer is missing after the install" >&2
  exit 1
fi
cp "$source/package-lock.json" "$stamp"
