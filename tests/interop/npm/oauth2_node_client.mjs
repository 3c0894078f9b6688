// An OAuth 2.0 client application on simple-oauth2, the node peer of the authorization server's
// interop tests; the same steps and output lines as oauth2_python_client.py:
//   node oauth2_node_client.mjs simple-oauth2 PORT CAFILE CLIENT_ID CLIENT_SECRET REDIRECT_URI
//                               USER PASSWORD [keep]
// The client secret goes in the form body. CAFILE is trusted through NODE_EXTRA_CA_CERTS, which
// the caller sets.
import https from 'node:https';
import { AuthorizationCode } from 'simple-oauth2';

const [, , , port, cafile, clientId, secret, redirect, user, password, keep] = process.argv;
const base = `https://localhost:${port}`;
void cafile;

function request(method, url, body) {
  return new Promise((resolve, reject) => {
    const req = https.request(url, {
      method,
      headers: body ? { 'Content-Type': 'application/x-www-form-urlencoded',
                        'Content-Length': Buffer.byteLength(body) } : {},
    }, (res) => {
      let text = '';
      res.on('data', (d) => { text += d; });
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, text }));
    });
    req.on('error', reject);
    if (body) req.write(body);
    req.end();
  });
}

async function main() {
  const client = new AuthorizationCode({
    client: { id: clientId, secret },
    auth: { tokenHost: base, tokenPath: '/vxr/oauth2/token', authorizePath: '/vxr/oauth2/auth' },
    options: { authorizationMethod: 'body' },
  });
  const url = client.authorizeURL({ redirect_uri: redirect, scope: 'read write', state: 'n0de' });
  const page = await request('GET', url);
  console.log(`PAGE ${page.status}`);
  const found = /name="id" value="([0-9a-f]{64})"/.exec(page.text);
  if (!found) { console.log('FAIL no request id in the page'); return; }
  const form = new URLSearchParams({ request_type: 'sign-in', id: found[1], username: user, password });
  const signin = await request('POST', `${base}/vxr/oauth2/auth`, form.toString());
  const location = signin.headers.location || '-';
  console.log(`REDIRECT ${signin.status} ${location}`);
  if (signin.status !== 302) return;
  const params = new URL(location).searchParams;
  if (params.get('state') !== 'n0de') { console.log('FAIL state'); return; }
  const token = await client.getToken({ code: params.get('code'), redirect_uri: redirect });
  const t = token.token;
  console.log(`ACCESS ${t.access_token} ${t.expires_in} ${String(t.scope).split(' ').join(',')}`);
  const refreshed = await token.refresh();
  const same = (refreshed.token.refresh_token ?? t.refresh_token) === t.refresh_token ? 'yes' : 'no';
  console.log(`REFRESHED ${refreshed.token.access_token} ${same}`);
  if (keep === 'keep') return;
  const again = await request('POST', `${base}/vxr/oauth2/token`, new URLSearchParams({
    grant_type: 'authorization_code', code: params.get('code'), redirect_uri: redirect,
    client_id: clientId, client_secret: secret,
  }).toString());
  console.log(`REUSED ${again.status} ${JSON.parse(again.text).error}`);
}

main().catch((e) => console.log(`FAIL ${e.name} ${e.message}`));
