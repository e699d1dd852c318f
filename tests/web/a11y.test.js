"use strict";

// Every view, on a desktop and on a phone: the accessibility checker finds nothing serious, nothing
// scrolls sideways on the phone, and a screenshot of each is kept to be looked at.

const { test } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { newPage, screenshot, fileServerAndBrowser, createProjectWithPipeline } = require("./harness");
const { pipelineYaml, createPipeline, runToEnd, pipelinePageHash, runPageHash } = require("./run-helpers");
const { openDialog } = require("./ui");

// Evaluated in the page rather than added as a script tag: the page's own script policy (kept on
// here, so nothing this test does could hide a breach of it) refuses inline scripts.
const axeSource = fs.readFileSync(require.resolve("axe-core"), "utf8");
const SIZES = [
  { width: 1280, height: 800 },
  { width: 390, height: 844 },
];

const shared = fileServerAndBrowser();

// A pipeline with a parameter (so "Run pipeline" asks for it) whose step fails once a file named
// "fail" is in its folder; two runs, the second failing, give the snapshots something to compare.
async function fixture(server) {
  const yaml = pipelineYaml([
    {
      name: "build",
      jobs: [
        { name: "compile", steps: [{ name: "make", run: "echo compiling\necho done" }] },
        { name: "test", steps: [{ name: "check", run: 'echo "checking ${params.target}"\nif [ -f fail ]; then echo "error: 2 tests failed"; exit 1; fi' }] },
      ],
    },
  ]).replace("stages:", "parameters:\n  - name: target\n    default: dev\n\nstages:");
  const ids = await createProjectWithPipeline(server, { project: "Shop", pipeline: "build", yaml });
  const pipe = {
    ...ids,
    dir: path.join(server.root, "projects", ids.projectId, "pipelines", ids.pipelineId),
    base: `/api/projects/${encodeURIComponent(ids.projectId)}/pipelines/${encodeURIComponent(ids.pipelineId)}`,
  };
  await server.api("POST", `/api/projects/${ids.projectId}/pipelines`, { name: "deploy" });
  fs.writeFileSync(path.join(pipe.dir, "notes.txt"), "alpha\nbeta\n");
  const first = await runToEnd(server, pipe);
  fs.writeFileSync(path.join(pipe.dir, "notes.txt"), "alpha\nBETA\ngamma\n");
  fs.writeFileSync(path.join(pipe.dir, "fail"), "");
  const failed = await runToEnd(server, pipe);
  assert.equal(failed.status, "failed");
  const { snapshots } = await server.api("GET", `${pipe.base}/snapshots`);
  return { pipe, first: first.build_id, failed: failed.build_id, snapshotId: snapshots[0].snapshot_id };
}

const workflow = `name: CI
on: push
jobs:
  build:
    runs-on: ubuntu-latest
    steps:
      - uses: actions/checkout@v4
      - uses: acme/custom-action@v1
      - run: make build
`;

// Each view: how to reach it from a fresh page, and what shows it is ready.
function views(f) {
  const project = `#/projects/${encodeURIComponent(f.pipe.projectId)}`;
  const go = (hash, ready) => async (page) => {
    await page.goto("/" + hash);
    await page.locator(ready).first().waitFor();
  };
  const createWith = (choice) => async (page) => {
    await go(`${project}/pipelines/create`, "#pipelineName")(page);
    await page.getByLabel("Pipeline name *").fill("ci");
    await page.getByLabel(choice).check();
  };
  return {
    projects: go("#/projects", ".project-card"),
    "new-project": go("#/projects/create", "textarea"),
    "add-folder": go("#/folders/add", "input"),
    "project-dashboard": go(project, ".metric"),
    "pipeline-list": go(`${project}/pipelines`, ".pipeline-table"),
    "create-blank": createWith("Start with a blank pipeline"),
    "create-template": createWith("Use a Mirvek template"),
    "create-import": async (page) => {
      await createWith("Import an existing pipeline")(page);
      await page.getByLabel("Paste definition").fill(workflow);
      await page.getByRole("button", { name: "Analyze pipeline" }).click();
      await page.locator(".analysis-group").first().waitFor();
    },
    "editor-errors": async (page) => {
      await go(pipelinePageHash(f.pipe, "/editor"), "#pipelineYaml")(page);
      await page.locator("#pipelineYaml").fill("schema: mirvek/v1\nstages:\n  - name: build\n    jobs:\n      - name: a\n        steps:\n          - name: s\n            runn: echo\n");
      await page.getByRole("button", { name: "Validate" }).click();
      await page.locator(".validation-errors .error-link").first().waitFor();
    },
    "pipeline-runs": go(pipelinePageHash(f.pipe), ".runs-table"),
    "run-failed": async (page) => {
      await go(runPageHash(f.pipe, f.failed), ".tree-row")(page);
      await page.locator(".tree-row", { hasText: "check" }).first().click();
      await page.locator(".log-viewer .row .tx", { hasText: "error: 2 tests failed" }).first().waitFor();
    },
    "run-form": async (page) => {
      await go(pipelinePageHash(f.pipe), ".runs-table")(page);
      await page.getByRole("button", { name: "Run pipeline" }).click();
      await openDialog(page);
    },
    "edit-project": async (page) => {
      await go(project, ".metric")(page);
      await page.getByRole("button", { name: "Edit project" }).click();
      await openDialog(page);
    },
    "run-job": async (page) => {
      await go(pipelinePageHash(f.pipe), ".runs-table")(page);
      await page.getByRole("button", { name: "Run job…" }).click();
      await openDialog(page);
    },
    "confirm-dialog": async (page) => {
      await go(`${project}/pipelines`, ".pipeline-table")(page);
      // Each row's button says which pipeline it deletes.
      await page.getByRole("button", { name: "Delete build", exact: true }).click();
      assert.match(await (await openDialog(page)).locator("h2").textContent(), /Delete pipeline "build"\?/);
    },
    "snapshot-list": go(pipelinePageHash(f.pipe, "/snapshots"), ".snapshots-table"),
    "snapshot-details": go(pipelinePageHash(f.pipe, `/snapshots/${encodeURIComponent(f.snapshotId)}`), ".manifest-table"),
    "snapshot-compare": async (page) => {
      await go(pipelinePageHash(f.pipe, "/snapshots"), ".snapshots-table")(page);
      await page.getByRole("button", { name: "Compare latest two builds" }).click();
      await page.getByRole("button", { name: "View changes" }).first().click();
      await page.locator(".file-diff").waitFor();
    },
  };
}

// Elements reaching past the right edge of the screen outside any sideways scrolling box: a page
// that clips its overflow does not grow wider, but its last buttons are out of reach all the same.
function cutOffAtRight(page) {
  return page.evaluate(() => {
    const scrolls = (el) => {
      for (let a = el.parentElement; a && a !== document.body; a = a.parentElement) {
        if (["auto", "scroll"].includes(getComputedStyle(a).overflowX)) return true;
      }
      return false;
    };
    const cut = [];
    for (const el of document.querySelectorAll("body *")) {
      const box = el.getBoundingClientRect();
      if (box.width > 1 && box.height > 1 && box.right > window.innerWidth + 0.5 && !scrolls(el)) {
        cut.push(`${el.tagName.toLowerCase()}.${[...el.classList].join(".")} "${el.textContent.trim().slice(0, 40)}"`);
      }
    }
    return cut;
  });
}

async function seriousViolations(page) {
  if (!(await page.evaluate(() => typeof window.axe === "object"))) await page.evaluate(axeSource);
  const results = await page.evaluate(() => window.axe.run(document, { resultTypes: ["violations"] }));
  return results.violations
    .filter((v) => v.impact === "serious" || v.impact === "critical")
    .map((v) => `${v.id} (${v.impact}): ${v.help}\n    ${v.nodes.map((n) => n.target.join(" ")).join("\n    ")}`);
}

test("every view passes the accessibility checker and fits a phone", async (t) => {
  const { server, browser } = shared;
  const f = await fixture(server);
  for (const [name, open] of Object.entries(views(f))) {
    await t.test(name, async () => {
      const page = await newPage(browser, server.baseURL);
      try {
        await open(page);
        // Both sizes are checked before failing, so one run shows everything to fix.
        const problems = [];
        for (const size of SIZES) {
          await page.setViewportSize(size);
          // Let the layout settle after the resize.
          await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
          const label = `${size.width}x${size.height}`;
          for (const v of await seriousViolations(page)) problems.push(`${label} ${v}`);
          if (size.width < 800) {
            const [wide, viewport] = await page.evaluate(() => [document.documentElement.scrollWidth, window.innerWidth]);
            if (wide > viewport) problems.push(`${label} the page is ${wide}px wide`);
            for (const cut of await cutOffAtRight(page)) problems.push(`${label} cut off at the right: ${cut}`);
          }
          await screenshot(page, `${name}-${label}`);
        }
        assert.deepEqual(problems, []);
        assert.deepEqual(page.pageErrors, []);
      } finally {
        await page.context().close();
      }
    });
  }
});

test("the YAML editor indents with Tab and lets the keyboard out after Escape", async () => {
  const { server, browser } = shared;
  const { projectId, pipelineId } = await createProjectWithPipeline(server, { project: "Keys", pipeline: "build" });
  const page = await newPage(browser, server.baseURL);
  await page.goto(`/#/projects/${projectId}/pipelines/${pipelineId}/editor`);
  const editor = page.getByLabel("Pipeline YAML");
  await editor.waitFor();
  const hintId = await editor.getAttribute("aria-describedby");
  assert.match(await page.locator(`#${hintId}`).textContent(), /Tab indents\. .*Escape, then Tab/);
  const focused = () => page.evaluate(() => document.activeElement.id || document.activeElement.textContent);

  await editor.fill("stages:\n");
  await editor.press("Control+Home");
  await editor.press("End");
  await page.keyboard.press("Tab");
  assert.equal(await editor.inputValue(), "stages:  \n");
  assert.equal(await focused(), "pipelineYaml");
  // Escape is used up by the next key: typing in between brings Tab back to indenting.
  await page.keyboard.press("Escape");
  await page.keyboard.type("x");
  await page.keyboard.press("Tab");
  assert.equal(await editor.inputValue(), "stages:  x  \n");

  await page.keyboard.press("Escape");
  await page.keyboard.press("Shift+Tab");
  assert.equal(await focused(), "Run pipeline");
  await page.keyboard.press("Tab");
  assert.equal(await focused(), "pipelineYaml");
  await page.keyboard.press("Escape");
  await page.keyboard.press("Tab");
  assert.notEqual(await focused(), "pipelineYaml");
  assert.equal(await editor.inputValue(), "stages:  x  \n");
  assert.deepEqual(page.pageErrors, []);
  await page.context().close();
});

test("a toast goes with its page; counts of one read in the singular", async () => {
  const { server, browser } = shared;
  const pipe = await createPipeline(server, [{ name: "s", jobs: [{ name: "j", steps: [{ name: "a", run: "echo a" }] }] }]);
  await runToEnd(server, pipe);
  const page = await newPage(browser, server.baseURL);
  await page.goto("/#/projects");
  const card = page.locator(".project-card", { hasText: (await server.api("GET", `/api/projects/${pipe.projectId}`)).name });
  assert.equal(await card.locator(".project-counts").textContent(), "1 pipeline · 1 run");

  await page.goto("/" + pipelinePageHash(pipe, "/editor"));
  await page.locator("#pipelineYaml").fill("stages: [\n");
  await page.getByRole("button", { name: "Validate" }).click();
  await page.locator("#globalStatus .toast", { hasText: "Validation failed." }).waitFor();
  await page.getByRole("link", { name: "Runs", exact: true }).click();
  await page.locator(".runs-table").waitFor();
  assert.equal(await page.locator("#globalStatus").textContent(), "");
  assert.deepEqual(page.pageErrors, []);
  await page.context().close();
});
