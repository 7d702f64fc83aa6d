import { expect, test } from 'vitest';
import { UpdateStore, resultLine, checkedLine } from '../../src/lib/update_store.svelte.js';
import { tp } from '../../src/lib/render.js';

const state = (seq, extra = {}) => ({ seq, enabled: false, lastChecked: null, installedVersion: '0.8.6', notice: null, result: null, checking: false, offer: false, ...extra });

function fakeBridge() {
  const b = { calls: [], release: null };
  b.onState = async (fn) => ((b.push = fn), () => (b.push = null));
  b.get = () => new Promise((r) => (b.release = r));
  b.installGet = async () => ({ phase: 'idle' });
  b.setEnabled = async (enabled) => (b.calls.push(['setEnabled', enabled]), b.answer ?? { ok: true, value: state(9, { enabled }) });
  b.checkNow = async () => (b.calls.push(['checkNow']), b.answer ?? { ok: true, value: state(10) });
  b.dismiss = async (kind) => (b.calls.push(['dismiss', kind]), b.answer ?? { ok: true, value: state(11) });
  b.openPage = async (page) => (b.calls.push(['open', page]), b.answer ?? { ok: true, value: null });
  b.offerShown = async () => (b.calls.push(['offerShown']), state(12));
  return b;
}

test('a pushed state wins over a late get; a smaller seq is dropped', async () => {
  const b = fakeBridge();
  const s = new UpdateStore(b);
  const started = s.start();
  await new Promise((r) => setTimeout(r, 0));
  b.push(state(5, { enabled: true }));
  b.release(state(7));
  await started;
  expect(s.card.seq).toBe(5);
  b.push(state(4));
  expect(s.card.seq).toBe(5);
  b.push(null);
  b.push({ seq: 'x' });
  expect(s.card.seq).toBe(5);
});

test('marks: set on failure, cleared on success and by a newer state; offer reported once', async () => {
  const b = fakeBridge();
  const s = new UpdateStore(b);
  const started = s.start();
  await new Promise((r) => setTimeout(r, 0));
  b.release(state(1));
  await started;
  b.answer = { ok: false, error: { error: 'storage' } };
  await s.setEnabled(true);
  await s.open('privacy');
  expect([...s.failed].sort()).toEqual(['privacy', 'switch']);
  b.answer = undefined;
  await s.open('privacy');
  expect([...s.failed]).toEqual(['switch']);
  s.accept(state(2));
  expect(s.failed.size).toBe(0);
  await s.offerShown();
  await s.offerShown();
  expect(b.calls.filter((c) => c[0] === 'offerShown')).toHaveLength(1);
  s.accept(state(20, { checking: true }));
  await s.checkNow();
  expect(b.calls.filter((c) => c[0] === 'checkNow')).toHaveLength(0);
});

test.each([
  [state(1, { checking: true }), [], 'Checking…'],
  [state(1, { result: { code: 'latest', version: null } }), [], 'You have the latest version (0.8.6).'],
  [state(1, { result: { code: 'newer', version: '0.9.0' } }), [], 'Version 0.9.0 may be available.'],
  [state(1, { result: { code: 'latest', version: '0.8.6' } }), ['check'], 'Could not check. Nothing was changed.'],
  [state(1, { result: { code: 'noInformation' } }), [], 'There is no release information yet.'],
  [state(1, { result: { code: 'whatever' } }), [], null],
])('result line %#', (card, failed, text) => {
  const l = resultLine(card, new Set(failed));
  expect(l && tp(l.name, l.values)).toBe(text);
});

test('the last check shown is the last one that got an answer', async () => {
  const s = new UpdateStore(fakeBridge());
  expect(checkedLine(s.card, s.answeredAt)).toBeNull();
  const steps = [
    // [state, what the card says]
    [state(1, { lastChecked: 100, result: null }), { name: 'update.lastChecked', at: 100 }],
    [state(2, { lastChecked: 200, checking: true }), { name: 'update.lastChecked', at: 100 }],
    [state(3, { lastChecked: 200, result: { code: 'failed', version: null } }), { name: 'update.lastChecked', at: 100 }],
    [state(4, { lastChecked: 300, result: { code: 'noInformation', version: null } }), { name: 'update.lastChecked', at: 300 }],
    [state(5, { lastChecked: null, result: null }), { name: 'update.neverChecked' }],
  ];
  for (const [st, line] of steps) {
    s.accept(st);
    expect(checkedLine(s.card, s.answeredAt)).toEqual(line);
  }
  // A page that first hears of a failed check knows of no check that got an answer.
  const fresh = new UpdateStore(fakeBridge());
  fresh.accept(state(1, { lastChecked: 200, result: { code: 'failed', version: null } }));
  expect(checkedLine(fresh.card, fresh.answeredAt)).toBeNull();
  fresh.accept(state(2, { lastChecked: null, checking: true }));
  expect(checkedLine(fresh.card, fresh.answeredAt)).toEqual({ name: 'update.neverChecked' });
});
