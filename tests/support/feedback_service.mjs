// A stand-in error-reporting service for the feedback sender's tests: it
// takes envelopes (POST /api/<project>/envelope/) and diagnostics archives
// (PUT /api/tovidesign/v1/diagnostics/<project>/<id>) over HTTPS, records
// every request with the command lines of the curl processes alive at that
// moment, and answers from a script file the test rewrites between passes:
//   {"event": ANSWER, "archive": ANSWER}
// ANSWER: {"status": N, "headers": {...}, "id": "same" | "dashes" | "other",
//          "receipt": "good" | "wrong-sha", "json": VALUE, "bytes": N, "stall": true}
// Without an answer for the mode the request is accepted with the right id
// or receipt.
// Usage: node feedback_service.mjs --host H --tls CERT KEY --script FILE --log FILE
// Prints {"port":N} once it listens.
import crypto from 'node:crypto';
import fs from 'node:fs';
import https from 'node:https';

const args = process.argv.slice(2);
let host = '127.0.0.1';
let tls = null;
let scriptFile = null;
let logFile = null;
for (let i = 0; i < args.length; i++) {
  if (args[i] === '--host') host = args[++i];
  else if (args[i] === '--tls') tls = { cert: fs.readFileSync(args[++i]), key: fs.readFileSync(args[++i]) };
  else if (args[i] === '--script') scriptFile = args[++i];
  else if (args[i] === '--log') logFile = args[++i];
}

function script() {
  try {
    return JSON.parse(fs.readFileSync(scriptFile, 'utf8'));
  } catch {
    return {};
  }
}

function curlCommandLines() {
  const lines = [];
  for (const pid of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(pid)) continue;
    try {
      if (fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim() !== 'curl') continue;
      lines.push(fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0').filter((a) => a !== ''));
    } catch {
      // the process ended meanwhile
    }
  }
  return lines;
}

function dashed(id) {
  const u = id.toUpperCase();
  return `${u.slice(0, 8)}-${u.slice(8, 12)}-${u.slice(12, 16)}-${u.slice(16, 20)}-${u.slice(20)}`;
}

function answerBody(mode, answer, reportId, body) {
  if (answer.bytes !== undefined) return 'x'.repeat(answer.bytes);
  if (answer.json !== undefined) return JSON.stringify(answer.json);
  if (mode === 'event') {
    const id = answer.id === 'dashes' ? dashed(reportId) : answer.id === 'other' ? 'f'.repeat(32) : reportId;
    return JSON.stringify({ id });
  }
  const sha = crypto.createHash('sha256').update(answer.receipt === 'wrong-sha' ? 'other' : body).digest('hex');
  return JSON.stringify({ event_id: reportId, diagnostics: 'stored', sha256: sha, size: body.length });
}

function handle(req, res, body) {
  let mode = null;
  let reportId = '';
  let m;
  if (req.method === 'POST' && /^\/api\/\d+\/envelope\/$/.test(req.url)) {
    mode = 'event';
    const header = body.toString('utf8').split('\n')[0];
    try {
      reportId = JSON.parse(header).event_id ?? '';
    } catch {
      reportId = '';
    }
  } else if (req.method === 'PUT' && (m = req.url.match(/^\/api\/tovidesign\/v1\/diagnostics\/\d+\/([0-9a-f]+)$/))) {
    mode = 'archive';
    reportId = m[1];
  }
  const record = {
    method: req.method, url: req.url, mode, headers: req.headers,
    body: body.toString('base64'), curl: curlCommandLines(),
  };
  fs.appendFileSync(logFile, JSON.stringify(record) + '\n');
  if (!mode) {
    res.writeHead(404, { 'Content-Type': 'application/json' });
    res.end('{"error":"not_found"}');
    return;
  }
  const answer = script()[mode] ?? {};
  // An answer that never comes: curl has to give up on its own.
  if (answer.stall) return;
  res.writeHead(answer.status ?? 200, { 'Content-Type': 'application/json', ...(answer.headers ?? {}) });
  res.end(answerBody(mode, answer, reportId, body));
}

const server = https.createServer(tls, (req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => handle(req, res, Buffer.concat(chunks)));
});
server.listen(0, host, () => {
  process.stdout.write(JSON.stringify({ port: server.address().port }) + '\n');
});
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
