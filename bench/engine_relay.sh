#!/usr/bin/env bash
# The relay on TvxrWebSocketServer on each I/O engine (thread per connection, completion-port
# engine) beside the node-ws reference relay, driven by bench/signalhub_relay_driver.js: relay
# throughput, latency and CPU per delivery with CLIENTS clients (3 runs each), then 10,000 idle
# connections: resident memory above rest, threads, and CPU over 10 s while they idle. Needs
# the release build (cmake --preset release && cmake --build --preset release --target
# bench_engine_relay). Everything runs on loopback.
#
#   bench/engine_relay.sh [CLIENTS] [IDLE] [RELAYS]   (RELAYS: "iocp default reference")
set -euo pipefail
cd "$(dirname "$0")/.."

clients="${1:-100}"
idle="${2:-10000}"
relays="${3:-iocp default reference}"
relay=build-release/bin/bench_engine_relay
[ -x "$relay" ] || { echo "build the release preset first" >&2; exit 1; }
export NODE_PATH=/usr/share/nodejs
ulimit -n "$(ulimit -Hn)"

pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; }
trap cleanup EXIT

rss() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }
threads() { awk '/Threads/ {print $2}' "/proc/$1/status"; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)

start() {  # name command...: starts a relay (its standard input stays open on fd 6), sets pid
  local fifo; fifo=$(mktemp -u); mkfifo "$fifo"
  shift
  "$@" <"$fifo" >"$fifo.out" 2>/dev/null &
  pid=$!; pids+=("$pid")
  exec 6>"$fifo"
  for _ in $(seq 100); do grep -qE 'READY|LISTENING' "$fifo.out" 2>/dev/null && break; sleep 0.1; done
  rm -f "$fifo"
}

measure() {  # name port pid
  for run in 1 2 3; do
    local before after out
    before=$(cpu_ticks "$3")
    out=$(node bench/signalhub_relay_driver.js relay "$2" "$clients" | tr '\n' ' ')
    after=$(cpu_ticks "$3")
    # Deliveries: 10 senders x 200 texts, then 300 rounds, each to every other client.
    local deliveries=$(( (10 * 200 + 300) * (clients - 1) ))
    echo "$1 run $run: $out CPU $(awk -v t=$((after - before)) -v hz="$hz" -v d=$deliveries \
      'BEGIN {printf "%.2f us", t / hz * 1e6 / d}') per delivery"
  done
}

idle_check() {  # name port pid
  local fifo rest; fifo=$(mktemp -u); mkfifo "$fifo"
  rest=$(rss "$3")
  node bench/signalhub_relay_driver.js idle "$2" "$idle" <"$fifo" >"$fifo.out" 2>&1 &
  local driver=$!
  exec 4>"$fifo"
  for _ in $(seq 1200); do grep -q READY "$fifo.out" 2>/dev/null && break; sleep 0.1; done
  sleep 2
  local before after
  before=$(cpu_ticks "$3")
  sleep 10
  after=$(cpu_ticks "$3")
  echo "$1 with $idle idle connections: $(grep -q READY "$fifo.out" && echo "all open" || echo "not all open"), RSS $(( $(rss "$3") - rest )) KiB above rest, $(threads "$3") threads, CPU over 10 s $(( (after - before) * 1000 / hz )) ms"
  exec 4>&-
  wait "$driver" || true
  rm -f "$fifo" "$fifo.out"
}

port=5561
for engine in iocp default; do
  [[ " $relays " == *" $engine "* ]] || continue
  start "$engine" "$relay" "$port" "$engine"
  measure "relay-$engine" "$port" "$pid"
  idle_check "relay-$engine" "$port" "$pid"
  exec 6>&-
  wait "$pid" 2>/dev/null || true
  port=$((port + 1))
done
if [[ " $relays " == *" reference "* ]]; then
  start reference node bench/signalhub_reference_relay.js 5557
  measure "reference" 5557 "$pid"
  idle_check "reference" 5557 "$pid"
fi
