import { connect, textOf } from "./support.mjs";
import { readFileSync } from "node:fs";
const s = await connect({ home: process.argv[2] });
const shellPid = process.argv[3];
const ticks = () => { const f = readFileSync(`/proc/${shellPid}/stat`, "utf8").split(") ")[1].split(" "); return Number(f[11]) + Number(f[12]); };
const t0 = ticks(); await new Promise((r) => setTimeout(r, 5000)); console.log("shell CPU idle, before any observation:", (ticks() - t0) / 5, "%");
const times = [];
for (let i = 0; i < 10; ++i) { const a = performance.now(); const r = await s.client.callTool({ name: "get_app_state", arguments: { app: "org.gnome.Calculator" } }); times.push(performance.now() - a); if (r.isError) console.log(textOf(r)); }
console.log("observe ms", times.map((t) => t.toFixed(0)).join(" "));
const t1 = ticks(); await new Promise((r) => setTimeout(r, 5000)); console.log("shell CPU after observing (stream running):", (ticks() - t1) / 5, "%");
await s.client.close();
