// The load driver of bench/signalhub_relay.sh, the same for every relay it measures. Its
// clients are spread over worker threads so that the driver is not what limits the relay.
//
//   NODE_PATH=/usr/share/nodejs node signalhub_relay_driver.js relay PORT [CLIENTS] [WORKERS] [PID]
//     CLIENTS clients (100) join on "/room"; then
//     throughput: 10 of them send 200 texts of 1 KiB each, as fast as the relay takes them;
//       prints "THROUGHPUT <texts delivered per second>" (each text reaches CLIENTS-1 clients);
//       given the relay's process id, also "CPU <microseconds of its CPU time per delivered
//       text>" over that phase and "THREADS <its thread count>" at the end of it; when the
//       relay dropped clients it found too slow, "DROPPED <count>" (the figures are then over
//       the texts delivered);
//     latency: 300 times one client sends one text and every other client receives it;
//       prints "LATENCY p50 <ms> p99 <ms>" over every delivery.
//   NODE_PATH=/usr/share/nodejs node signalhub_relay_driver.js idle PORT COUNT
//     opens COUNT idle connections, prints "READY <seconds it took to open them> FAILED <opens
//     that failed>" and keeps them until stdin closes.
'use strict';
const WebSocket = require('ws');
const fs = require('fs');
const { execSync } = require('child_process');
const { Worker, isMainThread, parentPort, workerData } = require('worker_threads');

const TEXT_SIZE = 1024;
const SENDERS = 10;
const PER_SENDER = 200;
const ROUNDS = 300;
// WINDOW in the environment: a sender keeps at most this many texts ahead of its worker's
// clients (0, the default: as fast as the relay takes them, whatever the readers keep up with).
const WINDOW = Number(process.env.WINDOW || 0);

function connect(port, path) {
  return new Promise((resolve, reject) => {
    // An open the relay never answers fails after 30 s instead of holding the driver.
    const ws = new WebSocket(`ws://127.0.0.1:${port}${path}`, {
      perMessageDeflate: false,
      handshakeTimeout: 30000,
    });
    ws.once('open', () => resolve(ws));
    ws.once('error', reject);
  });
}

// Opens count clients, 50 at a time; with tolerant, a client that fails to open is null.
async function connectAll(port, count, path, tolerant = false) {
  const clients = [];
  for (let i = 0; i < count; i += 50) {
    const batch = [];
    for (let j = i; j < Math.min(count, i + 50); ++j) {
      batch.push(tolerant ? connect(port, path).catch(() => null) : connect(port, path));
    }
    clients.push(...(await Promise.all(batch)));
  }
  return clients;
}

// A text of TEXT_SIZE bytes that carries its send time.
function makeText(tag) {
  const head = `${tag};${process.hrtime.bigint()};`;
  return head + 'x'.repeat(TEXT_SIZE - head.length);
}

// ---- A worker: its share of the clients (global indices first .. first+count-1).
async function workerMain() {
  const { port, first, count, total, window } = workerData;
  const clients = await connectAll(port, count, '/room');
  const isSender = (g) => g % Math.floor(total / SENDERS) === 0 && g / Math.floor(total / SENDERS) < SENDERS;
  const share = (g) => SENDERS * PER_SENDER - (isSender(g) ? PER_SENDER : 0);
  let expected = 0;
  for (let g = first; g < first + count; ++g) expected += share(g);
  // Texts each client got; a client the relay drops (a reader it finds too slow) is owed no
  // more, and the run goes on without it.
  const got = new Array(count).fill(0);
  let delivered = 0;
  let tpDone = false;
  let ending = false;
  const checkDone = () => {
    if (!tpDone && delivered >= expected) {
      tpDone = true;
      parentPort.postMessage({ kind: 'tp-done', delivered });
    }
  };
  // With a window: the texts of each sender of this worker that its clients got, and the pump
  // of a sender that waits for them.
  const received = new Array(total).fill(0);
  const waiting = new Map();
  let alive = clients.length;
  let latencies = [];
  clients.forEach((ws, i) => {
    ws.on('message', (data) => {
      const text = data.toString();
      if (text.startsWith('t;')) {
        ++got[i];
        ++delivered;
        if (window > 0) {
          const sender = Number(text.split(';')[1]);
          ++received[sender];
          const pump = waiting.get(sender);
          if (pump && pump.ready()) {
            waiting.delete(sender);
            setImmediate(pump.run);
          }
        }
        checkDone();
      } else if (text.startsWith('l;')) {
        latencies.push(Number(process.hrtime.bigint() - BigInt(text.split(';')[1])) / 1e6);
        parentPort.postMessage({ kind: 'l-got' });
      }
    });
    ws.on('close', () => {
      if (ending) return;
      --alive;
      expected -= Math.max(0, share(first + i) - got[i]);
      parentPort.postMessage({ kind: 'dropped' });
      checkDone();
    });
  });
  parentPort.on('message', (m) => {
    if (m.kind === 'tp') {
      // A sender the relay dropped leaves its other texts unsent: once nothing has come for
      // five seconds the phase ends over what was delivered.
      let last = -1;
      let quiet = 0;
      const watch = setInterval(() => {
        if (tpDone) return clearInterval(watch);
        quiet = delivered === last ? quiet + 1 : 0;
        last = delivered;
        if (quiet >= 5) {
          expected = delivered;
          checkDone();
        }
      }, 1000);
      for (let g = first; g < first + count; ++g) {
        if (!isSender(g)) continue;
        const ws = clients[g - first];
        let sent = 0;
        // With a window, a sender keeps at most that many texts ahead of what this worker's
        // other clients got of it, on the whole.
        const ready = () => window <= 0 || sent - received[g] / Math.max(1, alive - 1) < window;
        const pump = () => {
          while (sent < PER_SENDER && ws.bufferedAmount < 64 * 1024 && ready()) {
            ws.send(makeText(`t;${g}`));
            ++sent;
          }
          if (sent >= PER_SENDER) return;
          if (ready()) {
            setImmediate(pump);
          } else {
            waiting.set(g, { ready, run: pump });
          }
        };
        pump();
      }
    } else if (m.kind === 'l-send') {
      const ws = clients[m.index - first];
      if (ws.readyState === WebSocket.OPEN) {
        ws.send(makeText('l'));
      } else {
        parentPort.postMessage({ kind: 'l-skip' });
      }
    } else if (m.kind === 'report') {
      parentPort.postMessage({ kind: 'latencies', latencies });
      latencies = [];
    } else if (m.kind === 'end') {
      ending = true;
      clients.forEach((ws) => ws.terminate());
      process.exit(0);
    }
  });
  parentPort.postMessage({ kind: 'ready' });
}

// User plus system CPU time of a process, in seconds, and its thread count.
const CLOCK_TICKS = Number(execSync('getconf CLK_TCK').toString());
// With main, the process's main thread alone.
function cpuSeconds(pid, main = false) {
  const path = main ? `/proc/${pid}/task/${pid}/stat` : `/proc/${pid}/stat`;
  const fields = fs.readFileSync(path, 'utf8').split(') ')[1].split(' ');
  return (Number(fields[11]) + Number(fields[12])) / CLOCK_TICKS;
}
function threadCount(pid) {
  return Number(/Threads:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);
}

function percentile(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.floor((sorted.length * p) / 100))];
}

async function relay(port, total, workerCount, pid) {
  const workers = [];
  const per = Math.ceil(total / workerCount);
  let handler = () => {};
  // Clients the relay dropped during the run.
  let dropped = 0;
  for (let first = 0; first < total; first += per) {
    const w = new Worker(__filename, {
      workerData: { port, first, count: Math.min(per, total - first), total, window: WINDOW },
    });
    w.on('message', (m) => {
      if (m.kind === 'failed') {
        console.error(`ERROR ${m.error}`);
        process.exit(1);
      }
      if (m.kind === 'dropped') ++dropped;
      handler(w, m);
    });
    w.on('error', (e) => {
      console.error(`ERROR ${e}`);
      process.exit(1);
    });
    workers.push({ w, first, count: Math.min(per, total - first) });
  }
  const all = (kind) =>
    new Promise((resolve) => {
      let n = 0;
      handler = (w, m) => {
        if (m.kind === kind && ++n === workers.length) resolve();
      };
    });
  let ready = all('ready');
  await ready;
  // Every client's connect event is handled by now.
  await new Promise((r) => setTimeout(r, 2000));

  // The texts delivered: all of them, less what dropped clients were owed.
  let deliveries = 0;
  const tpDone = new Promise((resolve) => {
    let n = 0;
    handler = (w, m) => {
      if (m.kind !== 'tp-done') return;
      deliveries += m.delivered;
      if (++n === workers.length) resolve();
    };
  });
  const cpuBefore = pid ? cpuSeconds(pid) : 0;
  const mainBefore = pid ? cpuSeconds(pid, true) : 0;
  const start = process.hrtime.bigint();
  workers.forEach(({ w }) => w.postMessage({ kind: 'tp' }));
  await tpDone;
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  console.log(`THROUGHPUT ${Math.round(deliveries / seconds)}`);
  if (pid) {
    console.log(`CPU ${(((cpuSeconds(pid) - cpuBefore) * 1e6) / deliveries).toFixed(2)}`);
    console.log(`MAINCPU ${(((cpuSeconds(pid, true) - mainBefore) * 1e6) / deliveries).toFixed(3)}`);
    console.log(`THREADS ${threadCount(pid)}`);
  }
  if (dropped > 0) console.log(`DROPPED ${dropped}`);

  for (let round = 0; round < ROUNDS; ++round) {
    const index = (round * 7) % total;
    const owner = workers.find(({ first, count }) => index >= first && index < first + count);
    await new Promise((resolve) => {
      let got = 0;
      handler = (w, m) => {
        if (m.kind === 'l-skip') resolve();
        if (m.kind === 'l-got') ++got;
        // A client dropped meanwhile may or may not have had it.
        if (got >= total - 1 - dropped) resolve();
      };
      owner.w.postMessage({ kind: 'l-send', index });
      // A client dropped before it got the text does not hold the round for ever.
      setTimeout(resolve, 5000);
    });
  }
  const latencies = [];
  await new Promise((resolve) => {
    let n = 0;
    handler = (w, m) => {
      if (m.kind !== 'latencies') return;
      // One by one: a spread of many thousands would overflow the stack.
      for (const latency of m.latencies) latencies.push(latency);
      if (++n === workers.length) resolve();
    };
    workers.forEach(({ w }) => w.postMessage({ kind: 'report' }));
  });
  latencies.sort((a, b) => a - b);
  console.log(`LATENCY p50 ${percentile(latencies, 50).toFixed(3)} p99 ${percentile(latencies, 99).toFixed(3)}`);
  workers.forEach(({ w }) => w.postMessage({ kind: 'end' }));
}

async function idle(port, count) {
  const start = process.hrtime.bigint();
  const clients = (await connectAll(port, count, '/idle', true)).filter((ws) => ws);
  const seconds = (Number(process.hrtime.bigint() - start) / 1e9).toFixed(2);
  console.log(`READY ${seconds} FAILED ${count - clients.length}`);
  process.stdin.resume();
  process.stdin.on('end', () => {
    clients.forEach((ws) => ws.terminate());
    process.exit(0);
  });
}

if (!isMainThread) {
  // A worker that fails ends the run through the main thread, which says why (a worker's own
  // exit would leave the run waiting for it).
  workerMain().catch((e) => parentPort.postMessage({ kind: 'failed', error: String(e) }));
} else {
  const [mode, portText, countText, workersText, pidText] = process.argv.slice(2);
  const port = Number(portText);
  const run =
    mode === 'idle'
      ? idle(port, Number(countText))
      : relay(port, Number(countText || 100), Number(workersText || 4), Number(pidText || 0));
  run.catch((e) => {
    console.error(`ERROR ${e}`);
    process.exit(1);
  });
}
