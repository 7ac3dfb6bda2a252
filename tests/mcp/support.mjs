// Shared pieces of the MCP client tests: where the programs are, a server
// started through the official SDK, and the lines of an observation.
import { spawn, spawnSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import assert from "node:assert/strict";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

export const binDir = process.env.CUA_BIN_DIR ?? new URL("../../build/release/bin", import.meta.url).pathname;
export const bin = (name) => join(binDir, name);

export function tempHome() {
  return mkdtempSync(join(process.env.TMPDIR ?? tmpdir(), "brisq-mcp-"));
}

export function removeTree(path) {
  rmSync(path, { recursive: true, force: true });
}

// The server as an MCP client starts it: only the environment it is given.
// What it launches keeps its temporary files (a browser's sockets among them)
// in the test's own home, which goes with the test.
export async function connect({ home, args = [], env = {} }) {
  const transport = new StdioClientTransport({
    command: bin("brisq-cua-mcp"),
    args,
    env: { HOME: home, TMPDIR: home, PATH: "/usr/bin:/bin", LANG: "C.UTF-8", ...env },
    stderr: "pipe",
  });
  let stderr = "";
  transport.stderr?.on("data", (chunk) => (stderr += chunk));
  const client = new Client({ name: "brisq-cua-tests", version: "1.0.0" });
  // A server that ends on its own says why in what it printed.
  let closing = false;
  client.onclose = () => {
    if (!closing) process.stderr.write(`brisq-cua-mcp ended on its own; it printed:\n${stderr}\n`);
  };
  const close = client.close.bind(client);
  client.close = () => {
    closing = true;
    return close();
  };
  await client.connect(transport);
  return { client, transport, stderr: () => stderr };
}

export function textOf(result) {
  return result.content.filter((c) => c.type === "text").map((c) => c.text).join("\n");
}

// The index of the first observed element whose line matches: "\t\t12 button 7, ...".
export function indexOf(text, role, name) {
  const escaped = role.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
  const pattern = new RegExp(`^\\t*(\\d+) ${escaped}(?: \\([^)]*\\))?(?: (.*))?$`);
  for (const line of text.split("\n")) {
    const m = pattern.exec(line);
    if (!m) continue;
    const first = (m[2] ?? "").split(", ")[0];
    // A slider shows its value after its name; GTK 4 buttons may repeat theirs ("7 7").
    if (name === undefined || first === name || first.startsWith(`${name} `)) return Number(m[1]);
  }
  return undefined;
}

// One of our programs by name, or any program by its absolute path.
export function runTool(name, args, env) {
  return spawnSync(name.startsWith("/") ? name : bin(name), args, { env: { PATH: "/usr/bin:/bin", ...env }, encoding: "utf8", timeout: 60_000 });
}

// Makes the desktop the one the server of its home folder works on.
export function chooseDesktop(desktop) {
  const chosen = runTool("brisq-cua-desktop", ["use", "x11", "--display", desktop.display, "--session-bus",
    desktop.session_bus], { HOME: desktop.home });
  if (chosen.status !== 0) throw new Error(`brisq-cua-desktop use x11: ${chosen.stderr}`);
}

// A host program that describes its desktop in one JSON line and keeps it
// until its standard input ends: that description, with stop().
async function hostedDesktop(command, args) {
  const host = spawn(command, args, { stdio: ["pipe", "pipe", "inherit"] });
  const line = await new Promise((resolve, reject) => {
    let out = "";
    host.stdout.on("data", (chunk) => {
      out += chunk;
      const end = out.indexOf("\n");
      if (end >= 0) resolve(out.slice(0, end));
    });
    host.on("exit", (code) => reject(new Error(`${command} ended with ${code}`)));
  });
  const desktop = JSON.parse(line);
  desktop.stop = () =>
    new Promise((resolve) => {
      if (host.exitCode !== null) return resolve();
      host.on("exit", resolve);
      host.stdin.end();
    });
  return desktop;
}

// A private X11 desktop running the given applications (argv strings), until stopped.
export const startDesktop = (apps) => hostedDesktop(bin("brisq-cua-test-desktop"), apps);

// A private GNOME Shell session on Wayland (scripts/gnome_session.sh) running
// the given applications, until stopped; { skipped: reason } where this
// machine cannot start one (it needs root and GNOME Shell).
export async function startGnome(apps) {
  if (process.getuid?.() !== 0) return { skipped: "a private GNOME Shell session needs root here" };
  if (runTool("/usr/bin/which", ["gnome-shell"]).status !== 0) return { skipped: "GNOME Shell is not installed" };
  const session = await hostedDesktop("/bin/bash", [new URL("../../scripts/gnome_session.sh", import.meta.url).pathname, ...apps]);
  // Our extension's interface, called as any client of the session bus would.
  session.shell = (method, ...args) =>
    runTool("/usr/bin/gdbus", ["call", "--session", "--dest", "dev.brisq.Cua", "--object-path", "/dev/brisq/Cua",
      "--method", `dev.brisq.Cua.${method}`, ...args], { DBUS_SESSION_BUS_ADDRESS: session.session_bus });
  return session;
}

// Makes the GNOME session the one the server of its home folder works on.
export function chooseGnome(session) {
  const chosen = runTool("brisq-cua-desktop", ["use", "gnome", "--display", `${session.runtime_dir}/${session.wayland_display}`,
    "--session-bus", session.session_bus], { HOME: session.home });
  if (chosen.status !== 0) throw new Error(`brisq-cua-desktop use gnome: ${chosen.stderr}`);
}

export function readJson(path) {
  return JSON.parse(readFileSync(path, "utf8"));
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Observations of `app` through `client` until one's text passes `ready`
// (applications lay themselves out after they start); the last text read.
export async function observeUntil(client, app, ready, limit = 60_000) {
  let text = "";
  await eventually(async () => {
    const result = await client.callTool({ name: "get_app_state", arguments: { app } });
    text = textOf(result);
    return !result.isError && ready(text);
  }, limit);
  return text;
}

// What a suite's tests do through its session (`client` gives its client):
// call a tool; act, where an error fails the test; find an element that must
// be there; observe until ready, which must come.
export function agentTools(client) {
  const call = (name, args) => client().callTool({ name, arguments: args });
  return {
    call,
    async act(tool, args) {
      const result = await call(tool, args);
      assert.ok(!result.isError, `${tool}: ${textOf(result)}`);
      return textOf(result);
    },
    index(text, role, name) {
      const found = indexOf(text, role, name);
      assert.notEqual(found, undefined, `no ${role} ${name ?? ""} in\n${text}`);
      return found;
    },
    async observeUntil(app, ready, limit) {
      const text = await observeUntil(client(), app, ready, limit);
      assert.ok(ready(text), text);
      return text;
    },
  };
}

// Retries `attempt` until it returns something, for at most `limit` ms.
export async function eventually(attempt, limit = 20_000) {
  const end = Date.now() + limit;
  for (;;) {
    const value = await attempt();
    if (value) return value;
    if (Date.now() > end) return value;
    await sleep(200);
  }
}

// The test desktop's own entries: a private profile each, no network, and
// (as root) Chromium's --no-sandbox. What switches accessibility on is added
// by the server's launch, not here.
export function installBrowserEntries(home) {
  const folder = join(home, ".local", "share", "applications");
  mkdirSync(folder, { recursive: true });
  const chromiumProfile = join(home, "chromium-profile");
  const firefoxProfile = join(home, "firefox-profile");
  mkdirSync(firefoxProfile, { recursive: true });
  writeFileSync(join(firefoxProfile, "user.js"), [
    'user_pref("browser.aboutwelcome.enabled", false);',
    'user_pref("browser.shell.checkDefaultBrowser", false);',
    'user_pref("browser.startup.homepage_override.mstone", "ignore");',
    'user_pref("browser.startup.page", 0);',
    'user_pref("datareporting.policy.dataSubmissionEnabled", false);',
    'user_pref("toolkit.telemetry.reportingpolicy.firstRun", false);',
    'user_pref("browser.tabs.warnOnClose", false);',
    "",
  ].join("\n"));
  const entry = (name, exec) =>
    `[Desktop Entry]\nType=Application\nName=${name}\nExec=${exec}\nTerminal=false\n`;
  writeFileSync(join(folder, "chromium.desktop"), entry("Chromium",
    `chromium --no-sandbox --user-data-dir=${chromiumProfile} --no-first-run --disable-background-networking ` +
    "--disable-component-update --disable-sync --password-store=basic about:blank"));
  writeFileSync(join(folder, "firefox-esr.desktop"), entry("Firefox ESR",
    `firefox-esr --no-remote --profile ${firefoxProfile} about:blank`));
}
