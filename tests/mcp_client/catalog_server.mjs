// A prompt service for the catalogue sync tests, built on the official MCP
// TypeScript SDK over streamable HTTP: prompts (paged, with and without
// required arguments, one labelled as AIGC output), category, listing and
// detail tools with page, offset and cursor schemas, tools that must never
// be called, and text, markdown, JSON and image resources.
// Usage: node catalog_server.mjs [--json] [--deny METHOD:STATUS]
//        [--hold TOOL:FOLDER] [--bulk PROMPTS:REFS]
// --json answers with JSON bodies instead of event streams; --deny refuses
// one JSON-RPC method with an HTTP status; --hold makes the first call of a
// tool write FOLDER/held and wait for FOLDER/release; --bulk serves only a
// paged listing tool of PROMPTS prompts and REFS entries known by id.
// Prints {"port":N} once it listens; GET /__stats answers the calls made.
import { randomUUID } from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';

import { Server } from '@modelcontextprotocol/sdk/server/index.js';
import { StreamableHTTPServerTransport } from '@modelcontextprotocol/sdk/server/streamableHttp.js';
import {
  CallToolRequestSchema,
  GetPromptRequestSchema,
  ListPromptsRequestSchema,
  ListResourcesRequestSchema,
  ListToolsRequestSchema,
  ReadResourceRequestSchema,
} from '@modelcontextprotocol/sdk/types.js';

const args = process.argv.slice(2);
let jsonReplies = false;
let deny = null;
let hold = null;
let bulk = null;
for (let i = 0; i < args.length; i++) {
  if (args[i] === '--json') jsonReplies = true;
  else if (args[i] === '--deny') {
    const [method, status] = args[++i].split(':');
    deny = { method, status: Number(status) };
  } else if (args[i] === '--hold') {
    const at = args[++i].indexOf(':');
    hold = { tool: args[i].slice(0, at), folder: args[i].slice(at + 1) };
  } else if (args[i] === '--bulk') {
    const [prompts, refs] = args[++i].split(':').map(Number);
    bulk = { prompts, refs };
  }
}

const calls = [];
const AIGC = '{"AIGC":{"Label":"1","ContentProducer":"001191","ProduceID":"abc"}}';
const text = (value) => ({ content: [{ type: 'text', text: typeof value === 'string' ? value : JSON.stringify(value) }] });

const prompts = [
  [
    { name: 'neon_street', title: '霓虹街头', text: '霓虹雨夜的街头，湿润地面反射灯光', category: '光影与氛围', model: 'MJ v6', thumbnail: 'https://cdn.example.test/neon.png' },
    { name: 'watercolor', title: '水彩肖像', arguments: [{ name: 'subject', required: true }, { name: 'palette', required: false }] },
    { name: 'labelled', title: '标注提示', text: AIGC, arguments: [] },
  ],
  [{ name: 'film_look', title: '胶片质感', template: '柯达 Portra 400 胶片色彩，细腻颗粒与柔和高光', parentCategory: '影视与艺术风格', category: '胶片' }],
];

const tools = [
  [
    { name: 'list_categories', description: 'List all categories', inputSchema: { type: 'object', properties: {} } },
    {
      name: 'search_prompts',
      description: 'Search the prompt catalogue',
      inputSchema: {
        type: 'object',
        properties: {
          page: { type: 'integer', minimum: 1 },
          limit: { type: 'integer', maximum: 50 },
          language: { type: 'string', enum: ['en', 'zh-CN'] },
        },
      },
    },
    { name: 'generate_image', description: 'Generate an image from a prompt', inputSchema: { type: 'object', properties: { prompt: { type: 'string' } } } },
    { name: 'list_prompt_drafts', description: 'Prompt drafts', inputSchema: { type: 'object', properties: {} }, annotations: { readOnlyHint: false } },
  ],
  [
    { name: 'browse_styles', description: 'Browse styles', inputSchema: { type: 'object', properties: { offset: { type: 'integer' }, size: { type: 'integer', maximum: 5 } } } },
    { name: 'list_films', description: 'Film stocks', inputSchema: { type: 'object', properties: { cursor: { type: 'string' } } } },
    { name: 'list_presets', description: 'Presets by category', inputSchema: { type: 'object', properties: { category: { type: 'string' } } } },
    { name: 'get_prompt', description: 'One prompt by id', inputSchema: { type: 'object', properties: { id: { type: 'string' } }, required: ['id'] } },
    { name: 'fetch_catalog_dump', description: 'Prompt catalogue', inputSchema: { type: 'object', properties: {} }, annotations: { destructiveHint: true } },
  ],
];

const details = {
  7: '赛博朋克城市夜景，霓虹招牌与飞行汽车',
  8: '---\nname: storyboard\ndescription: 分镜\n---\n按镜头拆解故事',
  9: '短短五个字',
};

function bulkTool(name, request) {
  const page = request.page ?? 1;
  const limit = request.limit ?? 100;
  if (name === 'list_prompts') {
    const items = [];
    for (let i = (page - 1) * limit; i < Math.min(page * limit, bulk.prompts); i++)
      items.push({ id: `p${i}`, title: `批量提示 ${i}`, prompt: `第 ${i} 条批量提示词的完整文本` });
    return { structuredContent: { items }, hasMore: page * limit < bulk.prompts, ...text('ok') };
  }
  if (name === 'list_materials') {
    const items = [];
    for (let i = (page - 1) * limit; i < Math.min(page * limit, bulk.refs); i++) items.push({ material_id: i, title: `待补全 ${i}` });
    return { structuredContent: { items }, hasMore: page * limit < bulk.refs, ...text('ok') };
  }
  if (name === 'get_material') return text(`编号 ${request.material_id} 的素材提示词全文`);
  return { isError: true, ...text('unknown tool') };
}

const bulkTools = [
  { name: 'list_prompts', inputSchema: { type: 'object', properties: { page: { type: 'integer' }, limit: { type: 'integer', maximum: 200 } } } },
  { name: 'list_materials', inputSchema: { type: 'object', properties: { page: { type: 'integer' }, limit: { type: 'integer', maximum: 200 } } } },
  { name: 'get_material', inputSchema: { type: 'object', properties: { material_id: { type: 'string' } } } },
];

async function callTool(name, request) {
  if (hold && hold.tool === name && !fs.existsSync(path.join(hold.folder, 'held'))) {
    fs.writeFileSync(path.join(hold.folder, 'held'), '');
    while (!fs.existsSync(path.join(hold.folder, 'release'))) await new Promise((r) => setTimeout(r, 20));
  }
  if (bulk) return bulkTool(name, request);
  switch (name) {
    case 'list_categories':
      return text({ categories: [{ name: '胶片', children: [{ name: '黑白胶片' }] }, '角色与表演 · 12'] });
    case 'search_prompts': {
      const page = request.page;
      const items = [1, 2].map((n) => ({ title: `搜索结果 ${page}-${n}`, prompt: `第 ${page} 页的第 ${n} 条搜索提示词`, category: '摄影技法' }));
      return { structuredContent: { items }, hasMore: page < 3, ...text(`page ${page}`) };
    }
    case 'browse_styles': {
      const list = request.offset === 0
        ? [{ material_id: 7, title: '赛博夜景', category: '视觉·未来与网络美学' }, { material_id: 8, title: '分镜 Skill', type: 'skill' }]
        : request.offset === 10 ? [{ material_id: 9, title: '五字条目' }] : [];
      return text({ data: { list } });
    }
    case 'list_films':
      return request.cursor === undefined
        ? { structuredContent: { films: [{ title: 'Portra 160', prompt: '柯达 Portra 160 低饱和肤色' }] }, nextCursor: 'c1', ...text('') }
        : { structuredContent: { films: [{ title: 'Ektar 100', prompt: '柯达 Ektar 100 高饱和风景' }] }, nextCursor: 'c1', ...text('') };
    case 'list_presets':
      return ['胶片', '影视与艺术风格'].includes(request.category)
        ? text({ items: [{ title: `预设·${request.category}`, prompt: `${request.category}方向的预设提示词` }] })
        : text({ items: [] });
    case 'get_prompt':
      return details[request.id] ? text(details[request.id]) : { isError: true, ...text('no such prompt') };
    default:
      return { isError: true, ...text('refused') };
  }
}

const resources = [
  { uri: 'res://guide', name: '写作指南', mimeType: 'text/plain' },
  { uri: 'res://skills/storyboard', name: '分镜技能', mimeType: 'text/markdown' },
  { uri: 'res://cover.png', name: 'cover', mimeType: 'Image/PNG' },
  { uri: 'res://pack.json', name: 'pack', mimeType: 'application/json' },
  { uri: 'res://short', name: '短文', mimeType: 'text/plain' },
];
const resourceTexts = {
  'res://guide': '写一段提示词时，先写主体，再写光线与镜头。',
  'res://skills/storyboard': '按镜头拆解故事：每个镜头写清景别、运动与时长。',
  'res://cover.png': 'not text',
  'res://pack.json': JSON.stringify({ prompts: [{ title: '资源里的提示', prompt: '资源 JSON 中的完整提示词文本', category: '文本' }] }),
  'res://short': '十一个字符的短文本啊呀',
};

function makeServer() {
  const server = new Server({ name: 'catalog', version: '1.0.0' }, { capabilities: { prompts: {}, tools: {}, resources: {} } });
  const record = (method, detail = {}) => calls.push({ method, ...detail });
  server.setRequestHandler(ListPromptsRequestSchema, async (request) => {
    record('prompts/list', { cursor: request.params?.cursor });
    if (bulk) return { prompts: [] };
    return request.params?.cursor ? { prompts: prompts[1], nextCursor: 'p2' } : { prompts: prompts[0], nextCursor: 'p2' };
  });
  server.setRequestHandler(GetPromptRequestSchema, async (request) => {
    const { name, arguments: given = {} } = request.params;
    record('prompts/get', { name, arguments: given });
    if (name === 'watercolor')
      return { messages: [{ role: 'user', content: { type: 'text', text: `为${given.subject}绘制水彩肖像（参数：${Object.keys(given).join(',')}）` } }] };
    return { messages: [{ role: 'user', content: { type: 'text', text: '极简主义产品摄影，白色背景与柔和阴影' } }] };
  });
  server.setRequestHandler(ListToolsRequestSchema, async (request) => {
    record('tools/list', { cursor: request.params?.cursor });
    if (bulk) return { tools: bulkTools };
    return request.params?.cursor === 't2' ? { tools: tools[1] } : { tools: tools[0], nextCursor: 't2' };
  });
  server.setRequestHandler(CallToolRequestSchema, async (request) => {
    const { name, arguments: given = {} } = request.params;
    record('tools/call', { name, arguments: given });
    return callTool(name, given);
  });
  server.setRequestHandler(ListResourcesRequestSchema, async () => {
    record('resources/list');
    return { resources: bulk ? [] : resources };
  });
  server.setRequestHandler(ReadResourceRequestSchema, async (request) => {
    const { uri } = request.params;
    record('resources/read', { uri });
    return { contents: [{ uri, mimeType: 'text/plain', text: resourceTexts[uri] ?? '' }] };
  });
  return server;
}

const sessions = new Map();

async function handle(req, res, body) {
  if (req.method === 'GET' && req.url === '/__stats') {
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify({ calls }));
    return;
  }
  let parsed;
  try {
    parsed = JSON.parse(body);
  } catch {
    res.writeHead(400);
    res.end();
    return;
  }
  if (deny && parsed.method === deny.method) {
    res.writeHead(deny.status, { 'Content-Type': 'text/plain' });
    res.end('refused');
    return;
  }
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
  await transport.handleRequest(req, res, parsed);
}

const httpServer = http.createServer((req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => handle(req, res, Buffer.concat(chunks).toString('utf8')).catch((error) => {
    res.writeHead(500);
    res.end(String(error));
  }));
});
httpServer.listen(0, '127.0.0.1', () => process.stdout.write(JSON.stringify({ port: httpServer.address().port }) + '\n'));
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
