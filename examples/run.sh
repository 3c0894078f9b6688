#!/usr/bin/env bash
# Builds the examples against Ferrowire installed from a configured and built tree, as a user's
# project would build them, and runs each against a server started here on loopback:
#  - ws_echo_client against ws_echo_server, plain and over TLS (a certificate authority and a
#    server certificate for "localhost" are made here with openssl), and once without the
#    authority, which must be refused;
#  - https_get and curl (HTTP/1.1 and HTTP/2) against http_server over TLS, for a folder;
#  - stun_binding against coturn;
#  - jwt_sign_verify with HS256 and with an RSA key pair.
# The servers are stopped with SIGTERM and must end with exit status 0.
#   examples/run.sh [BUILD_DIR]    (default: build, the default preset's folder)
# Its servers listen on loopback (coturn on port 3478): run it inside a private network
# namespace that has only loopback, as CI does:
#   unshare -n -- bash -c 'ip link set lo up; examples/run.sh build-tsan'
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:-$here/../build}" && pwd)"
work="$(mktemp -d)"
pids=()

# Ends the servers still running (each gets 10 s after SIGTERM, then SIGKILL).
stop_all() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  pids=()
}
trap 'stop_all; rm -rf "$work"' EXIT

fail() {
  echo "examples: $*" >&2
  exit 1
}
# expect NAME TEXT OUTPUT: OUTPUT must contain TEXT.
expect() {
  [[ "$3" == *"$2"* ]] || fail "$1: expected \"$2\" in: $3"
}
# start NAME COMMAND...: runs a server in the background and waits up to 20 s for the line in
# which it names its port; PORT is that port.
start() {
  local name="$1" out="$work/$1.out"
  shift
  "$@" >"$out" 2>&1 &
  pids+=($!)
  for _ in $(seq 200); do
    PORT="$(sed -n 's/.* on port \([0-9][0-9]*\).*/\1/p' "$out")"
    [ -n "$PORT" ] && return 0
    kill -0 "${pids[-1]}" 2>/dev/null || break
    sleep 0.1
  done
  cat "$out" >&2
  fail "$name did not start"
}
# stop NAME: SIGTERM to the last server started; it must end by itself with exit status 0.
stop() {
  local pid="${pids[-1]}" code=0
  kill -TERM "$pid"
  for _ in $(seq 200); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$pid" 2>/dev/null && fail "$1 did not end within 20 s of SIGTERM"
  wait "$pid" || code=$?
  unset 'pids[-1]'
  [ "$code" = 0 ] || fail "$1 ended with exit status $code"
}

cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
cmake --build "$build" --target ferrowire_endpoints ferrowire_p2p
cmake --install "$build" --prefix "$work/prefix" --component Development >/dev/null
unset CMAKE_CXX_COMPILER_LAUNCHER CMAKE_C_COMPILER_LAUNCHER
cmake -S "$here" -B "$work/build" -G "$(cache CMAKE_GENERATOR)" -DCMAKE_PREFIX_PATH="$work/prefix" \
  -DCMAKE_BUILD_TYPE="$(cache CMAKE_BUILD_TYPE)" -DCMAKE_CXX_COMPILER="$(cache CMAKE_CXX_COMPILER)" \
  -DCMAKE_CXX_FLAGS="$(cache CMAKE_CXX_FLAGS)" >/dev/null
cmake --build "$work/build" -j "$(nproc)"
bin="$work/build"

# A certificate authority, and a server certificate for localhost signed by it.
cd "$work"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem \
  -days 2 -subj "/CN=Ferrowire examples CA" -addext basicConstraints=critical,CA:TRUE \
  -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key \
  -out server.csr -subj "/CN=localhost" 2>/dev/null
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' >server.ext
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
  -extfile server.ext -out server.pem 2>/dev/null

echo "examples: WebSocket echo"
start ws_echo_server "$bin/ws_echo_server" 0
expect ws_echo_client "ws_echo_client: hello, echo" "$("$bin/ws_echo_client" "ws://127.0.0.1:$PORT/")"
stop ws_echo_server

echo "examples: WebSocket echo over TLS"
start ws_echo_server "$bin/ws_echo_server" 0 server.pem server.key
expect ws_echo_client "ws_echo_client: hello, echo" \
  "$("$bin/ws_echo_client" "wss://localhost:$PORT/chat" ca.pem)"
if refused="$("$bin/ws_echo_client" "wss://localhost:$PORT/chat" 2>&1)"; then
  fail "ws_echo_client trusted a server whose authority it was not given: $refused"
fi
expect ws_echo_client "cannot connect to wss://localhost:$PORT/chat: " "$refused"
stop ws_echo_server

echo "examples: HTTP/1.1 and HTTP/2 server for a folder, HTTPS GET"
mkdir site
echo "hello from the folder" >site/hello.txt
start http_server "$bin/http_server" site 0 server.pem server.key
[ "$("$bin/https_get" "https://localhost:$PORT/hello.txt" ca.pem)" = "hello from the folder" ] ||
  fail "https_get did not get the file"
if missing="$("$bin/https_get" "https://localhost:$PORT/missing.txt" ca.pem 2>&1)"; then
  fail "https_get took a 404 for an answer: $missing"
fi
expect https_get "404" "$missing"
for version in 1.1 2; do
  got="$(curl -sS --max-time 20 --cacert ca.pem "--http$version" -w ' HTTP/%{http_version}' \
    "https://localhost:$PORT/hello.txt")"
  expect curl "hello from the folder
 HTTP/$version" "$got"
done
stop http_server

echo "examples: STUN Binding request"
turnserver -n --listening-ip=127.0.0.1 --listening-port=3478 --no-tls --no-dtls --no-cli \
  --no-auth --pidfile="$work/turn.pid" --userdb="$work/turndb" --log-file=stdout \
  --simple-log >"$work/turn.out" 2>&1 &
pids+=($!)
for _ in $(seq 200); do  # up to 20 s until coturn listens
  ss -Hlun "( sport = :3478 )" | grep -q . && break
  kill -0 "${pids[-1]}" 2>/dev/null || break
  sleep 0.1
done
answer="$("$bin/stun_binding" 127.0.0.1 3478 2>&1)" || fail "stun_binding: $answer
$(cat "$work/turn.out")"
expect stun_binding "stun_binding: mapped address 127.0.0.1:" "$answer"
stop_all

echo "examples: JWT sign and verify"
for keys in "" "rsa"; do
  args=()
  if [ -n "$keys" ]; then
    openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out jwt.key 2>/dev/null
    openssl pkey -in jwt.key -pubout -out jwt.pub
    args=(jwt.key jwt.pub)
  fi
  out="$("$bin/jwt_sign_verify" "${args[@]}")" || fail "jwt_sign_verify ${args[*]}: $out"
  expect jwt_sign_verify "valid: yes" "$out"
  expect jwt_sign_verify "altered token valid: no" "$out"
done
echo "examples: all ran"
