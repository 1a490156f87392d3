#!/usr/bin/env bash
# Boots a platform, writes its timeline, and loads it into a real trace viewer (speedscope from
# the npm registry) in the headless browser, served from a local folder over loopback HTTP; the
# checker then reads the page the viewer rendered. Exit status 77 (skipped) only where the
# browser or the viewer cannot be installed.
set -euo pipefail
socsim=$1 checker=$2 install=$3 platform=$4 out=$5
name=$(basename "$platform" .toml)
mkdir -p "$out"
browser=$(command -v chromium || command -v chromium-browser || true)
if [ -z "$browser" ]; then
  echo "TimelineInViewer.sh: chromium is not installed (scripts/install-deps.sh installs it)" >&2
  exit 77
fi
set +e
"$install" "$out/viewer"
status=$?
set -e
[ $status -ne 0 ] && exit $status
"$socsim" "$platform" --timeline "$out/$name.timeline.json" >/dev/null

workdir=$(mktemp -d)
server=""
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null
  rm -rf "$workdir"
}
trap cleanup EXIT
# A free loopback port: the server binds port 0 and says which one it got.
python3 -u -m http.server 0 --bind 127.0.0.1 --directory "$out" >"$workdir/server.log" 2>&1 &
server=$!
port=""
for _ in $(seq 100); do
  port=$(sed -n 's/^Serving HTTP on 127\.0\.0\.1 port \([0-9]*\).*/\1/p' "$workdir/server.log")
  [ -n "$port" ] && break
  kill -0 "$server" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$port" ]; then
  cat "$workdir/server.log" >&2
  echo "TimelineInViewer.sh: the local HTTP server did not start" >&2
  exit 1
fi
base="http://127.0.0.1:$port"
url="$base/viewer/node_modules/speedscope/dist/release/index.html#profileURL=$base/$name.timeline.json&view=sandwich"
flags=(--headless --disable-gpu --disable-quic --no-first-run --disable-background-networking
       --disable-component-update --disable-sync --user-data-dir="$workdir/profile"
       --window-size=1400,1400 --virtual-time-budget=30000 --dump-dom)
# The browser's sandbox refuses to start as root.
[ "$(id -u)" -eq 0 ] && flags+=(--no-sandbox)
HOME="$workdir" timeout 120 "$browser" "${flags[@]}" "$url" >"$out/$name.viewer.html" \
  2>"$workdir/browser.log" || { cat "$workdir/browser.log" >&2; exit 1; }
"$checker" "$out/$name.timeline.json" "$out/$name.viewer.html"
