// A prompt service behind OAuth for the sign-in tests, built on the official
// MCP TypeScript SDK: the SDK's authorization router over the shared
// in-memory provider (metadata, dynamic registration, PKCE-checked code and
// refresh grants), protected-resource metadata for /mcp, and the SDK's
// bearer check in front of a small MCP endpoint with two prompts.
// Usage: node oauth_prompt_server.mjs [--expires-in SECONDS]
//        [--builtin CLIENT_ID] [--refuse-code]
// --builtin offers no registration and knows CLIENT_ID with the fixed
// loopback redirect; --refuse-code answers every code grant with 400.
// Prints {"port":N} once it listens; GET /__stats answers the grants made
// and every token issued.
import http from 'node:http';

import express from 'express';
import { requireBearerAuth } from '@modelcontextprotocol/sdk/server/auth/middleware/bearerAuth.js';
import { Server } from '@modelcontextprotocol/sdk/server/index.js';
import { StreamableHTTPServerTransport } from '@modelcontextprotocol/sdk/server/streamableHttp.js';
import { GetPromptRequestSchema, ListPromptsRequestSchema } from '@modelcontextprotocol/sdk/types.js';

import { makeOAuthProvider, oauthRouter } from './oauth_provider.mjs';

const args = process.argv.slice(2);
let expiresIn = 3600;
let builtin = null;
let refuseCode = false;
for (let i = 0; i < args.length; i++) {
  if (args[i] === '--expires-in') expiresIn = Number(args[++i]);
  else if (args[i] === '--builtin') builtin = args[++i];
  else if (args[i] === '--refuse-code') refuseCode = true;
}

const { provider, tokens } = makeOAuthProvider({ expiresIn });
let routerProvider = provider;
if (builtin) {
  provider.addClient({
    client_id: builtin,
    redirect_uris: ['http://127.0.0.1:38927/auth/callback'],
    token_endpoint_auth_method: 'none',
  });
  // Without registerClient the router publishes no registration endpoint.
  routerProvider = { ...provider, clientsStore: { getClient: provider.clientsStore.getClient } };
}

const prompts = {
  night_city: { title: '雨夜城市', text: '雨夜的城市街道，霓虹倒影与薄雾' },
  still_life: { title: '静物光影', text: '窗边静物，柔和侧光与细腻阴影' },
};

function makeServer() {
  const server = new Server({ name: 'oauth-prompts', version: '1.0.0' }, { capabilities: { prompts: {} } });
  server.setRequestHandler(ListPromptsRequestSchema, async () => ({
    prompts: Object.entries(prompts).map(([name, p]) => ({ name, title: p.title })),
  }));
  server.setRequestHandler(GetPromptRequestSchema, async (request) => ({
    messages: [{ role: 'user', content: { type: 'text', text: prompts[request.params.name].text } }],
  }));
  return server;
}

const httpServer = http.createServer();
httpServer.listen(0, '127.0.0.1', () => {
  const origin = `http://127.0.0.1:${httpServer.address().port}`;
  const app = express();
  app.get('/__stats', (_req, res) =>
    res.json({
      grants: tokens.grants,
      registrations: tokens.registrations,
      access: [...tokens.access.keys()],
      refresh: [...tokens.refresh.keys()],
    }));
  if (refuseCode) {
    app.post('/token', express.urlencoded({ extended: false }), (req, res, next) => {
      if (req.body.grant_type !== 'authorization_code') return next();
      res.status(400).json({ error: 'invalid_grant', error_description: 'refused by the test' });
    });
  }
  app.use(oauthRouter(routerProvider, {
    issuerUrl: new URL(origin),
    resourceServerUrl: new URL(`${origin}/mcp`),
    scopesSupported: ['openid', 'skill:read', 'prompt:read', 'offline_access'],
  }));
  app.post('/mcp', requireBearerAuth({ verifier: provider }), express.json(), async (req, res) => {
    // Stateless: every request gets its own server and transport.
    const transport = new StreamableHTTPServerTransport({ sessionIdGenerator: undefined, enableJsonResponse: true });
    res.on('close', () => transport.close());
    await makeServer().connect(transport);
    await transport.handleRequest(req, res, req.body);
  });
  httpServer.on('request', app);
  process.stdout.write(JSON.stringify({ port: httpServer.address().port }) + '\n');
});
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
