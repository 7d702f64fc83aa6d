import { describe, expect, test } from 'vitest';
import { SendStore, chooserOrder } from '../../src/lib/send_store.svelte.js';

const flush = () => new Promise((r) => setTimeout(r, 0));

function setup(pickAnswer = { ok: true, value: { sent: 1, folders: 0, failed: [], failedTotal: 0 } }) {
  const handlers = {};
  const calls = [];
  const bridge = {
    on: async (name, fn) => {
      handlers[name] = fn;
      return () => delete handlers[name];
    },
    defaultGet: async () => ({ defaultPeer: 'a', lastUsed: null }),
    defaultSet: async (peerId) => (calls.push(['set', peerId]), { ok: false, error: { error: 'notPaired' } }),
    pick: async (id, peerId) => (calls.push(['pick', id, peerId]), pickAnswer),
    discard: (id) => calls.push(['discard', id]),
    cancel: (id) => calls.push(['cancel', id]),
    droppedStart: (dropId, folders) => calls.push(['drop', dropId, folders]),
  };
  const results = [];
  const store = new SendStore(bridge, () => 1000, (r) => results.push(r));
  return { store, handlers, calls, results };
}

describe('send store', () => {
  test('ids are unsigned 32-bit numbers; anything else is dropped', async () => {
    const { store, handlers } = setup();
    await store.start();
    for (const bad of [null, { id: '7', seconds: 5 }, { id: -1, seconds: 5 }, { id: 2 ** 32, seconds: 5 }, { id: 1.5, seconds: 5 }]) handlers['send-pending'](bad);
    expect(store.pending).toBe(null);
    handlers['send-pending']({ id: 7, peerId: 'a', files: 2, firstName: 'x', seconds: 5 });
    expect(store.pending).toMatchObject({ id: 7, deadline: 6000 });
    handlers['send-ended'](8);
    expect(store.pending).not.toBe(null);
    handlers['send-ended'](7);
    expect(store.pending).toBe(null);
    expect(store.defaultPeerId).toBe('a');
  });

  test('the chooser: a pick reports its result and closes; "invalid" stays in the chooser; another error is a failed send', async () => {
    const ok = setup();
    await ok.store.start();
    ok.handlers['send-choose']({ id: 3, files: 1, firstName: 'a.txt' });
    await ok.store.pick('p');
    expect(ok.store.choose).toBe(null);
    expect(ok.calls).toEqual([['pick', 3, 'p']]);
    expect(ok.results).toHaveLength(1);

    const invalid = setup({ ok: false, error: { error: 'invalid' } });
    await invalid.store.start();
    invalid.handlers['send-choose']({ id: 3, files: 2, firstName: '' });
    await invalid.store.pick('p');
    expect(invalid.store.choose).not.toBe(null);
    expect(invalid.store.chooseError).toEqual({ error: 'invalid' });
    invalid.handlers['send-choose']({ id: 4, files: 2, firstName: '' });
    expect(invalid.store.chooseError).toBe(null);
    invalid.store.discard();
    expect(invalid.calls.at(-1)).toEqual(['discard', 4]);

    const refused = setup({ ok: false, error: { error: 'refused', code: 'E_PEER_NOT_TRUSTED' } });
    await refused.store.start();
    refused.handlers['send-choose']({ id: 5, files: 1, firstName: 'a' });
    await refused.store.pick('p');
    expect(refused.store.choose).toBe(null);
    expect(refused.results).toEqual([{ ok: false, error: { error: 'refused', code: 'E_PEER_NOT_TRUSTED' } }]);
  });

  test('done and failed events become results; a failed default change is kept', async () => {
    const { store, handlers, results } = setup();
    await store.start();
    handlers['send-done']({ sent: 0, folders: 3, failed: [], failedTotal: 0 });
    handlers['send-failed']({ error: 'local' });
    handlers['send-failed']('nonsense');
    expect(results).toEqual([
      { ok: true, value: { sent: 0, folders: 3, failed: [], failedTotal: 0 } },
      { ok: false, error: { error: 'local' } },
      { ok: false, error: { error: 'unavailable' } },
    ]);
    await store.setDefault('b');
    expect(store.defaultError).toEqual({ error: 'notPaired' });
    await flush();
  });

  test('chooser order: default, last used, online, rest; snapshot order within each', () => {
    const peer = (peerId, link, state = 'trusted') => ({ peerId, link, state });
    const peers = [peer('off1', 'offline'), peer('on1', 'direct'), peer('last', 'offline'), peer('rev', 'direct', 'revoked'), peer('on2', 'relay'), peer('def', 'connecting')];
    expect(chooserOrder(peers, 'def', 'last').map((p) => p.peerId)).toEqual(['def', 'last', 'on1', 'on2', 'off1']);
  });
});
