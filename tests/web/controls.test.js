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

// The file name and the bytes of a download that `click` starts.
async function download(page, click) {
  const [dl] = await Promise.all([page.waitForEvent("download"), click()]);
  const file = await dl.path();
  return { name: dl.suggestedFilename(), bytes: fs.readFileSync(file), file };
}

// "tar -tzf" of an archive, sorted, and the archive unpacked into a fresh folder.
function untar(file, into) {
  const { execFileSync } = require("node:child_process");
  fs.mkdirSync(into, { recursive: true });
  const listed = execFileSync("tar", ["-tzf", file], { encoding: "utf8" }).split("\n").filter(Boolean).sort();
  execFileSync("tar", ["-xzf", file, "-C", into]);
  return listed;
}

test("each artifact downloads as itself, a folder as .tar.gz, and all of them as one archive", async (t) => {
  const { server, page } = await serverAndPage(t, shared.browser);
  const { createPipeline, startRun } = require("./run-helpers");
  const pipe = await createPipeline(server, [
    {
      name: "build",
      jobs: [
        {
          name: "strutil",
          steps: [
            {
              name: "compile",
              run: "mkdir -p lib dist/docs\nhead -c 3000000 /dev/urandom > lib/libstrutil.a\necho readme > dist/README\nprintf 'guide\\n' > dist/docs/guide.txt",
              artifacts: ["lib/libstrutil.a", "dist"],
            },
          ],
        },
        { name: "strutil-debug", steps: [{ name: "compile", run: "mkdir -p debug/lib\nhead -c 5000 /dev/urandom > debug/lib/libstrutil.a", artifacts: ["debug/lib/libstrutil.a"] }] },
      ],
    },
  ]);
  const buildId = await startRun(server, pipe);
  const record = await waitForRun(server, pipe, buildId);
  assert.equal(record.status, "success");

  await page.goto(`/#/projects/${pipe.projectId}/pipelines/${pipe.pipelineId}/runs/${buildId}`);
  await page.getByRole("button", { name: "Artifacts" }).click();
  const dialog = await openDialog(page);
  const rows = dialog.locator("tbody tr");
  await rows.first().waitFor();
  // The two libstrutil.a are told apart by their path and their job.
  const table = await rows.evaluateAll((trs) => trs.map((tr) => [...tr.cells].slice(0, 3).map((td) => td.innerText.replace(/\n/g, " | "))));
  assert.deepEqual(table, [
    ["dist", "build", "strutil"],
    ["libstrutil.a | lib/libstrutil.a", "build", "strutil"],
    ["libstrutil.a | debug/lib/libstrutil.a", "build", "strutil-debug"],
  ]);
  for (const size of [{ width: 1280, height: 800 }, { width: 390, height: 844 }]) {
    await page.setViewportSize(size);
    await screenshot(page, `artifacts-${size.width}x${size.height}`);
  }
  await page.setViewportSize({ width: 1280, height: 800 });

  const link = (label) => dialog.getByRole("link", { name: label, exact: true });
  const lib = await download(page, () => link("Download lib/libstrutil.a from job strutil").click());
  assert.equal(lib.name, "libstrutil.a");
  assert.ok(lib.bytes.equals(fs.readFileSync(path.join(pipe.dir, "lib/libstrutil.a"))), "file bytes");
  const debug = await download(page, () => link("Download debug/lib/libstrutil.a from job strutil-debug").click());
  assert.ok(debug.bytes.equals(fs.readFileSync(path.join(pipe.dir, "debug/lib/libstrutil.a"))), "second file bytes");

  const dist = await download(page, () => link("Download dist from job strutil").click());
  assert.equal(dist.name, "dist.tar.gz");
  const distDir = path.join(server.root, "unpacked-dist");
  assert.deepEqual(untar(dist.file, distDir), ["dist/", "dist/README", "dist/docs/", "dist/docs/guide.txt"]);
  for (const f of ["README", "docs/guide.txt"]) {
    assert.ok(fs.readFileSync(path.join(distDir, "dist", f)).equals(fs.readFileSync(path.join(pipe.dir, "dist", f))), f);
  }

  const all = await download(page, () => link("Download all").click());
  assert.equal(all.name, `${buildId}-artifacts.tar.gz`);
  const allDir = path.join(server.root, "unpacked-all");
  const listed = untar(all.file, allDir).filter((e) => !e.endsWith("/"));
  assert.deepEqual(listed, [
    `${buildId}-artifacts/build/strutil-debug/compile/debug/lib/libstrutil.a`,
    `${buildId}-artifacts/build/strutil/compile/dist/README`,
    `${buildId}-artifacts/build/strutil/compile/dist/docs/guide.txt`,
    `${buildId}-artifacts/build/strutil/compile/lib/libstrutil.a`,
  ]);
  const inAll = fs.readFileSync(path.join(allDir, `${buildId}-artifacts/build/strutil/compile/lib/libstrutil.a`));
  assert.ok(inAll.equals(lib.bytes), "the archive holds the same bytes");
  assertClean(page);
});

test("the editor lists every error on its own line, keeps unsaved text across tabs and asks before leaving", async (t) => {
  const { server, page } = await serverAndPage(t, shared.browser);
  const { projectId, pipelineId } = await createProjectWithPipeline(server, { pipeline: "lint" });
  const text = [
    "name: my pipeline",     // 1: cut by the server before it validates
    "schema: mirvek/v1",     // 2
    "",                      // 3
    "stages:",               // 4
    "  - name: build",       // 5
    "    jobs:",             // 6
    "      - name: test",    // 7
    "        steps:",        // 8
    "          - name: a",   // 9   no action
    "      - name: test",    // 10  duplicate job name
    "        steps:",        // 11
    "          - name: b",   // 12
    "            run: echo", // 13
    "",
  ].join("\n");
  await page.goto(`/#/projects/${projectId}/pipelines/${pipelineId}/editor`);
  const editor = page.locator("#pipelineYaml");
  await editor.waitFor();
  await editor.fill(text);
  await page.getByRole("button", { name: "Validate" }).click();
  const links = page.locator(".validation-errors .error-link");
  await links.first().waitFor();
  const shown = await links.allTextContents();
  assert.equal(shown.length, 2, shown.join("\n"));
  assert.match(shown[0], /^Line 9: .*step\[0\] "a": exactly one executable action is required/);
  assert.match(shown[1], /^Line 10: stage\[0\] "build" job\[1\] "test": duplicate job name "test"/);
  await screenshot(page, "editor-errors");
  await links.nth(0).click();
  assert.equal(await page.locator(".code-editor .gutter .hl").textContent(), "9");
  const caretLine = await editor.evaluate((el) => el.value.slice(0, el.selectionStart).split("\n").length);
  assert.equal(caretLine, 9);

  // Saving keeps the server's copy without the name line; what the editor holds is still checked
  // against its own lines.
  await page.getByRole("button", { name: "Save" }).click();
  await page.locator("#globalStatus .toast", { hasText: "Pipeline saved." }).waitFor();
  await editor.press("End");
  await page.keyboard.type(" ");
  await page.getByRole("button", { name: "Validate" }).click();
  await page.locator(".validation-errors .error-link", { hasText: "Line 10:" }).waitFor();

  // Other tabs and back: the unsaved text is still there, and said to be.
  const edited = await editor.inputValue();
  await page.getByRole("link", { name: "Runs", exact: true }).click();
  await page.getByRole("button", { name: "Run pipeline" }).waitFor();
  await page.getByRole("link", { name: "Editor", exact: true }).first().click();
  await editor.waitFor();
  assert.equal(await editor.inputValue(), edited);
  assert.match(await page.locator(".validation-message").textContent(), /Unsaved changes from earlier are shown/);

  // Leaving the page asks first.
  page.removeAllListeners("dialog");
  const asked = page.waitForEvent("dialog");
  await page.close({ runBeforeUnload: true });
  const dialog = await asked;
  assert.equal(dialog.type(), "beforeunload");
  await dialog.dismiss();
  assert.equal(page.isClosed(), false);
  await screenshot(page, "editor-draft");
  assertClean(page);
});
