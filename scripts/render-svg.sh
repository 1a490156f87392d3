#!/usr/bin/env bash
# Renders an SVG file to a PNG of the picture's own size with the browser in headless mode.
# Exit status 77 when no browser is installed (the test that calls this is then skipped).
set -euo pipefail
if [ $# -ne 2 ]; then
  echo "usage: render-svg.sh PICTURE.svg OUT.png" >&2
  exit 2
fi
svg=$1 png=$2
browser=$(command -v chromium || command -v chromium-browser || true)
if [ -z "$browser" ]; then
  echo "render-svg.sh: chromium is not installed (scripts/install-deps.sh installs it)" >&2
  exit 77
fi
[ -r "$svg" ] || { echo "render-svg.sh: $svg: cannot read the picture" >&2; exit 2; }
# The picture's size from the root element's attributes.
size=$(head -c 4096 "$svg" | tr '\n' ' ' | sed -n 's/.*<svg[^>]* width="\([0-9.]*\)" height="\([0-9.]*\)".*/\1 \2/p')
read -r width height <<<"$size" || true
if [ -z "${width:-}" ] || [ -z "${height:-}" ]; then
  echo "render-svg.sh: $svg: no width and height on the svg element" >&2
  exit 2
fi
width=${width%.*} height=${height%.*}
profile=$(mktemp -d)
trap 'rm -rf "$profile"' EXIT
flags=(--headless --disable-gpu --no-first-run --disable-background-networking
       --disable-component-update --disable-sync --hide-scrollbars
       --user-data-dir="$profile" --screenshot="$(realpath -m "$png")"
       --window-size="$width,$height")
# The browser's sandbox refuses to start as root.
[ "$(id -u)" -eq 0 ] && flags+=(--no-sandbox)
rm -f "$png"
HOME="$profile" timeout 120 "$browser" "${flags[@]}" "file://$(realpath "$svg")" \
  >"$profile/browser.log" 2>&1 || { cat "$profile/browser.log" >&2; exit 1; }
if [ ! -s "$png" ]; then
  cat "$profile/browser.log" >&2
  echo "render-svg.sh: the browser wrote no $png" >&2
  exit 1
fi
