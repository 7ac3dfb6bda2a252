// Step latency of the MCP server: one step is an action plus the observation
// that verifies it, timed from the client's tools/call to its answer through
// the official SDK. Prints one line per step: "step_ms=<ms> path=<path> changed=<bool>".
//
//   node bench/step_latency.mjs simulated STEPS   (HOME and BRISQ_CUA_SIM_DIR of a prepared desktop)
//   node bench/step_latency.mjs calculator STEPS  (HOME whose desktop choice is the X11 session)
//   node bench/step_latency.mjs mousepad STEPS
//   node bench/step_latency.mjs widgetfactory STEPS  (a slider set to 30 and 70 in turn, a progress bar beside it)
//   node bench/step_latency.mjs qt6ct STEPS          (its Appearance tab clicked, a progress bar on the page)
//   node bench/step_latency.mjs fixture STEPS        (the GTK fixture with 300 rows: its status label renamed)
//   node bench/step_latency.mjs firefox-click STEPS  (Firefox ESR, opened by the server, on the test form: a check box)
//   node bench/step_latency.mjs firefox-type STEPS   (the same page: a character typed into its name field)
//   node bench/step_latency.mjs calc STEPS           (LibreOffice Calc: a number typed into a cell and entered)
//   node bench/step_latency.mjs observe-MODE STEPS   (MODE's window observed again, unchanged: "step_ms" is one observation)
import { connect, indexOf, installBrowserEntries, textOf } from "../tests/mcp/support.mjs";

const [mode, stepsText] = process.argv.slice(2);
const steps = Number(stepsText);
const targets = {
  simulated: { app: "org.test.panel", role: "checkbox", name: "Wrap", tool: "click" },
  calculator: { app: "org.gnome.Calculator", role: "button", name: "1", tool: "click" },
  mousepad: { app: "org.xfce.mousepad", role: "text entry area", tool: "type_text" },
  widgetfactory: { app: "gtk3-widget-factory", role: "slider", tool: "set_value" },
  qt6ct: { app: "qt6ct", role: "tab", name: "Appearance", tool: "click" },
  fixture: { app: "org.brisq.cua.fixture", role: "button", name: "Rename status", tool: "click" },
  "firefox-click": { app: "firefox-esr", role: "check box", name: "Gift wrap", tool: "click", page: "form.html" },
  "firefox-type": { app: "firefox-esr", role: "text field", name: "Your name", tool: "type_text", page: "form.html" },
  calc: { app: "libreoffice-calc", role: "table", tool: "type_text", text: "7\n" },
};
const PAGES = new URL("../tests/mcp/pages/", import.meta.url).href;
const observeOnly = mode.startsWith("observe-");
const target = targets[observeOnly ? mode.slice("observe-".length) : mode];
if (target.page) installBrowserEntries(process.env.HOME);
const session = await connect({ home: process.env.HOME, env: { BRISQ_CUA_SIM_DIR: process.env.BRISQ_CUA_SIM_DIR ?? "" } });
const call = (name, args) => session.client.callTool({ name, arguments: args });
let text = textOf(await call("get_app_state", { app: target.app }));
// LibreOffice greets with its tip of the day.
if (/^Window: "Tip of the Day/m.test(text)) {
  await call("press_key", { app: target.app, key: "Escape" });
  text = textOf(await call("get_app_state", { app: target.app }));
}
if (target.page) {
  // The page reached as a user reaches it, then observed until its form is there.
  await call("press_key", { app: target.app, key: "ctrl+l" });
  await call("type_text", { app: target.app, text: PAGES + target.page });
  await call("press_key", { app: target.app, key: "Return" });
  for (let i = 0; i < 100 && indexOf(text, target.role, target.name) === undefined; ++i) {
    text = textOf(await call("get_app_state", { app: target.app }));
  }
}
const index = indexOf(text, target.role, target.name);
if (index === undefined) throw new Error(`no ${target.role} ${target.name} in\n${text}`);
if (target.tool === "type_text") await call("click", { app: target.app, element_index: index });
if (observeOnly) {
  for (let i = 0; i < steps; ++i) {
    const start = performance.now();
    const result = await call("get_app_state", { app: target.app });
    const ms = performance.now() - start;
    if (result.isError) throw new Error(textOf(result));
    console.log(`step_ms=${ms.toFixed(2)} elapsed_ms=${result.structuredContent.elapsed_ms}`);
  }
  await session.client.close();
  process.exit(0);
}
const argsOf = (i) => {
  if (target.tool === "click") return { app: target.app, element_index: index };
  if (target.tool === "set_value") return { app: target.app, element_index: index, value: i % 2 ? "30" : "70" };
  return { app: target.app, text: target.text ?? "x" };
};
for (let i = 0; i < steps; ++i) {
  const start = performance.now();
  const result = await call(target.tool, argsOf(i));
  const ms = performance.now() - start;
  if (result.isError) throw new Error(textOf(result));
  console.log(`step_ms=${ms.toFixed(2)} path=${result.structuredContent.path} changed=${result.structuredContent.changed}`);
}
await session.client.close();
