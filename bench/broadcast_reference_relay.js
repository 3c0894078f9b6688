// A relay on node-ws that sends each received text to every other client as the one Buffer it
// arrived in (no text made of it, so the clients' sockets share it), the yardstick of
// bench/broadcast_memory.py beside bench/signalhub_reference_relay.js (which relays a string).
//
//   NODE_PATH=/usr/share/nodejs node broadcast_reference_relay.js PORT
'use strict';
const WebSocket = require('ws');

const port = Number(process.argv[2]);
const server = new WebSocket.Server({ host: '127.0.0.1', port, perMessageDeflate: false });

server.on('connection', (ws) => {
  ws.on('message', (data, isBinary) => {
    if (isBinary) return;
    for (const client of server.clients) {
      if (client !== ws && client.readyState === WebSocket.OPEN) client.send(data, { binary: false });
    }
  });
});
server.on('listening', () => console.log('LISTENING'));
