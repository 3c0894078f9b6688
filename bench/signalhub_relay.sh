#!/usr/bin/env bash
# Relay throughput and latency of signalhub against a reference relay with the same semantics
# on node-ws, measured by one driver in the same run, and the resident memory of both with 1000
# idle connections. Then signalhub alone under hostile load: the relay with 1 and 5 clients
# that never read (latency against the clean run), the resident memory with 50 silent senders
# of unfinished messages at its input budget, and the process's CPU time over 30 s with 1000
# and 5000 idle connections. Needs the release build (cmake --preset release && cmake --build
# --preset release). Everything runs on loopback.
#
#   bench/signalhub_relay.sh [CLIENTS]
set -euo pipefail
cd "$(dirname "$0")/.."

clients="${1:-100}"
hub=build-release/bin/signalhub
[ -x "$hub" ] || { echo "build the release preset first" >&2; exit 1; }
export NODE_PATH=/usr/share/nodejs
ulimit -n 20000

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

# ---- signalhub under hostile load (bench/hostile_load.py holds the connections).
hold() {  # mode args...: starts the holder, waits for READY; the holder ends when fd 5 closes
  local fifo; fifo=$(mktemp -u); mkfifo "$fifo"
  /usr/bin/python3 bench/hostile_load.py 5555 "$@" <"$fifo" >"$fifo.out" &
  holder=$!
  exec 5>"$fifo"
  for _ in $(seq 1200); do grep -q READY "$fifo.out" 2>/dev/null && break; sleep 0.1; done
  rm -f "$fifo"
}
release() { exec 5>&-; wait "$holder" || true; sleep 1; }

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

measure "signalhub-clean" 5555
for stalled in 1 5; do
  hold stall "$stalled"
  measure "signalhub-with-$stalled-non-readers" 5555
  release
done
measure "signalhub-clean-again" 5555

hold silent 50 1000000
sleep 2
echo "signalhub RSS with 50 silent senders of 1000000 bytes (budget 67108864 bytes): $(rss "$hub_pid") KiB"
release

for idle in 1000 5000; do
  hold idle "$idle"
  sleep 2
  before=$(cpu_ticks "$hub_pid")
  sleep 30
  after=$(cpu_ticks "$hub_pid")
  hz=$(getconf CLK_TCK)
  echo "signalhub CPU over 30 s with $idle idle connections: $(( (after - before) * 1000 / hz )) ms ($(awk -v t=$((after - before)) -v hz="$hz" 'BEGIN {printf "%.2f", t / hz / 30 * 100}')% of one core)"
  release
done
