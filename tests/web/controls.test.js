"use strict";

// The run controls: the parameter form of "Run pipeline" (with a secret that must leave no trace),
// artifact downloads, and the editor's validation list and unsaved changes.

const { test } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { fileBrowser, serverAndPage, screenshot, createProjectWithPipeline } = require("./harness");
const { openDialog, assertNoDialog, assertClean } = require("./ui");
const { waitForRun } = require("./run-helpers");

const shared = fileBrowser();

// Every file below `dir` (links not followed).
function filesBelow(dir) {
  const out = [];
  for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) out.push(...filesBelow(full));
    else if (entry.isFile()) out.push(full);
  }
  return out;
}

const PARAMS_YAML = `schema: mirvek/v1
parameters:
  - name: target
    description: Where the build goes
    default: dev
    allowed:
      - dev
      - staging
      - prod
  - name: packageName
    required: true
  - name: apiToken
    secret: true
    required: true

stages:
  - name: deploy
    jobs:
      - name: echo
        steps:
          - name: show
            run: echo "to=\${params.target} pkg=\${params.packageName} token=\${params.apiToken}"
`;

test("the run form asks for every parameter and the secret leaves no trace", async (t) => {
  const { server, page } = await serverAndPage(t, shared.browser, { fileLog: true });
  const { projectId, pipelineId } = await createProjectWithPipeline(server, { pipeline: "deploy", yaml: PARAMS_YAML });
  const base = `/api/projects/${projectId}/pipelines/${pipelineId}`;
  const secret = "tok-7f3a9c-SECRET-value";

  const urls = [];
  const bodies = [];
  page.on("request", (req) => urls.push(req.url()));
  page.on("response", (res) => bodies.push(res.text().catch(() => "")));

  await page.goto(`/#/projects/${projectId}/pipelines/${pipelineId}`);
  await page.getByRole("button", { name: "Run pipeline" }).click();
  const form = await openDialog(page);
  // One field per parameter: a select for the allowed values, a password field for the secret,
  // required ones marked, descriptions and defaults shown.
  const target = form.getByLabel("target");
  assert.equal(await target.evaluate((el) => el.tagName), "SELECT");
  assert.deepEqual(await target.locator("option").allTextContents(), ["dev", "staging", "prod"]);
  assert.equal(await target.inputValue(), "dev");
  assert.equal(await form.getByText("Where the build goes").count(), 1);
  assert.equal(await form.getByLabel("apiToken").getAttribute("type"), "password");
  assert.equal(await form.locator("label", { hasText: "packageName" }).locator(".required-mark").count(), 1);
  assert.equal(await form.locator("label", { hasText: "target" }).locator(".required-mark").count(), 0);

  // Empty required fields are refused beside the field, without a request.
  const requestsBefore = urls.length;
  await form.getByRole("button", { name: "Run" }).click();
  const pkgError = form.locator(`#${await form.getByLabel("packageName").getAttribute("aria-describedby")}`);
  assert.equal(await pkgError.textContent(), "Enter a value.");
  assert.equal(urls.length, requestsBefore);

  for (const size of [{ width: 1280, height: 800 }, { width: 390, height: 844 }]) {
    await page.setViewportSize(size);
    await screenshot(page, `run-form-${size.width}x${size.height}`);
  }
  await page.setViewportSize({ width: 1280, height: 800 });

  // A refusal from the server lands beside the field it names: the definition changed while the
  // form was open and "staging" is no longer allowed.
  await form.getByLabel("packageName").fill("web-app");
  await form.getByLabel("apiToken").fill(secret);
  await target.selectOption("staging");
  await server.api("POST", `${base}/yaml`, { yaml: PARAMS_YAML.replace("      - staging\n", ""), force: true });
  await form.getByRole("button", { name: "Run" }).click();
  const targetError = form.locator(`#${await target.getAttribute("aria-describedby")}`);
  await targetError.waitFor();
  assert.match(await targetError.textContent(), /parameter "target" value "staging" is not allowed/);

  await target.selectOption("prod");
  const started = page.waitForResponse((r) => r.url().endsWith("/run") && r.request().method() === "POST");
  await form.getByRole("button", { name: "Run" }).click();
  const startReply = await started;
  assert.equal(startReply.status(), 202);
  assert.deepEqual(JSON.parse(startReply.request().postData()), { params: { target: "prod", packageName: "web-app", apiToken: secret } });
  await assertNoDialog(page);
  const buildId = (await startReply.json()).data.buildId;
  const record = await waitForRun(server, { base }, buildId);
  assert.equal(record.status, "success");
  assert.deepEqual(record.parameters, { apiToken: "****", packageName: "web-app", target: "prod" });

  // The log as the run page shows it: the secret masked.
  await page.goto(`/#/projects/${projectId}/pipelines/${pipelineId}/runs/${buildId}`);
  const shown = page.locator(".log-viewer .row .tx", { hasText: "to=prod pkg=web-app token=" }).first();
  await shown.waitFor();
  assert.ok(!(await shown.textContent()).includes(secret));

  for (const url of urls) assert.ok(!url.includes(secret), `secret in request URL ${url}`);
  for (const body of await Promise.all(bodies)) assert.ok(!body.includes(secret), "secret in a reply body");
  const holders = filesBelow(server.root).filter((f) => fs.readFileSync(f).includes(secret));
  assert.deepEqual(holders, [], "files holding the secret");
  assert.ok(holders.length === 0 && filesBelow(server.root).some((f) => path.basename(f) === "ui-server.log"), "the server log was looked at");
  assertClean(page);
});
