// The reference of bench/fragmented_message.sh: node's http server with node-ws, answering every
// message with its size in bytes, with the same bound of a message as ours (64 MiB).
//   node bench/input_reference_server.js PORT
const http = require("http");
const { WebSocketServer } = require("ws");

const port = Number(process.argv[2]);
const server = http.createServer();
const wss = new WebSocketServer({ server, perMessageDeflate: false, maxPayload: 64 << 20 });
wss.on("connection", (ws) => {
  ws.on("message", (data) => ws.send(String(data.length)));
});
server.listen(port, "127.0.0.1", () => console.log(`READY ${port}`));
