// Creating a pipeline: blank, from a template or imported from another CI system.

import { appEl, isCurrent, state } from "./state.js";
import { breadcrumbs, errorMessage, h, loadingView, navButton, showConfirm, showViewError, toast } from "./dom.js";
import { api, pipelineHash, projectHash, projectName, projectPath } from "./api.js";
import { codeEditor, lineHeightOf, paddingTopOf } from "./code-editor.js";

// ---- Create pipeline: blank, template or import ----

export const SOURCE_SYSTEMS = [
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

export function sourceSystemLabel(value) {
  const system = SOURCE_SYSTEMS.find((s) => s.value === value);
  return system ? system.label : String(value || "");
}

export function viewCreatePipeline(generation) {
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

export function renderCreatePipeline(generation, projectId, projectLabel) {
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
