// The MCP server on a private GNOME Shell session on Wayland (headless, with
// our extension), driven by the official SDK: GTK 4, GTK 3 and Qt 6
// applications as native Wayland clients, observed and operated as on X11.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { chooseGnome, connect, eventually, indexOf, observeUntil as observe, runTool, sleep, startGnome, textOf } from "./support.mjs";

const CALCULATOR = "org.gnome.Calculator";
const EDITOR = "org.gnome.TextEditor";
let gnome;
let session;
let skipped;

const call = (name, args) => session.client.callTool({ name, arguments: args });
const observeUntil = (app, ready) => observe(session.client, app, ready);

async function act(tool, args) {
  const result = await call(tool, args);
  assert.ok(!result.isError, `${tool}: ${textOf(result)}`);
  return result;
}

// The shell's answer to one call of our extension, or its error.
function shell(method, ...args) {
  const run = gnome.shell(method, ...args);
  return { ok: run.status === 0, out: run.stdout.trim(), error: run.stderr.trim() };
}

// The windows as the extension lists them (GNOME Shell knows them; no Wayland client does).
function shellWindows() {
  const code = `
import json
from gi.repository import Gio, GLib
bus = Gio.bus_get_sync(Gio.BusType.SESSION)
reply = bus.call_sync("dev.brisq.Cua", "/dev/brisq/Cua", "dev.brisq.Cua", "Windows", None, None, 0, 2000, None)
print(json.dumps(reply.unpack()[0]))
`;
  const run = runTool("/usr/bin/python3", ["-c", code], { DBUS_SESSION_BUS_ADDRESS: gnome.session_bus, HOME: gnome.home });
  assert.equal(run.status, 0, run.stderr);
  return JSON.parse(run.stdout);
}

// The calculator's window: its id and frame.
function calculatorWindow() {
  const windows = shellWindows();
  const entry = windows.find((w) => w[2] === "org.gnome.Calculator.desktop");
  assert.ok(entry, JSON.stringify(windows));
  const [x, y, w, h] = entry[5];
  return { id: String(entry[0]), x, y, w, h };
}

// The clipboard's text as the extension hands it over (a file), or undefined.
function clipboardText() {
  const code = `
import os, sys
from gi.repository import Gio, GLib
bus = Gio.bus_get_sync(Gio.BusType.SESSION)
reply, fds = bus.call_with_unix_fd_list_sync("dev.brisq.Cua", "/dev/brisq/Cua", "dev.brisq.Cua", "ClipboardRead",
    GLib.Variant("(s)", ("text/plain;charset=utf-8",)), None, 0, 2000, None, None)
fd = fds.steal_fds()[reply.unpack()[0]]
sys.stdout.buffer.write(os.pread(fd, 1 << 20, 0))
`;
  const run = runTool("/usr/bin/python3", ["-c", code], { DBUS_SESSION_BUS_ADDRESS: gnome.session_bus, HOME: gnome.home });
  return run.status === 0 ? run.stdout : undefined;
}

// A calculator button's extents in its window's own coordinates, from AT-SPI itself.
function buttonExtents(name) {
  const code = `
import json, pyatspi
def find(node):
    if node.getRole() == pyatspi.ROLE_PUSH_BUTTON and node.name.split(" ")[0] == ${JSON.stringify(name)}:
        return node
    for child in node:
        if child:
            found = find(child)
            if found: return found
# The calculator's window, where it has one: a second registration of the
# same name may be there too.
for app in pyatspi.Registry.getDesktop(0):
    if app and app.name == "gnome-calculator" and app.childCount > 0:
        button = find(app[0])
        if button:
            print(json.dumps(list(button.queryComponent().getExtents(pyatspi.WINDOW_COORDS))))
            break
`;
  const run = runTool("/usr/bin/python3", ["-c", code], { DBUS_SESSION_BUS_ADDRESS: gnome.session_bus, HOME: gnome.home });
  assert.equal(run.status, 0, run.stderr);
  return JSON.parse(run.stdout);
}

before(async () => {
  gnome = await startGnome(["gnome-calculator", "mousepad", "qt6ct"]);
  if (gnome.skipped) {
    skipped = gnome.skipped;
    return;
  }
  chooseGnome(gnome);
  // Observed before its window is up, the calculator would be launched a second time.
  const shown = await eventually(() => shellWindows().some((w) => w[2] === "org.gnome.Calculator.desktop"), 60_000);
  assert.ok(shown, "the calculator's window never showed");
  session = await connect({ home: gnome.home });
  await observeUntil(CALCULATOR, (t) => indexOf(t, "button", "=") !== undefined);
});

after(async () => {
  await session?.client.close();
  await gnome?.stop?.();
});

test("each toolkit is observed with its tree and its window's image: GTK 4, GTK 3, Qt 6", async (t) => {
  if (skipped) return t.skip(skipped);
  for (const [app, ready] of [
    [CALCULATOR, (text) => indexOf(text, "button", "=") !== undefined],
    ["org.xfce.mousepad", (text) => /text entry area/.test(text)],
    ["qt6ct", (text) => indexOf(text, "tab", "Fonts") !== undefined],
  ]) {
    await observeUntil(app, ready);
    const shot = await act("get_app_state", { app });
    assert.ok(shot.structuredContent.width > 100 && shot.structuredContent.height > 100, JSON.stringify(shot.structuredContent));
    assert.ok(shot.content.some((c) => c.type === "image"), app);
  }
});

test("7 x 6 in gnome-calculator by element clicks, read back from the diff", async (t) => {
  if (skipped) return t.skip(skipped);
  const text = await observeUntil(CALCULATOR, (t) => indexOf(t, "button", "=") !== undefined);
  let last;
  for (const key of ["7", "×", "6", "="]) {
    last = await act("click", { app: CALCULATOR, element_index: indexOf(text, "button", key) });
    assert.equal(last.structuredContent.path, "accessibility");
  }
  const answer = /42/.test(textOf(last)) ? textOf(last) : await observeUntil(CALCULATOR, (t) => /42/.test(t));
  assert.match(answer, /42/);
});

test("a coordinate click on the model image lands on the button drawn there", async (t) => {
  if (skipped) return t.skip(skipped);
  const text = await observeUntil(CALCULATOR, (t) => indexOf(t, "button", "=") !== undefined);
  await act("click", { app: CALCULATOR, element_index: indexOf(text, "button", "7") });
  const shot = await act("get_app_state", { app: CALCULATOR });
  const window = calculatorWindow();
  const [bx, by, bw, bh] = buttonExtents("1");
  // GTK 4 counts from its frame; the image shows the frame.
  const scale = shot.structuredContent.width / window.w;
  const clicked = await act("click", { app: CALCULATOR, x: (bx + bw / 2) * scale, y: (by + bh / 2) * scale });
  assert.equal(clicked.structuredContent.path, "input");
  const shown = /71/.test(textOf(clicked)) ? textOf(clicked) : await observeUntil(CALCULATOR, (t) => /71/.test(t));
  assert.match(shown, /71/);
});

test("a line typed into mousepad (GTK 3) shows in the diff", async (t) => {
  if (skipped) return t.skip(skipped);
  const text = await observeUntil("org.xfce.mousepad", (t) => /text entry area/.test(t));
  await act("click", { app: "org.xfce.mousepad", element_index: indexOf(text, "text entry area") });
  const typed = await act("type_text", { app: "org.xfce.mousepad", text: "typed on Wayland" });
  const shown = /typed on Wayland/.test(textOf(typed))
    ? textOf(typed)
    : await observeUntil("org.xfce.mousepad", (t) => /typed on Wayland/.test(t));
  assert.match(shown, /typed on Wayland/);
});

test("a Qt 6 tab chosen by element", async (t) => {
  if (skipped) return t.skip(skipped);
  const text = await observeUntil("qt6ct", (t) => indexOf(t, "tab", "Fonts") !== undefined);
  const chosen = await act("click", { app: "qt6ct", element_index: indexOf(text, "tab", "Fonts") });
  // The tab group takes the chosen tab's name, and the Fonts page shows.
  const after = /Create fonts\.conf/.test(textOf(chosen)) ? textOf(chosen) : await observeUntil("qt6ct", (t) => /Create fonts\.conf/.test(t));
  assert.match(after, /tab group Fonts/);
  assert.match(after, /Create fonts\.conf/);
});

test("an application not running is started by observing it, as a Wayland client of the session", async (t) => {
  if (skipped) return t.skip(skipped);
  const text = await observeUntil(EDITOR, (t) => /text entry area/.test(t));
  assert.match(text, /Window: "[^"]*", App: pid \d+/);
  const windows = shellWindows();
  assert.ok(windows.some((w) => w[2] === "org.gnome.TextEditor.desktop"), JSON.stringify(windows));
});

test("a paste into a GTK 4 text view, the user's clipboard put back", async (t) => {
  if (skipped) return t.skip(skipped);
  const words = "the user's own words";
  const bytes = `[${[...Buffer.from(words)].map((b) => `byte ${b}`).join(", ")}]`;
  assert.ok(shell("ClipboardWrite", "text/plain;charset=utf-8", bytes).ok);
  const text = await observeUntil(EDITOR, (t) => /text entry area/.test(t));
  await act("click", { app: EDITOR, element_index: indexOf(text, "text entry area") });
  const pasted = await act("paste", { app: EDITOR, text: "pasted through the shell" });
  const shown = /pasted through the shell/.test(textOf(pasted))
    ? textOf(pasted)
    : await observeUntil(EDITOR, (t) => /pasted through the shell/.test(t));
  assert.match(shown, /pasted through the shell/);
  const kept = await eventually(() => clipboardText() === words, 10_000);
  assert.ok(kept, clipboardText());
});

test("a stale index after the user moved the window is refused with nothing posted", async (t) => {
  if (skipped) return t.skip(skipped);
  const text = await observeUntil(CALCULATOR, (t) => indexOf(t, "button", "=") !== undefined);
  const before = calculatorWindow();
  // The user drags the window by its header bar, where it shows no button, through the shell's own pointer.
  shell("Activate", before.id);
  shell("PointerMove", String(before.x + 250), String(before.y + 20));
  // The shell finds the surface under the pointer on its next frame; a press
  // before it goes where the pointer was.
  await sleep(200);
  shell("PointerButton", "1", "true");
  // Held until the window follows: a busy application asks the shell to move
  // its window only some time after the press.
  let step = 0;
  const moved = await eventually(() => {
    step = Math.min(step + 1, 30);
    shell("PointerMove", String(before.x + 250 + step * 12), String(before.y + 20 + step * 8));
    return calculatorWindow().x !== before.x;
  }, 10_000);
  shell("PointerButton", "1", "false");
  assert.ok(moved, "the window did not move");
  const refused = await call("click", { app: CALCULATOR, element_index: indexOf(text, "button", "7") });
  assert.ok(refused.isError, textOf(refused));
  assert.match(textOf(refused), /moved, resized or closed since its last observation; observe it again/);
});

test("the extension refuses bad arguments with a reason", async (t) => {
  if (skipped) return t.skip(skipped);
  const cases = [
    [["Activate", "12345"], /no window 12345/],
    [["WindowPixels", "12345"], /no window 12345/],
    [["PointerButton", "9", "true"], /no button 9/],
    [["Key", "0", "true"], /no key 0/],
    [["ScreenPixels", "(0, 0, 0, 0)"], /is not on the 1280x800 screen/],
    [["ScreenPixels", "(1200, 700, 200, 200)"], /is not on the 1280x800 screen/],
    [["PointerMove", "1e300", "0"], /off every screen/],
    [["ClipboardWrite", "not a type", "[]"], /cannot be offered/],
    [["Scroll", "5000", "0"], /at most 1000 lines/],
  ];
  for (const [args, reason] of cases) {
    const answer = shell(...args);
    assert.ok(!answer.ok, `${args.join(" ")} was taken`);
    assert.match(answer.error, /dev\.brisq\.Cua\.Error\.Refused/, args.join(" "));
    assert.match(answer.error, reason, args.join(" "));
  }
});
