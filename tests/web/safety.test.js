"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { screenshot, sleep, fileBrowser, serverAndPage } = require("./harness");
const { waitHash, waitToast, openDialog, assertNoDialog, crumbs, assertClean } = require("./ui");
const { createPipeline, startRun, runPageHash, treeRows } = require("./run-helpers");

const shared = fileBrowser();

const hostile = `<script>window.__pwned=1</script>"><img src=x onerror="window.__pwned=1"> 'q' & Ünïcødé ✓`;
const hostilePipeline = `pipe ${hostile}`;

// Rewrites the "Name" of one entry of a registry file on disk (the server rereads it on every request).
function renameInRegistry(file, listKey, id, name) {
  const doc = JSON.parse(fs.readFileSync(file, "utf8"));
  const entry = doc[listKey].find((e) => e.ID === id);
  entry.Name = name;
  fs.writeFileSync(file, JSON.stringify(doc, null, 2));
}

async function assertNothingRan(page) {
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.equal(await page.locator("img, #app script").count(), 0);
}

test("names and descriptions with markup, quotes and unicode show as text and never run", async (t) => {
  const { server, page } = await serverAndPage(t, shared.browser);

  // A name the server refuses comes back in an error toast, as text.
  await page.goto("/#/projects/create");
  await page.getByLabel("Name *").fill(hostile);
  await page.getByRole("button", { name: "Create", exact: true }).click();
  const refused = await waitToast(page, "invalid name/id");
  assert.equal(refused.error, true);
  assert.ok(refused.text.includes("<script>window.__pwned=1</script>"), refused.text);
  await assertNothingRan(page);

  // Descriptions accept anything; names are only reachable by editing the registries by hand.
  await page.getByLabel("Name *").fill("evil");
  await page.getByLabel("Description").fill(hostile);
  await page.getByRole("button", { name: "Create", exact: true }).click();
  await waitHash(page, "#/projects/evil");
  await server.api("POST", "/api/projects/evil/pipelines", { name: "pipe" });
  renameInRegistry(path.join(server.root, "appdata", "projects.json"), "projects", "evil", hostile);
  renameInRegistry(path.join(server.root, "projects", "evil", "project.json"), "pipelines", "pipe", hostilePipeline);

  await page.goto("/#/projects");
  const card = page.locator(".project-card");
  await card.waitFor();
  assert.equal(await card.locator("h3").textContent(), hostile);
  assert.equal(await card.locator(".project-description").textContent(), hostile);
  await screenshot(page, "hostile-project-list");
  await card.getByRole("button", { name: "Delete" }).click();
  let dialog = await openDialog(page);
  assert.equal(await dialog.locator("h2").textContent(), `Delete project "${hostile}"?`);
  await dialog.getByRole("button", { name: "Cancel" }).click();
  await assertNoDialog(page);

  await card.getByText("Open").click();
  // The project list has a page header too: wait for the dashboard's own.
  await waitHash(page, "#/projects/evil");
  await page.waitForFunction(
    (name) => document.querySelector(".page-header h2")?.textContent === name, hostile);
  assert.equal(await page.locator(".page-header h2").textContent(), hostile);
  assert.deepEqual(await crumbs(page), ["Projects", hostile]);
  assert.equal(await page.locator(".pipeline-table td a").textContent(), hostilePipeline);
  await screenshot(page, "hostile-dashboard");
  await page.getByRole("button", { name: "Edit project" }).click();
  dialog = await openDialog(page);
  assert.equal(await dialog.getByLabel("Name").inputValue(), hostile);
  assert.equal(await dialog.getByLabel("Description").inputValue(), hostile);
  await dialog.getByRole("button", { name: "Cancel" }).click();
  await assertNoDialog(page);

  await page.getByRole("button", { name: "Pipelines", exact: true }).click();
  await page.locator(".pipeline-table").waitFor();
  assert.deepEqual(await crumbs(page), ["Projects", hostile, "Pipelines"]);
  await page.goto("/#/projects/evil/pipelines/pipe/editor");
  await page.getByLabel("Pipeline YAML").waitFor();
  assert.deepEqual(await crumbs(page), ["Projects", hostile, hostilePipeline, "Editor"]);

  await page.goto("/#/projects/evil/pipelines");
  await page.locator(".pipeline-table").getByRole("button", { name: "Delete" }).click();
  dialog = await openDialog(page);
  assert.equal(await dialog.locator("h2").textContent(), `Delete pipeline "${hostilePipeline}"?`);
  await screenshot(page, "hostile-delete-pipeline");
  await dialog.getByRole("button", { name: "Delete pipeline" }).click();
  await waitToast(page, `Pipeline "${hostilePipeline}" deleted.`);
  await assertNothingRan(page);
  assertClean(page);
});

test("actions after the server has stopped end in an error, not a frozen page", async (t) => {
  const { server, page } = await serverAndPage(t, shared.browser);
  await server.api("POST", "/api/projects", { name: "Demo", description: "" });
  await server.api("POST", "/api/projects/demo/pipelines", { name: "build", template: "basic" });
  await page.goto("/#/projects/demo/pipelines/build/editor");
  await page.getByLabel("Pipeline YAML").waitFor();
  await server.stop();

  const gone = "Cannot reach the server. Check that vrk serve is still running.";
  for (const name of ["Validate", "Save", "Run pipeline"]) {
    const button = page.getByRole("button", { name, exact: true });
    await button.click();
    const shown = await waitToast(page, gone);
    assert.equal(shown.error, true, name);
    await page.waitForFunction((label) => [...document.querySelectorAll("button")].some((b) => b.textContent === label && !b.disabled), name);
    await page.locator("#globalStatus").evaluate((el) => el.replaceChildren());
  }
  await page.getByRole("button", { name: "Projects", exact: true }).click();
  await page.locator("#app .view-error", { hasText: gone }).waitFor();
  await screenshot(page, "server-gone");
  assertClean(page);
});

test("a run page polling when the server goes away says so and stays usable", async (t) => {
  const { server, page } = await serverAndPage(t, shared.browser);
  const pipe = await createPipeline(server, [
    { name: "long", jobs: [{ name: "wait", steps: [{ name: "sleeper", run: "sleep 30 &\necho $! > sleep.pid\nwait" }] }] },
  ]);
  const buildId = await startRun(server, pipe);
  await page.goto("/" + runPageHash(pipe, buildId));
  await page.locator('.run-header .badge:text-is("running")').waitFor();
  const pidFile = path.join(pipe.dir, "sleep.pid");
  for (let i = 0; i < 200 && !fs.existsSync(pidFile); i++) await sleep(50);
  const sleepPid = Number(fs.readFileSync(pidFile, "utf8").trim());
  // The server dies without a word; its step is ended by hand.
  server.child.kill("SIGKILL");
  t.after(() => {
    try {
      process.kill(sleepPid, "SIGKILL");
    } catch (_) {
      // already gone
    }
  });

  const shown = await waitToast(page, "Cannot reach the server. Check that vrk serve is still running.");
  assert.equal(shown.error, true);
  // The page still answers: the tree collapses and expands.
  const rowNames = async () => (await treeRows(page)).map((row) => row.split(" ")[0]);
  await page.getByRole("button", { name: "Collapse all" }).click();
  assert.deepEqual(await rowNames(), ["long"]);
  await page.getByRole("button", { name: "Expand all" }).click();
  assert.deepEqual(await rowNames(), ["long", "wait", "sleeper"]);
  assertClean(page);
});
