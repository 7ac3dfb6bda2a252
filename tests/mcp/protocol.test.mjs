// The server's stdio protocol under malformed, oversized and out-of-order
// input, spoken line by line the way a careless or hostile client would.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { bin, removeTree, tempHome } from "./support.mjs";

// A server with a line-by-line reader of its answers.
function start(home) {
  const child = spawn(bin("brisq-cua-mcp"), [], {
    env: { HOME: home, PATH: "/usr/bin:/bin" },
    stdio: ["pipe", "pipe", "pipe"],
  });
  let buffered = "";
  const waiting = [];
  const lines = [];
  child.stdout.on("data", (chunk) => {
    buffered += chunk;
    for (let end = buffered.indexOf("\n"); end >= 0; end = buffered.indexOf("\n")) {
      const line = buffered.slice(0, end);
      buffered = buffered.slice(end + 1);
      if (waiting.length) waiting.shift()(line);
      else lines.push(line);
    }
  });
  const exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));
  return {
    send: (text) => new Promise((resolve) => child.stdin.write(text, resolve)),
    next: () =>
      new Promise((resolve, reject) => {
        if (lines.length) return resolve(JSON.parse(lines.shift()));
        const timer = setTimeout(() => reject(new Error("no answer")), 30_000);
        waiting.push((line) => {
          clearTimeout(timer);
          resolve(JSON.parse(line));
        });
      }),
    end: async () => {
      child.stdin.end();
      return exited;
    },
  };
}

const message = (m) => JSON.stringify({ jsonrpc: "2.0", ...m }) + "\n";
const init = message({
  id: 0,
  method: "initialize",
  params: { protocolVersion: "2025-06-18", capabilities: {}, clientInfo: { name: "raw", version: "1" } },
});

test("negotiates the version and answers requests before and after initialize", async () => {
  const home = tempHome();
  const server = start(home);
  try {
    await server.send(message({ id: "p", method: "ping" }));
    assert.deepEqual((await server.next()).result, {});
    await server.send(message({ id: 1, method: "tools/list" }));
    assert.equal((await server.next()).error.code, -32600);
    await server.send(message({ id: 2, method: "initialize", params: { protocolVersion: "1999-01-01" } }));
    assert.equal((await server.next()).result.protocolVersion, "2025-11-25");
    await server.send(init);
    const answer = await server.next();
    assert.equal(answer.result.protocolVersion, "2025-06-18");
    assert.equal(answer.result.serverInfo.name, "brisq-cua-mcp");
    await server.send(message({ method: "notifications/initialized" }));
    await server.send(message({ id: 3, method: "tools/list" }));
    assert.equal((await server.next()).result.tools.length, 10);
    assert.deepEqual(await server.end(), { code: 0, signal: null });
  } finally {
    removeTree(home);
  }
});

test("malformed and oversized messages get errors and the server carries on", async () => {
  const home = tempHome();
  const server = start(home);
  try {
    await server.send(init);
    await server.next();
    const cases = [
      ["{not json\n", -32700, null],
      ["[" + message({ id: 1, method: "ping" }).trim() + "]\n", -32600, null],
      ["[".repeat(10_000) + "]".repeat(10_000) + "\n", -32700, null],
      [message({ id: 4, method: "no/such/method" }), -32601, 4],
      [message({ id: 5, method: "tools/call", params: { name: "fly", arguments: {} } }), -32602, 5],
      [message({ id: 6, method: "tools/call", params: [] }), -32602, 6],
      [message({ id: { nested: true }, method: "ping" }), -32600, null],
      [JSON.stringify({ id: 7, method: "ping" }) + "\n", -32600, 7],
    ];
    for (const [line, code, id] of cases) {
      await server.send(line);
      const answer = await server.next();
      assert.equal(answer.error?.code, code, line.slice(0, 80));
      assert.equal(answer.id, id);
    }
    // 100 MB in one line: refused without being held, then the next message is answered.
    const chunk = "x".repeat(1 << 20);
    for (let i = 0; i < 100; ++i) await server.send(chunk);
    await server.send("\n");
    const refused = await server.next();
    assert.equal(refused.error.code, -32600);
    assert.match(refused.error.message, /longer than 8388608 bytes/);
    await server.send(message({ id: 8, method: "ping" }));
    assert.deepEqual(await server.next(), { id: 8, jsonrpc: "2.0", result: {} });
    assert.deepEqual(await server.end(), { code: 0, signal: null });
  } finally {
    removeTree(home);
  }
});
