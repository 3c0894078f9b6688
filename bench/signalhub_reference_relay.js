// A relay with signalhub's semantics on node-ws, the yardstick of bench/signalhub_relay.sh:
// every text is relayed to every other client that has joined; texts on "/caller" and
// "/callee" are kept, and a client joining on one of those paths gets the other's backlog,
// oldest first, while its own path's backlog is dropped.
//
//   NODE_PATH=/usr/share/nodejs node signalhub_reference_relay.js PORT
'use strict';
const WebSocket = require('ws');

const port = Number(process.argv[2]);
const backlogs = { '/caller': null, '/callee': null };
const other = { '/caller': '/callee', '/callee': '/caller' };
const server = new WebSocket.Server({ host: '127.0.0.1', port, perMessageDeflate: false });

server.on('connection', (ws, request) => {
  const path = request.url;
  if (path in backlogs) {
    backlogs[path] = null;
    for (const text of backlogs[other[path]] || []) ws.send(text);
  }
  ws.on('message', (data, isBinary) => {
    if (isBinary) return;
    const text = data.toString();
    if (path in backlogs) (backlogs[path] = backlogs[path] || []).push(text);
    for (const client of server.clients) {
      if (client !== ws && client.readyState === WebSocket.OPEN) client.send(text);
    }
  });
});
server.on('listening', () => console.log('LISTENING'));
