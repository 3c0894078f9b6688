// A node-ws client, the peer of the WebSocket server's interop tests.
//   node ws_node_client.js PORT PATH PROTOCOLS DEFLATE [BEARER]
// PROTOCOLS: a comma list or "-"; DEFLATE: "deflate" or "plain"; BEARER: a token sent as
// "Authorization: Bearer <token>". Prints "OPEN <subprotocol or
// -> <extensions header or ->", sends "hello" and a 100000-byte text, prints "ECHO <first
// reply>" and "BIG <length of the second>", closes and prints "CLOSED <code>"; a refused
// handshake prints "REFUSED <reason>".
'use strict';
const WebSocket = require('ws');

const [port, path, protocols, deflate, bearer] = process.argv.slice(2);
setTimeout(() => {
  console.log('FAIL timed out');
  process.exit(1);
}, 60000).unref();

const list = protocols === '-' ? [] : protocols.split(',');
const ws = new WebSocket(`ws://127.0.0.1:${port}${path}`, list, {
  perMessageDeflate: deflate === 'deflate' ? { threshold: 0 } : false,
  headers: bearer ? { Authorization: 'Bearer ' + bearer } : {},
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
