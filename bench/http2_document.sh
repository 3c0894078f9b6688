#!/usr/bin/env bash
# The HTTP server's document root over HTTP/2 (cleartext, prior knowledge) against nghttpd
# (--no-tls -d) serving the same 4 KiB file, both measured by h2load in the same run
# (-n 100000 -c 8 -m 16), three rounds. Needs the release build (cmake --preset release &&
# cmake --build --preset release --target bench_http_server). Everything runs on loopback.
#   bench/http2_document.sh
set -euo pipefail
cd "$(dirname "$0")/.."

server=build-release/bin/bench_http_server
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
mkdir -p "$work/root" "$work/save"
head -c 4096 /dev/urandom >"$work/root/file.bin"
# A file changed in the last two seconds is read from disk on every request (not kept yet).
sleep 2

mkfifo "$work/in"
"$server" 0 "$work/root" "$work/save" <"$work/in" >"$work/server.out" &
pids+=("$!")
exec 3>"$work/in"
for _ in $(seq 100); do grep -q READY "$work/server.out" 2>/dev/null && break; sleep 0.1; done
ours=$(awk '/READY/ {print $2}' "$work/server.out")

theirs=$((ours + 1))
nghttpd --no-tls -d "$work/root" "$theirs" 3>&- >/dev/null 2>&1 &
pids+=("$!")
for _ in $(seq 100); do curl -s --http2-prior-knowledge -o /dev/null "http://127.0.0.1:$theirs/file.bin" && break; sleep 0.1; done
for port in "$ours" "$theirs"; do
  cmp -s "$work/root/file.bin" <(curl -s --http2-prior-knowledge "http://127.0.0.1:$port/file.bin") ||
    { echo "port $port does not serve the file" >&2; exit 1; }
done

rate() {  # url
  local out
  out=$(h2load -n 100000 -c 8 -m 16 "$1")
  grep -q "100000 succeeded" <<<"$out" || { echo "$out" >&2; exit 1; }
  awk '/^finished in/ {print $4}' <<<"$out"
}
for round in 1 2 3; do
  a=$(rate "http://127.0.0.1:$ours/file.bin")
  b=$(rate "http://127.0.0.1:$theirs/file.bin")
  echo "round $round: ferrowire $a req/s, nghttpd $b req/s, ratio $(awk -v a="$a" -v b="$b" 'BEGIN {printf "%.2f", a / b}')"
done
