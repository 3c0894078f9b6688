// An OAuth 2.0 provider on @node-oauth/oauth2-server behind node's https server, the peer of
// the OAuth 2.0 client's interop tests.
//   node oauth_node_provider.js CERT_CHAIN KEY CLIENT_ID CLIENT_SECRET REDIRECT_URI EXPIRES_IN
// Listens on 127.0.0.1 (a port of the system's choice): GET /authorize signs the test user in at
// once and redirects with a code (PKCE required); POST /token. Prints "PORT n" once listening,
// "TOKEN grant token" for each token issued and "ERROR text" for each refused request. Codes and
// tokens hold "& = + %" so that the client must encode them.
'use strict';
const crypto = require('crypto');
const fs = require('fs');
const https = require('https');
const OAuth2Server = require('@node-oauth/oauth2-server');

const { Request, Response } = OAuth2Server;
const [cert, key, clientId, clientSecret, redirectUri, expiresIn] = process.argv.slice(2);
let counter = 0;
const awkward = () => `n&o=d+e%${++counter}-${crypto.randomBytes(12).toString('hex')}`;
const codes = new Map();
const refreshTokens = new Map();
const client = {
  id: clientId,
  grants: ['authorization_code', 'client_credentials', 'refresh_token'],
  redirectUris: [redirectUri],
  accessTokenLifetime: Number(expiresIn),
};

const model = {
  getClient: async (id, secret) =>
    id === clientId && (secret === undefined || secret === null || secret === clientSecret)
      ? client
      : null,
  generateAuthorizationCode: async () => awkward(),
  generateAccessToken: async () => awkward(),
  generateRefreshToken: async () => awkward(),
  saveAuthorizationCode: async (code, c, user) => {
    const saved = { ...code, client: c, user };
    codes.set(code.authorizationCode, saved);
    return saved;
  },
  getAuthorizationCode: async (code) => codes.get(code) || null,
  revokeAuthorizationCode: async (code) => codes.delete(code.authorizationCode),
  saveToken: async (token, c, user) => {
    const saved = { ...token, client: c, user };
    if (token.refreshToken) refreshTokens.set(token.refreshToken, saved);
    return saved;
  },
  getRefreshToken: async (token) => refreshTokens.get(token) || null,
  revokeToken: async (token) => refreshTokens.delete(token.refreshToken),
  getUserFromClient: async () => ({ id: 'service' }),
  validateScope: async (user, c, scope) => scope,
};
// PKCE is required: a request without a code challenge, and a code without one, are refused.
const oauth = new OAuth2Server({ model, allowEmptyState: false, requirePKCE: true });

function send(res, response) {
  res.writeHead(response.status, response.headers);
  const body = response.body;
  res.end(typeof body === 'string' ? body : JSON.stringify(body || {}));
}

const server = https.createServer(
  { cert: fs.readFileSync(cert), key: fs.readFileSync(key) },
  (req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', async () => {
      const url = new URL(req.url, 'https://provider');
      const body = Object.fromEntries(new URLSearchParams(Buffer.concat(chunks).toString()));
      const request = new Request({
        method: req.method,
        query: Object.fromEntries(url.searchParams),
        headers: req.headers,
        body,
      });
      const response = new Response({ headers: {} });
      try {
        if (url.pathname === '/authorize') {
          await oauth.authorize(request, response, {
            authenticateHandler: { handle: () => ({ id: 'tester' }) },
          });
        } else {
          const token = await oauth.token(request, response);
          console.log(`TOKEN ${body.grant_type} ${token.accessToken}`);
        }
      } catch (e) {
        console.log(`ERROR ${e.name} ${e.message}`);
        response.status = e.code || 500;
        response.body = { error: e.name, error_description: e.message };
      }
      send(res, response);
    });
  });
server.listen(0, '127.0.0.1', () => console.log('PORT ' + server.address().port));
