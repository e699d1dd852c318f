// Source snapshots of a pipeline's runs: list, details and comparison.

import { appEl, isCurrent, state } from "./state.js";
import { dataTable, formatDate, formatSize, h, isActiveStatus, plural, showConfirm, showViewError, statusBadge } from "./dom.js";
import { api, enc, pipelineHash, pipelinePath, runHash, runPath, snapshotsPath } from "./api.js";
import { pipelineCrumbs, pipelineTabs } from "./pipelines.js";
import { route } from "./app.js";

export function compareButton(projectId, pipelineId, eligibleCount) {
  const enabled = Number(eligibleCount) >= 2;
  const button = h("button", { type: "button", class: "primary", disabled: !enabled }, "Compare latest two builds");
  button.addEventListener("click", () => {
    location.hash = pipelineHash(projectId, pipelineId, "/snapshots/compare");
  });
  return h(
    "div",
    { class: "compare-action" },
    button,
    enabled ? null : h("div", { class: "muted note" }, "At least two build snapshots are required for comparison.")
  );
}

export function runStatusCell(status) {
  return status ? statusBadge(status) : h("span", { class: "muted" }, "Not available");
}

export function confirmDeleteSnapshot(projectId, pipelineId, snapshotId, after) {
  showConfirm({
    title: "Delete snapshot?",
    body: "The snapshot will be deleted. The build will be kept.",
    confirmLabel: "Delete",
    progress: "Deleting snapshot…",
    action: async () => {
      await api("DELETE", `${snapshotsPath(projectId, pipelineId)}/${enc(snapshotId)}`);
      after();
    },
  });
}

export async function viewSnapshotList(generation) {
  const { projectId, pipelineId } = state;
  appEl().replaceChildren(h("p", { class: "muted" }, "Loading build snapshots…"));
  let list;
  let pipeline;
  try {
    [list, pipeline] = await Promise.all([
      api("GET", snapshotsPath(projectId, pipelineId)),
      api("GET", pipelinePath(projectId, pipelineId)).catch(() => null),
    ]);
  } catch (err) {
    if (isCurrent(generation)) showViewError(err);
    return;
  }
  if (!isCurrent(generation)) return;
  const name = (pipeline && pipeline.name) || pipelineId;
  const snapshots = (list && list.snapshots) || [];
  let content;
  if (snapshots.length === 0) {
    content = h(
      "div",
      { class: "card" },
      h("p", { class: "empty-title" }, "No build snapshots yet."),
      h("p", { class: "muted" }, "Run this pipeline to create its first snapshot.")
    );
  } else {
    content = dataTable(
      "snapshots-table",
      ["Build", "Run status", "Snapshot status", "Created", "Files", "Tracked size", "Stored content size", { label: "Actions", hidden: true }],
      snapshots.map((s) => {
        const del = h("button", { type: "button", class: "danger", "aria-label": `Delete snapshot of build ${s.build_id || s.snapshot_id}` }, "Delete");
        del.addEventListener("click", () =>
          confirmDeleteSnapshot(projectId, pipelineId, s.snapshot_id, () => {
            if (isCurrent(generation)) route();
          })
        );
        return h(
          "tr",
          { dataset: { snapshot: s.snapshot_id } },
          h("td", {}, s.build_id ? h("a", { href: runHash(projectId, pipelineId, s.build_id) }, s.build_id) : "-"),
          h("td", {}, runStatusCell(s.run_status)),
          h("td", {}, s.snapshot_status || "ready"),
          h("td", {}, formatDate(s.created_at)),
          h("td", {}, String(s.total_file_count ?? 0)),
          h("td", {}, formatSize(s.total_size)),
          h("td", {}, formatSize(s.stored_content_size)),
          h(
            "td",
            { class: "actions" },
            h(
              "a",
              { class: "button", href: pipelineHash(projectId, pipelineId, `/snapshots/${enc(s.snapshot_id)}`), "aria-label": `View snapshot of build ${s.build_id || s.snapshot_id}` },
              "View"
            ),
            del
          )
        );
      })
    );
  }
  appEl().replaceChildren(
    pipelineCrumbs(projectId, pipelineId, name, ["Snapshots"]),
    h("div", { class: "page-header" }, h("h2", {}, "Build snapshots"), compareButton(projectId, pipelineId, list && list.eligibleCount)),
    pipelineTabs(projectId, pipelineId, "Snapshots"),
    content
  );
}

export async function viewSnapshotDetails(generation, snapshotId) {
  const { projectId, pipelineId } = state;
  appEl().replaceChildren(h("p", { class: "muted" }, "Loading snapshot…"));
  let reply;
  let list;
  try {
    [reply, list] = await Promise.all([
      api("GET", `${snapshotsPath(projectId, pipelineId)}/${enc(snapshotId)}`),
      api("GET", snapshotsPath(projectId, pipelineId)).catch(() => null),
    ]);
  } catch (err) {
    if (isCurrent(generation)) showViewError(err);
    return;
  }
  if (!isCurrent(generation)) return;
  const snap = (reply && reply.snapshot) || {};
  const run = reply && reply.run;
  const buildId = snap.build_id || "";
  const runStatus = h("span", { class: "run-status" }, runStatusCell(run ? run.status : snap.run_status));
  const viewRun = h("button", { type: "button", disabled: !run }, "View run");
  viewRun.addEventListener("click", () => {
    location.hash = runHash(projectId, pipelineId, run.buildId || buildId);
  });
  const del = h("button", { type: "button", class: "danger" }, "Delete snapshot");
  del.addEventListener("click", () =>
    confirmDeleteSnapshot(projectId, pipelineId, snap.snapshot_id || snapshotId, () => {
      if (isCurrent(generation)) location.hash = pipelineHash(projectId, pipelineId, "/snapshots");
    })
  );
  const field = (label, value) => h("div", { class: "field" }, h("div", { class: "metric-label" }, label), h("div", {}, value));
  const files = [...(snap.files || [])].sort((a, b) => (a.path < b.path ? -1 : a.path > b.path ? 1 : 0));
  appEl().replaceChildren(
    pipelineCrumbs(projectId, pipelineId, pipelineId, ["Snapshots", pipelineHash(projectId, pipelineId, "/snapshots")], [buildId || snapshotId]),
    h(
      "div",
      { class: "page-header" },
      h("h2", {}, `Build snapshot for Run #${buildId}`),
      h("div", { class: "actions" }, compareButton(projectId, pipelineId, list && list.eligibleCount), viewRun, del)
    ),
    h(
      "div",
      { class: "card snapshot-card" },
      h(
        "div",
        { class: "fields" },
        field("Created", formatDate(snap.created_at)),
        field("Run status", runStatus),
        field("Snapshot status", snap.snapshot_status || "ready"),
        field("Files tracked", String(snap.total_file_count ?? files.length)),
        field("Tracked size", formatSize(snap.total_size)),
        field("Stored text content", formatSize(snap.stored_content_size))
      ),
      run ? null : h("p", { class: "muted" }, "The linked run metadata could not be found.")
    ),
    dataTable(
      "manifest-table",
      ["Relative path", "Kind", "Size", "Content stored", "Hash"],
      files.map((f) =>
        h(
          "tr",
          {},
          h("td", { class: "mono" }, f.path),
          h("td", {}, f.kind || "unknown"),
          h("td", {}, formatSize(f.size)),
          h("td", {}, f.contentStored ? "Yes" : "No"),
          h("td", { class: "mono hash" }, f.sha256 || "")
        )
      )
    )
  );
  if (!run || !isActiveStatus(run.status)) return;
  const poll = async () => {
    state.detailsPollTimer = null;
    let status;
    try {
      status = await api("GET", `${runPath(projectId, pipelineId, run.buildId || buildId)}/status`);
    } catch (_) {
      if (isCurrent(generation)) runStatus.replaceChildren(runStatusCell(""));
      return;
    }
    if (!isCurrent(generation)) return;
    runStatus.replaceChildren(runStatusCell(status && status.status));
    if (status && isActiveStatus(status.status)) state.detailsPollTimer = setTimeout(poll, 1000);
  };
  state.detailsPollTimer = setTimeout(poll, 1000);
}

export function fileDiffView(diff) {
  const rows = [];
  for (const hunk of diff.hunks || []) {
    for (const line of hunk.lines || []) {
      const sign = line.type === "add" ? "+ " : line.type === "delete" ? "- " : "  ";
      rows.push(
        h(
          "div",
          { class: `row${line.type === "add" ? " add" : line.type === "delete" ? " del" : ""}` },
          h("span", { class: "ln" }, line.oldLine == null ? "" : String(line.oldLine)),
          h("span", { class: "ln" }, line.newLine == null ? "" : String(line.newLine)),
          h("span", { class: "tx" }, sign + (line.content ?? ""))
        )
      );
    }
  }
  return h(
    "div",
    { class: "file-diff" },
    h(
      "div",
      { class: "diff-stats" },
      h("span", { class: "additions" }, `+${plural(Number(diff.additions) || 0, "addition")}`),
      "  ",
      h("span", { class: "deletions" }, `-${plural(Number(diff.deletions) || 0, "deletion")}`)
    ),
    h("div", { class: "viewer diff-viewer" }, rows)
  );
}

export async function viewSnapshotCompare(generation) {
  const { projectId, pipelineId } = state;
  appEl().replaceChildren(h("p", { class: "muted" }, "Loading comparison…"));
  let cmp;
  try {
    cmp = await api("GET", `${snapshotsPath(projectId, pipelineId)}/compare/latest`);
  } catch (err) {
    if (isCurrent(generation)) showViewError(err);
    return;
  }
  if (!isCurrent(generation)) return;
  const summary = cmp.summary || {};
  const older = cmp.olderSnapshot || {};
  const newer = cmp.newerSnapshot || {};
  const filesOf = (snap) => new Map((snap.files || []).map((f) => [f.path, f]));
  const olderFiles = filesOf(older);
  const newerFiles = filesOf(newer);
  const counts = [
    ["Added", Number(summary.added_count) || 0],
    ["Changed", Number(summary.modified_count) || 0],
    ["Deleted", Number(summary.deleted_count) || 0],
  ];
  const side = (label, snap, run) =>
    h(
      "div",
      { class: "field" },
      h("div", { class: "metric-label" }, label),
      h("div", {}, formatDate(snap.created_at), " ", run ? statusBadge(run.status) : h("span", { class: "muted" }, "Not available"))
    );

  const changedItem = (path) => {
    const a = olderFiles.get(path) || {};
    const b = newerFiles.get(path) || {};
    const item = h("li", { class: "changed-file" }, h("span", { class: "mono" }, path));
    if (a.kind === "binary" || b.kind === "binary") {
      item.append(
        h(
          "div",
          { class: "muted" },
          h("div", {}, "Binary file changed"),
          h("div", {}, `${formatSize(a.size)} → ${formatSize(b.size)}`),
          h("div", { class: "mono" }, `${a.sha256 || "-"} → ${b.sha256 || "-"}`)
        )
      );
    } else if (!a.contentStored || !b.contentStored) {
      item.append(
        h(
          "div",
          { class: "muted" },
          h("div", {}, "Large text file changed"),
          h("div", {}, "Exact line diff is unavailable because historical content was not stored.")
        )
      );
    } else {
      const button = h("button", { type: "button" }, "View changes");
      const holder = h("div", { class: "diff-holder" });
      button.addEventListener("click", async () => {
        button.disabled = true;
        holder.replaceChildren(h("p", { class: "muted" }, "Loading changes…"));
        try {
          const q = `comparisonId=${enc(cmp.comparisonId)}&path=${enc(path)}`;
          const diff = await api("GET", `${snapshotsPath(projectId, pipelineId)}/compare/latest/files/diff?${q}`);
          if (!isCurrent(generation)) return;
          holder.replaceChildren(fileDiffView(diff || {}));
        } catch (_) {
          if (!isCurrent(generation)) return;
          holder.replaceChildren(h("p", { class: "error-text" }, "Historical file content is unavailable."));
          button.disabled = false;
        }
      });
      item.append(" ", button, holder);
    }
    return item;
  };

  const sections = [];
  const groups = [
    ["Added", summary.added_files, (p) => h("li", {}, h("span", { class: "mono" }, p))],
    ["Changed", summary.modified_files, changedItem],
    ["Deleted", summary.deleted_files, (p) => h("li", {}, h("span", { class: "mono" }, p))],
  ];
  for (const [title, paths, item] of groups) {
    if (!paths || paths.length === 0) continue;
    sections.push(h("section", { class: "card diff-group" }, h("h3", {}, title), h("ul", { class: "file-list" }, paths.map(item))));
  }
  const nonZero = counts.filter(([, n]) => n > 0);
  appEl().replaceChildren(
    pipelineCrumbs(projectId, pipelineId, pipelineId, ["Snapshots", pipelineHash(projectId, pipelineId, "/snapshots")], ["Comparison"]),
    h("div", { class: "page-header" }, h("h2", {}, `Comparing build #${cmp.fromBuildId} to build #${cmp.toBuildId}`)),
    h("div", { class: "card compare-sides" }, h("div", { class: "fields" }, side("Older snapshot", older, cmp.olderRun), side("Newer snapshot", newer, cmp.newerRun))),
    nonZero.length
      ? h(
          "div",
          { class: "metrics" },
          nonZero.map(([label, n]) =>
            h("div", { class: "card metric" }, h("div", { class: "metric-label" }, label), h("div", { class: "metric-value" }, String(n)))
          )
        )
      : h("div", { class: "card" }, "No file changes detected between these builds."),
    ...sections
  );
}
