"use strict";

// The run page's log viewer as a reader meets it: tools' colours, where a log opens, links to
// lines, the raw file, a running step's tail and the line times.

const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { fileServerAndBrowser, newPage, screenshot } = require("./harness");
const { createPipeline, startRun, waitForRun, runToEnd, runPageHash } = require("./run-helpers");

const shared = fileServerAndBrowser();
const STEP = "stage-000-job-000-step-000";

function luminance(rgb) {
  const lin = (v) => {
    const c = v / 255;
    return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
  };
  return 0.2126 * lin(rgb[0]) + 0.7152 * lin(rgb[1]) + 0.0722 * lin(rgb[2]);
}
const parseRgb = (css) => css.match(/\d+/g).slice(0, 3).map(Number);
function contrast(a, b) {
  const [x, y] = [luminance(parseRgb(a)), luminance(parseRgb(b))];
  return (Math.max(x, y) + 0.05) / (Math.min(x, y) + 0.05);
}

// Computed style of the element that holds exactly `text` in the log.
function styleOf(page, text) {
  return page.evaluate((text) => {
    const all = [...document.querySelectorAll(".log-viewer .tx, .log-viewer .tx *")];
    const el = all.find((e) => e.childNodes.length === 1 && e.firstChild.nodeType === Node.TEXT_NODE && e.textContent === text);
    if (!el) return null;
    const s = getComputedStyle(el);
    return { tag: el.tagName, color: s.color, background: s.backgroundColor, weight: s.fontWeight, italic: s.fontStyle, line: s.textDecorationLine };
  }, text);
}

const viewerBox = (page) =>
  page.locator(".log-viewer").evaluate((el) => ({ top: el.scrollTop, height: el.clientHeight, scrollHeight: el.scrollHeight }));
const atBottom = (box) => box.scrollHeight - box.top - box.height <= 18;
const polls = (page) => page.evaluate(() => performance.getEntriesByName("run-details-poll").length);

test("tools' colours show as styled text while search, copy and the rows stay plain text", async () => {
  const { server, browser } = shared;
  const lines = [
    String.raw`printf '\033[31mred\033[0m plain \033[1;3;4;92mbold\033[22m still\033[0m\n'`,
    String.raw`printf '\033[38;5;208morange\033[0m \033[38;2;10;20;200mdeep\033[0m \033[38:2::255:0:128mpink\033[0m \033[48;5;226myellow\033[0m \033[30;42mok\033[0m\n'`,
    String.raw`printf '\033[35mcarried\nacross\033[39m back\n'`,
    String.raw`printf '\033[32m<img src=x onerror=window.__pwned=1>\033[0m\n'`,
    "head -c 3000 /dev/zero | tr '\\0' x; echo",
  ];
  const pipe = await createPipeline(server, [{ name: "s", jobs: [{ name: "j", steps: [{ name: "colours", run: lines.join("\n") }] }] }]);
  const buildId = (await runToEnd(server, pipe)).build_id;
  const page = await newPage(browser, server.baseURL);
  await page.context().grantPermissions(["clipboard-read", "clipboard-write"]);
  await page.goto("/" + runPageHash(pipe, buildId));
  // The row's text is in several styled pieces: it is matched whole.
  const acrossBack = page.locator(".log-viewer .tx").filter({ hasText: /^across back$/ });
  await acrossBack.waitFor();
  await screenshot(page, "run-page-log-colours");

  const texts = await page.locator(".log-viewer .tx").allTextContents();
  for (const line of ["red plain bold still", "orange deep pink yellow ok", "carried", "across back", "<img src=x onerror=window.__pwned=1>"]) {
    assert.ok(texts.includes(line), `${line} in ${JSON.stringify(texts)}`);
  }
  assert.ok(!texts.some((t) => t.includes("\x1b") || t.includes("[0m")), "no sequence is shown");
  assert.equal(await page.locator("#app img").count(), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);

  // A long line keeps its row's height and scrolls sideways inside the viewer only.
  const long = await page.locator(".log-viewer .row").filter({ hasText: "x".repeat(3000) }).evaluate((row) => {
    const viewer = row.closest(".log-viewer");
    return { height: row.getBoundingClientRect().height, scrolls: viewer.scrollWidth > viewer.clientWidth, page: document.documentElement.scrollWidth <= innerWidth };
  });
  assert.deepEqual(long, { height: 18, scrolls: true, page: true });
  const viewer = await page.locator(".log-viewer").evaluate((el) => getComputedStyle(el).backgroundColor);
  const ink = "rgb(214, 222, 235)";
  const expect = [
    ["red", { color: "rgb(244, 123, 132)", weight: "400", italic: "normal", line: "none" }],
    ["bold", { color: "rgb(140, 224, 160)", weight: "700", italic: "italic", line: "underline" }],
    [" still", { color: "rgb(140, 224, 160)", weight: "400", italic: "italic", line: "underline" }],
    ["orange", { color: "rgb(255, 135, 0)" }],
    ["pink", { color: "rgb(255, 0, 128)" }],
    ["yellow", { background: "rgb(255, 255, 0)" }],
    ["ok", { background: "rgb(95, 199, 122)" }],
    ["carried", { color: "rgb(211, 138, 226)" }],
    ["across", { color: "rgb(211, 138, 226)" }],
  ];
  for (const [text, want] of expect) {
    const got = await styleOf(page, text);
    assert.ok(got, `${text} is shown on its own`);
    for (const [k, value] of Object.entries(want)) assert.equal(got[k], value, `${text}: ${k}`);
  }
  // After a reset of the colour alone the text is the viewer's own.
  const back = await acrossBack.evaluate((tx) => ({
    last: tx.lastChild.nodeType === Node.TEXT_NODE ? tx.lastChild.textContent : null,
    color: getComputedStyle(tx).color,
  }));
  assert.deepEqual(back, { last: " back", color: ink });
  // Colours that would not read are made to: a dark blue on the dark viewer, the default or
  // a dark text on a light background.
  const deep = await styleOf(page, "deep");
  assert.notEqual(deep.color, "rgb(10, 20, 200)");
  for (const [text, behind] of [["deep", viewer], ["yellow", "rgb(255, 255, 0)"], ["ok", "rgb(95, 199, 122)"]]) {
    const got = await styleOf(page, text);
    assert.ok(contrast(got.color, behind) >= 4.5, `${text}: ${got.color} on ${behind}`);
  }

  // A match across two styles is one mark holding both; matches count the plain text.
  const search = page.getByRole("searchbox", { name: "Search logs" });
  await search.fill("ld st");
  assert.equal(await page.locator(".search-counter").textContent(), "1 of 1");
  assert.deepEqual(await page.locator(".log-viewer mark").allTextContents(), ["ld st"]);
  assert.equal(await page.locator(".log-viewer mark span").count(), 2);
  await search.fill("CROSS");
  assert.equal(await page.locator(".search-counter").textContent(), "1 of 1");
  assert.equal(await styleOf(page, "across"), null, "the line is cut around its match");
  assert.equal((await styleOf(page, "cross")).color, "rgb(17, 17, 17)", "a match reads the same whatever its colour");

  await page.getByRole("button", { name: "Copy" }).click();
  await page.locator(".toast", { hasText: "Log copied." }).waitFor();
  // On a phone the toolbar wraps inside the page; a long line scrolls inside the viewer only.
  await page.setViewportSize({ width: 390, height: 844 });
  const fits = await page.evaluate(() => {
    const bar = document.querySelector(".log-search");
    const viewer = document.querySelector(".log-viewer");
    return { bar: bar.scrollWidth <= bar.clientWidth, viewer: viewer.getBoundingClientRect().right <= 390 };
  });
  assert.deepEqual(fits, { bar: true, viewer: true });
  await screenshot(page, "run-page-log-colours-390x844");
  const copied = await page.evaluate(() => navigator.clipboard.readText());
  assert.match(copied, /\nred plain bold still\norange deep pink yellow ok\ncarried\nacross back\n/);
  assert.ok(!copied.includes("\x1b"));
  assert.deepEqual(page.pageErrors, []);
});

test("a failed step opens at its first error line; a line links to itself; the raw log downloads", async () => {
  const { server, browser } = shared;
  const run = [
    "echo 'compiled, 0 errors'",
    // Far past the first piece of the log the page is sent.
    "seq 1 20000 | sed 's/^/ok /'",
    "echo 'error: disk full'",
    "seq 20001 20300 | sed 's/^/ok /'",
    "exit 1",
  ].join("\n");
  const pipe = await createPipeline(server, [{ name: "s", jobs: [{ name: "j", steps: [{ name: "fill", run }] }] }]);
  const buildId = (await runToEnd(server, pipe)).build_id;
  const apiLog = (await server.api("GET", `${pipe.base}/runs/${buildId}/logs?nodeId=${STEP}`)).content;
  const errorLine = apiLog.split("\n").indexOf("error: disk full") + 1;

  const page = await newPage(browser, server.baseURL);
  await page.goto("/" + runPageHash(pipe, buildId));
  const marked = page.locator(".log-viewer .row.marked");
  await marked.waitFor();
  assert.equal(await marked.locator(".tx").textContent(), "error: disk full");
  assert.equal(await marked.locator(".ln").textContent(), String(errorLine));
  const inView = (row) =>
    row.evaluate((r) => {
      const a = r.getBoundingClientRect();
      const b = r.closest(".log-viewer").getBoundingClientRect();
      return a.top >= b.top && a.bottom <= b.bottom;
    });
  assert.ok(await inView(marked));
  // Only rows near the screen are in the page.
  assert.equal(await page.locator('.log-viewer .ln:text-is("1")').count(), 0);
  assert.ok((await page.locator(".log-viewer .row").count()) < 150);
  await screenshot(page, "run-page-log-first-error");

  // A line number is a link to its line: a click marks it and puts it in the address in place.
  const historyLength = await page.evaluate(() => history.length);
  const target = page.locator(".log-viewer .row", { has: page.locator('.tx:text-is("ok 20010")') });
  const number = await target.locator(".ln").textContent();
  const href = await target.locator(".ln").getAttribute("href");
  assert.ok(href.endsWith(`?node=${STEP}&line=${number}`), href);
  await target.locator(".ln").click();
  await page.waitForFunction((n) => location.hash.endsWith(`&line=${n}`), number);
  assert.equal(await page.evaluate(() => history.length), historyLength);
  assert.deepEqual(await page.locator(".log-viewer .row.marked .tx").allTextContents(), ["ok 20010"]);

  // Opening the address shows and marks that line.
  const other = await newPage(browser, server.baseURL);
  await other.goto("/" + runPageHash(pipe, buildId, STEP) + "&line=20200");
  const shown = other.locator(".log-viewer .row.marked");
  await shown.waitFor();
  assert.equal(await shown.locator(".ln").textContent(), "20200");
  assert.equal(await shown.locator(".tx").textContent(), apiLog.split("\n")[20199]);
  assert.ok(await inView(shown));
  await other.close();

  // "Raw log" saves the node's log as a file named by the run and node.
  const [download] = await Promise.all([page.waitForEvent("download"), page.getByRole("link", { name: "Raw log" }).click()]);
  assert.equal(download.suggestedFilename(), `${buildId}-${STEP}.log`);
  assert.equal(fs.readFileSync(await download.path(), "utf8"), apiLog);
  assert.deepEqual(page.pageErrors, []);
});

test("a running step's log follows its end until the reader scrolls up; line times show on demand", async () => {
  const { server, browser } = shared;
  const run = "i=0\nwhile [ ! -f release ]; do i=$((i+1)); echo \"tick $i\"; sleep 0.02; done\necho finished";
  const pipe = await createPipeline(server, [{ name: "s", jobs: [{ name: "j", steps: [{ name: "ticks", run }] }] }]);
  const buildId = await startRun(server, pipe);
  const page = await newPage(browser, server.baseURL);
  await page.goto("/" + runPageHash(pipe, buildId));
  const lastNumber = async () => Number(await page.locator(".log-viewer .row").last().locator(".ln").textContent());
  await page.waitForFunction(() => {
    const rows = document.querySelectorAll(".log-viewer .row");
    return rows.length && Number(rows[rows.length - 1].querySelector(".ln").textContent) > 120;
  }, null, { timeout: 20000 });
  const waitPolls = async (n) => {
    const start = await polls(page);
    await page.waitForFunction((want) => performance.getEntriesByName("run-details-poll").length >= want, start + n, { timeout: 20000 });
  };

  // Following: each poll's lines arrive at the bottom, which stays in view.
  const before = await lastNumber();
  await waitPolls(2);
  assert.ok(atBottom(await viewerBox(page)));
  assert.ok((await lastNumber()) > before);

  // The reader scrolls up: the view stays where they put it while lines arrive.
  await page.locator(".log-viewer").hover();
  await page.mouse.wheel(0, -1000);
  await page.waitForFunction(() => {
    const el = document.querySelector(".log-viewer");
    return el.scrollHeight - el.scrollTop - el.clientHeight > 500;
  });
  const up = await viewerBox(page);
  await waitPolls(2);
  const still = await viewerBox(page);
  assert.equal(still.top, up.top);
  assert.ok(still.scrollHeight > up.scrollHeight, "lines kept arriving");
  assert.ok(!atBottom(still));

  // Back at the bottom, it follows again.
  await page.locator(".log-viewer").evaluate((el) => el.scrollTo({ top: el.scrollHeight }));
  const back = await lastNumber();
  await waitPolls(2);
  assert.ok(atBottom(await viewerBox(page)));
  assert.ok((await lastNumber()) > back);

  // Times: hidden until asked for; then each line's time of day and time since the first line.
  assert.equal(await page.locator(".log-viewer .ts").count(), 0);
  const toggle = page.getByRole("button", { name: "Timestamps" });
  await toggle.click();
  assert.equal(await toggle.getAttribute("aria-pressed"), "true");
  await page.locator(".log-viewer .ts .clock").last().waitFor();
  const stamps = await page.$$eval(".log-viewer .row", (rows) =>
    rows
      .filter((r) => r.querySelector(".tx").textContent.startsWith("tick"))
      .map((r) => ({ line: Number(r.querySelector(".ln").textContent), clock: r.querySelector(".ts .clock").textContent, since: r.querySelector(".ts .since").textContent }))
  );
  assert.ok(stamps.length > 20);
  const seconds = stamps.map((s) => {
    assert.match(s.clock, /^\d\d:\d\d:\d\d\.\d{3}$/);
    assert.match(s.since, /^\+\d+\.\d\ds$/);
    return Number(s.since.slice(1, -1));
  });
  assert.deepEqual([...seconds].sort((a, b) => a - b), seconds, "times since the start only grow");
  assert.ok(seconds[seconds.length - 1] > seconds[0]);
  // The time shown is the one the server noted for that line, in the page's local time.
  const reply = await server.api("GET", `${pipe.base}/runs/${buildId}/logs?nodeId=${STEP}&times=1`);
  const noted = new Map(reply.times.map(([line, ms]) => [line + 1, ms]));
  const sample = stamps[stamps.length - 1];
  const expected = await page.evaluate((ms) => {
    const d = new Date(ms);
    const p = (n, w = 2) => String(n).padStart(w, "0");
    return `${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}.${p(d.getMilliseconds(), 3)}`;
  }, noted.get(sample.line));
  assert.equal(sample.clock, expected);
  await screenshot(page, "run-page-log-times");
  await toggle.click();
  assert.equal(await page.locator(".log-viewer .ts").count(), 0);

  fs.writeFileSync(path.join(pipe.dir, "release"), "");
  await page.locator('.log-viewer .tx:text-is("finished")').waitFor({ timeout: 20000 });
  assert.equal((await waitForRun(server, pipe, buildId)).status, "success");
  assert.deepEqual(page.pageErrors, []);
});
