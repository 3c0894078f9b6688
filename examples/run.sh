#!/usr/bin/env bash
# Builds the examples against Ferrowire installed from a configured and built tree, as a user's
# project would build them, and runs each against a server started here on loopback:
#  - ws_echo_client against ws_echo_server, plain and over TLS (a certificate authority and a
#    server certificate for "localhost" are made here with openssl), and once without the
#    authority, which must be refused;
#  - https_get and curl (HTTP/1.1 and HTTP/2) against http_server over TLS, for a folder;
#  - curl (HTTP/1.1 and HTTP/2) against rest_server's JSON API and files over TLS, and an
#    HTTP/2 client (python h2) that must get a GOAWAY when the server stops;
#  - WebSocket clients (python websockets) in two rooms of chat_server: a text reaches its own
#    room only, the server logs each client's coming and going, and its stop closes every
#    client with 1001;
#  - stun_binding against coturn;
#  - jwt_sign_verify with HS256 and with an RSA key pair.
# The servers are stopped with SIGTERM and must end with exit status 0.
#   examples/run.sh [BUILD_DIR]    (default: build, the default preset's folder)
# Its servers listen on loopback (coturn on port 3478): run it inside a private network
# namespace that has only loopback, as CI does:
#   unshare -n -- bash -c 'ip link set lo up; examples/run.sh build-package'
# (`tools/test package` builds that package and runs this so.)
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

# stop_under NAME LINE SERVER COMMAND...: runs the client COMMAND in the background, waits up
# to 20 s for LINE in its output, stops SERVER (the last one started) while the client is still
# connected, and waits for the client to end; OUT is its output.
stop_under() {
  local name="$1" line="$2" server="$3" out="$work/$1.client" pid
  shift 3
  "$@" >"$out" 2>&1 &
  pid=$!
  for _ in $(seq 200); do
    grep -q "$line" "$out" && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  grep -q "$line" "$out" || fail "$name: $(cat "$out")"
  stop "$server"
  wait "$pid" || fail "$name: $(cat "$out")"
  OUT="$(cat "$out")"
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

echo "examples: REST service with JSON and files over HTTP/1.1 and HTTP/2"
start rest_server "$bin/rest_server" site 0 server.pem server.key
api="https://localhost:$PORT/api/notes"
for version in 1.1 2; do
  # curl's -w gives the status (and the protocol) after the body.
  got="$(curl -sS --max-time 20 --cacert ca.pem "--http$version" \
    -w ' %{http_code} HTTP/%{http_version}' -H 'Content-Type: application/json' \
    --data "{\"text\":\"note over $version\"}" "$api")"
  expect rest_server "\"text\":\"note over $version\"} 201 HTTP/$version" "$got"
  id="$(sed -n 's/^{"id":\([0-9]*\),.*/\1/p' <<<"$got")"
  [ -n "$id" ] || fail "rest_server: no id in $got"
  got="$(curl -sS --max-time 20 --cacert ca.pem "--http$version" -w ' %{http_code}' "$api/$id")"
  expect rest_server "{\"id\":$id,\"text\":\"note over $version\"} 200" "$got"
  got="$(curl -sS --max-time 20 --cacert ca.pem "--http$version" -w ' %{http_code}' "$api/999")"
  expect rest_server '{"error":"no note 999"} 404' "$got"
  got="$(curl -sS --max-time 20 --cacert ca.pem "--http$version" -w ' %{http_code}' \
    --data '["not an object"]' "$api")"
  expect rest_server ' 400' "$got"
  got="$(curl -sS --max-time 20 --cacert ca.pem "--http$version" -w ' %{http_code}' \
    "https://localhost:$PORT/hello.txt")"
  expect rest_server "hello from the folder
 200" "$got"
done
got="$(curl -sS --max-time 20 --cacert ca.pem --http2 "$api")"
expect rest_server '{"notes":[{"id":1,"text":"note over 1.1"},{"id":2,"text":"note over 2"}]}' \
  "$got"
# An HTTP/2 client whose connection is open when the server stops: a GOAWAY, then the end.
cat >h2_client.py <<'PY'
import socket, ssl, sys
import h2.config, h2.connection, h2.events

ctx = ssl.create_default_context(cafile=sys.argv[2])
ctx.set_alpn_protocols(["h2"])
sock = ctx.wrap_socket(socket.create_connection(("127.0.0.1", int(sys.argv[1]))),
                       server_hostname="localhost")
assert sock.selected_alpn_protocol() == "h2", sock.selected_alpn_protocol()
conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
conn.initiate_connection()
conn.send_headers(1, [(":method", "GET"), (":path", "/api/notes"), (":scheme", "https"),
                      (":authority", "localhost")], end_stream=True)
sock.sendall(conn.data_to_send())
sock.settimeout(60)
while True:
    data = sock.recv(65536)
    if not data:
        sys.exit("the connection ended without a GOAWAY")
    for event in conn.receive_data(data):
        if isinstance(event, h2.events.DataReceived):
            conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
        elif isinstance(event, h2.events.StreamEnded):
            print("answered", flush=True)
        elif isinstance(event, h2.events.ConnectionTerminated):
            print("goaway", event.error_code, flush=True)
            sys.exit(0)
    sock.sendall(conn.data_to_send())
PY
stop_under "h2 client" answered rest_server /usr/bin/python3 h2_client.py "$PORT" ca.pem
expect "h2 client" "goaway 0" "$OUT"

echo "examples: WebSocket chat in rooms, closed by the server's stop"
if refused="$("$bin/chat_server" 99999 2>&1)"; then
  fail "chat_server listened on port 99999: $refused"
fi
expect chat_server "Port 99999 is outside 0 to 65535." "$refused"
start chat_server "$bin/chat_server" 0
cat >chat_clients.py <<'PY'
import asyncio, sys
import websockets

async def main():
    url = "ws://127.0.0.1:%s/" % sys.argv[1]
    a1 = await websockets.connect(url + "a")
    a2 = await websockets.connect(url + "a")
    b1 = await websockets.connect(url + "b")
    await a1.send("hello a")
    for ws in (a1, a2):
        got = await asyncio.wait_for(ws.recv(), 20)
        assert got.endswith(": hello a"), got
    await b1.send("hello b")
    got = await asyncio.wait_for(b1.recv(), 20)
    assert got.endswith(": hello b"), got  # the text to room a never came here
    print("chatted", flush=True)
    codes = []
    for ws in (a1, a2, b1):  # the server is being stopped now
        try:
            got = await asyncio.wait_for(ws.recv(), 60)
            sys.exit("a message instead of the close: " + got)
        except websockets.ConnectionClosed as e:
            codes.append(str(e.rcvd.code) if e.rcvd else "without-close-frame")
    print("closed", *codes, flush=True)

asyncio.run(main())
PY
stop_under "chat clients" chatted chat_server /usr/bin/python3 chat_clients.py "$PORT"
expect "chat clients" "closed 1001 1001 1001" "$OUT"
log="$(cat "$work/chat_server.out")"
[ "$(grep -c ' joined [ab] from 127.0.0.1:' <<<"$log")" = 3 ] || fail "chat_server: $log"
[ "$(grep -c ' left [ab] (close code ' <<<"$log")" = 3 ] || fail "chat_server: $log"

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
