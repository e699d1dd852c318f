"use strict";

// How soon a line a step of `vrk run` prints in a shell appears in an open browser page of
// `vrk serve` started in the same folder: the step prints a marker with its own clock (ms since
// the epoch), the page (the run's page, opened from the run list as soon as the run shows there)
// notes the moment the line is drawn. Baseline, in the same run: the same pipeline started from the
// page itself ("Run pipeline"), whose line reaches the page the same way. Median of SAMPLES each.
//
//   node bench/cli_run_live_bench.js          (needs build/vrk and tests/web's npm ci)
//   VRK_BIN=build/vrk SAMPLES=7 node bench/cli_run_live_bench.js

const { spawn } = require("node:child_process");
const fs = require("node:fs");
const path = require("node:path");
const { startServer, launchBrowser, newPage, vrkBin } = require("../tests/web/harness");

const samples = Number(process.env.SAMPLES || 5);

// The step waits long enough for the page to be on the run before it prints.
const pipeline = [
  "schema: mirvek/v1",
  "name: live-bench",
  "stages:",
  "  - name: build",
  "    jobs:",
  "      - name: job",
  "        steps:",
  "          - name: marker",
  "            run: |",
  "              sleep 3",
  '              echo "live-marker $(date +%s%3N)"',
  "              sleep 1",
  "",
].join("\n");

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const m = Math.floor(s.length / 2);
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};

// From the open run list: waits for a run other than `known` to show as running, opens it and
// returns the milliseconds between the marker's own time and its line being drawn.
async function followNewRun(page, known) {
  const row = page.locator(".runs-table tbody tr").first();
  await page.waitForFunction(
    (ids) => {
      const first = document.querySelector(".runs-table tbody tr");
      return first && !ids.includes(first.dataset.build) && /running/.test(first.textContent);
    },
    known,
    { timeout: 15000, polling: 50 }
  );
  const id = await row.getAttribute("data-build");
  await row.locator("a").click();
  const seenAt = await page.waitForFunction(
    () => {
      const line = [...document.querySelectorAll(".log-viewer .row .tx")].find((e) => e.textContent.startsWith("live-marker "));
      return line ? { seen: Date.now(), printed: Number(line.textContent.split(" ")[1]) } : null;
    },
    null,
    { timeout: 20000, polling: "raf" }
  );
  const { seen, printed } = await seenAt.jsonValue();
  await page.locator('.run-header .badge:text-is("success")').waitFor({ timeout: 20000 });
  return { id, ms: seen - printed };
}

async function main() {
  const server = await startServer({ prepareWork: (work) => fs.writeFileSync(path.join(work, "mirvek-ci.yaml"), pipeline) });
  const browser = await launchBrowser();
  const runsPage = "/#/projects/work/pipelines/mirvek-ci";
  const known = [];
  const cli = [];
  const ui = [];
  try {
    const page = await newPage(browser, server.baseURL);
    for (let i = 0; i < samples; i++) {
      // From a shell.
      await page.goto(runsPage);
      await page.locator(".runs-holder").waitFor();
      const child = spawn(vrkBin, ["run"], { cwd: server.work, env: server.env, stdio: "ignore" });
      const exited = new Promise((resolve) => child.once("exit", resolve));
      const fromShell = await followNewRun(page, known);
      known.push(fromShell.id);
      cli.push(fromShell.ms);
      if ((await exited) !== 0) throw new Error("vrk run failed");

      // From the page.
      await page.goto(runsPage);
      await page.getByRole("button", { name: "Run pipeline" }).click();
      const fromPage = await followNewRun(page, known);
      known.push(fromPage.id);
      ui.push(fromPage.ms);
    }
  } finally {
    await browser.close();
    await server.stop();
  }
  const m = median(cli);
  const b = median(ui);
  console.log(`samples: ${samples}`);
  console.log(`vrk run in a shell, step line to page (ms): ${cli.join(" ")}  median ${m}`);
  console.log(`run started from the page, step line to page (ms): ${ui.join(" ")}  median ${b}`);
  console.log(`ratio shell/page: ${(m / b).toFixed(2)}  (target: shell median under 1500 ms)`);
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
