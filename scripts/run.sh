#!/usr/bin/env bash
# Installs what is missing, builds the desktop program and runs it. Without a display
# (a server or a container) it runs under a virtual one, where the window is not visible.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh app
program=build/app/apps/desktop/native/shell/vorsel
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "no display: running vorsel under Xvfb" >&2
  exec xvfb-run -a "$program"
fi
exec "$program"
