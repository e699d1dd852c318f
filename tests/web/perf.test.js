"use strict";

// Figures for the run page with a long, still growing log: time to show 50,000 lines, one search
// over them, the time per poll while the run goes on, and no task over 200 ms all along.

const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { startServer, launchBrowser, newPage, screenshot, sleep } = require("./harness");
const { createPipeline, startRun, waitForRun, runPageHash, pipelinePageHash } = require("./run-helpers");

const LINES = 50000;

test("a 50,000-line log opens, searches and keeps polling without long tasks", async (t) => {
  const server = await startServer();
  const browser = await launchBrowser();
  t.after(async () => {
    await browser.close();
    await server.stop();
  });
  const pipe = await createPipeline(server, [
    {
      name: "load",
      jobs: [{ name: "print", steps: [{ name: "flood", run: `seq 1 ${LINES} | sed 's/^/line /'\necho printed\nwhile [ ! -f release ]; do sleep 0.1; done\necho finished` }] }],
    },
  ]);
  const buildId = await startRun(server, pipe);
  // Wait until the step has printed everything and is waiting.
  const stepId = "stage-000-job-000-step-000";
  for (let i = 0; ; i++) {
    const log = await server.api("GET", `${pipe.base}/runs/${buildId}/logs?nodeId=${stepId}`);
    if (log.content.includes("\nprinted\n")) break;
    assert.ok(i < 200, "the step printed its lines");
    await sleep(50);
  }

  const page = await newPage(browser, server.baseURL);
  await page.addInitScript(() => {
    window.__longTasks = [];
    new PerformanceObserver((list) => {
      for (const entry of list.getEntries()) window.__longTasks.push({ start: entry.startTime, duration: entry.duration });
    }).observe({ type: "longtask", buffered: true });
  });
  await page.goto("/" + pipelinePageHash(pipe));
  await page.locator(".runs-table").waitFor();

  // Opening the run page: until the last line is on screen.
  const open = await page.evaluate(
    ({ hash, lines }) =>
      new Promise((resolve) => {
        const t0 = performance.now();
        let firstRows = 0;
        location.hash = hash;
        const check = () => {
          const rows = document.querySelectorAll(".log-viewer .row");
          if (rows.length > 0 && !firstRows) firstRows = performance.now() - t0;
          // Four header lines, the numbered lines, then "printed".
          const printed = rows.length > lines + 4 && rows[lines + 4].querySelector(".tx").textContent === "printed";
          if (printed) resolve({ firstRows, allRows: performance.now() - t0, rows: rows.length });
          else setTimeout(check, 5);
        };
        check();
      }),
    { hash: runPageHash(pipe, buildId), lines: LINES }
  );

  // One search that hits many rows, timed from the keystroke to the counter update.
  const search = await page.evaluate(() => {
    const input = document.querySelector('input[aria-label="Search logs"]');
    const t0 = performance.now();
    input.value = "99";
    input.dispatchEvent(new Event("input"));
    const ms = performance.now() - t0;
    // Rows built once stay the same elements while polls add lines.
    document.querySelector(".log-viewer .row").dataset.firstPaint = "yes";
    return { ms, counter: document.querySelector(".search-counter").textContent, marks: document.querySelectorAll(".log-viewer mark").length };
  });
  await screenshot(page, "run-page-50000-lines");

  // Polls while the step waits, then the end of the run.
  await page.waitForFunction(() => performance.getEntriesByName("run-details-poll").length >= 4, null, { timeout: 20000 });
  const pollsWhileRunning = await page.evaluate(() => performance.getEntriesByName("run-details-poll").map((e) => e.duration));
  fs.writeFileSync(path.join(pipe.dir, "release"), "");
  await page.locator('.run-header .badge:text-is("success")').waitFor({ timeout: 20000 });
  await page.locator('.log-viewer .tx:text-is("finished")').waitFor();
  const figures = await page.evaluate(() => ({
    longTasks: window.__longTasks,
    rows: document.querySelectorAll(".log-viewer .row").length,
    firstRowKept: document.querySelector(".log-viewer .row").dataset.firstPaint === "yes",
    counter: document.querySelector(".search-counter").textContent,
  }));
  const record = await waitForRun(server, pipe, buildId);
  assert.equal(record.status, "success");

  const round = (n) => Math.round(n * 10) / 10;
  console.log(
    JSON.stringify({
      openFirstRowsMs: round(open.firstRows),
      openAllRowsMs: round(open.allRows),
      rowsOpened: open.rows,
      searchMs: round(search.ms),
      searchCounter: search.counter,
      pollMs: pollsWhileRunning.map(round),
      longTasksMs: figures.longTasks.map((lt) => round(lt.duration)),
    })
  );

  // Every match of "99" among the lines, found once.
  let expected = 0;
  for (let i = 1; i <= LINES; i++) expected += (`line ${i}`.match(/99/g) || []).length;
  assert.equal(search.counter, `1 of ${expected}`);
  assert.equal(figures.counter, `1 of ${expected}`, "the search survives the polls that append lines");
  const finalLog = await server.api("GET", `${pipe.base}/runs/${buildId}/logs?nodeId=${stepId}`);
  assert.equal(figures.rows, finalLog.content.replace(/\n$/, "").split("\n").length, "every line of the final log is shown once");
  assert.ok(figures.firstRowKept, "polls appended rows without rebuilding the shown ones");
  const over = figures.longTasks.filter((lt) => lt.duration > 200);
  assert.deepEqual(over, [], "no task over 200 ms");
  assert.deepEqual(page.pageErrors, []);
});
