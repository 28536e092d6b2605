#!/usr/bin/env bash
# Two vorsel-node processes on this machine: the second dials the first; both must see
# the connection, identify each other, measure a ping, and stop cleanly on SIGTERM.
set -uo pipefail
node_bin="$1"
dir="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null; done
  rm -rf "$dir"
}
trap cleanup EXIT

# wait_for FILE PATTERN: up to 20 s (a safety net; it normally takes milliseconds).
wait_for() {
  for _ in $(seq 200); do
    grep -qE "$2" "$1" && return 0
    sleep 0.1
  done
  echo "timed out waiting for /$2/ in $1:"; cat "$1"
  return 1
}

"$node_bin" --port 0 >"$dir/a.out" 2>&1 &
pids+=($!)
wait_for "$dir/a.out" '^listening on /ip4/127\.0\.0\.1/tcp/' || exit 1
addr="$(grep -oE '^listening on /ip4/127\.0\.0\.1/tcp/[0-9]+/p2p/[A-Za-z0-9]+' "$dir/a.out" | head -1 | cut -d' ' -f3)"
a_id="${addr##*/}"

"$node_bin" "$addr" >"$dir/b.out" 2>&1 &
pids+=($!)
wait_for "$dir/b.out" '^peer id ' || exit 1
b_id="$(sed -n 's/^peer id //p' "$dir/b.out" | head -1)"

wait_for "$dir/b.out" "^connected to $a_id at .* \(outbound\)" || exit 1
wait_for "$dir/a.out" "^connected to $b_id at .* \(inbound\)" || exit 1
wait_for "$dir/b.out" "^identified $a_id: protocol version \"/vorsel/1\.0\.0\"" || exit 1
wait_for "$dir/a.out" "^identified $b_id: protocol version \"/vorsel/1\.0\.0\"" || exit 1
wait_for "$dir/b.out" "^ping $a_id: [0-9.]+ ms" || exit 1
wait_for "$dir/a.out" "^ping $b_id: [0-9.]+ ms" || exit 1

status=0
for p in "${pids[@]}"; do
  kill -TERM "$p"
  if ! wait "$p"; then
    echo "vorsel-node (pid $p) did not exit cleanly"
    status=1
  fi
done
pids=()
[ "$status" = 0 ] || { cat "$dir/a.out" "$dir/b.out"; exit 1; }
echo "ok: $b_id dialled $a_id"
