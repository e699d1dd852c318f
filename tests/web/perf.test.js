"use strict";

// Figures for the run page with a long, still growing log of 100,000 lines: time to the first
// rows, one search over every line, the page's JS heap, scrolling from the top to the bottom frame
// by frame, and the polls while the run goes on. The limits asserted are the ones users were
// promised: first rows under 300 ms, the whole log searched under 1 s, no task over 50 ms while
// scrolling at close to 60 frames a second.

const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { startServer, launchBrowser, newPage, screenshot, sleep } = require("./harness");
const { createPipeline, startRun, waitForRun, runToEnd, runPageHash, pipelinePageHash } = require("./run-helpers");

const LINES = 100000;
const MB = 1024 * 1024;

// Time from asking for a run page to its first log rows on screen, in the page.
function timeFirstRows(page, hash) {
  return page.evaluate(
    (hash) =>
      new Promise((resolve) => {
        const t0 = performance.now();
        location.hash = hash;
        const check = () => {
          if (document.querySelector(".log-viewer .row")) resolve(performance.now() - t0);
          else requestAnimationFrame(check);
        };
        check();
      }),
    hash
  );
}

// The page's frame rate over `frames` frames; with `scroll`, the log is scrolled from its top to its
// bottom a step a frame and each frame's top row is checked against its scroll position.
function frameRate(page, frames, scroll) {
  return page.evaluate(
    ({ frames, scroll }) =>
      new Promise((resolve) => {
        const el = document.querySelector(".log-viewer");
        if (scroll) el.scrollTop = 0;
        const max = el.scrollHeight - el.clientHeight;
        const times = [];
        let wrong = 0;
        let i = 0;
        requestAnimationFrame(() => {
          const t0 = performance.now();
          const tick = (now) => {
            times.push(now);
            if (scroll) {
              // The row at the top of the box must be the one that belongs there.
              const box = el.getBoundingClientRect();
              const top = document.elementFromPoint(box.left + 20, box.top + 10);
              const row = top && top.closest(".row");
              const want = Math.floor(el.scrollTop / 18);
              if (!row || Math.abs(Number(row.querySelector(".ln").textContent) - 1 - want) > 1) wrong += 1;
            }
            if (i++ < frames) {
              if (scroll) el.scrollTop = (max * i) / frames;
              requestAnimationFrame(tick);
            } else {
              const gaps = times.slice(1).map((f, k) => f - times[k]);
              resolve({ ms: now - t0, fps: (times.length - 1) / ((now - t0) / 1000), worstFrame: Math.max(...gaps), wrong, startedAt: t0, endedAt: now });
            }
          };
          requestAnimationFrame(tick);
        });
      }),
    { frames, scroll }
  );
}

// The page's JS heap after a garbage collection, in bytes.
async function heapUsed(cdp) {
  await cdp.send("HeapProfiler.collectGarbage");
  return (await cdp.send("Runtime.getHeapUsage")).usedSize;
}

test("a 100,000-line log opens, searches, scrolls and keeps polling within its limits", async (t) => {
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
  // A 100-line log opened the same way is the baseline of the first rows.
  const small = await createPipeline(server, [{ name: "s", jobs: [{ name: "j", steps: [{ name: "short", run: "seq 1 100 | sed 's/^/line /'" }] }] }]);
  const smallBuild = (await runToEnd(server, small)).build_id;
  const buildId = await startRun(server, pipe);
  // Wait until the step has printed everything and is waiting.
  const stepId = "stage-000-job-000-step-000";
  for (let i = 0; ; i++) {
    const log = await server.api("GET", `${pipe.base}/runs/${buildId}/logs?nodeId=${stepId}`);
    if (log.content.includes("\nprinted\n")) break;
    assert.ok(i < 400, "the step printed its lines");
    await sleep(50);
  }

  const page = await newPage(browser, server.baseURL);
  await page.addInitScript(() => {
    window.__longTasks = [];
    new PerformanceObserver((list) => {
      for (const entry of list.getEntries()) window.__longTasks.push({ start: entry.startTime, duration: entry.duration });
    }).observe({ type: "longtask", buffered: true });
  });
  const cdp = await page.context().newCDPSession(page);
  await page.goto("/" + pipelinePageHash(small));
  await page.locator(".runs-table").waitFor();
  const smallFirstRows = await timeFirstRows(page, runPageHash(small, smallBuild));
  await page.goto("/" + pipelinePageHash(pipe));
  await page.locator(".runs-table").waitFor();
  const heapBefore = await heapUsed(cdp);

  // Opening the run page: until the first rows are on screen. The step still runs, so the view
  // opens at the end of the log and follows it.
  const open = { firstRows: await timeFirstRows(page, runPageHash(pipe, buildId)) };
  await page.locator('.log-viewer .tx:text-is("printed")').waitFor();
  const heapOpen = await heapUsed(cdp);
  const lastShown = () => page.locator(".log-viewer .row").last().locator(".ln").textContent();
  // Four header lines, the numbered lines, then "printed".
  assert.equal(await lastShown(), String(LINES + 5));
  const rowsInPage = await page.locator(".log-viewer .row").count();
  assert.ok(rowsInPage < 200, `only the rows on screen are in the page (${rowsInPage})`);
  // The widest line number stays on one row.
  const lnHeights = await page.$$eval(".log-viewer .ln", (els) => [...new Set(els.map((e) => e.getBoundingClientRect().height))]);
  assert.deepEqual(lnHeights, [18]);

  // One search over every line, timed from the keystroke to the counter update; then the last
  // match, far from the first, is reached and shown.
  const search = await page.evaluate(() => {
    const input = document.querySelector('input[aria-label="Search logs"]');
    const t0 = performance.now();
    input.value = "99";
    input.dispatchEvent(new Event("input"));
    const ms = performance.now() - t0;
    return { ms, counter: document.querySelector(".search-counter").textContent };
  });
  let expected = 0;
  for (let i = 1; i <= LINES; i++) expected += (`line ${i}`.match(/99/g) || []).length;
  assert.equal(search.counter, `1 of ${expected}`);
  await page.getByRole("searchbox", { name: "Search logs" }).press("Shift+Enter");
  assert.equal(await page.locator(".search-counter").textContent(), `${expected} of ${expected}`);
  assert.equal(await page.locator(".log-viewer mark.active").evaluate((m) => m.closest(".row").querySelector(".tx").textContent), "line 99999");
  await screenshot(page, "run-page-100000-lines");

  // From the top to the bottom, one scroll step a frame, as a dragged scroll bar moves; the same
  // number of frames with nothing to do is the baseline of what the machine gives the page now.
  const idle = await frameRate(page, 300, false);
  const scroll = await frameRate(page, 300, true);
  const scrollTasks = await page.evaluate(({ from, to }) => window.__longTasks.filter((lt) => lt.start >= from && lt.start <= to), { from: scroll.startedAt, to: scroll.endedAt });
  assert.equal(await lastShown(), String(LINES + 5));

  // Polls while the step waits, then the end of the run: the new line arrives at the end.
  await page.waitForFunction(() => performance.getEntriesByName("run-details-poll").length >= 4, null, { timeout: 20000 });
  const polls = await page.evaluate(() => performance.getEntriesByName("run-details-poll").map((e) => e.duration));
  fs.writeFileSync(path.join(pipe.dir, "release"), "");
  await page.locator('.run-header .badge:text-is("success")').waitFor({ timeout: 20000 });
  await page.locator('.log-viewer .tx:text-is("finished")').waitFor();
  const record = await waitForRun(server, pipe, buildId);
  assert.equal(record.status, "success");
  const finalLog = await server.api("GET", `${pipe.base}/runs/${buildId}/logs?nodeId=${stepId}`);
  assert.equal(await lastShown(), String(finalLog.content.replace(/\n$/, "").split("\n").length), "every line of the final log is counted once");
  assert.equal(await page.locator(".search-counter").textContent(), `${expected} of ${expected}`, "the search survives the polls that append lines");

  const round = (n) => Math.round(n * 10) / 10;
  console.log(
    JSON.stringify({
      lines: LINES,
      firstRowsMs: round(open.firstRows),
      firstRowsOf100LinesMs: round(smallFirstRows),
      rowsInPage,
      searchMs: round(search.ms),
      searchMatches: expected,
      heapBeforeMB: round(heapBefore / MB),
      heapOpenMB: round(heapOpen / MB),
      scrollMs: round(scroll.ms),
      scrollFps: round(scroll.fps),
      idleFps: round(idle.fps),
      scrollWorstFrameMs: round(scroll.worstFrame),
      scrollLongTasksMs: scrollTasks.map((lt) => round(lt.duration)),
      pollMs: polls.map(round),
    })
  );
  assert.ok(open.firstRows < 300, `first rows in ${open.firstRows} ms`);
  assert.ok(search.ms < 1000, `search in ${search.ms} ms`);
  assert.equal(scroll.wrong, 0, "every frame showed the rows of its scroll position");
  assert.deepEqual(scrollTasks, [], "no task over 50 ms while scrolling");
  assert.ok(scroll.fps >= 50, `scrolled at ${scroll.fps} frames a second`);
  assert.deepEqual(page.pageErrors, []);
});
