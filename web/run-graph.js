// The run graph: stages as columns in run order, jobs as boxes and `needs` as lines between them.
// Inside a stage a job stands one sub-column to the right of the furthest job it needs, so lines
// always run left to right. Boxes have a fixed size and are placed by this module; the graph area
// scrolls both ways instead of squeezing them, however many jobs a stage has.

import { h, setElapsed, statusBadge, statusClass, svgElement as svg } from "./dom.js";

const BOX_W = 196;
const BOX_H = 62;
const GAP_X = 36;
const GAP_Y = 10;
const STAGE_GAP = 28;
const STAGE_PAD = 10;
const HEAD_H = 30;

// The sub-column of every job of a stage: 0 without needs, else one more than its furthest need.
// Needs naming no job of the stage are left out (older records have none at all).
function jobLevels(jobs) {
  const byName = new Map(jobs.map((job) => [job.raw.name, job]));
  const levels = new Map();
  const levelOf = (job, seen) => {
    if (levels.has(job.id)) return levels.get(job.id);
    if (seen.has(job.id)) return 0; // a cycle cannot run; draw it flat rather than loop
    seen.add(job.id);
    let level = 0;
    for (const need of neededJobs(job, byName)) level = Math.max(level, levelOf(need, seen) + 1);
    levels.set(job.id, level);
    return level;
  };
  for (const job of jobs) levelOf(job, new Set());
  return levels;
}

function neededJobs(job, byName) {
  const needs = Array.isArray(job.raw.needs) ? job.raw.needs : [];
  return needs.map((name) => byName.get(name)).filter((need) => need && need !== job);
}

// Positions of every stage and job, and the lines; `key` changes only when the shape does.
export function graphLayout(tree) {
  const stages = [];
  const edges = [];
  const keyParts = [];
  let x = 0;
  let height = 0;
  for (const stage of tree.nodes) {
    if (stage.parent) continue;
    const jobs = stage.children.filter((n) => n.kind === "job");
    const levels = jobLevels(jobs);
    const rows = [];
    const byName = new Map(jobs.map((job) => [job.raw.name, job]));
    const placed = jobs.map((job) => {
      const level = levels.get(job.id) || 0;
      const row = rows[level] || 0;
      rows[level] = row + 1;
      for (const need of neededJobs(job, byName)) edges.push({ from: need.id, to: job.id });
      keyParts.push(`${job.id}<${(job.raw.needs || []).join(",")}`);
      return {
        node: job,
        level,
        row,
        x: x + STAGE_PAD + level * (BOX_W + GAP_X),
        y: HEAD_H + STAGE_PAD + row * (BOX_H + GAP_Y),
      };
    });
    const columns = Math.max(1, rows.length);
    const width = STAGE_PAD * 2 + columns * BOX_W + (columns - 1) * GAP_X;
    const tallest = Math.max(1, ...rows);
    height = Math.max(height, HEAD_H + STAGE_PAD * 2 + tallest * BOX_H + (tallest - 1) * GAP_Y);
    stages.push({ node: stage, x, width, jobs: placed });
    keyParts.push(`|${stage.id}`);
    x += width + STAGE_GAP;
  }
  return { stages, edges, width: Math.max(0, x - STAGE_GAP), height, key: keyParts.join(";") };
}

// The variant part of a matrix job's name ("build[dev]" -> "dev"), else "".
function variantOf(raw) {
  const name = raw.name || "";
  const base = raw.baseName || "";
  if (base && name.startsWith(`${base}[`) && name.endsWith("]")) return name.slice(base.length + 1, -1);
  return "";
}

// The variant's values; the implicit "name" says only what the variant's name already says.
function matrixText(raw, variant) {
  const values = raw.matrix && typeof raw.matrix === "object" ? Object.entries(raw.matrix) : [];
  return values
    .filter(([k, v]) => !(k === "name" && v === variant))
    .map(([k, v]) => `${k}=${v}`)
    .join(", ");
}

// onOpen(jobId) is called when a box is clicked or activated from the keyboard.
export function createRunGraph({ onOpen }) {
  const canvas = h("div", { class: "graph-canvas" });
  const el = h("div", { class: "run-graph", role: "group", "aria-label": "Pipeline graph" }, canvas);
  let layoutKey = null;
  let boxes = new Map(); // job id -> { el, badge, duration, job, status, durationKey }
  let order = []; // job ids in column order, for the arrow keys
  let focusId = "";
  let selectedId = "";

  function drawBox(job) {
    const raw = job.node.raw;
    const variant = variantOf(raw);
    const matrix = matrixText(raw, variant);
    const duration = h("span", { class: "graph-duration" });
    const badge = statusBadge(job.node.status);
    const box = h(
      "button",
      {
        type: "button",
        class: `graph-job status-${statusClass(job.node.status)}`,
        tabindex: "-1",
        title: matrix ? `${raw.name} (${matrix})` : raw.name,
        dataset: { node: job.node.id },
      },
      h("span", { class: "graph-job-name" }, variant ? raw.baseName : raw.name),
      h("span", { class: "graph-variant" }, variant),
      h("span", { class: "graph-job-status" }, badge, duration)
    );
    setElapsed(duration, raw);
    box.style.left = `${job.x}px`;
    box.style.top = `${job.y}px`;
    box.addEventListener("click", () => {
      setFocus(job.node.id, false);
      onOpen(job.node.id);
    });
    boxes.set(job.node.id, { el: box, badge, duration, job, status: job.node.status, durationKey: durationKey(raw) });
    return box;
  }

  function durationKey(raw) {
    return `${raw.status}|${raw.started_at || ""}|${raw.duration || ""}`;
  }

  function drawAll(layout) {
    boxes = new Map();
    order = [];
    // Painted in this order: stage bands, the lines over them, the boxes over the lines.
    const lines = svg("svg", { class: "graph-lines", width: String(layout.width), height: String(layout.height), "aria-hidden": "true" });
    const bands = [];
    const parts = [];
    for (const stage of layout.stages) {
      // The heading stays in sight while a long column scrolls under it.
      const band = h(
        "div",
        { class: "graph-stage", dataset: { node: stage.node.id } },
        h("div", { class: "graph-stage-head" }, h("span", { class: "graph-stage-name" }, stage.node.name), statusBadge(stage.node.status))
      );
      band.style.left = `${stage.x}px`;
      band.style.width = `${stage.width}px`;
      band.style.height = `${layout.height}px`;
      bands.push(band);
      const sorted = [...stage.jobs].sort((a, b) => a.level - b.level || a.row - b.row);
      for (const job of sorted) {
        parts.push(drawBox(job));
        order.push(job.node.id);
      }
    }
    for (const edge of layout.edges) {
      const from = boxes.get(edge.from).job;
      const to = boxes.get(edge.to).job;
      const x1 = from.x + BOX_W;
      const y1 = from.y + BOX_H / 2;
      const x2 = to.x;
      const y2 = to.y + BOX_H / 2;
      const bend = (x2 - x1) / 2;
      lines.append(svg("path", { d: `M${x1} ${y1}C${x1 + bend} ${y1} ${x2 - bend} ${y2} ${x2} ${y2}`, "data-from": edge.from, "data-to": edge.to }));
    }
    canvas.style.width = `${layout.width}px`;
    canvas.style.height = `${layout.height}px`;
    canvas.replaceChildren(...bands, lines, ...parts);
    if (layout.stages.length === 0) canvas.replaceChildren(h("p", { class: "muted" }, "This run has no jobs."));
  }

  // Only the boxes whose status or times changed are touched.
  function refresh(layout) {
    for (const stage of layout.stages) {
      const band = canvas.querySelector(`.graph-stage[data-node="${CSS.escape(stage.node.id)}"]`);
      const old = band && band.querySelector(".badge");
      if (old && !old.classList.contains(statusClass(stage.node.status))) old.replaceWith(statusBadge(stage.node.status));
      for (const job of stage.jobs) {
        const box = boxes.get(job.node.id);
        box.job = job;
        const raw = job.node.raw;
        if (box.status !== job.node.status) {
          box.el.classList.remove(`status-${statusClass(box.status)}`);
          box.el.classList.add(`status-${statusClass(job.node.status)}`);
          const badge = statusBadge(job.node.status);
          box.badge.replaceWith(badge);
          box.badge = badge;
          box.status = job.node.status;
        }
        const key = durationKey(raw);
        if (box.durationKey !== key) {
          setElapsed(box.duration, raw);
          box.durationKey = key;
        }
      }
    }
  }

  function setFocus(id, move) {
    if (!boxes.has(id)) id = order[0] || "";
    const old = boxes.get(focusId);
    if (old) old.el.tabIndex = -1;
    focusId = id;
    const box = boxes.get(id);
    if (!box) return;
    box.el.tabIndex = 0;
    if (move) box.el.focus();
  }

  // One tab stop: Up/Down walk a sub-column, Left/Right jump to the nearest box of the next one.
  canvas.addEventListener("keydown", (event) => {
    const box = boxes.get(focusId);
    if (!box || !event.target.classList.contains("graph-job")) return;
    const here = box.job;
    const same = (j) => j.x === here.x;
    const jobs = order.map((id) => boxes.get(id).job);
    let target = null;
    if (event.key === "ArrowDown") target = jobs.find((j) => same(j) && j.row === here.row + 1);
    else if (event.key === "ArrowUp") target = jobs.find((j) => same(j) && j.row === here.row - 1);
    else if (event.key === "ArrowRight" || event.key === "ArrowLeft") {
      const right = event.key === "ArrowRight";
      const xs = [...new Set(jobs.map((j) => j.x))].sort((a, b) => a - b);
      const next = xs[xs.indexOf(here.x) + (right ? 1 : -1)];
      const column = jobs.filter((j) => j.x === next);
      target = column.length ? column[Math.min(here.row, column.length - 1)] : null;
    } else if (event.key === "Home") target = jobs[0];
    else if (event.key === "End") target = jobs[jobs.length - 1];
    else return;
    event.preventDefault();
    if (target) setFocus(target.node.id, true);
  });

  // Scrolls the graph's own box (never the page) so that the job's box is in sight. Before the
  // graph is on the page there is nothing to scroll yet: it waits for the next frame.
  function reveal(id) {
    const box = boxes.get(id);
    if (!box) return;
    if (!el.isConnected) {
      requestAnimationFrame(() => el.isConnected && reveal(id));
      return;
    }
    const { x, y } = box.job;
    const margin = 16;
    if (x < el.scrollLeft || x + BOX_W > el.scrollLeft + el.clientWidth) el.scrollLeft = Math.max(0, x - margin);
    if (y - HEAD_H < el.scrollTop || y + BOX_H > el.scrollTop + el.clientHeight) el.scrollTop = Math.max(0, y - HEAD_H - margin);
  }

  function update(tree, selected) {
    const started = performance.now();
    const layout = graphLayout(tree);
    const full = layout.key !== layoutKey;
    const hadFocus = el.contains(document.activeElement);
    if (full) {
      layoutKey = layout.key;
      drawAll(layout);
    } else {
      refresh(layout);
    }
    const job = tree.byId.get(selected);
    const jobId = job && job.kind === "step" ? job.parent.id : job && job.kind === "job" ? job.id : "";
    const moved = jobId !== selectedId;
    if (moved || full) {
      const old = boxes.get(selectedId);
      if (old) old.el.classList.remove("selected");
      selectedId = jobId;
      const box = boxes.get(jobId);
      if (box) box.el.classList.add("selected");
      if (!hadFocus) setFocus(jobId || focusId, false);
      // A new selection is brought into sight; a poll leaves the user's scrolling alone.
      reveal(jobId);
    }
    if (full) setFocus(focusId, hadFocus);
    performance.measure("run-graph-draw", { start: started, end: performance.now(), detail: { full, jobs: boxes.size } });
  }

  return { el, update };
}
