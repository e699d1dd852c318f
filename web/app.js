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
          h("div", { class: "project-counts" }, `${project.pipelineCount || 0} pipelines · `, `${project.runCount || 0} runs`),
          h(
            "div",
            { class: "actions project-card-actions" },
            h("a", { href, class: "open-label" }, "Open"),
            h("button", { type: "button", class: "danger", dataset: { deleteProject: project.id, name: project.name || "" } }, "Delete")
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
        h("div", { class: "page-header" }, h("h2", {}, "Projects"), navButton("Create project", "#/projects/create", true)),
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
            h(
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
          h("div", {}, h("h2", {}, name), project.description ? h("p", { class: "muted project-description" }, project.description) : null),
          h(
            "div",
            { class: "actions" },
            h("button", { type: "button", onclick: () => openEditProject(generation, project) }, "Edit project"),
            h("button", { type: "button", class: "danger", dataset: { deleteProject: projectId, name: project.name || "" } }, "Delete project"),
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

function confirmDeletePipeline(projectId, pipelineId, name) {
  const shown = name || pipelineId;
  showConfirm({
    title: `Delete pipeline "${shown}"?`,
    body: "This will permanently delete the pipeline definition, runs, logs, artifacts, snapshots, and pipeline-specific cache.",
    confirmLabel: "Delete pipeline",
    progress: "Deleting pipeline…",
    action: async () => {
      await api("DELETE", pipelinePath(projectId, pipelineId));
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
    converted: "jobs, needs, run, shell, working-directory, literal env",
    review: "GitHub expressions, setup/login actions, $GITHUB_ENV and $GITHUB_OUTPUT",
    unsupported: "matrix, environments, reusable workflows, arbitrary third-party actions",
  },
  {
    value: "azure-devops",
    label: "Azure DevOps",
    converted: "stages, jobs, dependsOn, script/bash/pwsh, supported inline tasks, literal variables",
    review: "service connections, variable groups, authentication and setup tasks",
    unsupported: "templates, approvals, triggers, arbitrary tasks",
  },
  {
    value: "jenkins",
    label: "Jenkins",
    converted: "Declarative stages and literal sh/bat/powershell steps",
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
  const editor = codeEditor({ value: pipeline.yaml || "", ariaLabel: "Pipeline YAML" });
  editor.textarea.id = "pipelineYaml";
  editor.el.classList.add("pipeline-editor");
  state.editorDirty = false;
  const message = h("div", { class: "validation-message", "aria-live": "polite" });
  let highlightTimer = null;

  editor.textarea.addEventListener("input", () => {
    state.editorDirty = true;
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
    const first = result && Array.isArray(result.errors) ? result.errors[0] : null;
    const parts = [h("div", { class: "error-text validation-title" }, "Validation failed")];
    if (first) {
      const { line, text } = issueLine(first);
      if (line > 0) {
        parts.push(h("button", { type: "button", class: "link-button error-link", onclick: () => jumpToLine(line) }, `Line ${line}: ${text}`));
      } else {
        parts.push(h("div", { class: "error-text" }, first.path ? `${first.path}: ${text}` : text));
      }
    }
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
      if (editor.value === text) state.editorDirty = false;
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
        const first = result && Array.isArray(result.errors) ? result.errors[0] : null;
        const { line } = issueLine(first);
        if (line > 0) jumpToLine(line);
        toast("Pipeline cannot run because the YAML is invalid.", true);
        restore();
        return;
      }
      if (state.editorDirty) {
        await api("POST", `${pipelinePath(projectId, pipelineId)}/yaml`, { yaml: text, force: false });
        if (!isCurrent(generation)) return;
        if (editor.value === text) state.editorDirty = false;
      }
      const run = await api("POST", `${pipelinePath(projectId, pipelineId)}/run`, "{}");
      state.pendingRun = run || null;
      if (!isCurrent(generation)) return;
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
