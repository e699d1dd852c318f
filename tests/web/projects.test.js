"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { screenshot, createProjectWithPipeline, fileBrowser, serverAndPage } = require("./harness");
const { waitHash, waitToast, openDialog, assertNoDialog, crumbs, assertClean } = require("./ui");

const shared = fileBrowser();

const setUp = (t) => serverAndPage(t, shared.browser);

test("a project is created from the list and its description edited on the dashboard", async (t) => {
  const { server, page } = await setUp(t);
  await page.goto("/#/projects");
  await page.getByRole("button", { name: "Create project" }).click();
  await waitHash(page, "#/projects/create");

  await page.getByLabel("Name *").fill("Web Shop");
  const description = page.getByLabel("Description");
  await description.fill("Storefront builds");
  assert.equal(await page.locator(".counter").textContent(), "17 / 100");
  // The description stops at 100 characters, counted as characters (not UTF-16 units).
  await description.fill("é😀" + "x".repeat(120));
  assert.equal([...(await description.inputValue())].length, 100);
  assert.equal(await page.locator(".counter").textContent(), "100 / 100");
  await description.fill("Storefront builds");
  await screenshot(page, "project-create");

  await page.getByRole("button", { name: "Create", exact: true }).click();
  await waitHash(page, "#/projects/web-shop");
  await page.locator("h2", { hasText: "Web Shop" }).waitFor();
  assert.deepEqual(await crumbs(page), ["Projects", "Web Shop"]);
  assert.equal(await page.locator(".page-header .project-description").textContent(), "Storefront builds");
  for (const label of ["Edit project", "Delete project", "Pipelines", "Create pipeline"]) {
    assert.equal(await page.getByRole("button", { name: label, exact: true }).count(), 1, label);
  }
  assert.equal(await page.getByRole("button", { name: "Create pipeline" }).getAttribute("class"), "primary");
  const metrics = await page.locator(".metric").evaluateAll((els) =>
    els.map((el) => [el.querySelector(".metric-label").textContent, el.querySelector(".metric-value").textContent])
  );
  assert.deepEqual(metrics, [["Pipelines", "0"], ["Runs", "0"], ["Latest", "unknown"]]);
  assert.equal(await page.locator("h3").textContent(), "Recent pipelines");
  await page.getByText("No pipelines yet.").waitFor();
  await screenshot(page, "project-dashboard-empty");

  // Edit: the name is read-only and the request carries the description only.
  const patches = [];
  page.on("request", (req) => req.method() === "PATCH" && patches.push(req.postDataJSON()));
  await page.getByRole("button", { name: "Edit project" }).click();
  const dialog = await openDialog(page);
  assert.equal(await dialog.locator("h2").textContent(), "Edit project");
  assert.equal(await dialog.getByLabel("Name").inputValue(), "Web Shop");
  assert.equal(await dialog.getByLabel("Name").getAttribute("readonly"), "");
  await dialog.getByText("Project names cannot be changed after creation.").waitFor();
  await dialog.getByLabel("Description").fill("Nightly storefront builds");
  assert.equal(await dialog.locator(".counter").textContent(), "25 / 100");
  await screenshot(page, "project-edit-dialog");
  await dialog.getByRole("button", { name: "Save" }).click();
  await waitToast(page, "Project updated.");
  await assertNoDialog(page);
  await page.locator(".page-header .project-description", { hasText: "Nightly storefront builds" }).waitFor();
  assert.deepEqual(patches, [{ description: "Nightly storefront builds" }]);
  assert.equal((await server.api("GET", "/api/projects/web-shop")).description, "Nightly storefront builds");

  // The list shows the project as a card that opens its dashboard.
  await page.getByRole("button", { name: "Projects", exact: true }).click();
  const card = page.locator(".project-card", { hasText: "Web Shop" });
  await card.waitFor();
  assert.equal(await card.locator(".project-counts").textContent(), "0 pipelines · 0 runs");
  assert.equal(await card.locator(".project-description").textContent(), "Nightly storefront builds");
  assert.equal(await card.getByRole("button", { name: "Delete" }).count(), 1);
  await screenshot(page, "project-list");
  await card.getByText("Open").click();
  await waitHash(page, "#/projects/web-shop");
  assertClean(page);
});

test("a pipeline and then its project are deleted after confirmation", async (t) => {
  const { server, page } = await setUp(t);
  const { projectId } = await createProjectWithPipeline(server, { project: "Demo", pipeline: "build" });
  await server.api("POST", `/api/projects/${projectId}/pipelines`, { name: "deploy" });
  assert.ok(fs.existsSync(path.join(server.root, "projects", projectId)));

  await page.goto(`/#/projects/${projectId}/pipelines`);
  const rows = page.locator(".pipeline-table tbody tr");
  await rows.nth(1).waitFor();
  assert.deepEqual(await crumbs(page), ["Projects", "Demo", "Pipelines"]);
  assert.deepEqual(await rows.locator("td:first-child").allTextContents(), ["build", "deploy"]);
  await screenshot(page, "pipeline-list");

  // Cancel first: nothing is deleted.
  await rows.filter({ hasText: "build" }).getByRole("button", { name: "Delete" }).click();
  let dialog = await openDialog(page);
  assert.equal(await dialog.locator("h2").textContent(), 'Delete pipeline "build"?');
  assert.equal(
    await dialog.locator("p").textContent(),
    "This will permanently delete the pipeline definition, runs, logs, artifacts, snapshots, and pipeline-specific cache."
  );
  assert.equal(await page.evaluate(() => document.activeElement.textContent), "Cancel");
  await screenshot(page, "pipeline-delete-confirm");
  await dialog.getByRole("button", { name: "Cancel" }).click();
  await assertNoDialog(page);
  assert.equal((await server.api("GET", `/api/projects/${projectId}/pipelines`)).pipelines.length, 2);

  await rows.filter({ hasText: "build" }).getByRole("button", { name: "Delete" }).click();
  dialog = await openDialog(page);
  await dialog.getByRole("button", { name: "Delete pipeline" }).click();
  const deleted = await waitToast(page, 'Pipeline "build" deleted.');
  assert.equal(deleted.error, false);
  await assertNoDialog(page);
  await page.waitForFunction(() => document.querySelectorAll(".pipeline-table tbody tr").length === 1);
  assert.deepEqual(await rows.locator("td:first-child").allTextContents(), ["deploy"]);
  assert.deepEqual((await server.api("GET", `/api/projects/${projectId}/pipelines`)).pipelines.map((p) => p.id), ["deploy"]);

  // The project goes from its dashboard, files included.
  await page.locator(".breadcrumbs a", { hasText: "Demo" }).click();
  await page.getByRole("button", { name: "Delete project" }).click();
  dialog = await openDialog(page);
  assert.equal(await dialog.locator("h2").textContent(), 'Delete project "Demo"?');
  assert.equal(
    await dialog.locator("p").textContent(),
    "This project will be removed from Mirvek CI/CD Studio, including pipelines, runs, logs, artifacts, snapshots, and caches."
  );
  await screenshot(page, "project-delete-confirm");
  await dialog.getByRole("button", { name: "Delete project" }).click();
  await waitToast(page, 'Project "Demo" deleted.');
  await waitHash(page, "#/projects");
  await page.locator(".page-header h2", { hasText: "Projects" }).waitFor();
  assert.equal(await page.locator(".project-card").count(), 0);
  assert.deepEqual((await server.api("GET", "/api/projects")).projects, []);
  assert.equal(fs.existsSync(path.join(server.root, "projects", projectId)), false);
  assertClean(page);
});

test("a slow view that the user has already left does not paint over the next one", async (t) => {
  const { server, page } = await setUp(t);
  await server.api("POST", "/api/projects", { name: "Slow", description: "" });
  let release;
  const held = new Promise((resolve) => (release = resolve));
  await page.route("**/api/projects/slow", async (route) => {
    await held;
    await route.continue();
  });
  await page.goto("/#/projects/slow");
  await page.getByText("Loading…").waitFor();
  await page.getByRole("button", { name: "Projects", exact: true }).click();
  await page.locator(".project-card", { hasText: "Slow" }).waitFor();
  const late = page.waitForResponse("**/api/projects/slow");
  release();
  await late;
  // Nothing visible marks a dropped reply, so give the page a moment to (not) apply it.
  await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 150)));
  assert.equal(await page.locator(".page-header h2").textContent(), "Projects");
  assert.equal(await page.locator(".metrics").count(), 0);
  assertClean(page);
});
