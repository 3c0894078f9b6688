#!/usr/bin/env bash
# WebSocket echo on both server engines (a thread per connection, the completion-port engine)
# against node's http/https server with node-ws, plain ws and wss, 1 KiB and 64 KiB messages
# (SIZES='65536 1048576' chooses others, up to 1 MiB), 1 and 16 connections, on loopback: echoed
# MB/s (ratio to node's, above 1: ours faster), and each server's CPU time, context switches and
# madvise calls (memory handed back to the system) per echoed message (all its threads). Runs each
# case RUNS times, the three servers taking turns in each round, so that a change in the
# machine's speed meanwhile falls on all three alike, and prints low/median/high; the last three
# columns compare the engine's CPU per message with the thread path's and with node's, and the
# thread path's with node's, round by round (below 1: ours spends less). Each run echoes
# at least 8 MiB (more messages than asked where they are small and few), so that a run of one
# connection with small messages lasts long enough to measure.
# Needs the release build (cmake --preset release && cmake --build --preset release) and perf.
# ECHO_SERVER names another build of bench_tls_server (another tree's, to compare).
# PIN=1 keeps the servers and the driver apart: every server on CPUs 0..THREADS-1 (THREADS: the
# CPU count less 2 by default), the driver on the rest, so that the driver's share of the CPUs
# does not depend on how many threads the server under test runs.
# DRIVERS=K runs K driver processes side by side (4 by default), the connections shared among
# them, so that the driver is not what limits a multi-threaded server.
# CASES='ws 1024 16' runs only the cases ("scheme size connections") that the pattern (grep -E)
# matches.
#   [PIN=1 [THREADS=N]] [DRIVERS=K] [CASES=...] bench/engine_echo.sh [RUNS] [MESSAGES_PER_CONNECTION]
set -euo pipefail
cd "$(dirname "$0")/.."

runs="${1:-3}"
count="${2:-2000}"
server="${ECHO_SERVER:-build-release/bin/bench_tls_server}"
[ -x "$server" ] || { echo "build the release preset first" >&2; exit 1; }
export NODE_PATH=/usr/share/nodejs
ulimit -n 20000

drivers="${DRIVERS:-4}"
server_pin=()
driver_pin=()
if [ "${PIN:-0}" = 1 ]; then
  cpus=$(nproc)
  threads="${THREADS:-$((cpus - 2))}"
  if [ "$threads" -lt 1 ] || [ "$threads" -ge "$cpus" ]; then
    echo "THREADS must leave the driver at least one of the $cpus CPUs" >&2
    exit 1
  fi
  server_pin=(taskset -c "0-$((threads - 1))")
  driver_pin=(taskset -c "$threads-$((cpus - 1))")
fi

dir=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$dir"; }
trap cleanup EXIT

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=localhost \
  -addext subjectAltName=DNS:localhost -days 2 -keyout "$dir/key.pem" -out "$dir/cert.pem" 2>/dev/null

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.1; done; return 1; }
# CPU time and context switches of a server while a driver runs, counted by perf over all its
# threads, also those that start and end meanwhile (a thread per connection): /proc keeps the
# switches of live threads only.
command -v perf >/dev/null || { echo "perf is needed (apt-get install linux-perf)" >&2; exit 1; }

declare -A port pid
launch() {  # name, command and arguments up to the port (it takes the port as its first)
  local name=$1 p; shift
  p=$(free_port)
  local program=$1; shift
  mkfifo "$dir/$name.in"
  if declare -F "$program" >/dev/null; then
    "$program" "$p" "$@" <"$dir/$name.in" >/dev/null 2>&1 &  # pins itself
  else
    "${server_pin[@]}" "$program" "$p" "$@" <"$dir/$name.in" >/dev/null 2>&1 &
  fi
  pid[$name]=$!; pids+=("$!"); port[$name]=$p
  exec {fd}>"$dir/$name.in"
  wait_port "$p"
}
node_reference() { exec "${server_pin[@]}" node bench/tls_reference_server.js "$@"; }
for scheme in ws wss; do
  if [ "$scheme" = ws ]; then c=-; k=-; else c="$dir/cert.pem"; k="$dir/key.pem"; fi
  launch "thread-$scheme" "$server" "$c" "$k"
  launch "engine-$scheme" "$server" "$c" "$k" iocp
  launch "node-$scheme" node_reference "$c" "$k"
done

# One run on one server: "MBps cpu_us_per_message switches_per_message".
measure() {  # name scheme size connections
  local name=$1 scheme=$2 size=$3 conns=$4 ca=- perf out messages
  messages=$(( (8 * 1024 * 1024 + size * conns - 1) / (size * conns) ))
  [ "$messages" -lt "$count" ] && messages=$count
  [ "$scheme" = wss ] && ca="$dir/cert.pem"
  perf stat -x, -e task-clock,context-switches,syscalls:sys_enter_madvise -p "${pid[$name]}" \
    -o "$dir/perf.out" &
  perf=$!
  sleep 0.3  # attached
  # The connections are shared among the driver processes, which run side by side: one node
  # process alone cannot keep a multi-threaded server busy. MB/s is what they echoed in all
  # over the longest of their times.
  local n=$drivers d running=()
  [ "$n" -gt "$conns" ] && n=$conns
  for d in $(seq 0 $((n - 1))); do
    "${driver_pin[@]}" node bench/tls_wss_driver.js echo "${port[$name]}" "$ca" "$messages" "$size" \
      $((conns / n + (d < conns % n ? 1 : 0))) >"$dir/driver.$d" 2>&1 &
    running+=("$!")
  done
  for d in "${running[@]}"; do wait "$d" || true; done
  out=$(cat "$dir"/driver.*); rm -f "$dir"/driver.*
  kill -INT "$perf"; wait "$perf" || true
  echo "$out" | awk -v perf="$dir/perf.out" -v size="$size" '
    BEGIN { while ((getline line < perf) > 0) { split(line, f, ","); if (f[3] ~ /task-clock/) ms = f[1]; if (f[3] ~ /context-switches/) s = f[1]; if (f[3] ~ /madvise/) a = f[1] } }
    /MBps/ { m += $4; if ($6 > t) t = $6 }
    /FAIL/ { print "driver: " $0 > "/dev/stderr" }
    END { if (m > 0) printf "%.1f %.1f %.2f %.3f\n", m * size / t / 1e6, ms * 1000 / m, s / m, a / m }'
}
# low/median/high of column col of the lines given.
spread() { sort -g -k"$1","$1" | awk -v col="$1" '{v[NR] = $col} END {printf "%s/%s/%s", v[1], v[int((NR + 1) / 2)], v[NR]}'; }

pinned="not pinned"
[ ${#server_pin[@]} -gt 0 ] && pinned="servers on CPUs ${server_pin[2]}, the driver on ${driver_pin[2]}"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg); at least $count messages per connection, $runs runs; $pinned; up to $drivers driver processes"
printf "%-5s %-7s %-5s | %-26s | %-26s | %-26s | %-26s | %-40s | %-29s | %-27s | %s\n" scheme size conns \
  "MB/s thread/engine/node" "CPU us/msg thread/engine/node" "switches/msg thr/eng/node" \
  "madvise/msg thr/eng/node" \
  "ratio engine:node thread:node (median MB/s)" "CPU engine:thread (per round)" \
  "CPU engine:node (per round)" "CPU thread:node (per round)"
for scheme in ws wss; do
  for size in ${SIZES:-1024 65536}; do
    for conns in 1 16; do
      [ -n "${CASES:-}" ] && ! grep -qE "$CASES" <<<"$scheme $size $conns" && continue
      for server_name in thread engine node; do : >"$dir/$server_name.runs"; done
      for _ in $(seq "$runs"); do
        for server_name in thread engine node; do
          measure "$server_name-$scheme" "$scheme" "$size" "$conns" >>"$dir/$server_name.runs"
        done
      done
      mb=(); cpu_=(); sw=(); ma=()
      for server_name in thread engine node; do
        mb+=("$(spread 1 <"$dir/$server_name.runs")")
        cpu_+=("$(spread 2 <"$dir/$server_name.runs")")
        sw+=("$(spread 3 <"$dir/$server_name.runs")")
        ma+=("$(spread 4 <"$dir/$server_name.runs")")
      done
      med() { echo "$1" | cut -d/ -f2; }
      # The engine's CPU per message over the thread path's and over node's, of the runs of the
      # same round.
      paired=$(paste "$dir/engine.runs" "$dir/thread.runs" | awk '{printf "%.2f\n", $2 / $6}' | spread 1)
      against_node=$(paste "$dir/engine.runs" "$dir/node.runs" | awk '{printf "%.2f\n", $2 / $6}' | spread 1)
      thread_node=$(paste "$dir/thread.runs" "$dir/node.runs" | awk '{printf "%.2f\n", $2 / $6}' | spread 1)
      printf "%-5s %-7s %-5s | %s %s %s | %s %s %s | %s %s %s | %s %s %s | %s %s | %-29s | %-27s | %s\n" "$scheme" "$size" "$conns" \
        "${mb[0]}" "${mb[1]}" "${mb[2]}" "${cpu_[0]}" "${cpu_[1]}" "${cpu_[2]}" "${sw[0]}" "${sw[1]}" "${sw[2]}" \
        "${ma[0]}" "${ma[1]}" "${ma[2]}" \
        "$(awk -v a="$(med "${mb[1]}")" -v b="$(med "${mb[2]}")" 'BEGIN {printf "%.2f", a / b}')" \
        "$(awk -v a="$(med "${mb[0]}")" -v b="$(med "${mb[2]}")" 'BEGIN {printf "%.2f", a / b}')" \
        "$paired" "$against_node" "$thread_node"
    done
  done
done
