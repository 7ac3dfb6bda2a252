// Warm observations of ordinary tasks' windows through the MCP server (the
// official SDK as client): LibreOffice Calc's sheet, and mousepad with its File
// menu open. Prints one line per observation: "window=<name> total_ms=<ms>
// elapsed_ms=<server's own> pid=<pid> title=<window title>".
//
//   node bench/task_observation.mjs OBSERVATIONS   (HOME whose desktop choice is the X11 session)
import { connect, indexOf, observeUntil, textOf } from "../tests/mcp/support.mjs";

const observations = Number(process.argv[2] ?? 5);
const session = await connect({ home: process.env.HOME });
const call = (name, args) => session.client.callTool({ name, arguments: args });

async function measure(name, app) {
  for (let i = 0; i < observations; ++i) {
    const start = performance.now();
    const result = await call("get_app_state", { app });
    const total = performance.now() - start;
    if (result.isError) throw new Error(textOf(result));
    const text = textOf(result);
    const [, title, pid] = /^Window: "(.*)", App: pid (\d+)\./m.exec(text);
    console.log(`window=${name} total_ms=${total.toFixed(1)} elapsed_ms=${result.structuredContent.elapsed_ms} pid=${pid} title=${title}`);
  }
}

// Calc greets its first start with a tip, closed as a user would.
const read = (t) =>
    (/^Window: "Tip of the Day/m.test(t) && indexOf(t, "button", "OK") !== undefined) || /^Window: "Untitled 1/m.test(t);
let text = await observeUntil(session.client, "libreoffice-calc", read);
if (/^Window: "Tip of the Day/m.test(text)) {
  const closed = await call("click", { app: "libreoffice-calc", element_index: indexOf(text, "button", "OK") });
  console.error(`tip: ${textOf(closed).split("\n")[0]}`);
}
text = await observeUntil(session.client, "libreoffice-calc", (t) => indexOf(t, "cell", "A1") !== undefined);
if (indexOf(text, "cell", "A1") === undefined) throw new Error(`no sheet in\n${text}`);
await measure("calc", "libreoffice-calc");

text = await observeUntil(session.client, "org.xfce.mousepad", (t) => indexOf(t, "menu bar item", "File") !== undefined);
await call("perform_secondary_action", {
  app: "org.xfce.mousepad", element_index: indexOf(text, "menu bar item", "File"), action: "Show Menu" });
await measure("menu", "org.xfce.mousepad");
await session.client.close();
