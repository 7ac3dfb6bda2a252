// The web as an agent uses it, in Chromium and in Firefox ESR, through the MCP
// server on a private X11 desktop: each browser is opened through the server
// (which switches its accessibility on), a page is reached by its address, a
// form is filled and sent by element actions, a link is followed and a long
// page scrolled to its end. A browser started plainly is observed by its image,
// with the cure named.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { join } from "node:path";
import { agentTools, chooseDesktop, connect, installBrowserEntries, eventually, indexOf, runTool, startDesktop, textOf } from "./support.mjs";

const PAGES = new URL("./pages/", import.meta.url).href;
let desktop;
let session;

const { call, act, index, observeUntil } = agentTools(() => session.client);
const xdotool = (...args) =>
  runTool("/usr/bin/xdotool", args, { DISPLAY: desktop.display, HOME: desktop.home }).stdout.trim();

before(async () => {
  // An ordinary application beside the browsers, as on any desktop.
  desktop = await startDesktop(["mousepad"]);
  installBrowserEntries(desktop.home);
  chooseDesktop(desktop);
  session = await connect({ home: desktop.home });
});

after(async () => {
  await session?.client.close();
  await desktop?.stop();
});

const hasDocument = (t) => /^\t*\d+ HTML content/m.test(t);

// Opens the page at `address` the way a user does: the address bar, the address, Return.
async function open(app, page, title) {
  await act("press_key", { app, key: "ctrl+l" });
  await act("type_text", { app, text: PAGES + page });
  await act("press_key", { app, key: "Return" });
  return observeUntil(app, (t) => new RegExp(`^\\t*\\d+ HTML content ${title}, URL: ${PAGES}${page}`, "m").test(t));
}

// Sets a text field as an agent does, with set_value, in either browser (typed
// as a user where the browser takes no value), and finds the value in the answer.
async function fill(app, text, name, value) {
  const at = indexOf(text, "text field", name) ?? index(text, "text entry area", name);
  const answer = await act("set_value", { app, element_index: at, value });
  assert.ok(answer.includes(value), answer);
  return answer;
}

for (const [app, name] of [["chromium", "Chromium"], ["firefox-esr", "Firefox"]]) {
  test(`${name}: opened through the server, a page is reached by its address, its form filled and sent`, async () => {
    // Launched by this first look, which answers once the browser's page is in its tree.
    const first = await call("get_app_state", { app });
    assert.ok(!first.isError && hasDocument(textOf(first)), textOf(first));
    let text = await open(app, "form.html", "Order form");
    // The page as an agent needs it: heading level, a sentence with its link, a select's choice.
    assert.match(text, /^\t*\d+ heading level 1 Order form$/m);
    assert.match(text, /^\t*\d+ text Fill in the form and send it\. Read the article\.$/m);
    assert.match(text, new RegExp(`^\\t*\\d+ link Read the article, URL: ${PAGES}article\\.html$`, "m"));
    assert.match(text, /^\t*\d+ pop up button \(settable\) Size, Value: Medium, Description: options: Small, Medium, Large$/m);
    assert.equal(text.match(/^\t*\d+ text Your name$/gm)?.length, 1, text);

    await fill(app, text, "Your name", "Ada");
    // A date's segments are steppers; Chromium's keep a value set through accessibility: typed as a user.
    for (const [segment, value] of [["Month", "3"], ["Day", "14"], ["Year", "2027"]]) {
      const answer = await act("set_value", { app, element_index: index(text, "stepper (settable)", segment), value });
      assert.match(answer, new RegExp(`stepper \\(settable\\) ${segment}.*, Value: 0*${value},`), answer);
    }
    await fill(app, text, "Notes", "ring twice");
    await act("set_value", { app, element_index: index(text, "pop up button", "Size"), value: "Large" });
    const pointer = xdotool("getmouselocation");
    const active = xdotool("getactivewindow");
    for (const [role, label] of [["radio button", "Courier"], ["check box", "Gift wrap"], ["toggle button", "Express"]]) {
      const clicked = await call("click", { app, element_index: index(text, role, label) });
      assert.ok(!clicked.isError, textOf(clicked));
      assert.equal(clicked.structuredContent.path, "accessibility", textOf(clicked));
    }
    assert.equal(xdotool("getmouselocation"), pointer);
    assert.equal(xdotool("getactivewindow"), active);
    await act("click", { app, element_index: index(text, "button", "Send order") });
    text = await observeUntil(app, (t) => /Ordered: /.test(t));
    assert.match(text, /Ordered: name=Ada; notes=ring twice; size=Large; delivery=courier; when=2027-03-14; gift=yes; express=true/);
  });

  test(`${name}: a link is followed and the new page's address is in the answer`, async () => {
    const text = await observeUntil(app, (t) => indexOf(t, "link", "Read the article") !== undefined);
    const followed = await act("click", { app, element_index: index(text, "link", "Read the article") });
    const arrived = new RegExp(`HTML content A long article, URL: ${PAGES}article\\.html`);
    if (!arrived.test(followed)) await observeUntil(app, (t) => arrived.test(t));
  });

  test(`${name}: a long page shows its visible part, counts the rest, and is scrolled to its end`, async () => {
    let text = await observeUntil(app, (t) => /more elements below the visible area/.test(t));
    assert.match(text, /^\t*\d+ heading level 1 A long article$/m);
    assert.match(text, /^\t*\d+ navigation landmark Contents$/m);
    assert.match(text, /^\t*\d+ link Section 1, URL: .*article\.html#s1$/m);
    assert.doesNotMatch(text, /The last paragraph of the article/);
    const page = index(text, "HTML content", "A long article");
    const last = /^\t*[~+]?\t*\d+ text The last paragraph of the article\.$/m;
    let seen = "";
    for (let i = 0; i < 40 && !last.test(seen); ++i) {
      seen = await act("scroll", { app, element_index: page, direction: "down", pages: 3 });
    }
    text = await observeUntil(app, (t) => last.test(t));
    assert.match(text, /more elements above the visible area; scroll up to reach them/);
    assert.doesNotMatch(text, /more elements below the visible area/);
  });

  test(`${name}: a frame's content is walked and acted on`, async () => {
    let text = await open(app, "frames.html", "A page with a frame");
    const pressed = await act("click", { app, element_index: index(text, "button", "Press inside") });
    if (!/button Pressed inside/.test(pressed)) {
      text = await observeUntil(app, (t) => indexOf(t, "button", "Pressed inside") !== undefined);
    }
    assert.match(text + pressed, /Inside the frame\./);
  });
}

test("Chromium started plainly is observed by its image, with the cure named", async () => {
  const quit = xdotool("search", "--onlyvisible", "--class", "chromium");
  for (const id of quit.split("\n").filter(Boolean)) xdotool("windowclose", id);
  await eventually(() => xdotool("search", "--onlyvisible", "--class", "chromium") === "", 30_000);
  const plain = spawn("chromium", ["--no-sandbox", `--user-data-dir=${join(desktop.home, "plain-profile")}`,
    "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync",
    `${PAGES}form.html`], {
    env: { HOME: desktop.home, TMPDIR: desktop.home, PATH: "/usr/bin:/bin", DISPLAY: desktop.display,
           DBUS_SESSION_BUS_ADDRESS: desktop.session_bus },
    stdio: "ignore",
  });
  try {
    const result = await eventually(async () => {
      const r = await call("get_app_state", { app: "chromium" });
      return !r.isError && /^Image only: /m.test(textOf(r)) ? r : undefined;
    }, 60_000);
    assert.ok(result, "no image-only observation of plain Chromium");
    assert.match(textOf(result), /keeps its web content hidden from accessibility; quit it and open it through brisq-cua, or start it with ACCESSIBILITY_ENABLED=1 in its environment and the flag --force-renderer-accessibility/);
    assert.ok(result.content.some((c) => c.type === "image"));
    const { width, height } = result.structuredContent;
    const clicked = await call("click", { app: "chromium", x: width / 2, y: height / 2 });
    assert.ok(!clicked.isError, textOf(clicked));
    assert.equal(clicked.structuredContent.path, "input");
  } finally {
    plain.kill();
  }
});
