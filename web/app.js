// Mirvek CI/CD Studio: the single-page browser application served by `vrk serve`.
// Plain ES modules, no framework and no build step. Every view renders into #app; every
// asynchronous view remembers the route generation it started with and drops replies once the
// user has moved on.

import { state, stopPolling } from "./state.js";
import { clearToastOfOtherPage, closeAllDialogs } from "./dom.js";
import { confirmDeleteProject, confirmRemoveFolderProject, viewCreateProject, viewProjectDashboard, viewProjects } from "./projects.js";
import { viewAddFolder } from "./folders.js";
import { confirmDeletePipeline, viewPipelineList } from "./pipelines.js";
import { viewCreatePipeline } from "./import.js";
import { viewEditor } from "./editor.js";
import { viewPipelineRuns } from "./runs.js";
import { closeCancelDialog, viewRunDetails } from "./run-page.js";
import { viewSnapshotCompare, viewSnapshotDetails, viewSnapshotList } from "./snapshots.js";

export function parseHash() {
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

export function route() {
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
  clearToastOfOtherPage();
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

// Leaving or reloading the page drops unsaved editor texts: the browser asks first.
window.addEventListener("beforeunload", (event) => {
  if (state.editorDrafts.size === 0) return;
  event.preventDefault();
  event.returnValue = "";
});

document.getElementById("navProjects").addEventListener("click", () => {
  location.hash = "#/projects";
});

window.addEventListener("hashchange", route);

route();
