"use strict";

// Shared set-up for the browser tests: a `vrk serve` on a free loopback port with its application
// data and projects workspace in a temporary folder, and the system Chromium driven headless.

const { spawn } = require("node:child_process");
const fs = require("node:fs");
const net = require("node:net");
const os = require("node:os");
const path = require("node:path");
const test = require("node:test");
const { chromium } = require("playwright-core");

const repoRoot = path.resolve(__dirname, "..", "..");
const vrkBin = process.env.VRK_BIN ? path.resolve(process.env.VRK_BIN) : path.join(repoRoot, "build", "vrk");
const chromiumPath = process.env.CHROMIUM_PATH || "/usr/bin/chromium";
const screenshotDir = path.join(repoRoot, "build", "web-screenshots");

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.once("error", reject);
    srv.listen(0, "127.0.0.1", () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Starts a server in a fresh temporary folder. Returns { baseURL, root, work, env, stop(), api() }.
// `prepareWork(work)` fills the folder the server starts in before it starts. With `fileLog` the
// server keeps its event log file in its application data folder.
async function startServer({ prepareWork, fileLog = false } = {}) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), "vrk-web-"));
  const work = path.join(root, "work");
  fs.mkdirSync(work);
  if (prepareWork) prepareWork(work);
  const port = await freePort();
  const env = {
    ...process.env,
    MIRVEK_APP_DATA_DIR: path.join(root, "appdata"),
    MIRVEK_PROJECTS_WORKSPACE: path.join(root, "projects"),
    HOME: root,
    XDG_DATA_HOME: path.join(root, "xdg"),
  };
  const args = ["serve", "--host", "127.0.0.1", "--port", String(port)];
  if (!fileLog) args.push("--no-file-log");
  const child = spawn(vrkBin, args, {
    cwd: work,
    env,
    stdio: ["ignore", "pipe", "pipe"],
  });
  let output = "";
  child.stdout.on("data", (d) => (output += d));
  child.stderr.on("data", (d) => (output += d));
  const baseURL = `http://127.0.0.1:${port}`;
  const deadline = Date.now() + 15000;
  for (;;) {
    if (child.exitCode !== null) throw new Error(`vrk serve exited early:\n${output}`);
    try {
      const res = await fetch(`${baseURL}/api/health`);
      if (res.ok) break;
    } catch (_) {
      // not listening yet
    }
    if (Date.now() > deadline) {
      child.kill("SIGKILL");
      throw new Error(`vrk serve did not start:\n${output}`);
    }
    await sleep(50);
  }

  async function api(method, urlPath, body) {
    const res = await fetch(baseURL + urlPath, {
      method,
      headers: { "content-type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const envelope = await res.json();
    if (!envelope.ok) throw new Error(`${method} ${urlPath}: ${res.status} ${JSON.stringify(envelope.error)}`);
    return envelope.data;
  }

  async function stop() {
    if (child.exitCode === null && child.signalCode === null) {
      const exited = new Promise((resolve) => child.once("exit", resolve));
      child.kill("SIGTERM");
      const timer = setTimeout(() => child.kill("SIGKILL"), 10000);
      await exited;
      clearTimeout(timer);
    }
    fs.rmSync(root, { recursive: true, force: true });
  }

  return { baseURL, root, work, env, port, child, api, stop, output: () => output };
}

// Launches the system Chromium. Page errors and console errors are collected on every page so
// tests can assert nothing unexpected happened.
async function launchBrowser() {
  return chromium.launch({
    executablePath: chromiumPath,
    headless: true,
    args: ["--headless", "--no-sandbox", "--disable-gpu"],
  });
}

async function newPage(browser, baseURL) {
  const context = await browser.newContext({ baseURL, viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  page.pageErrors = [];
  page.on("pageerror", (err) => {
    page.pageErrors.push(String(err));
    if (process.env.VRK_WEB_DEBUG) console.error(`page error: ${err.stack || err}`);
  });
  page.on("dialog", (dialog) => {
    page.pageErrors.push(`unexpected browser dialog: ${dialog.message()}`);
    dialog.dismiss().catch(() => {});
  });
  return page;
}

// One browser for a test file: launched before its first test, closed after its last. The
// browser is read from the returned object once the tests run.
function fileBrowser() {
  const shared = { browser: null };
  test.before(async () => {
    shared.browser = await launchBrowser();
  });
  test.after(async () => {
    await shared.browser.close();
  });
  return shared;
}

// One server and one browser shared by every test of a file.
function fileServerAndBrowser() {
  const shared = { server: null, browser: null };
  test.before(async () => {
    shared.server = await startServer();
    shared.browser = await launchBrowser();
  });
  test.after(async () => {
    await shared.browser.close();
    await shared.server.stop();
  });
  return shared;
}

// A server of its own and a fresh page on it for one test; both end with the test.
async function serverAndPage(t, browser, options) {
  const server = await startServer(options);
  t.after(() => server.stop());
  const page = await newPage(browser, server.baseURL);
  t.after(() => page.context().close());
  return { server, page };
}

async function screenshot(page, name) {
  fs.mkdirSync(screenshotDir, { recursive: true });
  await page.screenshot({ path: path.join(screenshotDir, `${name}.png`), fullPage: true });
}

// Creates a project and a pipeline through the API (for journeys that start further in).
async function createProjectWithPipeline(server, { project = "Demo", pipeline = "build", yaml } = {}) {
  const created = await server.api("POST", "/api/projects", { name: project, description: "" });
  const projectId = created.ID || created.id;
  const body = yaml === undefined ? { name: pipeline } : { name: pipeline, yaml };
  const pl = await server.api("POST", `/api/projects/${encodeURIComponent(projectId)}/pipelines`, body);
  return { projectId, pipelineId: pl.id || pl.ID };
}

module.exports = {
  startServer,
  fileBrowser,
  fileServerAndBrowser,
  serverAndPage,
  launchBrowser,
  newPage,
  screenshot,
  createProjectWithPipeline,
  sleep,
  repoRoot,
  vrkBin,
};
