import { describe, expect, test, vi } from 'vitest';
import { normalise, makeBridges } from '../../src/lib/bridges.js';
import { invoke, listen, emit, listenerCount, NO_SHELL } from '../../src/lib/shim.js';

describe('rejections become each family’s results', () => {
  test.each([
    // family, rejection, normalised
    ['settings', { error: 'refused', code: 'E_POLICY_DENIED' }, { error: 'refused', code: 'E_POLICY_DENIED' }],
    ['settings', { error: 'refused' }, { error: 'refused', code: '' }],
    ['settings', { error: 'notFound' }, { error: 'notFound' }],
    ['settings', { error: 'engine', code: 'E_X' }, { error: 'unavailable' }],
    ['trust', { error: 'engine', code: 'E_NOT_FOUND' }, { error: 'refused', code: 'E_NOT_FOUND' }],
    ['trust', { error: 'badToken' }, { error: 'badToken' }],
    ['trust', 'unknown command', { error: 'unavailable' }],
    ['trust', { code: 'E_X' }, { error: 'unavailable' }],
    ['transfer', { error: 'local' }, { error: 'local' }],
    ['transfer', { error: 'copyUnavailable' }, { error: 'unavailable' }],
    ['pairing', { error: 'engine' }, { error: 'engine', code: 'E_UNKNOWN' }],
    ['pairing', { error: 'engine', code: 'E_CANCELLED' }, { error: 'engine', code: 'E_CANCELLED' }],
    ['pairing', { error: 'refused', code: 'E_X' }, { error: 'notApplicable' }],
    ['pairing', null, { error: 'notApplicable' }],
    ['reset', { error: 'failed', code: 'E_STORAGE_FAILURE', unchanged: 'yes' }, { error: 'failed', code: 'E_STORAGE_FAILURE', message: '', unchanged: false }],
    ['reset', { error: 'failed', code: 'C', message: 'm', unchanged: true }, { error: 'failed', code: 'C', message: 'm', unchanged: true }],
    ['reset', [], { error: 'notApplicable' }],
    ['autostart', { error: 'needsApproval' }, { error: 'needsApproval' }],
    ['autostart', { error: 'unavailable' }, { error: 'failed' }],
    ['update', { error: 'opener' }, { error: 'opener' }],
    ['update', 42, { error: 'unavailable' }],
    ['defaultTarget', { error: 'notPaired' }, { error: 'notPaired' }],
    ['defaultTarget', { error: 'refused', code: 'E' }, { error: 'unavailable' }],
  ])('%s: %j', (family, raw, out) => expect(normalise(family, raw)).toEqual(out));

  test('start here answers a reason', async () => {
    const ipc = { invoke: vi.fn(), listen: vi.fn() };
    const { bridge } = makeBridges(ipc);
    ipc.invoke.mockRejectedValueOnce({ error: 'failed', failure: { kind: 'stateLocked' } });
    expect(await bridge.startHere()).toEqual({ ok: false, reason: 'stateLocked' });
    ipc.invoke.mockRejectedValueOnce('bad arguments');
    expect(await bridge.startHere()).toEqual({ ok: false, reason: 'notApplicable' });
    ipc.invoke.mockResolvedValueOnce(null);
    expect(await bridge.startHere()).toEqual({ ok: true });
  });

  test('neutral answers for failures the page never shows', async () => {
    const ipc = { invoke: vi.fn().mockRejectedValue({ error: 'x' }), listen: vi.fn().mockRejectedValue('no') };
    const b = makeBridges(ipc);
    expect(await b.bridge.snapshot()).toBeNull();
    expect(await b.clipboardBridge.activity()).toEqual([]);
    expect(await b.sendBridge.defaultGet()).toEqual({ defaultPeer: null, lastUsed: null });
    await expect(b.bridge.quit()).resolves.toBeUndefined();
    const un = await b.bridge.onState(() => {});
    expect(un()).toBeUndefined();
  });

  test('unknown list arguments go as null', async () => {
    const ipc = { invoke: vi.fn().mockResolvedValue({ items: [], next: null }), listen: vi.fn() };
    await makeBridges(ipc).transferBridge.list();
    expect(ipc.invoke).toHaveBeenCalledWith('transfer_list', { direction: null, peerId: null, includeTerminal: false, cursor: null });
  });

  test('the update bridge passes on only a greater seq', async () => {
    let handler;
    const ipc = { invoke: vi.fn(), listen: vi.fn(async (_n, fn) => ((handler = fn), () => {})) };
    const seen = [];
    await makeBridges(ipc).updateBridge.onState((s) => seen.push(s.seq));
    for (const s of [{ seq: 2 }, { seq: 2 }, { seq: 1 }, null, { seq: 'x' }, { seq: 5 }]) handler(s);
    expect(seen).toEqual([2, 5]);
  });
});

describe('shim', () => {
  test('without the shell every command fails cleanly', async () => {
    await expect(invoke('engine_snapshot')).rejects.toBe(NO_SHELL);
  });

  test('speaks the reply envelope of the message handler', async () => {
    const posted = [];
    const replies = [
      { ok: true, value: { a: 1 } },
      JSON.stringify({ ok: false, error: { error: 'refused', code: 'E_X' } }),
      { ok: false, error: 'unknown command' },
      'not json',
      { ok: true },
    ];
    globalThis.window = { webkit: { messageHandlers: { ipc: { postMessage: async (m) => (posted.push(m), replies.shift()) } } } };
    try {
      await expect(invoke('a', { x: undefined, y: 1 })).resolves.toEqual({ a: 1 });
      await expect(invoke('b')).rejects.toEqual({ error: 'refused', code: 'E_X' });
      await expect(invoke('c')).rejects.toBe('unknown command');
      await expect(invoke('d')).rejects.toBeTypeOf('string');
      await expect(invoke('e')).resolves.toBeNull();
      expect(posted[0]).toEqual({ cmd: 'a', args: { x: null, y: 1 } });
      expect(posted[1]).toEqual({ cmd: 'b', args: {} });
    } finally {
      delete globalThis.window;
    }
  });

  test('listeners: one throwing does not stop the others; unlisten is idempotent', async () => {
    const got = [];
    const before = listenerCount();
    const un1 = await listen('e', () => {
      throw new Error('bad payload');
    });
    const un2 = await listen('e', (p) => got.push(p));
    emit('e', 1);
    emit('other', 2);
    expect(got).toEqual([1]);
    un1();
    un1();
    un2();
    expect(listenerCount()).toBe(before);
  });
});

test('every command the bridges invoke is on the access list', async () => {
  const { default: ctx } = await import('../../app-context.json');
  const names = new Set();
  const ipc = { invoke: async (n) => (names.add(n), null), listen: async () => () => {} };
  const all = makeBridges(ipc);
  for (const b of Object.values(all)) {
    for (const op of Object.values(b)) await op('x', 'y', 'z');
  }
  for (const page of ['download', 'privacy', 'help', 'terms']) await all.updateBridge.openPage(page);
  expect(names.size).toBeGreaterThan(40);
  expect([...names].filter((n) => !ctx.commands.includes(n))).toEqual([]);
});
