"use strict";

// The run at a glance: the graph of stages, jobs and needs above the tree, status as icon and
// word, elapsed time that ticks, the job tree as one keyboard stop, and the side bar.

const { test } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { newPage, screenshot, sleep, fileServerAndBrowser } = require("./harness");
const { createPipeline, startRun, waitForRun, runToEnd, runPageHash } = require("./run-helpers");

const shared = fileServerAndBrowser();

// What the graph shows: stage columns, boxes (by their job's name) and lines between them.
async function graphInfo(page) {
  return page.evaluate(() => {
    const names = new Map();
    const boxes = [...document.querySelectorAll(".run-graph .graph-job")].map((box) => {
      const r = box.getBoundingClientRect();
      const name = box.title.replace(/ \(.*\)$/, "");
      names.set(box.dataset.node, name);
      return {
        name,
        shown: box.querySelector(".graph-job-name").textContent,
        variant: box.querySelector(".graph-variant").textContent,
        status: box.querySelector(".badge").textContent,
        icon: box.querySelectorAll(".badge svg.status-icon[aria-hidden=true]").length,
        duration: box.querySelector(".graph-duration").textContent,
        left: Math.round(r.left),
        top: Math.round(r.top),
        width: Math.round(r.width),
        height: Math.round(r.height),
      };
    });
    const stages = [...document.querySelectorAll(".run-graph .graph-stage")].map((s) => ({
      name: s.querySelector(".graph-stage-name").textContent,
      left: Math.round(s.getBoundingClientRect().left),
    }));
    const edges = [...document.querySelectorAll(".run-graph .graph-lines path")]
      .map((p) => `${names.get(p.dataset.from)} -> ${names.get(p.dataset.to)}`)
      .sort();
    return { stages, boxes, edges };
  });
}

const box = (info, name) => info.boxes.find((b) => b.name === name);

const buildStage = {
  name: "build",
  jobs: [
    { name: "compile", matrix: { dev: { target: "dev" }, prod: { target: "prod" } }, steps: [{ name: "make", run: "echo compiled" }] },
    { name: "lint", steps: [{ name: "check", run: "echo clean" }] },
    { name: "package", needs: ["compile"], steps: [{ name: "pack", run: "echo packed" }] },
    { name: "report", needs: ["package", "lint"], steps: [{ name: "sum", run: "echo summary" }] },
  ],
};

test("the graph draws stages as columns, jobs with status, duration and variant, and needs as lines", async () => {
  const { server, browser } = shared;
  const pipe = await createPipeline(server, [buildStage, { name: "deploy", jobs: [{ name: "ship", steps: [{ name: "go", run: "echo shipping\nexit 3" }] }] }]);
  const record = await runToEnd(server, pipe);
  assert.equal(record.status, "failed");
  const page = await newPage(browser, server.baseURL);
  await page.goto("/" + runPageHash(pipe, record.build_id));
  await page.locator(".run-graph .graph-job").first().waitFor();
  const info = await graphInfo(page);

  assert.deepEqual(info.stages.map((s) => s.name), ["build", "deploy"]);
  assert.ok(info.stages[0].left < info.stages[1].left, "stages stand in run order from left to right");
  assert.deepEqual(
    info.boxes.map((b) => [b.name, b.shown, b.variant, b.status, b.icon]),
    [
      ["compile[dev]", "compile", "dev", "success", 1],
      ["compile[prod]", "compile", "prod", "success", 1],
      ["lint", "lint", "", "success", 1],
      ["package", "package", "", "success", 1],
      ["report", "report", "", "success", 1],
      ["ship", "ship", "", "failed", 1],
    ]
  );
  for (const b of info.boxes) assert.match(b.duration, /^\d+(\.\d+)?(ms|s)|^\d+m/, `${b.name} shows its duration`);
  assert.deepEqual(info.edges, ["compile[dev] -> package", "compile[prod] -> package", "lint -> report", "package -> report"]);
  // A job stands right of every job it needs; jobs of one sub-column stack without overlapping.
  assert.ok(box(info, "package").left > box(info, "compile[dev]").left + box(info, "compile[dev]").width);
  assert.ok(box(info, "report").left > box(info, "package").left + box(info, "package").width);
  assert.ok(box(info, "ship").left > box(info, "report").left + box(info, "report").width);
  assert.equal(box(info, "compile[prod]").left, box(info, "compile[dev]").left);
  assert.ok(box(info, "compile[prod]").top >= box(info, "compile[dev]").top + box(info, "compile[dev]").height);

  await screenshot(page, "run-graph-needs");
  // Status reads without colour: every status has its own icon shape beside its word.
  const shapes = await page.evaluate(() => {
    const shape = (badge) => [...badge.querySelectorAll("svg path, svg .status-dot")].map((p) => p.getAttribute("d") || "dot").join();
    const out = {};
    for (const badge of document.querySelectorAll(".badge")) out[badge.textContent] = shape(badge);
    return out;
  });
  assert.ok(shapes.success && shapes.failed && shapes.success !== shapes.failed, JSON.stringify(shapes));
  assert.equal(await page.locator('.run-header .badge:text-is("failed") svg[aria-hidden=true]').count(), 1);
  assert.equal(await page.locator('.tree-row .badge svg.status-icon').count(), await page.locator(".tree-row").count());

  // A click on a box opens its job's log, as a click on the tree's job row does.
  await page.locator('.graph-job[title="lint"]').click();
  await page.locator(".log-title", { hasText: "Job log · lint" }).waitFor();
  assert.equal(await page.locator('.tree-row[aria-selected="true"] .tree-name').textContent(), "lint");
  assert.equal(await page.locator(".graph-job.selected").getAttribute("title"), "lint");
  assert.match(page.url(), /node=stage-000-job-002/);
  // Enter on the focused box does the same; the graph is one tab stop walked with the arrows.
  assert.equal(await page.locator('.graph-job[tabindex="0"]').count(), 1);
  await page.locator('.graph-job[title="lint"]').focus();
  await page.keyboard.press("ArrowRight");
  assert.equal(await page.evaluate(() => document.activeElement.title), "package");
  await page.keyboard.press("ArrowLeft");
  assert.equal(await page.evaluate(() => document.activeElement.title), "compile[dev] (target=dev)");
  await page.keyboard.press("ArrowDown");
  assert.equal(await page.evaluate(() => document.activeElement.title), "compile[prod] (target=prod)");
  await page.keyboard.press("End");
  await page.keyboard.press("Enter");
  await page.locator(".log-title", { hasText: "Job log · ship" }).waitFor();
  assert.equal(await page.locator('.tree-row[aria-selected="true"] .tree-name').textContent(), "ship");
  assert.equal(await page.locator('.graph-job[tabindex="0"]').count(), 1);
  assert.deepEqual(page.pageErrors, []);
  await page.context().close();
});

test("the job tree is one tab stop walked with the arrow keys", async () => {
  const { server, browser } = shared;
  const pipe = await createPipeline(server, [buildStage]);
  const record = await runToEnd(server, pipe);
  const page = await newPage(browser, server.baseURL);
  await page.goto("/" + runPageHash(pipe, record.build_id, "stage-000-job-002"));
  await page.locator(".log-title", { hasText: "Job log · lint" }).waitFor();
  assert.equal(await page.locator('.tree[role="tree"]').count(), 1);

  // The focused row, the single row with tabindex 0 and the rows' texts, after each key.
  const where = () =>
    page.evaluate(() => {
      const active = document.activeElement;
      const stops = [...document.querySelectorAll('.tree [role="treeitem"][tabindex="0"]')];
      return {
        focused: active.matches('[role="treeitem"]') ? active.querySelector(".tree-name").textContent : null,
        level: active.getAttribute("aria-level"),
        expanded: active.getAttribute("aria-expanded"),
        stops: stops.length,
        stopIsFocused: stops[0] === active,
      };
    });
  // Tab from the Collapse all button lands on the tree's one stop: the selected job.
  await page.getByRole("button", { name: "Collapse all" }).focus();
  await page.keyboard.press("Tab");
  const cases = [
    [null, { focused: "lint", level: "2", expanded: "true" }],
    ["Home", { focused: "build", level: "1", expanded: "true" }],
    ["ArrowDown", { focused: "compile[dev]", level: "2", expanded: "false" }],
    ["ArrowRight", { focused: "compile[dev]", level: "2", expanded: "true" }],
    ["ArrowRight", { focused: "make", level: "3", expanded: null }],
    ["ArrowLeft", { focused: "compile[dev]", level: "2", expanded: "true" }],
    ["ArrowLeft", { focused: "compile[dev]", level: "2", expanded: "false" }],
    ["ArrowLeft", { focused: "build", level: "1", expanded: "true" }],
    ["End", { focused: "report", level: "2", expanded: "false" }],
    ["ArrowUp", { focused: "package", level: "2", expanded: "false" }],
  ];
  for (const [key, want] of cases) {
    if (key) await page.keyboard.press(key);
    assert.deepEqual(await where(), { ...want, stops: 1, stopIsFocused: true }, `after ${key}`);
  }
  // Enter opens the focused node's log (and opens the job); Space does too; focus stays on the row.
  await page.keyboard.press("Enter");
  await page.locator(".log-title", { hasText: "Job log · package" }).waitFor();
  assert.deepEqual(await where(), { focused: "package", level: "2", expanded: "true", stops: 1, stopIsFocused: true });
  await page.keyboard.press("End");
  await page.keyboard.press(" ");
  await page.locator(".log-title", { hasText: "Job log · report" }).waitFor();
  assert.deepEqual(await where(), { focused: "report", level: "2", expanded: "true", stops: 1, stopIsFocused: true });
  assert.equal(await page.locator('.tree-row[aria-selected="true"]').count(), 1);
  assert.deepEqual(page.pageErrors, []);
  await page.context().close();
});

test("a running job's box and row tick and follow the run, and focus survives the polls", async () => {
  const { server, browser } = shared;
  const pipe = await createPipeline(server, [
    {
      name: "work",
      jobs: [
        { name: "first", steps: [{ name: "hello", run: "echo hello" }] },
        { name: "waiter", needs: ["first"], steps: [{ name: "hold", run: "while [ ! -f release ]; do sleep 0.1; done\necho released" }] },
      ],
    },
  ]);
  const buildId = await startRun(server, pipe);
  const page = await newPage(browser, server.baseURL);
  await page.goto("/" + runPageHash(pipe, buildId));
  const waiter = page.locator('.graph-job[title="waiter"]');
  await waiter.locator('.badge:text-is("running")').waitFor({ timeout: 15000 });
  await page.locator('.graph-job[title="first"] .badge:text-is("success")').waitFor();

  // The same box stays through the polls: only what changed is redrawn.
  await waiter.evaluate((el) => (el.dataset.probe = "kept"));
  const polls = () => page.evaluate(() => performance.getEntriesByName("run-details-poll").length);
  const duration = waiter.locator(".graph-duration");
  const first = await duration.textContent();
  assert.match(first, /^\d+s$/);
  // Focus on a tree row (the running step) stays there while the polls redraw the tree.
  const stepRow = page.locator('.tree-row[data-kind="step"]', { hasText: "hold" });
  await stepRow.click();
  await stepRow.focus();
  const pollsBefore = await polls();
  await page.waitForFunction((n) => performance.getEntriesByName("run-details-poll").length >= n + 2, pollsBefore);
  assert.equal(await page.evaluate(() => document.activeElement.dataset.node), await stepRow.getAttribute("data-node"));
  // So does focus on the header's Cancel button, which each poll draws again.
  await page.locator(".run-header button.danger").focus();
  const pollsThen = await polls();
  await page.waitForFunction((n) => performance.getEntriesByName("run-details-poll").length >= n + 2, pollsThen);
  assert.equal(await page.evaluate(() => document.activeElement.textContent), "Cancel");
  // The elapsed time counts between polls too: it changes more often than the record does.
  const seen = new Set([first]);
  for (let i = 0; i < 25 && seen.size < 3; i++) {
    await sleep(200);
    seen.add(await duration.textContent());
  }
  assert.ok(seen.size >= 3, `elapsed time ticks: ${[...seen]}`);
  assert.match(await stepRow.locator(".tree-duration").textContent(), /^\d+s$/);
  await screenshot(page, "run-graph-running");

  fs.writeFileSync(path.join(pipe.dir, "release"), "");
  await waiter.locator('.badge:text-is("success")').waitFor({ timeout: 15000 });
  await page.locator('.run-header .badge:text-is("success")').waitFor({ timeout: 15000 });
  assert.equal(await waiter.getAttribute("data-probe"), "kept");
  assert.deepEqual(await waiter.evaluate((el) => [...el.classList].filter((c) => c.startsWith("status-"))), ["status-success"]);
  assert.doesNotMatch(await duration.textContent(), /^-$/);
  await waitForRun(server, pipe, buildId);
  assert.deepEqual(page.pageErrors, []);
  await page.context().close();
});

test("fifty jobs in a stage scroll in the graph's own box; the side bar stays; phones scroll the graph only", async () => {
  const { server, browser } = shared;
  const jobs = Array.from({ length: 50 }, (_, i) => ({ name: `job${String(i).padStart(2, "0")}`, steps: [{ name: "s", run: "true" }] }));
  jobs.push({ name: "after", needs: ["job00", "job49"], steps: [{ name: "s", run: "true" }] });
  const pipe = await createPipeline(server, [buildStage, { name: "many", jobs }]);
  const record = await waitForRun(server, pipe, await startRun(server, pipe), 60000);
  assert.equal(record.status, "success");
  const page = await newPage(browser, server.baseURL);
  await page.goto("/" + runPageHash(pipe, record.build_id));
  await page.locator(".graph-job").first().waitFor();
  assert.equal(await page.locator("#sidebar").isVisible(), true, "the run page keeps the side bar");
  const info = await graphInfo(page);
  assert.equal(info.boxes.length, 56);
  // Every box keeps its size, however many share a column.
  assert.deepEqual([...new Set(info.boxes.map((b) => `${b.width}x${b.height}`))], ["196x62"]);
  const many = info.boxes.filter((b) => /^job\d\d$/.test(b.name));
  for (let i = 1; i < many.length; i++) assert.ok(many[i].top >= many[i - 1].top + many[i - 1].height, "boxes do not overlap");
  const area = await page.locator(".run-graph").evaluate((el) => ({ scroll: el.scrollHeight, client: el.clientHeight }));
  assert.ok(area.scroll > area.client * 2, `the graph scrolls: ${JSON.stringify(area)}`);
  await page.locator('.graph-job[title="job49"]').click();
  await page.locator(".log-title", { hasText: "Job log · job49" }).waitFor();
  await page.getByText("Job name: job49").waitFor();
  await screenshot(page, "run-graph-1280x800");

  await page.context().close();

  const phonePage = await newPage(browser, server.baseURL);
  await phonePage.setViewportSize({ width: 390, height: 844 });
  await phonePage.goto("/" + runPageHash(pipe, record.build_id, "stage-000-job-004"));
  await phonePage.locator(".log-title", { hasText: "Job log · report" }).waitFor();
  await phonePage.getByText("Job name: report").waitFor();
  const phone = await phonePage.evaluate(() => {
    const g = document.querySelector(".run-graph");
    return { page: document.documentElement.scrollWidth, graph: g.getBoundingClientRect().right, inner: g.scrollWidth, outer: g.clientWidth };
  });
  assert.ok(phone.page <= 390, `the page does not scroll sideways: ${JSON.stringify(phone)}`);
  assert.ok(phone.graph <= 390 && phone.inner > phone.outer, `the graph scrolls inside its box: ${JSON.stringify(phone)}`);
  // The selected job's box is scrolled into the graph's sight.
  const inSight = await phonePage.evaluate(() => {
    const g = document.querySelector(".run-graph").getBoundingClientRect();
    const b = document.querySelector(".graph-job.selected").getBoundingClientRect();
    return b.left >= g.left && b.right <= g.right && b.top >= g.top && b.bottom <= g.bottom;
  });
  assert.equal(inSight, true, "the selected box is in sight");
  // Below the fold the log's rows are not laid out yet; scrolled to, they are.
  await phonePage.locator(".log-viewer").scrollIntoViewIfNeeded();
  await phonePage.getByText("Job name: report").waitFor();
  await screenshot(phonePage, "run-graph-390x844");
  assert.deepEqual(phonePage.pageErrors, []);
  await phonePage.context().close();
});
