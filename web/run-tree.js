// The run's tree of stages, jobs and steps: built from the record, drawn as an ARIA tree that is
// one tab stop (roving tabindex) walked with the arrow keys. Which nodes are open and which one is
// selected live in the shared state, so they outlast a redraw and a return to the same run.

import { h, isActiveStatus, setElapsed, statusBadge } from "./dom.js";
import { state } from "./state.js";

// Flattens the record's stages, jobs and steps into tree nodes (document order).
export function buildTree(record) {
  const nodes = [];
  const byId = new Map();
  const add = (raw, kind, parent, fallbackId) => {
    const node = {
      id: String(raw.id || fallbackId),
      kind,
      name: raw.name || "",
      status: raw.status || "",
      parentId: raw.parentId || (parent ? parent.id : ""),
      parent,
      children: [],
      raw,
    };
    if (byId.has(node.id)) return null;
    nodes.push(node);
    byId.set(node.id, node);
    if (parent) parent.children.push(node);
    return node;
  };
  const kindOf = (raw, position) => {
    const type = raw.type;
    if (type === "stage" || type === "job" || type === "step") return type;
    if (type) return position;
    if (Array.isArray(raw.jobs)) return "stage";
    if (Array.isArray(raw.steps)) return "job";
    return "step";
  };
  (record.stages || []).forEach((stage, s) => {
    const stageId = `stage-${String(s).padStart(3, "0")}`;
    const stageNode = add(stage, kindOf(stage, "stage"), null, stageId);
    if (!stageNode) return;
    (stage.jobs || []).forEach((job, j) => {
      const jobNode = add(job, kindOf(job, "job"), stageNode, `${stageNode.id}-job-${String(j).padStart(3, "0")}`);
      if (!jobNode) return;
      (job.steps || []).forEach((step, k) => {
        add(step, kindOf(step, "step"), jobNode, `${jobNode.id}-step-${String(k).padStart(3, "0")}`);
      });
    });
  });
  return { nodes, byId };
}

export function defaultNode(record, nodes) {
  const steps = nodes.filter((n) => n.kind === "step");
  const first = (list, status) => list.find((n) => n.status === status);
  if (record.status === "failed") return first(steps, "failed") || first(nodes, "failed") || steps[0] || nodes[0];
  if (isActiveStatus(record.status)) {
    return first(steps, "running") || first(nodes, "running") || first(nodes, "queued") || steps[0] || nodes[0];
  }
  return steps[0] || nodes[0];
}

// A node's times as the elapsed-time helpers read them (stages write startedAt).
function nodeTimes(node) {
  const raw = node.raw;
  return { status: raw.status, started_at: raw.started_at || raw.startedAt, duration: raw.duration };
}

// The rows a keyboard walks: the nodes whose parents are all expanded, in document order.
export function visibleNodes(tree, expanded) {
  const out = [];
  const visit = (node) => {
    out.push(node);
    if (node.kind !== "step" && expanded.has(node.id)) for (const child of node.children) visit(child);
  };
  for (const node of tree.nodes) if (!node.parent) visit(node);
  return out;
}

// onSelect(id) is called when a row is clicked or chosen with Enter or Space.
export function createRunTree({ onSelect }) {
  const treeEl = h("div", { class: "tree", role: "tree", "aria-label": "Stages, jobs and steps" });
  let tree = { nodes: [], byId: new Map() };
  // Only the row of `treeFocus` has tabindex 0. A redraw (a poll, a click) puts the focus back
  // on the same node's new row.
  let treeFocus = "";

  function draw() {
    const hadFocus = treeEl.contains(document.activeElement);
    const visible = visibleNodes(tree, state.expandedNodes);
    if (!visible.some((n) => n.id === treeFocus)) {
      const chosen = tree.byId.get(state.selectedNode);
      let shown = chosen;
      while (shown && !visible.includes(shown)) shown = shown.parent;
      treeFocus = shown ? shown.id : visible.length ? visible[0].id : "";
    }
    const rows = visible.map((node) => {
      const isStep = node.kind === "step";
      const open = !isStep && state.expandedNodes.has(node.id);
      let depth = 0;
      for (let p = node.parent; p; p = p.parent) depth += 1;
      const chevron = h("span", { class: "chevron", "aria-hidden": "true" }, isStep ? "•" : open ? "▼" : "▶");
      chevron.addEventListener("click", (event) => {
        event.stopPropagation();
        treeFocus = node.id;
        toggle(node, !open);
      });
      const duration = h("span", { class: "tree-duration muted" });
      setElapsed(duration, nodeTimes(node));
      const row = h(
        "div",
        {
          class: `tree-row${node.id === state.selectedNode ? " selected" : ""}`,
          role: "treeitem",
          tabindex: node.id === treeFocus ? "0" : "-1",
          "aria-level": String(depth + 1),
          "aria-selected": node.id === state.selectedNode ? "true" : "false",
          "aria-expanded": isStep ? undefined : open ? "true" : "false",
          dataset: { node: node.id, kind: node.kind },
        },
        chevron,
        statusBadge(node.status),
        h("span", { class: "tree-name" }, node.name),
        duration
      );
      // Set through the style object: the page's policy refuses style attributes.
      row.style.paddingLeft = `${8 + depth * 18}px`;
      row.addEventListener("click", () => {
        treeFocus = node.id;
        onSelect(node.id);
      });
      return row;
    });
    treeEl.replaceChildren(...(rows.length ? rows : [h("p", { class: "muted" }, "This run has no stages.")]));
    if (hadFocus) focusRow(treeFocus);
  }

  function focusRow(id) {
    const row = treeEl.querySelector(`.tree-row[data-node="${CSS.escape(id)}"]`);
    if (row) row.focus();
  }

  function toggle(node, open) {
    if (open) state.expandedNodes.add(node.id);
    else state.expandedNodes.delete(node.id);
    draw();
  }

  function moveFocus(id) {
    const old = treeEl.querySelector('.tree-row[tabindex="0"]');
    if (old) old.tabIndex = -1;
    treeFocus = id;
    const row = treeEl.querySelector(`.tree-row[data-node="${CSS.escape(id)}"]`);
    if (row) {
      row.tabIndex = 0;
      row.focus();
    }
  }

  treeEl.addEventListener("keydown", (event) => {
    const row = event.target.closest(".tree-row");
    if (!row || event.altKey || event.ctrlKey || event.metaKey) return;
    const node = tree.byId.get(row.dataset.node);
    if (!node) return;
    const visible = visibleNodes(tree, state.expandedNodes);
    const index = visible.indexOf(node);
    const open = node.kind !== "step" && state.expandedNodes.has(node.id);
    let target = null;
    switch (event.key) {
      case "ArrowDown":
        target = visible[index + 1];
        break;
      case "ArrowUp":
        target = visible[index - 1];
        break;
      case "Home":
        target = visible[0];
        break;
      case "End":
        target = visible[visible.length - 1];
        break;
      case "ArrowRight":
        if (node.kind !== "step" && !open) {
          treeFocus = node.id;
          toggle(node, true);
        } else if (open) target = node.children[0];
        break;
      case "ArrowLeft":
        if (open) {
          treeFocus = node.id;
          toggle(node, false);
        } else target = node.parent;
        break;
      case "Enter":
      case " ":
        treeFocus = node.id;
        onSelect(node.id);
        break;
      default:
        return;
    }
    event.preventDefault();
    if (target) moveFocus(target.id);
  });

  return {
    el: treeEl,
    // Draws `next` (or the tree last given, after a change of the open nodes).
    draw(next) {
      if (next) tree = next;
      draw();
    },
    // The row that holds the tab stop from the next draw on.
    focusOn(id) {
      treeFocus = id;
    },
  };
}
