"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const { screenshot, fileBrowser, serverAndPage } = require("./harness");
const { waitHash, waitToast, openDialog, assertClean } = require("./ui");

// Comment lines first, so the interesting lines sit below the first screen of the source editor.
const workflow =
  Array.from({ length: 30 }, (_, i) => `# padding ${i + 1}\n`).join("") +
  `name: CI
on: push
jobs:
  build:
    runs-on: ubuntu-latest
    steps:
      - uses: actions/checkout@v4
      - uses: acme/custom-action@v1
      - name: Build
        run: make build
      - name: Test
        run: echo test
` +
  Array.from({ length: 20 }, (_, i) => `# trailing ${i + 1}\n`).join("");
const actionLine = 38;

const shared = fileBrowser();

async function setUp(t) {
  const { server, page } = await serverAndPage(t, shared.browser);
  await server.api("POST", "/api/projects", { name: "Legacy", description: "" });
  return { server, page };
}

test("a GitHub workflow is analysed, reviewed and imported despite an unsupported action", async (t) => {
  const { server, page } = await setUp(t);

  await page.goto("/#/projects/legacy/pipelines/create");
  await page.getByLabel("Pipeline name *").fill("ci");
  await page.getByLabel("Import an existing pipeline").check();
  const createButton = page.locator(".form-footer button.primary");
  assert.equal(await createButton.textContent(), "Create pipeline");
  assert.equal(await createButton.isDisabled(), true);
  assert.equal(await page.getByLabel("Source system").inputValue(), "github-actions");
  await page.getByText("Migration runs locally. Mirvek does not connect to GitHub, Azure DevOps, or Jenkins and does not import secret values.").waitFor();
  const help = page.locator(".syntax-help");
  assert.equal(await help.isVisible(), false);
  await page.getByRole("button", { name: "View supported syntax" }).click();
  assert.equal(await help.isVisible(), true);
  assert.deepEqual(await page.locator(".syntax-help > div").allTextContents(), [
    "Converted: jobs, needs, run, shell, working-directory, env, matrix, timeouts, success()/failure()/always()/cancelled() conditions, checkout, cache and artifact actions",
    "Requires review: other expressions and conditions, setup/login actions, $GITHUB_ENV and $GITHUB_OUTPUT",
    "Unsupported: environments, reusable workflows, arbitrary third-party actions",
  ]);
  await page.getByLabel("Source system").selectOption("jenkins");
  assert.equal(await page.locator(".syntax-help > div").first().textContent(), "Converted: Declarative and parallel stages, sh/bat/powershell steps, environment and dir()");
  await page.getByLabel("Source system").selectOption("github-actions");

  const analyze = page.getByRole("button", { name: "Analyze pipeline" });
  assert.equal(await analyze.isDisabled(), true);
  const source = page.getByLabel("Paste definition");

  // A reply that arrives after the source changed is dropped.
  let release;
  const held = new Promise((resolve) => (release = resolve));
  await page.route("**/api/migrations/analyze", async (route) => {
    await held;
    await route.continue();
  });
  await source.fill(workflow);
  await analyze.click();
  await page.getByRole("button", { name: "Analyzing…" }).waitFor();
  await source.press("End");
  await source.pressSequentially(" ");
  const late = page.waitForResponse("**/api/migrations/analyze");
  release();
  await late;
  await page.unroute("**/api/migrations/analyze");
  // Nothing visible marks a dropped reply, so give the page a moment to (not) apply it.
  await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 150)));
  assert.equal(await page.locator(".analysis-review").evaluate((el) => el.childElementCount), 0);
  assert.equal(await page.evaluate(() => state.importAnalysis), null);
  assert.equal(await analyze.isEnabled(), true);

  // An uploaded file replaces the pasted text.
  await page.getByLabel("Upload file").setInputFiles({ name: "ci.yml", mimeType: "text/yaml", buffer: Buffer.from(workflow) });
  await page.waitForFunction((text) => document.getElementById("sourceDefinition").value === text, workflow);
  await analyze.click();
  await page.getByRole("heading", { name: "Migration analysis" }).waitFor();
  const groups = await page.locator(".analysis-group h4").allTextContents();
  // actions/checkout is not needed here: it counts as converted.
  assert.deepEqual(groups, ["✓ Converted 3", "⚠ Requires review 0", "✕ Unsupported 2", "✕ Errors 0"]);
  const action = page.locator(".analysis-group.unsupported .analysis-item", { hasText: "acme/custom-action" });
  assert.equal(
    (await action.textContent()).replace(/\s+/g, " "),
    `✕actionGitHub Actions · pipeline · line ${actionLine}Action acme/custom-action is unsupported and was not executed.`
  );
  const generated = page.getByLabel("Generated Mirvek pipeline");
  assert.match(await generated.inputValue(), /run: "make build"/);
  await page.getByText("Native YAML is valid.").waitFor();
  assert.equal(await createButton.isEnabled(), true);

  // Clicking an item scrolls the source to three lines above it and marks its line.
  await action.click();
  const scrolled = await source.evaluate((el) => el.scrollTop);
  assert.equal(scrolled, 8 + (actionLine - 4) * 20);
  assert.equal(await page.locator(".import-fields .gutter .hl").textContent(), String(actionLine));
  await screenshot(page, "pipeline-import-analysis");

  // An edited generated pipeline needs a new analysis before it can be created.
  await generated.press("End");
  await generated.pressSequentially("# edited");
  await page.getByText("Edited YAML must be analyzed and validated again before creation.").waitFor();
  assert.equal(await createButton.isDisabled(), true);
  await analyze.click();
  await page.getByText("Native YAML is valid.").waitFor();
  assert.doesNotMatch(await generated.inputValue(), /# edited/);
  assert.equal(await createButton.isEnabled(), true);

  // Unsupported items ask first, in the primary style.
  await createButton.click();
  const dialog = await openDialog(page);
  assert.equal(await dialog.locator("h2").textContent(), "Create pipeline with unsupported items?");
  assert.equal(
    await dialog.locator("p").textContent(),
    "This migration has 2 unsupported items. The generated pipeline may require manual changes before it can run."
  );
  const confirm = dialog.getByRole("button", { name: "Create pipeline" });
  assert.equal(await confirm.getAttribute("class"), "primary");
  await screenshot(page, "pipeline-import-confirm");
  const expectedYaml = await generated.inputValue();
  await confirm.click();
  await waitHash(page, "#/projects/legacy/pipelines/ci/editor");
  const editor = page.getByLabel("Pipeline YAML");
  await editor.waitFor();
  assert.equal(await editor.inputValue(), expectedYaml);
  assert.equal((await server.api("GET", "/api/projects/legacy/pipelines/ci")).yaml, expectedYaml);
  assertClean(page);
});

test("an invalid generated pipeline cannot be created", async (t) => {
  const { page } = await setUp(t);
  await page.goto("/#/projects/legacy/pipelines/create");
  await page.getByLabel("Pipeline name *").fill("ci");
  await page.getByLabel("Import an existing pipeline").check();
  // Only an action and no shell step: the job is dropped and the pipeline is empty.
  await page.getByLabel("Paste definition").fill("on: push\njobs:\n  build:\n    steps:\n      - uses: actions/checkout@v4\n");
  await page.getByRole("button", { name: "Analyze pipeline" }).click();
  const invalid = page.getByText("Generated YAML is invalid; resolve errors before creation.");
  await invalid.waitFor();
  assert.equal(await invalid.evaluate((el) => el.classList.contains("error-text")), true);
  assert.notEqual(await page.locator(".analysis-group.errors .count").textContent(), "0");
  assert.equal(await page.locator(".form-footer button.primary").isDisabled(), true);
  // Leaving import mode forgets the analysis.
  await page.getByLabel("Start with a blank pipeline").check();
  assert.equal(await page.evaluate(() => state.importAnalysis), null);
  await page.getByRole("button", { name: "Create", exact: true }).click();
  await waitToast(page, "Blank pipeline created. Add stages, jobs, and steps before running it.");
  await waitHash(page, "#/projects/legacy/pipelines/ci/editor");
  assertClean(page);
});
