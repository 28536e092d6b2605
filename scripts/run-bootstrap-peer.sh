#!/usr/bin/env bash
# run-bootstrap-peer.sh [--port N] [--key FILE] [--public-ip ADDRESS]
# Runs the project's bootstrap peer (Kademlia server, circuit relay and rendezvous point, the
# js peer of tests/bootstrap/js) on this machine until it is stopped (Ctrl-C), with its
# identity kept in FILE (default ~/.local/share/vorsel-bootstrap/identity.key) so that its
# address stays the same from one run to the next. It listens on all IPv4 interfaces at port N
# (default 4001) and prints the multiaddresses to give the program: as the build setting
# VORSEL_BOOTSTRAP_ADDR, in BOOTSTRAP_ADDRS, or in "bootstrap_addrs" of config.json.
# --public-ip: the address other machines reach this one at (e.g. behind a forwarded port);
# it is announced to peers and printed first.
# Needs node and tests/bootstrap/js/node_modules (scripts/install-deps.sh --test).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
port=4001
key="${XDG_DATA_HOME:-$HOME/.local/share}/vorsel-bootstrap/identity.key"
public_ip=""
while [ $# -gt 0 ]; do
  case "$1" in
    --port) port="$2"; shift 2 ;;
    --key) key="$2"; shift 2 ;;
    --public-ip) public_ip="$2"; shift 2 ;;
    *) echo "usage: $0 [--port N] [--key FILE] [--public-ip ADDRESS]" >&2; exit 2 ;;
  esac
done
js="$here/tests/bootstrap/js"
if [ ! -d "$js/node_modules" ]; then
  echo "$js/node_modules is missing: run scripts/install-deps.sh --test" >&2
  exit 1
fi
args=(--key-file "$key" --listen "/ip4/0.0.0.0/tcp/$port" --keep-running)
[ -n "$public_ip" ] && args+=(--announce "/ip4/$public_ip/tcp/$port")
cd "$js"
# The peer's first line names it; later lines (connections) pass through as they come.
node --import ./polyfill.mjs bootstrap.mjs "${args[@]}" < /dev/null | {
  IFS= read -r ready
  node -e '
    const r = JSON.parse(process.argv[1]);
    if (r.event !== "ready") { console.error(process.argv[1]); process.exit(1); }
    console.log("bootstrap peer " + r.peer_id + " listening; its multiaddresses:");
    for (const a of r.addrs) console.log("  " + a);
  ' "$ready"
  cat
}
