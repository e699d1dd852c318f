// Starting runs: the parameter form, reruns and single jobs.

import { isCurrent, state } from "./state.js";
import { errorMessage, h, openDialog, toast } from "./dom.js";
import { api, pipelinePath, runHash, runPath } from "./api.js";

// The parameter a server error is about ("unknown parameter \"x\"", "required parameter \"x\" was
// not provided", "parameter \"x\" value ... is not allowed"), or "".
export function parameterOfError(message) {
  const found = /\bparameter "((?:[^"\\]|\\.)*)"/.exec(String(message || ""));
  return found ? found[1].replace(/\\(.)/g, "$1") : "";
}

export let runFormSerial = 0;

// Asks for the values of a run's parameters (the pipeline reply's "parameters"). `presets` fills
// non-secret fields (a rerun's parameters); secret fields always start empty and their values live
// only in this form and the request body that `submit` sends. Resolves with {name: value} for the
// parameters given a value, or null when the user cancels. Without parameters it asks nothing.
// With `options.submit` (an async function of the values), the form stays open until it
// succeeds; an error it throws is shown beside the field it names, or above the buttons.
export async function askRunParameters(parameters, presets, options = {}) {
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
export async function startRun(projectId, pipelineId, params) {
  const body = params && Object.keys(params).length > 0 ? { params } : "{}";
  const reply = await api("POST", `${pipelinePath(projectId, pipelineId)}/run`, body);
  state.pendingRun = { ...(reply || {}), projectId, pipelineId, shownAt: Date.now() };
  return reply;
}

// A run is "#N", its number in the pipeline's history; runs recorded before numbers existed keep
// their build id as their title.
export function runTitle(record, fallbackId) {
  const number = Number(record && record.run_number);
  return number > 0 ? `#${number}` : `Run #${(record && record.build_id) || fallbackId}`;
}

// The detail under a run's title: its build id, the build it reran, the commit it ran on and its
// parameters (the record holds secret values masked).
export function runTitleDetails(record, projectId, pipelineId) {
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
export async function startAskedRun(generation, { projectId, pipelineId, pipeline, presets, path, body }) {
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
export function runActionButton(label, start, extra = {}) {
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
export function rerunButtons(generation, record, pipeline, projectId, pipelineId) {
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
export function runJob(generation, pipeline, projectId, pipelineId, jobName) {
  return startAskedRun(generation, {
    projectId,
    pipelineId,
    pipeline,
    presets: {},
    path: `${pipelinePath(projectId, pipelineId)}/run`,
    body: (params) => ({ params, jobs: [jobName] }),
  });
}

export function runJobButton(generation, pipeline, projectId, pipelineId) {
  const button = h("button", { type: "button", class: "run-job" }, "Run job…");
  button.addEventListener("click", () => openRunJobDialog(generation, pipeline, projectId, pipelineId));
  return button;
}

// The pipeline page's "Run job…": a dialog listing the pipeline's jobs, each with a Run button.
export function openRunJobDialog(generation, pipeline, projectId, pipelineId) {
  const jobs = (pipeline && Array.isArray(pipeline.jobs) && pipeline.jobs) || [];
  const titleId = "runJobTitle";
  let handle = null;
  const rows = jobs.map((job) => {
    const button = h("button", { type: "button", class: "primary", "aria-label": `Run ${job.name}` }, "Run");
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
