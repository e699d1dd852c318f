"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const { startServer, launchBrowser, newPage } = require("./harness");

test("the page shell loads and an unknown hash shows the project list", async (t) => {
  const server = await startServer();
  const browser = await launchBrowser();
  t.after(async () => {
    await browser.close();
    await server.stop();
  });
  const page = await newPage(browser, server.baseURL);
  await page.goto("/#/nothing-here");
  assert.equal(await page.title(), "Mirvek CI/CD Studio");
  assert.equal(await page.locator(".sidebar h1").textContent(), "Mirvek CI/CD");
  assert.equal((await page.locator(".topbar").textContent()).trim(), "Mirvek CI/CD Studio");
  for (const id of ["validationSummary", "selectedBuild", "yamlLines"]) {
    assert.equal(await page.locator(`#${id}`).isHidden(), true, id);
  }
  await page.getByRole("button", { name: "Projects" }).click();
  await page.waitForFunction(() => location.hash === "#/projects");
  assert.deepEqual(page.pageErrors, []);
});
