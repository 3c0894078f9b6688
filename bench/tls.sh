#!/usr/bin/env bash
# TLS figures of the plain-TCP WebSocket server (bench_tls_server) against references in the
# same run, on loopback, with one certificate made now by openssl:
#  - handshakes per second of `openssl s_time -new` on our server (a new thread per connection,
#    with its thread pool, and on the completion-port engine) and on `openssl s_server`;
#  - MB/s of a wss echo of 64 KiB messages (one node-ws driver) on our server and on node's
#    https server with node-ws;
#  - the server's resident memory per idle wss connection (500 connections).
# Needs the release build (cmake --preset release && cmake --build --preset release).
#   bench/tls.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-5}"
server=build-release/bin/bench_tls_server
[ -x "$server" ] || { echo "build the release preset first" >&2; exit 1; }
export NODE_PATH=/usr/share/nodejs
ulimit -n 20000

dir=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$dir"; }
trap cleanup EXIT

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=localhost \
  -addext subjectAltName=DNS:localhost -days 2 -keyout "$dir/key.pem" -out "$dir/cert.pem" 2>/dev/null

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.1; done; return 1; }
rss() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }

ours=$(free_port)
mkfifo "$dir/ours.in"
"$server" "$ours" "$dir/cert.pem" "$dir/key.pem" <"$dir/ours.in" >/dev/null &
ours_pid=$!; pids+=("$ours_pid")
exec 5>"$dir/ours.in"
pooled=$(free_port)
mkfifo "$dir/pooled.in"
"$server" "$pooled" "$dir/cert.pem" "$dir/key.pem" 16 <"$dir/pooled.in" >/dev/null &
pids+=("$!")
exec 7>"$dir/pooled.in"
engine=$(free_port)
mkfifo "$dir/engine.in"
"$server" "$engine" "$dir/cert.pem" "$dir/key.pem" iocp <"$dir/engine.in" >/dev/null &
pids+=("$!")
exec 8>"$dir/engine.in"
reference=$(free_port)
openssl s_server -quiet -accept "127.0.0.1:$reference" -cert "$dir/cert.pem" -key "$dir/key.pem" \
  -naccept 1000000 >/dev/null 2>&1 </dev/null &
pids+=("$!")
node_port=$(free_port)
node bench/tls_reference_server.js "$node_port" "$dir/cert.pem" "$dir/key.pem" >/dev/null &
node_pid=$!; pids+=("$node_pid")
wait_port "$ours"; wait_port "$pooled"; wait_port "$engine"; wait_port "$reference"; wait_port "$node_port"

handshakes() {  # port
  # New sessions made per second of wall time ("N connections in T real seconds").
  openssl s_time -connect "127.0.0.1:$1" -new -time "$seconds" 2>/dev/null |
    awk '/connections in [0-9]+ real seconds/ {printf "%.1f\n", $1 / $4; exit}'
}
echo_mbps() {  # port
  node bench/tls_wss_driver.js echo "$1" "$dir/cert.pem" 2000 65536 | awk '/MBps/ {print $2}'
}

ratio() { echo "$1 $2" | awk '{printf "%.2f", $1 / $2}'; }
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
for run in 1 2 3; do
  a=$(handshakes "$ours"); p=$(handshakes "$pooled"); e=$(handshakes "$engine"); b=$(handshakes "$reference")
  echo "handshakes/s run $run: ours $a (ratio $(ratio "$a" "$b")), ours pooled $p (ratio $(ratio "$p" "$b")), ours on the engine $e (ratio $(ratio "$e" "$b")), openssl s_server $b"
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
for run in 1 2 3; do
  a=$(echo_mbps "$ours"); b=$(echo_mbps "$node_port")
  echo "wss echo 64 KiB MB/s run $run: ours $a, node https+ws $b, ratio $(ratio "$a" "$b")"
done

idle=500
before=$(rss "$ours_pid")
mkfifo "$dir/idle.in"
node bench/tls_wss_driver.js idle "$ours" "$dir/cert.pem" "$idle" <"$dir/idle.in" >"$dir/idle.out" &
driver=$!
exec 6>"$dir/idle.in"
for _ in $(seq 600); do grep -q READY "$dir/idle.out" 2>/dev/null && break; sleep 0.1; done
sleep 1
after=$(rss "$ours_pid")
exec 6>&-
wait "$driver" || true
echo "memory per idle wss connection: $(( (after - before) / idle )) KiB ($idle connections, RSS $before -> $after KiB)"
