// The reference of bench/oauth2_refresh.sh: @node-oauth/oauth2-server on node's https server
// with an in-memory model (refresh tokens kept across refreshes, as on our server), the client
// "bench" (id and secret given) holding COUNT refresh tokens "r0", "r1", ...
//   node oauth2_refresh_reference.mjs PORT CERT KEY CLIENT_ID CLIENT_SECRET COUNT
import https from 'node:https';
import fs from 'node:fs';
import { createRequire } from 'node:module';

const require = createRequire(new URL('../tests/interop/npm/', import.meta.url));
const OAuth2Server = require('@node-oauth/oauth2-server');
const { Request, Response } = OAuth2Server;

const [port, cert, key, clientId, secret, count] = process.argv.slice(2);
const client = { id: clientId, clientSecret: secret, grants: ['refresh_token'],
  accessTokenLifetime: 3600, refreshTokenLifetime: 86400 };
const user = { id: 'u' };
const refreshTokens = new Map();
const accessTokens = new Map();
for (let i = 0; i < Number(count); ++i) {
  refreshTokens.set(`r${i}`, { refreshToken: `r${i}`, client, user, scope: ['read'],
    refreshTokenExpiresAt: new Date(Date.now() + 86400000) });
}
const model = {
  getClient: async (id, s) => (id === client.id && (s === undefined || s === null || s === secret) ? client : null),
  getRefreshToken: async (t) => refreshTokens.get(t) || null,
  revokeToken: async (t) => refreshTokens.delete(t.refreshToken),
  saveToken: async (token, c, u) => {
    const saved = { ...token, client: c, user: u };
    accessTokens.set(token.accessToken, saved);
    if (token.refreshToken) refreshTokens.set(token.refreshToken, saved);
    return saved;
  },
  getAccessToken: async (t) => accessTokens.get(t) || null,
  validateScope: async (u, c, scope) => scope,
};
const oauth = new OAuth2Server({ model });

https.createServer({ cert: fs.readFileSync(cert), key: fs.readFileSync(key) }, (req, res) => {
  let body = '';
  req.on('data', (d) => { body += d; });
  req.on('end', async () => {
    const request = new Request({ method: req.method, headers: req.headers, query: {},
      body: Object.fromEntries(new URLSearchParams(body)) });
    const response = new Response(res);
    try {
      // Like the server measured beside it, the refresh token stays the same.
      await oauth.token(request, response, { alwaysIssueNewRefreshToken: false });
    } catch (e) {
      response.status = e.code || 500;
      response.body = { error: e.name };
    }
    res.writeHead(response.status, { 'Content-Type': 'application/json', ...response.headers });
    res.end(JSON.stringify(response.body));
  });
}).listen(Number(port), '127.0.0.1', () => console.log(`READY ${port}`));
