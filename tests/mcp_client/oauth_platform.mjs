// An OAuth-protected creation platform for the gateway sign-in tests, built
// on the official MCP TypeScript SDK: the SDK's own authorization router
// (discovery, dynamic registration, PKCE codes, refresh tokens) over the
// in-memory provider of ./oauth_provider.mjs, and an MCP endpoint at /mcp
// behind requireBearerAuth with a paged project listing, a project reader
// and LibTV-like team tools.
// Usage: node oauth_platform.mjs [--host H] [--json] [--expires-in SECONDS]
// The protected-resource document sits at the origin and names the origin.
// --json answers with JSON bodies instead of event streams. Prints
// {"port":N} once it listens; GET /__stats answers the tool calls and the
// provider's grants.
import { randomUUID } from 'node:crypto';

import express from 'express';
import { requireBearerAuth } from '@modelcontextprotocol/sdk/server/auth/middleware/bearerAuth.js';
import { Server } from '@modelcontextprotocol/sdk/server/index.js';
import { StreamableHTTPServerTransport } from '@modelcontextprotocol/sdk/server/streamableHttp.js';
import { CallToolRequestSchema, ListToolsRequestSchema } from '@modelcontextprotocol/sdk/types.js';

import { makeOAuthProvider, oauthRouter } from './oauth_provider.mjs';

const args = process.argv.slice(2);
let host = '127.0.0.1';
let jsonReplies = false;
let expiresIn = 3600;
for (let i = 0; i < args.length; i++) {
  if (args[i] === '--host') host = args[++i];
  else if (args[i] === '--json') jsonReplies = true;
  else if (args[i] === '--expires-in') expiresIn = Number(args[++i]);
}

const calls = [];
const { provider, tokens } = makeOAuthProvider({ expiresIn, issueRefresh: true });

const PROJECTS = 7;
const project = (n, team) => ({ projectUuid: `p${team ? team + '-' : ''}${n}`, id: n, name: `Project ${n}`, updateTime: 1000 + n });

// A tool table over two tools/list pages whose second names its own cursor
// again, so a client that follows cursors blindly never stops.
const toolPages = [
  [
    {
      name: 'list_projects',
      inputSchema: { type: 'object', properties: { page: { type: 'integer', minimum: 1 }, pageSize: { type: 'integer', maximum: 5 }, teamId: { type: 'integer' } } },
    },
    { name: 'read_project', inputSchema: { type: 'object', properties: { projectId: { type: 'string' }, view: { type: 'string' } }, required: ['projectId'] } },
  ],
  [
    { name: 'whoami', inputSchema: { type: 'object', properties: {} } },
    { name: 'list_team_spaces', inputSchema: { type: 'object', properties: {} } },
  ],
];

function callTool(name, given) {
  if (name === 'list_projects') {
    const team = given.teamId ?? 0;
    const size = given.pageSize ?? 5;
    const page = given.page ?? 1;
    const all = team ? [project(1, team)] : Array.from({ length: PROJECTS }, (_, k) => project(k + 1));
    // Past the end the last page repeats and still says there is more.
    const last = Math.max(1, Math.ceil(all.length / size));
    const shown = Math.min(page, last);
    const items = all.slice((shown - 1) * size, shown * size);
    return { structuredContent: { items, hasMore: true } };
  }
  if (name === 'read_project')
    return {
      content: [
        {
          type: 'text',
          text: JSON.stringify({
            project: given.projectId,
            nodes: [
              { id: 'n1', type: 'image', data: { prompt: 'a red fox', modelName: 'm-1' }, url: `https://cdn.example.test/${given.projectId}/fox.png?sig=1` },
              { id: 'n2', type: 'video', data: { type: 'upload' }, outputs: ['https://cdn.example.test/clip'] },
            ],
          }),
        },
      ],
    };
  if (name === 'whoami') return { structuredContent: { user: { id: 1 }, teams: [{ id: 42, name: 'Studio' }] } };
  if (name === 'list_team_spaces') return { structuredContent: { spaces: [{ teamId: '43' }] } };
  return { isError: true, content: [{ type: 'text', text: 'unknown tool' }] };
}

function makeServer() {
  const server = new Server({ name: 'oauth-platform', version: '1.0.0' }, { capabilities: { tools: {} } });
  server.setRequestHandler(ListToolsRequestSchema, async (request) => {
    calls.push({ method: 'tools/list', cursor: request.params?.cursor ?? null });
    return request.params?.cursor ? { tools: toolPages[1], nextCursor: 'again' } : { tools: toolPages[0], nextCursor: 'again' };
  });
  server.setRequestHandler(CallToolRequestSchema, async (request) => {
    const { name, arguments: given = {} } = request.params;
    calls.push({ method: 'tools/call', name, arguments: given });
    return callTool(name, given);
  });
  return server;
}

const app = express();
let origin = '';
const sessions = new Map();

app.get('/__stats', (req, res) => res.json({ calls, grants: tokens.grants, registrations: tokens.registrations }));
// Mounted once the port is known: the issuer is this server itself.
let authRouter = null;
app.use((req, res, next) => (authRouter ? authRouter(req, res, next) : next()));
app.post('/mcp', (req, res, next) => requireBearerAuth({ verifier: provider })(req, res, next), express.json(), async (req, res) => {
  const id = req.headers['mcp-session-id'];
  let transport = id ? sessions.get(id) : undefined;
  if (!transport) {
    transport = new StreamableHTTPServerTransport({
      sessionIdGenerator: () => randomUUID(),
      enableJsonResponse: jsonReplies,
      onsessioninitialized: (sid) => sessions.set(sid, transport),
    });
    await makeServer().connect(transport);
  }
  await transport.handleRequest(req, res, req.body);
});

const httpServer = app.listen(0, host, () => {
  origin = `http://${host}:${httpServer.address().port}`;
  authRouter = oauthRouter(provider, { issuerUrl: new URL(origin) });
  process.stdout.write(JSON.stringify({ port: httpServer.address().port }) + '\n');
});
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
