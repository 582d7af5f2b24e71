// A stand-in for the public prompt site: serves the files of a folder the
// test wrote, with optional redirects and one held reply, and keeps every
// request path for GET /__log and every Referer for GET /__referers.
// Usage: node site_stand_in.mjs --host H --root DIR [--tls CERT KEY]
// DIR/__redirects.json maps a path to its Location (302). DIR/__hold.json,
// [{"path": P, "nth": N}, ...], holds the N-th request of each P until
// GET /__release; GET /__held answers how many are held. A test so stops
// two runs in the middle of their downloads at once.
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import path from 'node:path';

const args = process.argv.slice(2);
let host = '127.0.0.1';
let root = '.';
let tls = null;
for (let i = 0; i < args.length; i++) {
  if (args[i] === '--host') host = args[++i];
  else if (args[i] === '--root') root = args[++i];
  else if (args[i] === '--tls') tls = { cert: fs.readFileSync(args[++i]), key: fs.readFileSync(args[++i]) };
}
const log = [];
const referers = [];
const seen = new Map();
let held = [];

function readJson(name) {
  try {
    return JSON.parse(fs.readFileSync(path.join(root, name), 'utf8'));
  } catch {
    return null;
  }
}

function serve(res, urlPath) {
  const redirects = readJson('__redirects.json') ?? {};
  if (redirects[urlPath]) {
    res.writeHead(302, { Location: redirects[urlPath] });
    res.end();
    return;
  }
  const file = path.join(root, decodeURIComponent(urlPath.split('?')[0]));
  if (!file.startsWith(path.resolve(root)) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
    res.writeHead(404, { 'Content-Type': 'text/plain' });
    res.end('not found');
    return;
  }
  const type = file.endsWith('.html') ? 'text/html' : file.endsWith('.js') ? 'text/javascript' : 'application/json';
  res.writeHead(200, { 'Content-Type': type });
  res.end(fs.readFileSync(file));
}

function listener(req, res) {
  const urlPath = req.url;
  if (urlPath === '/__log') {
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify(log));
    return;
  }
  if (urlPath === '/__referers') {
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify(referers));
    return;
  }
  if (urlPath === '/__held') {
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify(held.length));
    return;
  }
  if (urlPath === '/__release') {
    for (const release of held) release();
    held = [];
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end('true');
    return;
  }
  log.push(urlPath);
  referers.push(req.headers.referer ?? '');
  const count = (seen.get(urlPath) ?? 0) + 1;
  seen.set(urlPath, count);
  const holds = readJson('__hold.json') ?? [];
  if (holds.some((h) => h.path === urlPath && h.nth === count)) {
    held.push(() => serve(res, urlPath));
    return;
  }
  serve(res, urlPath);
}

root = path.resolve(root);
const server = tls ? https.createServer(tls, listener) : http.createServer(listener);
server.listen(0, host, () => {
  process.stdout.write(JSON.stringify({ port: server.address().port }) + '\n');
});
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
