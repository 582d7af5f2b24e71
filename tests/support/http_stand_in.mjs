// A stand-in web service for tests of outbound requests: chosen statuses,
// interim replies, MCP session headers, redirect chains, bodies that look
// like curl's own markers, and routes a test writes into a JSON file
// (a route with "stall" never answers), and the authorize step of an
// identity service that approves at once.
// Usage: node http_stand_in.mjs [--host H] [--routes FILE] [--tls CERT KEY]
// Prints {"port":N} on its first line once it listens; every request path is
// kept for GET /__log, and every request body with its path for GET /__bodies.
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';

const args = process.argv.slice(2);
let host = '127.0.0.1';
let routesFile = null;
let tls = null;
for (let i = 0; i < args.length; i++) {
  if (args[i] === '--host') host = args[++i];
  else if (args[i] === '--routes') routesFile = args[++i];
  else if (args[i] === '--tls') tls = { cert: fs.readFileSync(args[++i]), key: fs.readFileSync(args[++i]) };
}
const log = [];
const bodies = [];
let origin = '';
let codes = 0;

function nested(depth) {
  return '['.repeat(depth) + ']'.repeat(depth);
}

function handle(req, res, body) {
  const path = req.url;
  if (path === '/__log') {
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify(log));
    return;
  }
  if (path === '/__bodies') {
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify(bodies));
    return;
  }
  log.push(path);
  if (body) bodies.push({ path, body });
  const routes = routesFile ? JSON.parse(fs.readFileSync(routesFile, 'utf8')) : {};
  if (routes[path]) {
    const route = routes[path];
    // A reply that never comes: the client has to give up on its own.
    if (route.stall) return;
    const text = route.json !== undefined ? JSON.stringify(route.json) : (route.body ?? '');
    res.writeHead(route.status ?? 200, { 'Content-Type': 'application/json', ...(route.headers ?? {}) });
    res.end(text.replaceAll('{origin}', origin));
    return;
  }
  let m;
  if ((m = path.match(/^\/status\/(\d+)$/))) {
    res.writeHead(Number(m[1]), { 'Content-Type': 'text/plain' });
    res.end(`body of ${m[1]}`);
  } else if (path === '/interim') {
    res.writeContinue();
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end('{}');
  } else if (path === '/session') {
    // Node keeps the names' letter case as written here.
    res.setHeader('X-Mcp-Session-Id', 'not-this-one');
    res.setHeader('Mcp-Session-ID', ' \tsess-42  ');
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end('{}');
  } else if (path === '/marker') {
    res.writeHead(200, { 'Content-Type': 'text/plain' });
    res.end('before\n__TOVI_STATUS__:500\nmiddle\n__TOVI_HEADER_BYTES__:3\nafter');
  } else if (path === '/http-body') {
    res.writeHead(200, { 'Content-Type': 'text/plain' });
    res.end('HTTP/1.1 200 OK\r\n\r\nnot a header block');
  } else if (path === '/empty') {
    res.writeHead(200, { 'Content-Type': 'text/plain' });
    res.end();
  } else if ((m = path.match(/^\/deep\/(\d+)$/))) {
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end(nested(Number(m[1])));
  } else if ((m = path.match(/^\/redirect\/(\d+)$/))) {
    const left = Number(m[1]);
    if (left === 0) {
      res.writeHead(200, { 'Content-Type': 'text/plain' });
      res.end('arrived');
    } else {
      res.writeHead(302, { Location: `/redirect/${left - 1}` });
      res.end();
    }
  } else if (path.startsWith('/oidc/auth?')) {
    // The user approved at once: back to the client's callback with a new
    // code, its state and our issuer.
    const asked = new URL(path, origin).searchParams;
    const back = new URL(asked.get('redirect_uri'));
    back.searchParams.set('code', `code-${++codes}`);
    back.searchParams.set('state', asked.get('state'));
    back.searchParams.set('iss', `${origin}/oidc`);
    res.writeHead(302, { Location: back.toString() });
    res.end();
  } else if ((m = path.match(/^\/to\/(.+)$/))) {
    res.writeHead(302, { Location: decodeURIComponent(m[1]) });
    res.end();
  } else if (path.startsWith('/echo')) {
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify({ method: req.method, url: req.url, headers: req.rawHeaders, body }));
  } else if (path === '/latin1') {
    res.writeHead(200, { 'Content-Type': 'text/plain' });
    res.end(Buffer.from([0x61, 0xff, 0x62]));
  } else {
    res.writeHead(404, { 'Content-Type': 'text/plain' });
    res.end('no such route');
  }
}

function listener(req, res) {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => handle(req, res, Buffer.concat(chunks).toString('utf8')));
}

const server = tls ? https.createServer(tls, listener) : http.createServer(listener);
server.listen(0, host, () => {
  const port = server.address().port;
  origin = `${tls ? 'https' : 'http'}://${host}:${port}`;
  process.stdout.write(JSON.stringify({ port }) + '\n');
});
// The test ends the server by closing our standard input or by a signal.
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
