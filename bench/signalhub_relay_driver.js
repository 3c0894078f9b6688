// The load driver of bench/signalhub_relay.sh, the same for every relay it measures.
//
//   NODE_PATH=/usr/share/nodejs node signalhub_relay_driver.js relay PORT [CLIENTS]
//     CLIENTS clients (100) join on "/room"; then
//     throughput: 10 of them send 200 texts of 1 KiB each, as fast as the relay takes them;
//       prints "THROUGHPUT <texts delivered per second>" (each text reaches CLIENTS-1 clients);
//     latency: 300 times one client sends one text and waits until every other client has it;
//       prints "LATENCY p50 <ms> p99 <ms>" over every delivery.
//   NODE_PATH=/usr/share/nodejs node signalhub_relay_driver.js idle PORT COUNT
//     opens COUNT idle connections, prints "READY" and keeps them until stdin closes.
'use strict';
const WebSocket = require('ws');

const [mode, portText, countText] = process.argv.slice(2);
const port = Number(portText);
const TEXT_SIZE = 1024;

function connect(path) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(`ws://127.0.0.1:${port}${path}`, { perMessageDeflate: false });
    ws.once('open', () => resolve(ws));
    ws.once('error', reject);
  });
}

async function connectAll(count, path) {
  const clients = [];
  for (let i = 0; i < count; i += 50) {
    const batch = [];
    for (let j = i; j < Math.min(count, i + 50); ++j) batch.push(connect(path));
    clients.push(...(await Promise.all(batch)));
  }
  return clients;
}

// A text of TEXT_SIZE bytes that carries its send time.
function makeText(tag) {
  const head = `${tag};${process.hrtime.bigint()};`;
  return head + 'x'.repeat(TEXT_SIZE - head.length);
}

function percentile(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.floor((sorted.length * p) / 100))];
}

async function relay(count) {
  const clients = await connectAll(count, '/room');
  let onText = () => {};
  clients.forEach((ws, index) => ws.on('message', (data) => onText(index, data.toString())));

  // Every client has joined once a text of each reaches client 0 and a text of client 0
  // reaches every other.
  await new Promise((resolve) => {
    const seen = new Set();
    const reached = new Set();
    let timer = null;
    onText = (index, text) => {
      const [tag, from] = text.split(';');
      if (tag !== 'join') return;
      if (index === 0) seen.add(from);
      if (from === '0') reached.add(index);
      if (seen.size === count - 1 && reached.size === count - 1) {
        clearInterval(timer);
        resolve();
      }
    };
    const round = () => clients.forEach((ws, i) => ws.send(`join;${i};`));
    timer = setInterval(round, 500);
    round();
  });
  await new Promise((r) => setTimeout(r, 500));

  // Throughput.
  const senders = 10;
  const perSender = 200;
  const expected = senders * perSender * (count - 1);
  let delivered = 0;
  const start = process.hrtime.bigint();
  await new Promise((resolve) => {
    onText = (index, text) => {
      if (text.startsWith('t;') && ++delivered === expected) resolve();
    };
    for (let s = 0; s < senders; ++s) {
      const ws = clients[s];
      let sent = 0;
      const pump = () => {
        while (sent < perSender && ws.bufferedAmount < 64 * 1024) {
          ws.send(makeText('t'));
          ++sent;
        }
        if (sent < perSender) setImmediate(pump);
      };
      pump();
    }
  });
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  console.log(`THROUGHPUT ${Math.round(delivered / seconds)}`);

  // Latency.
  const latencies = [];
  for (let round = 0; round < 300; ++round) {
    const sender = round % count;
    await new Promise((resolve) => {
      let got = 0;
      onText = (index, text) => {
        const parts = text.split(';');
        if (parts[0] !== 'l') return;
        latencies.push(Number(process.hrtime.bigint() - BigInt(parts[1])) / 1e6);
        if (++got === count - 1) resolve();
      };
      clients[sender].send(makeText('l'));
    });
  }
  latencies.sort((a, b) => a - b);
  console.log(`LATENCY p50 ${percentile(latencies, 50).toFixed(3)} p99 ${percentile(latencies, 99).toFixed(3)}`);
  clients.forEach((ws) => ws.terminate());
}

async function idle(count) {
  const clients = await connectAll(count, '/idle');
  console.log('READY');
  process.stdin.resume();
  process.stdin.on('end', () => {
    clients.forEach((ws) => ws.terminate());
    process.exit(0);
  });
}

(mode === 'idle' ? idle(Number(countText)) : relay(Number(countText || 100))).catch((e) => {
  console.error(`ERROR ${e}`);
  process.exit(1);
});
