import { expect, test } from 'vitest';
import { ClipboardStore, MAX_ROWS, textViewLines, lineCount } from '../../src/lib/clipboard_store.svelte.js';

const row = (seq, kind = 'received', extra = {}) => ({ seq, kind, peers: ['p'], at: 1000 * seq, len: 10, limit: null, eventId: `e${seq}`, applied: true, ...extra });
const flush = () => new Promise((r) => setTimeout(r, 0));

function fakeBridge(list = []) {
  const handlers = {};
  const gets = [];
  return {
    handlers,
    gets,
    activity: async () => list,
    get: (eventId) => new Promise((resolve) => gets.push({ eventId, resolve })),
    onActivity: async (fn) => ((handlers.activity = fn), () => delete handlers.activity),
    onReset: async (fn) => ((handlers.reset = fn), () => delete handlers.reset),
  };
}

test('rows are kept by seq, newest first; a seq already held is ignored; the list is bounded', async () => {
  const b = fakeBridge([row(3), row(1), 'junk', row(2, 'sent')]);
  const s = new ClipboardStore(b);
  await s.start();
  b.handlers.activity(row(2, 'notSent'));
  b.handlers.activity(row(5));
  b.handlers.activity(row(4, 'sent'));
  b.handlers.activity({ seq: 'x' });
  expect(s.rows.map((r) => [r.seq, r.kind])).toEqual([[5, 'received'], [4, 'sent'], [3, 'received'], [2, 'sent'], [1, 'received']]);
  for (let i = 6; i < 100; i += 1) b.handlers.activity(row(i));
  expect(s.rows).toHaveLength(MAX_ROWS);
  expect(s.rows[0].seq).toBe(99);
});

test('a reset empties the list and closes the dialog; late answers are dropped', async () => {
  const b = fakeBridge([row(1)]);
  const s = new ClipboardStore(b);
  await s.start();
  const opening = s.open(s.rows[0]);
  expect(s.dialog.state).toBe('loading');
  b.handlers.reset();
  expect(s.rows).toEqual([]);
  expect(s.dialog).toBeNull();
  b.gets[0].resolve({ ok: true, value: { eventId: 'e1', peerId: 'p', text: 'late', receivedAt: 1 } });
  await opening;
  expect(s.dialog).toBeNull();
});

test('dialog states: text, replaced, latest, none and failed', async () => {
  const b = fakeBridge([row(1), row(2)]);
  const s = new ClipboardStore(b);
  await s.start();
  let p = s.open(s.rows[1]);
  b.gets.shift().resolve({ ok: false, error: { error: 'notFound' } });
  await p;
  expect(s.dialog).toMatchObject({ state: 'replaced', loading: false, notifiedAt: null });
  // Only a notification that opened the dialog is named by it, also after "Show latest text".
  p = s.open(s.rows[1], 4200);
  b.gets.shift().resolve({ ok: true, value: null });
  await p;
  expect(s.dialog).toMatchObject({ state: 'replaced', notifiedAt: 4200 });
  p = s.showLatest();
  expect(s.dialog).toMatchObject({ loading: true, notifiedAt: 4200 });
  expect(s.dialog.loading).toBe(true);
  await s.showLatest(); // already loading: nothing more is asked
  expect(b.gets).toHaveLength(1);
  expect(b.gets[0].eventId).toBeNull();
  b.gets.shift().resolve({ ok: true, value: { eventId: 'e2', peerId: 'p', text: 'hi', receivedAt: 5 } });
  await p;
  expect(s.dialog).toMatchObject({ state: 'text', row: { seq: 2 } });

  p = s.open(s.rows[0]);
  b.gets.shift().resolve({ ok: true, value: null });
  await p;
  p = s.showLatest();
  b.gets.shift().resolve({ ok: true, value: null });
  await p;
  expect(s.dialog.state).toBe('none');

  p = s.open(s.rows[0]);
  b.gets.shift().resolve({ ok: false, error: { error: 'disconnected' } });
  await p;
  expect(s.dialog).toMatchObject({ state: 'failed', error: { error: 'disconnected' } });
  s.close();
  await flush();
  expect(s.dialog).toBeNull();
});

test('the text view: 3,000 lines show 2,000 and the rest', () => {
  const text = Array.from({ length: 3000 }, (_, i) => `line ${i + 1}`).join('\n');
  const v = textViewLines(text);
  expect(v.lines).toHaveLength(2000);
  expect(v.lines.at(-1)).toMatchObject({ n: 2000, text: 'line 2000', last: false });
  expect(v.rest.startsWith('line 2001\n')).toBe(true);
  expect(v.rest.endsWith('line 3000')).toBe(true);
  expect(lineCount(text)).toBe(3000);
});

test('the character budget also cuts inside one long line, never inside a surrogate pair', () => {
  const v = textViewLines('a'.repeat(262144));
  expect(v.lines).toHaveLength(1);
  expect(v.lines[0].text).toHaveLength(65536);
  expect(v.rest).toHaveLength(262144 - 65536);
  const emoji = textViewLines(`${'a'.repeat(9)}😀b`, { maxLines: 10, maxChars: 10 });
  expect(emoji.lines[0].text).toBe('a'.repeat(9));
  expect(emoji.rest).toBe('😀b');
  const short = textViewLines('x\ny\n');
  expect(short.lines.map((l) => [l.text, l.last])).toEqual([['x', false], ['y', false], ['', true]]);
  expect(short.rest).toBe('');
  expect(lineCount('x\ny\n')).toBe(3);
});
