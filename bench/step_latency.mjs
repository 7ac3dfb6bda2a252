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
//   node bench/step_latency.mjs observe-MODE STEPS   (MODE's window observed again, unchanged: "step_ms" is one observation)
import { connect, indexOf, textOf } from "../tests/mcp/support.mjs";

const [mode, stepsText] = process.argv.slice(2);
const steps = Number(stepsText);
const targets = {
  simulated: { app: "org.test.panel", role: "checkbox", name: "Wrap", tool: "click" },
  calculator: { app: "org.gnome.Calculator", role: "button", name: "1", tool: "click" },
  mousepad: { app: "org.xfce.mousepad", role: "text entry area", tool: "type_text" },
  widgetfactory: { app: "gtk3-widget-factory", role: "slider", tool: "set_value" },
  qt6ct: { app: "qt6ct", role: "tab", name: "Appearance", tool: "click" },
  fixture: { app: "org.brisq.cua.fixture", role: "button", name: "Rename status", tool: "click" },
};
const observeOnly = mode.startsWith("observe-");
const target = targets[observeOnly ? mode.slice("observe-".length) : mode];
const session = await connect({ home: process.env.HOME, env: { BRISQ_CUA_SIM_DIR: process.env.BRISQ_CUA_SIM_DIR ?? "" } });
const call = (name, args) => session.client.callTool({ name, arguments: args });
const text = textOf(await call("get_app_state", { app: target.app }));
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
  return { app: target.app, text: "x" };
};
for (let i = 0; i < steps; ++i) {
  const start = performance.now();
  const result = await call(target.tool, argsOf(i));
  const ms = performance.now() - start;
  if (result.isError) throw new Error(textOf(result));
  console.log(`step_ms=${ms.toFixed(2)} path=${result.structuredContent.path} changed=${result.structuredContent.changed}`);
}
await session.client.close();
