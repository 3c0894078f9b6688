#!/usr/bin/env bash
# refresh_token grants per second over TLS, a new connection for each grant, on the
# authorization server (bench_oauth2_refresh_server) and on @node-oauth/oauth2-server with an
# in-memory model on node's https server, driven by the same node driver in the same run.
# Needs the release build and the npm peers (tools/setup).
#   bench/oauth2_refresh.sh [SECONDS] [WORKERS]
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-5}"
workers="${2:-16}"
server=build-release/bin/bench_oauth2_refresh_server
[ -x "$server" ] || { echo "build the release preset first" >&2; exit 1; }
ulimit -n 20000

dir=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$dir"; }
trap cleanup EXIT

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=localhost \
  -addext subjectAltName=DNS:localhost -days 2 -keyout "$dir/key.pem" -out "$dir/cert.pem" 2>/dev/null
id=bench-client
secret=bench-secret-$RANDOM$RANDOM

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.1; done; return 1; }

ours=$(free_port)
mkfifo "$dir/ours.in"
"$server" "$ours" "$dir/cert.pem" "$dir/key.pem" "$id" "$secret" "$workers" <"$dir/ours.in" >/dev/null &
pids+=("$!")
exec 5>"$dir/ours.in"
reference=$(free_port)
node bench/oauth2_refresh_reference.mjs "$reference" "$dir/cert.pem" "$dir/key.pem" "$id" "$secret" \
  "$workers" >/dev/null &
pids+=("$!")
wait_port "$ours"; wait_port "$reference"

grants() {  # port
  node bench/oauth2_refresh_driver.mjs "$1" "$dir/cert.pem" "$id" "$secret" "$workers" "$seconds"
}
for run in 1 2 3; do
  a=$(grants "$ours"); b=$(grants "$reference")
  echo "refresh grants/s run $run: ours ${a#GRANTS }, oauth2-server ${b#GRANTS }," \
    "ratio $(echo "${a#GRANTS } ${b#GRANTS }" | awk '{printf "%.2f", $1 / $3}')"
done
