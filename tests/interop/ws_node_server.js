// A node-ws server on loopback, the peer of the WebSocket client's interop tests.
//   node ws_node_server.js PORT PROTOCOLS DEFLATE [CERT_CHAIN KEY]
// PORT 0 lets the system choose; PROTOCOLS is a comma list of the subprotocols it accepts ("-"
// for none); DEFLATE is "deflate" or "plain". Prints "PORT n" once listening, "CONNECT path
// subprotocol authorization" for each connection ("-" for what is missing) and "CLOSED code"
// when it ends. Every message is echoed with its own type; a text "CMD close CODE" closes with
// CODE and the reason "bye", "CMD badutf8" sends a text frame whose bytes are not UTF-8 and
// "CMD badframe" a frame with the reserved opcode 3. With CERT_CHAIN and KEY it serves
// wss through node's https server.
'use strict';
const fs = require('fs');
const https = require('https');
const WebSocket = require('ws');

const [port, protocolList, deflate, cert, key] = process.argv.slice(2);
const accepted = protocolList === '-' ? [] : protocolList.split(',');
const tls = cert ? https.createServer({ cert: fs.readFileSync(cert), key: fs.readFileSync(key) }) : null;

const server = new WebSocket.Server({
  ...(tls ? { server: tls } : { host: '127.0.0.1', port: Number(port) }),
  maxPayload: 0,
  perMessageDeflate: deflate === 'deflate' ? { threshold: 0 } : false,
  handleProtocols: (offered) => {
    for (const name of offered) {
      if (accepted.includes(name)) return name;
    }
    return false;
  },
});

if (tls) {
  tls.listen(Number(port), '127.0.0.1', () => console.log('PORT ' + tls.address().port));
} else {
  server.on('listening', () => console.log('PORT ' + server.address().port));
}
server.on('connection', (ws, request) => {
  const auth = request.headers.authorization || '-';
  console.log(`CONNECT ${request.url} ${ws.protocol || '-'} ${auth}`);
  ws.on('message', (data, isBinary) => {
    const text = isBinary ? '' : data.toString();
    if (text.startsWith('CMD close ')) {
      ws.close(Number(text.split(' ')[2]), 'bye');
      return;
    }
    if (text === 'CMD badutf8') {
      ws.send(Buffer.from([0x6f, 0x6b, 0xff]), { binary: false, compress: false });
      return;
    }
    if (text === 'CMD badframe') {
      ws._socket.write(Buffer.from([0x83, 0x00]));
      return;
    }
    ws.send(data, { binary: isBinary });
  });
  ws.on('close', (code) => console.log('CLOSED ' + code));
});
