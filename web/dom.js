// DOM helpers and the small pieces every view uses: elements, formatting, toasts, dialogs.

import { appEl } from "./state.js";

// Builds an element from a tag, attributes and children (strings become text nodes).
export function h(tag, attrs, ...children) {
  const el = document.createElement(tag);
  for (const [key, value] of Object.entries(attrs || {})) {
    if (value === undefined || value === null || value === false) continue;
    if (key === "class") el.className = value;
    else if (key === "text") el.textContent = value;
    else if (key.startsWith("on") && typeof value === "function") el.addEventListener(key.slice(2), value);
    else if (key === "dataset") Object.assign(el.dataset, value);
    else if (value === true) el.setAttribute(key, "");
    else el.setAttribute(key, String(value));
  }
  for (const child of children.flat(Infinity)) {
    if (child === undefined || child === null || child === false) continue;
    el.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return el;
}

export function formatDate(value) {
  if (!value) return "-";
  const date = new Date(value);
  if (Number.isNaN(date.getTime()) || date.getTime() <= 0) return "-";
  return date.toLocaleString();
}

// Each status has a shape of its own as well as a colour, so it reads without colour vision.
const STATUS_SHAPES = {
  success: "M4.8 8.3l2.2 2.2 4.3-4.6",
  failed: "M5.6 5.6l4.8 4.8M10.4 5.6l-4.8 4.8",
  running: "M8 1.2a6.8 6.8 0 0 1 6.8 6.8",
  queued: "M8 4.6V8l2.4 1.6",
  cancelled: "M3.6 12.4l8.8-8.8",
  skipped: "M4.8 5.2l2.8 2.8-2.8 2.8M8.6 5.2l2.8 2.8-2.8 2.8",
};
const SVG_NS = "http://www.w3.org/2000/svg";

// Builds an SVG element (SVG needs its own namespace; h() makes HTML elements).
export function svgElement(tag, attrs) {
  const el = document.createElementNS(SVG_NS, tag);
  for (const [key, value] of Object.entries(attrs)) el.setAttribute(key, value);
  return el;
}

// The status's icon: a ring with the status's own mark inside, drawn in the current colour.
// It has no text, so an element's text stays the status word.
export function statusIcon(status) {
  const svg = svgElement("svg", { class: "status-icon", viewBox: "0 0 16 16", width: "14", height: "14", "aria-hidden": "true", focusable: "false" });
  svg.append(svgElement("circle", { cx: "8", cy: "8", r: "6.8" }));
  const shape = STATUS_SHAPES[status];
  if (shape) svg.append(svgElement("path", { d: shape }));
  else svg.append(svgElement("circle", { class: "status-dot", cx: "8", cy: "8", r: "1.6" }));
  return svg;
}

export function statusClass(status) {
  return (status ? String(status) : "unknown").replace(/[^a-z_-]/gi, "");
}

export function statusBadge(status) {
  const word = status ? String(status) : "unknown";
  return h("span", { class: "badge " + statusClass(status) }, statusIcon(word), word);
}

export function isActiveStatus(status) {
  return status === "queued" || status === "running";
}

// Whole seconds as "1h 2m 3s", "4m 5s" or "6s".
export function formatElapsed(seconds) {
  let s = Math.max(0, Math.floor(seconds));
  const hours = Math.floor(s / 3600);
  s -= hours * 3600;
  const minutes = Math.floor(s / 60);
  s -= minutes * 60;
  if (hours > 0) return `${hours}h ${minutes}m ${s}s`;
  if (minutes > 0) return `${minutes}m ${s}s`;
  return `${s}s`;
}

// The duration shown for a run or node: live elapsed time while it is active, else its record.
export function formatDuration(item) {
  if (!item) return "-";
  const started = item.started_at || item.startedAt;
  if (isActiveStatus(item.status) && started) {
    const t = new Date(started).getTime();
    if (!Number.isNaN(t) && t > 0) return formatElapsed((Date.now() - t) / 1000);
  }
  return item.duration ? String(item.duration) : "-";
}

// Marks an element whose text is the live elapsed time of an active item; tickElapsed keeps
// the text current between polls. A finished item loses the mark.
export function setElapsed(el, item) {
  const started = item && (item.started_at || item.startedAt);
  const t = started ? new Date(started).getTime() : NaN;
  if (isActiveStatus(item && item.status) && t > 0) el.dataset.started = String(t);
  else delete el.dataset.started;
  el.textContent = formatDuration(item);
}

export function tickElapsed(root) {
  const now = Date.now();
  for (const el of root.querySelectorAll("[data-started]")) {
    const text = formatElapsed((now - Number(el.dataset.started)) / 1000);
    if (el.textContent !== text) el.textContent = text;
  }
}

export function formatSize(bytes) {
  const n = Number(bytes) || 0;
  if (n < 1024) return `${n} B`;
  const units = ["KB", "MB", "GB"];
  let value = n / 1024;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return `${value < 10 ? value.toFixed(1) : Math.round(value)} ${units[unit]}`;
}

export let toastTimer = null;
// The page (location hash) the shown toast belongs to.
let toastPage = null;

export function toast(message, isError = false) {
  const area = document.getElementById("globalStatus");
  area.replaceChildren(h("div", { class: "toast" + (isError ? " error" : ""), role: isError ? "alert" : "status" }, String(message)));
  toastPage = location.hash;
  clearTimeout(toastTimer);
  toastTimer = setTimeout(clearToast, 10000);
}

function clearToast() {
  clearTimeout(toastTimer);
  toastPage = null;
  document.getElementById("globalStatus").replaceChildren();
}

// Called on every route change. A toast says something about the page it was shown on, so it goes
// with it; one shown after the code had already moved to the new page (the hash is set at once,
// the page is drawn later), such as "Pipeline deleted." over the list, stays.
export function clearToastOfOtherPage() {
  if (toastPage !== null && toastPage !== location.hash) clearToast();
}

export function errorMessage(err, fallback) {
  return (err && err.message) || fallback || "Request failed";
}

export function showViewError(err) {
  appEl().replaceChildren(h("div", { class: "view-error", role: "alert" }, errorMessage(err)));
}

// Opens a modal dialog. Escape and a click on the backdrop call onDismiss; Tab and Shift+Tab
// cycle between the dialog's enabled buttons and fields.
export function openDialog(content, { onDismiss, labelledBy } = {}) {
  const dialog = h("div", { class: "dialog", role: "dialog", "aria-modal": "true", "aria-labelledby": labelledBy }, content);
  const backdrop = h("div", { class: "backdrop" }, dialog);
  const handle = {
    backdrop,
    dialog,
    closed: false,
    close() {
      if (handle.closed) return;
      handle.closed = true;
      document.removeEventListener("keydown", onKey, true);
      backdrop.remove();
      openDialogs.delete(handle);
    },
  };
  const dismiss = () => (onDismiss ? onDismiss() : handle.close());
  function onKey(event) {
    if (handle.closed) return;
    if (event.key === "Escape") {
      event.preventDefault();
      event.stopPropagation();
      dismiss();
    } else if (event.key === "Tab") {
      const focusable = [...dialog.querySelectorAll("button, input, select, textarea, a[href]")].filter(
        (el) => !el.disabled && el.offsetParent !== null
      );
      if (focusable.length === 0) return;
      event.preventDefault();
      const index = focusable.indexOf(document.activeElement);
      const next = event.shiftKey
        ? (index <= 0 ? focusable.length - 1 : index - 1)
        : (index < 0 || index >= focusable.length - 1 ? 0 : index + 1);
      focusable[next].focus();
    }
  }
  backdrop.addEventListener("mousedown", (event) => {
    if (event.target === backdrop) dismiss();
  });
  document.addEventListener("keydown", onKey, true);
  document.body.append(backdrop);
  openDialogs.add(handle);
  return handle;
}

export const openDialogs = new Set();

export function closeAllDialogs() {
  for (const handle of [...openDialogs]) handle.close();
}

export let confirmSerial = 0;

// Confirmation dialog: Cancel is focused first; confirming disables both buttons, shows the
// progress line and runs the action; success closes, failure toasts and restores the buttons.
export function showConfirm({ title, body, confirmLabel, progress, danger = true, action }) {
  const titleId = `confirmTitle${++confirmSerial}`;
  const cancelButton = h("button", { type: "button" }, "Cancel");
  const confirmButton = h("button", { type: "button", class: danger ? "danger" : "primary" }, confirmLabel);
  const progressLine = h("div", { class: "progress", hidden: true }, progress || "");
  const handle = openDialog(
    [
      h("h2", { id: titleId }, title),
      h("p", {}, body),
      progressLine,
      h("div", { class: "dialog-actions" }, cancelButton, confirmButton),
    ],
    { labelledBy: titleId }
  );
  cancelButton.addEventListener("click", () => handle.close());
  confirmButton.addEventListener("click", async () => {
    cancelButton.disabled = true;
    confirmButton.disabled = true;
    progressLine.hidden = false;
    try {
      await action();
      handle.close();
    } catch (err) {
      toast(errorMessage(err), true);
      cancelButton.disabled = false;
      confirmButton.disabled = false;
      progressLine.hidden = true;
    }
  });
  cancelButton.focus();
  return handle;
}

// items: [label, href] pairs; the last item is plain text.
export function breadcrumbs(items) {
  const nav = h("nav", { class: "breadcrumbs", "aria-label": "Breadcrumbs" });
  items.forEach(([label, href], i) => {
    if (i > 0) nav.append(" / ");
    nav.append(href && i < items.length - 1 ? h("a", { href }, label) : h("span", {}, label));
  });
  return nav;
}

export const DESCRIPTION_LIMIT = 100;

export function loadingView(text) {
  appEl().replaceChildren(h("p", { class: "muted" }, text || "Loading…"));
}

// Characters as the server counts them (code points, not UTF-16 units).
export function charCount(text) {
  return [...text].length;
}

// A description field capped at 100 characters with its live "n / 100" counter.
export function descriptionField(id, value) {
  const input = h("textarea", { id, rows: "2" });
  input.value = value || "";
  const counter = h("div", { class: "counter", "aria-live": "polite" });
  const update = () => {
    const chars = [...input.value];
    if (chars.length > DESCRIPTION_LIMIT) input.value = chars.slice(0, DESCRIPTION_LIMIT).join("");
    counter.textContent = `${charCount(input.value)} / ${DESCRIPTION_LIMIT}`;
  };
  input.addEventListener("input", update);
  update();
  return { input, counter };
}

export function navButton(label, hash, primary = false) {
  return h("button", { type: "button", class: primary ? "primary" : undefined, onclick: () => (location.hash = hash) }, label);
}

export function metricCard(label, value) {
  return h("div", { class: "card metric" }, h("div", { class: "metric-label" }, label), h("div", { class: "metric-value" }, value));
}

export function sameId(a, b) {
  return String(a || "").toLowerCase() === String(b || "").toLowerCase();
}

export function capitalised(kind) {
  return kind.charAt(0).toUpperCase() + kind.slice(1);
}

export function escapeRegExp(text) {
  return text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
}

// A table whose cells carry their column's header text as data-label, so that on a narrow screen
// the rows can stack and each cell still says what it is. `headers` are strings or
// { label, hidden } for a column (of buttons, say) whose header is read out but not shown.
export function dataTable(className, headers, rows) {
  const labels = headers.map((c) => (typeof c === "string" ? { label: c } : c));
  for (const row of rows) {
    [...row.children].forEach((cell, i) => {
      if (labels[i] && !labels[i].hidden && labels[i].label) cell.dataset.label = labels[i].label;
    });
  }
  return h(
    "table",
    { class: `table stacked ${className}` },
    h("thead", {}, h("tr", {}, labels.map((c) => h("th", { scope: "col" }, c.hidden ? h("span", { class: "visually-hidden" }, c.label) : c.label)))),
    h("tbody", {}, rows)
  );
}

export function plural(count, word) {
  return `${count} ${word}${count === 1 ? "" : "s"}`;
}
