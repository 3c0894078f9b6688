#!/usr/bin/env bash
# The server's peak resident memory under large input from many peers at once, at its default
# input budget (MaxBufferedInput, 256 MiB), on both server engines (a thread per connection, the
# completion-port engine), against the budget plus 64 MiB. Three loads (bench/input_budget_load.py):
#   posts    20 HTTP/1.1 POSTs of 60 MiB at once
#   h2       one HTTP/2 connection with 100 streams of 32 MiB at once
#   deflate  60 WebSocket connections each sending 3 texts that inflate to 60 MiB
# Each load runs on a server of its own (bench_input_server, started for it), whose peak resident
# memory (VmHWM) is read once the load is over, and the most its input budget held at once as it
# stops. RUNS rounds, the engines taking turns; prints low/median/high of the peak, of the
# budget's peak, of the answers received whole and of the load's time.
# Needs the release build (cmake --preset release && cmake --build --preset release) and
# python3-h2.
# SERVER names another build of bench_input_server (an earlier tree's, to compare).
#   [LOADS='posts h2 deflate'] [SERVER=path] bench/input_budget.sh [RUNS]
set -euo pipefail
cd "$(dirname "$0")/.."

runs="${1:-3}"
loads="${LOADS:-posts h2 deflate}"
server=${SERVER:-build-release/bin/bench_input_server}
[ -x "$server" ] || { echo "build the release preset first" >&2; exit 1; }
budget_mib=256
bound_mib=$((budget_mib + 64))

dir=$(mktemp -d)
server_pid=
cleanup() { [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null; wait 2>/dev/null || true; rm -rf "$dir"; }
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.1; done; return 1; }

declare -A arguments=([posts]="posts 20 62914560" [h2]="h2 100 33554432" [deflate]="deflate 60 3 62914560")
# One load on a new server: "peak_MiB whole refused seconds budget_peak_MiB".
measure() {  # engine load
  local engine=$1 load=$2 p out peak
  p=$(free_port)
  rm -f "$dir/in"; mkfifo "$dir/in"
  "$server" "$p" "$engine" <"$dir/in" >"$dir/out" 2>/dev/null &
  server_pid=$!
  exec {fd}>"$dir/in"
  wait_port "$p"
  # shellcheck disable=SC2086
  out=$(/usr/bin/python3 bench/input_budget_load.py "$p" ${arguments[$load]})
  peak=$(awk '/VmHWM/ {printf "%.0f", $2 / 1024}' "/proc/$server_pid/status")
  exec {fd}>&-
  wait "$server_pid" || true
  server_pid=
  echo "$peak $(echo "$out" | awk '/WHOLE/ {w = $2} /REFUSED/ {r = $2} /SECONDS/ {s = $2} END {print w, r, s}')" \
    "$(awk '/BUDGET_PEAK/ {printf "%.0f", $2 / 1048576}' "$dir/out")"
}
spread() { sort -g -k"$1","$1" | awk -v col="$1" '{v[NR] = $col} END {printf "%s/%s/%s", v[1], v[int((NR + 1) / 2)], v[NR]}'; }

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg); budget $budget_mib MiB, bound $bound_mib MiB; $runs rounds"
for load in $loads; do
  for engine in default iocp; do : >"$dir/$load.$engine"; done
  for _ in $(seq "$runs"); do
    for engine in default iocp; do measure "$engine" "$load" >>"$dir/$load.$engine"; done
  done
done
printf "%-8s %-7s | %-24s | %-18s | %-18s | %-18s | %-18s | %s\n" load engine \
  "peak MiB low/med/high" "budget peak MiB" "whole low/med/high" "refused" "seconds" \
  "peak within $bound_mib MiB"
for load in $loads; do
  for engine in default iocp; do
    f="$dir/$load.$engine"
    high=$(spread 1 <"$f" | cut -d/ -f3)
    printf "%-8s %-7s | %-24s | %-18s | %-18s | %-18s | %-18s | %s\n" "$load" \
      "$([ "$engine" = iocp ] && echo engine || echo thread)" "$(spread 1 <"$f")" "$(spread 5 <"$f")" \
      "$(spread 2 <"$f")" "$(spread 3 <"$f")" "$(spread 4 <"$f")" \
      "$([ "$high" -le "$bound_mib" ] && echo "yes, every round" || echo no)"
  done
done
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
