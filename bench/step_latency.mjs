// Step latency of the MCP server: one step is an action plus the observation
// that verifies it, timed from the client's tools/call to its answer through
// the official SDK. Prints one line per step: "step_ms=<ms> path=<path> changed=<bool>".
//
//   node bench/step_latency.mjs simulated STEPS   (HOME and BRISQ_CUA_SIM_DIR of a prepared desktop)
//   node bench/step_latency.mjs calculator STEPS  (HOME whose desktop choice is the X11 session)
//   node bench/step_latency.mjs mousepad STEPS
import { connect, indexOf, textOf } from "../tests/mcp/support.mjs";

const [mode, stepsText] = process.argv.slice(2);
const steps = Number(stepsText);
const targets = {
  simulated: { app: "org.test.panel", role: "checkbox", name: "Wrap", tool: "click" },
  calculator: { app: "org.gnome.Calculator", role: "button", name: "1", tool: "click" },
  mousepad: { app: "org.xfce.mousepad", role: "text entry area", tool: "type_text" },
};
const target = targets[mode];
const session = await connect({ home: process.env.HOME, env: { BRISQ_CUA_SIM_DIR: process.env.BRISQ_CUA_SIM_DIR ?? "" } });
const call = (name, args) => session.client.callTool({ name, arguments: args });
const text = textOf(await call("get_app_state", { app: target.app }));
const index = indexOf(text, target.role, target.name);
if (index === undefined) throw new Error(`no ${target.role} ${target.name} in\n${text}`);
if (target.tool === "type_text") await call("click", { app: target.app, element_index: index });
const args = target.tool === "click" ? { app: target.app, element_index: index } : { app: target.app, text: "x" };
for (let i = 0; i < steps; ++i) {
  const start = performance.now();
  const result = await call(target.tool, args);
  const ms = performance.now() - start;
  if (result.isError) throw new Error(textOf(result));
  console.log(`step_ms=${ms.toFixed(2)} path=${result.structuredContent.path} changed=${result.structuredContent.changed}`);
}
await session.client.close();
