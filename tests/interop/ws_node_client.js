// A node-ws client, the peer of the WebSocket server's interop tests.
//   node ws_node_client.js PORT PATH PROTOCOLS DEFLATE [BEARER [CA_FILE]]
// PROTOCOLS: a comma list or "-"; DEFLATE: "deflate" or "plain"; BEARER: a token sent as
// "Authorization: Bearer <token>", or "-" for none. Prints "OPEN <subprotocol or
// -> <extensions header or ->", sends "hello" and a 100000-byte text, prints "ECHO <first
// reply>" and "BIG <length of the second>", closes and prints "CLOSED <code>"; a refused
// handshake prints "REFUSED <reason>". With CA_FILE it connects to wss://localhost, trusting it.
'use strict';
const fs = require('fs');
const WebSocket = require('ws');

const [port, path, protocols, deflate, bearer, ca] = process.argv.slice(2);
setTimeout(() => {
  console.log('FAIL timed out');
  process.exit(1);
}, 60000).unref();

const list = protocols === '-' ? [] : protocols.split(',');
const url = ca ? `wss://localhost:${port}${path}` : `ws://127.0.0.1:${port}${path}`;
const ws = new WebSocket(url, list, {
  perMessageDeflate: deflate === 'deflate' ? { threshold: 0 } : false,
  headers: bearer && bearer !== '-' ? { Authorization: 'Bearer ' + bearer } : {},
  ...(ca ? { ca: fs.readFileSync(ca) } : {}),
});
const replies = [];
ws.on('unexpected-response', (req, res) => {
  console.log('REFUSED ' + res.statusCode);
  process.exit(0);
});
ws.on('error', (e) => {
  console.log('REFUSED ' + e.message);
  process.exit(0);
});
ws.on('open', () => {
  console.log(`OPEN ${ws.protocol || '-'} ${ws.extensions || '-'}`);
  ws.send('hello');
  ws.send('x'.repeat(100000));
});
ws.on('message', (data) => {
  replies.push(data.toString());
  if (replies.length === 1) console.log('ECHO ' + replies[0]);
  if (replies.length === 2) {
    console.log('BIG ' + replies[1].length);
    ws.close(1000);
  }
});
ws.on('close', (code) => {
  console.log('CLOSED ' + code);
  process.exit(0);
});
