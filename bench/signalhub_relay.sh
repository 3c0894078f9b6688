#!/usr/bin/env bash
# Relay throughput and latency of signalhub against a reference relay with the same semantics
# on node-ws, measured by one driver in the same run, and the resident memory of both with 1000
# idle connections. Needs the release build (cmake --preset release && cmake --build --preset
# release). Everything runs on loopback.
#
#   bench/signalhub_relay.sh [CLIENTS]
set -euo pipefail
cd "$(dirname "$0")/.."

clients="${1:-100}"
hub=build-release/bin/signalhub
[ -x "$hub" ] || { echo "build the release preset first" >&2; exit 1; }
export NODE_PATH=/usr/share/nodejs
ulimit -n 8192

pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; }
trap cleanup EXIT

QT_QPA_PLATFORM=offscreen "$hub" >/dev/null 2>&1 &
hub_pid=$!; pids+=("$hub_pid")
node bench/signalhub_reference_relay.js 5556 >/dev/null &
ref_pid=$!; pids+=("$ref_pid")
for _ in $(seq 100); do
  (exec 3<>/dev/tcp/127.0.0.1/5555) 2>/dev/null && (exec 3<>/dev/tcp/127.0.0.1/5556) 2>/dev/null && break
  sleep 0.1
done

rss() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }

measure() {  # name port
  local out
  out=$(node bench/signalhub_relay_driver.js relay "$2" "$clients")
  echo "$1 $(echo "$out" | tr '\n' ' ')"
}

idle_rss() {  # port pid
  local fifo; fifo=$(mktemp -u); mkfifo "$fifo"
  node bench/signalhub_relay_driver.js idle "$1" 1000 <"$fifo" >"$fifo.out" &
  local driver=$!
  exec 4>"$fifo"
  for _ in $(seq 600); do grep -q READY "$fifo.out" 2>/dev/null && break; sleep 0.1; done
  sleep 1
  rss "$2"
  exec 4>&-
  wait "$driver" || true
  rm -f "$fifo" "$fifo.out"
}

echo "signalhub RSS at rest: $(rss "$hub_pid") KiB, reference: $(rss "$ref_pid") KiB"
for run in 1 2; do
  measure "signalhub" 5555
  measure "reference" 5556
done
echo "signalhub RSS with 1000 idle connections: $(idle_rss 5555 "$hub_pid") KiB"
echo "reference RSS with 1000 idle connections: $(idle_rss 5556 "$ref_pid") KiB"
