// The text renderer: the entry's own markup is parsed first, then values go in as text, so
// a device called "**x** `y`" shows literally. Each piece is {text, code?, bold?, value?}.

import { entry, pick } from './messages.js';
import { markHidden } from './format.js';

const TOKEN = /`([^`]*)`|\*\*|\{([A-Za-z][A-Za-z0-9]*)\}/g;

export function renderText(text, values = {}) {
  const pieces = [];
  let bold = false;
  let last = 0;
  const push = (p) => {
    if (p.text !== '') pieces.push(bold ? { ...p, bold: true } : p);
  };
  for (const m of text.matchAll(TOKEN)) {
    if (m.index > last) push({ text: text.slice(last, m.index) });
    last = m.index + m[0].length;
    if (m[1] !== undefined) push({ text: m[1], code: true });
    else if (m[0] === '**') bold = !bold;
    else {
      const name = m[2];
      const v = values[name];
      if (v === undefined || v === null) push({ text: m[0] });
      else push({ text: markHidden(String(v)), value: true });
    }
  }
  if (last < text.length) push({ text: text.slice(last) });
  return pieces;
}

/** Renders a table entry by name with the values the view passes. */
export function t(name, values = {}) {
  return renderText(pick(entry(name), values), values);
}

/** The plain-text form (accessible names): the pieces without markup. */
export function plain(pieces) {
  return pieces.map((p) => p.text).join('');
}

/** Shorthand: the plain text of an entry. */
export function tp(name, values = {}) {
  return plain(t(name, values));
}
