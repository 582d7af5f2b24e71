// Drives tovi-core's MCP server with the official MCP TypeScript SDK, the
// way coding assistants do: over standard input and output (`--mcp`) and
// over HTTP at /mcp of a running service with its token. Run by ctest under
// tests/core/runtime/with_keyring.sh:
//   node mcp_sdk_test.mjs <path of tovi-core>
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";

import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const core = process.argv[2];
assert.ok(core && fs.existsSync(core), "usage: node mcp_sdk_test.mjs <tovi-core>");

const scratch = fs.mkdtempSync(path.join(os.tmpdir(), "tovi-mcp-sdk-"));
const data = path.join(scratch, "lib");
const env = {
  TOVI_DATA_DIR: data,
  TOVI_RESOURCES: path.join(data, "resources"),
  TOVI_DIAGNOSTICS_DIR: path.join(scratch, "diagnostics"),
};
const childEnv = { ...process.env, ...env };

let passed = 0;
let failed = 0;
async function check(name, body) {
  try {
    await body();
    passed += 1;
    console.log(`ok - ${name}`);
  } catch (error) {
    failed += 1;
    console.log(`not ok - ${name}\n${error.stack ?? error}`);
  }
}

// One library method through `tovi-core --call` (the library must be free).
function callRouter(method, args) {
  const run = spawnSync(core, ["--call", method, JSON.stringify(args)], { env: childEnv, encoding: "utf8", timeout: 60000 });
  if (run.status === 0) return { ok: true, value: JSON.parse(run.stdout) };
  const first = run.stderr.split("\n")[0];
  return { ok: false, message: first.replace(/^Error: /, "") };
}

// What the MCP tool must answer for a router call: its result as JSON text,
// or its error as a tool error.
function assertToolAnswers(result, routed) {
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, "text");
  if (routed.ok) {
    assert.equal(result.isError, undefined);
    assert.deepEqual(JSON.parse(result.content[0].text), routed.value);
  } else {
    assert.equal(result.isError, true);
    assert.equal(result.content[0].text.split(": ")[0], routed.message.split(": ")[0]);
  }
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

function stdioClient() {
  const transport = new StdioClientTransport({ command: core, args: ["--mcp"], env, stderr: "pipe" });
  return { client: new Client({ name: "tovi-sdk-test", version: "0.1.0" }), transport };
}

const baseTools = ["search_assets", "get_asset", "list_projects", "list_tags", "list_boards", "get_zurar"];
const allTools = [...baseTools, "update_asset", "import_paths", "run_tool"];
const names = (listed) => listed.tools.map((tool) => tool.name);

const port = await freePort();
fs.mkdirSync(path.join(scratch, "media"));
fs.writeFileSync(path.join(scratch, "media", "notes.txt"), "not media");
assert.equal(callRouter("version", []).ok, true, "the library opens");
const save = (changes) => assert.equal(callRouter("agentControl", ["save", { port, ...changes }]).ok, true);
save({ allowModify: false, allowTools: false });

await check("stdio: initialize, list and call the tools", async () => {
  const { client, transport } = stdioClient();
  await client.connect(transport);
  try {
    assert.deepEqual(client.getServerVersion(), { name: "ToviDesign", version: "1.0.58" });
    assert.deepEqual(client.getServerCapabilities(), { tools: { listChanged: false } });
    await client.ping();
    assert.deepEqual(names(await client.listTools()), baseTools);

    const search = await client.callTool({ name: "search_assets", arguments: { q: "notes", limit: 1000 } });
    assertToolAnswers(search, callRouter("list", [{ hue: "", kind: "", limit: 200, offset: 0, orient: "", q: "notes", rating: 0, tag: "", view: { type: "all" } }]));
    assertToolAnswers(await client.callTool({ name: "get_asset", arguments: { id: 1 } }), callRouter("get", [1]));
    assertToolAnswers(await client.callTool({ name: "list_tags", arguments: {} }), callRouter("allTags", []));
    assertToolAnswers(await client.callTool({ name: "list_projects", arguments: {} }), callRouter("stats", []));
    assertToolAnswers(await client.callTool({ name: "list_boards", arguments: {} }), callRouter("zurarList", []));

    const badId = await client.callTool({ name: "get_asset", arguments: { id: "5" } });
    assert.deepEqual(badId, { content: [{ type: "text", text: "参数 id 必须是整数" }], isError: true });
    // Arguments outside the published schema are refused before anything runs.
    for (const [args, text] of [
      [{ q: 42 }, "参数 q 必须是字符串"],
      [{ limit: "ten" }, "参数 limit 必须是整数"],
      [{ rating: 9 }, "参数 rating 必须在 1 到 5 之间"],
      [{ kind: "pdf" }, "参数 kind 必须是以下之一：image、video、audio"],
    ]) {
      const refusedSearch = await client.callTool({ name: "search_assets", arguments: args });
      assert.deepEqual(refusedSearch, { content: [{ type: "text", text }], isError: true }, JSON.stringify(args));
    }
    const refused = await client.callTool({ name: "update_asset", arguments: { id: 1, note: "n" } });
    assert.deepEqual(refused, {
      content: [{ type: "text", text: "当前未授权 Agent 修改素材库（请在设置 → Agent 中开启）" }],
      isError: true,
    });

    // The permissions are read for every message of a running server.
    save({ allowModify: true, allowTools: false });
    assert.deepEqual(names(await client.listTools()), allTools.slice(0, 8));
    save({ allowModify: true, allowTools: true });
    assert.deepEqual(names(await client.listTools()), allTools);
  } finally {
    await client.close();
  }
});

// The service: the library is held by it from here on.
const service = spawn(core, [], { env: childEnv, stdio: ["pipe", "pipe", "inherit"] });
const replies = readline.createInterface({ input: service.stdout });
const pending = [];
replies.on("line", (line) => pending.shift()?.(JSON.parse(line)));
function request(method, args) {
  return new Promise((resolve) => {
    pending.push(resolve);
    service.stdin.write(JSON.stringify({ id: pending.length, method, args }) + "\n");
  });
}

const status = (await request("agentControl", ["status"])).result;
await check("the service listens on the saved port", async () => {
  assert.equal(status.running, true, status.error);
  assert.equal(status.mcpUrl, `http://127.0.0.1:${port}/mcp`);
});
const token = status.config.token;
const url = new URL(status.mcpUrl);

await check("http: a client without the token is refused", async () => {
  const client = new Client({ name: "no-token", version: "0.1.0" });
  await assert.rejects(client.connect(new StreamableHTTPClientTransport(url)));
});

await check("http: the same tools answer the same as over stdio", async () => {
  const http = new Client({ name: "tovi-sdk-http", version: "0.2.0" });
  await http.connect(new StreamableHTTPClientTransport(url, { requestInit: { headers: { Authorization: `Bearer ${token}` } } }));
  const { client: stdio, transport } = stdioClient();
  await stdio.connect(transport);
  try {
    assert.deepEqual(http.getServerVersion(), { name: "ToviDesign", version: "1.0.58" });
    await http.ping();
    assert.deepEqual(names(await http.listTools()), allTools);
    assert.deepEqual(await http.listTools(), await stdio.listTools());

    const imported = await http.callTool({ name: "import_paths", arguments: { paths: [path.join(scratch, "media")] } });
    assert.equal(imported.content[0].type, "text");
    for (const [name, args] of [
      ["search_assets", { q: "notes" }],
      ["get_asset", { id: 1 }],
      ["list_tags", {}],
      ["get_zurar", { id: "none" }],
      ["run_tool", { tool: "compress", assetIds: [1], options: { overwrite: true } }],
      ["delete_asset", { id: 1 }],
      ["search_assets", { q: 42 }],
      ["update_asset", { id: 1, rating: 9 }],
      ["import_paths", { paths: [1] }],
    ]) {
      assert.deepEqual(await http.callTool({ name, arguments: args }), await stdio.callTool({ name, arguments: args }), name);
    }
    const outside = await http.callTool({ name: "import_paths", arguments: { paths: [1] } });
    assert.deepEqual(outside, { content: [{ type: "text", text: "参数 paths[0] 必须是字符串" }], isError: true });
    const unknown = await http.callTool({ name: "delete_asset", arguments: {} });
    assert.deepEqual(unknown, { content: [{ type: "text", text: "未知工具：delete_asset" }], isError: true });
  } finally {
    await http.close();
    await stdio.close();
  }
  const seen = (await request("agentControl", ["status"])).result.clients;
  assert.ok(seen.some((c) => c.name === "tovi-sdk-http" && c.transport === "http" && c.version === "0.2.0"), JSON.stringify(seen));
});

service.stdin.end();
const exitCode = await new Promise((resolve) => service.on("exit", (code) => resolve(code)));
await check("the service ends cleanly", async () => assert.equal(exitCode, 0));
fs.rmSync(scratch, { recursive: true, force: true });

console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
