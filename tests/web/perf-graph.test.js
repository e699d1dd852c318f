"use strict";

// Figures for the run graph of 200 jobs in 5 stages with needs: the time to draw it when the
// run page opens, and the time of its redraw on each poll while the last job still runs.

const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { startServer, launchBrowser, newPage, screenshot } = require("./harness");
const { createPipeline, startRun, waitForRun, runPageHash } = require("./run-helpers");

const STAGES = 5;
const LAYERS = 4;
const WIDE = 10; // 4 layers of 10: 40 jobs a stage

// Each job past a stage's first layer needs one or two jobs of the layer before it.
function stages() {
  const out = [];
  for (let s = 0; s < STAGES; s++) {
    const jobs = [];
    for (let l = 0; l < LAYERS; l++) {
      for (let i = 0; i < WIDE; i++) {
        const needs = l === 0 ? [] : [`s${s}l${l - 1}j${i}`];
        if (l > 0 && i % 2 === 0) needs.push(`s${s}l${l - 1}j${(i + 3) % WIDE}`);
        jobs.push({ name: `s${s}l${l}j${i}`, needs, steps: [{ name: "go", run: "true" }] });
      }
    }
    out.push({ name: `stage ${s}`, jobs });
  }
  // The very last job waits, so the page has polls to redraw on.
  out[STAGES - 1].jobs[LAYERS * WIDE - 1].steps[0].run = "while [ ! -f release ]; do sleep 0.1; done";
  return out;
}

const draws = (page) =>
  page.evaluate(() => performance.getEntriesByName("run-graph-draw").map((e) => ({ ms: e.duration, full: e.detail.full, jobs: e.detail.jobs })));

test("a graph of 200 jobs draws under 500 ms and redraws on a poll under 100 ms", async (t) => {
  const server = await startServer();
  const browser = await launchBrowser();
  t.after(async () => {
    await browser.close();
    await server.stop();
  });
  const pipe = await createPipeline(server, stages());
  const buildId = await startRun(server, pipe);
  // Until every job but the waiting one has finished.
  for (;;) {
    const record = await server.api("GET", `${pipe.base}/runs/${encodeURIComponent(buildId)}`);
    const jobs = record.stages.flatMap((s) => s.jobs);
    assert.equal(jobs.length, 200);
    if (jobs.filter((j) => j.status === "success").length === 199) break;
    assert.ok(["queued", "running"].includes(record.status), `the run goes on: ${record.status}`);
    await new Promise((r) => setTimeout(r, 200));
  }

  const page = await newPage(browser, server.baseURL);
  await page.goto("/");
  await page.locator(".sidebar").waitFor();
  // From the hash change until the boxes are on screen (layout and paint included).
  const shown = await page.evaluate(
    (hash) =>
      new Promise((resolve) => {
        const t0 = performance.now();
        location.hash = hash;
        const check = () => {
          if (document.querySelectorAll(".graph-job").length === 200) requestAnimationFrame(() => setTimeout(() => resolve(performance.now() - t0)));
          else setTimeout(check, 5);
        };
        check();
      }),
    runPageHash(pipe, buildId)
  );
  await page.waitForFunction(() => performance.getEntriesByName("run-details-poll").length >= 4, null, { timeout: 20000 });
  const running = await draws(page);
  await screenshot(page, "run-graph-200-jobs");
  fs.writeFileSync(path.join(pipe.dir, "release"), "");
  await page.locator('.run-header .badge:text-is("success")').waitFor({ timeout: 20000 });
  const all = await draws(page);
  // The whole poll (record, tree, graph, log) is the baseline a redraw is measured against.
  const polls = await page.evaluate(() => performance.getEntriesByName("run-details-poll").map((e) => e.duration));
  const record = await waitForRun(server, pipe, buildId);
  assert.equal(record.status, "success");
  const info = await page.evaluate(() => ({ boxes: document.querySelectorAll(".graph-job").length, lines: document.querySelectorAll(".graph-lines path").length }));

  // The finished run opened afresh.
  const fresh = await newPage(browser, server.baseURL);
  await fresh.goto("/" + runPageHash(pipe, buildId));
  await fresh.locator(".graph-job").nth(199).waitFor();
  const finished = await draws(fresh);
  await fresh.context().close();

  const round = (n) => Math.round(n * 10) / 10;
  const redraws = all.slice(1);
  console.log(
    JSON.stringify({
      drawOnOpenMs: round(running[0].ms),
      openToPaintedMs: round(shown),
      drawFinishedRunMs: round(finished[0].ms),
      redrawOnPollMs: redraws.map((d) => round(d.ms)),
      wholePollMs: polls.map(round),
      boxes: info.boxes,
      lines: info.lines,
    })
  );
  assert.equal(info.boxes, 200);
  assert.equal(info.lines, STAGES * (LAYERS - 1) * (WIDE + WIDE / 2));
  assert.ok(running[0].full && running[0].jobs === 200 && finished[0].full);
  assert.ok(redraws.length >= 4 && redraws.every((d) => !d.full), "polls redraw only what changed");
  assert.ok(running[0].ms < 500 && finished[0].ms < 500, "draw under 500 ms");
  for (const d of redraws) assert.ok(d.ms < 100, `redraw under 100 ms: ${d.ms}`);
  assert.deepEqual(page.pageErrors, []);
});
