#!/usr/bin/env bash
# One binary message sent in many small frames (4 MiB in frames of 64 bytes by default) to both
# server engines (a thread per connection, the completion-port engine) and to node's http
# server with node-ws, on loopback: the time from the first byte sent to the server's answer
# (the size it received) and the server's CPU time for the message. Runs RUNS rounds, the three
# servers taking turns in each round, and prints low/median/high of each, then our time over
# node's, round by round (low/median/high; below 1: ours faster), against the target of 2.
# Needs the release build (cmake --preset release && cmake --build --preset release).
#   bench/fragmented_message.sh [RUNS] [SIZE] [FRAME]
set -euo pipefail
cd "$(dirname "$0")/.."

runs="${1:-3}"
size="${2:-4194304}"
frame="${3:-64}"
server=build-release/bin/bench_input_server
[ -x "$server" ] || { echo "build the release preset first" >&2; exit 1; }
export NODE_PATH=/usr/share/nodejs

dir=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$dir"; }
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.1; done; return 1; }
# CPU time (user and system, all threads, ended ones too) of a process in ms.
cpu_ms() { awk -v hz="$(getconf CLK_TCK)" '{print ($14 + $15) * 1000 / hz}' "/proc/$1/stat"; }

declare -A port pid
launch() {  # name command...
  local name=$1 p; shift
  p=$(free_port)
  mkfifo "$dir/$name.in"
  "$@" "$p" <"$dir/$name.in" >/dev/null 2>&1 &
  pid[$name]=$!; pids+=("$!"); port[$name]=$p
  exec {fd}>"$dir/$name.in"
  wait_port "$p"
}
thread_server() { exec "$server" "$1" default; }
engine_server() { exec "$server" "$1" iocp; }
node_server() { exec node bench/input_reference_server.js "$1"; }
launch thread thread_server
launch engine engine_server
launch node node_server

# One run on one server: "seconds cpu_ms".
measure() {
  local name=$1 before after out
  before=$(cpu_ms "${pid[$name]}")
  out=$(python3 bench/fragmented_message_driver.py "${port[$name]}" "$size" "$frame")
  after=$(cpu_ms "${pid[$name]}")
  case "$out" in
    SECONDS*) echo "${out#SECONDS } $(awk -v a="$before" -v b="$after" 'BEGIN {print b - a}')" ;;
    *) echo "$name: $out" >&2; echo "nan nan" ;;
  esac
}
spread() { sort -g -k"$1","$1" | awk -v col="$1" '{v[NR] = $col} END {printf "%s/%s/%s", v[1], v[int((NR + 1) / 2)], v[NR]}'; }

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg); one message of $size bytes in frames of $frame bytes, $runs rounds"
for name in thread engine node; do : >"$dir/$name.runs"; done
for _ in $(seq "$runs"); do
  for name in thread engine node; do measure "$name" >>"$dir/$name.runs"; done
done
printf "%-7s | %-26s | %s\n" server "seconds low/median/high" "server CPU ms low/median/high"
for name in thread engine node; do
  printf "%-7s | %-26s | %s\n" "$name" "$(spread 1 <"$dir/$name.runs")" "$(spread 2 <"$dir/$name.runs")"
done
for name in thread engine; do
  ratio=$(paste "$dir/$name.runs" "$dir/node.runs" | awk '{printf "%.2f\n", $1 / $3}' | spread 1)
  median=$(echo "$ratio" | cut -d/ -f2)
  verdict=$(awk -v m="$median" 'BEGIN {print (m <= 2) ? "met" : "not met"}')
  echo "$name time over node's, per round: $ratio (target <= 2: $verdict)"
done
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
