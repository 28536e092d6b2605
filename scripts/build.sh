#!/usr/bin/env bash
# build.sh [app|release|sanitize]...: configures and builds the named configurations.
#   app       g++, -O3: the desktop program and what it links, nothing else (build/app)
#   release   g++, -O3 (test code -Og): the program, every test and the benchmarks
#   sanitize  clang-19, AddressSanitizer + UndefinedBehaviorSanitizer at -O0: the unit and
#             network tests, and the libFuzzer targets (libraries with coverage)
set -euo pipefail
cd "$(dirname "$0")/.."
[ $# -eq 0 ] && set -- release

# The compiler cache keys on paths below this folder relative to it, so another clone of the
# same sources on this machine hits the objects of this one.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
# The precompiled header is hashed through its checksum file (see cmake/VorselBuildSpeed.cmake).
export CCACHE_PCH_EXTSUM=true
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-20G}"

# The page first: the desktop program embeds its build.
scripts/build-web.sh
for cfg in "$@"; do
  targets=()
  case "$cfg" in
    # No tests or benchmarks configured, so neither their packages nor their compiling are
    # needed before the window opens.
    app)      cmake -S . -B build/app -G Ninja -DCMAKE_BUILD_TYPE=Release \
                -DVORSEL_TESTS=OFF -DVORSEL_BENCH=OFF
              targets=(vorsel) ;;
    release)  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release ;;
    # -O0 with line tables: sanitizer reports keep file and line, and the build costs a
    # third of -O1's (the instrumented optimiser is what is slow).
    sanitize) cmake -S . -B build/sanitize -G Ninja -DCMAKE_BUILD_TYPE=None \
                -DCMAKE_C_FLAGS="-O0 -gline-tables-only" -DCMAKE_CXX_FLAGS="-O0 -gline-tables-only" \
                -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 \
                -DVORSEL_SANITIZE=ON -DVORSEL_FUZZ=ON -DVORSEL_BENCH=OFF ;;
    *) echo "unknown configuration: $cfg" >&2; exit 2 ;;
  esac
  ninja -C "build/$cfg" "${targets[@]}"
done
