"use strict";

const { test } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const crypto = require("node:crypto");
const { newPage, screenshot, fileServerAndBrowser } = require("./harness");
const { createPipeline, startRun, waitForRun, runToEnd, pipelinePageHash } = require("./run-helpers");

const shared = fileServerAndBrowser();

const sha256 = (bytes) => crypto.createHash("sha256").update(bytes).digest("hex");
const quick = [{ name: "s", jobs: [{ name: "j", steps: [{ name: "quick", run: "echo hi" }] }] }];

test("the latest two builds are compared and a changed file's lines are shown", async () => {
  const { server, browser } = shared;
  const pipe = await createPipeline(server, quick);
  fs.writeFileSync(path.join(pipe.dir, "notes.txt"), "alpha\nbeta\ngamma\n");
  fs.writeFileSync(path.join(pipe.dir, "old.txt"), "going away\n");
  fs.writeFileSync(path.join(pipe.dir, "image.bin"), Buffer.from([0, 1, 2, 0]));
  const first = (await runToEnd(server, pipe)).build_id;
  fs.writeFileSync(path.join(pipe.dir, "notes.txt"), "alpha\nBETA\ngamma\ndelta\n");
  fs.rmSync(path.join(pipe.dir, "old.txt"));
  fs.writeFileSync(path.join(pipe.dir, "image.bin"), Buffer.from([0, 1, 2, 0, 255, 0]));
  fs.writeFileSync(path.join(pipe.dir, "added.txt"), "new\n");
  const second = (await runToEnd(server, pipe)).build_id;

  const page = await newPage(browser, server.baseURL);
  await page.goto("/" + pipelinePageHash(pipe, "/snapshots"));
  const rows = page.locator(".snapshots-table tbody tr");
  await rows.first().waitFor();
  assert.deepEqual(await rows.locator("td:first-child").allTextContents(), [second, first]);
  const cells = await rows.first().locator("td").allTextContents();
  assert.deepEqual(cells.slice(1, 3), ["success", "ready"]);
  assert.match(cells[5], /^\d+ B$/);
  await screenshot(page, "snapshot-list");

  await page.getByRole("button", { name: "Compare latest two builds" }).click();
  await page.locator("h2", { hasText: "Comparing build #" }).waitFor();
  assert.equal(await page.locator("h2").textContent(), `Comparing build #${first} to build #${second}`);
  const metrics = await page.locator(".metric").evaluateAll((els) =>
    els.map((e) => `${e.querySelector(".metric-label").textContent}=${e.querySelector(".metric-value").textContent}`)
  );
  assert.deepEqual(metrics, ["Added=1", "Changed=2", "Deleted=1"]);
  const group = (title) => page.locator(".diff-group", { has: page.locator(`h3:text-is("${title}")`) });
  assert.deepEqual(await group("Added").locator("li").allTextContents(), ["added.txt"]);
  const binary = group("Changed").locator("li", { hasText: "image.bin" });
  assert.deepEqual(await binary.locator(".muted > div").allTextContents(), [
    "Binary file changed",
    "4 B → 6 B",
    `${sha256(Buffer.from([0, 1, 2, 0]))} → ${sha256(Buffer.from([0, 1, 2, 0, 255, 0]))}`,
  ]);
  assert.equal(await binary.getByRole("button").count(), 0);
  assert.deepEqual(await group("Deleted").locator("li").allTextContents(), ["old.txt"]);

  await group("Changed").getByRole("button", { name: "View changes" }).click();
  const diff = group("Changed").locator(".file-diff");
  await diff.waitFor();
  assert.equal(await diff.locator(".diff-stats").textContent(), "+2 additions  -1 deletion");
  const diffRows = await diff.locator(".row").evaluateAll((els) =>
    els.map((e) => [e.className, ...[...e.children].map((c) => c.textContent)].join("|"))
  );
  assert.deepEqual(diffRows, [
    "row|1|1|  alpha",
    "row del|2||- beta",
    "row add||2|+ BETA",
    "row|3|3|  gamma",
    "row add||4|+ delta",
    // The server counts the text after the final line end as one more (empty) line.
    "row|4|5|  ",
  ]);
  await screenshot(page, "snapshot-compare");
  assert.deepEqual(page.pageErrors, []);
  await page.context().close();
});

test("a snapshot's details list its files; deleting it leaves too few to compare", async () => {
  const { server, browser } = shared;
  const pipe = await createPipeline(server, quick);
  fs.writeFileSync(path.join(pipe.dir, "b.txt"), "b\n");
  fs.writeFileSync(path.join(pipe.dir, "a.txt"), "a\n");
  const older = (await runToEnd(server, pipe)).build_id;
  const newer = (await runToEnd(server, pipe)).build_id;
  const page = await newPage(browser, server.baseURL);
  await page.goto("/" + pipelinePageHash(pipe, "/snapshots"));
  await page.locator(".snapshots-table tbody tr", { hasText: newer }).getByRole("link", { name: "View" }).click();
  await page.locator("h2", { hasText: `Build snapshot for Run #${newer}` }).waitFor();
  const paths = await page.locator(".manifest-table tbody td:first-child").allTextContents();
  assert.deepEqual(paths, [...paths].sort());
  assert.ok(paths.includes("a.txt") && paths.includes("b.txt"), paths.join(","));
  const aRow = await page.locator(".manifest-table tbody tr", { hasText: "a.txt" }).locator("td").allTextContents();
  assert.deepEqual(aRow.slice(0, 4), ["a.txt", "text", "2 B", "Yes"]);
  assert.match(aRow[4], /^[0-9a-f]{64}$/);
  assert.equal(await page.locator(".run-status").textContent(), "success");
  assert.equal(await page.getByRole("button", { name: "View run" }).isDisabled(), false);
  assert.equal(await page.getByRole("button", { name: "Compare latest two builds" }).isDisabled(), false);
  await screenshot(page, "snapshot-details");

  await page.getByRole("button", { name: "Delete snapshot" }).click();
  const dialog = page.getByRole("dialog", { name: "Delete snapshot?" });
  assert.match(await dialog.textContent(), /The snapshot will be deleted\. The build will be kept\./);
  await dialog.getByRole("button", { name: "Delete" }).click();
  await page.waitForFunction((hash) => location.hash === hash, pipelinePageHash(pipe, "/snapshots"));
  await page.locator(".snapshots-table").waitFor();
  assert.deepEqual(await page.locator(".snapshots-table tbody td:first-child").allTextContents(), [older]);
  assert.equal(await page.getByRole("button", { name: "Compare latest two builds" }).isDisabled(), true);
  await page.getByText("At least two build snapshots are required for comparison.").waitFor();
  const { runs } = await server.api("GET", `${pipe.base}/runs`);
  assert.equal(runs.length, 2, "the builds are kept");

  // The last one, from the list this time.
  await page.getByRole("button", { name: "Delete" }).click();
  await page.getByRole("dialog", { name: "Delete snapshot?" }).getByRole("button", { name: "Delete" }).click();
  await page.getByText("No build snapshots yet.").waitFor();
  await page.getByText("Run this pipeline to create its first snapshot.").waitFor();
  await screenshot(page, "snapshot-list-empty");
  assert.deepEqual(page.pageErrors, []);
  await page.context().close();
});

test("a running build's snapshot follows its run status until the run ends", async () => {
  const { server, browser } = shared;
  const pipe = await createPipeline(server, [
    { name: "s", jobs: [{ name: "j", steps: [{ name: "wait", run: "while [ ! -f release ]; do sleep 0.1; done" }] }] },
  ]);
  const buildId = await startRun(server, pipe);
  let snapshotId;
  for (let i = 0; !snapshotId; i++) {
    const { snapshots } = await server.api("GET", `${pipe.base}/snapshots`);
    snapshotId = snapshots.length && snapshots[0].snapshot_status === "ready" ? snapshots[0].snapshot_id : "";
    assert.ok(i < 100, "the run's snapshot is ready");
    if (!snapshotId) await new Promise((r) => setTimeout(r, 50));
  }
  const page = await newPage(browser, server.baseURL);
  await page.goto("/" + pipelinePageHash(pipe, `/snapshots/${encodeURIComponent(snapshotId)}`));
  await page.locator(".run-status .badge", { hasText: "running" }).waitFor();
  assert.equal(await page.getByRole("button", { name: "Compare latest two builds" }).isDisabled(), true);
  fs.writeFileSync(path.join(pipe.dir, "release"), "");
  await page.locator(".run-status .badge", { hasText: "success" }).waitFor({ timeout: 10000 });
  assert.equal((await waitForRun(server, pipe, buildId)).status, "success");
  assert.deepEqual(page.pageErrors, []);
  await page.context().close();
});
