// The JSON API client and the addresses of the server's resources and of the UI's pages.

import { state } from "./state.js";

export const enc = encodeURIComponent;

export async function api(method, path, body, options = {}) {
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

export function projectPath(projectId) {
  return `/api/projects/${enc(projectId)}`;
}

export function pipelinePath(projectId, pipelineId) {
  return `${projectPath(projectId)}/pipelines/${enc(pipelineId)}`;
}

export function pipelineHash(projectId, pipelineId, rest = "") {
  return `#/projects/${enc(projectId)}/pipelines/${enc(pipelineId)}${rest}`;
}

export function projectHash(projectId, rest = "") {
  return `#/projects/${enc(projectId)}${rest}`;
}

// The project's display name: from the record last loaded, else fetched, else the identifier.
export async function projectName(projectId) {
  if (state.project && state.project.id === projectId) return state.project.name || projectId;
  try {
    const project = await api("GET", projectPath(projectId));
    state.project = project;
    return project.name || projectId;
  } catch (_) {
    return projectId;
  }
}

export function runPath(projectId, pipelineId, buildId) {
  return `${pipelinePath(projectId, pipelineId)}/runs/${enc(buildId)}`;
}

export function runHash(projectId, pipelineId, buildId, node = "") {
  return pipelineHash(projectId, pipelineId, `/runs/${enc(buildId)}${node ? `?node=${enc(node)}` : ""}`);
}

// --- Snapshots ------------------------------------------------------------------------------

export function snapshotsPath(projectId, pipelineId) {
  return `${pipelinePath(projectId, pipelineId)}/snapshots`;
}
