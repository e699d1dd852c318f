"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const { screenshot, createProjectWithPipeline, fileBrowser, serverAndPage } = require("./harness");
const { waitHash, waitToast, crumbs, assertClean } = require("./ui");

const shared = fileBrowser();

const setUp = (t) => serverAndPage(t, shared.browser);

test("a pipeline is created from a template and opens in the editor", async (t) => {
  const { server, page } = await setUp(t);
  await server.api("POST", "/api/projects", { name: "Shop", description: "" });
  await page.goto("/#/projects/shop");
  await page.getByRole("button", { name: "Create pipeline" }).click();
  await waitHash(page, "#/projects/shop/pipelines/create");
  await page.getByLabel("Pipeline name *").waitFor();
  assert.deepEqual(await crumbs(page), ["Projects", "Shop", "Pipelines", "Create pipeline"]);
  assert.equal(await page.getByLabel("Start with a blank pipeline").isChecked(), true);
  assert.equal(await page.getByLabel("Template", { exact: true }).isVisible(), false);

  // A blank name is refused before anything is sent.
  await page.getByRole("button", { name: "Create", exact: true }).click();
  assert.equal((await waitToast(page, "Pipeline name is required.")).error, true);

  await page.getByLabel("Pipeline name *").fill("Go Build");
  await page.getByLabel("Use a Mirvek template").check();
  const template = page.getByLabel("Template", { exact: true });
  const options = await template.locator("option").evaluateAll((els) => els.map((el) => [el.value, el.textContent]));
  assert.deepEqual(options.slice(0, 2), [["basic", "Basic"], ["go", "Go"]]);
  assert.deepEqual(options.at(-1), ["complex", "Complex dummy / UI test pipeline"]);
  await template.selectOption("go");
  await screenshot(page, "pipeline-create-template");
  await page.getByRole("button", { name: "Create", exact: true }).click();

  await waitHash(page, "#/projects/shop/pipelines/go-build/editor");
  const editor = page.getByLabel("Pipeline YAML");
  await editor.waitFor();
  assert.match(await editor.inputValue(), /run: go test \.\/\.\.\./);
  assert.deepEqual(await crumbs(page), ["Projects", "Shop", "Go Build", "Editor"]);
  assert.equal(await page.locator(".tabs a.active").textContent(), "Editor");
  const stored = await server.api("GET", "/api/projects/shop/pipelines/go-build");
  assert.equal(stored.name, "Go Build");
  assert.equal(stored.yaml, await editor.inputValue());
  assertClean(page);
});

// A valid definition with enough lines that the editor has to scroll to reach the last job.
const notes = (word) => Array.from({ length: 40 }, (_, i) => `# ${word} ${i + 1}\n`).join("");
const validYaml = `schema: mirvek/v1\n${notes("note")}stages:\n  - name: build\n    jobs:\n      - name: test\n        steps:\n          - name: hello\n            run: echo hello\n${notes("tail")}`;

test("the editor validates, jumps to the failing line, saves and starts a run", async (t) => {
  const { server, page } = await setUp(t);
  const { projectId, pipelineId } = await createProjectWithPipeline(server, { project: "Demo", pipeline: "build", yaml: validYaml });
  await page.goto(`/#/projects/${projectId}/pipelines/${pipelineId}/editor`);
  const editor = page.getByLabel("Pipeline YAML");
  await editor.waitFor();
  assert.equal(await editor.inputValue(), validYaml);

  // Key handling: Tab, Enter keeping the indentation, multi-line indent and outdent.
  const lines = validYaml.split("\n");
  const runLine = lines.findIndex((l) => l.includes("run: echo hello"));
  const offsetOf = (line) => lines.slice(0, line).reduce((n, l) => n + l.length + 1, 0);
  const runEnd = offsetOf(runLine) + lines[runLine].length;
  await editor.focus();
  await editor.evaluate((el, pos) => el.setSelectionRange(pos, pos), runEnd);
  await page.keyboard.press("Enter");
  await page.keyboard.type("x");
  await page.keyboard.press("Tab");
  await page.keyboard.type("y");
  assert.equal((await editor.inputValue()).split("\n")[runLine + 1], "            x  y");
  const stepsBlock = [offsetOf(runLine - 2), runEnd];
  await editor.evaluate((el, [a, b]) => el.setSelectionRange(a, b), stepsBlock);
  await page.keyboard.press("Tab");
  let text = (await editor.inputValue()).split("\n");
  assert.deepEqual(text.slice(runLine - 2, runLine + 2), [
    "          steps:",
    "            - name: hello",
    "              run: echo hello",
    "            x  y",
  ]);
  await editor.evaluate((el, [a, b]) => el.setSelectionRange(a, b + 4), stepsBlock);
  await page.keyboard.press("Shift+Tab");
  await page.keyboard.press("Shift+Tab");
  text = (await editor.inputValue()).split("\n");
  assert.deepEqual(text.slice(runLine - 2, runLine + 1), ["      steps:", "        - name: hello", "          run: echo hello"]);

  // The stray line is a reader error: its link names the line once and jumps to it.
  await editor.fill(validYaml.replace("run: echo hello", "runn: echo hello"));
  await page.getByRole("button", { name: "Validate" }).click();
  assert.equal((await waitToast(page, "Validation failed.")).error, true);
  const failLine = runLine + 1;
  const link = page.getByRole("button", { name: `Line ${failLine}: unsupported or misplaced YAML: runn: echo hello`, exact: true });
  await link.waitFor();
  await page.locator(".validation-message .error-text", { hasText: "Validation failed" }).waitFor();
  const details = page.locator("details.technical-details");
  assert.equal(await details.locator("summary").textContent(), "Technical details");
  assert.equal(JSON.parse(await details.locator("pre").textContent()).errors[0].line, failLine);
  await details.locator("summary").click();
  await screenshot(page, "editor-validation-failed");
  await editor.evaluate((el) => {
    el.scrollTop = 0;
    el.setSelectionRange(0, 0);
  });
  await link.click();
  const jump = await editor.evaluate((el) => ({
    caret: el.selectionStart,
    end: el.selectionEnd,
    focused: document.activeElement === el,
    scrollTop: el.scrollTop,
    middle: el.clientHeight / 2,
  }));
  assert.equal(jump.caret, offsetOf(failLine - 1));
  assert.equal(jump.end, jump.caret);
  assert.equal(jump.focused, true);
  // The line sits in the middle of the visible area (20 px lines).
  assert.ok(Math.abs(8 + (failLine - 1) * 20 + 10 - jump.scrollTop - jump.middle) <= 4, JSON.stringify(jump));
  assert.equal(await page.locator(".code-editor .gutter .hl").textContent(), String(failLine));
  await page.locator(".code-editor .gutter .hl").waitFor({ state: "detached", timeout: 3000 });

  // Editing clears the message; the fixed text validates and saves.
  await editor.fill(validYaml.replace("echo hello", "echo fixed"));
  assert.equal(await page.locator(".validation-message").textContent(), "");
  await page.getByRole("button", { name: "Validate" }).click();
  await waitToast(page, "Validation succeeded.");
  assert.equal(await page.locator(".validation-message").textContent(), "Validation succeeded.");
  await screenshot(page, "editor-valid");
  assert.equal(await page.evaluate(() => state.editorDirty), true);
  await page.getByRole("button", { name: "Save" }).click();
  await waitToast(page, "Pipeline saved.");
  assert.equal(await page.evaluate(() => state.editorDirty), false);
  assert.equal((await server.api("GET", `/api/projects/${projectId}/pipelines/${pipelineId}`)).yaml, validYaml.replace("echo hello", "echo fixed"));

  // An invalid text cannot run; a valid unsaved one is saved, run, and the runs view opens.
  await editor.fill(validYaml.replace("run: echo hello", "runn: echo hello"));
  await page.getByRole("button", { name: "Run pipeline" }).click();
  await waitToast(page, "Pipeline cannot run because the YAML is invalid.");
  assert.equal(await editor.evaluate((el) => el.selectionStart), offsetOf(failLine - 1));
  assert.equal(await page.getByRole("button", { name: "Run pipeline" }).isEnabled(), true);
  await editor.fill(validYaml.replace("echo hello", "echo ran"));
  await page.getByRole("button", { name: "Run pipeline" }).click();
  await waitHash(page, `#/projects/${projectId}/pipelines/${pipelineId}`);
  const pending = await page.evaluate(() => state.pendingRun);
  assert.ok(pending && (pending.buildId || pending.buildID), JSON.stringify(pending));
  assert.equal((await server.api("GET", `/api/projects/${projectId}/pipelines/${pipelineId}`)).yaml, validYaml.replace("echo hello", "echo ran"));
  const runs = await server.api("GET", `/api/projects/${projectId}/pipelines/${pipelineId}/runs`);
  assert.ok(JSON.stringify(runs).includes(pending.buildId || pending.buildID));
  assertClean(page);
});
