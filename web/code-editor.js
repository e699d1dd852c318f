// A text area with a line-number gutter and the keys a code editor has.

import { h } from "./dom.js";

// A read-only-friendly text area with a line-number gutter kept in step with its scrolling.
export function codeEditor({ value = "", readOnly = false, ariaLabel = "" } = {}) {
  const gutter = h("div", { class: "gutter", "aria-hidden": "true" });
  const textarea = h("textarea", { spellcheck: "false", "aria-label": ariaLabel, readonly: readOnly, wrap: "off" });
  textarea.value = value;
  const wrap = h("div", { class: "code-editor" }, gutter, textarea);
  let shownLines = -1;
  let highlighted = 0;
  const refresh = () => {
    const count = textarea.value.split("\n").length;
    if (count !== shownLines) {
      shownLines = count;
      const frag = document.createDocumentFragment();
      for (let i = 1; i <= count; i++) {
        frag.append(h("div", { class: i === highlighted ? "hl" : undefined }, String(i)));
      }
      gutter.replaceChildren(frag);
    }
    gutter.scrollTop = textarea.scrollTop;
  };
  textarea.addEventListener("input", refresh);
  textarea.addEventListener("scroll", () => {
    gutter.scrollTop = textarea.scrollTop;
  });
  refresh();
  return {
    el: wrap,
    textarea,
    refresh,
    get value() {
      return textarea.value;
    },
    set value(text) {
      textarea.value = text;
      refresh();
    },
    // Marks one line in the gutter (0 clears the mark).
    highlightLine(line) {
      highlighted = line;
      shownLines = -1;
      refresh();
    },
  };
}

export function lineHeightOf(textarea) {
  const value = parseFloat(getComputedStyle(textarea).lineHeight);
  return Number.isFinite(value) && value > 0 ? value : 20;
}

export function paddingTopOf(textarea) {
  return parseFloat(getComputedStyle(textarea).paddingTop) || 0;
}

export function lineCount(text) {
  return text.split("\n").length;
}

// ---- YAML editor ----

// Replaces a range of the text area as typing would (keeps the browser's undo history).
export function replaceTextRange(textarea, text, start, end) {
  textarea.focus({ preventScroll: true });
  textarea.setSelectionRange(start, end);
  let done = false;
  try {
    done = document.execCommand("insertText", false, text);
  } catch (_) {
    done = false;
  }
  if (!done || textarea.value.slice(start, start + text.length) !== text) {
    textarea.setRangeText(text, start, end, "end");
    textarea.dispatchEvent(new Event("input", { bubbles: true }));
  }
}

let hintSerial = 0;

// Tab / Shift+Tab indent and outdent by two spaces; Enter keeps the current line's indentation.
// So that keyboard users are not trapped, Escape hands the next Tab (or Shift+Tab) back to the
// browser, which moves the focus on as usual. Returns the hint telling so, tied to the text area
// by aria-describedby; the caller puts it under the editor.
export function attachIndentKeys(textarea) {
  const hint = h(
    "p",
    { id: `indentKeysHint${++hintSerial}`, class: "muted note editor-hint" },
    "Tab indents. To leave the editor with the keyboard, press Escape, then Tab."
  );
  textarea.setAttribute("aria-describedby", [textarea.getAttribute("aria-describedby"), hint.id].filter(Boolean).join(" "));
  let released = false;
  textarea.addEventListener("blur", () => {
    released = false;
  });
  textarea.addEventListener("keydown", (event) => {
    if (event.isComposing || event.altKey || event.ctrlKey || event.metaKey) return;
    if (event.key === "Escape") {
      released = true;
      return;
    }
    const leaving = released;
    // Shift alone does not use up the released state: Shift+Tab needs it pressed first.
    if (event.key !== "Shift") released = false;
    if (event.key === "Tab" && leaving) return;
    const value = textarea.value;
    const start = textarea.selectionStart;
    const end = textarea.selectionEnd;
    const lineStart = value.lastIndexOf("\n", start - 1) + 1;
    if (event.key === "Enter") {
      event.preventDefault();
      const indent = /^ */.exec(value.slice(lineStart, start))[0];
      replaceTextRange(textarea, "\n" + indent, start, end);
      return;
    }
    if (event.key !== "Tab") return;
    event.preventDefault();
    const selected = value.slice(start, end);
    if (!event.shiftKey && !selected.includes("\n")) {
      replaceTextRange(textarea, "  ", start, end);
      return;
    }
    // A selection ending right after a line break does not take in the next line.
    const lastPos = end > start && value[end - 1] === "\n" ? end - 1 : end;
    let blockEnd = value.indexOf("\n", lastPos);
    if (blockEnd < 0) blockEnd = value.length;
    const lines = value.slice(lineStart, blockEnd).split("\n");
    const shift = lines.map((line) => (event.shiftKey ? -Math.min(2, /^ */.exec(line)[0].length) : 2));
    const changed = lines.map((line, i) => (shift[i] > 0 ? "  " + line : line.slice(-shift[i])));
    if (shift.every((s) => s === 0)) return;
    // Maps a position of the old text into the new one.
    const mapPos = (pos) => {
      let offset = lineStart;
      let delta = 0;
      for (let i = 0; i < lines.length; i++) {
        const lineEnd = offset + lines[i].length;
        if (pos <= lineEnd || i === lines.length - 1) {
          const column = pos - offset;
          const moved = shift[i] > 0 ? shift[i] : -Math.min(column, -shift[i]);
          return pos + delta + moved;
        }
        delta += shift[i];
        offset = lineEnd + 1;
      }
      return pos + delta;
    };
    const newStart = mapPos(start);
    const newEnd = mapPos(end);
    replaceTextRange(textarea, changed.join("\n"), lineStart, blockEnd);
    textarea.setSelectionRange(newStart, Math.max(newStart, newEnd));
  });
  return hint;
}
