"use strict";

const { test } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { newPage, screenshot, sleep, fileServerAndBrowser } = require("./harness");
const { createPipeline, startRun, waitForRun, runToEnd, runPageHash, pipelinePageHash, treeRows } = require("./run-helpers");

const shared = fileServerAndBrowser();

const badgeText = (page, selector) => page.locator(selector).first().textContent();

test("a run started from the runs view shows first, flashes, and its tree follows it to success", async () => {
  const { server, browser } = shared;
  const pipe = await createPipeline(server, [
    {
      name: "build",
      jobs: [{ name: "compile", steps: [{ name: "prepare", run: "echo ready" }, { name: "work", run: "sleep 2\necho done" }] }],
    },
  ]);
  const page = await newPage(browser, server.baseURL);
  await page.goto("/" + pipelinePageHash(pipe));
  await page.getByRole("button", { name: "Run pipeline" }).waitFor();
  assert.equal(await page.locator(".card", { hasText: "No runs yet." }).count(), 1);

  // The first list after the start leaves the new run out, as a list read before the record was
  // saved would: the view must still show it first from the start reply.
  let hideNewRun = false;
  let hidden = 0;
  await page.route(/\/runs$/, async (route) => {
    if (!hideNewRun || route.request().method() !== "GET") return route.continue();
    hideNewRun = false;
    const response = await route.fetch();
    const body = await response.json();
    hidden = body.data.runs.length;
    body.data.runs = [];
    await route.fulfill({ response, json: body });
  });
  hideNewRun = true;
  // The start request is held until the button has been seen waiting.
  let letStart;
  const startHeld = new Promise((resolve) => (letStart = resolve));
  await page.route(/\/run$/, async (route) => {
    await startHeld;
    await route.continue();
  });
  const started = page.waitForResponse((r) => r.url().endsWith("/run") && r.request().method() === "POST");
  const runButton = page.locator(".page-header button.primary");
  await runButton.click();
  assert.equal(await runButton.textContent(), "Starting…");
  assert.equal(await runButton.isDisabled(), true);
  letStart();
  const buildId = (await (await started).json()).data.buildId;
  const firstRow = page.locator(".runs-table tbody tr").first();
  await firstRow.locator('a:text-is("#1")').waitFor();
  assert.equal(hidden, 1, "the list the view drew had the new run removed");
  const cells = await firstRow.locator("td").allTextContents();
  assert.equal(cells[0], `#1${buildId}`, "the run's number, its build id under it");
  assert.match(cells[1], /^(queued|running)$/);
  assert.equal(cells[3], "0s");
  assert.equal(cells[4], "manual");
  assert.equal(await firstRow.getAttribute("class"), "flash");
  await screenshot(page, "runs-view-pending");

  // Polling brings the listed run; open it and follow the tree.
  await page.waitForFunction(() => document.querySelectorAll(".runs-table tbody tr").length === 1 && /\d/.test(document.querySelector(".runs-table tbody tr td:nth-child(4)").textContent));
  await firstRow.locator("a").click();
  await page.locator(".run-header h2", { hasText: "#1" }).waitFor();
  assert.equal(await page.locator(".run-build-id code").textContent(), buildId);
  assert.equal(await page.evaluate(() => document.body.classList.contains("run-page")), true);
  // A running run selects its running step, with its stage and job expanded.
  await page.locator('.tree-row.selected:has-text("work") .badge:text-is("running")').waitFor();
  assert.deepEqual(await treeRows(page), ["build running", "compile running", "prepare success", "work running"]);
  assert.equal(await page.getByRole("button", { name: "Cancel" }).count(), 1);
  await screenshot(page, "run-page-running");

  await page.locator('.run-header .badge:text-is("success")').waitFor({ timeout: 15000 });
  assert.deepEqual(await treeRows(page), ["build success", "compile success", "prepare success", "work success"]);
  assert.equal(await page.locator(".log-title").textContent(), "Step log · work");
  await page.locator('.log-viewer .row .tx:text-is("done")').waitFor();
  assert.equal(await page.getByRole("button", { name: "Cancel" }).count(), 0);
  assert.equal(await page.getByRole("button", { name: "Delete" }).count(), 1);

  await page.getByRole("button", { name: "Collapse all" }).click();
  assert.deepEqual(await treeRows(page), ["build success"]);
  assert.equal(await page.locator(".tree-row .chevron").first().textContent(), "▶");
  await page.getByRole("button", { name: "Expand all" }).click();
  assert.equal(await page.locator(".tree-row").count(), 4);
  assert.deepEqual(await page.locator(".tree-row .chevron").allTextContents(), ["▼", "▼", "•", "•"]);
  await screenshot(page, "run-page-success");

  // Leaving the run page leaves its layout; the runs view has stopped polling and shows success.
  await page.locator(".breadcrumbs a").nth(2).click();
  await page.locator(".runs-table .badge:text-is('success')").waitFor();
  assert.equal(await page.evaluate(() => document.body.classList.contains("run-page")), false);
  assert.deepEqual(page.pageErrors, []);
  await page.context().close();
});

test("a failed run opens on its failing step; a step log is searched, navigated and copied", async () => {
  const { server, browser } = shared;
  const pipe = await createPipeline(server, [
    {
      name: "check",
      jobs: [
        {
          name: "verify",
          steps: [
            {
              name: "list",
              run: "echo 'a needle here'\necho 'nothing'\necho 'NEEDLE and Needle'\nprintf '12345' > report.txt",
              artifacts: ["report.txt"],
            },
            { name: "break", run: "echo broken\nexit 3" },
            { name: "after", run: "echo never" },
          ],
        },
      ],
    },
  ]);
  const buildId = await startRun(server, pipe);
  const record = await waitForRun(server, pipe, buildId);
  assert.equal(record.status, "failed");
  const steps = record.stages[0].jobs[0].steps;

  const page = await newPage(browser, server.baseURL);
  await page.context().grantPermissions(["clipboard-read", "clipboard-write"]);
  // A node named in the hash that does not exist falls back to the default: the failed step.
  await page.goto("/" + runPageHash(pipe, buildId, "no-such-node"));
  await page.locator(".tree-row.selected .tree-name:text-is('break')").waitFor();
  assert.deepEqual(await treeRows(page), ["check failed", "verify failed", "list success", "break failed", "after skipped"]);
  assert.equal(await page.locator(".log-title").textContent(), "Step log · break");
  assert.match(await page.locator(".log-note").textContent(), /^Error: .+/);
  await page.locator('.log-viewer .tx:text-is("broken")').waitFor();

  // Skipped by its condition, the record gives no reason.
  await page.locator(".tree-row", { hasText: "after" }).click();
  assert.equal(await page.locator(".log-title").textContent(), "Step log · after");
  assert.equal(await page.locator(".log-note").textContent(), "Skipped: dependency failed.");

  // A click selects the node and rewrites the hash in place.
  const historyLength = await page.evaluate(() => history.length);
  await page.locator(".tree-row", { hasText: "list" }).click();
  await page.waitForFunction((id) => location.hash.endsWith(`?node=${id}`), steps[0].id);
  assert.equal(await page.evaluate(() => history.length), historyLength);
  await page.locator('.log-viewer .tx:text-is("NEEDLE and Needle")').waitFor();
  assert.equal(await page.locator(".log-title").textContent(), "Step log · list");
  assert.equal(await page.locator(".log-note").textContent(), "");

  const search = page.getByRole("searchbox", { name: "Search logs" });
  const counter = page.locator(".search-counter");
  const activeRowText = () => page.locator(".log-viewer mark.active").evaluate((m) => m.closest(".row").querySelector(".tx").textContent);
  await search.fill("needle");
  assert.equal(await counter.textContent(), "1 of 3");
  assert.deepEqual(await page.locator(".log-viewer mark").allTextContents(), ["needle", "NEEDLE", "Needle"]);
  assert.equal(await page.locator(".log-viewer mark.active").textContent(), "needle");
  await page.getByRole("button", { name: "Next" }).click();
  assert.equal(await counter.textContent(), "2 of 3");
  assert.equal(await page.locator(".log-viewer mark.active").textContent(), "NEEDLE");
  await page.getByRole("button", { name: "Previous" }).click();
  await page.getByRole("button", { name: "Previous" }).click();
  assert.equal(await counter.textContent(), "3 of 3");
  assert.equal(await activeRowText(), "NEEDLE and Needle");
  await search.press("Enter");
  assert.equal(await counter.textContent(), "1 of 3");
  await search.press("Shift+Enter");
  assert.equal(await counter.textContent(), "3 of 3");
  await screenshot(page, "run-page-search");
  await search.fill("absent");
  assert.equal(await counter.textContent(), "0 of 0");
  await search.fill("needle");
  await search.press("Escape");
  assert.equal(await search.inputValue(), "");
  assert.equal(await counter.textContent(), "");
  assert.equal(await page.locator(".log-viewer mark").count(), 0);
  assert.equal(await page.locator('.log-viewer .tx:text-is("a needle here")').count(), 1);

  await page.getByRole("button", { name: "Copy" }).click();
  await page.locator(".toast", { hasText: "Log copied." }).waitFor();
  const copied = await page.evaluate(() => navigator.clipboard.readText());
  assert.match(copied, /^Starting step: list\n/);
  assert.match(copied, /a needle here\nnothing\nNEEDLE and Needle\n/);

  await page.getByRole("button", { name: "Artifacts" }).click();
  const artifacts = page.getByRole("dialog", { name: "Artifacts" });
  await artifacts.locator("tbody tr").waitFor();
  assert.deepEqual(await artifacts.locator("th").allTextContents(), ["Name", "Stage", "Job", "Step", "Size"]);
  assert.deepEqual(await artifacts.locator("tbody td").allTextContents(), ["report.txt", "check", "verify", "list", "5 B"]);
  await screenshot(page, "run-page-artifacts");
  await page.keyboard.press("Escape");
  assert.equal(await page.locator(".dialog").count(), 0);
  assert.deepEqual(page.pageErrors, []);
  await page.context().close();
});

test("a long run is cancelled from its page and leaves no process behind", async () => {
  const { server, browser } = shared;
  const pipe = await createPipeline(server, [
    {
      name: "long",
      jobs: [{ name: "wait", steps: [{ name: "sleeper", run: "echo $$ > shell.pid\nsleep 30 &\necho $! > sleep.pid\nwait" }] }],
    },
  ]);
  const buildId = await startRun(server, pipe);
  const pidFile = path.join(pipe.dir, "sleep.pid");
  for (let i = 0; i < 200 && !fs.existsSync(pidFile); i++) await sleep(50);
  const pids = ["shell.pid", "sleep.pid"].map((f) => Number(fs.readFileSync(path.join(pipe.dir, f), "utf8").trim()));
  const alive = (pid) => {
    try {
      return !/^State:\s+Z/m.test(fs.readFileSync(`/proc/${pid}/status`, "utf8"));
    } catch (_) {
      return false;
    }
  };
  assert.deepEqual(pids.map(alive), [true, true]);

  const page = await newPage(browser, server.baseURL);
  await page.goto("/" + runPageHash(pipe, buildId));
  const cancel = page.locator(".run-header button.danger");
  await page.locator('.tree-row.selected:has-text("sleeper") .badge:text-is("running")').waitFor();
  assert.equal(await cancel.textContent(), "Cancel");

  await cancel.click();
  const dialog = page.getByRole("dialog", { name: "Cancel run?" });
  await dialog.waitFor();
  assert.match(await dialog.textContent(), /Are you sure you want to cancel this run\?The active step and its child processes will be stopped\./);
  const focused = () => page.evaluate(() => document.activeElement.textContent);
  assert.equal(await focused(), "Continue running");
  await page.keyboard.press("Tab");
  assert.equal(await focused(), "Cancel run");
  await page.keyboard.press("Tab");
  assert.equal(await focused(), "Continue running");
  await screenshot(page, "run-page-cancel-dialog");
  await page.keyboard.press("Escape");
  assert.equal(await dialog.count(), 0);
  assert.equal(await focused(), "Cancel");
  // "Continue running" also just closes it.
  await cancel.click();
  await dialog.getByRole("button", { name: "Continue running" }).click();
  assert.equal(await dialog.count(), 0);

  let cancelRequests = 0;
  page.on("request", (r) => {
    if (r.url().endsWith("/cancel")) cancelRequests += 1;
  });
  await cancel.click();
  await dialog.getByRole("button", { name: "Cancel run" }).click();
  assert.equal(await cancel.textContent(), "Cancelling...");
  assert.equal(await cancel.isDisabled(), true);
  await page.locator('.run-header .badge:text-is("cancelled")').waitFor({ timeout: 15000 });
  assert.equal(cancelRequests, 1);
  assert.deepEqual(await treeRows(page), ["long cancelled", "wait cancelled", "sleeper cancelled"]);
  assert.match(await page.locator(".log-note").textContent(), /^Error: Step cancelled/);
  assert.equal(await page.getByRole("button", { name: "Delete" }).count(), 1);
  await screenshot(page, "run-page-cancelled");
  assert.deepEqual(pids.map(alive), [false, false], "the step's shell and its child are gone");
  assert.deepEqual(page.pageErrors, []);
  await page.context().close();
});

test("a run is deleted from its page after confirmation", async () => {
  const { server, browser } = shared;
  const pipe = await createPipeline(server, [{ name: "s", jobs: [{ name: "j", steps: [{ name: "quick", run: "echo hi" }] }] }]);
  const keep = (await runToEnd(server, pipe)).build_id;
  const gone = (await runToEnd(server, pipe)).build_id;
  const page = await newPage(browser, server.baseURL);
  await page.goto("/" + runPageHash(pipe, gone));
  await page.getByRole("button", { name: "Delete" }).click();
  const dialog = page.getByRole("dialog", { name: `Delete run #${gone}?` });
  await dialog.waitFor();
  assert.match(await dialog.textContent(), /This will permanently delete build metadata, execution log, artifacts, and snapshot\./);
  await dialog.getByRole("button", { name: "Delete run" }).click();
  await page.locator(".toast", { hasText: "Run deleted." }).waitFor();
  await page.waitForFunction((hash) => location.hash === hash, pipelinePageHash(pipe));
  await page.locator(".runs-table").waitFor();
  assert.deepEqual(await page.locator(".runs-table tbody a").allTextContents(), ["#1"], `run ${keep} keeps its number`);
  const { runs } = await server.api("GET", `${pipe.base}/runs`);
  assert.deepEqual(runs.map((r) => r.build_id), [keep]);
  assert.deepEqual(page.pageErrors, []);
  await page.context().close();
});

test("names and log text with markup show as text, and a late log reply never paints over the next view", async () => {
  const { server, browser } = shared;
  const evil = ["<script>window.__pwned=1</script>", '"><img src=x onerror="window.__pwned=1">', `it's "quoted" – ünïcødé ✓ 日本`];
  const pipe = await createPipeline(server, [
    {
      name: evil[2],
      jobs: [
        {
          name: evil[0],
          steps: [{ name: evil[1], run: "cat <<'EOF'\n" + evil.join("\n") + "\nEOF" }],
        },
      ],
    },
  ]);
  const buildId = (await runToEnd(server, pipe)).build_id;
  const page = await newPage(browser, server.baseURL);
  await page.goto("/" + runPageHash(pipe, buildId));
  await page.locator(".log-viewer .row").nth(6).waitFor();
  assert.deepEqual(await treeRows(page), [`${evil[2]} success`, `${evil[0]} success`, `${evil[1]} success`]);
  assert.equal(await page.locator(".log-title").textContent(), `Step log · ${evil[1]}`);
  const texts = await page.locator(".log-viewer .tx").allTextContents();
  for (const line of evil) assert.ok(texts.includes(line), line);
  await page.getByRole("searchbox", { name: "Search logs" }).fill("<img");
  assert.equal(await page.locator(".search-counter").textContent(), "1 of 2");
  assert.equal(await page.locator("#app img, #app script").count(), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  await screenshot(page, "run-page-markup-as-text");

  // Log replies that do not fit the request, and failures, show their texts instead of a log.
  const consoleErrors = [];
  page.on("console", (m) => m.type() === "error" && consoleErrors.push(m.text()));
  const goodReply = (id) => ({ buildId, nodeId: id, nodeType: "step", nodeName: "x", status: "success", scope: "node", fallbackUsed: false, content: "fine\n", complete: true });
  const cases = [
    [0, (id) => ({ json: { ok: true, data: { ...goodReply(id), nodeId: "stage-999" } } }), "Unable to load the selected execution log."],
    [1, (id) => ({ json: { ok: true, data: { ...goodReply(id), scope: "run" } } }), "Unable to load the selected execution log."],
    [2, (id) => ({ json: { ok: true, data: { ...goodReply(id), fallbackUsed: true } } }), "Unable to load the selected execution log."],
    [0, () => ({ status: 500, json: { ok: false, error: { message: "disk on fire" } } }), "Unable to load logs for the selected stage."],
    [1, () => ({ status: 400, json: { ok: false, error: { message: "The log for the selected job is unavailable." } } }), "The log for the selected job is unavailable."],
  ];
  for (const [row, reply, shown] of cases) {
    await page.route(/\/logs\?/, (route) => route.fulfill(reply(new URL(route.request().url()).searchParams.get("nodeId"))));
    await page.locator(".tree-row").nth(row).click();
    await page.locator(".viewer-message", { hasText: shown }).waitFor();
    assert.equal(await page.locator(".log-viewer .row").count(), 0, shown);
    await page.unroute(/\/logs\?/);
  }
  assert.equal(consoleErrors.filter((e) => e.startsWith("Broken node log reply")).length, 3);

  // Replies held back until the user has moved on: a node's log (its request is dropped) and a
  // run record (its view is gone). Neither may paint over the view now on screen.
  const hold = async (pattern, act, moveOn) => {
    let release;
    const held = new Promise((resolve) => (release = resolve));
    let seen;
    const requested = new Promise((resolve) => (seen = resolve));
    await page.route(pattern, async (route) => {
      seen();
      await held;
      await route.continue().catch(() => {});
    });
    let ended;
    const settled = new Promise((resolve) => (ended = resolve));
    const onEnd = (r) => pattern.test(r.url()) && ended();
    page.on("requestfinished", onEnd);
    page.on("requestfailed", onEnd);
    await act();
    await requested;
    await moveOn();
    release();
    await settled;
    page.off("requestfinished", onEnd);
    page.off("requestfailed", onEnd);
    await page.evaluate(() => new Promise((r) => setTimeout(r, 200)));
    await page.unroute(pattern);
  };
  const toSnapshots = async () => {
    await page.evaluate((hash) => (location.hash = hash), pipelinePageHash(pipe, "/snapshots"));
    await page.locator("h2", { hasText: "Build snapshots" }).waitFor();
  };
  const onlySnapshots = async () => {
    assert.equal(await page.locator(".log-viewer, .tree, .run-header").count(), 0);
    assert.equal(await page.locator("h2", { hasText: "Build snapshots" }).count(), 1);
    assert.equal(await page.evaluate(() => document.body.classList.contains("run-page")), false);
  };
  await hold(/\/logs\?/, async () => {
    await page.locator(".tree-row").first().click();
    await page.locator(".viewer-message", { hasText: "Loading stage log…" }).waitFor();
  }, toSnapshots);
  await onlySnapshots();
  await hold(new RegExp(`/runs/${buildId}$`), () => page.locator(".snapshots-table a", { hasText: buildId }).click(), toSnapshots);
  await onlySnapshots();
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.deepEqual(page.pageErrors, []);
  await page.context().close();
});
