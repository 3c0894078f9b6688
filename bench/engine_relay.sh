#!/usr/bin/env bash
# The relay on TvxrWebSocketServer on the completion-port engine beside the same relay on the
# thread per connection, Boost.Beast on one thread and on one per core, and node-ws: relay
# throughput, latency and CPU per delivery with 100 and 1,000 clients, then 10,000 idle
# connections (resident memory, descriptors, threads, CPU over 10 s), 3 runs. The run is
# bench/signalhub_relay.sh's with these relays; its settings apply (RELAYS, BASE_PORT, ...).
# Needs the release build (cmake --preset release && cmake --build --preset release --target
# bench_engine_relay bench_beast_relay). Everything runs on loopback.
#
#   bench/engine_relay.sh [CLIENTS] [RUNS]   ("100 1000" and 3 by default)
set -euo pipefail
cd "$(dirname "$0")/.."
export RELAYS="${RELAYS:-engine thread-path beast-1-thread beast-N-threads node-ws}"
export IDLE_COUNTS="${IDLE_COUNTS-10000}"
export IDLE_SECONDS="${IDLE_SECONDS:-10}"
export HOSTILE="${HOSTILE:-0}"
exec bench/signalhub_relay.sh "${1:-100 1000}" "${2:-3}"
