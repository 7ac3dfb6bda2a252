// Qt 5 (featherpad) and Qt 6 (qt6ct) applications on a private X11 desktop,
// observed and operated through the MCP server like GTK ones: their bridge
// keeps no cache, so the tree is asked for level by level.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { chooseDesktop, connect, indexOf, observeUntil as observe, startDesktop, textOf } from "./support.mjs";

let desktop;
let session;

const call = (name, args) => session.client.callTool({ name, arguments: args });

// An observation whose text passes `ready`; the test fails when none does.
async function observeUntil(app, ready) {
  const text = await observe(session.client, app, ready);
  assert.ok(ready(text), text);
  return text;
}

before(async () => {
  desktop = await startDesktop(["featherpad", "qt6ct"]);
  chooseDesktop(desktop);
  session = await connect({ home: desktop.home });
});

after(async () => {
  await session?.client.close();
  await desktop?.stop();
});

test("Qt 5: featherpad's window, toolbar buttons and text area; typed text lands in it, Find focuses the search bar", async () => {
  const text = await observeUntil("featherpad", (t) => indexOf(t, "button", "Open") !== undefined);
  assert.match(text, /^Window: "Untitled", App: pid \d+\./);
  assert.match(text, /^0 standard window Untitled$/m);
  const area = indexOf(text, "text entry area");
  assert.notEqual(area, undefined, text);
  assert.doesNotMatch(text, /ID: /);
  assert.match(text, new RegExp(`^The focused UI element is ${area} text entry area`, "m"));
  const typed = await call("type_text", { app: "featherpad", text: "hello from qt" });
  assert.ok(!typed.isError, textOf(typed));
  const typedText = await observeUntil("featherpad", (t) =>
    new RegExp(`^\\t*${area} text entry area[^\\n]* Value: hello from qt$`, "m").test(t));
  // Find puts the keyboard focus into the search bar's field.
  const pressed = await call("click", { app: "featherpad", element_index: indexOf(typedText, "button", "Find") });
  assert.ok(!pressed.isError, textOf(pressed));
  assert.equal(pressed.structuredContent.path, "accessibility");
  await observeUntil("featherpad", (t) => /^The focused UI element is \d+ pop up button$/m.test(t));
});

test("Qt 6: qt6ct's dialog window and its buttons; pressing Hide removes the warning bar", async () => {
  const text = await observeUntil("qt6ct", (t) => indexOf(t, "button", "Hide") !== undefined);
  assert.match(text, /^Window: "Qt6 Configuration Tool", App: pid \d+\./);
  assert.match(text, /^0 standard window Qt6 Configuration Tool$/m);
  for (const name of ["OK", "Cancel", "Apply"]) assert.notEqual(indexOf(text, "button", name), undefined, text);
  assert.notEqual(indexOf(text, "text entry area"), undefined, text);
  const pressed = await call("click", { app: "qt6ct", element_index: indexOf(text, "button", "Hide") });
  assert.ok(!pressed.isError, textOf(pressed));
  assert.equal(pressed.structuredContent.path, "accessibility");
  assert.equal(pressed.structuredContent.changed, true);
  const after = await observeUntil("qt6ct", (t) => indexOf(t, "button", "Hide") === undefined);
  assert.doesNotMatch(after, /not configured correctly/);
});

// Qt's combo popup takes no accessibility press on its rows (the row is
// highlighted and the list stays open): the row is clicked where it is drawn.
test("Qt 6: a row of a qt6ct combo box's popup is chosen by a click on it", async () => {
  const text = await observeUntil("qt6ct", (t) => indexOf(t, "pop up button", "Active palette") !== undefined);
  const opened = await call("click", { app: "qt6ct", element_index: indexOf(text, "pop up button", "Active palette") });
  assert.ok(!opened.isError, textOf(opened));
  const row = /^\+\t*(\d+) row Disabled palette$/m.exec(textOf(opened));
  assert.ok(row, textOf(opened));
  const chosen = await call("click", { app: "qt6ct", element_index: Number(row[1]) });
  assert.ok(!chosen.isError, textOf(chosen));
  assert.match(textOf(chosen), /^~\t*\d+ pop up button Disabled palette$/m);
  assert.doesNotMatch(textOf(chosen), /row Disabled palette/);
});

// Qt 6 marks its shown tab FOCUSED alone (neither SELECTED nor CHECKED): it says so.
test("Qt 6: qt6ct's shown tab says it is the selected one", async () => {
  const text = await observeUntil("qt6ct", (t) => indexOf(t, "tab", "Fonts") !== undefined);
  assert.match(text, /^\t*\d+ tab Appearance, Value: 1$/m);
  assert.match(text, /^\t*\d+ tab Fonts, Value: 0$/m);
  const clicked = await call("click", { app: "qt6ct", element_index: indexOf(text, "tab", "Fonts") });
  assert.ok(!clicked.isError, textOf(clicked));
  assert.match(textOf(clicked), /^~\t*\d+ tab Fonts, Value: 1$/m);
  assert.match(textOf(clicked), /^~\t*\d+ tab Appearance, Value: 0$/m);
});

// Last: OK saves and quits qt6ct, and the answer says so rather than failing to observe it.
test("Qt 6: OK in qt6ct is answered as its quitting, not as an error", async () => {
  const text = await observeUntil("qt6ct", (t) => indexOf(t, "button", "OK") !== undefined);
  const ok = await call("click", { app: "qt6ct", element_index: indexOf(text, "button", "OK") });
  assert.ok(!ok.isError, textOf(ok));
  assert.equal(textOf(ok), "Qt6 Settings quit");
  assert.equal(ok.structuredContent.changed, true);
});
