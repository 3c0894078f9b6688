// Refresh-token grants over TLS, a new connection for each, from WORKERS concurrent loops for
// SECONDS: each loop refreshes its own token "r<i>" (taking the new one when the answer carries
// one). Prints "GRANTS <per second> <failures>".
//   node oauth2_refresh_driver.mjs PORT CAFILE CLIENT_ID CLIENT_SECRET WORKERS SECONDS
import https from 'node:https';
import fs from 'node:fs';

const [port, cafile, clientId, secret, workers, seconds] = process.argv.slice(2);
const ca = fs.readFileSync(cafile);
const end = Date.now() + Number(seconds) * 1000;
let grants = 0;
let failures = 0;

function refresh(token) {
  const body = new URLSearchParams({ grant_type: 'refresh_token', refresh_token: token,
    client_id: clientId, client_secret: secret }).toString();
  return new Promise((resolve) => {
    const req = https.request({ host: '127.0.0.1', port: Number(port), path: '/vxr/oauth2/token',
      method: 'POST', servername: 'localhost', ca, agent: false,
      headers: { 'Content-Type': 'application/x-www-form-urlencoded',
                 'Content-Length': Buffer.byteLength(body), Connection: 'close' } }, (res) => {
      let text = '';
      res.on('data', (d) => { text += d; });
      res.on('end', () => {
        try {
          const answer = JSON.parse(text);
          resolve(res.statusCode === 200 && answer.access_token ? answer : null);
        } catch { resolve(null); }
      });
    });
    req.on('error', () => resolve(null));
    req.end(body);
  });
}

async function loop(i) {
  let token = `r${i}`;
  while (Date.now() < end) {
    const answer = await refresh(token);
    if (!answer) { ++failures; continue; }
    ++grants;
    if (answer.refresh_token) token = answer.refresh_token;
  }
}

const started = Date.now();
await Promise.all(Array.from({ length: Number(workers) }, (_, i) => loop(i)));
console.log(`GRANTS ${(grants / ((Date.now() - started) / 1000)).toFixed(1)} ${failures}`);
