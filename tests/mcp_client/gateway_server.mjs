// A bare platform for the gateway connection tests, in the raw Node style:
// MCP endpoints under /mcp/<case> answering each JSON-RPC message in one
// fixed way, a WorkRally-like endpoint that refuses event streams, a
// NeoWoW-like REST interface under /nw/<case>, and an OAuth authorization
// server's documents and token endpoint for token refreshes.
// A synced platform under /mcp/sync lists the canvases of the plan file
// (--plan FILE, read at every call) through a canvas_manage tool; its media
// come from --media DIR under /media/<file>, beside /media/missing (404),
// sized-<N> and forbidden-* (for HEAD requests), /media/redirect (to plain
// http), /media/stall (a body that stops) and /media/endless (a chunked
// body without end). GET /__hits/<file> counts a file's fetches.
// Usage: node gateway_server.mjs [--host H] [--token-barrier N] [--tls CERT KEY] [--media DIR] [--plan FILE]
// --token-barrier holds token replies until N token requests have come.
// Prints {"port":N} once it listens; GET /__log answers every request seen
// (method, url, raw headers, body); ends when its standard input closes.
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';

const args = process.argv.slice(2);
let host = '127.0.0.1';
let tls = null;
let tokenBarrier = 1;
let mediaDir = null;
let planFile = null;
for (let i = 0; i < args.length; i++) {
  if (args[i] === '--host') host = args[++i];
  else if (args[i] === '--token-barrier') tokenBarrier = Number(args[++i]);
  else if (args[i] === '--media') mediaDir = args[++i];
  else if (args[i] === '--plan') planFile = args[++i];
  else if (args[i] === '--tls') tls = { cert: fs.readFileSync(args[++i]), key: fs.readFileSync(args[++i]) };
}

const log = [];
let origin = '';
const counters = {};
const count = (name) => (counters[name] = (counters[name] ?? 0) + 1);

const json = (body, extra = {}) => ({ status: 200, type: 'application/json', body: JSON.stringify(body), ...extra });
const sse = (lines) => ({ status: 200, type: 'text/event-stream', body: lines.join('\n') + '\n' });
const reply = (id, result) => ({ jsonrpc: '2.0', id, result });

// tools/call of a tool named by a JSON plan (any text after its closing
// brace keeps names apart): {"counts":[n,...]} gives page
// i an "items" array of counts[i] entries (the last count repeats), "more"
// and "cursors" give page i its hasMore and nextCursor (a cursor nested
// under "data" with "nested"), "same" answers every page alike, "fail"
// answers isError from call number "fail" on.
function pagedTool(plan, call) {
  const i = call - 1;
  if (plan.fail && call >= plan.fail) return { isError: true, content: [{ type: 'text', text: 'no' }] };
  const pick = (list) => (list ? list[Math.min(i, list.length - 1)] : undefined);
  const size = pick(plan.counts) ?? 1;
  const page = { items: Array.from({ length: size }, (_, k) => ({ k })) };
  if (!plan.same) page.call = call;
  const more = pick(plan.more);
  if (more !== undefined) page.hasMore = more;
  const cursor = pick(plan.cursors);
  if (cursor !== undefined) {
    if (plan.nested) page.data = { nextCursor: cursor };
    else page.nextCursor = cursor;
  }
  return { structuredContent: page };
}

// What tools/call answers by tool name.
function callTool(name, argsIn) {
  if (name.startsWith('{')) return pagedTool(JSON.parse(name.slice(0, name.lastIndexOf('}') + 1)), count(name));
  switch (name) {
    case 'text_json':
      return { content: [{ type: 'text', text: '{"a":' }, { type: 'image', data: '' }, { type: 'text', text: '1}' }] };
    case 'text_plain':
      return { content: [{ type: 'text', text: 'hello' }] };
    case 'null_structured':
      return { structuredContent: null, content: [{ type: 'text', text: '[1,2]' }] };
    case 'broken':
      return { isError: true, content: [] };
    case 'args':
      return { structuredContent: { args: argsIn } };
    case 'canvas_manage':
      return canvasManage(argsIn);
    // A LibTV-like account: its projects (per team too), who the user is,
    // and the project readers ("broken" fails, "bare" holds no media).
    case 'list_projects':
      return {
        structuredContent: {
          hasMore: false,
          projects: [
            { projectUuid: 'p-' + (argsIn.teamId ?? 'me'), id: 11, name: 'Project ' + (argsIn.teamId ?? 'me'), updateTime: 5, cover: 'http://cdn.test/c.png' },
            { projectUuid: 'shared', name: 'Shared', cover: 'https://cdn.test/s.png' },
          ],
        },
      };
    case 'whoami':
      return { structuredContent: { teamId: '88', user: { id: 5, teams: [{ id: 77, name: 'T' }, { id: '-3' }] } } };
    case 'get_team_detail':
    case 'list_accounts':
      return { isError: true, content: [] };
    case 'read_project':
      if (argsIn.projectId === 'broken') return { isError: true, content: [] };
      return { structuredContent: { nodes: argsIn.projectId === 'bare' ? [] : [{ id: 'n1', type: 'image', data: { prompt: 'p1' }, url: 'https://cdn.test/r/' + argsIn.projectId + '.png' }] } };
    case 'get_project_snapshot':
      if (argsIn.projectId === 'broken') return { isError: true, content: [] };
      return { structuredContent: { section: argsIn.section, media: argsIn.section === 'all' ? [{ url: 'https://cdn.test/all/' + argsIn.projectId + '.mp4' }] : [] } };
    default:
      return { structuredContent: { tool: name, args: argsIn } };
  }
}

// The canvases of a WorkRally-like canvas_manage tool.
function canvasManage(argsIn) {
  if (argsIn.action === 'list')
    return { structuredContent: { canvases: [{ canvas_id: 'w1', name: 'Board one', updated_at: 5 }], page: argsIn.page } };
  return {
    structuredContent: {
      nodes: [{ id: 'n1', type: 'image', data: { prompt: 'a cat', modelName: 'm1' }, url: 'https://cdn.test/w/' + argsIn.canvas_id }],
    },
  };
}

const mcpCases = {
  // The request and its headers in the order sent; the first reply sets a
  // session id, a notification gets 202 and no body.
  echo: (req, msg) => {
    if (!('id' in msg)) return { status: 202, type: 'text/plain', body: '' };
    const extra = msg.method === 'initialize' ? { session: 'sess-1' } : {};
    return json(reply(msg.id, { headers: req.rawHeaders, request: msg }), extra);
  },
  stream: (req, msg) =>
    sse([
      'event: message',
      'data: ' + JSON.stringify({ jsonrpc: '2.0', method: 'notifications/progress', params: {} }),
      'data: ' + JSON.stringify(reply(msg.id + 1, { which: 'other' })),
      'data: {broken',
      'data:' + JSON.stringify(reply(msg.id, { which: 'answer' })) + '\r',
      'data: ' + JSON.stringify(reply(msg.id, { which: 'second' })),
    ]),
  'string-id': (req, msg) => sse(['data: ' + JSON.stringify(reply(String(msg.id), { which: 'string' }))]),
  'other-id': (req, msg) => json(reply(msg.id + 40, { which: 'other id' })),
  batch: (req, msg) => json([reply(msg.id, { which: 'batch' })]),
  'negative-error': (req, msg) => json({ jsonrpc: '2.0', id: msg.id, error: { code: -32602, message: 'bad' } }),
  'string-error': (req, msg) => json({ jsonrpc: '2.0', id: msg.id, error: { code: 'E1', message: 'bad' } }),
  'no-code-error': (req, msg) => json({ jsonrpc: '2.0', id: msg.id, error: { message: 'bad' } }),
  'null-error': (req, msg) => json({ jsonrpc: '2.0', id: msg.id, error: null, result: { fine: true } }),
  'no-result': (req, msg) => json({ jsonrpc: '2.0', id: msg.id }),
  deep: () => ({ status: 200, type: 'application/json', body: '['.repeat(100000) + ']'.repeat(100000) }),
  'deep-stream': () => ({ status: 200, type: 'text/event-stream', body: 'data: ' + '['.repeat(100000) + ']'.repeat(100000) + '\n' }),
  'server-error': () => ({ status: 500, type: 'text/plain', body: 'boom', session: 'sess-500' }),
  // A platform: initialize, tools/list pages (a cursor that repeats, or a
  // new one every time) and tools/call by tool name.
  platform: (req, msg, variant) => {
    if (!('id' in msg)) return { status: 202, type: 'text/plain', body: '' };
    if (msg.method === 'initialize') return json(reply(msg.id, { protocolVersion: '2025-06-18', capabilities: {} }), { session: 'plat-1' });
    if (msg.method === 'tools/list') {
      const n = count('tools/list');
      const page = { tools: [{ name: 'tool_' + n, inputSchema: { type: 'object' } }, { name: 'again', inputSchema: { n } }, { name: 7 }] };
      if (variant === 'repeat') page.nextCursor = 'same';
      else if (variant === 'fresh') page.nextCursor = 'c' + n;
      return json(reply(msg.id, page));
    }
    if (msg.method === 'tools/call') return json(reply(msg.id, callTool(msg.params.name, msg.params.arguments)));
    return json({ jsonrpc: '2.0', id: msg.id, error: { code: -32601, message: 'unknown' } });
  },
  // A platform whose canvases and media come from the plan: each item is
  // {id, type, name, prompt, model, source, media (a file under /media) or
  // url}.
  sync: (req, msg) => {
    if (!('id' in msg)) return { status: 202, type: 'text/plain', body: '' };
    if (msg.method === 'initialize') return json(reply(msg.id, { protocolVersion: '2025-06-18', capabilities: {} }), { session: 'sync-1' });
    if (msg.method === 'tools/list') {
      const schema = { type: 'object', properties: { action: { type: 'string', enum: ['list', 'get'] }, canvas_id: { type: 'string' } } };
      return json(reply(msg.id, { tools: [{ name: 'canvas_manage', inputSchema: schema }] }));
    }
    if (msg.method !== 'tools/call') return json({ jsonrpc: '2.0', id: msg.id, error: { code: -32601, message: 'unknown' } });
    const a = msg.params.arguments ?? {};
    const plan = planFile ? JSON.parse(fs.readFileSync(planFile, 'utf8')) : { canvases: [] };
    if (a.action === 'list')
      return json(reply(msg.id, { structuredContent: { canvases: plan.canvases.map((c) => ({ canvas_id: c.id, name: c.name, updated_at: c.upd ?? 1 })) } }));
    const canvas = plan.canvases.find((c) => c.id === a.canvas_id);
    if (!canvas || canvas.broken) return json(reply(msg.id, { isError: true, content: [{ type: 'text', text: 'no canvas' }] }));
    const nodes = canvas.items.map((it) => ({
      id: it.id,
      type: it.type,
      data: { prompt: it.prompt ?? '', modelName: it.model ?? '', name: it.name ?? '', source: it.source ?? '' },
      url: it.url ?? origin + '/media/' + it.media,
    }));
    return json(reply(msg.id, { structuredContent: { nodes } }));
  },
  // WorkRally's endpoint: JSON only, like the SDK with event streams off.
  workrally: (req, msg) => {
    if (req.headers.accept !== 'application/json') return { status: 406, type: 'text/plain', body: 'accept' };
    if (msg.method === 'tools/call' && msg.params.name === 'canvas_manage') return json(reply(msg.id, canvasManage(msg.params.arguments)));
    return json(reply(msg.id, {}));
  },
};

// NeoWoW's REST interface: a key check, the folder listing (a top level of
// exactly 100 entries then an empty page, a folder listed twice) and one
// canvas. Other cases change the envelope.
function neowow(caseName, url, req) {
  if (req.headers['api-key'] !== 'nk') return json({ success: false, code: 401, errCode: 401 });
  if (caseName === 'soft') return json({ success: false, code: 0, data: { soft: true } });
  if (caseName === 'string-code') return json({ success: false, code: '0', errCode: 'E9' });
  if (caseName === 'number-code') return json({ success: false, code: 7, errCode: 42 });
  if (caseName === 'not-list' && url.pathname.endsWith('/list/v3')) return json({ success: true, data: { rows: [] } });
  if (url.pathname === '/user/profile') return json({ success: true, data: { name: 'me' } });
  if (url.pathname === '/agent/story-canvas/session/list/v3') {
    const folder = url.searchParams.get('folderId');
    const page = Number(url.searchParams.get('pageNum'));
    if (folder === null) {
      if (page > 1) return json({ code: 0, data: [] });
      const items = [
        { itemType: 0, folderId: 'f/1' },
        { itemType: 0, folderId: 'f/1' },
        { itemType: 0, folderId: '' },
        { itemType: 0 },
      ];
      for (let k = items.length; k < 100; k++) items.push({ itemType: 1, sessionId: 's' + k, name: 'Canvas ' + k, updateTime: k });
      return json({ success: true, data: items });
    }
    return json({ success: true, data: [{ sessionId: 'inner', title: 'Inner', updateTime: '1700', updated_at: 9 }, { sessionId: 's4', name: 'dup' }] });
  }
  if (caseName === 'big' && url.pathname.startsWith('/agent/story-canvas/session/')) return bigCanvas();
  if (url.pathname.startsWith('/agent/story-canvas/session/'))
    return json({
      success: true,
      data: { id: decodeURIComponent(url.pathname.split('/').pop()), nodes: [{ id: 'n', type: 'video', data: { prompt: 'p' }, url: 'https://cdn.test/v' }] },
    });
  return { status: 404, type: 'text/plain', body: '' };
}

// A canvas of 20,000 nodes, about 5 MB, for the benchmark.
let big = null;
function bigCanvas() {
  if (!big) {
    const prompt = 'a quiet harbour at dawn, soft light on the water, gulls over the masts, '.repeat(2);
    const nodes = Array.from({ length: 20000 }, (_, k) => ({
      id: 'node-' + k,
      type: k % 3 === 0 ? 'video' : 'image',
      data: { prompt: prompt + k, modelName: 'model-' + (k % 7), name: 'Shot ' + k },
      url: `https://cdn.example.test/media/${k}.${k % 3 === 0 ? 'mp4' : 'png'}?sig=${k}`,
    }));
    big = json({ success: true, data: { id: 'big', nodes } });
  }
  return big;
}

// Token replies wait until `tokenBarrier` token requests have come, so
// that concurrent refreshes all start from the same stored tokens.
const heldTokens = [];
function tokenRequest(res, body) {
  const form = Object.fromEntries(new URLSearchParams(body));
  const n = count('token');
  heldTokens.push(() => {
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify({ access_token: 'access-' + n, refresh_token: 'refresh-' + n, expires_in: 3600, token_type: 'bearer', seen: form }));
  });
  if (heldTokens.length >= tokenBarrier) heldTokens.splice(0).forEach((send) => send());
}

// The media files of the synced platform and their awkward neighbours.
function media(req, res, name) {
  count('media:' + name);
  if (name === 'redirect') {
    res.writeHead(302, { Location: 'http://127.0.0.1:' + server.address().port + '/media/a.png' });
    return res.end();
  }
  // sized-<N>.<ext> declares N bytes without sending them; forbidden-* is 403.
  if (name.startsWith('sized-')) {
    res.writeHead(200, { 'Content-Type': 'video/mp4', 'Content-Length': String(parseInt(name.slice(6), 10)) });
    return res.end();
  }
  if (name.startsWith('forbidden')) return send(res, { status: 403, type: 'text/plain', body: '' });
  if (name === 'stall') {
    res.writeHead(200, { 'Content-Type': 'image/png', 'Content-Length': '1000000' });
    res.write(Buffer.alloc(1000));
    return;
  }
  if (name === 'endless') {
    res.writeHead(200, { 'Content-Type': 'video/mp4' });
    const chunk = Buffer.alloc(65536, 7);
    const timer = setInterval(() => res.write(chunk), 1);
    res.on('close', () => clearInterval(timer));
    return;
  }
  const file = mediaDir && !name.includes('/') && !name.startsWith('.') ? mediaDir + '/' + name : null;
  if (!file || !fs.existsSync(file)) return send(res, { status: 404, type: 'text/plain', body: '' });
  const bytes = fs.readFileSync(file);
  res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': String(bytes.length) });
  if (req.method === 'HEAD') return res.end();
  res.end(bytes);
}

function handle(req, res, body) {
  const url = new URL(req.url, origin);
  if (url.pathname.startsWith('/__hits/')) return send(res, json({ hits: counters['media:' + url.pathname.slice(8)] ?? 0 }));
  if (url.pathname === '/__log') {
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify(log));
    return;
  }
  log.push({ method: req.method, url: req.url, headers: req.rawHeaders, body });
  if (url.pathname === '/.well-known/oauth-authorization-server')
    return send(res, json({ authorization_endpoint: origin + '/authorize', token_endpoint: origin + '/token', registration_endpoint: origin + '/register' }));
  if (url.pathname === '/.well-known/oauth-protected-resource') return send(res, json({ resource: 'urn:tovi:test-resource' }));
  if (url.pathname === '/token') return tokenRequest(res, body);
  const parts = url.pathname.split('/');
  if (parts[1] === 'media') return media(req, res, decodeURIComponent(parts.slice(2).join('/')));
  if (parts[1] === 'nw') {
    url.pathname = '/' + parts.slice(3).join('/');
    return send(res, neowow(parts[2], url, req));
  }
  if (parts[1] === 'mcp' && mcpCases[parts[2]]) {
    let msg = {};
    try {
      msg = JSON.parse(body);
    } catch {}
    return send(res, mcpCases[parts[2]](req, msg, parts[3]));
  }
  send(res, { status: 404, type: 'text/plain', body: '' });
}

function send(res, answer) {
  const headers = { 'Content-Type': answer.type };
  if (answer.session) headers['Mcp-Session-Id'] = answer.session;
  res.writeHead(answer.status, headers);
  res.end(answer.body);
}

const onRequest = (req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => handle(req, res, Buffer.concat(chunks).toString('utf8')));
};
const server = tls ? https.createServer(tls, onRequest) : http.createServer(onRequest);
server.listen(0, host, () => {
  origin = (tls ? 'https://' : 'http://') + host + ':' + server.address().port;
  process.stdout.write(JSON.stringify({ port: server.address().port }) + '\n');
});
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
