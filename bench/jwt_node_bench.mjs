// Times node jose signing and verifying one algorithm with keys loaded once (key objects):
//   node jwt_node_bench.mjs NPM_DIR ALG PRIVATE PUBLIC ROUNDS
// NPM_DIR holds the pinned node_modules (tests/interop/npm); PRIVATE and PUBLIC are PEM files,
// or for HS the secret itself (both). Prints the median CPU microseconds (user and system, as
// the benchmark program measures its own side) per sign and per verify of five batches of
// ROUNDS each.
import { createPrivateKey, createPublicKey } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';

const [npmDir, alg, priv, pub, roundsText] = process.argv.slice(2);
const jose = createRequire(`${npmDir}/package.json`)('jose');
const rounds = Number(roundsText);
const hs = alg.startsWith('HS');
const signKey = hs ? new TextEncoder().encode(priv) : createPrivateKey(readFileSync(priv));
const verifyKey = hs ? signKey : createPublicKey(readFileSync(pub));
const now = Math.floor(Date.now() / 1000);
const claims = { sub: '1234567890', name: 'Bench', iat: now, exp: now + 3600, admin: true };
const sign = () => new jose.SignJWT(claims).setProtectedHeader({ alg, typ: 'JWT' }).sign(signKey);
const token = await sign();
const verify = () => jose.jwtVerify(token, verifyKey, { algorithms: [alg] });

async function perOp(step) {
  const batches = [];
  for (let b = 0; b < 5; ++b) {
    const start = process.cpuUsage();
    for (let i = 0; i < rounds; ++i) await step();
    const used = process.cpuUsage(start);
    batches.push((used.user + used.system) / rounds);
  }
  batches.sort((x, y) => x - y);
  return batches[2];
}

const s = await perOp(sign);
const v = await perOp(verify);
console.log(`${s.toFixed(3)} ${v.toFixed(3)}`);
