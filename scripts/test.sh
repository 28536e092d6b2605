#!/usr/bin/env bash
# Installs what is missing, builds both configurations and runs the whole suite: unit,
# network and interop tests, the page and the window, and benchmarks (Release); unit and
# network tests again under AddressSanitizer + UndefinedBehaviorSanitizer, with the fuzz
# corpora and short fuzz runs beside them (the sanitizer build). Ends with the wall time of
# each phase.
set -euo pipefail
cd "$(dirname "$0")/.."
exec </dev/null

phases=()
failed=()
status=0
# phase <name> <must pass: build|test> <command...>: runs and times one phase. A failed build
# stops the run; a failed test phase is reported and the run goes on.
phase() {
  local name=$1 kind=$2 start end rc=0
  shift 2
  echo "== $name"
  start=$(date +%s)
  "$@" || rc=$?
  end=$(date +%s)
  phases+=("$(printf '%-28s %5ds  %s' "$name" $((end - start)) "$([ $rc = 0 ] && echo ok || echo "FAILED ($rc)")")")
  if [ $rc != 0 ]; then
    status=1
    if [ "$kind" = test ]; then
      local dir
      for dir in build/release build/sanitize; do
        case " $* " in *" $dir "*) mapfile -t -O ${#failed[@]} failed < <(failed_tests "$dir") ;; esac
      done
    fi
    if [ "$kind" = build ]; then report; exit $rc; fi
  fi
}
# beside <name> <log> <command...>: starts a phase in the background, its output into <log>;
# joined by join_beside <build|test> [test dir], which shows that output and times the phase
# from its start to its output's last line (it may have ended well before the join). A failed
# build ends the run; a failed test phase is reported (its tests from the test dir) and the
# run goes on.
beside_name="" beside_log="" beside_pid="" beside_start=0
beside() {
  beside_name=$1 beside_log=$2
  shift 2
  echo "== $beside_name (in the background, output below once it ends)"
  beside_start=$(date +%s)
  "$@" >"$beside_log" 2>&1 &
  beside_pid=$!
  # Not left running when the run is stopped.
  trap '[ -z "$beside_pid" ] || kill "$beside_pid" 2>/dev/null || true' EXIT
}
join_beside() {
  local kind=$1 test_dir=${2:-} rc=0 end
  wait "$beside_pid" || rc=$?
  beside_pid=""
  end=$(stat -c %Y "$beside_log")
  echo "== $beside_name (output)"
  cat "$beside_log"
  phases+=("$(printf '%-28s %5ds  %s' "$beside_name" $((end - beside_start)) "$([ $rc = 0 ] && echo ok || echo "FAILED ($rc)")")")
  if [ $rc != 0 ]; then
    status=1
    if [ "$kind" = build ]; then report; exit $rc; fi
    mapfile -t -O ${#failed[@]} failed < <(failed_tests "$test_dir")
  fi
}
# failed_tests <build dir>: "<build dir> <test>" for each test the last ctest run there failed.
failed_tests() {
  local log=$1/Testing/Temporary/LastTestsFailed.log
  [ -f "$log" ] && sed "s|^[0-9]*:|$1 |" "$log" || true
}
# Names what failed at the end of the log, where a kept tail still shows it, after running each
# failed test once more alone with its output: that says whether it fails again, and why.
report() {
  if [ ${#failed[@]} != 0 ]; then
    echo "== failed tests, run again one at a time"
    local entry
    for entry in "${failed[@]}"; do
      env "${sanitizer_env[@]}" ctest --test-dir "${entry%% *}" -R "^${entry#* }\$" \
        --output-on-failure 2>&1 | tail -n 60 || true
    done
    echo "== failed tests"
    printf '  %s\n' "${failed[@]}"
  fi
  echo "== phases (wall time)"
  printf '%s\n' "${phases[@]}"
  echo "total                        $((SECONDS))s"
}

jobs=$(nproc)
sanitizer_env=(ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
               UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
               ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-19/bin/llvm-symbolizer)

phase "install" build scripts/install-deps.sh --test-packages
phase "web build" build scripts/build-web.sh
mkdir -p build
# The js peers the tests run download beside the Release build, which does not need them
# (at the usual priority: unpacking them takes a little CPU, and niced they would take longer
# than the build).
beside "install js (beside build)" build/install-js.log scripts/install-deps.sh --js
phase "build release" build scripts/build.sh release
join_beside build
# The sanitizer build runs beside the Release tests, niced: most of those tests wait on
# peers, sockets and browsers, so the compiler takes the CPU time they leave and yields it
# whenever a test wants it. The benchmarks run once it has ended, with the machine to
# themselves. Its line in the table is its own wall time, overlapping the tests'.
beside "build sanitize (beside tests)" build/sanitize-build.log nice -n 19 scripts/build.sh sanitize
phase "test release" test ctest --test-dir build/release --output-on-failure -j "$jobs" -LE bench
join_beside build
phase "benchmarks" test ctest --test-dir build/release --output-on-failure -V -L bench
# The fuzz runs beside the sanitizer tests, niced and one at a time: each fuzzes for a set
# time on the CPU those tests leave while they wait on peers and sockets. Their folder keeps
# its own CTest results, apart from the other tests'.
beside "fuzz (beside sanitize tests)" build/fuzz.log nice -n 19 env "${sanitizer_env[@]}" \
  ctest --test-dir build/sanitize/tests/fuzz --output-on-failure -j 1
phase "test sanitize" test env "${sanitizer_env[@]}" \
  ctest --test-dir build/sanitize --output-on-failure -j "$jobs" -LE fuzz
join_beside test build/sanitize/tests/fuzz
report
exit $status
