// The MCP server on a private simulated desktop, driven by the official SDK.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { connect, indexOf, readJson, removeTree, runTool, tempHome, textOf } from "./support.mjs";

const scene = fileURLToPath(new URL("panel-scene.json", import.meta.url));
let home;
let simDir;
let session;

const sim = (...args) => runTool("brisq-cua-sim", args, { BRISQ_CUA_SIM_DIR: simDir });
const state = () => readJson(join(simDir, "state.json"));
const call = (name, args) => session.client.callTool({ name, arguments: args });

async function observe(app = "org.test.panel") {
  const result = await call("get_app_state", { app });
  assert.ok(!result.isError, textOf(result));
  return textOf(result);
}

before(async () => {
  home = tempHome();
  simDir = join(home, ".brisq-cua-sim");
  const made = sim("init", scene);
  assert.equal(made.status, 0, made.stderr);
  session = await connect({ home });
});

after(async () => {
  await session?.client.close();
  sim("shutdown");
  removeTree(home);
});

test("lists every tool with an object input schema", async () => {
  const { tools } = await session.client.listTools();
  assert.deepEqual(tools.map((t) => t.name).sort(), [
    "click", "drag", "get_app_state", "list_apps", "paste", "perform_secondary_action", "press_key", "scroll",
    "set_value", "type_text",
  ]);
  for (const t of tools) assert.equal(t.inputSchema.type, "object", t.name);
});

test("list_apps names the desktop's applications", async () => {
  const result = await call("list_apps", {});
  const ids = result.structuredContent.apps.map((a) => a.id);
  assert.ok(ids.includes("org.test.panel") && ids.includes("org.test.other"), ids.join(","));
  // The text is a table to read, not the records again.
  const lines = textOf(result).split("\n");
  assert.match(lines[0], /^\d+ applications, running ones first \(name, app id, state\):$/);
  assert.ok(lines.some((l) => /^Panel \| org\.test\.panel \| running, pid \d+$/.test(l)), lines.join("\n"));
  assert.equal(lines.length, ids.length + 1);
});

test("the metadata notice is said once per application, and its reasons stay in the structured content", async () => {
  // Other's window holds a group with nothing to show: its metadata is incomplete.
  const first = await call("get_app_state", { app: "org.test.other" });
  const second = await call("get_app_state", { app: "org.test.other" });
  const notice = /^Observation metadata status.*$/m;
  assert.match(textOf(first), notice);
  assert.doesNotMatch(textOf(second), notice);
  assert.ok(second.structuredContent.reasons.length > 0);
  assert.deepEqual(second.structuredContent.reasons, first.structuredContent.reasons);
  // An action's answer never says it; its reasons are in the structured content.
  const acted = await call("press_key", { app: "org.test.other", key: "Tab" });
  assert.ok(!acted.isError, textOf(acted));
  assert.doesNotMatch(textOf(acted), notice);
  assert.ok(acted.structuredContent.reasons.length > 0);
});

test("get_app_state gives the model image and the tree", async () => {
  const result = await call("get_app_state", { app: "org.test.panel" });
  const image = result.content.find((c) => c.type === "image");
  assert.equal(image.mimeType, "image/png");
  assert.equal(Buffer.from(image.data, "base64").subarray(1, 4).toString(), "PNG");
  assert.match(textOf(result), /Window: "Panel"/);
  const s = result.structuredContent;
  assert.equal(s.app, "org.test.panel");
  assert.match(s.revision, /^\d+$/);
  assert.ok(s.width > 0 && s.height > 0 && Number.isInteger(s.elapsed_ms));
});

test("a click by index presses the element without moving the user's pointer or front app", async () => {
  const text = await observe();
  const result = await call("click", { app: "org.test.panel", element_index: indexOf(text, "button", "Go") });
  assert.ok(!result.isError, textOf(result));
  assert.deepEqual(result.structuredContent.path, "accessibility");
  assert.equal(result.structuredContent.changed, true);
  assert.match(textOf(result), /Went/);
  assert.deepEqual(state().pointer, [5, 5]);
  assert.equal(state().frontmost, "org.test.other");
});

test("a click on a point of the model image lands on the element drawn there", async () => {
  await observe();
  const shot = await call("get_app_state", { app: "org.test.panel" });
  const scale = shot.structuredContent.width / 500;
  // The check box sits at (10, 70) in the window, 80 by 24 points.
  const result = await call("click", { app: "org.test.panel", x: 50 * scale, y: 82 * scale });
  assert.ok(!result.isError, textOf(result));
  assert.equal(result.structuredContent.path, "input");
  assert.match(textOf(result), /Wrap, Value: 1/);
  assert.deepEqual(state().pointer, [5, 5]);
});

test("values, secondary actions, typing, scrolling and pasting", async () => {
  const text = await observe();
  const steps = [
    ["set_value", { element_index: indexOf(text, "slider", "Volume"), value: "70" }, /70/],
    ["perform_secondary_action", { element_index: indexOf(text, "slider", "Volume"), action: "Increment" }, /80/],
    // Focus moves to the field: the tree's lines stay as they were, and the text says where the focus went
    // and where its caret is.
    ["click", { element_index: indexOf(text, "text field", "Name") },
      /^The focus is now on \d+ text field[^\n]* Name\nThere has been no change in the accessibility tree for Window: "Panel"\.\nThe caret in \d+ is on line 1, column 1$/],
    ["type_text", { text: "Ana" }, /Ana/],
    ["paste", { text: "**Lu**", format: "markdown" }, /AnaLu/],
    ["scroll", { element_index: indexOf(text, "text", "Line one"), direction: "down", pages: 3 }, /0\.3/],
  ];
  for (const [tool, args, shown] of steps) {
    const result = await call(tool, { app: "org.test.panel", ...args });
    assert.ok(!result.isError, `${tool}: ${textOf(result)}`);
    assert.match(textOf(result), shown, tool);
  }
  const clipboard = sim("clipboard", "show");
  assert.match(clipboard.stdout, /the user's own clipboard/);
});

test("an action that changes nothing says so", async () => {
  await observe();
  const result = await call("press_key", { app: "org.test.panel", key: "Escape" });
  assert.ok(!result.isError, textOf(result));
  assert.equal(textOf(result), "no visible change");
  assert.equal(result.structuredContent.changed, false);
});

test("a stale index after the window moved is refused and nothing is posted", async () => {
  const text = await observe();
  assert.equal(sim("move", "21", "130", "110").status, 0);
  const before = state();
  const result = await call("click", { app: "org.test.panel", element_index: indexOf(text, "checkbox", "Wrap") });
  assert.equal(result.isError, true);
  assert.match(textOf(result), /moved, resized or closed since its last observation; observe it again/);
  assert.deepEqual(state(), before);
  assert.equal(sim("move", "21", "100", "100").status, 0);
});

test("arguments that do not fit are tool errors the model can read", async () => {
  await observe();
  const cases = [
    [{ app: "org.test.panel", element_index: 1, click_count: -1 }, /click_count must be 1, 2 or 3/],
    [{ app: "org.test.panel", element_index: "1" }, /element_index must be an element index/],
    [{ app: "org.test.panel" }, /give either element_index or x and y/],
    [{ app: "org.test.panel", element_index: 1, x: 3, y: 4 }, /give either element_index or x and y/],
    [{ element_index: 1 }, /missing argument app/],
    [{ app: "org.test.panel", element_index: 1, button: "fourth" }, /button must be one of/],
  ];
  for (const [args, message] of cases) {
    const result = await call("click", args);
    assert.equal(result.isError, true, JSON.stringify(args));
    assert.match(textOf(result), message);
  }
  const nul = await call("type_text", { app: "org.test.panel", text: "a\u0000b" });
  assert.match(textOf(nul), /must not contain NUL/);
});

test("an elevated application needs the user's --allow-elevated", async () => {
  const refused = await call("get_app_state", { app: "com.apple.Terminal" });
  assert.equal(refused.isError, true);
  assert.match(textOf(refused), /elevated-risk application; the user must start the server with --allow-elevated com\.apple\.Terminal/);

  const allowed = await connect({ home, args: ["--allow-elevated", "com.apple.Terminal", "--only", "com.apple.Terminal"] });
  try {
    const result = await allowed.client.callTool({ name: "get_app_state", arguments: { app: "com.apple.Terminal" } });
    assert.ok(!result.isError, textOf(result));
    assert.match(textOf(result), /Window: "Terminal"/);
    const other = await allowed.client.callTool({ name: "get_app_state", arguments: { app: "org.test.panel" } });
    assert.equal(other.isError, true);
    assert.match(textOf(other), /not among the applications this server was started for/);
  } finally {
    await allowed.client.close();
  }
});
