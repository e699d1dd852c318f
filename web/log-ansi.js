// Colour and style sequences (SGR) of tool output, read into runs of plain text with a style.
// Only the styles are kept; the text of a line is what search and copy see.

// The 16 colours, each readable on the viewer's dark background (contrast 6:1 or more); the
// classes fg-0..fg-15 and bg-0..bg-15 are made from them (see paletteSheet).
export const PALETTE = [
  "#8b93a1", "#f47b84", "#5fc77a", "#e5c25c", "#72a7f5", "#d38ae2", "#4fc6d4", "#c9d1dc",
  "#a3acba", "#ff9aa1", "#8ce0a0", "#ffe27a", "#9cc2ff", "#eaa8f5", "#8ae3ec", "#ffffff",
];
const VIEWER_INK = [0xd6, 0xde, 0xeb];
const VIEWER_BG = [0x0b, 0x0f, 0x19];
// Text below this contrast with what is behind it is made lighter or darker until it reads.
const MIN_CONTRAST = 4.5;

const hexRgb = (hex) => [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16));
const PALETTE_RGB = PALETTE.map(hexRgb);

// A colour is a palette index (0-15) or [r, g, b]; null is the viewer's own.
function colour256(n) {
  if (n < 16) return n;
  if (n < 232) {
    const level = [0, 95, 135, 175, 215, 255];
    const k = n - 16;
    return [level[Math.floor(k / 36)], level[Math.floor(k / 6) % 6], level[k % 6]];
  }
  const grey = 8 + 10 * (n - 232);
  return [grey, grey, grey];
}

const DEFAULT = Object.freeze({ fg: null, bg: null, bold: false, italic: false, underline: false, key: "" });
const interned = new Map([["", DEFAULT]]);

// Styles are shared objects, one per distinct look, so a long log holds few of them.
function intern(s) {
  const part = (c) => (c === null ? "" : typeof c === "number" ? String(c) : c.join(","));
  const key = `${part(s.fg)}/${part(s.bg)}/${s.bold ? "b" : ""}${s.italic ? "i" : ""}${s.underline ? "u" : ""}`;
  const plain = key === "//";
  if (plain) return DEFAULT;
  let found = interned.get(key);
  if (!found) {
    found = Object.freeze({ ...s, key });
    interned.set(key, found);
  }
  return found;
}

const byte = (v) => Math.min(255, Math.max(0, Number(v) || 0));

// Reads an extended colour (38/48) from its parameters: "5;n" or "2;r;g;b" after a semicolon,
// or the colon form "38:5:n", "38:2:r:g:b", "38:2:space:r:g:b". Returns [colour, how many of the
// following semicolon parameters it used].
function extended(sub, rest) {
  if (sub.length > 1) {
    if (sub[1] === "5") return [colour256(byte(sub[2])), 0];
    if (sub[1] === "2") {
      const rgb = sub.length >= 6 ? sub.slice(3, 6) : sub.slice(2, 5);
      return [rgb.map(byte), 0];
    }
    return [undefined, 0];
  }
  if (rest[0] === "5") return [colour256(byte(rest[1])), 2];
  if (rest[0] === "2") return [rest.slice(1, 4).map(byte), 4];
  return [undefined, 0];
}

// The style after one SGR sequence's parameter list.
function apply(style, params) {
  const s = { fg: style.fg, bg: style.bg, bold: style.bold, italic: style.italic, underline: style.underline };
  const list = params === "" ? ["0"] : params.split(";");
  for (let i = 0; i < list.length; i++) {
    const sub = list[i].split(":");
    const code = sub[0] === "" ? 0 : Number(sub[0]);
    if (code === 0) Object.assign(s, { fg: null, bg: null, bold: false, italic: false, underline: false });
    else if (code === 1) s.bold = true;
    else if (code === 3) s.italic = true;
    else if (code === 4) s.underline = sub.length < 2 || sub[1] !== "0";
    else if (code === 22) s.bold = false;
    else if (code === 23) s.italic = false;
    else if (code === 24) s.underline = false;
    else if (code >= 30 && code <= 37) s.fg = code - 30;
    else if (code >= 90 && code <= 97) s.fg = code - 90 + 8;
    else if (code === 39) s.fg = null;
    else if (code >= 40 && code <= 47) s.bg = code - 40;
    else if (code >= 100 && code <= 107) s.bg = code - 100 + 8;
    else if (code === 49) s.bg = null;
    else if (code === 38 || code === 48) {
      const [c, used] = extended(sub, list.slice(i + 1));
      if (c !== undefined) s[code === 38 ? "fg" : "bg"] = c;
      i += used;
    }
  }
  return intern(s);
}

const SGR = /\x1b\[([0-9;:]*)m/g;

// Reads one line written with `state` in force. Returns its plain text, its runs ([{text,
// style}], or null when the whole line is in the viewer's own style) and the style in force
// after it, which the next line starts with.
export function readLine(raw, state = DEFAULT) {
  if (raw.indexOf("\x1b") < 0) {
    return { text: raw, runs: state === DEFAULT ? null : [{ text: raw, style: state }], state };
  }
  const runs = [];
  let style = state;
  let at = 0;
  let text = "";
  SGR.lastIndex = 0;
  let m;
  while ((m = SGR.exec(raw)) !== null) {
    if (m.index > at) runs.push({ text: raw.slice(at, m.index), style });
    style = apply(style, m[1]);
    at = SGR.lastIndex;
  }
  if (at < raw.length) runs.push({ text: raw.slice(at), style });
  // Any other escape the server let through is not shown as text.
  for (const r of runs) {
    r.text = r.text.replace(/\x1b/g, "");
    text += r.text;
  }
  const plain = runs.every((r) => r.style === DEFAULT);
  return { text, runs: plain ? null : runs.filter((r) => r.text !== ""), state: style };
}

export const PLAIN = DEFAULT;

function luminance([r, g, b]) {
  const lin = (v) => {
    const c = v / 255;
    return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
  };
  return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
}

function contrast(a, b) {
  const x = luminance(a);
  const y = luminance(b);
  return (Math.max(x, y) + 0.05) / (Math.min(x, y) + 0.05);
}

// A colour as readable as needed on `bg`: moved towards white on a dark background, towards
// black on a light one, in small steps, so it keeps its hue where it can.
export function readable(fg, bg) {
  if (contrast(fg, bg) >= MIN_CONTRAST) return fg;
  const target = luminance(bg) < 0.18 ? 255 : 0;
  for (let t = 0.1; t < 1; t += 0.1) {
    const mixed = fg.map((v) => Math.round(v + (target - v) * t));
    if (contrast(mixed, bg) >= MIN_CONTRAST) return mixed;
  }
  return [target, target, target];
}

const rgbOf = (c, fallback) => (c === null ? fallback : typeof c === "number" ? PALETTE_RGB[c] : c);
const css = ([r, g, b]) => `rgb(${r}, ${g}, ${b})`;

// How a style is drawn: its class list and the colours set on the element (256 and 24-bit
// colours, and any text colour moved to stay readable). Worked out once per style.
const looks = new WeakMap();
export function lookOf(style) {
  const known = looks.get(style);
  if (known) return known;
  const classes = [];
  let color = "";
  let background = "";
  if (typeof style.fg === "number") classes.push(`fg-${style.fg}`);
  if (typeof style.bg === "number") classes.push(`bg-${style.bg}`);
  if (Array.isArray(style.bg)) background = css(style.bg);
  if (style.bold) classes.push("b");
  if (style.italic) classes.push("i");
  if (style.underline) classes.push("u");
  const fg = rgbOf(style.fg, VIEWER_INK);
  const bg = rgbOf(style.bg, VIEWER_BG);
  const fit = readable(fg, bg);
  if (fit !== fg || Array.isArray(style.fg)) color = css(fit);
  const result = { className: classes.join(" "), color, background };
  // Styles are frozen and shared; their looks are kept beside them.
  looks.set(style, result);
  return result;
}

// The rules of the 16 colour classes, as a style sheet the page adopts (a constructed sheet, not
// markup, so the page's content policy allows it).
export function paletteSheet() {
  const sheet = new CSSStyleSheet();
  sheet.replaceSync(PALETTE.map((c, i) => `.log-viewer .fg-${i} { color: ${c}; }\n.log-viewer .bg-${i} { background-color: ${c}; }`).join("\n"));
  return sheet;
}
