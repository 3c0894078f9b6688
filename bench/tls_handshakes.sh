#!/usr/bin/env bash
# Full TLS handshakes a second on the plain-TCP WebSocket server over TLS (bench_tls_server) on
# the completion-port engine and on the thread per connection, beside nginx (worker_processes
# THREADS) serving the same certificate: CLIENTS `openssl s_time -new` processes at once, each a
# new connection and a full handshake after the other, for SECONDS per server. The servers take
# turns in every round; each round prints every server's handshakes a second and its CPU time per
# handshake (nginx: master and workers summed), and the load average. It ends with the engine's
# figures over nginx's, round by round, as lowest/median/highest: handshakes a second (above 1:
# the engine makes more) and CPU per handshake (below 1: the engine spends less).
# Needs the release build (cmake --preset release && cmake --build --preset release --target
# bench_tls_server), nginx (nginx-light or nginx; only for this benchmark) and openssl.
# Everything runs on loopback.
#
#   bench/tls_handshakes.sh [SECONDS] [ROUNDS]     (5 and 3 by default)
#
# Settings from the environment: CLIENTS (4), THREADS (nginx's workers, 4).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-5}"
rounds="${2:-3}"
clients="${CLIENTS:-4}"
threads="${THREADS:-4}"
server=build-release/bin/bench_tls_server
[ -x "$server" ] || { echo "build the release preset first" >&2; exit 1; }
for tool in nginx openssl; do
  command -v "$tool" >/dev/null || { echo "needs $tool" >&2; exit 1; }
done
ulimit -n "$(ulimit -Hn)"

work=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=localhost \
  -addext subjectAltName=DNS:localhost -days 2 -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.1; done; return 1; }

declare -A port pid
start_ours() {  # name [iocp]
  local fifo="$work/$1.in"
  port[$1]=$(free_port)
  mkfifo "$fifo"
  "$server" "${port[$1]}" "$work/cert.pem" "$work/key.pem" ${2:+"$2"} <"$fifo" >/dev/null 2>&1 &
  pid[$1]=$!; pids+=("$!")
  exec {holder}>"$fifo"
}
start_ours engine iocp
start_ours thread-path
port[nginx]=$(free_port)
mkdir -p "$work/nginx"
cat >"$work/nginx/nginx.conf" <<EOF
user $(id -un) $(id -gn);
worker_processes $threads;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log crit;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:${port[nginx]} ssl;
    ssl_certificate $work/cert.pem;
    ssl_certificate_key $work/key.pem;
    return 200;
  }
}
EOF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" 2>/dev/null &
pid[nginx]=$!; pids+=("$!")
servers="engine thread-path nginx"
for s in $servers; do wait_port "${port[$s]}"; done

cpu_ticks() {  # server: its CPU ticks (nginx: master and workers)
  local total=0 p
  for p in "${pid[$1]}" $([ "$1" = nginx ] && pgrep -P "${pid[$1]}" || true); do
    total=$((total + $(awk '{print $14 + $15}' "/proc/$p/stat")))
  done
  echo "$total"
}
hz=$(getconf CLK_TCK)

results="$work/results.txt"
for round in $(seq "$rounds"); do
  echo "== round $round (load average: $(cut -d' ' -f1-3 /proc/loadavg))"
  for s in $servers; do
    before=$(cpu_ticks "$s")
    drivers=()
    for c in $(seq "$clients"); do
      openssl s_time -connect "127.0.0.1:${port[$s]}" -new -time "$seconds" >"$work/client$c.out" 2>/dev/null &
      drivers+=("$!")
    done
    wait "${drivers[@]}" || true
    after=$(cpu_ticks "$s")
    made=$(cat "$work"/client*.out | awk '/connections in [0-9]+ real seconds/ {n += $1} END {print n + 0}')
    rm -f "$work"/client*.out
    awk -v s="$s" -v n="$made" -v t="$((after - before))" -v hz="$hz" -v sec="$seconds" -v r="$round" '
      BEGIN {
        rate = n / sec; cpu = n > 0 ? t / hz * 1e6 / n : 0
        printf "%-12s %8.1f handshakes/s  %8.1f us of server CPU per handshake\n", s, rate, cpu
        printf "%s %s %f %f\n", r, s, rate, cpu >> "'"$results"'"
      }'
  done
done

awk '
  { rate[$1, $2] = $3; cpu[$1, $2] = $4; rounds[$1] = 1 }
  function spread(v, n,   j, k, t) {
    for (j = 2; j <= n; j++) for (k = j; k > 1 && v[k] < v[k - 1]; k--) { t = v[k]; v[k] = v[k - 1]; v[k - 1] = t }
    return sprintf("%.2f/%.2f/%.2f", v[1], v[int((n + 1) / 2)], v[n])
  }
  END {
    split("engine thread-path", ours, " ")
    for (i = 1; i <= 2; i++) {
      n = 0; delete a; delete b
      for (r in rounds) {
        if (rate[r, "nginx"] <= 0 || cpu[r, "nginx"] <= 0) continue
        n++
        a[n] = rate[r, ours[i]] / rate[r, "nginx"]
        b[n] = cpu[r, ours[i]] / cpu[r, "nginx"]
      }
      if (n == 0) continue
      printf "%-12s / nginx: handshakes a second %s, CPU per handshake %s (low/median/high, %d rounds)\n",
        ours[i], spread(a, n), spread(b, n), n
    }
  }' "$results"
