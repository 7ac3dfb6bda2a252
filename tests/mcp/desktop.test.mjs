// The MCP server on a private X11 desktop (Xvfb, AT-SPI) with GTK applications,
// driven by the official SDK: element actions go through the accessibility
// layer and leave the user's pointer and active window alone.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { chooseDesktop, bin, connect, eventually, indexOf, observeUntil as observe, runTool, startDesktop, textOf } from "./support.mjs";

const FIXTURE = "org.brisq.cua.fixture";
let desktop;
let session;

const call = (name, args) => session.client.callTool({ name, arguments: args });
const inSession = (program, args) =>
  runTool(program, args, { DISPLAY: desktop.display, DBUS_SESSION_BUS_ADDRESS: desktop.session_bus, HOME: desktop.home });
const xdotool = (...args) => inSession("/usr/bin/xdotool", args).stdout.trim();

// The window the user is in and where the user's pointer is.
function userSide() {
  const [x, y] = xdotool("getmouselocation", "--shell").split("\n");
  return { active: xdotool("getactivewindow"), pointer: `${x} ${y}` };
}

const observeUntil = (app, ready) => observe(session.client, app, ready);

async function act(tool, args) {
  const result = await call(tool, args);
  assert.ok(!result.isError, `${tool}: ${textOf(result)}`);
  return result;
}

before(async () => {
  desktop = await startDesktop(["mousepad", "gnome-calculator", `${bin("brisq-cua-gtk-fixture")} BRISQ_MCP_FIXTURE --gallery`]);
  chooseDesktop(desktop);
  session = await connect({ home: desktop.home });
  // Every application up, then the user at work in mousepad: the window no action may take over.
  await observeUntil("org.gnome.Calculator", (t) => indexOf(t, "button", "=") !== undefined);
  await observeUntil(FIXTURE, (t) => /Copies/.test(t));
  await observeUntil("org.xfce.mousepad", (t) => /text entry area/.test(t));
  const mousepad = xdotool("search", "--onlyvisible", "--class", "mousepad").split("\n")[0];
  xdotool("windowactivate", "--sync", mousepad);
});

after(async () => {
  await session?.client.close();
  await desktop?.stop();
});

test("7 x 6 in gnome-calculator by element clicks, read back from the diff", async () => {
  const text = await observeUntil("org.gnome.Calculator", (t) => indexOf(t, "button", "=") !== undefined);
  // Each key once: GTK 4 names a button by its label twice and gives the label again as a child.
  assert.match(text, /^\t*\d+ button 7$/m);
  assert.doesNotMatch(text, /^\t*\d+ text 7$/m);
  assert.match(text, /^\t*\d+ button π, Help: Pi/m);
  // An icon button is named by its tooltip.
  assert.match(text, /^\t*\d+ button Clear Display \[Escape\]$/m);
  const user = userSide();
  let last;
  for (const key of ["7", "×", "6", "="]) {
    const index = indexOf(text, "button", key);
    assert.notEqual(index, undefined, `no button ${key} in\n${text}`);
    last = await act("click", { app: "org.gnome.Calculator", element_index: index });
    assert.equal(last.structuredContent.path, "accessibility");
  }
  // The calculator solves in a worker thread and shows the answer on a timer: on
  // a busy machine it lands after the click's settle window, in the next diff.
  const answer = /42/.test(textOf(last)) ? textOf(last) : await observeUntil("org.gnome.Calculator", (t) => /42/.test(t));
  assert.match(answer, /42/);
  assert.deepEqual(userSide(), user);
});

// The calculator shows a pressed key some 270 ms after the press and its
// answer some 330 ms after "=", from a timer: the click's wait for its
// reaction catches it every time.
test("the calculator's late answer is in the click's own diff, 20 times out of 20", async () => {
  const text = await observeUntil("org.gnome.Calculator", (t) => indexOf(t, "button", "=") !== undefined);
  for (let run = 0; run < 20; ++run) {
    let last;
    for (const key of ["7", "×", "6", "="]) {
      last = await act("click", { app: "org.gnome.Calculator", element_index: indexOf(text, "button", key) });
    }
    assert.match(textOf(last), /42/, `run ${run}: ${textOf(last)}`);
  }
});

test("a value set and a secondary action fired in the GTK fixture", async () => {
  const text = await observeUntil(FIXTURE, (t) => /Copies/.test(t));
  const copies = indexOf(text, "stepper");
  assert.notEqual(copies, undefined, text);
  const user = userSide();
  const set = await act("set_value", { app: FIXTURE, element_index: copies, value: "4" });
  assert.equal(set.structuredContent.path, "accessibility");
  assert.match(textOf(set), /stepper[^\n]* 4/);
  const stepped = await act("perform_secondary_action", { app: FIXTURE, element_index: copies, action: "Increment" });
  assert.match(textOf(stepped), /stepper[^\n]* 5/);
  assert.deepEqual(userSide(), user);
});

test("an icon view's items by their text, one opened by index; a combo box by the text it shows", async () => {
  const text = await observeUntil(FIXTURE, (t) => /icon notes\.txt/.test(t));
  // Selected before the view was laid out, GTK never says it is showing.
  assert.notEqual(indexOf(text, "icon", "Music"), undefined, text);
  assert.match(text, /pop up button[^\n]*Otto/);
  const notes = indexOf(text, "icon", "notes.txt");
  assert.notEqual(notes, undefined, text);
  const opened = await act("click", { app: FIXTURE, element_index: notes });
  assert.equal(opened.structuredContent.path, "accessibility", textOf(opened));
  assert.match(textOf(opened), /Opened: notes\.txt/);
});

// The screen frame of the fixture's last element of a role, from AT-SPI
// itself, and of its window as the X server has it (the window's picture
// holds its own area, not the window manager's title bar above it).
function fixtureFrames(role) {
  const code = `
import json, pyatspi
def find(node, role):
    found = [node] if node.getRole() == role else []
    for child in node:
        if child: found += find(child, role)
    return found
for app in pyatspi.Registry.getDesktop(0):
    if app and app.name == "brisq-cua-gtk-fixture":
        window = app[0]
        entry = find(window, getattr(pyatspi, "ROLE_${role}"))[-1]
        box = lambda n: list(n.queryComponent().getExtents(pyatspi.DESKTOP_COORDS))
        print(json.dumps({"window": box(window), "element": box(entry)}))
`;
  const run = inSession("/usr/bin/python3", ["-c", code]);
  assert.equal(run.status, 0, run.stderr);
  const frames = JSON.parse(run.stdout);
  const id = xdotool("search", "--onlyvisible", "--name", "^CUA Synthetic Fixture$").split("\n")[0];
  const info = inSession("/usr/bin/xwininfo", ["-id", id]).stdout;
  const field = (name) => Number(new RegExp(`${name}:\\s+(-?\\d+)`).exec(info)[1]);
  frames.window = [field("Absolute upper-left X"), field("Absolute upper-left Y"), field("Width"), field("Height")];
  return frames;
}

test("a coordinate click on the model image lands on the element drawn there", async () => {
  const text = await observeUntil(FIXTURE, (t) => indexOf(t, "text entry area", "Placeholder: Note") !== undefined);
  const note = indexOf(text, "text entry area", "Placeholder: Note");
  const shot = await call("get_app_state", { app: FIXTURE });
  const { window, element } = fixtureFrames("TEXT");
  const scale = shot.structuredContent.width / window[2];
  const x = (element[0] + element[2] / 2 - window[0]) * scale;
  const y = (element[1] + element[3] / 2 - window[1]) * scale;
  const pointer = userSide().pointer;
  const clicked = await act("click", { app: FIXTURE, x, y });
  assert.equal(clicked.structuredContent.path, "input");
  const after = textOf(await call("get_app_state", { app: FIXTURE }));
  assert.match(after, new RegExp(`The focused UI element is ${note} text entry area`));
  assert.equal(userSide().pointer, pointer);
});

test("a line typed into mousepad, selected whole and replaced", async () => {
  await observeUntil("org.xfce.mousepad", (t) => /text entry area/.test(t));
  const area = indexOf(await observeUntil("org.xfce.mousepad", () => true), "text entry area");
  await act("click", { app: "org.xfce.mousepad", element_index: area });
  const typed = await act("type_text", { app: "org.xfce.mousepad", text: "first line from MCP" });
  assert.match(textOf(typed), /first line from MCP/);
  await act("press_key", { app: "org.xfce.mousepad", key: "ctrl+a" });
  const replaced = await act("type_text", { app: "org.xfce.mousepad", text: "replaced" });
  const after = await observeUntil("org.xfce.mousepad", (t) => /replaced/.test(t));
  assert.doesNotMatch(after, /first line from MCP/);
  assert.ok(replaced.structuredContent.changed);
});

// mousepad's text replaced by `text`; its observation before.
async function mousepadHolding(text) {
  const app = "org.xfce.mousepad";
  const observed = await observeUntil(app, (t) => /text entry area/.test(t));
  await act("click", { app, element_index: indexOf(observed, "text entry area") });
  await act("press_key", { app, key: "ctrl+a" });
  await act("type_text", { app, text });
  return observed;
}

test("mousepad's selection is named after shift+End, and its caret's line and column before", async () => {
  const app = "org.xfce.mousepad";
  await mousepadHolding("one\ntwo\nthree");
  await act("press_key", { app, key: "Up" });
  const home = textOf(await act("press_key", { app, key: "Home" }));
  assert.match(home, /^The caret in \d+ is on line 2, column 1$/m);
  const selected = textOf(await act("press_key", { app, key: "shift+End" }));
  assert.match(selected, /^Selected in \d+: "two"$/m);
});

// Where mousepad draws a character of its text, in the window's image: AT-SPI
// places the character on the screen, the X server places the window.
function mousepadCharacterInImage(offset, imageWidth) {
  const code = `
import json, pyatspi
for app in pyatspi.Registry.getDesktop(0):
    if app and app.name == "mousepad":
        def find(node):
            if node.getRole() == pyatspi.ROLE_TEXT and node.getState().contains(pyatspi.STATE_EDITABLE): return node
            for child in node:
                found = child and find(child)
                if found: return found
        e = find(app[0]).queryText().getCharacterExtents(${offset}, pyatspi.DESKTOP_COORDS)
        print(json.dumps(list(e)))
`;
  const run = inSession("/usr/bin/python3", ["-c", code]);
  assert.equal(run.status, 0, run.stderr);
  const [cx, cy, cw, ch] = JSON.parse(run.stdout);
  const id = xdotool("search", "--onlyvisible", "--class", "mousepad").split("\n")[0];
  const info = inSession("/usr/bin/xwininfo", ["-id", id]).stdout;
  const field = (name) => Number(new RegExp(`${name}:\\s+(-?\\d+)`).exec(info)[1]);
  const scale = imageWidth / field("Width");
  // A quarter into the character: the caret goes before it.
  return { x: (cx + cw / 4 - field("Absolute upper-left X")) * scale, y: (cy + ch / 2 - field("Absolute upper-left Y")) * scale };
}

// The image an agent is shown is where its points land, also after a menu
// opened over the window and closed again (the picture then held the menu).
test("a click on a point of mousepad's image after a menu opened and closed lands on that line", async () => {
  const app = "org.xfce.mousepad";
  const text = await mousepadHolding("one\ntwo\nthree\nfour");
  await act("click", { app, element_index: indexOf(text, "menu bar item", "File") });
  await act("press_key", { app, key: "Escape" });
  const shot = await call("get_app_state", { app });
  const { x, y } = mousepadCharacterInImage("one\ntwo\nth".length, shot.structuredContent.width);
  await act("click", { app, x, y });
  await act("type_text", { app, text: "X" });
  const after = await observeUntil(app, (t) => /X/.test(t));
  assert.match(after, /one\\ntwo\\nthXree\\nfour/);
});

test("a stale index after the window moved is refused with nothing posted", async () => {
  const text = await observeUntil("org.gnome.Calculator", (t) => indexOf(t, "button", "=") !== undefined);
  const window = xdotool("search", "--onlyvisible", "--name", "Calculator").split("\n")[0];
  inSession("/usr/bin/xdotool", ["windowmove", "--sync", window, "40", "40"]);
  const before = await eventually(async () => {
    const r = await call("click", { app: "org.gnome.Calculator", element_index: indexOf(text, "button", "7") });
    return r.isError ? r : undefined;
  }, 10_000);
  assert.ok(before, "the click was not refused");
  assert.match(textOf(before), /moved, resized or closed since its last observation; observe it again/);
});
