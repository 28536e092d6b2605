#!/usr/bin/env bash
# Installs what building and testing vorsel needs and is not yet on this machine.
# Non-interactive; safe to run again. Usage: scripts/install-deps.sh [--test|--test-packages|--js]
#   --test           the packages building and testing need, then the js peers the tests run
#   --test-packages  those packages only;  --js  the js peers only (they are not needed to build)
set -euo pipefail
cd "$(dirname "$0")/.."

want_tests=0 want_packages=1 want_js=0
case "${1:-}" in
  --test) want_tests=1 want_js=1 ;;
  --test-packages) want_tests=1 ;;
  --js) want_packages=0 want_js=1 ;;
esac

build_pkgs=(
  build-essential cmake ninja-build pkg-config ccache mold
  libboost1.81-dev libssl-dev libprotobuf-dev protobuf-compiler
  nlohmann-json3-dev libspdlog-dev librust-blake3-dev libicu-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libbrotli-dev nodejs npm xvfb xauth
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good
)
test_pkgs=(
  libgtest-dev libgmock-dev libbenchmark-dev b3sum
  clang-19 libclang-rt-19-dev llvm-19 iproute2 iptables python3 make
  webkit2gtk-driver chromium python3-libtorrent linux-perf
)

pkgs=("${build_pkgs[@]}")
[ "$want_tests" = 1 ] && pkgs+=("${test_pkgs[@]}")

missing=()
for p in "${pkgs[@]}"; do
  # nodesource's nodejs already ships npm; do not pull Debian's npm on top of it.
  if [ "$p" = npm ] && command -v npm >/dev/null 2>&1; then continue; fi
  if [ "$p" = nodejs ] && command -v node >/dev/null 2>&1; then continue; fi
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ "$want_packages" = 1 ] && [ "${#missing[@]}" -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  # Recommends would drag in Boost 1.74 next to 1.81.
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The js peers the tests run: every committed package-lock.json under tests/.
if [ "$want_js" = 1 ]; then
  while IFS= read -r lock; do
    dir=$(dirname "$lock")
    if [ ! -d "$dir/node_modules" ] || [ "$lock" -nt "$dir/node_modules" ]; then
      (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error && touch node_modules)
    fi
  done < <(find tests -name package-lock.json -not -path '*/node_modules/*' | sort)
fi
