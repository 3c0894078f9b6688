#!/usr/bin/env bash
# Relay throughput, server CPU per delivery and latency of signalhub against reference relays
# with the same semantics (Boost.Beast on one thread and on one thread per core, node-ws),
# measured by one driver, the relays taking turns within each run. Each run prints its ratios
# (above 1: signalhub is the better) and the last lines give each ratio's spread over the runs.
# Then, for each count of idle connections, every relay's resident memory per connection, the
# time the driver took to open them and the relay's CPU time while they stay idle. Then
# signalhub alone under hostile load: the relay with 1 and 5 clients that never read (latency
# against the clean run) and the resident memory with 50 silent senders of unfinished
# messages at its input budget. Needs the release build (cmake --preset release && cmake
# --build --preset release --target signalhub bench_beast_relay). Everything runs on loopback.
#
#   bench/signalhub_relay.sh [CLIENTS] [RUNS]
#
# Settings from the environment:
#   SIGNALHUB     the command of the relay under test, listening on 5555 (the release
#                 signalhub by default; it runs with QT_QPA_PLATFORM=offscreen)
#   IDLE_COUNTS   the idle connection counts ("1000 5000 10000"; empty: no idle part)
#   IDLE_SECONDS  how long the idle CPU time is taken over (30)
#   HOSTILE       0 leaves out the hostile part (1)
#   DRIVER_WORKERS  the driver's worker threads (4)
set -euo pipefail
cd "$(dirname "$0")/.."

clients="${1:-100}"
runs="${2:-3}"
hub_command="${SIGNALHUB:-build-release/bin/signalhub}"
idle_counts="${IDLE_COUNTS-1000 5000 10000}"
idle_seconds="${IDLE_SECONDS:-30}"
beast=build-release/bin/bench_beast_relay
[ -x "${hub_command%% *}" ] && [ -x "$beast" ] || { echo "build the release preset first" >&2; exit 1; }
export NODE_PATH=/usr/share/nodejs
ulimit -n "$(ulimit -Hn)"
cores=$(nproc)

pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; }
work=$(mktemp -d)
trap 'cleanup; rm -rf "$work"' EXIT

# The relays: name, port, process id.
names=(signalhub beast-1-thread "beast-$cores-threads" node-ws)
ports=(5555 5557 5558 5556)
# shellcheck disable=SC2086
QT_QPA_PLATFORM=offscreen $hub_command >/dev/null 2>&1 &
pids+=($!)
"$beast" 5557 1 >/dev/null &
pids+=($!)
"$beast" 5558 0 >/dev/null &
pids+=($!)
node bench/signalhub_reference_relay.js 5556 >/dev/null &
pids+=($!)
for port in "${ports[@]}"; do
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
    sleep 0.1
  done
done
hub_pid=${pids[0]}

rss() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)

# One driver run against a port: "THROUGHPUT n CPU us THREADS n LATENCY p50 ms p99 ms".
measure() {  # port pid
  node bench/signalhub_relay_driver.js relay "$1" "$clients" "${DRIVER_WORKERS:-4}" "$2" | tr '\n' ' '
}
field() { awk -v k="$2" '{for (i = 1; i < NF; i++) if ($i == k) {print $(i + 1); exit}}' <<<"$1"; }

echo "== relay: $clients clients, 10 send 200 texts of 1 KiB; CPU: the relay's, in us per delivery"
outputs=()
for run in $(seq "$runs"); do
  declare -A tp=() cpu=()
  for i in "${!names[@]}"; do
    out=$(measure "${ports[$i]}" "${pids[$i]}")
    echo "run $run ${names[$i]} $out"
    tp[$i]=$(field "$out" THROUGHPUT)
    cpu[$i]=$(field "$out" CPU)
  done
  {
    echo "Ratios"
    for i in 1 2 3; do
      awk -v l="throughput signalhub / ${names[$i]}" -v a="${tp[0]}" -v b="${tp[$i]}" \
        'BEGIN {printf "%-58s %.2f\n", l, a / b}'
      awk -v l="CPU per delivery ${names[$i]} / signalhub" -v a="${cpu[$i]}" -v b="${cpu[0]}" \
        'BEGIN {printf "%-58s %.2f\n", l, a / b}'
    done
  } >"$work/run$run.txt"
  sed 's/^/  /' "$work/run$run.txt"
  outputs+=("$work/run$run.txt")
done
bench/ratio_spread.sh --outputs "${outputs[@]}"

# ---- Idle connections, opened by the driver and held until its stdin closes.
for count in $idle_counts; do
  echo "== $count idle connections (CPU over $idle_seconds s)"
  for i in "${!names[@]}"; do
    pid=${pids[$i]}
    fifo="$work/idle.fifo"
    mkfifo "$fifo"
    before=$(rss "$pid")
    node bench/signalhub_relay_driver.js idle "${ports[$i]}" "$count" <"$fifo" >"$work/idle.out" &
    driver=$!
    exec 4>"$fifo"
    for _ in $(seq 3000); do grep -q READY "$work/idle.out" 2>/dev/null && break; sleep 0.1; done
    sleep 2
    after=$(rss "$pid")
    threads=$(awk '/^Threads/ {print $2}' "/proc/$pid/status")
    ticks=$(cpu_ticks "$pid")
    sleep "$idle_seconds"
    ticks=$(($(cpu_ticks "$pid") - ticks))
    read -r _ open_seconds _ failed <"$work/idle.out"
    awk -v n="${names[$i]}" -v c="$count" -v b="$before" -v a="$after" -v t="$threads" \
      -v o="$open_seconds" -v f="$failed" -v k="$ticks" -v hz="$hz" -v s="$idle_seconds" \
      'BEGIN {printf "%-20s RSS %.1f KiB per connection, opened in %s s (%s failed), %d threads, idle CPU %d ms (%.2f%% of one core)\n",
              n, (a - b) / c, o, f, t, k * 1000 / hz, k / hz / s * 100}'
    exec 4>&-
    wait "$driver" || true
    rm -f "$fifo"
    sleep 2
  done
done

[ "${HOSTILE:-1}" = 0 ] && exit 0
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

echo "== signalhub under hostile load"
echo "signalhub-clean $(measure 5555 "$hub_pid")"
for stalled in 1 5; do
  hold stall "$stalled"
  echo "signalhub-with-$stalled-non-readers $(measure 5555 "$hub_pid")"
  release
done
echo "signalhub-clean-again $(measure 5555 "$hub_pid")"

hold silent 50 1000000
sleep 2
echo "signalhub RSS with 50 silent senders of 1000000 bytes (budget 67108864 bytes): $(rss "$hub_pid") KiB"
release
