#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when any is missing.
set -euo pipefail
packages=(cmake ninja-build g++ libgtest-dev libbenchmark-dev libtomlplusplus-dev
          nlohmann-json3-dev clang-16 libclang-rt-16-dev lld-16 llvm-16 libunicorn-dev
          clang-format liblzma-dev uefitool-cli libcli11-dev libxml2-dev libpng-dev
          python3-jsonschema)
# The browser that renders the boot picture in a test, and a font for its text; that test is
# skipped where the browser cannot be installed, so its failure does not stop the build.
optional=(chromium fonts-dejavu-core)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Once they could not be installed, they are not tried again on every build.
stamp="$(dirname "$0")/../build/.optional-packages-unavailable"
missing_optional=()
[ -e "$stamp" ] && optional=()
for p in "${optional[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing_optional+=("$p")
done
[ ${#missing[@]} -eq 0 ] && [ ${#missing_optional[@]} -eq 0 ] && exit 0
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
if [ ${#missing_optional[@]} -gt 0 ]; then
  echo "Installing: ${missing_optional[*]}"
  $sudo apt-get install -y -q --no-install-recommends -o Dpkg::Options::=--force-confdef \
    -o Dpkg::Options::=--force-confold "${missing_optional[@]}" ||
    { echo "Could not install ${missing_optional[*]}: the browser rendering test will be skipped"
      mkdir -p "$(dirname "$stamp")" && touch "$stamp"; }
fi
