// The log viewer of the run page: a virtualised list of numbered rows. Every row has the same
// height, so the row at any scroll position is known without laying the log out; only the rows
// on screen, plus a margin, are in the page, and a spacer as tall as the whole log keeps the
// scroll bar true. Lines keep their colours as styled text nodes; search, copy and the row
// texts tests read are the plain text.

import { escapeRegExp, h } from "./dom.js";
import { PLAIN, lookOf, paletteSheet, readLine } from "./log-ansi.js";

document.adoptedStyleSheets = [...document.adoptedStyleSheets, paletteSheet()];

// One row's height in pixels (the style sheet's line height) and the padding above the first row.
export const ROW_HEIGHT = 18;
const PAD = 6;
// Rows built above and below the visible ones, so a small scroll needs no new rows.
const MARGIN = 16;

// Splits text into lines; `partial` tells whether the last line has no line end yet.
export function splitLog(text) {
  if (text === "") return { lines: [], partial: false };
  const lines = text.split("\n");
  const partial = lines[lines.length - 1] !== "";
  if (!partial) lines.pop();
  return { lines, partial };
}

// An error line is the first line that reports a failure in words tools use: "error", "fatal",
// "fail", "failed", "failure", "panic", "exception" or "traceback" as a whole word, in any case
// (so "0 errors" or "continueOnError" do not count, "Error:" and "FAILED" do). When no line does,
// the log's last line is taken: a failure is told at the end.
const ERROR_LINE = /\b(error|fatal|fail|failed|failure|panic|exception|traceback)\b/i;

export function firstErrorLine(lines) {
  for (let i = 0; i < lines.length; i++) if (ERROR_LINE.test(lines[i])) return i;
  return lines.length - 1;
}

const pad2 = (n) => String(n).padStart(2, "0");

// Local time of day of a line, to the millisecond.
function clockText(ms) {
  const d = new Date(ms);
  return `${pad2(d.getHours())}:${pad2(d.getMinutes())}:${pad2(d.getSeconds())}.${String(d.getMilliseconds()).padStart(3, "0")}`;
}

// Time since the step's first line: "+4.25s", "+2:05.3", "+1:02:05".
function sinceText(ms) {
  const s = Math.max(0, ms) / 1000;
  if (s < 60) return `+${s.toFixed(2)}s`;
  const m = Math.floor(s / 60);
  if (m < 60) return `+${m}:${(s % 60).toFixed(1).padStart(4, "0")}`;
  return `+${Math.floor(m / 60)}:${pad2(m % 60)}:${pad2(Math.floor(s % 60))}`;
}

// `lineHref(n)` gives the address of line n (from 1); `onLine(n)` is told when a line number is
// clicked.
export function createLogViewer({ onCounter, lineHref = () => "", onLine = () => {} }) {
  const el = h("div", { class: "viewer log-viewer", tabindex: "0", "aria-label": "Log" });
  const rowsEl = h("div", { class: "log-rows" });
  const spacer = h("div", { class: "log-spacer" }, rowsEl);
  const v = {
    lines: [], // plain text of each line
    runs: [], // styled runs of a line, where it has colours
    times: [], // when a line began to arrive (Unix ms), where known
    firstTime: undefined, // the earliest of them: elapsed times count from it
    partial: false,
    partialRaw: "", // the unfinished last line as sent, and the style it started with
    partialState: PLAIN,
    state: PLAIN, // the style in force after the last whole line
    longest: 0,
    query: "",
    matches: [], // {line, start, end}
    matchRows: new Map(), // line -> indexes into matches
    active: -1,
    marked: -1,
    follow: false,
    showTimes: false,
    built: new Map(), // line -> its row, for the rows in the page
    from: 0,
    to: 0,
    showing: false, // rows, not a message
  };

  const atBottom = () => el.scrollHeight - el.scrollTop - el.clientHeight <= ROW_HEIGHT;

  // --- Rows --------------------------------------------------------------------------------

  function styled(text, style) {
    if (style === PLAIN) return document.createTextNode(text);
    const look = lookOf(style);
    const span = h("span", { class: look.className || undefined }, text);
    if (look.color) span.style.color = look.color;
    if (look.background) span.style.backgroundColor = look.background;
    return span;
  }

  // The line's runs cut at its matches: each match is one <mark> holding its styled pieces.
  function lineNodes(i) {
    const line = v.lines[i];
    const runs = v.runs[i] || [{ text: line, style: PLAIN }];
    const idx = v.matchRows.get(i) || [];
    const out = [];
    let k = 0;
    let mark = null;
    let pos = 0;
    for (const run of runs) {
      let a = 0;
      while (a < run.text.length) {
        const abs = pos + a;
        if (mark && abs >= v.matches[idx[k]].end) {
          mark = null;
          k += 1;
        }
        let cut = run.text.length;
        if (!mark && k < idx.length) {
          const m = v.matches[idx[k]];
          if (abs >= m.start) {
            mark = h("mark", { class: idx[k] === v.active ? "active" : undefined, dataset: { match: String(idx[k]) } });
            out.push(mark);
          } else cut = Math.min(cut, m.start - pos);
        }
        if (mark) cut = Math.min(cut, v.matches[idx[k]].end - pos);
        const node = styled(run.text.slice(a, cut), run.style);
        if (mark) mark.append(node);
        else out.push(node);
        a = cut;
      }
      pos += run.text.length;
    }
    return out;
  }

  function timeNode(i) {
    const t = v.times[i];
    if (t === undefined) return h("span", { class: "ts" });
    return h("span", { class: "ts" }, h("span", { class: "clock" }, clockText(t)), h("span", { class: "since" }, sinceText(t - v.firstTime)));
  }

  function buildRow(i) {
    const n = i + 1;
    const ln = h("a", { class: "ln", href: lineHref(n), tabindex: "-1", dataset: { line: String(n) } }, String(n));
    const row = h("div", { class: i === v.marked ? "row marked" : "row" }, ln);
    if (v.showTimes) row.append(timeNode(i));
    row.append(h("span", { class: "tx" }, ...lineNodes(i)));
    return row;
  }

  // Puts the rows from the visible range, plus the margin, in the page; rows already built are
  // kept as they are.
  function render(force = false) {
    if (!v.showing) return;
    const count = v.lines.length;
    const top = Math.max(0, Math.floor((el.scrollTop - PAD) / ROW_HEIGHT));
    const bottom = Math.min(count, Math.ceil((el.scrollTop + el.clientHeight) / ROW_HEIGHT) + 1);
    if (!force && top >= v.from && bottom <= v.to) return;
    const from = Math.max(0, top - MARGIN);
    const to = Math.min(count, bottom + MARGIN);
    const next = new Map();
    const list = [];
    for (let i = from; i < to; i++) {
      const row = (!force && v.built.get(i)) || buildRow(i);
      next.set(i, row);
      list.push(row);
    }
    v.built = next;
    v.from = from;
    v.to = to;
    rowsEl.style.transform = `translateY(${PAD + from * ROW_HEIGHT}px)`;
    rowsEl.replaceChildren(...list);
  }

  function rebuild(lines) {
    for (const i of lines) {
      const row = v.built.get(i);
      if (row) {
        const fresh = buildRow(i);
        row.replaceWith(fresh);
        v.built.set(i, fresh);
      }
    }
  }

  // The spacer's size follows the line count and the longest line; the gutter fits the largest
  // line number, so numbers never wrap.
  function resize() {
    const digits = String(Math.max(1, v.lines.length)).length;
    el.style.setProperty("--ln-digits", `${digits}ch`);
    spacer.style.height = `${v.lines.length * ROW_HEIGHT + 2 * PAD}px`;
    spacer.style.minWidth = `calc(${v.longest + digits}ch + ${v.showTimes ? "24ch + " : ""}40px)`;
  }

  function show() {
    if (v.showing) return;
    v.showing = true;
    el.replaceChildren(spacer);
  }

  el.addEventListener(
    "scroll",
    () => {
      v.follow = atBottom();
      render();
    },
    { passive: true }
  );
  // A new window size may show more rows.
  new ResizeObserver(() => render()).observe(el);

  el.addEventListener("click", (event) => {
    const link = event.target instanceof Element ? event.target.closest("a.ln") : null;
    if (!link || event.ctrlKey || event.metaKey || event.shiftKey || event.button !== 0) return;
    event.preventDefault();
    const n = Number(link.dataset.line);
    mark(n - 1);
    onLine(n);
  });

  // --- Lines in ------------------------------------------------------------------------------

  // Reads raw lines (with their colour sequences) after `state`; returns the state after them.
  function take(raws, state, at) {
    for (let k = 0; k < raws.length; k++) {
      const read = readLine(raws[k], state);
      state = read.state;
      v.lines[at + k] = read.text;
      if (read.runs) v.runs[at + k] = read.runs;
      else delete v.runs[at + k];
      if (read.text.length > v.longest) v.longest = read.text.length;
    }
    return state;
  }

  function addText(text, from) {
    const { lines, partial } = splitLog(text);
    let at = from;
    let state = v.state;
    if (v.partial && lines.length) {
      // The last shown line had no line end yet: the first new piece continues it.
      at = v.lines.length - 1;
      lines[0] = v.partialRaw + lines[0];
      state = v.partialState;
    }
    if (!lines.length) return at;
    if (state === PLAIN && at === v.lines.length && text.indexOf("\x1b") < 0) {
      // No colour at all (most logs): the lines are their own text.
      if (at === 0) v.lines = lines;
      else for (const line of lines) v.lines.push(line);
      for (const line of lines) if (line.length > v.longest) v.longest = line.length;
      v.partial = partial;
      v.partialRaw = partial ? lines[lines.length - 1] : "";
      v.partialState = PLAIN;
      return at;
    }
    const whole = partial ? lines.slice(0, -1) : lines;
    state = take(whole, state, at);
    v.partial = partial;
    if (partial) {
      v.partialRaw = lines[lines.length - 1];
      v.partialState = state;
      take([v.partialRaw], state, at + whole.length);
    }
    v.state = state;
    return at;
  }

  function addTimes(times, base) {
    if (!Array.isArray(times)) return;
    for (const pair of times) {
      if (!Array.isArray(pair)) continue;
      const line = base + Number(pair[0]);
      const ms = Number(pair[1]);
      if (!Number.isInteger(line) || line < 0 || v.times[line] !== undefined || !Number.isFinite(ms)) continue;
      v.times[line] = ms;
      if (v.firstTime === undefined || ms < v.firstTime) v.firstTime = ms;
    }
  }

  // --- Search --------------------------------------------------------------------------------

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

  // Drops the matches of lines from `line` on, to be found again.
  function dropMatchesFrom(line) {
    let keep = v.matches.length;
    while (keep > 0 && v.matches[keep - 1].line >= line) keep -= 1;
    for (let k = keep; k < v.matches.length; k++) v.matchRows.delete(v.matches[k].line);
    v.matches.length = keep;
    if (v.active >= keep) v.active = keep - 1;
  }

  // --- Positions -----------------------------------------------------------------------------

  // Scrolls so line i is in view, a little below the top (a third of the way down for `middle`).
  function scrollToLine(i, middle = false) {
    const y = PAD + i * ROW_HEIGHT;
    el.scrollTop = middle ? y - el.clientHeight / 3 : y - 3 * ROW_HEIGHT;
    render();
  }

  function toBottom() {
    el.scrollTop = el.scrollHeight;
    render();
  }

  // Shows and marks the line an opening asks for ({line} from 1, or "error"); false for others.
  function place(open) {
    let line = -1;
    if (open && typeof open === "object" && open.line >= 1 && open.line <= v.lines.length) line = open.line - 1;
    else if (open === "error" && v.lines.length) line = firstErrorLine(v.lines);
    if (line < 0) return false;
    mark(line);
    scrollToLine(line, open !== "error");
    return true;
  }

  function mark(i) {
    const old = v.marked;
    v.marked = i;
    rebuild([old, i]);
  }

  function setActive(index) {
    const old = v.active;
    v.active = index;
    const lines = new Set();
    if (old >= 0 && old < v.matches.length) lines.add(v.matches[old].line);
    if (index >= 0) lines.add(v.matches[index].line);
    rebuild(lines);
    onCounter(counterText());
    if (index >= 0) scrollToLine(v.matches[index].line, true);
  }

  function reset() {
    v.lines = [];
    v.runs = [];
    v.times = [];
    v.firstTime = undefined;
    v.partial = false;
    v.partialRaw = "";
    v.state = PLAIN;
    v.longest = 0;
    v.matches = [];
    v.matchRows = new Map();
    v.active = -1;
    v.marked = -1;
    v.built = new Map();
    v.from = 0;
    v.to = 0;
  }

  return {
    el,
    get text() {
      return v.lines.join("\n") + (v.lines.length && !v.partial ? "\n" : "");
    },
    // A single message in place of the log (loading, errors).
    message(text) {
      reset();
      v.showing = false;
      v.follow = false;
      el.replaceChildren(h("div", { class: "viewer-message" }, text));
      onCounter(counterText());
    },
    // Replaces the whole text (with its line times). `open` places a fresh log: {line} (from 1)
    // marks and shows that line, "error" its first error line, "tail" follows the end, anything
    // else its first line. Without it the view stays where it was, at the end if it followed it.
    replace(text, { times, open } = {}) {
      const follow = v.follow || (!v.showing && open === "tail");
      const keep = el.scrollTop;
      reset();
      addText(text, 0);
      addTimes(times, 0);
      v.matches = findIn(0, v.lines.length);
      indexMatches(v.matches, 0);
      v.active = v.matches.length ? 0 : -1;
      show();
      resize();
      if (place(open)) {
        // At the line asked for.
      } else if (follow) {
        toBottom();
      } else {
        el.scrollTop = open ? 0 : keep;
      }
      v.follow = follow && atBottom();
      render(true);
      onCounter(counterText());
    },
    // Adds text that follows what is shown (times counted from its first line); rows on screen
    // are kept, and a view that follows the end stays at it.
    append(text, { times } = {}) {
      if (text === "") return;
      const follow = v.follow;
      const before = v.lines.length;
      const base = v.partial ? before - 1 : before;
      const from = addText(text, before);
      addTimes(times, base);
      dropMatchesFrom(from);
      const found = findIn(from, v.lines.length);
      indexMatches(found, v.matches.length);
      v.matches.push(...found);
      if (v.active < 0 && v.matches.length) v.active = 0;
      resize();
      if (from < before) rebuild([from]);
      if (follow) toBottom();
      else render();
      v.follow = follow;
      onCounter(counterText());
    },
    search(query) {
      v.query = query;
      v.matches = findIn(0, v.lines.length);
      v.matchRows = new Map();
      indexMatches(v.matches, 0);
      v.active = v.matches.length ? 0 : -1;
      render(true);
      onCounter(counterText());
      if (v.active >= 0) scrollToLine(v.matches[0].line, true);
    },
    step(delta) {
      if (!v.matches.length) return;
      const n = v.matches.length;
      setActive((((v.active + delta) % n) + n) % n);
    },
    // Places a log whose text has all come in: see replace.
    place(open) {
      place(open);
    },
    // Shows or hides the time column.
    setTimes(on) {
      v.showTimes = on;
      el.classList.toggle("with-times", on);
      resize();
      render(true);
    },
  };
}
