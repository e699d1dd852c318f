"use strict";

// Page helpers shared by the project, pipeline, import and editor journeys.

const assert = require("node:assert/strict");

// Waits until the location hash is exactly `hash`.
async function waitHash(page, hash) {
  await page.waitForFunction((expected) => location.hash === expected, hash);
}

// Waits for the toast and returns its text and whether it is an error toast.
async function waitToast(page, text) {
  const box = page.locator("#globalStatus .toast", { hasText: text });
  await box.waitFor();
  return { text: (await box.textContent()).trim(), error: await box.evaluate((el) => el.classList.contains("error")) };
}

// The one open dialog (waits for it).
async function openDialog(page) {
  const dialog = page.locator(".dialog");
  await dialog.waitFor();
  return dialog;
}

async function assertNoDialog(page) {
  await page.locator(".backdrop").waitFor({ state: "detached" });
}

// The text of every breadcrumb entry.
async function crumbs(page) {
  return page.locator(".breadcrumbs > *").allTextContents();
}

function assertClean(page) {
  assert.deepEqual(page.pageErrors, []);
}

module.exports = { waitHash, waitToast, openDialog, assertNoDialog, crumbs, assertClean };
