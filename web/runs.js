// The runs of a pipeline.

import { appEl, isCurrent, state } from "./state.js";
import { dataTable, errorMessage, formatDate, formatDuration, h, isActiveStatus, sameId, showViewError, statusBadge, toast } from "./dom.js";
import { api, pipelineHash, pipelinePath, runHash } from "./api.js";
import { pipelineCrumbs, pipelineTabs } from "./pipelines.js";
import { askRunParameters, runJobButton, runTitle, startRun } from "./run-form.js";
import { route } from "./app.js";

// --- Pipeline runs --------------------------------------------------------------------------

// The pending run belongs to this pipeline and is not listed yet: it goes first in the table.
export function pendingRunRow(runs) {
  const pending = state.pendingRun;
  if (!pending) return null;
  const id = pending.buildId || pending.buildID;
  if (!id || !sameId(pending.pipelineId, state.pipelineId)) return null;
  if (pending.projectId && !sameId(pending.projectId, state.projectId)) return null;
  if (runs.some((run) => run.build_id === id)) return null;
  return { build_id: id, run_number: pending.runNumber, status: pending.status || "queued", pending: true };
}

export function runsTable(runs) {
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
  return dataTable("runs-table", ["Run", "Status", "Started", "Duration", "Trigger"], rows);
}

export async function viewPipelineRuns(generation) {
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
