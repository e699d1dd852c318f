"use strict";

// The folder a person works in as a project: `vrk serve` there lists it first, a `vrk run` from a
// shell shows up live in the open run list and is cancelled from its page (the shell's vrk exits
// 130 and nothing it started survives), and other folders are added by path under the safety rules.

const { test } = require("node:test");
const assert = require("node:assert/strict");
const { spawn } = require("node:child_process");
const fs = require("node:fs");
const path = require("node:path");
const { startServer, launchBrowser, newPage, screenshot, sleep, vrkBin } = require("./harness");

const longPipeline = [
  "schema: mirvek/v1",
  "name: shell-run",
  "stages:",
  "  - name: build",
  "    jobs:",
  "      - name: wait",
  "        steps:",
  "          - name: sleeper",
  "            run: |",
  "              sleep 300 &",
  "              echo $! > sleep.pid",
  "              echo first line from the shell run",
  "              wait",
  "",
].join("\n");

const alive = (pid) => {
  try {
    return !/^State:\s+Z/m.test(fs.readFileSync(`/proc/${pid}/status`, "utf8"));
  } catch (_) {
    return false;
  }
};

// `vrk run` in `dir` as a shell would start it; resolves with its exit code.
function shellRun(server, dir) {
  const child = spawn(vrkBin, ["run"], { cwd: dir, env: server.env, stdio: ["ignore", "pipe", "pipe"] });
  let output = "";
  child.stdout.on("data", (d) => (output += d));
  child.stderr.on("data", (d) => (output += d));
  const exited = new Promise((resolve) => child.once("exit", (code, signal) => resolve({ code, signal, output: () => output })));
  return { child, exited };
}

async function shots(page, name) {
  await screenshot(page, `${name}-1280`);
  await page.setViewportSize({ width: 390, height: 844 });
  await screenshot(page, `${name}-390`);
  await page.setViewportSize({ width: 1280, height: 800 });
}

let browser;
test.before(async () => {
  browser = await launchBrowser();
});
test.after(async () => {
  await browser.close();
});

test("a vrk run from the shell shows up live in the open run list and is cancelled from its page", async (t) => {
  const server = await startServer({ prepareWork: (work) => fs.writeFileSync(path.join(work, "mirvek-ci.yaml"), longPipeline) });
  t.after(() => server.stop());
  await server.api("POST", "/api/projects", { name: "Other", description: "" });
  const page = await newPage(browser, server.baseURL);
  t.after(() => page.context().close());

  // The served folder is the first project, marked as this folder.
  await page.goto("/#/projects");
  const first = page.locator(".project-card").first();
  await first.locator("h3", { hasText: "work" }).waitFor();
  assert.equal(await first.locator(".folder-current").textContent(), "This folder");
  assert.equal(await first.locator(".folder-line code").textContent(), server.work);
  await shots(page, "folder-projects");

  await page.goto("/#/projects/work/pipelines/mirvek-ci");
  await page.locator(".card", { hasText: "No runs yet." }).waitFor();

  const run = shellRun(server, server.work);
  let exited = false;
  run.exited.then(() => (exited = true));
  t.after(() => {
    if (!exited) run.child.kill("SIGKILL");
  });
  // No reload: the list notices the new run by itself.
  const row = page.locator(".runs-table tbody tr").first();
  await row.locator('.badge:text-is("running")').waitFor({ timeout: 10000 });
  // The run is numbered in the pipeline's history, with its build id beside the number.
  assert.equal(await row.locator("a").textContent(), "#1");
  const buildId = await row.getAttribute("data-build");
  assert.match(buildId, /^\d{8}-\d{6}\.\d+$/);
  assert.equal(await row.locator(".run-id-detail").textContent(), buildId);
  await shots(page, "folder-run-list-live");

  const pidFile = path.join(server.work, "sleep.pid");
  for (let i = 0; i < 200 && !fs.existsSync(pidFile); i++) await sleep(50);
  const sleepPid = Number(fs.readFileSync(pidFile, "utf8").trim());
  assert.equal(alive(sleepPid), true);

  await row.locator("a").click();
  await page.locator('.log-viewer .row .tx:text-is("first line from the shell run")').waitFor({ timeout: 10000 });
  const cancel = page.locator(".run-header button.danger");
  assert.equal(await cancel.textContent(), "Cancel");
  await cancel.click();
  await page.getByRole("dialog", { name: "Cancel run?" }).getByRole("button", { name: "Cancel run" }).click();
  const result = await run.exited;
  assert.equal(result.code, 130, result.output());
  await page.locator('.run-header .badge:text-is("cancelled")').waitFor({ timeout: 15000 });
  assert.equal(alive(sleepPid), false, "the step's child outlived the cancel");
  await shots(page, "folder-run-cancelled");
  assert.deepEqual(page.pageErrors, []);
});

test("add existing folder refuses a system folder with its reason and adds one of the user's", async (t) => {
  const server = await startServer();
  t.after(() => server.stop());
  const mine = path.join(server.root, "src", "shop");
  fs.mkdirSync(path.join(mine, ".mirvek-ci", "pipelines"), { recursive: true });
  fs.writeFileSync(path.join(mine, "mirvek-ci.yaml"), longPipeline);
  fs.writeFileSync(path.join(mine, ".mirvek-ci", "pipelines", "deploy.yaml"), longPipeline);
  const page = await newPage(browser, server.baseURL);
  t.after(() => page.context().close());

  await page.goto("/#/projects");
  await page.getByRole("button", { name: "Add existing folder" }).click();
  const input = page.getByLabel("Folder path *");
  await input.fill("/etc");
  await page.getByRole("button", { name: "Add folder" }).click();
  const error = page.locator("#folderPathError");
  await error.filter({ hasText: "is refused: it is a system folder" }).waitFor();
  assert.equal(await input.getAttribute("aria-describedby"), "folderPathError");
  await shots(page, "folder-add-refused");

  await input.fill(mine);
  await page.getByRole("button", { name: "Add folder" }).click();
  await page.locator(".page-header h2", { hasText: "shop" }).waitFor();
  assert.equal(await page.locator(".folder-line code").textContent(), mine);
  const names = await page.locator(".pipeline-table tbody tr td:first-child").allTextContents();
  assert.deepEqual(names, ["mirvek-ci.yaml", "deploy"]);
  // The files are the user's: no delete is offered for them.
  assert.equal(await page.locator(".pipeline-table button.danger").count(), 0);
  await shots(page, "folder-added");

  // Removed from the list: the folder stays, and is suggested when adding again.
  await page.getByRole("button", { name: "Remove from list" }).click();
  const dialog = page.getByRole("dialog", { name: 'Remove "shop" from the list?' });
  await dialog.getByRole("button", { name: "Remove from list" }).click();
  await page.locator(".page-header h2", { hasText: "Projects" }).waitFor();
  assert.equal(fs.readFileSync(path.join(mine, "mirvek-ci.yaml"), "utf8"), longPipeline);
  await page.getByRole("button", { name: "Add existing folder" }).click();
  await page.locator(".folder-suggestions button", { hasText: mine }).click();
  assert.equal(await input.inputValue(), mine);
  await shots(page, "folder-add-suggested");
  assert.deepEqual(page.pageErrors, []);
});
