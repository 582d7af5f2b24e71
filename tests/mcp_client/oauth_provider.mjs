// An in-memory OAuth authorization server for sign-in tests, mounted with the
// SDK's own router: dynamic registration, authorization codes bound to their
// client, redirect URI and PKCE challenge (the SDK's token handler checks the
// verifier), code and refresh grants, revocation, and token checks for the
// SDK's bearer middleware. The authorize step approves at once by
// redirecting to the client's redirect URI, so a stand-in browser that
// follows redirects completes a sign-in.
//
//   const { provider, tokens } = makeOAuthProvider({ expiresIn: 30 });
//   app.use(oauthRouter(provider, { issuerUrl: new URL(origin) }));
//   app.post('/mcp', requireBearerAuth({ verifier: provider }), handler);
import { randomBytes } from 'node:crypto';
import { mcpAuthRouter } from '@modelcontextprotocol/sdk/server/auth/router.js';
import { InvalidGrantError, InvalidRequestError } from '@modelcontextprotocol/sdk/server/auth/errors.js';

const token = (prefix) => `${prefix}-${randomBytes(18).toString('base64url')}`;

// expiresIn: seconds each access token lives (null: no expires_in in replies,
// and the token never expires); issueRefresh: whether grants return a
// refresh token. Both may be changed on `tokens.options` while running.
export function makeOAuthProvider({ expiresIn = 3600, issueRefresh = true } = {}) {
  const clients = new Map();
  const codes = new Map();
  const access = new Map();
  const refresh = new Map();
  // What the test server may count and check: grants issued by kind, and
  // every access and refresh token ever issued or revoked.
  const tokens = {
    options: { expiresIn, issueRefresh },
    grants: { authorization_code: 0, refresh_token: 0 },
    registrations: 0,
    revoked: [],
    access,
    refresh,
  };

  const issue = (client, scopes, resource) => {
    const accessToken = token('at');
    const { expiresIn: life, issueRefresh: withRefresh } = tokens.options;
    const expiresAt = life == null ? undefined : Math.floor(Date.now() / 1000) + life;
    access.set(accessToken, { clientId: client.client_id, scopes, expiresAt, resource });
    const reply = { access_token: accessToken, token_type: 'bearer' };
    if (life != null) reply.expires_in = life;
    if (scopes.length) reply.scope = scopes.join(' ');
    if (withRefresh) {
      const refreshToken = token('rt');
      refresh.set(refreshToken, { clientId: client.client_id, scopes, resource });
      reply.refresh_token = refreshToken;
    }
    return reply;
  };

  const provider = {
    clientsStore: {
      getClient: (id) => clients.get(id),
      registerClient: (client) => {
        tokens.registrations += 1;
        clients.set(client.client_id, client);
        return client;
      },
    },
    // Lets a test add a client that never registered (a built-in client).
    addClient(client) {
      clients.set(client.client_id, client);
    },
    async authorize(client, params, res) {
      if (!client.redirect_uris.includes(params.redirectUri)) {
        throw new InvalidRequestError('Unregistered redirect_uri');
      }
      const code = token('code');
      codes.set(code, { clientId: client.client_id, params });
      const target = new URL(params.redirectUri);
      target.searchParams.set('code', code);
      if (params.state !== undefined) target.searchParams.set('state', params.state);
      res.redirect(302, target.toString());
    },
    async challengeForAuthorizationCode(client, code) {
      const entry = codes.get(code);
      if (!entry || entry.clientId !== client.client_id) throw new InvalidGrantError('Invalid authorization code');
      return entry.params.codeChallenge;
    },
    async exchangeAuthorizationCode(client, code, _verifier, redirectUri) {
      const entry = codes.get(code);
      if (!entry || entry.clientId !== client.client_id) throw new InvalidGrantError('Invalid authorization code');
      if (redirectUri !== undefined && redirectUri !== entry.params.redirectUri) {
        throw new InvalidGrantError('redirect_uri does not match the authorization request');
      }
      codes.delete(code);
      tokens.grants.authorization_code += 1;
      return issue(client, entry.params.scopes || [], entry.params.resource);
    },
    async exchangeRefreshToken(client, refreshToken, scopes) {
      const entry = refresh.get(refreshToken);
      if (!entry || entry.clientId !== client.client_id) throw new InvalidGrantError('Invalid refresh token');
      // Rotation: the used refresh token is spent when a new one comes.
      if (tokens.options.issueRefresh) refresh.delete(refreshToken);
      tokens.grants.refresh_token += 1;
      return issue(client, scopes && scopes.length ? scopes : entry.scopes, entry.resource);
    },
    async verifyAccessToken(accessToken) {
      const entry = access.get(accessToken);
      if (!entry || (entry.expiresAt !== undefined && entry.expiresAt < Date.now() / 1000)) {
        throw new InvalidGrantError('Invalid or expired token');
      }
      return { token: accessToken, clientId: entry.clientId, scopes: entry.scopes, expiresAt: entry.expiresAt,
               resource: entry.resource };
    },
    async revokeToken(_client, request) {
      if (access.delete(request.token) || refresh.delete(request.token)) tokens.revoked.push(request.token);
    },
  };
  return { provider, tokens };
}

// The SDK's router over `provider` with its rate limits off (tests sign in
// many times a second from one address).
export function oauthRouter(provider, { issuerUrl, resourceServerUrl, scopesSupported } = {}) {
  return mcpAuthRouter({
    provider,
    issuerUrl,
    resourceServerUrl,
    scopesSupported,
    authorizationOptions: { rateLimit: false },
    clientRegistrationOptions: { rateLimit: false },
    revocationOptions: { rateLimit: false },
    tokenOptions: { rateLimit: false },
  });
}
