// The pipeline list and the pieces every pipeline page shares.

import { appEl, isCurrent, state } from "./state.js";
import { breadcrumbs, dataTable, h, loadingView, navButton, showConfirm, showViewError, statusBadge, toast } from "./dom.js";
import { api, enc, pipelineHash, pipelinePath, projectHash, projectName, projectPath } from "./api.js";
import { draftKey } from "./editor.js";
import { route } from "./app.js";

export function pipelineTabs(projectId, pipelineId, active) {
  const tab = (name, rest) =>
    h("a", { href: pipelineHash(projectId, pipelineId, rest), class: active === name ? "active" : undefined }, name);
  return h("nav", { class: "tabs" }, tab("Runs", ""), tab("Editor", "/editor"), tab("Snapshots", "/snapshots"));
}

// The pipeline table of the dashboard and the pipeline list.
export function pipelineTable(projectId, pipelines) {
  if (!pipelines || pipelines.length === 0) return h("div", { class: "card" }, "No pipelines yet.");
  return dataTable(
    "pipeline-table",
    ["Name", "Status", "Runs", { label: "Actions", hidden: true }],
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
                {
                  type: "button",
                  class: "danger",
                  "aria-label": `Delete ${pipeline.name || pipeline.id}`,
                  dataset: { deletePipeline: pipeline.id, projectId, name: pipeline.name || "" },
                },
                "Delete"
              )
        )
      )
    )
  );
}

export function confirmDeletePipeline(projectId, pipelineId, name) {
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

export function viewPipelineList(generation) {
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

export function pipelineCrumbs(projectId, pipelineId, pipelineName, ...rest) {
  return breadcrumbs([
    ["Projects", "#/projects"],
    [projectId, `#/projects/${enc(projectId)}`],
    [pipelineName || pipelineId, pipelineHash(projectId, pipelineId)],
    ...rest,
  ]);
}
