// A node-ws client, the peer of the frame codec's server-side interop test.
//   node ws_node_peer.js PORT MODE      MODE: plain | deflate | deflate-nocontext
// Against an echo server: 50 messages of mixed sizes and types (some sent in fragments), each
// echo checked; a ping it sends and a ping it answers ("CMD ping DATA" makes the server ping
// and report the result as "PINGED DATA ok"); then it closes with 4000. Prints "DONE" and the
// close code the server answered with, or "FAIL" and why.
'use strict';
const WebSocket = require('ws');

const [port, mode] = process.argv.slice(2);
let perMessageDeflate = false;
if (mode !== 'plain') {
  const nocontext = mode === 'deflate-nocontext';
  perMessageDeflate = {
    threshold: 0,
    clientNoContextTakeover: nocontext,
    serverNoContextTakeover: nocontext,
  };
}

function fail(why) {
  console.log('FAIL ' + why);
  process.exit(1);
}
setTimeout(() => fail('timed out'), 60000).unref();

const ws = new WebSocket(`ws://127.0.0.1:${port}/echo`, { perMessageDeflate, maxPayload: 0 });
const waiting = [];
function next() {
  return new Promise((resolve) => waiting.push(resolve));
}
ws.on('message', (data, isBinary) => {
  const resolve = waiting.shift();
  if (!resolve) fail('unexpected message');
  resolve({ data, isBinary });
});
ws.on('error', (e) => fail('error ' + e.message));

function payload(i, size, binary) {
  if (binary) {
    const b = Buffer.alloc(size);
    for (let k = 0; k < size; k++) b[k] = (k * 31 + i) & 0xff;
    return b;
  }
  const unit = 'aé€😀';  // 1-, 2-, 3- and 4-byte characters
  let s = '';
  while (Buffer.byteLength(s) < size) s += unit[(s.length + i) % unit.length];
  return s;
}

function sendFragmented(data, binary, pieces) {
  const buf = binary ? data : Buffer.from(data);
  const step = Math.max(1, Math.ceil(buf.length / pieces));
  for (let at = 0; at < buf.length || at === 0; at += step) {
    const part = buf.subarray(at, at + step);
    const fin = at + step >= buf.length;
    ws.send(part, { binary, fin });
    if (buf.length === 0) break;
  }
}

ws.on('open', async () => {
  const sizes = [0, 1, 2, 125, 126, 127, 1000, 4096, 65535, 65536, 70000, 200000];
  for (let i = 0; i < 50; i++) {
    const size = sizes[i % sizes.length] + (i >= sizes.length ? i : 0);
    const binary = i % 2 === 1;
    const data = payload(i, size, binary);
    if (i % 5 === 4) sendFragmented(data, binary, 3);
    else ws.send(data, { binary });
    const echo = await next();
    if (echo.isBinary !== binary) fail(`message ${i}: type`);
    const expected = binary ? data : Buffer.from(data);
    if (!Buffer.from(echo.data).equals(expected)) fail(`message ${i} (${size} bytes): content`);
  }
  const ponged = new Promise((resolve) => ws.once('pong', (d) => resolve(d.toString())));
  ws.ping('from-node');
  if ((await ponged) !== 'from-node') fail('pong payload');
  ws.send('CMD ping from-server');
  const pinged = await next();
  if (pinged.data.toString() !== 'PINGED from-server ok') fail('server ping: ' + pinged.data.toString());
  ws.on('close', (code) => {
    console.log('DONE ' + code);
    process.exit(0);
  });
  ws.close(4000, 'node done');
});
