#!/usr/bin/env bash
# build.sh [release|asan|fuzz]...: configures and builds the named configurations.
set -euo pipefail
cd "$(dirname "$0")/.."
[ $# -eq 0 ] && set -- release
# The page first: the desktop program embeds its build.
scripts/build-web.sh
for cfg in "$@"; do
  case "$cfg" in
    release) cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release ;;
    # -O1 with line tables only: sanitizer reports keep file and line, builds stay quick.
    asan)    cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=None \
               -DCMAKE_C_FLAGS="-O1 -g1" -DCMAKE_CXX_FLAGS="-O1 -g1" \
               -DVORSEL_SANITIZE=ON -DVORSEL_BENCH=OFF ;;
    fuzz)    cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=None \
               -DCMAKE_C_FLAGS="-O1 -gline-tables-only" -DCMAKE_CXX_FLAGS="-O1 -gline-tables-only" \
               -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 \
               -DVORSEL_FUZZ=ON -DVORSEL_TESTS=OFF -DVORSEL_BENCH=OFF ;;
    *) echo "unknown configuration: $cfg" >&2; exit 2 ;;
  esac
  ninja -C "build/$cfg"
done
