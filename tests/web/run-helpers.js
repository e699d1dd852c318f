"use strict";

// Pipelines and runs for the run and snapshot journeys, driven through the API.

const fs = require("node:fs");
const path = require("node:path");
const { createProjectWithPipeline, sleep } = require("./harness");

// A pipeline definition from stages of jobs of steps:
// [{name, jobs: [{name, needs?: [names], matrix?: {variant: {key: value}}, steps: [{name, run, artifacts?}]}]}].
// Names are written double-quoted with backslash escapes; run scripts as literal blocks.
function pipelineYaml(stages) {
  const quote = (s) => JSON.stringify(String(s));
  const out = ["schema: mirvek/v1", "", "stages:"];
  for (const stage of stages) {
    out.push(`  - name: ${quote(stage.name)}`, "    jobs:");
    for (const job of stage.jobs) {
      out.push(`      - name: ${quote(job.name)}`);
      if (job.needs && job.needs.length) out.push("        needs:", ...job.needs.map((n) => `          - ${quote(n)}`));
      if (job.matrix) {
        out.push("        strategy:", "          matrix:");
        for (const [variant, values] of Object.entries(job.matrix)) {
          out.push(`            ${variant}:`, ...Object.entries(values).map(([k, v]) => `              ${k}: ${quote(v)}`));
        }
      }
      out.push("        steps:");
      for (const step of job.steps) {
        out.push(`          - name: ${quote(step.name)}`, "            run: |");
        for (const line of step.run.split("\n")) out.push(`              ${line}`);
        if (step.artifacts) out.push("            artifacts:", ...step.artifacts.map((p) => `              - ${p}`));
      }
    }
  }
  return out.join("\n") + "\n";
}

let serial = 0;

async function createPipeline(server, stages) {
  serial += 1;
  const ids = await createProjectWithPipeline(server, {
    project: `Runs ${process.pid} ${serial}`,
    pipeline: `pipe${serial}`,
    yaml: pipelineYaml(stages),
  });
  const dir = path.join(server.root, "projects", ids.projectId, "pipelines", ids.pipelineId);
  assert(fs.existsSync(dir), `pipeline folder ${dir}`);
  return { ...ids, dir, base: `/api/projects/${encodeURIComponent(ids.projectId)}/pipelines/${encodeURIComponent(ids.pipelineId)}` };
}

function assert(ok, what) {
  if (!ok) throw new Error(`missing: ${what}`);
}

async function startRun(server, pipe) {
  const reply = await server.api("POST", `${pipe.base}/run`, {});
  return reply.buildId;
}

async function waitForRun(server, pipe, buildId, timeoutMs = 30000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const record = await server.api("GET", `${pipe.base}/runs/${encodeURIComponent(buildId)}`);
    if (!["queued", "running"].includes(record.status)) return record;
    if (Date.now() > deadline) throw new Error(`run ${buildId} still ${record.status}`);
    await sleep(100);
  }
}

async function runToEnd(server, pipe) {
  return waitForRun(server, pipe, await startRun(server, pipe));
}

function runPageHash(pipe, buildId, node) {
  const q = node ? `?node=${encodeURIComponent(node)}` : "";
  return `#/projects/${encodeURIComponent(pipe.projectId)}/pipelines/${encodeURIComponent(pipe.pipelineId)}/runs/${encodeURIComponent(buildId)}${q}`;
}

function pipelinePageHash(pipe, rest = "") {
  return `#/projects/${encodeURIComponent(pipe.projectId)}/pipelines/${encodeURIComponent(pipe.pipelineId)}${rest}`;
}

// Texts of the tree rows as "name status" pairs, in order.
async function treeRows(page) {
  return page.$$eval(".tree-row", (rows) =>
    rows.map((r) => `${r.querySelector(".tree-name").textContent} ${r.querySelector(".badge").textContent}`)
  );
}

module.exports = { pipelineYaml, createPipeline, startRun, waitForRun, runToEnd, runPageHash, pipelinePageHash, treeRows };
