// The client state every view shares, and the route generation that lets an asynchronous view
// drop replies once the user has moved on.

export const state = {
  projectId: "",
  pipelineId: "",
  buildId: "",
  routeGeneration: 0,
  runPollTimer: null,
  detailsPollTimer: null,
  editorDirty: false,
  // Unsaved editor texts by pipeline ("project\npipeline"): kept while the user visits other
  // views, asked about before the page is left.
  editorDrafts: new Map(),
  project: null,
  currentBuild: null,
  selectedNode: "",
  expandedNodes: new Set(),
  logText: "",
  searchMatches: [],
  activeMatch: -1,
  logRequestCounter: 0,
  logAbort: null,
  cancelDialogOpen: false,
  cancelRequested: false,
  cancelInFlight: false,
  pendingRun: null,
  importAnalysis: null,
  analysisCounter: 0,
  templateOptions: [],
  selectedTemplate: "",
};

// The state is also reachable as `window.state`, for the browser tests and for a look from the
// developer console.
window.state = state;

export const appEl = () => document.getElementById("app");

// True while the view that started with `generation` is still the one on screen.
export function isCurrent(generation) {
  return generation === state.routeGeneration;
}

export function stopPolling() {
  clearTimeout(state.runPollTimer);
  clearInterval(state.runPollTimer);
  clearTimeout(state.detailsPollTimer);
  clearInterval(state.detailsPollTimer);
  state.runPollTimer = null;
  state.detailsPollTimer = null;
}
