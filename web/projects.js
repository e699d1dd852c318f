// The project list, a new project, a project's dashboard and its settings.

import { appEl, isCurrent, state } from "./state.js";
import { breadcrumbs, descriptionField, errorMessage, h, loadingView, metricCard, navButton, openDialog, plural, showConfirm, showViewError, statusBadge, toast } from "./dom.js";
import { api, projectHash, projectPath } from "./api.js";
import { pipelineTable } from "./pipelines.js";
import { route } from "./app.js";

export function viewProjects(generation) {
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
          h("div", { class: "project-counts" }, `${plural(project.pipelineCount || 0, "pipeline")} · `, plural(project.runCount || 0, "run")),
          h(
            "div",
            { class: "actions project-card-actions" },
            h("a", { href, class: "open-label", "aria-label": `Open ${name}` }, "Open"),
            project.folder
              ? h("button", { type: "button", class: "danger", "aria-label": `Remove ${name}`, dataset: { deleteProject: project.id, name: project.name || "", folder: project.path || "" } }, "Remove")
              : h("button", { type: "button", class: "danger", "aria-label": `Delete ${name}`, dataset: { deleteProject: project.id, name: project.name || "" } }, "Delete")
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

export function viewCreateProject(generation) {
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

export function viewProjectDashboard(generation) {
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

export function openEditProject(generation, project) {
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

export function confirmDeleteProject(projectId, name) {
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
export function confirmRemoveFolderProject(projectId, name, folder) {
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
export function folderLine(project) {
  return h(
    "p",
    { class: "muted folder-line" },
    "Folder ",
    h("code", {}, project.path || ""),
    project.current ? h("span", { class: "badge folder-current" }, "This folder") : null
  );
}
