// Warm observations of web pages through the MCP server (the official SDK as
// client), in Chromium and in Firefox ESR opened through the server: the long
// article at its top, after a scroll, and zoomed out until all of it is shown
// (our walk of the whole page, no part left out); the order form; the step
// that follows a link; and the tool calls that fill and send the form.
// Prints one line per figure:
//   "browser=<app> page=<name> total_ms=<ms> elapsed_ms=<server's own> pid=<pid> title=<window title>"
//   "browser=<app> step=click_link total_ms=<ms>"
//   "browser=<app> step=fill_and_submit tool_calls=<n> sent=<true|false>"
//
//   node bench/web_observation.mjs OBSERVATIONS   (HOME whose desktop choice is the X11 session)
import { connect, indexOf, observeUntil, textOf } from "../tests/mcp/support.mjs";

const PAGES = new URL("../tests/mcp/pages/", import.meta.url).href;
const observations = Number(process.argv[2] ?? 5);
const session = await connect({ home: process.env.HOME });
let calls = 0;
const call = (name, args) => {
  ++calls;
  return session.client.callTool({ name, arguments: args });
};

async function measure(app, page) {
  for (let i = 0; i < observations; ++i) {
    const start = performance.now();
    const result = await call("get_app_state", { app });
    const total = performance.now() - start;
    if (result.isError) throw new Error(textOf(result));
    const [, title, pid] = /^Window: "(.*)", App: pid (\d+)\./m.exec(textOf(result));
    console.log(`browser=${app} page=${page} total_ms=${total.toFixed(1)} ` +
                `elapsed_ms=${result.structuredContent.elapsed_ms} pid=${pid} title=${title}`);
  }
}

async function open(app, page, title) {
  await call("press_key", { app, key: "ctrl+l" });
  await call("type_text", { app, text: PAGES + page });
  await call("press_key", { app, key: "Return" });
  return observeUntil(session.client, app, (t) => t.includes(`HTML content ${title}, URL: ${PAGES}${page}`));
}

for (const app of ["chromium", "firefox-esr"]) {
  await observeUntil(session.client, app, (t) => /HTML content/.test(t), 90_000);
  let text = await open(app, "article.html", "A long article");
  await measure(app, "article_top");
  await call("scroll", { app, element_index: indexOf(text, "HTML content", "A long article"), direction: "down", pages: 3 });
  await observeUntil(session.client, app, (t) => /more elements above the visible area/.test(t));
  await measure(app, "article_scrolled");
  for (let i = 0; i < 6; ++i) await call("press_key", { app, key: "ctrl+minus" });
  await observeUntil(session.client, app, (t) => !/more elements (above|below) the visible area/.test(t));
  await measure(app, "article_whole");
  await call("press_key", { app, key: "ctrl+0" });

  text = await open(app, "form.html", "Order form");
  await measure(app, "form");

  // Filled and sent as an agent does it, counted from the first look at the form.
  calls = 0;
  text = textOf(await call("get_app_state", { app }));
  await call("click", { app, element_index: indexOf(text, "text field", "Your name") });
  await call("type_text", { app, text: "Ada\tring twice" });
  await call("set_value", { app, element_index: indexOf(text, "pop up button", "Size"), value: "Large" });
  await call("click", { app, element_index: indexOf(text, "radio button", "Courier") });
  await call("click", { app, element_index: indexOf(text, "check box", "Gift wrap") });
  const sent = textOf(await call("click", { app, element_index: indexOf(text, "button", "Send order") }));
  console.log(`browser=${app} step=fill_and_submit tool_calls=${calls} ` +
              `sent=${/Ordered: name=Ada; notes=ring twice; size=Large; delivery=courier; gift=yes/.test(sent)}`);

  const start = performance.now();
  const followed = await call("click", { app, element_index: indexOf(text, "link", "Read the article") });
  const total = performance.now() - start;
  if (followed.isError) throw new Error(textOf(followed));
  console.log(`browser=${app} step=click_link total_ms=${total.toFixed(1)} ` +
              `arrived=${/HTML content A long article/.test(textOf(followed))}`);
}
await session.client.close();
