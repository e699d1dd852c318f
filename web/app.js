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
  // Unsaved editor texts by pipeline ("project\npipeline"): kept while the user visits other
  // views, asked about before the page is left.
  editorDrafts: new Map(),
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
  // Outside "projects/": a project may well be called "add-folder".
  if (parts[0] === "folders" && parts[1] === "add" && parts.length === 2) {
    state.projectId = state.pipelineId = state.buildId = "";
    return viewAddFolder(generation);
  }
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
    if (target.dataset.folder) confirmRemoveFolderProject(target.dataset.deleteProject, target.dataset.name || "", target.dataset.folder);
    else confirmDeleteProject(target.dataset.deleteProject, target.dataset.name || "");
  } else {
    confirmDeletePipeline(target.dataset.projectId || state.projectId, target.dataset.deletePipeline, target.dataset.name || "");
  }
});

// ---------------------------------------------------------------------------------------------
// Projects, pipelines, import and editor
// ---------------------------------------------------------------------------------------------

const DESCRIPTION_LIMIT = 100;

function loadingView(text) {
  appEl().replaceChildren(h("p", { class: "muted" }, text || "Loading…"));
}

// Characters as the server counts them (code points, not UTF-16 units).
function charCount(text) {
  return [...text].length;
}

// A description field capped at 100 characters with its live "n / 100" counter.
function descriptionField(id, value) {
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

function projectHash(projectId, rest = "") {
  return `#/projects/${enc(projectId)}${rest}`;
}

// The project's display name: from the record last loaded, else fetched, else the identifier.
async function projectName(projectId) {
  if (state.project && state.project.id === projectId) return state.project.name || projectId;
  try {
    const project = await api("GET", projectPath(projectId));
    state.project = project;
    return project.name || projectId;
  } catch (_) {
    return projectId;
  }
}

function navButton(label, hash, primary = false) {
  return h("button", { type: "button", class: primary ? "primary" : undefined, onclick: () => (location.hash = hash) }, label);
}

function viewProjects(generation) {
  loadingView();
  api("GET", "/api/projects").then(
    (data) => {
      if (!isCurrent(generation)) return;
      const projects = (data && data.projects) || [];
      const cards = projects.map((project) => {
        const name = project.name || project.id;
        const href = projectHash(project.id);
        const card = h(
          "div",
          { class: "card project-card" },
          h("div", { class: "project-card-head" }, h("h3", {}, h("a", { href }, name)), statusBadge(project.latestStatus)),
          project.description ? h("p", { class: "muted project-description" }, project.description) : null,
          project.folder ? folderLine(project) : null,
          h("div", { class: "project-counts" }, `${project.pipelineCount || 0} pipelines · `, `${project.runCount || 0} runs`),
          h(
            "div",
            { class: "actions project-card-actions" },
            h("a", { href, class: "open-label" }, "Open"),
            project.folder
              ? h("button", { type: "button", class: "danger", dataset: { deleteProject: project.id, name: project.name || "", folder: project.path || "" } }, "Remove")
              : h("button", { type: "button", class: "danger", dataset: { deleteProject: project.id, name: project.name || "" } }, "Delete")
          )
        );
        // The whole card opens the dashboard; its own links and buttons keep their meaning.
        card.addEventListener("click", (event) => {
          if (event.target instanceof Element && event.target.closest("a, button")) return;
          location.hash = href;
        });
        return card;
      });
      appEl().replaceChildren(
        h(
          "div",
          { class: "page-header" },
          h("h2", {}, "Projects"),
          h("div", { class: "actions" }, navButton("Add existing folder", "#/folders/add"), navButton("Create project", "#/projects/create", true))
        ),
        h("div", { class: "grid project-grid" }, cards)
      );
    },
    (err) => isCurrent(generation) && showViewError(err)
  );
}

function viewCreateProject(generation) {
  const nameInput = h("input", { type: "text", id: "projectName", autocomplete: "off", required: true });
  const description = descriptionField("projectDescription", "");
  const createButton = h("button", { type: "submit", class: "primary" }, "Create");
  const form = h(
    "form",
    { class: "card form-card", novalidate: true },
    h("label", { for: "projectName" }, "Name *"),
    nameInput,
    h("label", { for: "projectDescription" }, "Description"),
    description.input,
    description.counter,
    h("div", { class: "actions form-footer" }, createButton, navButton("Cancel", "#/projects"))
  );
  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    createButton.disabled = true;
    try {
      const created = await api("POST", "/api/projects", { name: nameInput.value, description: description.input.value });
      if (!isCurrent(generation)) return;
      const id = (created && (created.ID || created.id)) || "";
      location.hash = projectHash(id);
    } catch (err) {
      if (isCurrent(generation)) toast(errorMessage(err), true);
    } finally {
      createButton.disabled = false;
    }
  });
  appEl().replaceChildren(
    breadcrumbs([["Projects", "#/projects"], ["Create project"]]),
    h("div", { class: "page-header" }, h("h2", {}, "Create project")),
    form
  );
  nameInput.focus();
}

// The pipeline table of the dashboard and the pipeline list.
function pipelineTable(projectId, pipelines) {
  if (!pipelines || pipelines.length === 0) return h("div", { class: "card" }, "No pipelines yet.");
  return h(
    "table",
    { class: "table pipeline-table" },
    h("thead", {}, h("tr", {}, h("th", {}, "Name"), h("th", {}, "Status"), h("th", {}, "Runs"), h("th", {}, ""))),
    h(
      "tbody",
      {},
      pipelines.map((pipeline) =>
        h(
          "tr",
          {},
          h("td", {}, h("a", { href: pipelineHash(projectId, pipeline.id) }, pipeline.name || pipeline.id)),
          h("td", {}, statusBadge(pipeline.latestStatus)),
          h("td", {}, String(pipeline.runCount || 0)),
          h(
            "td",
            { class: "row-actions" },
            pipeline.folder
              ? h("span", { class: "muted" }, pipeline.file || "")
              : h(
                  "button",
                  { type: "button", class: "danger", dataset: { deletePipeline: pipeline.id, projectId, name: pipeline.name || "" } },
                  "Delete"
                )
          )
        )
      )
    )
  );
}

function metricCard(label, value) {
  return h("div", { class: "card metric" }, h("div", { class: "metric-label" }, label), h("div", { class: "metric-value" }, value));
}

function viewProjectDashboard(generation) {
  const projectId = state.projectId;
  loadingView();
  api("GET", projectPath(projectId)).then(
    (project) => {
      if (!isCurrent(generation)) return;
      state.project = project;
      const name = project.name || projectId;
      appEl().replaceChildren(
        breadcrumbs([["Projects", "#/projects"], [name]]),
        h(
          "div",
          { class: "page-header" },
          h(
            "div",
            {},
            h("h2", {}, name),
            project.description ? h("p", { class: "muted project-description" }, project.description) : null,
            project.folder ? folderLine(project) : null
          ),
          h(
            "div",
            { class: "actions" },
            h("button", { type: "button", onclick: () => openEditProject(generation, project) }, "Edit project"),
            project.folder
              ? h("button", { type: "button", class: "danger", dataset: { deleteProject: projectId, name: project.name || "", folder: project.path || "" } }, "Remove from list")
              : h("button", { type: "button", class: "danger", dataset: { deleteProject: projectId, name: project.name || "" } }, "Delete project"),
            navButton("Pipelines", projectHash(projectId, "/pipelines")),
            navButton("Create pipeline", projectHash(projectId, "/pipelines/create"), true)
          )
        ),
        h(
          "div",
          { class: "metrics" },
          metricCard("Pipelines", String(project.pipelineCount || 0)),
          metricCard("Runs", String(project.runCount || 0)),
          metricCard("Latest", statusBadge(project.latestStatus))
        ),
        h("h3", {}, "Recent pipelines"),
        pipelineTable(projectId, project.recentPipelines)
      );
    },
    (err) => isCurrent(generation) && showViewError(err)
  );
}

function openEditProject(generation, project) {
  const description = descriptionField("editProjectDescription", project.description || "");
  const nameInput = h("input", { type: "text", id: "editProjectName", readonly: true });
  nameInput.value = project.name || project.id;
  const saveButton = h("button", { type: "button", class: "primary" }, "Save");
  const cancelButton = h("button", { type: "button" }, "Cancel");
  const handle = openDialog(
    [
      h("h2", { id: "editProjectTitle" }, "Edit project"),
      h("label", { for: "editProjectName" }, "Name"),
      nameInput,
      h("p", { class: "muted note" }, "Project names cannot be changed after creation."),
      h("label", { for: "editProjectDescription" }, "Description"),
      description.input,
      description.counter,
      h("div", { class: "dialog-actions" }, cancelButton, saveButton),
    ],
    { labelledBy: "editProjectTitle" }
  );
  cancelButton.addEventListener("click", () => handle.close());
  saveButton.addEventListener("click", async () => {
    saveButton.disabled = true;
    try {
      await api("PATCH", projectPath(project.id), { description: description.input.value });
      handle.close();
      toast("Project updated.");
      if (isCurrent(generation)) viewProjectDashboard(generation);
    } catch (err) {
      toast(errorMessage(err), true);
      saveButton.disabled = false;
    }
  });
  description.input.focus();
}

function confirmDeleteProject(projectId, name) {
  const shown = name || projectId;
  showConfirm({
    title: `Delete project "${shown}"?`,
    body: "This project will be removed from Mirvek CI/CD Studio, including pipelines, runs, logs, artifacts, snapshots, and caches.",
    confirmLabel: "Delete project",
    progress: "Deleting project…",
    action: async () => {
      await api("DELETE", projectPath(projectId), { deleteFiles: true });
      state.projectId = state.pipelineId = state.buildId = "";
      if (state.project && state.project.id === projectId) state.project = null;
      if (location.hash === "#/projects") route();
      else location.hash = "#/projects";
      toast(`Project "${shown}" deleted.`);
    },
  });
}

// A folder project is the user's own folder: it only leaves the list.
function confirmRemoveFolderProject(projectId, name, folder) {
  const shown = name || projectId;
  showConfirm({
    title: `Remove "${shown}" from the list?`,
    body: `The folder ${folder} stays as it is, with its pipeline files, runs and logs. You can add it again with "Add existing folder".`,
    confirmLabel: "Remove from list",
    progress: "Removing…",
    action: async () => {
      await api("DELETE", projectPath(projectId), {});
      state.projectId = state.pipelineId = state.buildId = "";
      if (state.project && state.project.id === projectId) state.project = null;
      if (location.hash === "#/projects") route();
      else location.hash = "#/projects";
      toast(`"${shown}" removed from the list.`);
    },
  });
}

// "Folder /path" under a folder project's name, marked when it is the folder the server runs in.
function folderLine(project) {
  return h(
    "p",
    { class: "muted folder-line" },
    "Folder ",
    h("code", {}, project.path || ""),
    project.current ? h("span", { class: "badge folder-current" }, "This folder") : null
  );
}

// "Add existing folder": a path typed or picked from the server's suggestions. A refusal is shown
// under the field, where the path is.
function viewAddFolder(generation) {
  const pathInput = h("input", { type: "text", id: "folderPath", autocomplete: "off", required: true, spellcheck: "false", placeholder: "/home/you/src/project", "aria-describedby": "folderPathError" });
  const errorEl = h("p", { class: "field-error", id: "folderPathError", role: "alert" });
  const addButton = h("button", { type: "submit", class: "primary" }, "Add folder");
  const suggestions = h("div", { class: "folder-suggestions" });
  const form = h(
    "form",
    { class: "card form-card", novalidate: true },
    h("label", { for: "folderPath" }, "Folder path *"),
    pathInput,
    errorEl,
    h("p", { class: "muted" }, "The folder's mirvek-ci.yaml and any .mirvek-ci/pipelines/*.yaml are its pipelines; its runs are those of vrk run there."),
    suggestions,
    h("div", { class: "actions form-footer" }, addButton, navButton("Cancel", "#/projects"))
  );
  pathInput.addEventListener("input", () => (errorEl.textContent = ""));
  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    addButton.disabled = true;
    errorEl.textContent = "";
    try {
      const added = await api("POST", "/api/folders", { path: pathInput.value });
      if (!isCurrent(generation)) return;
      toast(`Folder "${added.name}" added.`);
      location.hash = projectHash(added.id);
    } catch (err) {
      if (isCurrent(generation)) errorEl.textContent = errorMessage(err);
    } finally {
      addButton.disabled = false;
    }
  });
  appEl().replaceChildren(
    breadcrumbs([["Projects", "#/projects"], ["Add existing folder"]]),
    h("div", { class: "page-header" }, h("h2", {}, "Add existing folder")),
    form
  );
  pathInput.focus();
  api("GET", "/api/folders").then(
    (data) => {
      if (!isCurrent(generation)) return;
      const list = (data && data.suggestions) || [];
      if (list.length === 0) return;
      suggestions.replaceChildren(
        h("p", { class: "muted" }, "Recent folders"),
        h(
          "ul",
          { class: "folder-suggestion-list" },
          list.map((s) =>
            h(
              "li",
              {},
              h(
                "button",
                { type: "button", class: "link-button", onclick: () => { pathInput.value = s.path; errorEl.textContent = ""; pathInput.focus(); } },
                s.path
              ),
              s.hasPipeline ? null : h("span", { class: "muted" }, " (no mirvek-ci.yaml)")
            )
          )
        )
      );
    },
    () => {}
  );
}

function confirmDeletePipeline(projectId, pipelineId, name) {
  const shown = name || pipelineId;
  showConfirm({
    title: `Delete pipeline "${shown}"?`,
    body: "This will permanently delete the pipeline definition, runs, logs, artifacts, snapshots, and pipeline-specific cache.",
    confirmLabel: "Delete pipeline",
    progress: "Deleting pipeline…",
    action: async () => {
      await api("DELETE", pipelinePath(projectId, pipelineId));
      state.editorDrafts.delete(draftKey(projectId, pipelineId));
      if (state.pipelineId === pipelineId && state.projectId === projectId) location.hash = projectHash(projectId, "/pipelines");
      else route(); // redraw the view that showed the pipeline
      toast(`Pipeline "${shown}" deleted.`);
    },
  });
}

function viewPipelineList(generation) {
  const projectId = state.projectId;
  loadingView();
  Promise.all([api("GET", `${projectPath(projectId)}/pipelines`), projectName(projectId)]).then(
    ([data, name]) => {
      if (!isCurrent(generation)) return;
      appEl().replaceChildren(
        breadcrumbs([["Projects", "#/projects"], [name, projectHash(projectId)], ["Pipelines"]]),
        h("div", { class: "page-header" }, h("h2", {}, "Pipelines"), navButton("Create pipeline", projectHash(projectId, "/pipelines/create"), true)),
        pipelineTable(projectId, (data && data.pipelines) || [])
      );
    },
    (err) => isCurrent(generation) && showViewError(err)
  );
}

// ---- Create pipeline: blank, template or import ----

const SOURCE_SYSTEMS = [
  {
    value: "github-actions",
    label: "GitHub Actions",
    converted: "jobs, needs, run, shell, working-directory, env, matrix, timeouts, success()/failure()/always()/cancelled() conditions, checkout, cache and artifact actions",
    review: "other expressions and conditions, setup/login actions, $GITHUB_ENV and $GITHUB_OUTPUT",
    unsupported: "environments, reusable workflows, arbitrary third-party actions",
  },
  {
    value: "azure-devops",
    label: "Azure DevOps",
    converted: "stages, jobs, dependsOn, script/bash/pwsh, supported inline tasks, variables, matrix, conditions, timeouts",
    review: "service connections, variable groups, authentication and setup tasks",
    unsupported: "templates, approvals, triggers, arbitrary tasks",
  },
  {
    value: "jenkins",
    label: "Jenkins",
    converted: "Declarative and parallel stages, sh/bat/powershell steps, environment and dir()",
    review: "credentials, tools, conditions and OS-specific commands",
    unsupported: "Scripted Pipeline, dynamic Groovy, matrices and shared libraries",
  },
];

function sourceSystemLabel(value) {
  const system = SOURCE_SYSTEMS.find((s) => s.value === value);
  return system ? system.label : String(value || "");
}

function lineHeightOf(textarea) {
  const value = parseFloat(getComputedStyle(textarea).lineHeight);
  return Number.isFinite(value) && value > 0 ? value : 20;
}

function paddingTopOf(textarea) {
  return parseFloat(getComputedStyle(textarea).paddingTop) || 0;
}

function lineCount(text) {
  return text.split("\n").length;
}

function viewCreatePipeline(generation) {
  const projectId = state.projectId;
  state.importAnalysis = null;
  state.analysisCounter += 1;
  loadingView();
  Promise.all([api("GET", "/api/templates"), projectName(projectId)]).then(
    ([data, name]) => {
      if (!isCurrent(generation)) return;
      state.templateOptions = (data && data.templates) || [];
      state.selectedTemplate = state.templateOptions.length ? state.templateOptions[0].name : "";
      renderCreatePipeline(generation, projectId, name);
    },
    (err) => isCurrent(generation) && showViewError(err)
  );
}

function renderCreatePipeline(generation, projectId, projectLabel) {
  let mode = "blank";
  let generatedEdited = false;
  let generatedEditor = null;
  let generatedMessage = null;

  const nameInput = h("input", { type: "text", id: "pipelineName", autocomplete: "off" });
  const methodChoice = (value, label) =>
    h("label", { class: "choice" }, h("input", { type: "radio", name: "creationMethod", value, checked: value === mode }), " ", label);
  const methods = h(
    "fieldset",
    { class: "choices" },
    h("legend", {}, "Creation method"),
    methodChoice("blank", "Start with a blank pipeline"),
    methodChoice("template", "Use a Mirvek template"),
    methodChoice("import", "Import an existing pipeline")
  );

  const templateSelect = h(
    "select",
    { id: "pipelineTemplate" },
    state.templateOptions.map((t) => h("option", { value: t.name }, t.title || t.name))
  );
  templateSelect.value = state.selectedTemplate;
  templateSelect.addEventListener("change", () => (state.selectedTemplate = templateSelect.value));
  const templateSection = h("div", { class: "template-fields", hidden: true }, h("label", { for: "pipelineTemplate" }, "Template"), templateSelect);

  const systemSelect = h("select", { id: "sourceSystem" }, SOURCE_SYSTEMS.map((s) => h("option", { value: s.value }, s.label)));
  const helpBox = h("div", { class: "syntax-help", hidden: true });
  const fillHelp = () => {
    const system = SOURCE_SYSTEMS.find((s) => s.value === systemSelect.value) || SOURCE_SYSTEMS[0];
    helpBox.replaceChildren(
      h("div", {}, h("strong", {}, "Converted:"), " ", system.converted),
      h("div", {}, h("strong", {}, "Requires review:"), " ", system.review),
      h("div", {}, h("strong", {}, "Unsupported:"), " ", system.unsupported)
    );
  };
  fillHelp();
  systemSelect.addEventListener("change", fillHelp);
  const helpToggle = h("button", { type: "button", class: "link-button", "aria-expanded": "false" }, "View supported syntax");
  helpToggle.addEventListener("click", () => {
    helpBox.hidden = !helpBox.hidden;
    helpToggle.setAttribute("aria-expanded", String(!helpBox.hidden));
  });

  const fileInput = h("input", { type: "file", id: "sourceFile" });
  const source = codeEditor({ ariaLabel: "Paste definition" });
  source.textarea.id = "sourceDefinition";
  const analyzeButton = h("button", { type: "button", class: "primary", disabled: true }, "Analyze pipeline");
  const review = h("div", { class: "analysis-review" });

  const importSection = h(
    "div",
    { class: "import-fields", hidden: true },
    h("label", { for: "sourceSystem" }, "Source system"),
    systemSelect,
    h("div", { class: "syntax-toggle" }, helpToggle),
    helpBox,
    h(
      "p",
      { class: "notice" },
      "Migration runs locally. Mirvek does not connect to GitHub, Azure DevOps, or Jenkins and does not import secret values."
    ),
    h("label", { for: "sourceFile" }, "Upload file"),
    fileInput,
    h("label", { for: "sourceDefinition" }, "Paste definition"),
    source.el,
    h("div", { class: "actions analyze-actions" }, analyzeButton),
    review
  );

  const createButton = h("button", { type: "button", class: "primary" }, "Create");
  const cancelButton = navButton("Cancel", projectHash(projectId, "/pipelines"));
  let creating = false;

  const updateCreateButton = () => {
    createButton.textContent = mode === "import" ? "Create pipeline" : "Create";
    const analysis = state.importAnalysis;
    const importReady = analysis && analysis.valid === true && !generatedEdited;
    createButton.disabled = creating || (mode === "import" && !importReady);
  };

  // Any change of the source, or leaving import mode, makes the last analysis meaningless.
  const forgetAnalysis = () => {
    state.importAnalysis = null;
    state.analysisCounter += 1;
    generatedEdited = false;
    generatedEditor = null;
    generatedMessage = null;
    review.replaceChildren();
    analyzeButton.textContent = "Analyze pipeline";
    updateAnalyzeButton();
    updateCreateButton();
  };
  const updateAnalyzeButton = () => {
    analyzeButton.disabled = source.value.trim() === "" || analyzeButton.textContent === "Analyzing…";
  };

  source.textarea.addEventListener("input", () => {
    source.highlightLine(0);
    forgetAnalysis();
  });
  fileInput.addEventListener("change", async () => {
    const file = fileInput.files && fileInput.files[0];
    if (!file) return;
    try {
      const text = await file.text();
      if (!isCurrent(generation)) return;
      source.value = text;
      source.highlightLine(0);
      forgetAnalysis();
    } catch (err) {
      if (isCurrent(generation)) toast(`Could not read file: ${errorMessage(err, "unknown error")}`, true);
    }
  });

  const scrollSourceTo = (line) => {
    const textarea = source.textarea;
    textarea.scrollTop = Math.max(0, paddingTopOf(textarea) + (line - 1 - 3) * lineHeightOf(textarea));
    source.highlightLine(line);
    source.el.scrollIntoView({ block: "nearest" });
  };

  const showGeneratedMessage = () => {
    if (!generatedMessage) return;
    const analysis = state.importAnalysis;
    if (generatedEdited) {
      generatedMessage.className = "generated-message warning-text";
      generatedMessage.textContent = "Edited YAML must be analyzed and validated again before creation.";
    } else if (analysis && analysis.valid === true) {
      generatedMessage.className = "generated-message success-text";
      generatedMessage.textContent = "Native YAML is valid.";
    } else {
      generatedMessage.className = "generated-message error-text";
      generatedMessage.textContent = "Generated YAML is invalid; resolve errors before creation.";
    }
  };

  const renderReview = (result) => {
    const group = (title, mark, kind, items) => {
      const list = items || [];
      return h(
        "section",
        { class: `analysis-group ${kind}` },
        h("h4", {}, h("span", { class: "mark", "aria-hidden": "true" }, mark), " ", title, " ", h("span", { class: "count" }, String(list.length))),
        list.length
          ? h(
              "ul",
              {},
              list.map((item) => {
                const line = Number(item.sourceLine) || 0;
                const where = [sourceSystemLabel(result.sourceSystem), item.sourcePath || "pipeline"];
                if (line > 0) where.push(`line ${line}`);
                const li = h(
                  "li",
                  { class: "analysis-item" + (line > 0 ? " has-line" : ""), tabindex: line > 0 ? "0" : undefined },
                  h("span", { class: "mark", "aria-hidden": "true" }, mark),
                  h(
                    "div",
                    { class: "analysis-body" },
                    h("div", { class: "analysis-feature" }, item.feature || title),
                    h("div", { class: "analysis-where muted" }, where.join(" · ")),
                    item.message ? h("div", { class: "analysis-message" }, item.message) : null,
                    item.suggestedAction ? h("div", { class: "analysis-suggestion" }, h("strong", {}, "Suggested action:"), " ", item.suggestedAction) : null
                  )
                );
                if (line > 0) {
                  li.addEventListener("click", () => scrollSourceTo(line));
                  li.addEventListener("keydown", (event) => {
                    if (event.key === "Enter" || event.key === " ") {
                      event.preventDefault();
                      scrollSourceTo(line);
                    }
                  });
                }
                return li;
              })
            )
          : null
      );
    };
    generatedEditor = codeEditor({ value: result.yaml || "", ariaLabel: "Generated Mirvek pipeline" });
    generatedEditor.textarea.id = "generatedYaml";
    generatedEditor.textarea.addEventListener("input", () => {
      generatedEdited = true;
      showGeneratedMessage();
      updateCreateButton();
    });
    generatedMessage = h("p", { role: "status" });
    showGeneratedMessage();
    review.replaceChildren(
      h("h3", {}, "Migration analysis"),
      h(
        "div",
        { class: "analysis-groups" },
        group("Converted", "✓", "converted", result.converted),
        group("Requires review", "⚠", "review", result.warnings),
        group("Unsupported", "✕", "unsupported", result.unsupported),
        group("Errors", "✕", "errors", result.errors)
      ),
      h("h3", {}, h("label", { for: "generatedYaml", class: "inline-label" }, "Generated Mirvek pipeline")),
      generatedEditor.el,
      generatedMessage
    );
  };

  analyzeButton.addEventListener("click", async () => {
    if (source.value.trim() === "") return;
    const request = ++state.analysisCounter;
    analyzeButton.textContent = "Analyzing…";
    updateAnalyzeButton();
    try {
      const result = await api("POST", "/api/migrations/analyze", { sourceSystem: systemSelect.value, content: source.value });
      if (request !== state.analysisCounter || !isCurrent(generation)) return;
      state.importAnalysis = result || null;
      generatedEdited = false;
      if (result) renderReview(result);
    } catch (err) {
      if (request !== state.analysisCounter || !isCurrent(generation)) return;
      toast(errorMessage(err), true);
    } finally {
      if (request === state.analysisCounter && isCurrent(generation)) {
        analyzeButton.textContent = "Analyze pipeline";
        updateAnalyzeButton();
        updateCreateButton();
      }
    }
  });

  methods.addEventListener("change", (event) => {
    if (!(event.target instanceof HTMLInputElement) || event.target.name !== "creationMethod") return;
    const next = event.target.value;
    if (mode === "import" && next !== "import") forgetAnalysis();
    mode = next;
    templateSection.hidden = mode !== "template";
    importSection.hidden = mode !== "import";
    updateCreateButton();
  });

  const submit = async () => {
    const body = { name: nameInput.value };
    if (mode === "template") body.template = templateSelect.value;
    if (mode === "import") body.yaml = generatedEditor ? generatedEditor.value : (state.importAnalysis && state.importAnalysis.yaml) || "";
    const created = await api("POST", `${projectPath(projectId)}/pipelines`, body);
    if (!isCurrent(generation)) return;
    const id = (created && (created.id || created.ID)) || "";
    location.hash = pipelineHash(projectId, id, "/editor");
    if (mode === "blank") toast("Blank pipeline created. Add stages, jobs, and steps before running it.");
  };

  createButton.addEventListener("click", async () => {
    if (nameInput.value.trim() === "") return toast("Pipeline name is required.", true);
    const analysis = state.importAnalysis;
    if (mode === "import" && !analysis) return toast("Analyze the pipeline before creating it.", true);
    const unsupported = mode === "import" ? (analysis.unsupported || []).length : 0;
    if (unsupported > 0) {
      showConfirm({
        title: "Create pipeline with unsupported items?",
        body: `This migration has ${unsupported} unsupported items. The generated pipeline may require manual changes before it can run.`,
        confirmLabel: "Create pipeline",
        progress: "Creating pipeline…",
        danger: false,
        action: submit,
      });
      return;
    }
    creating = true;
    updateCreateButton();
    try {
      await submit();
    } catch (err) {
      if (isCurrent(generation)) toast(errorMessage(err), true);
    } finally {
      creating = false;
      updateCreateButton();
    }
  });

  updateCreateButton();
  appEl().replaceChildren(
    breadcrumbs([["Projects", "#/projects"], [projectLabel, projectHash(projectId)], ["Pipelines", projectHash(projectId, "/pipelines")], ["Create pipeline"]]),
    h("div", { class: "page-header" }, h("h2", {}, "Create pipeline")),
    h(
      "div",
      { class: "card form-card create-pipeline" },
      h("label", { for: "pipelineName" }, "Pipeline name *"),
      nameInput,
      methods,
      templateSection,
      importSection
    ),
    h("div", { class: "actions form-footer" }, createButton, cancelButton)
  );
  nameInput.focus();
}

// ---- YAML editor ----

// Replaces a range of the text area as typing would (keeps the browser's undo history).
function replaceTextRange(textarea, text, start, end) {
  textarea.focus({ preventScroll: true });
  textarea.setSelectionRange(start, end);
  let done = false;
  try {
    done = document.execCommand("insertText", false, text);
  } catch (_) {
    done = false;
  }
  if (!done || textarea.value.slice(start, start + text.length) !== text) {
    textarea.setRangeText(text, start, end, "end");
    textarea.dispatchEvent(new Event("input", { bubbles: true }));
  }
}

// Tab / Shift+Tab indent and outdent by two spaces; Enter keeps the current line's indentation.
function attachIndentKeys(textarea) {
  textarea.addEventListener("keydown", (event) => {
    if (event.isComposing || event.altKey || event.ctrlKey || event.metaKey) return;
    const value = textarea.value;
    const start = textarea.selectionStart;
    const end = textarea.selectionEnd;
    const lineStart = value.lastIndexOf("\n", start - 1) + 1;
    if (event.key === "Enter") {
      event.preventDefault();
      const indent = /^ */.exec(value.slice(lineStart, start))[0];
      replaceTextRange(textarea, "\n" + indent, start, end);
      return;
    }
    if (event.key !== "Tab") return;
    event.preventDefault();
    const selected = value.slice(start, end);
    if (!event.shiftKey && !selected.includes("\n")) {
      replaceTextRange(textarea, "  ", start, end);
      return;
    }
    // A selection ending right after a line break does not take in the next line.
    const lastPos = end > start && value[end - 1] === "\n" ? end - 1 : end;
    let blockEnd = value.indexOf("\n", lastPos);
    if (blockEnd < 0) blockEnd = value.length;
    const lines = value.slice(lineStart, blockEnd).split("\n");
    const shift = lines.map((line) => (event.shiftKey ? -Math.min(2, /^ */.exec(line)[0].length) : 2));
    const changed = lines.map((line, i) => (shift[i] > 0 ? "  " + line : line.slice(-shift[i])));
    if (shift.every((s) => s === 0)) return;
    // Maps a position of the old text into the new one.
    const mapPos = (pos) => {
      let offset = lineStart;
      let delta = 0;
      for (let i = 0; i < lines.length; i++) {
        const lineEnd = offset + lines[i].length;
        if (pos <= lineEnd || i === lines.length - 1) {
          const column = pos - offset;
          const moved = shift[i] > 0 ? shift[i] : -Math.min(column, -shift[i]);
          return pos + delta + moved;
        }
        delta += shift[i];
        offset = lineEnd + 1;
      }
      return pos + delta;
    };
    const newStart = mapPos(start);
    const newEnd = mapPos(end);
    replaceTextRange(textarea, changed.join("\n"), lineStart, blockEnd);
    textarea.setSelectionRange(newStart, Math.max(newStart, newEnd));
  });
}

// The line an issue points at and its message without a leading "line N:" prefix.
function issueLine(issue) {
  const message = String((issue && issue.message) || "");
  let line = Number(issue && issue.line) || 0;
  if (line <= 0) {
    const found = /\bline\s+(\d+)/i.exec(message);
    if (found) line = Number(found[1]);
  }
  const text = line > 0 ? message.replace(/^\s*line\s+\d+\s*:\s*/i, "") : message;
  return { line, text };
}

function draftKey(projectId, pipelineId) {
  return `${projectId}\n${pipelineId}`;
}

// Leaving or reloading the page drops unsaved editor texts: the browser asks first.
window.addEventListener("beforeunload", (event) => {
  if (state.editorDrafts.size === 0) return;
  event.preventDefault();
  event.returnValue = "";
});

function viewEditor(generation) {
  const projectId = state.projectId;
  const pipelineId = state.pipelineId;
  loadingView();
  Promise.all([api("GET", `${pipelinePath(projectId, pipelineId)}/yaml`), projectName(projectId)]).then(
    ([data, name]) => isCurrent(generation) && renderEditor(generation, projectId, pipelineId, name, data || {}),
    (err) => isCurrent(generation) && showViewError(err)
  );
}

function renderEditor(generation, projectId, pipelineId, projectLabel, pipeline) {
  const pipelineName = pipeline.name || pipelineId;
  const key = draftKey(projectId, pipelineId);
  let savedText = pipeline.yaml || "";
  const draft = state.editorDrafts.get(key);
  const restored = draft !== undefined && draft !== savedText;
  if (!restored) state.editorDrafts.delete(key);
  const editor = codeEditor({ value: restored ? draft : savedText, ariaLabel: "Pipeline YAML" });
  editor.textarea.id = "pipelineYaml";
  editor.el.classList.add("pipeline-editor");
  state.editorDirty = restored;
  const message = h("div", { class: "validation-message", "aria-live": "polite" });
  if (restored) {
    message.className = "validation-message draft-note";
    message.append("Unsaved changes from earlier are shown. Save them, or ", h("button", {
      type: "button",
      class: "link-button",
      onclick: () => {
        editor.value = savedText;
        markSaved(savedText);
        message.replaceChildren();
        message.className = "validation-message";
      },
    }, "discard them"), ".");
  }
  let highlightTimer = null;
  // The editor is clean when it holds what was saved last.
  const markSaved = (text) => {
    savedText = text;
    if (editor.value === text) {
      state.editorDirty = false;
      state.editorDrafts.delete(key);
    }
  };

  editor.textarea.addEventListener("input", () => {
    state.editorDirty = editor.value !== savedText;
    if (state.editorDirty) state.editorDrafts.set(key, editor.value);
    else state.editorDrafts.delete(key);
    message.replaceChildren();
    message.className = "validation-message";
  });
  attachIndentKeys(editor.textarea);

  const jumpToLine = (requested) => {
    const textarea = editor.textarea;
    const lines = textarea.value.split("\n");
    const line = Math.min(Math.max(1, requested), lines.length);
    let pos = 0;
    for (let i = 0; i < line - 1; i++) pos += lines[i].length + 1;
    textarea.focus({ preventScroll: true });
    textarea.setSelectionRange(pos, pos);
    const lh = lineHeightOf(textarea);
    textarea.scrollTop = Math.max(0, paddingTopOf(textarea) + (line - 1) * lh + lh / 2 - textarea.clientHeight / 2);
    editor.refresh();
    editor.highlightLine(line);
    editor.el.classList.add("highlight");
    clearTimeout(highlightTimer);
    highlightTimer = setTimeout(() => {
      editor.highlightLine(0);
      editor.el.classList.remove("highlight");
    }, 1200);
  };

  const showValidation = (result) => {
    if (result && result.valid) {
      message.className = "validation-message success-text";
      message.replaceChildren("Validation succeeded.");
      return;
    }
    const errors = result && Array.isArray(result.errors) ? result.errors : [];
    const parts = [h("div", { class: "error-text validation-title" }, "Validation failed")];
    // Every error, in the order of the text, each a link to its line when the server knows it
    // (errors without a line last, as the server listed them).
    const placed = errors.map((issue) => ({ issue, ...issueLine(issue) }));
    const order = (p) => (p.line > 0 ? p.line : Number.MAX_SAFE_INTEGER);
    placed.sort((a, b) => order(a) - order(b));
    const items = placed.map(({ issue, line, text }) => {
      const where = issue.path ? `${issue.path}: ${text}` : text;
      return h(
        "li",
        {},
        line > 0
          ? h("button", { type: "button", class: "link-button error-link", onclick: () => jumpToLine(line) }, `Line ${line}: ${where}`)
          : h("span", { class: "error-text" }, where)
      );
    });
    if (items.length > 0) parts.push(h("ul", { class: "validation-errors" }, items));
    parts.push(h("details", { class: "technical-details" }, h("summary", {}, "Technical details"), h("pre", {}, JSON.stringify(result, null, 2))));
    message.className = "validation-message invalid";
    message.replaceChildren(...parts);
  };

  const validate = () => api("POST", `${pipelinePath(projectId, pipelineId)}/validate`, { yaml: editor.value });

  const validateButton = h("button", { type: "button" }, "Validate");
  const saveButton = h("button", { type: "button" }, "Save");
  const runButton = h("button", { type: "button", class: "primary" }, "Run pipeline");

  validateButton.addEventListener("click", async () => {
    validateButton.disabled = true;
    try {
      const result = await validate();
      if (!isCurrent(generation)) return;
      showValidation(result);
      if (result && result.valid) toast("Validation succeeded.");
      else toast("Validation failed.", true);
    } catch (err) {
      if (isCurrent(generation)) toast(errorMessage(err), true);
    } finally {
      validateButton.disabled = false;
    }
  });

  saveButton.addEventListener("click", async () => {
    saveButton.disabled = true;
    const text = editor.value;
    try {
      await api("POST", `${pipelinePath(projectId, pipelineId)}/yaml`, { yaml: text, force: true });
      if (!isCurrent(generation)) return;
      markSaved(text);
      toast("Pipeline saved.");
    } catch (err) {
      if (isCurrent(generation)) toast(errorMessage(err), true);
    } finally {
      saveButton.disabled = false;
    }
  });

  runButton.addEventListener("click", async () => {
    runButton.disabled = true;
    runButton.textContent = "Starting…";
    const restore = () => {
      runButton.disabled = false;
      runButton.textContent = "Run pipeline";
    };
    try {
      const text = editor.value;
      const result = await validate();
      if (!isCurrent(generation)) return;
      if (!result || !result.valid) {
        showValidation(result);
        // The first error of the list: the one nearest the top of the text.
        const lines = (result && Array.isArray(result.errors) ? result.errors : []).map((e) => issueLine(e).line).filter((n) => n > 0);
        if (lines.length > 0) jumpToLine(Math.min(...lines));
        toast("Pipeline cannot run because the YAML is invalid.", true);
        restore();
        return;
      }
      if (state.editorDirty) {
        await api("POST", `${pipelinePath(projectId, pipelineId)}/yaml`, { yaml: text, force: false });
        if (!isCurrent(generation)) return;
        markSaved(text);
      }
      // The form asks for what the saved definition declares.
      const saved = await api("GET", pipelinePath(projectId, pipelineId));
      if (!isCurrent(generation)) return;
      const values = await askRunParameters(saved && saved.parameters, {}, {
        submit: (params) => startRun(projectId, pipelineId, params),
      });
      if (!isCurrent(generation)) return;
      if (!values) return restore();
      location.hash = pipelineHash(projectId, pipelineId);
    } catch (err) {
      if (!isCurrent(generation)) return;
      toast(errorMessage(err, "Unable to start the pipeline. Check the server logs."), true);
      restore();
    }
  });

  appEl().replaceChildren(
    breadcrumbs([
      ["Projects", "#/projects"],
      [projectLabel, projectHash(projectId)],
      [pipelineName, pipelineHash(projectId, pipelineId)],
      ["Editor"],
    ]),
    pipelineTabs(projectId, pipelineId, "Editor"),
    h("div", { class: "page-header" }, h("h2", {}, "Editor"), h("div", { class: "actions" }, validateButton, saveButton, runButton)),
    message,
    editor.el
  );
  editor.refresh();
}

// ---------------------------------------------------------------------------------------------
// Run form: the parameters a run asks for
// ---------------------------------------------------------------------------------------------

// The parameter a server error is about ("unknown parameter \"x\"", "required parameter \"x\" was
// not provided", "parameter \"x\" value ... is not allowed"), or "".
function parameterOfError(message) {
  const found = /\bparameter "((?:[^"\\]|\\.)*)"/.exec(String(message || ""));
  return found ? found[1].replace(/\\(.)/g, "$1") : "";
}

let runFormSerial = 0;

// Asks for the values of a run's parameters (the pipeline reply's "parameters"). `presets` fills
// non-secret fields (a rerun's parameters); secret fields always start empty and their values live
// only in this form and the request body that `submit` sends. Resolves with {name: value} for the
// parameters given a value, or null when the user cancels. Without parameters it asks nothing.
// With `options.submit` (an async function of the values), the form stays open until it
// succeeds; an error it throws is shown beside the field it names, or above the buttons.
async function askRunParameters(parameters, presets, options = {}) {
  const list = (Array.isArray(parameters) ? parameters : []).filter((p) => p && p.name);
  const given = presets && typeof presets === "object" ? presets : {};
  if (list.length === 0) {
    if (options.submit) await options.submit({});
    return {};
  }
  const serial = ++runFormSerial;
  const fields = list.map((param, index) => {
    const id = `runParam${serial}_${index}`;
    const allowed = Array.isArray(param.allowed) ? param.allowed.map(String) : [];
    const preset = !param.secret && Object.prototype.hasOwnProperty.call(given, param.name) ? String(given[param.name]) : undefined;
    const initial = preset !== undefined ? preset : param.default !== undefined ? String(param.default) : "";
    let input;
    if (allowed.length > 0) {
      input = h("select", { id });
      if (!allowed.includes(initial) || !param.hasDefault) {
        input.append(h("option", { value: "" }, param.required && !param.hasDefault ? "Choose a value" : "(not set)"));
      }
      for (const value of allowed) input.append(h("option", { value }, value));
      input.value = allowed.includes(initial) ? initial : "";
    } else if (param.secret) {
      input = h("input", {
        type: "password",
        id,
        autocomplete: "off",
        spellcheck: "false",
        placeholder: param.hasDefault ? "Leave empty to use the pipeline's default" : "",
      });
    } else {
      input = h("input", { type: "text", id, autocomplete: "off", spellcheck: "false" });
      input.value = initial;
    }
    const error = h("div", { class: "field-error", id: `${id}_error`, role: "alert", hidden: true });
    input.setAttribute("aria-describedby", `${id}_error`);
    if (param.required) input.setAttribute("aria-required", "true");
    const notes = [];
    if (param.description) notes.push(h("div", { class: "field-help" }, param.description));
    if (param.secret) {
      notes.push(h("div", { class: "field-help" }, param.hasDefault ? "Secret. The pipeline has a default value." : "Secret. Not stored and never shown again."));
    } else if (param.hasDefault) {
      notes.push(h("div", { class: "field-help" }, "Default: ", h("code", {}, String(param.default ?? ""))));
    }
    const label = h(
      "label",
      { for: id },
      param.name,
      param.required ? h("span", { class: "required-mark", title: "Required" }, " *") : null,
      param.secret ? h("span", { class: "badge secret-badge" }, "secret") : null
    );
    return { param, input, error, allowed, el: h("div", { class: "run-param" }, label, ...notes, input, error) };
  });

  const titleId = `runFormTitle${serial}`;
  const formError = h("div", { class: "field-error form-error", role: "alert", hidden: true });
  const cancelButton = h("button", { type: "button" }, "Cancel");
  const runButton = h("button", { type: "submit", class: "primary" }, "Run");
  const form = h(
    "form",
    { class: "run-form", novalidate: true },
    h("p", { class: "muted" }, "This pipeline takes parameters. Fields marked * are required."),
    fields.map((f) => f.el),
    formError,
    h("div", { class: "dialog-actions" }, cancelButton, runButton)
  );

  return new Promise((resolve) => {
    let busy = false;
    const finish = (result) => {
      handle.close();
      // The typed secrets go with the form.
      for (const f of fields) if (f.param.secret) f.input.value = "";
      resolve(result);
    };
    const handle = openDialog([h("h2", { id: titleId }, "Run pipeline"), form], {
      labelledBy: titleId,
      onDismiss: () => !busy && finish(null),
    });
    const showError = (field, text) => {
      field.error.textContent = text;
      field.error.hidden = false;
      field.input.setAttribute("aria-invalid", "true");
    };
    const clearErrors = () => {
      for (const f of fields) {
        f.error.hidden = true;
        f.error.textContent = "";
        f.input.removeAttribute("aria-invalid");
      }
      formError.hidden = true;
      formError.textContent = "";
    };
    cancelButton.addEventListener("click", () => !busy && finish(null));
    form.addEventListener("submit", async (event) => {
      event.preventDefault();
      if (busy) return;
      clearErrors();
      const values = {};
      let firstBad = null;
      for (const f of fields) {
        const { param } = f;
        const value = f.input.value;
        // An empty field leaves the parameter to its default; only a non-secret field that had a
        // default and was cleared on purpose sends the empty value.
        const send = value !== "" || (!param.secret && f.allowed.length === 0 && param.hasDefault);
        if (send) values[param.name] = value;
        else if (param.required && !param.hasDefault) {
          showError(f, f.allowed.length > 0 ? "Choose a value." : "Enter a value.");
          firstBad = firstBad || f;
        }
      }
      if (firstBad) {
        firstBad.input.focus();
        return;
      }
      if (!options.submit) {
        finish(values);
        return;
      }
      busy = true;
      cancelButton.disabled = runButton.disabled = true;
      runButton.textContent = "Starting…";
      try {
        await options.submit(values);
        finish(values);
      } catch (err) {
        busy = false;
        cancelButton.disabled = runButton.disabled = false;
        runButton.textContent = "Run";
        if (handle.closed) return;
        const message = errorMessage(err, "Pipeline could not be started.");
        const field = fields.find((f) => f.param.name === parameterOfError(message));
        if (field) {
          showError(field, message);
          field.input.focus();
        } else {
          formError.textContent = message;
          formError.hidden = false;
        }
      }
    });
    (fields.find((f) => f.input.value === "") || fields[0]).input.focus();
  });
}

// Starts a run of the pipeline with these parameter values (the body "{}" without any) and
// remembers it as the pending run.
async function startRun(projectId, pipelineId, params) {
  const body = params && Object.keys(params).length > 0 ? { params } : "{}";
  const reply = await api("POST", `${pipelinePath(projectId, pipelineId)}/run`, body);
  state.pendingRun = { ...(reply || {}), projectId, pipelineId, shownAt: Date.now() };
  return reply;
}

// ---------------------------------------------------------------------------------------------
// Run titles, reruns and single jobs
// ---------------------------------------------------------------------------------------------

// A run is "#N", its number in the pipeline's history; runs recorded before numbers existed keep
// their build id as their title.
function runTitle(record, fallbackId) {
  const number = Number(record && record.run_number);
  return number > 0 ? `#${number}` : `Run #${(record && record.build_id) || fallbackId}`;
}

// The detail under a run's title: its build id, the build it reran, the commit it ran on and its
// parameters (the record holds secret values masked).
function runTitleDetails(record, projectId, pipelineId) {
  const parts = [h("span", { class: "run-build-id" }, "Build ", h("code", {}, record.build_id || ""))];
  if (record.rerun_of) {
    parts.push(
      h(
        "span",
        { class: "run-rerun-of" },
        record.rerun_failed_only ? "Failed jobs rerun of " : "Rerun of ",
        h("a", { href: runHash(projectId, pipelineId, record.rerun_of) }, record.rerun_of)
      )
    );
  }
  if (record.git_commit) {
    parts.push(
      h(
        "span",
        { class: "run-commit", title: record.git_commit },
        h("code", {}, String(record.git_commit).slice(0, 7)),
        record.git_subject ? ` ${record.git_subject}` : "",
        record.git_branch ? h("span", { class: "badge run-branch" }, record.git_branch) : null
      )
    );
  }
  const params = Object.entries(record.parameters || {});
  if (params.length > 0) {
    parts.push(h("span", { class: "run-params" }, ...params.map(([name, value]) => h("code", {}, `${name}=${value}`))));
  }
  return h("div", { class: "run-title-details muted" }, ...parts);
}

// Asks for the run's parameters (`presets` fills the non-secret ones; secret ones are always asked
// again) and starts it with POST `path` and the body `body(values)`; then shows the new run.
async function startAskedRun(generation, { projectId, pipelineId, pipeline, presets, path, body }) {
  let reply = null;
  const values = await askRunParameters(pipeline && pipeline.parameters, presets || {}, {
    submit: async (params) => {
      reply = await api("POST", path, body(params));
    },
  });
  if (values === null || !reply) return;
  state.pendingRun = { ...reply, projectId, pipelineId, shownAt: Date.now() };
  const id = reply.buildId || reply.buildID;
  if (isCurrent(generation) && id) location.hash = runHash(projectId, pipelineId, id);
}

// A button that runs `start` once at a time, toasting what went wrong.
function runActionButton(label, start, extra = {}) {
  const button = h("button", { type: "button", ...extra }, label);
  button.addEventListener("click", async () => {
    button.disabled = true;
    try {
      await start();
    } catch (err) {
      toast(errorMessage(err, "Pipeline could not be started."), true);
    }
    button.disabled = false;
  });
  return button;
}

// "Rerun" (same parameters, secret ones asked again) and, for a run that did not succeed, "Rerun
// failed jobs" (the jobs that succeeded are taken over from this run).
function rerunButtons(generation, record, pipeline, projectId, pipelineId) {
  const path = `${runPath(projectId, pipelineId, record.build_id)}/rerun`;
  const rerun = (failedOnly) => () =>
    startAskedRun(generation, {
      projectId,
      pipelineId,
      pipeline,
      presets: record.parameters,
      path,
      body: (parameters) => ({ failedOnly, parameters }),
    });
  const buttons = [runActionButton("Rerun", rerun(false), { class: "rerun-all" })];
  if (record.status === "failed" || record.status === "cancelled") {
    buttons.push(runActionButton("Rerun failed jobs", rerun(true), { class: "rerun-failed" }));
  }
  return buttons;
}

// Runs one job of the pipeline with the jobs it needs.
function runJob(generation, pipeline, projectId, pipelineId, jobName) {
  return startAskedRun(generation, {
    projectId,
    pipelineId,
    pipeline,
    presets: {},
    path: `${pipelinePath(projectId, pipelineId)}/run`,
    body: (params) => ({ params, jobs: [jobName] }),
  });
}

function runJobButton(generation, pipeline, projectId, pipelineId) {
  const button = h("button", { type: "button", class: "run-job" }, "Run job…");
  button.addEventListener("click", () => openRunJobDialog(generation, pipeline, projectId, pipelineId));
  return button;
}

// The pipeline page's "Run job…": a dialog listing the pipeline's jobs, each with a Run button.
function openRunJobDialog(generation, pipeline, projectId, pipelineId) {
  const jobs = (pipeline && Array.isArray(pipeline.jobs) && pipeline.jobs) || [];
  const titleId = "runJobTitle";
  let handle = null;
  const rows = jobs.map((job) => {
    const button = h("button", { type: "button", class: "primary" }, "Run");
    button.addEventListener("click", () => {
      handle.close();
      runJob(generation, pipeline, projectId, pipelineId, job.name).catch((err) =>
        toast(errorMessage(err, "Pipeline could not be started."), true)
      );
    });
    const needs = (job.needs || []).length ? `needs ${job.needs.join(", ")}` : "";
    return h("tr", { dataset: { job: job.name } }, h("td", {}, job.name), h("td", { class: "muted" }, job.stage), h("td", { class: "muted" }, needs), h("td", {}, button));
  });
  const close = h("button", { type: "button" }, "Close");
  handle = openDialog(
    [
      h("h2", { id: titleId }, "Run job"),
      h("p", { class: "muted" }, "Runs the job with the jobs it needs."),
      jobs.length
        ? h("table", { class: "table run-job-table" }, h("tbody", {}, rows))
        : h("p", { class: "muted" }, "This pipeline has no jobs."),
      h("div", { class: "dialog-actions" }, close),
    ],
    { labelledBy: titleId }
  );
  close.addEventListener("click", () => handle.close());
}

// ---------------------------------------------------------------------------------------------
// Runs, run details and snapshots
// ---------------------------------------------------------------------------------------------

function runPath(projectId, pipelineId, buildId) {
  return `${pipelinePath(projectId, pipelineId)}/runs/${enc(buildId)}`;
}

function runHash(projectId, pipelineId, buildId, node = "") {
  return pipelineHash(projectId, pipelineId, `/runs/${enc(buildId)}${node ? `?node=${enc(node)}` : ""}`);
}

function sameId(a, b) {
  return String(a || "").toLowerCase() === String(b || "").toLowerCase();
}

function pipelineCrumbs(projectId, pipelineId, pipelineName, ...rest) {
  return breadcrumbs([
    ["Projects", "#/projects"],
    [projectId, `#/projects/${enc(projectId)}`],
    [pipelineName || pipelineId, pipelineHash(projectId, pipelineId)],
    ...rest,
  ]);
}

// --- Pipeline runs --------------------------------------------------------------------------

// The pending run belongs to this pipeline and is not listed yet: it goes first in the table.
function pendingRunRow(runs) {
  const pending = state.pendingRun;
  if (!pending) return null;
  const id = pending.buildId || pending.buildID;
  if (!id || !sameId(pending.pipelineId, state.pipelineId)) return null;
  if (pending.projectId && !sameId(pending.projectId, state.projectId)) return null;
  if (runs.some((run) => run.build_id === id)) return null;
  return { build_id: id, run_number: pending.runNumber, status: pending.status || "queued", pending: true };
}

function runsTable(runs) {
  const pending = state.pendingRun;
  const pendingId = pending && (pending.buildId || pending.buildID);
  const rows = runs.map((run) => {
    const cells = [
      h(
        "td",
        {},
        h("a", { href: runHash(state.projectId, state.pipelineId, run.build_id) }, runTitle(run)),
        run.run_number > 0 ? h("div", { class: "muted run-id-detail" }, run.build_id) : null
      ),
      h("td", {}, statusBadge(run.status)),
      h("td", {}, run.pending ? new Date().toLocaleString() : formatDate(run.started_at)),
      h("td", {}, run.pending ? "0s" : formatDuration(run)),
      h("td", {}, "manual"),
    ];
    const tr = h("tr", { dataset: { build: run.build_id } }, cells);
    // The run just started here flashes for two seconds, carried on across redraws.
    if (pendingId && run.build_id === pendingId) {
      if (!pending.shownAt) pending.shownAt = Date.now();
      const elapsed = Date.now() - pending.shownAt;
      if (elapsed < 2000) {
        tr.classList.add("flash");
        for (const td of tr.children) td.style.animationDelay = `-${elapsed}ms`;
      }
    }
    return tr;
  });
  return h(
    "table",
    { class: "table runs-table" },
    h("thead", {}, h("tr", {}, ["Run", "Status", "Started", "Duration", "Trigger"].map((c) => h("th", {}, c)))),
    h("tbody", {}, rows)
  );
}

async function viewPipelineRuns(generation) {
  const { projectId, pipelineId } = state;
  appEl().replaceChildren(h("p", { class: "muted" }, "Loading runs…"));
  let pipeline;
  let list;
  try {
    [pipeline, list] = await Promise.all([
      api("GET", pipelinePath(projectId, pipelineId)),
      api("GET", `${pipelinePath(projectId, pipelineId)}/runs`),
    ]);
  } catch (err) {
    if (isCurrent(generation)) showViewError(err);
    return;
  }
  if (!isCurrent(generation)) return;
  const name = (pipeline && pipeline.name) || pipelineId;

  const runButton = h("button", { type: "button", class: "primary" }, "Run pipeline");
  runButton.addEventListener("click", async () => {
    runButton.disabled = true;
    runButton.textContent = "Starting…";
    try {
      const values = await askRunParameters(pipeline && pipeline.parameters, {}, {
        submit: (params) => startRun(projectId, pipelineId, params),
      });
      if (values && isCurrent(generation)) return route();
    } catch (err) {
      toast(errorMessage(err, "Pipeline could not be started."), true);
    }
    runButton.disabled = false;
    runButton.textContent = "Run pipeline";
  });
  const tableHolder = h("div", { class: "runs-holder" });
  appEl().replaceChildren(
    pipelineCrumbs(projectId, pipelineId, name),
    h(
      "div",
      { class: "page-header" },
      h("h2", {}, name),
      h(
        "div",
        { class: "actions" },
        h("a", { class: "button", href: pipelineHash(projectId, pipelineId, "/editor") }, "Editor"),
        runJobButton(generation, pipeline, projectId, pipelineId),
        runButton,
        pipeline && pipeline.folder ? null : h("button", { type: "button", class: "danger", dataset: { deletePipeline: pipelineId, name, projectId } }, "Delete")
      )
    ),
    pipelineTabs(projectId, pipelineId, "Runs"),
    tableHolder
  );

  const draw = (runs) => {
    const pending = pendingRunRow(runs);
    const all = pending ? [pending, ...runs] : runs;
    tableHolder.replaceChildren(
      all.length === 0 ? h("div", { class: "card muted" }, "No runs yet. Use Run pipeline to start one.") : runsTable(all)
    );
    return all.some((run) => isActiveStatus(run.status));
  };

  // One request at a time: the next poll is scheduled only after the previous reply was drawn.
  const poll = async () => {
    state.runPollTimer = null;
    let reply;
    try {
      reply = await api("GET", `${pipelinePath(projectId, pipelineId)}/runs`);
    } catch (err) {
      if (isCurrent(generation)) toast(errorMessage(err), true);
      return;
    }
    if (!isCurrent(generation)) return;
    if (draw((reply && reply.runs) || []) || watchShell) state.runPollTimer = setTimeout(poll, 1000);
  };
  // A folder's pipeline is also run by `vrk run` in a shell: its list keeps looking for new runs
  // while it is open, not only while one of its own is active.
  const watchShell = Boolean(pipeline && pipeline.folder);
  if (draw((list && list.runs) || []) || watchShell) state.runPollTimer = setTimeout(poll, 1000);
}

// --- Run details: the tree ------------------------------------------------------------------

// Flattens the record's stages, jobs and steps into tree nodes (document order).
function buildTree(record) {
  const nodes = [];
  const byId = new Map();
  const add = (raw, kind, parent, fallbackId) => {
    const node = {
      id: String(raw.id || fallbackId),
      kind,
      name: raw.name || "",
      status: raw.status || "",
      parentId: raw.parentId || (parent ? parent.id : ""),
      parent,
      children: [],
      raw,
    };
    if (byId.has(node.id)) return null;
    nodes.push(node);
    byId.set(node.id, node);
    if (parent) parent.children.push(node);
    return node;
  };
  const kindOf = (raw, position) => {
    const type = raw.type;
    if (type === "stage" || type === "job" || type === "step") return type;
    if (type) return position;
    if (Array.isArray(raw.jobs)) return "stage";
    if (Array.isArray(raw.steps)) return "job";
    return "step";
  };
  (record.stages || []).forEach((stage, s) => {
    const stageId = `stage-${String(s).padStart(3, "0")}`;
    const stageNode = add(stage, kindOf(stage, "stage"), null, stageId);
    if (!stageNode) return;
    (stage.jobs || []).forEach((job, j) => {
      const jobNode = add(job, kindOf(job, "job"), stageNode, `${stageNode.id}-job-${String(j).padStart(3, "0")}`);
      if (!jobNode) return;
      (job.steps || []).forEach((step, k) => {
        add(step, kindOf(step, "step"), jobNode, `${jobNode.id}-step-${String(k).padStart(3, "0")}`);
      });
    });
  });
  return { nodes, byId };
}

function defaultNode(record, nodes) {
  const steps = nodes.filter((n) => n.kind === "step");
  const first = (list, status) => list.find((n) => n.status === status);
  if (record.status === "failed") return first(steps, "failed") || first(nodes, "failed") || steps[0] || nodes[0];
  if (isActiveStatus(record.status)) {
    return first(steps, "running") || first(nodes, "running") || first(nodes, "queued") || steps[0] || nodes[0];
  }
  return steps[0] || nodes[0];
}

function nodeDuration(node) {
  const raw = node.raw;
  return formatDuration({ status: raw.status, started_at: raw.started_at || raw.startedAt, duration: raw.duration });
}

function capitalised(kind) {
  return kind.charAt(0).toUpperCase() + kind.slice(1);
}

// --- Run details: the log viewer ------------------------------------------------------------

// Rows per block (blocks off screen skip layout and paint), the most rows painted in one task,
// and the time one task may spend painting before it yields to the page.
const LOG_BLOCK = 500;
const LOG_SLICE = 5000;
const LOG_SLICE_MS = 40;

// Splits text into lines; `partial` tells whether the last line has no line end yet.
function splitLog(text) {
  if (text === "") return { lines: [], partial: false };
  const lines = text.split("\n");
  const partial = lines[lines.length - 1] !== "";
  if (!partial) lines.pop();
  return { lines, partial };
}

function escapeRegExp(text) {
  return text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
}

// A dark viewer of numbered text rows with search. Rows are built as text nodes, painted in
// slices so a long log never blocks the page, and search only touches rows whose highlights
// change.
function createLogViewer({ onCounter }) {
  const el = h("div", { class: "viewer log-viewer", tabindex: "0", "aria-label": "Log" });
  const v = {
    el,
    lines: [],
    partial: false,
    rows: [], // painted row elements, by line index
    blocks: [],
    painted: 0,
    paintTimer: null,
    query: "",
    matches: [], // {line, start, end}
    matchRows: new Map(), // line -> indexes into matches
    active: -1,
    pendingScroll: false,
  };

  const nearBottom = () => el.scrollHeight - el.scrollTop - el.clientHeight <= 60;

  function rowText(i) {
    const line = v.lines[i];
    const idx = v.matchRows.get(i);
    if (!idx) return [document.createTextNode(line)];
    const parts = [];
    let at = 0;
    for (const m of idx) {
      const match = v.matches[m];
      if (match.start > at) parts.push(document.createTextNode(line.slice(at, match.start)));
      parts.push(h("mark", { class: m === v.active ? "active" : undefined, dataset: { match: String(m) } }, line.slice(match.start, match.end)));
      at = match.end;
    }
    if (at < line.length) parts.push(document.createTextNode(line.slice(at)));
    return parts;
  }

  function makeRow(i) {
    const tx = h("span", { class: "tx" });
    tx.append(...rowText(i));
    return h("div", { class: "row" }, h("span", { class: "ln" }, String(i + 1)), tx);
  }

  function refreshRow(i) {
    const row = v.rows[i];
    if (row) row.lastChild.replaceChildren(...rowText(i));
  }

  // Rows live in blocks of up to LOG_BLOCK rows (see .log-viewer .rows in the style sheet).
  function paintRange(from, to) {
    const frag = document.createDocumentFragment();
    let block = v.blocks[v.blocks.length - 1];
    let blockFrag = null;
    for (let i = from; i < to; i++) {
      if (!block || block.childElementCount + (blockFrag ? blockFrag.childElementCount : 0) >= LOG_BLOCK) {
        if (blockFrag) block.append(blockFrag);
        block = h("div", { class: "rows" });
        v.blocks.push(block);
        frag.append(block);
        blockFrag = document.createDocumentFragment();
      } else if (!blockFrag) {
        blockFrag = document.createDocumentFragment();
      }
      const row = makeRow(i);
      v.rows[i] = row;
      blockFrag.append(row);
    }
    if (blockFrag) block.append(blockFrag);
    el.append(frag);
    v.painted = to;
  }

  function paintMore(stick) {
    v.paintTimer = null;
    // A view the user has left paints nothing more.
    if (!el.isConnected && v.painted > 0) return;
    const started = performance.now();
    const limit = Math.min(v.lines.length, v.painted + LOG_SLICE);
    while (v.painted < limit && performance.now() - started < LOG_SLICE_MS) {
      paintRange(v.painted, Math.min(limit, v.painted + LOG_BLOCK));
    }
    if (stick) el.scrollTop = el.scrollHeight;
    if (v.painted < v.lines.length) {
      v.paintTimer = setTimeout(() => paintMore(stick && nearBottom()), 0);
    } else if (v.pendingScroll) {
      v.pendingScroll = false;
      scrollToActive();
    }
  }

  function stopPainting() {
    clearTimeout(v.paintTimer);
    v.paintTimer = null;
  }

  function counterText() {
    if (!v.query) return "";
    return `${v.matches.length ? v.active + 1 : 0} of ${v.matches.length}`;
  }

  function findIn(from, to) {
    const found = [];
    if (!v.query) return found;
    const re = new RegExp(escapeRegExp(v.query), "gi");
    for (let i = from; i < to; i++) {
      const line = v.lines[i];
      if (line.length < v.query.length) continue;
      re.lastIndex = 0;
      let m;
      while ((m = re.exec(line)) !== null) {
        found.push({ line: i, start: m.index, end: m.index + m[0].length });
        if (m[0].length === 0) re.lastIndex += 1;
      }
    }
    return found;
  }

  function indexMatches(list, offset) {
    list.forEach((m, k) => {
      const at = v.matchRows.get(m.line);
      if (at) at.push(offset + k);
      else v.matchRows.set(m.line, [offset + k]);
    });
  }

  function scrollToActive() {
    if (v.active < 0) return;
    const line = v.matches[v.active].line;
    const row = v.rows[line];
    if (!row) {
      v.pendingScroll = true;
      return;
    }
    const box = row.getBoundingClientRect();
    const top = box.top - el.getBoundingClientRect().top + el.scrollTop;
    el.scrollTop = top - el.clientHeight / 2 + box.height / 2;
  }

  function setActive(index, scroll = true) {
    const old = v.active;
    v.active = index;
    const mark = (m, on) => {
      const row = v.rows[v.matches[m].line];
      const node = row && row.querySelector(`mark[data-match="${m}"]`);
      if (node) node.classList.toggle("active", on);
    };
    if (old >= 0 && old < v.matches.length) mark(old, false);
    if (index >= 0) mark(index, true);
    onCounter(counterText());
    if (scroll) scrollToActive();
  }

  const api_ = {
    el,
    get text() {
      return v.lines.join("\n") + (v.lines.length && !v.partial ? "\n" : "");
    },
    get lineCount() {
      return v.lines.length;
    },
    get painting() {
      return v.paintTimer !== null;
    },
    // A single message in place of the log (loading, errors).
    message(text) {
      stopPainting();
      v.lines = [];
      v.partial = false;
      v.rows = [];
      v.blocks = [];
      v.painted = 0;
      v.matches = [];
      v.matchRows = new Map();
      v.active = -1;
      el.replaceChildren(h("div", { class: "viewer-message" }, text));
      onCounter(counterText());
    },
    // Replaces the whole text.
    replace(text) {
      const stick = nearBottom();
      const keep = el.scrollTop;
      stopPainting();
      const { lines, partial } = splitLog(text);
      v.lines = lines;
      v.partial = partial;
      v.rows = [];
      v.blocks = [];
      v.painted = 0;
      el.replaceChildren();
      const found = findIn(0, lines.length);
      v.matches = found;
      v.matchRows = new Map();
      indexMatches(found, 0);
      v.active = found.length ? Math.min(Math.max(v.active, 0), found.length - 1) : -1;
      onCounter(counterText());
      paintMore(stick);
      if (!stick) el.scrollTop = keep;
    },
    // Adds text that follows what is shown; only new rows are built.
    append(text) {
      if (text === "") return;
      const stick = nearBottom();
      const { lines, partial } = splitLog(text);
      let from = v.lines.length;
      if (v.partial && lines.length) {
        // The last shown line had no line end yet: the first new piece continues it.
        const last = v.lines.length - 1;
        v.lines[last] += lines.shift();
        from = last;
        // Its matches are found again below.
        const old = v.matchRows.get(last);
        if (old) {
          const keepUntil = old[0];
          v.matches.length = keepUntil;
          v.matchRows.delete(last);
          if (v.active >= keepUntil) v.active = keepUntil - 1;
        }
      }
      const partialNow = lines.length ? partial : v.partial && partial;
      v.lines.push(...lines);
      v.partial = partialNow;
      const found = findIn(from, v.lines.length);
      indexMatches(found, v.matches.length);
      v.matches.push(...found);
      if (v.active < 0 && v.matches.length) v.active = 0;
      if (from < v.painted) {
        refreshRow(from);
        from += 1;
      }
      if (v.paintTimer === null && v.painted < v.lines.length) {
        if (v.lines.length - v.painted <= LOG_SLICE) {
          paintRange(v.painted, v.lines.length);
          if (stick) el.scrollTop = el.scrollHeight;
        } else {
          paintMore(stick);
        }
      }
      onCounter(counterText());
    },
    search(query) {
      const oldRows = new Set(v.matchRows.keys());
      v.query = query;
      const found = findIn(0, v.lines.length);
      v.matches = found;
      v.matchRows = new Map();
      indexMatches(found, 0);
      v.active = found.length ? 0 : -1;
      // Only rows that had or have matches are rebuilt.
      for (const line of v.matchRows.keys()) oldRows.add(line);
      for (const line of oldRows) refreshRow(line);
      onCounter(counterText());
      scrollToActive();
    },
    step(delta) {
      if (!v.matches.length) return;
      const n = v.matches.length;
      setActive((((v.active + delta) % n) + n) % n);
    },
    get matchCount() {
      return v.matches.length;
    },
    get query() {
      return v.query;
    },
    stop: stopPainting,
  };
  return api_;
}

// --- Run details ----------------------------------------------------------------------------

function closeCancelDialog() {
  if (state.cancelDialog) {
    state.cancelDialog.close();
    state.cancelDialog = null;
  }
  state.cancelDialogOpen = false;
}

async function viewRunDetails(generation, requestedNode) {
  const { projectId, pipelineId, buildId } = state;
  const base = runPath(projectId, pipelineId, buildId);
  document.body.classList.add("run-page");
  appEl().replaceChildren(h("p", { class: "muted" }, "Loading run…"));
  // A selection and expansion carried over only belong to the same run.
  const runKey = `${projectId}/${pipelineId}/${buildId}`;
  if (state.selectedRunKey !== runKey) {
    state.selectedRunKey = runKey;
    state.selectedNode = "";
    state.expandedNodes = new Set();
  }
  let record;
  let pipeline;
  try {
    [record, pipeline] = await Promise.all([
      api("GET", base),
      api("GET", pipelinePath(projectId, pipelineId)).catch(() => null),
    ]);
  } catch (err) {
    if (isCurrent(generation)) showViewError(err);
    return;
  }
  if (!isCurrent(generation)) return;
  const pipelineName = (pipeline && pipeline.name) || pipelineId;
  state.currentBuild = record;

  const header = h("div", { class: "page-header run-header" });
  const treeEl = h("div", { class: "tree", role: "tree" });
  const logTitle = h("h3", { class: "log-title" });
  const jobMenu = h("div", { class: "actions job-menu" });
  const logNote = h("div", { class: "log-note" });
  const counter = h("span", { class: "search-counter muted", "aria-live": "polite" });
  const viewer = createLogViewer({ onCounter: (text) => (counter.textContent = text) });
  const searchInput = h("input", { type: "search", placeholder: "Search logs", "aria-label": "Search logs" });
  const prevButton = h("button", { type: "button" }, "Previous");
  const nextButton = h("button", { type: "button" }, "Next");
  const copyButton = h("button", { type: "button" }, "Copy");
  let tree = buildTree(record);
  let cancelButton = null;
  let logNodeId = "";
  let logOffset = 0;
  let showingLog = false;

  const clearSearch = () => {
    searchInput.value = "";
    viewer.search("");
  };
  searchInput.addEventListener("input", () => viewer.search(searchInput.value));
  searchInput.addEventListener("keydown", (event) => {
    if (event.key === "Enter") {
      event.preventDefault();
      viewer.step(event.shiftKey ? -1 : 1);
    } else if (event.key === "Escape") {
      event.preventDefault();
      clearSearch();
    }
  });
  prevButton.addEventListener("click", () => viewer.step(-1));
  nextButton.addEventListener("click", () => viewer.step(1));
  copyButton.addEventListener("click", async () => {
    const text = viewer.text;
    try {
      if (!navigator.clipboard || !navigator.clipboard.writeText) throw new Error("no clipboard");
      await navigator.clipboard.writeText(text);
      toast("Log copied.");
    } catch (_) {
      toast("Copy is unavailable.", true);
    }
  });

  const selected = () => tree.byId.get(state.selectedNode);

  function chooseNode(initial) {
    if (state.selectedNode && tree.byId.has(state.selectedNode)) return;
    const fromHash = initial && requestedNode && tree.byId.get(requestedNode);
    const node = fromHash || defaultNode(record, tree.nodes);
    state.selectedNode = node ? node.id : "";
    if (node) {
      for (let p = node.parent; p; p = p.parent) state.expandedNodes.add(p.id);
      if (node.kind !== "step") state.expandedNodes.add(node.id);
    }
  }

  function drawHeader() {
    const active = isActiveStatus(record.status);
    const actions = h("div", { class: "actions" });
    const artifactsButton = h("button", { type: "button" }, "Artifacts");
    artifactsButton.addEventListener("click", () => showArtifacts(base));
    actions.append(artifactsButton);
    if (active) {
      const busy = state.cancelRequested || state.cancelInFlight;
      cancelButton = h("button", { type: "button", class: "danger", disabled: busy }, busy ? "Cancelling..." : "Cancel");
      cancelButton.addEventListener("click", () => openCancelDialog());
      actions.append(cancelButton);
    } else {
      cancelButton = null;
      actions.append(...rerunButtons(generation, record, pipeline, projectId, pipelineId));
      const deleteButton = h("button", { type: "button", class: "danger" }, "Delete");
      deleteButton.addEventListener("click", () => confirmDeleteRun());
      actions.append(deleteButton);
    }
    header.replaceChildren(
      h(
        "div",
        {},
        h("h2", {}, runTitle(record, buildId), " ", statusBadge(record.status)),
        runTitleDetails(record, projectId, pipelineId),
        h(
          "div",
          { class: "run-meta muted" },
          h("span", {}, "Started ", formatDate(record.started_at)),
          h("span", {}, "Duration ", formatDuration(record))
        )
      ),
      actions
    );
  }

  function drawTree() {
    const rows = [];
    const visit = (node, depth) => {
      const isStep = node.kind === "step";
      const open = !isStep && state.expandedNodes.has(node.id);
      const chevron = h(
        "button",
        { type: "button", class: "chevron", "aria-label": open ? "Collapse" : "Expand", tabindex: "-1", disabled: isStep },
        isStep ? "•" : open ? "▼" : "▶"
      );
      chevron.addEventListener("click", (event) => {
        event.stopPropagation();
        if (open) state.expandedNodes.delete(node.id);
        else state.expandedNodes.add(node.id);
        drawTree();
      });
      const row = h(
        "div",
        {
          class: `tree-row${node.id === state.selectedNode ? " selected" : ""}`,
          role: "treeitem",
          tabindex: "0",
          "aria-selected": node.id === state.selectedNode ? "true" : "false",
          "aria-expanded": isStep ? undefined : open ? "true" : "false",
          dataset: { node: node.id, kind: node.kind },
        },
        chevron,
        statusBadge(node.status),
        h("span", { class: "tree-name" }, node.name),
        h("span", { class: "tree-duration muted" }, nodeDuration(node))
      );
      // Set through the style object: the page's policy refuses style attributes.
      row.style.paddingLeft = `${8 + depth * 18}px`;
      const pick = () => selectNode(node.id);
      row.addEventListener("click", pick);
      row.addEventListener("keydown", (event) => {
        if (event.key === "Enter" || event.key === " ") {
          event.preventDefault();
          pick();
        }
      });
      rows.push(row);
      if (open) for (const child of node.children) visit(child, depth + 1);
    };
    for (const node of tree.nodes) if (!node.parent) visit(node, 0);
    treeEl.replaceChildren(...(rows.length ? rows : [h("p", { class: "muted" }, "This run has no stages.")]));
  }

  function drawLogHeading() {
    const node = selected();
    if (!node) {
      logTitle.textContent = "Log";
      jobMenu.replaceChildren();
      logNote.replaceChildren();
      return;
    }
    logTitle.textContent = `${capitalised(node.kind)} log · ${node.name}`;
    jobMenu.replaceChildren(...jobActions(node));
    const raw = node.raw;
    const notes = [];
    if (node.status === "skipped") notes.push(`Skipped: ${raw.skippedReason || raw.skipReason || "dependency failed."}`);
    if (raw.error) notes.push(`Error: ${raw.error}`);
    logNote.replaceChildren(...notes.map((text) => h("div", { class: text.startsWith("Error") ? "error-text" : "muted" }, text)));
  }

  // The job menu of the selected job (or of the selected step's job): run it with its needs.
  function jobActions(node) {
    const job = node.kind === "job" ? node : node.kind === "step" ? node.parent : null;
    if (!job || !job.raw || !job.raw.name) return [];
    const button = runActionButton("Run this job", () => runJob(generation, pipeline, projectId, pipelineId, job.raw.name), {
      class: "run-this-job",
      title: `Run ${job.raw.name} with the jobs it needs`,
    });
    return [button];
  }

  function emptyText(node) {
    const what = `This ${node.kind}`;
    if (node.status === "queued") return `${what} has not started yet.`;
    if (node.status === "running") return `${what} is running but has not produced log output yet.`;
    if (node.status === "skipped") {
      return `${what} was skipped.\n\nReason: ${node.raw.skippedReason || node.raw.skipReason || "dependency failed."}`;
    }
    return `${what} completed without producing log output.`;
  }

  // Loads the selected node's log. A new node starts from the beginning; a poll of the same step
  // asks only for what was written since the last reply and appends it.
  async function loadLog() {
    const node = selected();
    if (state.logAbort) state.logAbort.abort();
    state.logAbort = null;
    if (!node) {
      viewer.message("This run has no log to show.");
      return;
    }
    const fresh = node.id !== logNodeId;
    if (fresh) {
      logNodeId = node.id;
      logOffset = 0;
      showingLog = false;
      clearSearch();
      viewer.message(`Loading ${node.kind} log…`);
    }
    // Stage and job logs are summaries rewritten in place: they are always read whole.
    const incremental = node.kind === "step" && !fresh && showingLog;
    const sent = incremental ? logOffset : 0;
    const request = ++state.logRequestCounter;
    const controller = new AbortController();
    state.logAbort = controller;
    let reply;
    try {
      reply = await api("GET", `${base}/logs?nodeId=${enc(node.id)}&offset=${sent}`, undefined, { signal: controller.signal });
    } catch (err) {
      if (err && err.name === "AbortError") return;
      if (!isCurrent(generation) || request !== state.logRequestCounter || state.selectedNode !== node.id) return;
      state.logAbort = null;
      logNodeId = "";
      const message = errorMessage(err);
      viewer.message(message.includes("unavailable") ? message : `Unable to load logs for the selected ${node.kind}.`);
      return;
    }
    if (!isCurrent(generation) || request !== state.logRequestCounter || state.selectedNode !== node.id) return;
    state.logAbort = null;
    if (!reply || reply.nodeId !== node.id || reply.scope !== "node" || (reply.fallbackUsed && record.nodeLogsVersion === 1)) {
      console.error("Broken node log reply", { requested: node.id, reply: reply && { nodeId: reply.nodeId, scope: reply.scope, fallbackUsed: reply.fallbackUsed } });
      logNodeId = "";
      viewer.message("Unable to load the selected execution log.");
      return;
    }
    let content = typeof reply.content === "string" ? reply.content : "";
    const hasNext = typeof reply.nextOffset === "number";
    if (hasNext && incremental && reply.offset === sent) {
      logOffset = reply.nextOffset;
      viewer.append(content);
      return;
    }
    logOffset = hasNext ? reply.nextOffset : 0;
    // A whole text that only continues the one shown (a step still writing) is appended.
    if (!hasNext && incremental) {
      const shown = viewer.text;
      if (content.length >= shown.length && content.startsWith(shown)) {
        viewer.append(content.slice(shown.length));
        return;
      }
    }
    if (reply.fallbackUsed && !content.startsWith("Exact stage, job, and step logs")) {
      content = `Exact stage, job, and step logs were not recorded for this older run.\nShowing the available run log.\n\n${content}`;
    }
    if (content === "") {
      // A placeholder is not the log: the next poll reads the log from its start.
      showingLog = false;
      viewer.replace(emptyText(node));
      return;
    }
    showingLog = true;
    viewer.replace(content);
  }

  function selectNode(id) {
    if (!tree.byId.has(id)) return;
    const changed = id !== state.selectedNode;
    state.selectedNode = id;
    const node = tree.byId.get(id);
    if (node.kind !== "step") state.expandedNodes.add(id);
    history.replaceState(null, "", runHash(projectId, pipelineId, buildId, id));
    drawTree();
    drawLogHeading();
    if (changed) loadLog();
  }

  function openCancelDialog() {
    if (state.cancelDialogOpen || state.cancelRequested || state.cancelInFlight) return;
    const titleId = "cancelRunTitle";
    const keep = h("button", { type: "button" }, "Continue running");
    const confirm = h("button", { type: "button", class: "danger" }, "Cancel run");
    const returnFocus = () => {
      const button = appEl().querySelector(".run-header button.danger");
      if (button && !button.disabled) button.focus();
    };
    const dismiss = () => {
      closeCancelDialog();
      returnFocus();
    };
    const dialogBuild = buildId;
    state.cancelDialogOpen = true;
    state.cancelDialog = openDialog(
      [
        h("h2", { id: titleId }, "Cancel run?"),
        h("p", {}, "Are you sure you want to cancel this run?"),
        h("p", { class: "muted" }, "The active step and its child processes will be stopped."),
        h("div", { class: "dialog-actions" }, keep, confirm),
      ],
      { onDismiss: dismiss, labelledBy: titleId }
    );
    keep.addEventListener("click", dismiss);
    confirm.addEventListener("click", () => confirmCancel(dialogBuild));
    keep.focus();
  }

  async function confirmCancel(dialogBuild) {
    closeCancelDialog();
    if (!isCurrent(generation) || state.buildId !== dialogBuild) return;
    if (state.cancelInFlight || state.cancelRequested) return;
    state.cancelInFlight = true;
    drawHeader();
    try {
      await api("POST", `${base}/cancel`, "{}");
      if (!isCurrent(generation)) return;
      state.cancelRequested = true;
    } catch (err) {
      if (!isCurrent(generation)) return;
      toast(errorMessage(err, "Unable to cancel this run."), true);
    } finally {
      if (isCurrent(generation)) {
        state.cancelInFlight = false;
        drawHeader();
      }
    }
  }

  function confirmDeleteRun() {
    const id = record.build_id || buildId;
    showConfirm({
      title: `Delete run #${id}?`,
      body: "This will permanently delete build metadata, execution log, artifacts, and snapshot.",
      confirmLabel: "Delete run",
      progress: "Deleting run…",
      action: async () => {
        await api("DELETE", base);
        if (isCurrent(generation)) location.hash = pipelineHash(projectId, pipelineId);
        toast("Run deleted.");
      },
    });
  }

  // While the run is active the record is read again every second; each poll waits for the
  // record and the selected node's log before the next one is scheduled.
  // A poll that fails is tried again every second while the run counts as active; the first
  // failure of a streak is told, so a server that went away does not leave a silently frozen page.
  let pollFailing = false;
  async function poll() {
    state.detailsPollTimer = null;
    const started = performance.now();
    let next;
    try {
      next = await api("GET", base);
    } catch (err) {
      if (!isCurrent(generation)) return;
      if (!pollFailing) toast(errorMessage(err), true);
      pollFailing = true;
      if (isActiveStatus(record.status)) state.detailsPollTimer = setTimeout(poll, 1000);
      return;
    }
    if (!isCurrent(generation)) return;
    pollFailing = false;
    if (!next || (next.build_id && next.build_id !== record.build_id)) {
      state.detailsPollTimer = setTimeout(poll, 1000);
      return;
    }
    record = next;
    state.currentBuild = record;
    tree = buildTree(record);
    chooseNode(false);
    if (!isActiveStatus(record.status)) {
      state.cancelRequested = false;
      state.cancelInFlight = false;
      closeCancelDialog();
    }
    drawHeader();
    drawTree();
    drawLogHeading();
    await loadLog();
    if (!isCurrent(generation)) return;
    performance.measure("run-details-poll", { start: started, end: performance.now() });
    if (isActiveStatus(record.status)) state.detailsPollTimer = setTimeout(poll, 1000);
  }

  chooseNode(true);
  drawHeader();
  drawTree();
  drawLogHeading();
  const expandAll = h("button", { type: "button" }, "Expand all");
  const collapseAll = h("button", { type: "button" }, "Collapse all");
  expandAll.addEventListener("click", () => {
    for (const node of tree.nodes) if (node.kind !== "step") state.expandedNodes.add(node.id);
    drawTree();
  });
  collapseAll.addEventListener("click", () => {
    state.expandedNodes.clear();
    drawTree();
  });
  appEl().replaceChildren(
    pipelineCrumbs(projectId, pipelineId, pipelineName, [runTitle(record, buildId)]),
    header,
    h(
      "div",
      { class: "run-grid" },
      h("section", { class: "card tree-card" }, h("div", { class: "actions tree-actions" }, expandAll, collapseAll), treeEl),
      h(
        "section",
        { class: "log-panel" },
        h("div", { class: "log-heading" }, logTitle, jobMenu),
        logNote,
        h("div", { class: "actions log-search" }, searchInput, counter, prevButton, nextButton, copyButton),
        viewer.el
      )
    )
  );
  await loadLog();
  if (isCurrent(generation) && isActiveStatus(record.status)) state.detailsPollTimer = setTimeout(poll, 1000);
}

// The download address of one artifact of a run: it is named by the record's own names.
function artifactDownloadPath(base, a) {
  const q = new URLSearchParams({ stage: a.stage || "", job: a.job || "", step: a.step || "", path: a.original_path || "" });
  return `${base}/artifacts/download?${q}`;
}

function showArtifacts(base) {
  const body = h("div", {}, h("p", { class: "muted" }, "Loading artifacts…"));
  const close = h("button", { type: "button" }, "Close");
  const actions = h("div", { class: "dialog-actions" }, close);
  const handle = openDialog([h("h2", { id: "artifactsTitle" }, "Artifacts"), body, actions], { labelledBy: "artifactsTitle" });
  close.addEventListener("click", () => handle.close());
  close.focus();
  api("GET", `${base}/artifacts`).then(
    (reply) => {
      if (handle.closed) return;
      const list = (reply && reply.artifacts) || [];
      if (list.length === 0) {
        body.replaceChildren(h("p", { class: "muted" }, "No artifacts were produced by this run."));
        return;
      }
      // Each name downloads its artifact; a folder comes as a .tar.gz, and the server streams both.
      actions.prepend(h("a", { class: "button primary", href: `${base}/artifacts/archive`, download: "" }, "Download all"));
      const rows = list.map((a) => {
        const name = a.file_name || a.name || "";
        const where = a.original_path && a.original_path !== name ? a.original_path : "";
        return h(
          "tr",
          {},
          h(
            "td",
            { class: "artifact-name" },
            h("a", { class: "mono", href: artifactDownloadPath(base, a), download: "", "aria-label": `Download ${where || name} from job ${a.job || ""}` }, name),
            where ? h("div", { class: "muted mono artifact-path" }, where) : null
          ),
          h("td", { dataset: { label: "Stage" } }, a.stage || ""),
          h("td", { dataset: { label: "Job" } }, a.job || ""),
          h("td", { dataset: { label: "Step" } }, a.step || ""),
          h("td", { class: "nowrap", dataset: { label: "Size" } }, formatSize(a.size))
        );
      });
      body.replaceChildren(
        h(
          "div",
          { class: "table-scroll" },
          h(
            "table",
            { class: "table artifacts-table" },
            h("thead", {}, h("tr", {}, ["Name", "Stage", "Job", "Step", "Size"].map((c) => h("th", {}, c)))),
            h("tbody", {}, rows)
          )
        )
      );
    },
    () => {
      if (!handle.closed) body.replaceChildren(h("p", { class: "error-text" }, "Unable to load artifacts for this run."));
    }
  );
}

// --- Snapshots ------------------------------------------------------------------------------

function snapshotsPath(projectId, pipelineId) {
  return `${pipelinePath(projectId, pipelineId)}/snapshots`;
}

function compareButton(projectId, pipelineId, eligibleCount) {
  const enabled = Number(eligibleCount) >= 2;
  const button = h("button", { type: "button", class: "primary", disabled: !enabled }, "Compare latest two builds");
  button.addEventListener("click", () => {
    location.hash = pipelineHash(projectId, pipelineId, "/snapshots/compare");
  });
  return h(
    "div",
    { class: "compare-action" },
    button,
    enabled ? null : h("div", { class: "muted note" }, "At least two build snapshots are required for comparison.")
  );
}

function runStatusCell(status) {
  return status ? statusBadge(status) : h("span", { class: "muted" }, "Not available");
}

function confirmDeleteSnapshot(projectId, pipelineId, snapshotId, after) {
  showConfirm({
    title: "Delete snapshot?",
    body: "The snapshot will be deleted. The build will be kept.",
    confirmLabel: "Delete",
    progress: "Deleting snapshot…",
    action: async () => {
      await api("DELETE", `${snapshotsPath(projectId, pipelineId)}/${enc(snapshotId)}`);
      after();
    },
  });
}

async function viewSnapshotList(generation) {
  const { projectId, pipelineId } = state;
  appEl().replaceChildren(h("p", { class: "muted" }, "Loading build snapshots…"));
  let list;
  let pipeline;
  try {
    [list, pipeline] = await Promise.all([
      api("GET", snapshotsPath(projectId, pipelineId)),
      api("GET", pipelinePath(projectId, pipelineId)).catch(() => null),
    ]);
  } catch (err) {
    if (isCurrent(generation)) showViewError(err);
    return;
  }
  if (!isCurrent(generation)) return;
  const name = (pipeline && pipeline.name) || pipelineId;
  const snapshots = (list && list.snapshots) || [];
  let content;
  if (snapshots.length === 0) {
    content = h(
      "div",
      { class: "card" },
      h("p", { class: "empty-title" }, "No build snapshots yet."),
      h("p", { class: "muted" }, "Run this pipeline to create its first snapshot.")
    );
  } else {
    content = h(
      "table",
      { class: "table snapshots-table" },
      h(
        "thead",
        {},
        h(
          "tr",
          {},
          ["Build", "Run status", "Snapshot status", "Created", "Files", "Tracked size", "Stored content size", ""].map((c) =>
            h("th", {}, c)
          )
        )
      ),
      h(
        "tbody",
        {},
        snapshots.map((s) => {
          const del = h("button", { type: "button", class: "danger" }, "Delete");
          del.addEventListener("click", () =>
            confirmDeleteSnapshot(projectId, pipelineId, s.snapshot_id, () => {
              if (isCurrent(generation)) route();
            })
          );
          return h(
            "tr",
            { dataset: { snapshot: s.snapshot_id } },
            h("td", {}, s.build_id ? h("a", { href: runHash(projectId, pipelineId, s.build_id) }, s.build_id) : "-"),
            h("td", {}, runStatusCell(s.run_status)),
            h("td", {}, s.snapshot_status || "ready"),
            h("td", {}, formatDate(s.created_at)),
            h("td", {}, String(s.total_file_count ?? 0)),
            h("td", {}, formatSize(s.total_size)),
            h("td", {}, formatSize(s.stored_content_size)),
            h(
              "td",
              { class: "actions" },
              h("a", { class: "button", href: pipelineHash(projectId, pipelineId, `/snapshots/${enc(s.snapshot_id)}`) }, "View"),
              del
            )
          );
        })
      )
    );
  }
  appEl().replaceChildren(
    pipelineCrumbs(projectId, pipelineId, name, ["Snapshots"]),
    h("div", { class: "page-header" }, h("h2", {}, "Build snapshots"), compareButton(projectId, pipelineId, list && list.eligibleCount)),
    pipelineTabs(projectId, pipelineId, "Snapshots"),
    content
  );
}

async function viewSnapshotDetails(generation, snapshotId) {
  const { projectId, pipelineId } = state;
  appEl().replaceChildren(h("p", { class: "muted" }, "Loading snapshot…"));
  let reply;
  let list;
  try {
    [reply, list] = await Promise.all([
      api("GET", `${snapshotsPath(projectId, pipelineId)}/${enc(snapshotId)}`),
      api("GET", snapshotsPath(projectId, pipelineId)).catch(() => null),
    ]);
  } catch (err) {
    if (isCurrent(generation)) showViewError(err);
    return;
  }
  if (!isCurrent(generation)) return;
  const snap = (reply && reply.snapshot) || {};
  const run = reply && reply.run;
  const buildId = snap.build_id || "";
  const runStatus = h("span", { class: "run-status" }, runStatusCell(run ? run.status : snap.run_status));
  const viewRun = h("button", { type: "button", disabled: !run }, "View run");
  viewRun.addEventListener("click", () => {
    location.hash = runHash(projectId, pipelineId, run.buildId || buildId);
  });
  const del = h("button", { type: "button", class: "danger" }, "Delete snapshot");
  del.addEventListener("click", () =>
    confirmDeleteSnapshot(projectId, pipelineId, snap.snapshot_id || snapshotId, () => {
      if (isCurrent(generation)) location.hash = pipelineHash(projectId, pipelineId, "/snapshots");
    })
  );
  const field = (label, value) => h("div", { class: "field" }, h("div", { class: "metric-label" }, label), h("div", {}, value));
  const files = [...(snap.files || [])].sort((a, b) => (a.path < b.path ? -1 : a.path > b.path ? 1 : 0));
  appEl().replaceChildren(
    pipelineCrumbs(projectId, pipelineId, pipelineId, ["Snapshots", pipelineHash(projectId, pipelineId, "/snapshots")], [buildId || snapshotId]),
    h(
      "div",
      { class: "page-header" },
      h("h2", {}, `Build snapshot for Run #${buildId}`),
      h("div", { class: "actions" }, compareButton(projectId, pipelineId, list && list.eligibleCount), viewRun, del)
    ),
    h(
      "div",
      { class: "card snapshot-card" },
      h(
        "div",
        { class: "fields" },
        field("Created", formatDate(snap.created_at)),
        field("Run status", runStatus),
        field("Snapshot status", snap.snapshot_status || "ready"),
        field("Files tracked", String(snap.total_file_count ?? files.length)),
        field("Tracked size", formatSize(snap.total_size)),
        field("Stored text content", formatSize(snap.stored_content_size))
      ),
      run ? null : h("p", { class: "muted" }, "The linked run metadata could not be found.")
    ),
    h(
      "table",
      { class: "table manifest-table" },
      h("thead", {}, h("tr", {}, ["Relative path", "Kind", "Size", "Content stored", "Hash"].map((c) => h("th", {}, c)))),
      h(
        "tbody",
        {},
        files.map((f) =>
          h(
            "tr",
            {},
            h("td", { class: "mono" }, f.path),
            h("td", {}, f.kind || "unknown"),
            h("td", {}, formatSize(f.size)),
            h("td", {}, f.contentStored ? "Yes" : "No"),
            h("td", { class: "mono hash" }, f.sha256 || "")
          )
        )
      )
    )
  );
  if (!run || !isActiveStatus(run.status)) return;
  const poll = async () => {
    state.detailsPollTimer = null;
    let status;
    try {
      status = await api("GET", `${runPath(projectId, pipelineId, run.buildId || buildId)}/status`);
    } catch (_) {
      if (isCurrent(generation)) runStatus.replaceChildren(runStatusCell(""));
      return;
    }
    if (!isCurrent(generation)) return;
    runStatus.replaceChildren(runStatusCell(status && status.status));
    if (status && isActiveStatus(status.status)) state.detailsPollTimer = setTimeout(poll, 1000);
  };
  state.detailsPollTimer = setTimeout(poll, 1000);
}

function plural(count, word) {
  return `${count} ${word}${count === 1 ? "" : "s"}`;
}

function fileDiffView(diff) {
  const rows = [];
  for (const hunk of diff.hunks || []) {
    for (const line of hunk.lines || []) {
      const sign = line.type === "add" ? "+ " : line.type === "delete" ? "- " : "  ";
      rows.push(
        h(
          "div",
          { class: `row${line.type === "add" ? " add" : line.type === "delete" ? " del" : ""}` },
          h("span", { class: "ln" }, line.oldLine == null ? "" : String(line.oldLine)),
          h("span", { class: "ln" }, line.newLine == null ? "" : String(line.newLine)),
          h("span", { class: "tx" }, sign + (line.content ?? ""))
        )
      );
    }
  }
  return h(
    "div",
    { class: "file-diff" },
    h(
      "div",
      { class: "diff-stats" },
      h("span", { class: "additions" }, `+${plural(Number(diff.additions) || 0, "addition")}`),
      "  ",
      h("span", { class: "deletions" }, `-${plural(Number(diff.deletions) || 0, "deletion")}`)
    ),
    h("div", { class: "viewer diff-viewer" }, rows)
  );
}

async function viewSnapshotCompare(generation) {
  const { projectId, pipelineId } = state;
  appEl().replaceChildren(h("p", { class: "muted" }, "Loading comparison…"));
  let cmp;
  try {
    cmp = await api("GET", `${snapshotsPath(projectId, pipelineId)}/compare/latest`);
  } catch (err) {
    if (isCurrent(generation)) showViewError(err);
    return;
  }
  if (!isCurrent(generation)) return;
  const summary = cmp.summary || {};
  const older = cmp.olderSnapshot || {};
  const newer = cmp.newerSnapshot || {};
  const filesOf = (snap) => new Map((snap.files || []).map((f) => [f.path, f]));
  const olderFiles = filesOf(older);
  const newerFiles = filesOf(newer);
  const counts = [
    ["Added", Number(summary.added_count) || 0],
    ["Changed", Number(summary.modified_count) || 0],
    ["Deleted", Number(summary.deleted_count) || 0],
  ];
  const side = (label, snap, run) =>
    h(
      "div",
      { class: "field" },
      h("div", { class: "metric-label" }, label),
      h("div", {}, formatDate(snap.created_at), " ", run ? statusBadge(run.status) : h("span", { class: "muted" }, "Not available"))
    );

  const changedItem = (path) => {
    const a = olderFiles.get(path) || {};
    const b = newerFiles.get(path) || {};
    const item = h("li", { class: "changed-file" }, h("span", { class: "mono" }, path));
    if (a.kind === "binary" || b.kind === "binary") {
      item.append(
        h(
          "div",
          { class: "muted" },
          h("div", {}, "Binary file changed"),
          h("div", {}, `${formatSize(a.size)} → ${formatSize(b.size)}`),
          h("div", { class: "mono" }, `${a.sha256 || "-"} → ${b.sha256 || "-"}`)
        )
      );
    } else if (!a.contentStored || !b.contentStored) {
      item.append(
        h(
          "div",
          { class: "muted" },
          h("div", {}, "Large text file changed"),
          h("div", {}, "Exact line diff is unavailable because historical content was not stored.")
        )
      );
    } else {
      const button = h("button", { type: "button" }, "View changes");
      const holder = h("div", { class: "diff-holder" });
      button.addEventListener("click", async () => {
        button.disabled = true;
        holder.replaceChildren(h("p", { class: "muted" }, "Loading changes…"));
        try {
          const q = `comparisonId=${enc(cmp.comparisonId)}&path=${enc(path)}`;
          const diff = await api("GET", `${snapshotsPath(projectId, pipelineId)}/compare/latest/files/diff?${q}`);
          if (!isCurrent(generation)) return;
          holder.replaceChildren(fileDiffView(diff || {}));
        } catch (_) {
          if (!isCurrent(generation)) return;
          holder.replaceChildren(h("p", { class: "error-text" }, "Historical file content is unavailable."));
          button.disabled = false;
        }
      });
      item.append(" ", button, holder);
    }
    return item;
  };

  const sections = [];
  const groups = [
    ["Added", summary.added_files, (p) => h("li", {}, h("span", { class: "mono" }, p))],
    ["Changed", summary.modified_files, changedItem],
    ["Deleted", summary.deleted_files, (p) => h("li", {}, h("span", { class: "mono" }, p))],
  ];
  for (const [title, paths, item] of groups) {
    if (!paths || paths.length === 0) continue;
    sections.push(h("section", { class: "card diff-group" }, h("h3", {}, title), h("ul", { class: "file-list" }, paths.map(item))));
  }
  const nonZero = counts.filter(([, n]) => n > 0);
  appEl().replaceChildren(
    pipelineCrumbs(projectId, pipelineId, pipelineId, ["Snapshots", pipelineHash(projectId, pipelineId, "/snapshots")], ["Comparison"]),
    h("div", { class: "page-header" }, h("h2", {}, `Comparing build #${cmp.fromBuildId} to build #${cmp.toBuildId}`)),
    h("div", { class: "card compare-sides" }, h("div", { class: "fields" }, side("Older snapshot", older, cmp.olderRun), side("Newer snapshot", newer, cmp.newerRun))),
    nonZero.length
      ? h(
          "div",
          { class: "metrics" },
          nonZero.map(([label, n]) =>
            h("div", { class: "card metric" }, h("div", { class: "metric-label" }, label), h("div", { class: "metric-value" }, String(n)))
          )
        )
      : h("div", { class: "card" }, "No file changes detected between these builds."),
    ...sections
  );
}

// ---------------------------------------------------------------------------------------------
// Start
// ---------------------------------------------------------------------------------------------

document.getElementById("navProjects").addEventListener("click", () => {
  location.hash = "#/projects";
});
window.addEventListener("hashchange", route);
route();
