#!/usr/bin/env bash
# fuzz-run.sh <fuzzer> <seed corpus> <seconds>: fuzzes briefly from the seeds in a scratch
# copy, so CI finds regressions without writing into the source tree.
set -euo pipefail
fuzzer=$1 seeds=$2 secs=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
exec "$fuzzer" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix="$work/" "$work" "$seeds"
