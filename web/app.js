"use strict";

// Mirvek CI/CD Studio: the single-page browser application served by `vrk serve`.
// Plain script, no framework. Every view renders into #app; every asynchronous view remembers the
// route generation it started with and drops replies once the user has moved on.

// ---------------------------------------------------------------------------------------------
// Client state
// ---------------------------------------------------------------------------------------------

const state = {
  projectId: "",
  pipelineId: "",
  buildId: "",
  routeGeneration: 0,
  runPollTimer: null,
  detailsPollTimer: null,
  editorDirty: false,
  project: null,
  currentBuild: null,
  selectedNode: "",
  expandedNodes: new Set(),
  logText: "",
  searchMatches: [],
  activeMatch: -1,
  logRequestCounter: 0,
  logAbort: null,
  cancelDialogOpen: false,
  cancelRequested: false,
  cancelInFlight: false,
  pendingRun: null,
  importAnalysis: null,
  analysisCounter: 0,
  templateOptions: [],
  selectedTemplate: "",
};

const appEl = () => document.getElementById("app");

// ---------------------------------------------------------------------------------------------
// Small helpers
// ---------------------------------------------------------------------------------------------

function esc(value) {
  return String(value ?? "")
    .replace(/&/g, "&amp;")
    .replace(/</g, "&lt;")
    .replace(/>/g, "&gt;")
    .replace(/"/g, "&quot;")
    .replace(/'/g, "&#39;");
}

const enc = encodeURIComponent;

// Builds an element from a tag, attributes and children (strings become text nodes).
function h(tag, attrs, ...children) {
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

function formatDate(value) {
  if (!value) return "-";
  const date = new Date(value);
  if (Number.isNaN(date.getTime()) || date.getTime() <= 0) return "-";
  return date.toLocaleString();
}

function statusBadge(status) {
  const word = status ? String(status) : "unknown";
  return h("span", { class: "badge " + word.replace(/[^a-z_-]/gi, "") }, word);
}

function isActiveStatus(status) {
  return status === "queued" || status === "running";
}

// Whole seconds as "1h 2m 3s", "4m 5s" or "6s".
function formatElapsed(seconds) {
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
function formatDuration(item) {
  if (!item) return "-";
  const started = item.started_at || item.startedAt;
  if (isActiveStatus(item.status) && started) {
    const t = new Date(started).getTime();
    if (!Number.isNaN(t) && t > 0) return formatElapsed((Date.now() - t) / 1000);
  }
  return item.duration ? String(item.duration) : "-";
}

function formatSize(bytes) {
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

// ---------------------------------------------------------------------------------------------
// API client
// ---------------------------------------------------------------------------------------------

async function api(method, path, body, options = {}) {
  const init = { method, headers: { "content-type": "application/json" }, signal: options.signal };
  if (body !== undefined) init.body = typeof body === "string" ? body : JSON.stringify(body);
  let response;
  try {
    response = await fetch(path, init);
  } catch (err) {
    if (err && err.name === "AbortError") throw err;
    throw new Error("Cannot reach the server. Check that vrk serve is still running.");
  }
  const text = await response.text();
  const type = response.headers.get("content-type") || "";
  const trimmed = text.trimStart();
  let parsed;
  let isJson = false;
  if (type.includes("json") || trimmed.startsWith("{") || trimmed.startsWith("[")) {
    try {
      parsed = JSON.parse(text);
      isJson = true;
    } catch (_) {
      isJson = false;
    }
  }
  if (!response.ok) {
    const message = isJson && parsed && parsed.error && parsed.error.message;
    throw new Error(message || text || `Request failed with status ${response.status}`);
  }
  if (!isJson) {
    if (text.length === 0) return undefined;
    throw new Error("Invalid response from server");
  }
  if (parsed && parsed.ok === false) {
    throw new Error((parsed.error && parsed.error.message) || "Request failed");
  }
  return parsed && typeof parsed === "object" && "data" in parsed ? parsed.data : parsed;
}

function projectPath(projectId) {
  return `/api/projects/${enc(projectId)}`;
}

function pipelinePath(projectId, pipelineId) {
  return `${projectPath(projectId)}/pipelines/${enc(pipelineId)}`;
}

function pipelineHash(projectId, pipelineId, rest = "") {
  return `#/projects/${enc(projectId)}/pipelines/${enc(pipelineId)}${rest}`;
}

// ---------------------------------------------------------------------------------------------
// Toasts, view errors, dialogs
// ---------------------------------------------------------------------------------------------

let toastTimer = null;

function toast(message, isError = false) {
  const area = document.getElementById("globalStatus");
  area.replaceChildren(h("div", { class: "toast" + (isError ? " error" : ""), role: isError ? "alert" : "status" }, String(message)));
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => area.replaceChildren(), 10000);
}

function errorMessage(err, fallback) {
  return (err && err.message) || fallback || "Request failed";
}

function showViewError(err) {
  appEl().replaceChildren(h("div", { class: "view-error", role: "alert" }, errorMessage(err)));
}

// True while the view that started with `generation` is still the one on screen.
function isCurrent(generation) {
  return generation === state.routeGeneration;
}

// Opens a modal dialog. Escape and a click on the backdrop call onDismiss; Tab and Shift+Tab
// cycle between the dialog's enabled buttons and fields.
function openDialog(content, { onDismiss, labelledBy } = {}) {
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

const openDialogs = new Set();

function closeAllDialogs() {
  for (const handle of [...openDialogs]) handle.close();
}

let confirmSerial = 0;

// Confirmation dialog: Cancel is focused first; confirming disables both buttons, shows the
// progress line and runs the action; success closes, failure toasts and restores the buttons.
function showConfirm({ title, body, confirmLabel, progress, danger = true, action }) {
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

// ---------------------------------------------------------------------------------------------
// Shared page pieces
// ---------------------------------------------------------------------------------------------

// items: [label, href] pairs; the last item is plain text.
function breadcrumbs(items) {
  const nav = h("nav", { class: "breadcrumbs", "aria-label": "Breadcrumbs" });
  items.forEach(([label, href], i) => {
    if (i > 0) nav.append(" / ");
    nav.append(href && i < items.length - 1 ? h("a", { href }, label) : h("span", {}, label));
  });
  return nav;
}

function pipelineTabs(projectId, pipelineId, active) {
  const tab = (name, rest) =>
    h("a", { href: pipelineHash(projectId, pipelineId, rest), class: active === name ? "active" : undefined }, name);
  return h("nav", { class: "tabs" }, tab("Runs", ""), tab("Editor", "/editor"), tab("Snapshots", "/snapshots"));
}

// A read-only-friendly text area with a line-number gutter kept in step with its scrolling.
function codeEditor({ value = "", readOnly = false, ariaLabel = "" } = {}) {
  const gutter = h("div", { class: "gutter", "aria-hidden": "true" });
  const textarea = h("textarea", { spellcheck: "false", "aria-label": ariaLabel, readonly: readOnly, wrap: "off" });
  textarea.value = value;
  const wrap = h("div", { class: "code-editor" }, gutter, textarea);
  let shownLines = -1;
  let highlighted = 0;
  const refresh = () => {
    const count = textarea.value.split("\n").length;
    if (count !== shownLines) {
      shownLines = count;
      const frag = document.createDocumentFragment();
      for (let i = 1; i <= count; i++) {
        frag.append(h("div", { class: i === highlighted ? "hl" : undefined }, String(i)));
      }
      gutter.replaceChildren(frag);
    }
    gutter.scrollTop = textarea.scrollTop;
  };
  textarea.addEventListener("input", refresh);
  textarea.addEventListener("scroll", () => {
    gutter.scrollTop = textarea.scrollTop;
  });
  refresh();
  return {
    el: wrap,
    textarea,
    refresh,
    get value() {
      return textarea.value;
    },
    set value(text) {
      textarea.value = text;
      refresh();
    },
    // Marks one line in the gutter (0 clears the mark).
    highlightLine(line) {
      highlighted = line;
      shownLines = -1;
      refresh();
    },
  };
}

// ---------------------------------------------------------------------------------------------
// Routing
// ---------------------------------------------------------------------------------------------

function parseHash() {
  let hash = location.hash.replace(/^#/, "");
  let query = "";
  const q = hash.indexOf("?");
  if (q >= 0) {
    query = hash.slice(q + 1);
    hash = hash.slice(0, q);
  }
  const parts = hash
    .split("/")
    .filter((part) => part.length > 0)
    .map((part) => {
      try {
        return decodeURIComponent(part);
      } catch (_) {
        return part;
      }
    });
  return { parts, query: new URLSearchParams(query) };
}

function stopPolling() {
  clearTimeout(state.runPollTimer);
  clearInterval(state.runPollTimer);
  clearTimeout(state.detailsPollTimer);
  clearInterval(state.detailsPollTimer);
  state.runPollTimer = null;
  state.detailsPollTimer = null;
}

function route() {
  state.routeGeneration += 1;
  closeCancelDialog();
  state.cancelRequested = false;
  state.cancelInFlight = false;
  stopPolling();
  if (state.logAbort) {
    state.logAbort.abort();
    state.logAbort = null;
  }
  closeAllDialogs();
  document.body.classList.remove("run-page");

  const { parts, query } = parseHash();
  const generation = state.routeGeneration;
  if (parts[0] !== "projects" || parts.length < 2) {
    state.projectId = state.pipelineId = state.buildId = "";
    return viewProjects(generation);
  }
  if (parts[1] === "create" && parts.length === 2) {
    state.projectId = state.pipelineId = state.buildId = "";
    return viewCreateProject(generation);
  }
  state.projectId = parts[1];
  state.pipelineId = "";
  state.buildId = "";
  if (parts.length === 2 || parts[2] !== "pipelines") return viewProjectDashboard(generation);
  if (parts.length === 3) return viewPipelineList(generation);
  if (parts[3] === "create" && parts.length === 4) return viewCreatePipeline(generation);
  state.pipelineId = parts[3];
  if (parts.length === 4) return viewPipelineRuns(generation);
  if (parts[4] === "editor") return viewEditor(generation);
  if (parts[4] === "runs" && parts.length >= 6) {
    state.buildId = parts[5];
    return viewRunDetails(generation, query.get("node") || "");
  }
  if (parts[4] === "snapshots") {
    if (parts.length === 5) return viewSnapshotList(generation);
    if (parts[5] === "compare") return viewSnapshotCompare(generation);
    return viewSnapshotDetails(generation, parts[5]);
  }
  return viewPipelineRuns(generation);
}

// Delete buttons anywhere carry what they delete; one listener opens the matching confirmation.
document.addEventListener("click", (event) => {
  const target = event.target instanceof Element ? event.target.closest("[data-delete-project], [data-delete-pipeline]") : null;
  if (!target) return;
  event.preventDefault();
  event.stopPropagation();
  if (target.dataset.deleteProject !== undefined) {
    confirmDeleteProject(target.dataset.deleteProject, target.dataset.name || "");
  } else {
    confirmDeletePipeline(target.dataset.projectId || state.projectId, target.dataset.deletePipeline, target.dataset.name || "");
  }
});

// ---------------------------------------------------------------------------------------------
// Projects, pipelines, import and editor
// ---------------------------------------------------------------------------------------------

function viewProjects(generation) {
  appEl().replaceChildren(h("p", { class: "muted" }, "Projects"));
}

function viewCreateProject(generation) {
  appEl().replaceChildren(h("p", { class: "muted" }, "Create project"));
}

function viewProjectDashboard(generation) {
  appEl().replaceChildren(h("p", { class: "muted" }, "Project"));
}

function viewPipelineList(generation) {
  appEl().replaceChildren(h("p", { class: "muted" }, "Pipelines"));
}

function viewCreatePipeline(generation) {
  appEl().replaceChildren(h("p", { class: "muted" }, "Create pipeline"));
}

function viewEditor(generation) {
  appEl().replaceChildren(h("p", { class: "muted" }, "Editor"));
}

function confirmDeleteProject(projectId, name) {}

function confirmDeletePipeline(projectId, pipelineId, name) {}

// ---------------------------------------------------------------------------------------------
// Runs, run details and snapshots
// ---------------------------------------------------------------------------------------------

function viewPipelineRuns(generation) {
  appEl().replaceChildren(h("p", { class: "muted" }, "Runs"));
}

function viewRunDetails(generation, requestedNode) {
  appEl().replaceChildren(h("p", { class: "muted" }, "Run"));
}

function closeCancelDialog() {}

function viewSnapshotList(generation) {
  appEl().replaceChildren(h("p", { class: "muted" }, "Snapshots"));
}

function viewSnapshotCompare(generation) {
  appEl().replaceChildren(h("p", { class: "muted" }, "Comparison"));
}

function viewSnapshotDetails(generation, snapshotId) {
  appEl().replaceChildren(h("p", { class: "muted" }, "Snapshot"));
}

// ---------------------------------------------------------------------------------------------
// Start
// ---------------------------------------------------------------------------------------------

document.getElementById("navProjects").addEventListener("click", () => {
  location.hash = "#/projects";
});
window.addEventListener("hashchange", route);
route();
