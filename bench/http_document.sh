#!/usr/bin/env bash
# The HTTP server against busybox httpd serving the same 4 KiB file, measured by wrk in the
# same run (32 keep-alive connections, 10 s; busybox httpd answers one request per connection,
# so wrk connects again for each of its requests), three rounds; then the server's peak
# resident memory while it takes a 512 MiB multipart upload from curl. Needs the release build
# (cmake --preset release && cmake --build --preset release). Everything runs on loopback.
#
#   bench/http_document.sh [pool] [iocp]   (pool: the server reuses its connection threads;
#                                           iocp: the completion-port engine)
set -euo pipefail
cd "$(dirname "$0")/.."

server=build-release/bin/bench_http_server
[ -x "$server" ] || { echo "build the release preset first" >&2; exit 1; }
command -v wrk >/dev/null && command -v busybox >/dev/null || { echo "needs wrk and busybox (tools/setup)" >&2; exit 1; }
ulimit -n 65536 2>/dev/null || true

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/root" "$work/save"
head -c 4096 /dev/urandom >"$work/root/file.bin"
# A file changed in the last two seconds is read from disk on every request (not kept yet).
sleep 2

# Starts the server (its standard input a fifo held open on descriptor 3); sets server_pid and
# port.
start_server() {
  rm -f "$work/in" "$work/server.out"
  mkfifo "$work/in"
  "$server" 0 "$work/root" "$work/save" "${modes[@]}" <"$work/in" >"$work/server.out" &
  server_pid=$!; pids+=("$server_pid")
  exec 3>"$work/in"
  for _ in $(seq 100); do grep -q READY "$work/server.out" 2>/dev/null && break; sleep 0.1; done
  port=$(awk '/READY/ {print $2}' "$work/server.out")
}
stop_server() {
  exec 3>&-
  wait "$server_pid" 2>/dev/null || true
}
kib() { awk -v k="$2" '$1 == k":" {print $2}' "/proc/$1/status"; }

modes=("$@")
start_server
ours=$port
busy=$((ours + 1))
busybox httpd -f -p "127.0.0.1:$busy" -h "$work/root" 3>&- &
pids+=("$!")
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$busy/file.bin" && break; sleep 0.1; done
cmp <(curl -s "http://127.0.0.1:$ours/file.bin") "$work/root/file.bin"

rate() {  # url
  wrk -c 32 -d 10s "$1" | awk '/Requests\/sec/ {print $2}'
}
for round in 1 2 3; do
  a=$(rate "http://127.0.0.1:$ours/file.bin")
  b=$(rate "http://127.0.0.1:$busy/file.bin")
  echo "round $round: ferrowire $a req/s, busybox httpd $b req/s, ratio $(awk -v a="$a" -v b="$b" 'BEGIN {printf "%.2f", a / b}')"
done
echo "ferrowire after the rounds: $(kib "$server_pid" VmRSS) KiB resident, peak $(kib "$server_pid" VmHWM) KiB"
stop_server

# The upload, on a fresh server.
head -c $((512 << 20)) /dev/zero >"$work/upload.bin"
start_server
before=$(kib "$server_pid" VmHWM)
curl -s -o /dev/null -F "file=@$work/upload.bin;filename=big.bin" "http://127.0.0.1:$port/upload"
after=$(kib "$server_pid" VmHWM)
size=$(stat -c %s "$work/save/big.bin")
echo "upload of $size bytes: peak resident $before KiB before, $after KiB after (limit 65536 KiB)"
echo "left in the save folder: $(ls "$work/save" | tr '\n' ' ')"
stop_server
