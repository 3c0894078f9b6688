#!/usr/bin/env bash
# Relay throughput, server CPU per delivery and latency of the relay under test (the first of
# RELAYS) against the others with the same semantics, measured by one driver, the relays taking
# turns within each run: the relay on TvxrWebSocketServer on the completion-port engine
# ("engine") and on the thread per connection ("thread-path"), signalhub, Boost.Beast on one
# thread, on four and on one per core, node-ws. Besides the relay's CPU time per delivery, the
# CPU time of its main thread (signalhub's event delivery, node's event loop) per delivery. Each run and client count prints its ratios (above
# 1: the relay under test is the better) and the last lines give each ratio's spread over the
# runs. Then, for each count of idle connections, every relay's resident memory per connection,
# the time the driver took to open them, the opens that failed, the descriptors (also per
# connection) and threads it holds, and its CPU time while they stay idle. Every relay runs with
# a limit of FD_LIMIT open descriptors, soft and hard. Then the relay under test alone under hostile
# load: with 1 and 5 clients that never read (latency against the clean run) and the resident
# memory with 50 silent senders of unfinished messages at its input budget. Then every relay
# while connections come and go without pause: relay checks that arrive within a second, latency,
# the churn's rate and the resident memory it leaves; and, for signalhub, a 64 MB backlog
# replayed to many newcomers: peak memory, readers served, non-readers dropped. Needs the release
# build (cmake --preset release && cmake --build --preset release --target signalhub
# bench_beast_relay bench_engine_relay). Everything runs on loopback.
#
#   bench/signalhub_relay.sh [CLIENTS] [RUNS]     (CLIENTS: one count or several, "100 1000"
#                                                  by default;
#                                                  RUNS 0: the idle part alone, on fresh relays)
#
# Settings from the environment:
#   RELAYS        the relays, the one under test first ("signalhub beast-1-thread
#                 beast-4-threads node-ws"); any of engine, thread-path, signalhub,
#                 beast-1-thread, beast-K-threads (K threads), beast-N-threads (one per core),
#                 node-ws
#   SIGNALHUB     the command of the relay named signalhub (PORT in it: its port from BASE_PORT
#                 on), else the release signalhub (with QT_QPA_PLATFORM=offscreen, on 5555)
#   BASE_PORT     the first of the relays' ports, one each from it on (5556)
#   IDLE_COUNTS   the idle connection counts ("1000 5000 10000"; empty: no idle part)
#   IDLE_SECONDS  how long the idle CPU time is taken over (30)
#   IDLE_ROUNDS   rounds of the idle part, the relays taking turns in each (1); with more, each
#                 relay's idle CPU time ends it as lowest/median/highest
#   FD_LIMIT      each relay's limit of open descriptors, soft and hard (20000)
#   HOSTILE       0 leaves out the hostile part of the relay under test (1)
#   CHURN         0 leaves out the churn and backlog part (1)
#   CHURNERS      the churning processes of the churn part (4)
#   CHURN_TEXTS   the relay checks of the churn part, one a second (30)
#   BACKLOG_JOINERS  the newcomers that read nothing in signalhub's backlog part (16)
#   DRIVER_WORKERS  the driver's worker threads (4)
set -euo pipefail
cd "$(dirname "$0")/.."

client_counts="${1:-100 1000}"
runs="${2:-3}"
cores=$(nproc)
relays="${RELAYS:-signalhub beast-1-thread beast-4-threads node-ws}"
hub_command="${SIGNALHUB:-build-release/bin/signalhub}"
base_port="${BASE_PORT:-5556}"
idle_counts="${IDLE_COUNTS-1000 5000 10000}"
idle_seconds="${IDLE_SECONDS:-30}"
idle_rounds="${IDLE_ROUNDS:-1}"
fd_limit="${FD_LIMIT:-20000}"
beast=build-release/bin/bench_beast_relay
engine=build-release/bin/bench_engine_relay
export NODE_PATH=/usr/share/nodejs
ulimit -n "$(ulimit -Hn)"

pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
work=$(mktemp -d)
trap 'cleanup; rm -rf "$work"' EXIT

# The relays: name, port, process id. A relay reading its standard input (bench_engine_relay)
# gets a pipe that stays open until the script ends.
names=()
ports=()
start() {  # name port command... (PORT in the command is the relay's port)
  local name=$1 port=$2 fifo="$work/${1}.in"
  shift 2
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
    echo "port $port is taken: set BASE_PORT" >&2
    exit 1
  fi
  mkfifo "$fifo"
  prlimit --nofile="$fd_limit:$fd_limit" -- "${@//PORT/$port}" <"$fifo" >/dev/null 2>&1 &
  pids+=($!)
  exec {holder}>"$fifo"
  names+=("$name")
  ports+=("$port")
}
next_port=$base_port
for relay in $relays; do
  port=$next_port
  next_port=$((next_port + 1))
  case $relay in
    engine) start engine "$port" "$engine" PORT iocp ;;
    thread-path) start thread-path "$port" "$engine" PORT default ;;
    signalhub)
      # The release signalhub listens on 5555, its own setting.
      [ -n "${SIGNALHUB:-}" ] || port=5555
      # shellcheck disable=SC2086
      start signalhub "$port" env QT_QPA_PLATFORM=offscreen $hub_command
      ;;
    beast-1-thread) start beast-1-thread "$port" "$beast" PORT 1 ;;
    beast-N-threads) start "beast-$cores-threads" "$port" "$beast" PORT 0 ;;
    beast-*-threads)
      threads=${relay#beast-}
      start "$relay" "$port" "$beast" PORT "${threads%-threads}"
      ;;
    node-ws) start node-ws "$port" node bench/signalhub_reference_relay.js PORT ;;
    *)
      echo "unknown relay $relay" >&2
      exit 1
      ;;
  esac
done
for port in "${ports[@]}"; do
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
    sleep 0.1
  done
done
under_test=${names[0]}

rss() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)

# One driver run against a port: "THROUGHPUT n CPU us THREADS n LATENCY p50 ms p99 ms".
measure() {  # port pid clients
  node bench/signalhub_relay_driver.js relay "$1" "$3" "${DRIVER_WORKERS:-4}" "$2" | tr '\n' ' '
}
field() { awk -v k="$2" '{for (i = 1; i < NF; i++) if ($i == k) {print $(i + 1); exit}}' <<<"$1"; }
ratio() {  # label numerator denominator
  awk -v l="$1" -v a="$2" -v b="$3" 'BEGIN {printf "%-58s %.2f\n", l, (b > 0 ? a / b : 0)}'
}

echo "== relay ($(uptime | sed 's/.*load/load/')): 10 of the clients send 200 texts of 1 KiB;" \
  "CPU: the relay's, in us per delivery"
for run in $(seq "$runs"); do
  for clients in $client_counts; do
    declare -A tp=() cpu=() main=() p50=() p99=()
    for i in "${!names[@]}"; do
      out=$(measure "${ports[$i]}" "${pids[$i]}" "$clients")
      echo "run $run $clients clients ${names[$i]} $out"
      tp[$i]=$(field "$out" THROUGHPUT)
      cpu[$i]=$(field "$out" CPU)
      main[$i]=$(field "$out" MAINCPU)
      p50[$i]=$(field "$out" p50)
      p99[$i]=$(field "$out" p99)
    done
    {
      echo "Ratios"
      # The figures themselves, so that their spread is printed too.
      for i in "${!names[@]}"; do
        ratio "$clients clients: ${names[$i]} deliveries per s" "${tp[$i]}" 1
        ratio "$clients clients: ${names[$i]} CPU us per delivery" "${cpu[$i]}" 1
        ratio "$clients clients: ${names[$i]} main-thread CPU us per delivery" "${main[$i]}" 1
        ratio "$clients clients: ${names[$i]} p50 ms" "${p50[$i]}" 1
        ratio "$clients clients: ${names[$i]} p99 ms" "${p99[$i]}" 1
      done
      for i in "${!names[@]}"; do
        [ "$i" = 0 ] && continue
        ratio "$clients clients: throughput $under_test / ${names[$i]}" "${tp[0]}" "${tp[$i]}"
        ratio "$clients clients: CPU per delivery ${names[$i]} / $under_test" "${cpu[$i]}" "${cpu[0]}"
        ratio "$clients clients: p50 ${names[$i]} / $under_test" "${p50[$i]}" "${p50[0]}"
        ratio "$clients clients: p99 ${names[$i]} / $under_test" "${p99[$i]}" "${p99[0]}"
      done
    } >"$work/run$run-$clients.txt"
    sed 's/^/  /' "$work/run$run-$clients.txt"
  done
done
for clients in $client_counts; do
  [ "$runs" -gt 0 ] || break
  outputs=()
  for run in $(seq "$runs"); do outputs+=("$work/run$run-$clients.txt"); done
  bench/ratio_spread.sh --outputs "${outputs[@]}"
done

# ---- Idle connections, opened by the driver and held until its stdin closes.
for round in $(seq "$idle_rounds"); do
  for count in $idle_counts; do
    echo "== $count idle connections, round $round (CPU over $idle_seconds s; $(uptime | sed 's/.*load/load/'))"
    for i in "${!names[@]}"; do
      pid=${pids[$i]}
      fifo="$work/idle.fifo"
      mkfifo "$fifo"
      before=$(rss "$pid")
      fds_before=$(find "/proc/$pid/fd" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l)
      node bench/signalhub_relay_driver.js idle "${ports[$i]}" "$count" <"$fifo" >"$work/idle.out" &
      driver=$!
      exec 4>"$fifo"
      for _ in $(seq 3000); do grep -q READY "$work/idle.out" 2>/dev/null && break; sleep 0.1; done
      sleep 2
      after=$(rss "$pid")
      threads=$(awk '/^Threads/ {print $2}' "/proc/$pid/status")
      descriptors=$(find "/proc/$pid/fd" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l)
      ticks=$(cpu_ticks "$pid")
      sleep "$idle_seconds"
      ticks=$(($(cpu_ticks "$pid") - ticks))
      read -r _ open_seconds _ failed <"$work/idle.out" || true
      awk -v n="${names[$i]}" -v c="$count" -v b="$before" -v a="$after" -v t="$threads" \
        -v d="$descriptors" -v db="$fds_before" -v o="${open_seconds:-?}" -v f="${failed:-?}" -v k="$ticks" -v hz="$hz" \
        -v s="$idle_seconds" \
        'BEGIN {printf "%-20s RSS %.1f KiB per connection (%d KiB), opened in %s s (%s failed), %d descriptors (%.2f per connection), %d threads, idle CPU %d ms (%.2f%% of one core)\n",
              n, (a - b) / c, a - b, o, f, d, (d - db) / c, t, k * 1000 / hz, k / hz / s * 100}'
      echo "$count ${names[$i]} $((ticks * 1000 / hz)) ${open_seconds:-0}" >>"$work/idle.txt"
      exec 4>&-
      wait "$driver" || true
      rm -f "$fifo"
      sleep 2
    done
  done
done
if [ "$idle_rounds" -gt 1 ] && [ -s "$work/idle.txt" ]; then
  # "COUNT NAME MS OPEN_SECONDS" per round: each relay's idle CPU and opening time, spread.
  awk -v s="$idle_seconds" '
    function spread(key, n,   j, k, t, v) {
      for (j = 1; j <= n; j++) v[j] = vals[key, j] + 0
      for (j = 2; j <= n; j++) for (k = j; k > 1 && v[k] < v[k - 1]; k--) { t = v[k]; v[k] = v[k - 1]; v[k - 1] = t }
      return sprintf("%g/%g/%g", v[1], v[int((n + 1) / 2)], v[n])
    }
    {
      key = $1 " " $2
      if (!(key in n)) order[++keys] = key
      n[key]++; vals[key, n[key]] = $3; vals[key "o", n[key]] = $4
    }
    END {
      for (i = 1; i <= keys; i++) {
        split(order[i], kv, " ")
        printf "%s idle connections, %-20s idle CPU ms over %s s %s, opened in s %s (low/median/high, %d rounds)\n",
          kv[1], kv[2], s, spread(order[i], n[order[i]]), spread(order[i] "o", n[order[i]]), n[order[i]]
      }
    }' "$work/idle.txt"
fi

if [ "${HOSTILE:-1}" != 0 ]; then
  # ---- The relay under test under hostile load (bench/hostile_load.py holds the connections).
  port=${ports[0]}
  pid=${pids[0]}
  hold() {  # mode args...: starts the holder, waits for READY; the holder ends when fd 5 closes
    local fifo; fifo=$(mktemp -u); mkfifo "$fifo"
    /usr/bin/python3 bench/hostile_load.py "$port" "$@" <"$fifo" >"$fifo.out" &
    holder=$!
    exec 5>"$fifo"
    for _ in $(seq 1200); do grep -q READY "$fifo.out" 2>/dev/null && break; sleep 0.1; done
    rm -f "$fifo"
  }
  release() { exec 5>&-; wait "$holder" || true; sleep 1; }

  clients=${client_counts%% *}
  echo "== $under_test under hostile load"
  echo "$under_test-clean $(measure "$port" "$pid" "$clients")"
  for stalled in 1 5; do
    hold stall "$stalled"
    echo "$under_test-with-$stalled-non-readers $(measure "$port" "$pid" "$clients")"
    release
  done
  echo "$under_test-clean-again $(measure "$port" "$pid" "$clients")"

  hold silent 50 1000000
  sleep 2
  echo "$under_test RSS with 50 silent senders of 1000000 bytes (budget 67108864 bytes): $(rss "$pid") KiB"
  release
fi

# ---- Every relay while connections come and go (tests/interop/churn_peer.py): CHURNERS
# processes open and close connections without pause (dropped after the upgrade, closed
# cleanly, a text and dropped) while a pair relays one text a second.
port=${ports[0]}
pid=${pids[0]}
[ "${CHURN:-1}" = 0 ] && exit 0
churners=${CHURNERS:-4}
churn_texts=${CHURN_TEXTS:-30}
echo "== relay under churn ($(uptime | sed 's/.*load/load/')): $churners churning processes," \
  "$churn_texts texts one a second; RSS in KiB, growth per churned connection in bytes"
for i in "${!names[@]}"; do
  before=$(rss "${pids[$i]}")
  out=$(/usr/bin/python3 tests/interop/churn_peer.py "${ports[$i]}" relay "$churners" \
    "$churn_texts" 1 | tr '\n' ' ')
  after=$(rss "${pids[$i]}")
  sleep 5
  rest=$(rss "${pids[$i]}")
  awk -v n="${names[$i]}" -v o="$out" -v b="$before" -v a="$after" -v r="$rest" \
    -v t="$churn_texts" 'BEGIN {
      m = split(o, f, " ");
      for (k = 1; k < m; k++) {
        v[f[k]] = f[k + 1];
        if (f[k] == "CHURNED") rate = f[k + 2];
        if (f[k] == "LATENCY") { p50 = f[k + 1]; top = f[k + 2] }
      }
      printf "%-20s within 1 s %s of %d (relayed %s), latency p50 %s ms max %s ms, churn %s (%s connections), RSS %d -> %d, 5 s later %d (%.0f B per connection)\n",
             n, v["WITHIN1S"], t, v["RELAYED"], p50, top, rate, v["CHURNED"], b, a, r,
             (v["CHURNED"] > 0 ? (r - b) * 1024 / v["CHURNED"] : 0) }'
done

# ---- signalhub: a 64 MB "/caller" backlog replayed to BACKLOG_JOINERS newcomers that read
# nothing and a few that read (bench/signalhub_backlog.py).
if [ "$under_test" = signalhub ]; then
  joiners=${BACKLOG_JOINERS:-16}
  echo "== signalhub: a 64 MB backlog replayed to $joiners newcomers that read nothing and 2 that read"
  /usr/bin/python3 bench/signalhub_backlog.py "$port" "$pid" "$joiners" 2 | tr '\n' ' '
  echo
fi
