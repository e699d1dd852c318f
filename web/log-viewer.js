// The log viewer of the run page.

import { escapeRegExp, h } from "./dom.js";
import { lineCount } from "./code-editor.js";

// --- Run details: the log viewer ------------------------------------------------------------

// Rows per block (blocks off screen skip layout and paint), the most rows painted in one task,
// and the time one task may spend painting before it yields to the page.
export const LOG_BLOCK = 500;

export const LOG_SLICE = 5000;

export const LOG_SLICE_MS = 40;

// Splits text into lines; `partial` tells whether the last line has no line end yet.
export function splitLog(text) {
  if (text === "") return { lines: [], partial: false };
  const lines = text.split("\n");
  const partial = lines[lines.length - 1] !== "";
  if (!partial) lines.pop();
  return { lines, partial };
}

// A dark viewer of numbered text rows with search. Rows are built as text nodes, painted in
// slices so a long log never blocks the page, and search only touches rows whose highlights
// change.
export function createLogViewer({ onCounter }) {
  const el = h("div", { class: "viewer log-viewer", tabindex: "0", "aria-label": "Log" });
  const v = {
    el,
    lines: [],
    partial: false,
    rows: [], // painted row elements, by line index
    blocks: [],
    painted: 0,
    paintTimer: null,
    query: "",
    matches: [], // {line, start, end}
    matchRows: new Map(), // line -> indexes into matches
    active: -1,
    pendingScroll: false,
  };

  const nearBottom = () => el.scrollHeight - el.scrollTop - el.clientHeight <= 60;

  function rowText(i) {
    const line = v.lines[i];
    const idx = v.matchRows.get(i);
    if (!idx) return [document.createTextNode(line)];
    const parts = [];
    let at = 0;
    for (const m of idx) {
      const match = v.matches[m];
      if (match.start > at) parts.push(document.createTextNode(line.slice(at, match.start)));
      parts.push(h("mark", { class: m === v.active ? "active" : undefined, dataset: { match: String(m) } }, line.slice(match.start, match.end)));
      at = match.end;
    }
    if (at < line.length) parts.push(document.createTextNode(line.slice(at)));
    return parts;
  }

  function makeRow(i) {
    const tx = h("span", { class: "tx" });
    tx.append(...rowText(i));
    return h("div", { class: "row" }, h("span", { class: "ln" }, String(i + 1)), tx);
  }

  function refreshRow(i) {
    const row = v.rows[i];
    if (row) row.lastChild.replaceChildren(...rowText(i));
  }

  // Rows live in blocks of up to LOG_BLOCK rows (see .log-viewer .rows in the style sheet).
  function paintRange(from, to) {
    const frag = document.createDocumentFragment();
    let block = v.blocks[v.blocks.length - 1];
    let blockFrag = null;
    for (let i = from; i < to; i++) {
      if (!block || block.childElementCount + (blockFrag ? blockFrag.childElementCount : 0) >= LOG_BLOCK) {
        if (blockFrag) block.append(blockFrag);
        block = h("div", { class: "rows" });
        v.blocks.push(block);
        frag.append(block);
        blockFrag = document.createDocumentFragment();
      } else if (!blockFrag) {
        blockFrag = document.createDocumentFragment();
      }
      const row = makeRow(i);
      v.rows[i] = row;
      blockFrag.append(row);
    }
    if (blockFrag) block.append(blockFrag);
    el.append(frag);
    v.painted = to;
  }

  function paintMore(stick) {
    v.paintTimer = null;
    // A view the user has left paints nothing more.
    if (!el.isConnected && v.painted > 0) return;
    const started = performance.now();
    const limit = Math.min(v.lines.length, v.painted + LOG_SLICE);
    while (v.painted < limit && performance.now() - started < LOG_SLICE_MS) {
      paintRange(v.painted, Math.min(limit, v.painted + LOG_BLOCK));
    }
    if (stick) el.scrollTop = el.scrollHeight;
    if (v.painted < v.lines.length) {
      v.paintTimer = setTimeout(() => paintMore(stick && nearBottom()), 0);
    } else if (v.pendingScroll) {
      v.pendingScroll = false;
      scrollToActive();
    }
  }

  function stopPainting() {
    clearTimeout(v.paintTimer);
    v.paintTimer = null;
  }

  function counterText() {
    if (!v.query) return "";
    return `${v.matches.length ? v.active + 1 : 0} of ${v.matches.length}`;
  }

  function findIn(from, to) {
    const found = [];
    if (!v.query) return found;
    const re = new RegExp(escapeRegExp(v.query), "gi");
    for (let i = from; i < to; i++) {
      const line = v.lines[i];
      if (line.length < v.query.length) continue;
      re.lastIndex = 0;
      let m;
      while ((m = re.exec(line)) !== null) {
        found.push({ line: i, start: m.index, end: m.index + m[0].length });
        if (m[0].length === 0) re.lastIndex += 1;
      }
    }
    return found;
  }

  function indexMatches(list, offset) {
    list.forEach((m, k) => {
      const at = v.matchRows.get(m.line);
      if (at) at.push(offset + k);
      else v.matchRows.set(m.line, [offset + k]);
    });
  }

  function scrollToActive() {
    if (v.active < 0) return;
    const line = v.matches[v.active].line;
    const row = v.rows[line];
    if (!row) {
      v.pendingScroll = true;
      return;
    }
    const box = row.getBoundingClientRect();
    const top = box.top - el.getBoundingClientRect().top + el.scrollTop;
    el.scrollTop = top - el.clientHeight / 2 + box.height / 2;
  }

  function setActive(index, scroll = true) {
    const old = v.active;
    v.active = index;
    const mark = (m, on) => {
      const row = v.rows[v.matches[m].line];
      const node = row && row.querySelector(`mark[data-match="${m}"]`);
      if (node) node.classList.toggle("active", on);
    };
    if (old >= 0 && old < v.matches.length) mark(old, false);
    if (index >= 0) mark(index, true);
    onCounter(counterText());
    if (scroll) scrollToActive();
  }

  const api_ = {
    el,
    get text() {
      return v.lines.join("\n") + (v.lines.length && !v.partial ? "\n" : "");
    },
    get lineCount() {
      return v.lines.length;
    },
    get painting() {
      return v.paintTimer !== null;
    },
    // A single message in place of the log (loading, errors).
    message(text) {
      stopPainting();
      v.lines = [];
      v.partial = false;
      v.rows = [];
      v.blocks = [];
      v.painted = 0;
      v.matches = [];
      v.matchRows = new Map();
      v.active = -1;
      el.replaceChildren(h("div", { class: "viewer-message" }, text));
      onCounter(counterText());
    },
    // Replaces the whole text.
    replace(text) {
      const stick = nearBottom();
      const keep = el.scrollTop;
      stopPainting();
      const { lines, partial } = splitLog(text);
      v.lines = lines;
      v.partial = partial;
      v.rows = [];
      v.blocks = [];
      v.painted = 0;
      el.replaceChildren();
      const found = findIn(0, lines.length);
      v.matches = found;
      v.matchRows = new Map();
      indexMatches(found, 0);
      v.active = found.length ? Math.min(Math.max(v.active, 0), found.length - 1) : -1;
      onCounter(counterText());
      paintMore(stick);
      if (!stick) el.scrollTop = keep;
    },
    // Adds text that follows what is shown; only new rows are built.
    append(text) {
      if (text === "") return;
      const stick = nearBottom();
      const { lines, partial } = splitLog(text);
      let from = v.lines.length;
      if (v.partial && lines.length) {
        // The last shown line had no line end yet: the first new piece continues it.
        const last = v.lines.length - 1;
        v.lines[last] += lines.shift();
        from = last;
        // Its matches are found again below.
        const old = v.matchRows.get(last);
        if (old) {
          const keepUntil = old[0];
          v.matches.length = keepUntil;
          v.matchRows.delete(last);
          if (v.active >= keepUntil) v.active = keepUntil - 1;
        }
      }
      const partialNow = lines.length ? partial : v.partial && partial;
      v.lines.push(...lines);
      v.partial = partialNow;
      const found = findIn(from, v.lines.length);
      indexMatches(found, v.matches.length);
      v.matches.push(...found);
      if (v.active < 0 && v.matches.length) v.active = 0;
      if (from < v.painted) {
        refreshRow(from);
        from += 1;
      }
      if (v.paintTimer === null && v.painted < v.lines.length) {
        if (v.lines.length - v.painted <= LOG_SLICE) {
          paintRange(v.painted, v.lines.length);
          if (stick) el.scrollTop = el.scrollHeight;
        } else {
          paintMore(stick);
        }
      }
      onCounter(counterText());
    },
    search(query) {
      const oldRows = new Set(v.matchRows.keys());
      v.query = query;
      const found = findIn(0, v.lines.length);
      v.matches = found;
      v.matchRows = new Map();
      indexMatches(found, 0);
      v.active = found.length ? 0 : -1;
      // Only rows that had or have matches are rebuilt.
      for (const line of v.matchRows.keys()) oldRows.add(line);
      for (const line of oldRows) refreshRow(line);
      onCounter(counterText());
      scrollToActive();
    },
    step(delta) {
      if (!v.matches.length) return;
      const n = v.matches.length;
      setActive((((v.active + delta) % n) + n) % n);
    },
    get matchCount() {
      return v.matches.length;
    },
    get query() {
      return v.query;
    },
    stop: stopPainting,
  };
  return api_;
}
