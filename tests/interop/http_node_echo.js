// An HTTP echo server on loopback, the peer of the HTTP client's interop tests.
//   node http_node_echo.js PORT [CERT_CHAIN KEY]
// PORT 0 lets the system choose. Prints "PORT n" once listening and, for each request,
// "REQUEST method url authorization-count authorization" ("-" without one). Answers 200 with
// "method url body" in two chunks (chunked, keep-alive); "/length" answers with Content-Length;
// "/status/N" answers status N with the body "status N"; "/kib" answers 1024 bytes with
// Content-Length; "/chunks/N/S" answers N chunks of S octets (chunk i all of the letter
// 'a' + i % 26), 5 ms apart. With CERT_CHAIN and KEY it serves https.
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
    const sized = req.url.match(/^\/chunks\/(\d+)\/(\d+)/);
    if (req.url === '/kib') {
      res.writeHead(200, { 'Content-Length': 1024 });
      res.end('k'.repeat(1024));
    } else if (sized) {
      const [count, size] = [Number(sized[1]), Number(sized[2])];
      res.writeHead(200, { 'Content-Type': 'application/octet-stream' });
      const next = (i) => {
        if (i === count) return res.end();
        res.write(String.fromCharCode(97 + (i % 26)).repeat(size));
        setTimeout(next, 5, i + 1);
      };
      next(0);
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
