// Static checks over the page's sources: no words outside the message table, no raw HTML,
// no colour outside the token sheet.
import { expect, test } from 'vitest';
import { readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { parse } from 'svelte/compiler';
import { join } from 'node:path';

const SRC = new URL('../../src/', import.meta.url).pathname;
const components = readdirSync(join(SRC, 'views')).map((f) => join(SRC, 'views', f)).concat([join(SRC, 'App.svelte')]);

const WORD = /[A-Za-z]{2,}/;
const NAMED = new Set(['aria-label', 'title', 'placeholder', 'alt']);

// Walks the component's template: text nodes, the accessible attributes of elements, raw HTML.
function findLiterals(file) {
  const ast = parse(readFileSync(file, 'utf8'), { modern: true });
  const found = [];
  const walk = (node, inElementAttr = false) => {
    if (!node || typeof node !== 'object') return;
    if (Array.isArray(node)) return node.forEach((n) => walk(n, inElementAttr));
    if (node.type === 'HtmlTag') found.push(`${file}: {@html}`);
    if (node.type === 'Text' && !inElementAttr && WORD.test(node.data)) found.push(`${file}: text "${node.data.trim()}"`);
    if (node.type === 'RegularElement' || node.type === 'SvelteElement') {
      for (const a of node.attributes ?? []) {
        if (a.type === 'Attribute' && NAMED.has(a.name) && Array.isArray(a.value)) {
          for (const v of a.value) if (v.type === 'Text' && WORD.test(v.data)) found.push(`${file}: ${a.name}="${v.data}"`);
        }
      }
      walk(node.fragment);
      return;
    }
    for (const [k, v] of Object.entries(node)) {
      if (k === 'instance' || k === 'module' || k === 'css' || k === 'attributes' || k === 'expression') continue;
      walk(v, inElementAttr);
    }
  };
  walk(ast.fragment);
  return found;
}

test('components carry no literal words in markup or accessible attributes, and no raw HTML', () => {
  expect(components.flatMap(findLiterals)).toEqual([]);
  // The check itself finds what it must.
  const probe = join(tmpdir(), 'probe.svelte');
  writeFileSync(probe, '<p>Hello</p><button aria-label="Close">x</button>{@html a}<Comp title="x.y" />');
  expect(findLiterals(probe).length).toBe(3);
});

test('colours are tokens: no colour literal outside the token blocks of the style sheet', () => {
  const COLOUR = /#[0-9a-fA-F]{3,8}\b|\brgba?\(|\bhsla?\(/;
  const found = [];
  for (const file of components) {
    if (COLOUR.test(readFileSync(file, 'utf8'))) found.push(file);
  }
  const css = readFileSync(join(SRC, 'style.css'), 'utf8');
  // Drop the two token blocks (light and dark); nothing else may hold a colour.
  const rest = css.replace(/:root\s*\{[^}]*\}/g, '');
  for (const line of rest.split('\n')) if (COLOUR.test(line)) found.push(line.trim());
  expect(found).toEqual([]);
});
