#!/usr/bin/env bash
# The relay on TvxrWebSocketServer on the completion-port engine beside the same relay on the
# thread per connection, Boost.Beast on one thread and on one per core, and node-ws: relay
# throughput, latency and CPU per delivery with 100 and 1,000 clients, then 10,000 idle
# connections (resident memory, descriptors, threads, CPU over 10 s, each relay's idle CPU as
# lowest/median/highest of IDLE_ROUNDS rounds, 3 by default), 3 runs. The run is
# bench/signalhub_relay.sh's with these relays; its settings apply (RELAYS, BASE_PORT, ...).
# At the end, the engine's CPU per delivery over the thread path's, run by run (the relays take
# turns in each run), lowest/median/highest for each client count (below 1: the engine spends
# less).
# Needs the release build (cmake --preset release && cmake --build --preset release --target
# bench_engine_relay bench_beast_relay). Everything runs on loopback.
#
#   bench/engine_relay.sh [CLIENTS] [RUNS]   ("100 1000" and 3 by default)
set -euo pipefail
cd "$(dirname "$0")/.."
export RELAYS="${RELAYS:-engine thread-path beast-1-thread beast-N-threads node-ws}"
export IDLE_COUNTS="${IDLE_COUNTS-10000}"
export IDLE_SECONDS="${IDLE_SECONDS:-10}"
export IDLE_ROUNDS="${IDLE_ROUNDS:-3}"
export HOSTILE="${HOSTILE:-0}"
log=$(mktemp)
trap 'rm -f "$log"' EXIT
bench/signalhub_relay.sh "${1:-100 1000}" "${2:-3}" | tee "$log"
# "run R C clients NAME THROUGHPUT t CPU c ...": the engine's CPU over the thread path's of the
# same run.
awk '
  $1 == "run" && ($5 == "engine" || $5 == "thread-path") {
    for (i = 6; i < NF; i++) if ($i == "CPU") cpu[$3, $2, $5] = $(i + 1)
    if (!($3 in seen)) { seen[$3] = 1; order[++counts] = $3 }
    runs[$3, $2] = 1
  }
  END {
    for (c = 1; c <= counts; c++) {
      n = 0
      for (key in runs) {
        split(key, k, SUBSEP)
        if (k[1] != order[c] || cpu[k[1], k[2], "thread-path"] <= 0) continue
        v[++n] = cpu[k[1], k[2], "engine"] / cpu[k[1], k[2], "thread-path"]
      }
      if (n == 0) continue
      for (j = 2; j <= n; j++) for (i = j; i > 1 && v[i] < v[i - 1]; i--) { t = v[i]; v[i] = v[i - 1]; v[i - 1] = t }
      printf "%s clients: CPU per delivery engine / thread-path (per run) %.2f/%.2f/%.2f (%d runs)\n",
        order[c], v[1], v[int((n + 1) / 2)], v[n], n
    }
  }' "$log"
