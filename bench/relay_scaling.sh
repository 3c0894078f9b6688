#!/usr/bin/env bash
# How a relay's cost grows with its clients, and how fast it takes new connections: the relay on
# the completion-port engine and signalhub (RELAYS, "engine signalhub" by default) relay texts to
# 1,000 and 5,000 clients, then take 10,000 connections opened by the driver, the relays taking
# turns in every round. The run is bench/signalhub_relay.sh's (its settings apply), without its
# hostile and churn parts. It ends with, for each relay:
#   - its CPU time per delivery at each client count, lowest/median/highest over the rounds;
#   - its CPU per delivery at the largest count over that at the smallest, round by round
#     (lowest/median/highest; 1 is a cost that does not grow with the clients);
#   - the connections it accepted a second while the driver opened IDLE_COUNTS of them (50 at a
#     time), lowest/median/highest.
# CPU per delivery is the figure that holds on a loaded machine; the load average is printed with
# each part. The senders send as fast as the relay takes their texts: where the driver's readers
# fall behind for longer than the relay's write time-out, the relay drops them ("DROPPED" in the
# run's line) and the run goes on over the texts delivered. WINDOW=n keeps each sender at most n
# texts ahead of what its driver worker's clients got of it (see the driver). Needs the release build (cmake --preset release && cmake --build --preset release
# --target signalhub bench_engine_relay) and node-ws. Everything runs on loopback.
#
#   bench/relay_scaling.sh [CLIENTS] [RUNS]   ("1000 5000" and 3 by default)
set -euo pipefail
cd "$(dirname "$0")/.."
export RELAYS="${RELAYS:-engine signalhub}"
export IDLE_COUNTS="${IDLE_COUNTS-10000}"
export IDLE_SECONDS="${IDLE_SECONDS:-2}"
export IDLE_ROUNDS="${IDLE_ROUNDS:-${2:-3}}"
export HOSTILE=0
export CHURN=0
log=$(mktemp)
trap 'rm -f "$log"' EXIT
bench/signalhub_relay.sh "${1:-1000 5000}" "${2:-3}" | tee "$log"
echo "== summary ($(uptime | sed 's/.*load/load/'))"
# "run R C clients NAME THROUGHPUT t CPU c ...", "== N idle connections, round R ..." and
# "NAME RSS ... opened in S s ...".
awk '
  function spread(n, v,   i, j, t) {
    for (j = 2; j <= n; j++) for (i = j; i > 1 && v[i] < v[i - 1]; i--) { t = v[i]; v[i] = v[i - 1]; v[i - 1] = t }
    return sprintf("%.2f/%.2f/%.2f (%d rounds)", v[1], v[int((n + 1) / 2)], v[n], n)
  }
  $1 == "run" {
    for (i = 6; i < NF; i++) if ($i == "CPU") cpu[$5, $3, $2] = $(i + 1)
    if (!($5 in seen)) { seen[$5] = 1; names[++relays] = $5 }
    if (!($3 in seenCount)) { seenCount[$3] = 1; counts[++nc] = $3 }
    if ($2 > runs) runs = $2
  }
  $1 == "==" && $3 == "idle" { idle = $2 }
  idle && $2 == "RSS" {
    for (i = 1; i < NF; i++) if ($i == "opened" && $(i + 1) == "in" && $(i + 2) > 0) {
      accepts[$1, ++opened[$1]] = idle / $(i + 2)
    }
  }
  END {
    for (r = 1; r <= relays; r++) {
      name = names[r]
      for (c = 1; c <= nc; c++) {
        n = 0; delete v
        for (k = 1; k <= runs; k++) if ((name, counts[c], k) in cpu) v[++n] = cpu[name, counts[c], k]
        if (n) printf "%-12s %6d clients: CPU us per delivery %s\n", name, counts[c], spread(n, v)
      }
      if (nc > 1) {
        n = 0; delete v
        for (k = 1; k <= runs; k++) {
          low = cpu[name, counts[1], k]; high = cpu[name, counts[nc], k]
          if (low > 0 && high > 0) v[++n] = high / low
        }
        if (n) printf "%-12s CPU per delivery at %d over %d clients %s\n", name, counts[nc], counts[1], spread(n, v)
      }
      n = 0; delete v
      for (k = 1; k <= opened[name]; k++) v[++n] = accepts[name, k]
      if (n) printf "%-12s accepted a second while %d connections opened %s\n", name, idle, spread(n, v)
    }
  }' "$log"
