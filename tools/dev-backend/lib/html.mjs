// HTML helpers. Every text that reaches a page goes through esc(), in element content and in
// double-quoted attribute values alike; nothing captured from a session is ever placed in a
// script, a style, an href or an unquoted attribute.

const ENTITIES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

export function esc(value) {
  return String(value ?? '').replace(/[&<>"']/g, (c) => ENTITIES[c]);
}

// A tagged template that escapes every interpolated value unless it is already markup made
// by html`` itself (or raw()).
class Markup {
  constructor(text) {
    this.text = text;
  }
  toString() {
    return this.text;
  }
}

export function raw(text) {
  return new Markup(String(text));
}

function part(v) {
  if (v instanceof Markup) return v.text;
  if (Array.isArray(v)) return v.map(part).join('');
  if (v === null || v === undefined || v === false) return '';
  return esc(v);
}

export function html(strings, ...values) {
  let out = strings[0];
  for (let i = 0; i < values.length; i++) out += part(values[i]) + strings[i + 1];
  return new Markup(out);
}

// The shared look of the backend's pages: the warm dark theme of the desktop program.
export const BASE_STYLE = `
:root { color-scheme: dark; }
* { box-sizing: border-box; }
body { margin: 0; background: #1B1814; color: #E9DFC9; font: 14px/1.45 Inter, system-ui, sans-serif; }
a { color: #E3A483; }
h1, h2 { font-family: Fraunces, Georgia, serif; color: #FBF8F1; font-weight: 600; }
.card { background: #241F1A; border: 1px solid #3E3833; border-radius: 16px; padding: 24px; }
.muted { color: #A99E90; }
button { font: inherit; cursor: pointer; }
code, .mono { font-family: "JetBrains Mono", ui-monospace, monospace; font-size: 12px; }
`;
