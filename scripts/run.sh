#!/usr/bin/env bash
# Installs what is missing, builds the program and runs it. Arguments go to the program.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh release
exec build/release/apps/node/vorsel-node "$@"
