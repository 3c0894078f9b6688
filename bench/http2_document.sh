#!/usr/bin/env bash
# The HTTP server's document root against h2o, nghttpd and nginx serving the same files, all
# measured by h2load in the same run: 1 KiB and 1 MiB documents over HTTP/2 cleartext (prior
# knowledge), HTTP/2 over TLS (ALPN h2, a self-signed certificate made here) and HTTP/1.1 with
# keep-alive (h2load --h1); ours on both engines (a thread per connection, and the completion-port
# engine with THREADS completion and THREADS work-op threads), h2o with num-threads THREADS,
# nghttpd with -n THREADS (not for HTTP/1.1, which it does not speak) and nginx with
# worker_processes THREADS. Each case runs for DURATION seconds (-c CLIENTS -m 10 for HTTP/2,
# -c CLIENTS for HTTP/1.1, h2load -t CLIENT_THREADS), once per client count of CLIENTS (the
# 1 MiB document at the first count only); the servers take turns within a round; three rounds.
# Per case and server: requests per second, the server's CPU per request (utime + stime of all
# its processes and threads from /proc, divided by the requests done) and its peak resident
# memory during the case (VmHWM after clear_refs; for nginx its master and workers summed). Then
# low/median/high over the rounds and ours beside each reference, and last the targets these
# cases have (ours against its peer, the ratio of each round, low/median/high, met or not by the
# median). SYSCALLS=1 also counts, for our servers, the files opened, the read calls and the
# futex calls per request of each case (perf's system-call trace points). Every server runs as
# a plain process of this script with its own temporary folder, on loopback ports that were free.
#
# Needs the release build (cmake --preset release && cmake --build --preset release --target
# bench_http2_server), h2load and nghttpd (nghttp2-client, nghttp2-server), h2o, nginx
# (nginx-light or nginx; only for this benchmark), openssl and python3; perf for SYSCALLS=1.
#   bench/http2_document.sh   (THREADS=4 DURATION=4 CLIENTS='50 500' by default; CLIENT_THREADS
#                              h2load threads, by default one per CPU left to it when pinned,
#                              else 2; SERVER=path to another build of bench_http2_server;
#                              CASES=an extended regular expression the cases "DOCUMENT PROTOCOL
#                              SERVER CLIENTS" run must match, e.g.
#                              CASES='^1k.bin (h2c|tls) (iocp|h2o) 500$' or CASES=' h1 ';
#                              PIN=1 runs every server on the first THREADS CPUs it may use
#                              and h2load on the others, so a server with a thread per
#                              connection gets the same cores as the others and none of them
#                              takes the client's; the
#                              default where there are at least THREADS + 2 CPUs, PIN=0 lets
#                              every process run anywhere)
set -euo pipefail
cd "$(dirname "$0")/.."

threads=${THREADS:-4}
cases=${CASES:-}
duration=${DURATION:-4}
read -ra client_counts <<<"${CLIENTS:-50 500}"
syscalls=${SYSCALLS:-0}
pin=${PIN:-}
[ -n "$pin" ] || { [ "$(nproc)" -ge $((threads + 2)) ] && pin=1 || pin=0; }
client_threads=${CLIENT_THREADS:-2}
# Pinned, h2load runs a thread on each CPU it has, so the client is not what limits a case.
[ "$pin" = 1 ] && [ -z "${CLIENT_THREADS:-}" ] && client_threads=$(($(nproc) - threads))
server=${SERVER:-build-release/bin/bench_http2_server}
[ -x "$server" ] || { echo "build the release preset first" >&2; exit 1; }
for tool in h2load h2o nghttpd nginx openssl python3; do
  command -v "$tool" >/dev/null || { echo "needs $tool (see the header of $0)" >&2; exit 1; }
done
ulimit -n 65536 2>/dev/null || true
server_cpu=()
client_cpu=()
if [ "$pin" = 1 ]; then
  # The CPUs this script may use (it may itself be pinned to some): the first THREADS of them
  # for the servers, the others for h2load.
  read -ra allowed < <(python3 -c 'import os; print(*sorted(os.sched_getaffinity(0)))')
  cpus=${#allowed[@]}
  [ "$cpus" -gt "$threads" ] || { echo "PIN=1 needs more than THREADS CPUs" >&2; exit 1; }
  server_cpu=(taskset -c "$(IFS=,; echo "${allowed[*]:0:threads}")")
  client_cpu=(taskset -c "$(IFS=,; echo "${allowed[*]:threads}")")
fi

work=$(mktemp -d)
chmod 755 "$work"
pids=()
fifos=()
cleanup() {
  for fd in "${fifos[@]}"; do eval "exec $fd>&-" 2>/dev/null || true; done
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/root" "$work/nginx" "$work/h2o"
head -c 1024 /dev/urandom >"$work/root/1k.bin"
head -c $((1 << 20)) /dev/urandom >"$work/root/1m.bin"
chmod -R a+rX "$work/root"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 \
  -subj /CN=localhost -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
chmod a+r "$work/key.pem"

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# start_ours NAME ARGS...: our server with its standard input a fifo held open; sets port_NAME
# and pid_NAME.
next_fd=10
start_ours() {
  local name=$1
  shift
  mkfifo "$work/$name.in"
  "${server_cpu[@]}" "$server" 0 --root "$work/root" "$@" <"$work/$name.in" >"$work/$name.out" &
  pids+=("$!")
  eval "pid_$name=$!"
  eval "exec $next_fd>\"$work/$name.in\""
  fifos+=("$next_fd")
  next_fd=$((next_fd + 1))
  for _ in $(seq 100); do grep -q READY "$work/$name.out" 2>/dev/null && break; sleep 0.1; done
  eval "port_$name=$(awk '/READY/ {print $2}' "$work/$name.out")"
}
start_ours thread
start_ours thread_tls --tls "$work/cert.pem" "$work/key.pem"
start_ours iocp --iocp "$threads"
start_ours iocp_tls --iocp "$threads" --tls "$work/cert.pem" "$work/key.pem"

port_nghttpd=$(free_port)
"${server_cpu[@]}" nghttpd --no-tls -n "$threads" -d "$work/root" "$port_nghttpd" >/dev/null 2>&1 &
pid_nghttpd=$!; pids+=("$pid_nghttpd")
port_nghttpd_tls=$(free_port)
"${server_cpu[@]}" nghttpd -n "$threads" -d "$work/root" "$port_nghttpd_tls" "$work/key.pem" "$work/cert.pem" \
  >/dev/null 2>&1 &
pid_nghttpd_tls=$!; pids+=("$pid_nghttpd_tls")

port_h2o=$(free_port)
port_h2o_tls=$(free_port)
cat >"$work/h2o/h2o.conf" <<EOF
user: $(id -un)
num-threads: $threads
pid-file: $work/h2o/h2o.pid
error-log: $work/h2o/error.log
listen:
  host: 127.0.0.1
  port: $port_h2o
listen:
  host: 127.0.0.1
  port: $port_h2o_tls
  ssl:
    certificate-file: $work/cert.pem
    key-file: $work/key.pem
hosts:
  default:
    paths:
      /:
        file.dir: $work/root
EOF
"${server_cpu[@]}" h2o -c "$work/h2o/h2o.conf" >/dev/null 2>&1 &
pid_h2o=$!; pids+=("$pid_h2o")
pid_h2o_tls=$pid_h2o

port_nginx_h1=$(free_port)
port_nginx_h2c=$(free_port)
port_nginx_tls=$(free_port)
n=$work/nginx
cat >"$n/nginx.conf" <<EOF
user $(id -un) $(id -gn);
worker_processes $threads;
daemon off;
pid $n/nginx.pid;
error_log $n/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $n/body;
  proxy_temp_path $n/proxy;
  fastcgi_temp_path $n/fastcgi;
  uwsgi_temp_path $n/uwsgi;
  scgi_temp_path $n/scgi;
  sendfile on;
  open_file_cache max=64;
  tcp_nopush on;
  keepalive_requests 100000000;
  http2_max_requests 100000000;
  server {
    listen 127.0.0.1:$port_nginx_h1;
    listen 127.0.0.1:$port_nginx_h2c http2;
    listen 127.0.0.1:$port_nginx_tls ssl http2;
    ssl_certificate $work/cert.pem;
    ssl_certificate_key $work/key.pem;
    root $work/root;
  }
}
EOF
"${server_cpu[@]}" nginx -p "$n" -c "$n/nginx.conf" 2>/dev/null &
pid_nginx=$!; pids+=("$pid_nginx")
port_nginx=$port_nginx_h2c
port_nginx_tls=$port_nginx_tls

# The servers' process ids (nginx: master and workers).
server_pids() {
  local pid
  eval "pid=\$pid_$1"
  echo "$pid"
  [ "$1" = nginx ] && pgrep -P "$pid" || true
}
cpu_ticks() {  # server
  local total=0 p
  for p in $(server_pids "$1"); do
    total=$((total + $(awk '{print $14 + $15}' "/proc/$p/stat")))
  done
  echo "$total"
}
reset_peak() {
  local p
  for p in $(server_pids "$1"); do echo 5 >"/proc/$p/clear_refs"; done
}
peak_kib() {
  local total=0 p
  for p in $(server_pids "$1"); do
    total=$((total + $(awk '$1 == "VmHWM:" {print $2}' "/proc/$p/status")))
  done
  echo "$total"
}

# url SERVER PROTOCOL DOCUMENT
url() {
  local name=$1 port scheme=http
  [ "$2" = tls ] && { name=${1}_tls; scheme=https; }
  [ "$1" = nginx ] && [ "$2" = h1 ] && name=nginx_h1
  [ "$1" = h2o ] && [ "$2" = h1 ] && name=h2o
  eval "port=\$port_$name"
  echo "$scheme://127.0.0.1:$port/$3"
}

for s in thread iocp h2o nghttpd nginx; do
  for proto in h2c tls h1; do
    [ "$s" = nghttpd ] && [ "$proto" = h1 ] && continue
    for _ in $(seq 100); do
      case $proto in
        h1) out=$(curl -sk "$(url "$s" h1 1k.bin)" | cmp - "$work/root/1k.bin" 2>&1) ;;
        h2c) out=$(curl -sk --http2-prior-knowledge "$(url "$s" h2c 1k.bin)" | cmp - "$work/root/1k.bin" 2>&1) ;;
        tls) out=$(curl -sk --http2 "$(url "$s" tls 1k.bin)" | cmp - "$work/root/1k.bin" 2>&1) ;;
      esac && break
      sleep 0.1
    done
    [ -z "$out" ] || { echo "$s does not serve the file over $proto" >&2; exit 1; }
  done
done

clk=$(getconf CLK_TCK)
results=$work/results.tsv
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg); h2load threads: $client_threads${server_cpu[*]:+; servers on CPUs ${server_cpu[2]}, h2load on ${client_cpu[2]}}"
for round in 1 2 3; do
  for doc in 1k.bin 1m.bin; do
    for proto in h2c tls h1; do
      for clients in "${client_counts[@]}"; do
        [ "$doc" = 1m.bin ] && [ "$clients" != "${client_counts[0]}" ] && continue
        for s in thread iocp h2o nghttpd nginx; do
          [ "$s" = nghttpd ] && [ "$proto" = h1 ] && continue
          [ -z "$cases" ] || grep -Eq -- "$cases" <<<"$doc $proto $s $clients" || continue
          args=(-c "$clients" -m 10)
          [ "$proto" = h1 ] && args=(-c "$clients" --h1)
          key=$s
          [ "$proto" = tls ] && [ "$s" != nginx ] && key=${s}_tls
          reset_peak "$key"
          # Ours, with SYSCALLS=1: perf counts its system calls while h2load runs.
          trace=()
          if [ "$syscalls" = 1 ] && { [ "$s" = thread ] || [ "$s" = iocp ]; }; then
            eval "pid=\$pid_$key"
            trace=(perf stat -x, -o "$work/syscalls" -p "$pid"
              -e syscalls:sys_enter_openat,syscalls:sys_enter_read,syscalls:sys_enter_pread64
              -e syscalls:sys_enter_preadv
              -e syscalls:sys_enter_futex --)
          fi
          before=$(cpu_ticks "$key")
          out=$("${trace[@]}" "${client_cpu[@]}" h2load -D "$duration" -t "$client_threads" "${args[@]}" "$(url "$s" "$proto" "$doc")")
          after=$(cpu_ticks "$key")
          peak=$(peak_kib "$key")
          done_=$(awk '/^requests:/ {print $8}' <<<"$out")
          failed=$(awk '/^requests:/ {print $10 + $12}' <<<"$out")
          rps=$(awk '/^finished in/ {print $4}' <<<"$out")
          [ "${done_:-0}" -gt 0 ] || { echo "$out" >&2; exit 1; }
          us=$(awk -v t=$((after - before)) -v c="$clk" -v n="$done_" 'BEGIN {printf "%.1f", t * 1e6 / c / n}')
          printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$round" "$doc" "$proto" "$clients" "$s" "$rps" "$us" "$peak" "$failed" >>"$results"
          printf 'round %s %-6s %-3s -c %-4s %-7s %10s req/s %8s us CPU/req %8s KiB peak %s failed' \
            "$round" "$doc" "$proto" "$clients" "$s" "$rps" "$us" "$peak" "$failed"
          if [ ${#trace[@]} -gt 0 ]; then
            awk -F, -v n="$done_" '$3 ~ /sys_enter_/ {sub(/.*sys_enter_/, "", $3); printf " %s %.2f", $3, $1 / n}' "$work/syscalls"
            printf ' calls per request'
          fi
          echo
        done
      done
    done
  done
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"

python3 - "$results" <<'EOF'
import statistics, sys
rows = {}
for line in open(sys.argv[1]):
    _, doc, proto, clients, server, rps, us, peak, failed = line.split("\t")
    rows.setdefault((doc, proto, int(clients), server), []).append(
        (float(rps), float(us), float(peak)))
def lmh(values):
    values = sorted(values)
    return "%s/%s/%s" % tuple(("%.4g" % v) for v in (values[0], statistics.median(values), values[-1]))
print("\nlow/median/high over the rounds (ratio: ours / reference, same round)")
counts = sorted({key[2] for key in rows})
for doc in ("1k.bin", "1m.bin"):
    for proto, clients in [(p, c) for p in ("h2c", "tls", "h1") for c in counts]:
        for server in ("thread", "iocp", "h2o", "nghttpd", "nginx"):
            r = rows.get((doc, proto, clients, server))
            if not r:
                continue
            print("%-6s %-3s -c %-4d %-7s req/s %-26s us CPU/req %-20s peak KiB %s" % (
                doc, proto, clients, server, lmh([x[0] for x in r]), lmh([x[1] for x in r]),
                lmh([x[2] for x in r])))
        for ours in ("thread", "iocp"):
            for ref in ("h2o", "nghttpd", "nginx"):
                a, b = rows.get((doc, proto, clients, ours)), rows.get((doc, proto, clients, ref))
                if not a or not b:
                    continue
                print("%-6s %-3s -c %-4d %-7s / %-7s req/s %-20s CPU/req %-20s peak %s" % (
                    doc, proto, clients, ours, ref,
                    lmh([x[0] / y[0] for x, y in zip(a, b)]),
                    lmh([x[1] / y[1] for x, y in zip(a, b)]),
                    lmh([x[2] / y[2] for x, y in zip(a, b)])))
# The targets of the cases: ours against its peer, round by round; a target is met when the
# median of the rounds' ratios is on its side of the bound.
targets = [
    ("1k.bin", "h2c", 50, "iocp", "nghttpd", 0, ">=", 1.0),
    ("1k.bin", "h2c", 50, "iocp", "nghttpd", 1, "<=", 1.0),
    ("1k.bin", "h2c", 50, "iocp", "h2o", 1, "<=", 1.2),
    ("1k.bin", "h2c", 500, "iocp", "h2o", 1, "<=", 1.2),
    ("1m.bin", "h2c", 50, "iocp", "h2o", 1, "<=", 1.0),
    ("1m.bin", "tls", 50, "iocp", "h2o", 1, "<=", 1.0),
    ("1m.bin", "h2c", 50, "iocp", "h2o", 2, "<=", 1.0),
    ("1m.bin", "tls", 50, "iocp", "h2o", 2, "<=", 1.0),
    ("1k.bin", "h1", 50, "thread", "nginx", 0, ">=", 0.9),
]
shown = False
for doc, proto, clients, ours, ref, metric, side, bound in targets:
    a, b = rows.get((doc, proto, clients, ours)), rows.get((doc, proto, clients, ref))
    if not a or not b:
        continue
    if not shown:
        print("\ntargets (ratio ours / peer, same round: low/median/high)")
        shown = True
    ratios = [x[metric] / y[metric] for x, y in zip(a, b)]
    median = statistics.median(ratios)
    met = median >= bound if side == ">=" else median <= bound
    print("%-6s %-3s -c %-4d %-7s / %-7s %-7s %s %-4s %-20s %s" % (
        doc, proto, clients, ours, ref, ("req/s", "CPU/req", "peak")[metric], side, bound,
        lmh(ratios),
        "met" if met else "not met"))
EOF
