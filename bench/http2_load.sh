#!/usr/bin/env bash
# The HTTP/2 server (cleartext, prior knowledge) against nghttpd (--no-tls -n 4) serving a
# 13-octet file, both measured by h2load in the same run (-n 200000 -c 8 -m 16 -t 2), three
# rounds; then the server's resident memory after each round. Needs the release build
# (cmake --preset release && cmake --build --preset release --target bench_http2_server).
# Everything runs on loopback.
#   bench/http2_load.sh
set -euo pipefail
cd "$(dirname "$0")/.."

server=build-release/bin/bench_http2_server
[ -x "$server" ] || { echo "build the release preset first" >&2; exit 1; }
command -v h2load >/dev/null && command -v nghttpd >/dev/null || { echo "needs h2load and nghttpd (tools/setup)" >&2; exit 1; }

work=$(mktemp -d)
pids=()
cleanup() {
  exec 3>&- 2>/dev/null || true
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/root"
printf 'Hello, world!' >"$work/root/hello.txt"

mkfifo "$work/in"
"$server" 0 <"$work/in" >"$work/server.out" &
server_pid=$!; pids+=("$server_pid")
exec 3>"$work/in"
for _ in $(seq 100); do grep -q READY "$work/server.out" 2>/dev/null && break; sleep 0.1; done
ours=$(awk '/READY/ {print $2}' "$work/server.out")

theirs=$((ours + 1))
nghttpd --no-tls -n 4 -d "$work/root" "$theirs" 3>&- >/dev/null 2>&1 &
pids+=("$!")
for _ in $(seq 100); do curl -s --http2-prior-knowledge -o /dev/null "http://127.0.0.1:$theirs/hello.txt" && break; sleep 0.1; done
[ "$(curl -s --http2-prior-knowledge "http://127.0.0.1:$ours/hello.txt")" = "Hello, world!" ]

rate() {  # url
  local out
  out=$(h2load -n 200000 -c 8 -m 16 -t 2 "$1")
  grep -q "200000 succeeded" <<<"$out" || { echo "$out" >&2; exit 1; }
  awk '/^finished in/ {print $4}' <<<"$out"
}
kib() { awk -v k="$2" '$1 == k":" {print $2}' "/proc/$1/status"; }
for round in 1 2 3; do
  a=$(rate "http://127.0.0.1:$ours/hello.txt")
  b=$(rate "http://127.0.0.1:$theirs/hello.txt")
  rss=$(kib "$server_pid" VmRSS)
  [ "$round" = 1 ] && first=$rss
  echo "round $round: ferrowire $a req/s, nghttpd $b req/s, ratio $(awk -v a="$a" -v b="$b" 'BEGIN {printf "%.2f", a / b}'), ferrowire resident $rss KiB"
done
echo "resident after the third round: $(awk -v a="$rss" -v b="$first" 'BEGIN {printf "%.1f", (a - b) * 100 / b}') % beside the first"
