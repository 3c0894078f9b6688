// JWT peer over jose or jsonwebtoken: reads one JSON request on standard input and writes one
// JSON answer, as jwt_python_peer.py does ({"lib": "jose"|"jsonwebtoken", "op", "items"}; a
// verify item's "audience" and "require_exp" as there, the latter where the library has it).
import { createPrivateKey, createPublicKey } from 'node:crypto';
import * as jose from 'jose';
import jsonwebtoken from 'jsonwebtoken';

function keyOf(alg, key, isPrivate) {
  if (alg.startsWith('HS')) return new TextEncoder().encode(key);
  return isPrivate ? createPrivateKey(key) : createPublicKey(key);
}

async function useJose(op, item) {
  if (op === 'sign') {
    return new jose.SignJWT(item.claims)
      .setProtectedHeader({ alg: item.alg, typ: 'JWT' })
      .sign(keyOf(item.alg, item.key, true));
  }
  try {
    await jose.jwtVerify(item.token, keyOf(item.alg, item.key, false), {
      algorithms: [item.alg],
      audience: item.audience,
      requiredClaims: item.require_exp ? ['exp'] : undefined,
    });
    return true;
  } catch {
    return false;
  }
}

async function useJsonwebtoken(op, item) {
  const key = item.alg.startsWith('HS') ? item.key : keyOf(item.alg, item.key, op === 'sign');
  if (op === 'sign') return jsonwebtoken.sign(item.claims, key, { algorithm: item.alg, noTimestamp: true });
  try {
    jsonwebtoken.verify(item.token, key, { algorithms: [item.alg], audience: item.audience });
    return true;
  } catch {
    return false;
  }
}

let input = '';
for await (const chunk of process.stdin) input += chunk;
const request = JSON.parse(input);
const handler = request.lib === 'jose' ? useJose : useJsonwebtoken;
const answers = [];
for (const item of request.items) answers.push(await handler(request.op, item));
process.stdout.write(JSON.stringify(answers));
