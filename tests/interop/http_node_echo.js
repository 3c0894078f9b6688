// An HTTP echo server on loopback, the peer of the HTTP client's interop tests.
//   node http_node_echo.js PORT [CERT_CHAIN KEY]
// PORT 0 lets the system choose. Prints "PORT n" once listening and, for each request,
// "REQUEST method url authorization-count authorization" ("-" without one). Answers 200 with
// "method url body" in two chunks (chunked, keep-alive); "/length" answers with Content-Length;
// "/status/N" answers status N with the body "status N"; "/kib" answers 1024 bytes with
// Content-Length. With CERT_CHAIN and KEY it serves
// https.
'use strict';
const fs = require('fs');
const http = require('http');
const https = require('https');

const [port, cert, key] = process.argv.slice(2);
const handler = (req, res) => {
  const auth = [];
  for (let i = 0; i < req.rawHeaders.length; i += 2) {
    if (req.rawHeaders[i].toLowerCase() === 'authorization') auth.push(req.rawHeaders[i + 1]);
  }
  console.log(`REQUEST ${req.method} ${req.url} ${auth.length} ${auth[0] || '-'}`);
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const body = Buffer.concat(chunks).toString();
    const status = req.url.match(/^\/status\/(\d+)/);
    if (req.url === '/kib') {
      res.writeHead(200, { 'Content-Length': 1024 });
      res.end('k'.repeat(1024));
    } else if (status) {
      res.writeHead(Number(status[1]), { 'Content-Type': 'text/plain' });
      res.end('status ' + status[1]);
    } else if (req.url.startsWith('/length')) {
      const text = `${req.method} ${req.url} ${body}`;
      res.writeHead(200, { 'Content-Length': Buffer.byteLength(text) });
      res.end(text);
    } else {
      res.write(`${req.method} ${req.url}`);
      res.end(` ${body}`);
    }
  });
};
const server = cert
  ? https.createServer({ cert: fs.readFileSync(cert), key: fs.readFileSync(key) }, handler)
  : http.createServer(handler);
server.listen(Number(port), '127.0.0.1', () => console.log('PORT ' + server.address().port));
