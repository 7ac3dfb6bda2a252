// Soak of one MCP server process: many observations (and actions) through the
// official SDK, with the server's resident memory, open descriptors and
// threads read from /proc at the start, after warm-up and after every hundred
// steps, and the step latency of each hundred. One line per hundred steps:
//   "steps=<first>-<last> p50=<ms> p95=<ms> max=<ms> rss_kib=<n> fds=<n> threads=<n>"
// and a "start ..." line before the first step.
//
//   node bench/soak.mjs simulated OBSERVATIONS ACTIONS  (HOME and BRISQ_CUA_SIM_DIR of a desktop with panel-scene.json)
//   node bench/soak.mjs calculator OBSERVATIONS         (HOME whose desktop choice is the X11 session)
import { readFileSync, readdirSync } from "node:fs";
import { connect, indexOf, textOf } from "../tests/mcp/support.mjs";

const [mode, observationsText, actionsText = "0"] = process.argv.slice(2);
const observations = Number(observationsText);
const actions = Number(actionsText);
const targets = {
  simulated: { app: "org.test.panel", role: "checkbox", name: "Wrap" },
  calculator: { app: "org.gnome.Calculator", role: "button", name: "1" },
};
const target = targets[mode];
if (!target || !(observations > 0)) throw new Error("usage: soak.mjs simulated|calculator OBSERVATIONS [ACTIONS]");

const session = await connect({ home: process.env.HOME, env: { BRISQ_CUA_SIM_DIR: process.env.BRISQ_CUA_SIM_DIR ?? "" } });
const pid = session.transport.pid;
const call = async (name, args) => {
  const result = await session.client.callTool({ name, arguments: args });
  if (result.isError) throw new Error(`${name}: ${textOf(result)}`);
  return result;
};

function resources() {
  const status = readFileSync(`/proc/${pid}/status`, "utf8");
  const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+)`, "m").exec(status)[1]);
  return `rss_kib=${field("VmRSS")} fds=${readdirSync(`/proc/${pid}/fd`).length} threads=${field("Threads")}`;
}
const percentile = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.ceil(p * sorted.length) - 1)];

console.log(`start ${resources()}`);
const index = indexOf(textOf(await call("get_app_state", { app: target.app })), target.role, target.name);
if (index === undefined) throw new Error(`no ${target.role} ${target.name} in ${target.app}`);
// Actions spread evenly among the observations; each action verifies with an observation of its own.
const total = observations + actions;
let window = [];
for (let step = 0, acted = 0; step < total; ++step) {
  const act = acted < actions && (step + 1) * actions >= (acted + 1) * total;
  const start = performance.now();
  if (act) {
    await call("click", { app: target.app, element_index: index });
    ++acted;
  } else {
    await call("get_app_state", { app: target.app });
  }
  window.push(performance.now() - start);
  if (window.length === 100 || step === total - 1) {
    const sorted = window.sort((a, b) => a - b);
    const first = step + 1 - window.length;
    console.log(`steps=${first}-${step} p50=${percentile(sorted, 0.5).toFixed(1)} p95=${percentile(sorted, 0.95).toFixed(1)} ` +
      `max=${sorted[sorted.length - 1].toFixed(1)} ${resources()}`);
    window = [];
  }
}
await session.client.close();
