#!/usr/bin/env bash
# Builds the page (apps/desktop/web) into apps/desktop/dist, which the desktop program
# embeds. Skips the build when dist is newer than every source of the page.
set -euo pipefail
cd "$(dirname "$0")/../apps/desktop/web"
[ -f package.json ] || exit 0
if [ ! -d node_modules ] || [ package-lock.json -nt node_modules ]; then
  npm ci --no-audit --no-fund --loglevel=error
  touch node_modules
fi
stamp=../dist/index.html
if [ -f "$stamp" ] && [ -z "$(find . -path ./node_modules -prune -o -newer "$stamp" -type f -print -quit)" ]; then
  exit 0
fi
npm run build --silent
