// The MCP server keeps reading while a tool call runs: a ping, a tool list and
// a call for another application are answered meanwhile, a call carrying a progress token hears how its wait
// goes, and a cancelled call answers nothing and leaves the session usable.
// On a private simulated desktop whose slow applications show up 2.5 s after
// they are opened.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { connect, readJson, removeTree, runTool, sleep, tempHome, textOf } from "./support.mjs";

const panelScene = fileURLToPath(new URL("panel-scene.json", import.meta.url));
let home;
let simDir;
let session;
const errors = [];

const slowApp = (name) => ({
  name,
  bundle_id: `org.test.${name.toLowerCase()}`,
  bundle: `Applications/${name}.app`,
  running: false,
  launch_delay_ms: 2500,
  windows: [{ number: 40 + name.length, title: name, frame: [100, 100, 300, 200],
              children: [{ role: "AXButton", title: "Go", frame: [10, 40, 80, 30], actions: ["AXPress"] }] }],
});

before(async () => {
  home = tempHome();
  simDir = join(home, ".brisq-cua-sim");
  const scene = readJson(panelScene);
  scene.applications.push(slowApp("Slow"), slowApp("Sluggish"));
  const scenePath = join(home, "scene.json");
  writeFileSync(scenePath, JSON.stringify(scene));
  const made = runTool("brisq-cua-sim", ["init", scenePath], { BRISQ_CUA_SIM_DIR: simDir });
  assert.equal(made.status, 0, made.stderr);
  session = await connect({ home });
  // A response to a request the client no longer waits for shows up here.
  session.client.onerror = (e) => errors.push(e);
});

after(async () => {
  await session?.client.close();
  runTool("brisq-cua-sim", ["shutdown"], { BRISQ_CUA_SIM_DIR: simDir });
  removeTree(home);
});

test("a ping, the tool list and a call for another application are answered while a launch is waited for, and the launch reports its progress", async () => {
  const progress = [];
  let callDone = false;
  const launching = session.client
    .callTool({ name: "get_app_state", arguments: { app: "org.test.slow" } }, undefined, {
      onprogress: (p) => progress.push(p),
    })
    .then((r) => {
      callDone = true;
      return r;
    });
  await sleep(300);
  await session.client.ping();
  const { tools } = await session.client.listTools();
  assert.ok(tools.length > 0);
  const other = await session.client.callTool({ name: "get_app_state", arguments: { app: "org.test.panel" } });
  assert.ok(!other.isError, textOf(other));
  assert.equal(callDone, false, "the ping or the other call waited for the launch");
  const result = await launching;
  assert.ok(!result.isError, textOf(result));
  assert.match(textOf(result), /button Go/);
  assert.ok(progress.length >= 1, "no progress notification");
  assert.equal(progress[0].message, "launching Slow");
  for (let i = 1; i < progress.length; ++i) assert.ok(progress[i].progress > progress[i - 1].progress);
});

test("a cancelled call answers nothing and the session stays usable", async () => {
  const controller = new AbortController();
  const cancelled = session.client.callTool({ name: "get_app_state", arguments: { app: "org.test.sluggish" } }, undefined, {
    signal: controller.signal,
  });
  await sleep(300);
  const started = performance.now();
  controller.abort("no longer wanted");
  await assert.rejects(cancelled);
  // The next call is not held behind the cancelled one's launch wait.
  const result = await session.client.callTool({ name: "get_app_state", arguments: { app: "org.test.panel" } });
  assert.ok(!result.isError, textOf(result));
  assert.ok(performance.now() - started < 2000, "the cancelled call kept waiting for its launch");
  // Past the time the cancelled launch would have taken, no answer to it came.
  await sleep(3000);
  assert.deepEqual(errors.map(String), []);
});
