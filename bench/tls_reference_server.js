// The reference of the wss benchmark: node's https server with node-ws, echoing every
// message to its sender.
//   node bench/tls_reference_server.js PORT CERT_CHAIN KEY   (CERT_CHAIN "-": plain http and ws)
const fs = require("fs");
const http = require("http");
const https = require("https");
const { WebSocketServer } = require("ws");

const [port, cert, key] = process.argv.slice(2);
const server =
  cert === "-"
    ? http.createServer()
    : https.createServer({ cert: fs.readFileSync(cert), key: fs.readFileSync(key) });
const wss = new WebSocketServer({ server, perMessageDeflate: false, maxPayload: 1 << 20 });
wss.on("connection", (ws) => {
  ws.on("message", (data, isBinary) => ws.send(data, { binary: isBinary }));
});
server.listen(Number(port), "127.0.0.1", () => console.log(`READY ${port}`));
