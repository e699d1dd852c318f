// "Add existing folder": a folder of the user's own as a project.

import { appEl, isCurrent } from "./state.js";
import { breadcrumbs, errorMessage, h, navButton, toast } from "./dom.js";
import { api, projectHash } from "./api.js";

// "Add existing folder": a path typed or picked from the server's suggestions. A refusal is shown
// under the field, where the path is.
export function viewAddFolder(generation) {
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
      location.hash = projectHash(added.id);
      toast(`Folder "${added.name}" added.`);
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
