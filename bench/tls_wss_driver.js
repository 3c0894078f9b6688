// The driver of the wss benchmark.
//   node bench/tls_wss_driver.js echo PORT CA_FILE MESSAGES SIZE [CONNECTIONS]
//     each of CONNECTIONS connections (1) sends MESSAGES binary messages of SIZE bytes, each
//     after the echo of the one before, and prints "MBps <megabytes echoed per second, in all>
//     messages <echoes in all> seconds <the time they took>". CA_FILE "-": plain ws.
//   node bench/tls_wss_driver.js idle PORT CA_FILE N
//     opens N connections, prints "READY", and closes them when its standard input ends.
const fs = require("fs");
const WebSocket = require("ws");

const [mode, port, ca, countText, sizeText, connectionsText] = process.argv.slice(2);
const url = ca === "-" ? `ws://localhost:${port}/bench` : `wss://localhost:${port}/bench`;
const options = { perMessageDeflate: false, maxPayload: 1 << 20 };
if (ca !== "-") options.ca = fs.readFileSync(ca);

function open() {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(url, options);
    ws.on("open", () => resolve(ws));
    ws.on("error", reject);
  });
}

async function echo() {
  const count = Number(countText);
  const connections = Number(connectionsText || 1);
  const payload = Buffer.alloc(Number(sizeText), 0x61);
  const sockets = [];
  for (let i = 0; i < connections; i++) sockets.push(await open());
  const start = process.hrtime.bigint();
  await Promise.all(
    sockets.map(
      (ws) =>
        new Promise((resolve, reject) => {
          let left = count;
          ws.on("message", (data) => {
            if (data.length !== payload.length) reject(new Error(`echo of ${data.length} bytes`));
            if (--left === 0) resolve();
            else ws.send(payload);
          });
          ws.send(payload);
        })
    )
  );
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  const total = count * connections;
  console.log(
    `MBps ${((total * payload.length) / seconds / 1e6).toFixed(1)} messages ${total} seconds ${seconds}`
  );
  for (const ws of sockets) ws.close();
}

async function idle() {
  const sockets = [];
  for (let i = 0; i < Number(countText); i++) sockets.push(await open());
  console.log("READY");
  process.stdin.resume();
  process.stdin.on("end", () => {
    for (const ws of sockets) ws.terminate();
    process.exit(0);
  });
}

(mode === "echo" ? echo() : idle()).catch((e) => {
  console.log(`FAIL ${e.message}`);
  process.exit(1);
});
