// The page of one run: its tree of stages, jobs and steps, logs and artifacts.

import { appEl, isCurrent, state } from "./state.js";
import { capitalised, errorMessage, formatDate, formatSize, h, isActiveStatus, openDialog, setElapsed, showConfirm, showViewError, statusBadge, tickElapsed, toast } from "./dom.js";
import { api, enc, pipelineHash, pipelinePath, runHash, runPath } from "./api.js";
import { pipelineCrumbs } from "./pipelines.js";
import { rerunButtons, runActionButton, runJob, runTitle, runTitleDetails } from "./run-form.js";
import { createLogViewer } from "./log-viewer.js";
import { createRunGraph } from "./run-graph.js";
import { buildTree, createRunTree, defaultNode } from "./run-tree.js";

// --- Run details ----------------------------------------------------------------------------

// Bytes of a step's log asked for first (a few thousand lines): enough for the first screen,
// small enough to show at once however long the log is.
const FIRST_PIECE = 128 * 1024;

export function closeCancelDialog() {
  if (state.cancelDialog) {
    state.cancelDialog.close();
    state.cancelDialog = null;
  }
  state.cancelDialogOpen = false;
}

export async function viewRunDetails(generation, requestedNode) {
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
  const logTitle = h("h3", { class: "log-title" });
  const jobMenu = h("div", { class: "actions job-menu" });
  const logNote = h("div", { class: "log-note" });
  const counter = h("span", { class: "search-counter muted", "aria-live": "polite" });
  // Each line number links to its line: the node and line ride in the page address's query,
  // which the router keeps, and opening such an address shows and marks the line.
  const lineHash = (n) => `${runHash(projectId, pipelineId, buildId, logNodeId)}&line=${n}`;
  const viewer = createLogViewer({
    onCounter: (text) => (counter.textContent = text),
    lineHref: lineHash,
    onLine: (n) => history.replaceState(null, "", lineHash(n)),
  });
  let lineAsked = Number(new URLSearchParams(location.hash.split("?")[1] || "").get("line")) || 0;
  const searchInput = h("input", { type: "search", placeholder: "Search logs", "aria-label": "Search logs" });
  const prevButton = h("button", { type: "button" }, "Previous");
  const nextButton = h("button", { type: "button" }, "Next");
  const copyButton = h("button", { type: "button" }, "Copy");
  const timesButton = h("button", { type: "button", class: "time-toggle", "aria-pressed": "false" }, "Timestamps");
  const rawLink = h("a", { class: "button", download: "" }, "Raw log");
  let tree = buildTree(record);
  const treeView = createRunTree({ onSelect: (id) => selectNode(id) });
  const drawTree = () => treeView.draw(tree);
  const graph = createRunGraph({
    onOpen: (id) => {
      treeView.focusOn(id);
      selectNode(id);
    },
  });
  let cancelButton = null;
  let logNodeId = "";
  let logOffset = 0;
  let showingLog = false;
  // Where a freshly selected node's log opens, until its text is first shown.
  let pendingOpen = null;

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
  // Line times are asked for once someone wants them (they make the reply twice as long); the
  // shown log is then read again whole, with them.
  let withTimes = false;
  timesButton.addEventListener("click", () => {
    const on = timesButton.getAttribute("aria-pressed") !== "true";
    timesButton.setAttribute("aria-pressed", String(on));
    viewer.setTimes(on);
    if (on && !withTimes) {
      withTimes = true;
      if (showingLog) {
        showingLog = false;
        loadLog();
      }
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

  function runElapsed() {
    const el = h("span", { class: "run-duration" });
    setElapsed(el, record);
    return el;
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
    // Every poll draws the header again: a keyboard user's focus goes to the new control of the
    // same label, or to the first action when that control is gone (the run ended).
    const focused = header.contains(document.activeElement) ? document.activeElement.textContent : null;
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
          h("span", {}, "Duration ", runElapsed())
        )
      ),
      actions
    );
    if (focused !== null) {
      const controls = [...header.querySelectorAll("button, a[href]")];
      const again = controls.find((c) => c.textContent === focused && !c.disabled) || actions.querySelector("button:not(:disabled)");
      if (again) again.focus();
    }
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
      // The address's line, for the node it names; else a failed node at its first error line,
      // a running one following its end, a finished one at its top.
      const asked = node.id === requestedNode ? lineAsked : 0;
      lineAsked = 0;
      pendingOpen = asked ? { line: asked } : node.status === "failed" ? "error" : isActiveStatus(node.status) ? "tail" : "top";
      rawLink.href = `${base}/logs?nodeId=${enc(node.id)}&download=1`;
    }
    // Stage and job logs are summaries rewritten in place: they are always read whole.
    const incremental = node.kind === "step" && !fresh && showingLog;
    const sent = incremental ? logOffset : 0;
    // A step's log read from its start comes in two replies: a first piece that fills the screen
    // at once, then the rest.
    const limit = node.kind === "step" && !incremental ? `&limit=${FIRST_PIECE}` : "";
    const request = ++state.logRequestCounter;
    const controller = new AbortController();
    state.logAbort = controller;
    let reply;
    try {
      reply = await api("GET", `${base}/logs?nodeId=${enc(node.id)}&offset=${sent}${limit}&ansi=1${withTimes ? "&times=1" : ""}`, undefined, { signal: controller.signal });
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
      viewer.append(content, { times: reply.times });
      if (reply.more) return loadLog();
      // The whole log is in: a first error line or a line asked for can be found now.
      if (pendingOpen) viewer.place(pendingOpen);
      pendingOpen = null;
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
      viewer.replace(emptyText(node), { open: pendingOpen === "tail" ? "tail" : "top" });
      return;
    }
    showingLog = true;
    if (reply.more && hasNext) {
      // Until the rest has come, a log that opens at its first error shows its top.
      viewer.replace(content, { times: reply.times, open: pendingOpen === "error" ? "top" : pendingOpen });
      if (pendingOpen === "top" || pendingOpen === "tail") pendingOpen = null;
      return loadLog();
    }
    viewer.replace(content, { times: reply.times, open: pendingOpen });
    pendingOpen = null;
  }

  function selectNode(id) {
    if (!tree.byId.has(id)) return;
    const changed = id !== state.selectedNode;
    state.selectedNode = id;
    const node = tree.byId.get(id);
    if (node.kind !== "step") state.expandedNodes.add(id);
    // A node chosen elsewhere (the graph) is shown in the tree: its parents open.
    for (let p = node.parent; p; p = p.parent) state.expandedNodes.add(p.id);
    history.replaceState(null, "", runHash(projectId, pipelineId, buildId, id));
    drawTree();
    graph.update(tree, state.selectedNode);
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
    graph.update(tree, state.selectedNode);
    drawLogHeading();
    await loadLog();
    if (!isCurrent(generation)) return;
    performance.measure("run-details-poll", { start: started, end: performance.now() });
    if (isActiveStatus(record.status)) state.detailsPollTimer = setTimeout(poll, 1000);
  }

  chooseNode(true);
  drawHeader();
  drawTree();
  graph.update(tree, state.selectedNode);
  drawLogHeading();
  // Running nodes count their elapsed time every second, between the polls too.
  const ticker = setInterval(() => {
    if (isCurrent(generation)) tickElapsed(appEl());
    else clearInterval(ticker);
  }, 1000);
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
    graph.el,
    h(
      "div",
      { class: "run-grid" },
      h("section", { class: "card tree-card" }, h("div", { class: "actions tree-actions" }, expandAll, collapseAll), treeView.el),
      h(
        "section",
        { class: "log-panel" },
        h("div", { class: "log-heading" }, logTitle, jobMenu),
        logNote,
        h("div", { class: "actions log-search" }, searchInput, counter, prevButton, nextButton, copyButton, timesButton, rawLink),
        viewer.el
      )
    )
  );
  await loadLog();
  if (isCurrent(generation) && isActiveStatus(record.status)) state.detailsPollTimer = setTimeout(poll, 1000);
}

// The download address of one artifact of a run: it is named by the record's own names.
export function artifactDownloadPath(base, a) {
  const q = new URLSearchParams({ stage: a.stage || "", job: a.job || "", step: a.step || "", path: a.original_path || "" });
  return `${base}/artifacts/download?${q}`;
}

export function showArtifacts(base) {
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
