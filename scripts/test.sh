#!/usr/bin/env bash
# Installs what is missing, builds every configuration and runs the whole suite:
# unit, network and interop tests and benchmarks (Release), unit tests again under
# AddressSanitizer + UndefinedBehaviorSanitizer, and the fuzz corpora with short fuzz runs.
set -euo pipefail
cd "$(dirname "$0")/.."
exec </dev/null

scripts/install-deps.sh --test
scripts/build.sh release asan fuzz

jobs=$(nproc)
status=0
echo "== release"
ctest --test-dir build/release --output-on-failure -j "$jobs" -LE bench || status=1
echo "== benchmarks (one at a time, figures printed)"
ctest --test-dir build/release --output-on-failure -V -L bench || status=1
echo "== asan+ubsan"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/asan --output-on-failure -j "$jobs" -LE 'interop|bench|web|desktop' || status=1
echo "== fuzz"
ctest --test-dir build/fuzz --output-on-failure -j "$jobs" || status=1
exit $status
