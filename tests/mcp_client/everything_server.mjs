// The MCP reference server "everything" from npm, served over streamable
// HTTP on a free port of this machine as it comes (its PORT variable).
// Prints {"port":N} once it accepts connections; ends when its standard
// input closes.
import net from 'node:net';

const port = await new Promise((resolve) => {
  const probe = net.createServer();
  probe.listen(0, '127.0.0.1', () => {
    const { port } = probe.address();
    probe.close(() => resolve(port));
  });
});
process.env.PORT = String(port);
// Its request log stays quiet: standard output is for the port.
console.log = () => {};
await import('@modelcontextprotocol/server-everything/dist/transports/streamableHttp.js');

const accepts = () =>
  new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1', () => {
      socket.end();
      resolve(true);
    });
    socket.on('error', () => resolve(false));
  });
while (!(await accepts())) await new Promise((r) => setTimeout(r, 50));
process.stdout.write(JSON.stringify({ port }) + '\n');
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
