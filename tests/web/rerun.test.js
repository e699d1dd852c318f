"use strict";

// Reruns and run titles: a failed run's failed jobs run again and consume the artifact and output
// of a job taken over from the earlier build; the title shows the run's number, its build, the
// build it reran, its commit and its parameters.

const { test } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { execFileSync } = require("node:child_process");
const { fileBrowser, serverAndPage, screenshot, createProjectWithPipeline } = require("./harness");
const { openDialog, assertNoDialog, assertClean } = require("./ui");
const { waitForRun, runPageHash, treeRows } = require("./run-helpers");

const shared = fileBrowser();

const YAML = `schema: mirvek/v1
parameters:
  - name: target
    default: dev
  - name: deployToken
    secret: true
    default: placeholder

stages:
  - name: build
    jobs:
      - name: make
        steps:
          - name: compile
            run: |
              mkdir -p out
              echo "built-\${params.target}" > out/app.txt
              echo "version=7" >> "$VRK_OUTPUT"
            artifacts:
              - out/app.txt
      - name: check
        needs:
          - make
        steps:
          - name: fetch
            downloadArtifacts:
              from: make
              to: got
              overwrite: true
          - name: verify
            run: |
              test -f READY
              echo "got $(cat got/out/app.txt) v=\${needs.make.outputs.version}"
`;

test("rerun failed jobs takes the artifact and output over from the earlier build", async (t) => {
  const { server, page } = await serverAndPage(t, shared.browser);
  const { projectId, pipelineId } = await createProjectWithPipeline(server, { pipeline: "ship", yaml: YAML });
  const pipe = { projectId, pipelineId, base: `/api/projects/${projectId}/pipelines/${pipelineId}` };
  const dir = path.join(server.root, "projects", projectId, "pipelines", pipelineId);
  const secret = "tok-rerun-4411";
  // The pipeline folder is a git work tree: the title names the commit the run started on.
  const git = (...args) => execFileSync("git", ["-C", dir, "-c", "user.name=t", "-c", "user.email=t@e", ...args]);
  git("init", "-q", "-b", "trunk");
  git("add", "-A");
  git("commit", "-q", "-m", "Ship the first cut");
  const commit = git("rev-parse", "HEAD").toString().trim();

  const first = await server.api("POST", `${pipe.base}/run`, { params: { deployToken: secret } });
  const failed = await waitForRun(server, pipe, first.buildId);
  assert.equal(failed.status, "failed");
  // The job that succeeded left its files in the folder; the rerun must take its artifact from the
  // earlier build, not from here.
  fs.rmSync(path.join(dir, "out"), { recursive: true, force: true });
  fs.rmSync(path.join(dir, "got"), { recursive: true, force: true });
  fs.writeFileSync(path.join(dir, "READY"), "");

  const urls = [];
  page.on("request", (req) => urls.push(req.url()));
  await page.goto("/" + runPageHash(pipe, failed.build_id));
  await page.locator(".run-header h2", { hasText: "#1" }).waitFor();
  assert.equal(await page.locator(".run-build-id code").textContent(), failed.build_id);
  assert.deepEqual(await page.locator(".run-params code").allTextContents(), ["deployToken=****", "target=dev"]);
  assert.equal(await page.locator(".run-commit code").textContent(), commit.slice(0, 7));
  assert.match(await page.locator(".run-commit").textContent(), /Ship the first cut/);
  assert.equal(await page.locator(".run-commit .run-branch").textContent(), "trunk");

  // The secret is asked again: left empty, the server's refusal lands beside its field.
  await page.getByRole("button", { name: "Rerun failed jobs" }).click();
  const form = await openDialog(page);
  assert.equal(await form.getByLabel("target").inputValue(), "dev");
  assert.equal(await form.getByLabel("deployToken").inputValue(), "");
  await form.getByRole("button", { name: "Run" }).click();
  const tokenError = form.locator(`#${await form.getByLabel("deployToken").getAttribute("aria-describedby")}`);
  await tokenError.waitFor();
  assert.match(await tokenError.textContent(), /secret parameter "deployToken", which is never stored/);
  const started = page.waitForResponse((r) => r.url().endsWith("/rerun") && r.request().method() === "POST" && r.status() === 202);
  await form.getByLabel("deployToken").fill(secret);
  await form.getByRole("button", { name: "Run" }).click();
  const reply = await started;
  assert.deepEqual(JSON.parse(reply.request().postData()), { failedOnly: true, parameters: { target: "dev", deployToken: secret } });
  await assertNoDialog(page);
  const rerunId = (await reply.json()).data.buildId;
  await page.waitForFunction((id) => location.hash.includes(encodeURIComponent(id)), rerunId);
  await page.locator('.run-header .badge:text-is("success")').waitFor({ timeout: 20000 });

  await page.locator(".run-header h2", { hasText: "#2" }).waitFor();
  assert.equal(await page.locator(".run-rerun-of").textContent(), `Failed jobs rerun of ${failed.build_id}`);
  await page.getByRole("button", { name: "Expand all" }).click();
  assert.deepEqual(await treeRows(page), [
    "build success",
    "make skipped",
    "compile skipped",
    "check success",
    "fetch success",
    "verify success",
  ]);
  await page.locator('.tree-row:has-text("verify")').click();
  await page.locator('.log-viewer .row .tx:text-is("got built-dev v=7")').waitFor();
  await page.locator('.tree-row[data-kind="job"]:has-text("make")').click();
  assert.equal(await page.locator(".log-note").textContent(), `Skipped: Succeeded in build ${failed.build_id}.`);
  for (const size of [{ width: 1280, height: 800 }, { width: 390, height: 844 }]) {
    await page.setViewportSize(size);
    await screenshot(page, `run-page-rerun-${size.width}x${size.height}`);
  }
  await page.setViewportSize({ width: 1280, height: 800 });

  const record = await waitForRun(server, pipe, rerunId);
  assert.equal(record.rerun_of, failed.build_id);
  assert.equal(record.run_number, 2);
  assert.deepEqual(record.artifacts.map((a) => [a.job, a.original_path]), [["make", "out/app.txt"]]);
  assert.ok(record.artifacts[0].stored_path.includes(rerunId), "the copy belongs to the new build");
  for (const url of urls) assert.ok(!url.includes(secret), `secret in request URL ${url}`);
  assertClean(page);
});

test("a job runs alone with the jobs it needs from the run page's job menu", async (t) => {
  const { server, page } = await serverAndPage(t, shared.browser);
  const yaml = YAML.replace("              test -f READY\n", "");
  const { projectId, pipelineId } = await createProjectWithPipeline(server, { pipeline: "one", yaml: yaml + `  - name: later
    jobs:
      - name: other
        steps:
          - name: say
            run: echo other
` });
  const pipe = { projectId, pipelineId, base: `/api/projects/${projectId}/pipelines/${pipelineId}` };
  const first = await waitForRun(server, pipe, (await server.api("POST", `${pipe.base}/run`, {})).buildId);
  assert.equal(first.status, "success");

  await page.goto("/" + runPageHash(pipe, first.build_id));
  await page.locator('.tree-row:has-text("check")').first().click();
  const started = page.waitForResponse((r) => r.url().endsWith("/run") && r.request().method() === "POST");
  await page.getByRole("button", { name: "Run this job" }).click();
  await (await openDialog(page)).getByRole("button", { name: "Run" }).click();
  const reply = await started;
  assert.deepEqual(JSON.parse(reply.request().postData()).jobs, ["check"]);
  const record = await waitForRun(server, pipe, (await reply.json()).data.buildId);
  assert.equal(record.status, "success");
  const statuses = record.stages.flatMap((s) => s.jobs.map((j) => `${j.name} ${j.status}`));
  assert.deepEqual(statuses, ["make success", "check success", "other skipped"]);

  // The pipeline page offers every job of the definition.
  await page.goto(`/#/projects/${projectId}/pipelines/${pipelineId}`);
  await page.getByRole("button", { name: "Run job…" }).click();
  const dialog = await openDialog(page);
  assert.deepEqual(await dialog.locator("tr td:first-child").allTextContents(), ["make", "check", "other"]);
  for (const size of [{ width: 1280, height: 800 }, { width: 390, height: 844 }]) {
    await page.setViewportSize(size);
    await screenshot(page, `run-job-dialog-${size.width}x${size.height}`);
  }
  await page.setViewportSize({ width: 1280, height: 800 });
  const again = page.waitForResponse((r) => r.url().endsWith("/run") && r.request().method() === "POST");
  await dialog.locator('tr[data-job="other"]').getByRole("button", { name: "Run" }).click();
  await (await openDialog(page)).getByRole("button", { name: "Run" }).click();
  const otherRun = await waitForRun(server, pipe, (await (await again).json()).data.buildId);
  assert.deepEqual(
    otherRun.stages.flatMap((s) => s.jobs.map((j) => `${j.name} ${j.status}`)),
    ["make skipped", "check skipped", "other success"]
  );
  await page.locator(".run-header h2", { hasText: "#3" }).waitFor();
  assertClean(page);
});
