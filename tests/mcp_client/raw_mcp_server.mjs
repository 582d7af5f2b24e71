// A bare HTTP endpoint for the prompt service client's transport cases:
// each path answers every POST in one fixed way, built from the request's
// own id where that matters. Usage: node raw_mcp_server.mjs
// Prints {"port":N} once it listens; ends when its standard input closes.
import http from 'node:http';

const sse = (lines) => ({ status: 200, type: 'text/event-stream', body: lines.join('\n') + '\n' });
const message = (id, result) => JSON.stringify({ jsonrpc: '2.0', id, result });

const scenarios = {
  // The request, as received, with its headers in the order sent.
  '/echo': (req, request) => ({
    status: 200,
    type: 'application/json',
    body: message(request.id ?? null, { headers: req.rawHeaders, request }),
  }),
  // A server notification and an answer to another request come first.
  '/stream': (req, request) =>
    sse([
      'event: message',
      'data: ' + JSON.stringify({ jsonrpc: '2.0', method: 'notifications/progress', params: {} }),
      'data: ' + message(request.id + 1, { which: 'other' }),
      'Data: ' + message(request.id, { which: 'upper-case field' }),
      'data: not json',
      'data:' + message(request.id, { which: 'answer' }),
      'data: ' + message(request.id, { which: 'second answer' }),
    ]),
  '/stream-crlf': (req, request) => ({
    status: 200,
    type: 'text/event-stream',
    body: 'id: 1\r\ndata: ' + message(request.id, { which: 'answer' }) + '\r\n\r\n',
  }),
  '/stream-none': (req, request) => sse(['data: ' + message(request.id + 1, {})]),
  '/other-id': () => ({ status: 200, type: 'application/json', body: message(999, { which: 'plain' }) }),
  '/no-result': (req, request) => ({ status: 200, type: 'application/json', body: JSON.stringify({ jsonrpc: '2.0', id: request.id }) }),
  '/empty': () => ({ status: 202, type: 'text/plain', body: '' }),
  '/garbage': () => ({ status: 200, type: 'text/plain', body: '<html>oops</html>' }),
  '/forbidden-session': () => ({ status: 403, type: 'text/plain', body: 'no', session: 's-403' }),
  '/unauthorized': () => ({ status: 401, type: 'text/plain', body: '' }),
  '/server-error': () => ({ status: 500, type: 'text/plain', body: 'boom', session: 's-500' }),
  '/error-32601': (req, request) => rpcError(request, -32601, 'Method missing'),
  '/error-not-found': (req, request) => rpcError(request, -32000, 'Prompt NOT FOUND here'),
  '/error-other': (req, request) => rpcError(request, -32602, 'bad params'),
  '/error-no-code': (req, request) => rpcError(request, undefined, 'odd'),
  '/error-fraction': (req, request) => rpcError(request, 1.5, 'odd'),
};

function rpcError(request, code, text) {
  const error = { message: text };
  if (code !== undefined) error.code = code;
  return { status: 200, type: 'application/json', body: JSON.stringify({ jsonrpc: '2.0', id: request.id, error }) };
}

const server = http.createServer((req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    let request = {};
    try {
      request = JSON.parse(Buffer.concat(chunks).toString('utf8'));
    } catch {}
    const scenario = scenarios[req.url];
    if (!scenario) {
      res.writeHead(404);
      res.end();
      return;
    }
    const reply = scenario(req, request);
    const headers = { 'Content-Type': reply.type };
    if (reply.session) headers['Mcp-Session-Id'] = reply.session;
    res.writeHead(reply.status, headers);
    res.end(reply.body);
  });
});
server.listen(0, '127.0.0.1', () => process.stdout.write(JSON.stringify({ port: server.address().port }) + '\n'));
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
