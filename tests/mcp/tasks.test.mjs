// Ordinary tasks as an agent does them, through the MCP server on a private
// X11 desktop with applications no one here wrote: a dialog that opens is the
// window observed (its tree and its image), a menu opens and its items are
// pressed by index, and every answer says what the action changed.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { agentTools, chooseDesktop, bin, eventually, connect, indexOf, runTool, startDesktop, textOf } from "./support.mjs";

const EDITOR = "org.gnome.TextEditor";
const MOUSEPAD = "org.xfce.mousepad";
const FEATHERPAD = "featherpad";
const CALC = "libreoffice-calc";
// Our GTK fixture with its accessibility bridge left out: an application without a tree.
const FIXTURE = "org.brisq.cua.fixture";
let desktop;
let session;

const { call, act, index, observeUntil } = agentTools(() => session.client);
const xdotool = (...args) =>
  runTool("/usr/bin/xdotool", args, { DISPLAY: desktop.display, HOME: desktop.home }).stdout.trim();

// The observation's image has the shape of the X window of that title (GTK 3
// gives its windows' frames with the title bar, hence the margin).
async function assertImageOf(app, title) {
  const result = await call("get_app_state", { app });
  assert.ok(!result.isError, textOf(result));
  assert.match(textOf(result), new RegExp(`^Window: "${title.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")}"`, "m"));
  const pid = /App: pid (\d+)\./.exec(textOf(result))[1];
  // The toolkit may name its X window a moment after its accessible one.
  const id = await eventually(() => xdotool("search", "--all", "--onlyvisible", "--pid", pid, "--name",
    `^${title.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")}$`).split("\n")[0], 5_000);
  assert.ok(id, `no X window titled ${title}`);
  const [, w, h] = /Geometry: (\d+)x(\d+)/.exec(xdotool("getwindowgeometry", id));
  const { width, height } = result.structuredContent;
  assert.ok(Math.abs(width / height - w / h) < 0.05, `image ${width}x${height}, window ${w}x${h}`);
  return textOf(result);
}

before(async () => {
  desktop = await startDesktop(["gnome-text-editor", "mousepad", "featherpad", "localc --norestore",
    `env NO_AT_BRIDGE=1 ${bin("brisq-cua-gtk-fixture")} BRISQ_NO_TREE`]);
  chooseDesktop(desktop);
  session = await connect({ home: desktop.home });
});

after(async () => {
  await session?.client.close();
  await desktop?.stop();
});

test("GTK 4: a save dialog opens as the observed window, and a file is saved through it", async () => {
  const folder = mkdtempSync(join(desktop.home, "saved-"));
  const target = join(folder, "notes.txt");
  let text = await observeUntil(EDITOR, (t) => indexOf(t, "text entry area") !== undefined);
  await act("type_text", { app: EDITOR, text: "saved through a GTK 4 dialog" });
  const opened = await act("press_key", { app: EDITOR, key: "ctrl+shift+s" });
  assert.match(opened, /^A window opened: "Save As" \(dialog\); it is now the observed window$/m);
  // The dialog's own tree, whole: its elements are no changed lines of the editor's.
  assert.match(opened, /^Window: "Save As", App: pid \d+\.$/m);
  assert.doesNotMatch(opened, /diff from the previous accessibility tree/);
  assert.doesNotMatch(opened, /^~/m);
  text = await assertImageOf(EDITOR, "Save As");
  assert.match(text, /^Other windows: "[^"]*Text Editor" \(window\)/);
  // The editor refuses a save while it writes its own draft ("Cannot save document while it is busy"),
  // as it does for a user: the error closed, the save is asked again.
  const saved = (t) => /^Window: "notes\.txt \(/m.test(t);
  for (let attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) {
      await act("press_key", { app: EDITOR, key: "Escape" });
      text = await act("press_key", { app: EDITOR, key: "ctrl+shift+s" });
      text = await observeUntil(EDITOR, (t) => /^Window: "Save As"/m.test(t));
    }
    // The whole name, not typed after the preselected stem: no doubled extension.
    await act("set_value", { app: EDITOR, element_index: index(text, "text entry area", "Name:"), value: target });
    await act("click", { app: EDITOR, element_index: index(text, "button", "Save") });
    // GTK 4 closes the dialog once the file is written, a moment later.
    text = await observeUntil(EDITOR, (t) => saved(t) || /while it is busy/.test(t));
    if (saved(text)) break;
  }
  assert.ok(saved(text), text);
  assert.doesNotMatch(text, /Other windows/);
  assert.ok(await eventually(() => existsSync(target)), `${target} was not written`);
  assert.match(readFileSync(target, "utf8"), /^saved through a GTK 4 dialog\n?$/);
});

test("GTK 3: a menu bar item shows its menu, in the tree and the image, and an item is pressed by index", async () => {
  let text = await observeUntil(MOUSEPAD, (t) => indexOf(t, "menu bar item", "File") !== undefined);
  assert.doesNotMatch(text, /native-menu-index-only/);
  const before = (await call("get_app_state", { app: MOUSEPAD })).structuredContent;
  const shown = await act("perform_secondary_action", {
    app: MOUSEPAD, element_index: index(text, "menu bar item", "File"), action: "Show Menu" });
  assert.match(shown, /^\+\t*\d+ menu item Save As\.\.\./m);
  text = (await call("get_app_state", { app: MOUSEPAD }));
  // The menu hangs below the window's top: the image takes it in.
  const during = text.structuredContent;
  assert.ok(during.width !== before.width || during.height !== before.height || during.revision !== before.revision);
  text = textOf(text);
  const pressed = await act("click", { app: MOUSEPAD, element_index: index(text, "menu item", "Save As...") });
  assert.match(pressed, /^A window opened: "Save As" \(file chooser\); it is now the observed window$/m);
  await assertImageOf(MOUSEPAD, "Save As");
  const closed = await act("press_key", { app: MOUSEPAD, key: "Escape" });
  assert.match(closed, /^A window closed: "Save As" \(file chooser\)$/m);
  // The window it returns to is told against its own last tree, not given anew.
  assert.match(closed, /accessibility tree for Window: "[^"]*Mousepad"/);
  assert.doesNotMatch(closed, /^\t*\d+ standard window/m);
});

test("Qt: a button that opens a dialog answers with the dialog, whose tree and image agree", async () => {
  let text = await observeUntil(FEATHERPAD, (t) => indexOf(t, "text entry area") !== undefined);
  await act("type_text", { app: FEATHERPAD, text: "qt text" });
  text = await observeUntil(FEATHERPAD, (t) => /button Save/.test(t) && !/button \(disabled\) Save/.test(t));
  const opened = await act("click", { app: FEATHERPAD, element_index: index(text, "button", "Save") });
  assert.match(opened, /^A window opened: "Save as\.\.\." \(dialog\); it is now the observed window$/m);
  text = await assertImageOf(FEATHERPAD, "Save as...");
  assert.match(text, /^\d+ dialog Save as\.\.\.$/m);
  const closed = await act("click", { app: FEATHERPAD, element_index: index(text, "button", "Cancel") });
  assert.match(closed, /^A window closed: "Save as\.\.\." \(dialog\)$/m);
});

test("LibreOffice Calc: the cells around the cursor are seen, and a sum typed there is read from the diff", async () => {
  // Its window first: asked for before it shows, it would be launched a second time.
  assert.ok(await eventually(() => xdotool("search", "--class", "libreoffice-calc") !== "", 120_000));
  // Its first start greets with a tip: an agent closes it as a user would.
  let text = await observeUntil(CALC, (t) => /^Window: "(Tip of the Day|Untitled 1)/m.test(t));
  if (/^Window: "Tip of the Day/m.test(text)) {
    const closed = await act("press_key", { app: CALC, key: "Escape" });
    assert.match(closed, /^A window closed: "Tip of the Day/m);
  }
  text = await observeUntil(CALC, (t) => indexOf(t, "cell", "A1") !== undefined);
  for (const cell of ["A1", "H1", "A16"]) index(text, "cell", cell);
  const typed = await act("type_text", { app: CALC, text: "12\n30\n5\n=SUM(A1:A3)\n" });
  // Read from the answer's diff; a read cut short by its budget (a slow,
  // sanitized build) shows it in the next observation instead.
  const sum = /^\t*~?\t*\d+ cell[^\n]* A4, Value: 47$/m;
  const seen = sum.test(typed) ? typed : await observeUntil(CALC, (t) => sum.test(t));
  assert.match(seen, sum);
});

test("an application without accessibility is observed by its image and takes coordinate actions", async () => {
  const result = await eventually(async () => {
    const r = await call("get_app_state", { app: FIXTURE });
    return !r.isError && /^Image only: /m.test(textOf(r)) ? r : undefined;
  }, 30_000);
  assert.ok(result, "no image-only observation of the fixture");
  assert.match(textOf(result), /^Image only: .* is not on the accessibility bus; act on the image by x and y/m);
  assert.ok(result.content.some((c) => c.type === "image"));
  const { width, height } = result.structuredContent;
  // Into its text area (the window's lower part), then typed: the picture changes.
  const clicked = await call("click", { app: FIXTURE, x: width / 2, y: height * 0.75 });
  assert.ok(!clicked.isError, textOf(clicked));
  assert.equal(clicked.structuredContent.path, "input");
  const typed = await call("type_text", { app: FIXTURE, text: "typed without a tree" });
  assert.ok(!typed.isError, textOf(typed));
  assert.equal(typed.structuredContent.changed, true, textOf(typed));
  const byIndex = await call("click", { app: FIXTURE, element_index: 0 });
  assert.equal(byIndex.isError, true);
});

test("an application entry that appears under a running server is resolved afresh", async () => {
  const folder = join(desktop.home, ".local", "share", "applications");
  mkdirSync(folder, { recursive: true });
  const entry = join(folder, "org.brisq.late.desktop");
  const before = await call("get_app_state", { app: "org.brisq.late" });
  assert.equal(before.isError, true);
  // An entry for the running featherpad, installed after the server started.
  writeFileSync(entry, "[Desktop Entry]\nType=Application\nName=Late Pad\nExec=featherpad\nStartupWMClass=FeatherPad\n");
  try {
    const after = await call("get_app_state", { app: "org.brisq.late" });
    assert.ok(!after.isError, textOf(after));
    assert.equal(after.structuredContent.app, "org.brisq.late");
  } finally {
    rmSync(entry);
  }
});

// A launcher entry whose Exec is a wrapper: the program's window names another
// id (the fixture's own), and the application is known by the process the
// launch started. It starts in the user's home, as a desktop launcher starts it.
test("an entry whose Exec runs a program of another name is launched from the home folder and found", async () => {
  const folder = join(desktop.home, ".local", "share", "applications");
  mkdirSync(folder, { recursive: true });
  const entry = join(folder, "org.brisq.wrapped.desktop");
  writeFileSync(entry, `[Desktop Entry]\nType=Application\nName=Wrapped Fixture\n` +
    `Exec=/bin/sh -c "${bin("brisq-cua-gtk-fixture")} BRISQ_WRAPPED; exit 0"\n`);
  let pid;
  try {
    const text = await observeUntil("org.brisq.wrapped", (t) => /BRISQ_WRAPPED/.test(t), 45_000);
    pid = Number(/App: pid (\d+)\./.exec(text)[1]);
    assert.equal(runTool("/usr/bin/readlink", [`/proc/${pid}/cwd`]).stdout.trim(), desktop.home);
    const listed = await call("list_apps", {});
    assert.match(textOf(listed), new RegExp(`^Wrapped Fixture \\| org\\.brisq\\.wrapped \\| running, pid ${pid}$`, "m"));
  } finally {
    if (pid) process.kill(pid, "SIGTERM");
    rmSync(entry);
  }
});

// A GTK 4 menu button opens its popover on a press held as a hand holds it,
// and the popover's items are placed on its own surface, where a click lands.
test("GTK 4: the main menu opens by a click and Preferences opens by a click on its item", async () => {
  const text = await observeUntil(EDITOR, (t) => indexOf(t, "button", "Menu") !== undefined);
  const menu = await act("click", { app: EDITOR, element_index: index(text, "button", "Menu") });
  const item = /^\+\t*(\d+) menu item Preferences$/m.exec(menu);
  assert.ok(item, menu);
  const opened = await act("click", { app: EDITOR, element_index: Number(item[1]) });
  const prefs = /^Window: "Preferences"/m.test(opened) ? opened : await observeUntil(EDITOR, (t) => /^Window: "Preferences"/m.test(t));
  assert.match(prefs, /^Window: "Preferences"/m);
  await act("press_key", { app: EDITOR, key: "Escape" });
  await observeUntil(EDITOR, (t) => !/^Window: "Preferences"/m.test(t));
});

// GTK 4's text fields (GtkText) give their text only when asked up to an offset.
test("GTK 4: the find and replace fields show what was typed into them", async () => {
  await observeUntil(EDITOR, (t) => indexOf(t, "button", "Menu") !== undefined);
  await act("press_key", { app: EDITOR, key: "ctrl+h" });
  await act("type_text", { app: EDITOR, text: "cat" });
  const text = await observeUntil(EDITOR, (t) => indexOf(t, "text entry area", "Placeholder: Replace") !== undefined);
  assert.match(text, /^\t*\d+ text entry area \(settable, string\) EditorSearchEntry, Value: cat$/m);
  const replaced = await act("set_value", { app: EDITOR, element_index: index(text, "text entry area", "Placeholder: Replace"), value: "cow" });
  assert.match(replaced, /text entry area \(settable, string\) Value: cow, Placeholder: Replace$/m);
  await act("press_key", { app: EDITOR, key: "Escape" });
});

test("keys by their usual names: ctrl+comma opens the text editor's preferences", async () => {
  await observeUntil(EDITOR, (t) => /text entry area|text/.test(t));
  const opened = await act("press_key", { app: EDITOR, key: "ctrl+comma" });
  const prefs = /Preferences/.test(opened) ? opened : await observeUntil(EDITOR, (t) => /^Window: "Preferences"/m.test(t));
  assert.match(prefs, /Preferences/);
  await act("press_key", { app: EDITOR, key: "Escape" });
  await observeUntil(EDITOR, (t) => !/^Window: "Preferences"/m.test(t));
  const refused = await call("press_key", { app: EDITOR, key: "ctrl+frobnicate" });
  assert.equal(refused.isError, true);
  assert.match(textOf(refused), /invalid key: ctrl\+frobnicate \(a key is one character/);
});
