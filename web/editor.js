// The YAML editor of a pipeline.

import { appEl, isCurrent, state } from "./state.js";
import { breadcrumbs, errorMessage, h, loadingView, showViewError, toast } from "./dom.js";
import { api, pipelineHash, pipelinePath, projectHash, projectName } from "./api.js";
import { pipelineTabs } from "./pipelines.js";
import { attachIndentKeys, codeEditor, lineHeightOf, paddingTopOf } from "./code-editor.js";
import { askRunParameters, startRun } from "./run-form.js";

// The line an issue points at and its message without a leading "line N:" prefix.
export function issueLine(issue) {
  const message = String((issue && issue.message) || "");
  let line = Number(issue && issue.line) || 0;
  if (line <= 0) {
    const found = /\bline\s+(\d+)/i.exec(message);
    if (found) line = Number(found[1]);
  }
  const text = line > 0 ? message.replace(/^\s*line\s+\d+\s*:\s*/i, "") : message;
  return { line, text };
}

export function draftKey(projectId, pipelineId) {
  return `${projectId}\n${pipelineId}`;
}

export function viewEditor(generation) {
  const projectId = state.projectId;
  const pipelineId = state.pipelineId;
  loadingView();
  Promise.all([api("GET", `${pipelinePath(projectId, pipelineId)}/yaml`), projectName(projectId)]).then(
    ([data, name]) => isCurrent(generation) && renderEditor(generation, projectId, pipelineId, name, data || {}),
    (err) => isCurrent(generation) && showViewError(err)
  );
}

export function renderEditor(generation, projectId, pipelineId, projectLabel, pipeline) {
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
  const keysHint = attachIndentKeys(editor.textarea);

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
    editor.el,
    keysHint
  );
  editor.refresh();
}
