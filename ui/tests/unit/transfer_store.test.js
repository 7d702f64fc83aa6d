import { describe, expect, test } from 'vitest';
import { TransferStore, rowActions, pauseText, actionErrorText } from '../../src/lib/transfer_store.svelte.js';
import { tp } from '../../src/lib/render.js';

const PEER = 'abcdefghijklmnopqrstuvwxyz234567';

function row(id, state, updatedAt, extra = {}) {
  return { direction: 'incoming', peerId: PEER, transferId: id, fileName: `${id}.bin`, fileSize: 100, offset: 0, state, createdAt: 1, updatedAt, ...extra };
}

// A transfer bridge whose list answers the test releases one by one.
function fakeBridge() {
  const pending = [];
  const handlers = {};
  const sub = (name) => async (fn) => {
    handlers[name] = fn;
    return () => delete handlers[name];
  };
  return {
    pending,
    handlers,
    calls: [],
    list(args) {
      this.calls.push(args);
      return new Promise((resolve) => pending.push({ args, resolve }));
    },
    async cancel() {
      return { ok: false, error: { error: 'refused', code: 'E_NOT_FOUND' } };
    },
    onTransfer: sub('transfer'),
    onProgress: sub('progress'),
    onReset: sub('reset'),
    onAttention: sub('attention'),
    onDrop: sub('drop'),
  };
}

const flush = () => new Promise((r) => setTimeout(r, 0));
const page = (items, next = null) => ({ ok: true, value: { items, next } });

async function answer(b, value) {
  await flush();
  b.pending.shift().resolve(value);
  await flush();
}

async function started(rowsActive = [], rowsHistory = []) {
  const b = fakeBridge();
  const s = new TransferStore(b, () => 1000);
  const done = s.start();
  await answer(b, page(rowsActive));
  await answer(b, page(rowsHistory));
  await done;
  return { b, s };
}

describe('loads', () => {
  test('a row that finishes during a load stays finished', async () => {
    const { b, s } = await started([row('01', 'receiving', 10)]);
    const load = s.load();
    await flush();
    b.handlers.transfer({ offer: false, transfer: row('01', 'completed', 20) });
    await answer(b, page([row('01', 'receiving', 10)]));
    await answer(b, page([]));
    await load;
    expect(s.rows.get(`incoming:${PEER}:01`).state).toBe('completed');
  });

  test('a reset drops vanished active rows and keeps terminal ones', async () => {
    const { b, s } = await started([row('01', 'receiving', 10), row('02', 'sending', 10)], [row('03', 'completed', 5)]);
    expect(s.rows.size).toBe(3);
    b.handlers.reset();
    await answer(b, page([row('02', 'sending', 11)]));
    await answer(b, page([]));
    expect([...s.rows.values()].map((r) => r.transferId).sort()).toEqual(['02', '03']);
  });

  test('active pages follow the cursor', async () => {
    const b = fakeBridge();
    const s = new TransferStore(b);
    const done = s.start();
    await answer(b, page([row('01', 'receiving', 1)], 'aa'));
    await answer(b, page([row('02', 'receiving', 1)]));
    await answer(b, page([], null));
    await done;
    expect(b.calls.map((c) => [c.cursor, c.includeTerminal])).toEqual([[null, false], ['aa', false], [null, true]]);
    expect(s.rows.size).toBe(2);
  });

  test('an overtaken load changes nothing', async () => {
    const { b, s } = await started([row('01', 'receiving', 10)]);
    const first = s.load();
    const second = s.load();
    await flush();
    const [old, fresh] = b.pending.splice(0, 2);
    fresh.resolve(page([row('01', 'receiving', 30)]));
    await flush();
    await answer(b, page([]));
    old.resolve(page([row('01', 'cancelled', 99), row('09', 'receiving', 99)]));
    await Promise.all([first, second]);
    expect(s.rows.get(`incoming:${PEER}:01`).updatedAt).toBe(30);
    expect(s.rows.has(`incoming:${PEER}:09`)).toBe(false);
  });

  test('an overtaken history read changes nothing', async () => {
    const { b, s } = await started();
    const a = s.readHistory();
    const c = s.readHistory();
    await flush();
    const [old, fresh] = b.pending.splice(0, 2);
    fresh.resolve(page([row('05', 'completed', 3)]));
    old.resolve(page([row('06', 'completed', 3)], 'ff'));
    await Promise.all([a, c]);
    expect(s.rows.has(`incoming:${PEER}:06`)).toBe(false);
    expect(s.hasMore).toBe(false);
  });

  test('a failed load shows an error unless the engine is just unavailable', async () => {
    const { b, s } = await started();
    let l = s.load();
    await answer(b, { ok: false, error: { error: 'refused', code: 'E' } });
    await l;
    expect(s.loadError).toEqual({ error: 'refused', code: 'E' });
    l = s.load();
    await answer(b, { ok: false, error: { error: 'unavailable' } });
    await l;
    expect(s.loadError).toBeNull();
  });

  test('a stopped store ignores late answers and events', async () => {
    const b = fakeBridge();
    const s = new TransferStore(b);
    const done = s.start();
    await flush();
    s.stop();
    await answer(b, page([row('01', 'receiving', 1)]));
    await done;
    expect(s.rows.size).toBe(0);
    expect(Object.keys(b.handlers)).toEqual([]);
  });
});

describe('rows', () => {
  test('history never overwrites a newer row; events do unless older', async () => {
    const { s } = await started([row('01', 'receiving', 10)]);
    s.put(row('01', 'failed', 9), 'history');
    expect(s.rows.get(`incoming:${PEER}:01`).state).toBe('receiving');
    s.put(row('01', 'failed', 10), 'history');
    expect(s.rows.get(`incoming:${PEER}:01`).state).toBe('failed');
    s.put(row('01', 'receiving', 10), 'event');
    expect(s.rows.get(`incoming:${PEER}:01`).state).toBe('failed');
    s.put({ transferId: 'x' }, 'event');
    expect(s.rows.size).toBe(1);
  });

  test('progress is kept only for sending or receiving rows, and dropped when the row moves on', async () => {
    const { s } = await started([row('01', 'receiving', 10), row('02', 'paused', 10)]);
    s.onProgress({ incoming: true, peerId: PEER, transferId: '01', durable: 50, rate: 10, transferred: 70 });
    s.onProgress({ incoming: true, peerId: PEER, transferId: '02', durable: 50, rate: 10 });
    s.onProgress(null);
    s.onProgress('nope');
    expect([...s.progress.keys()]).toEqual([`incoming:${PEER}:01`]);
    s.put(row('01', 'paused', 11), 'event');
    expect(s.progress.size).toBe(0);
  });

  test('clear finished hides only the rows that exist now', async () => {
    let t = 100;
    const b = fakeBridge();
    const s = new TransferStore(b, () => t);
    const done = s.start();
    await answer(b, page([]));
    await answer(b, page([row('01', 'completed', 50), row('02', 'failed', 60)]));
    await done;
    s.clearFinished();
    t = 200;
    s.put(row('03', 'completed', 150), 'event');
    expect(s.visible().map((r) => r.transferId)).toEqual(['03']);
  });

  test('order, filters and counts', async () => {
    const { s } = await started([
      row('b', 'receiving', 5, { createdAt: 2 }),
      row('a', 'pendingAccept', 5, { createdAt: 3 }),
      row('c', 'queued', 5, { createdAt: 1, direction: 'outgoing' }),
      row('d', 'sending', 5, { createdAt: 1, direction: 'outgoing' }),
    ], [row('e', 'completed', 7), row('f', 'cancelled', 9)]);
    expect(s.visible().map((r) => r.transferId)).toEqual(['a', 'c', 'd', 'b', 'f', 'e']);
    s.filter = 'active';
    expect(s.visible().map((r) => r.transferId)).toEqual(['d', 'b']);
    s.filter = 'needsYou';
    expect(s.visible().map((r) => r.transferId)).toEqual(['a']);
    s.filter = 'finished';
    expect(s.visible().map((r) => r.transferId)).toEqual(['f', 'e']);
    expect(s.counts()).toEqual({ waiting: 1, active: 2, sending: 1, receiving: 1 });
  });

  test('an action failure is kept as the row’s error; a second action while busy is ignored', async () => {
    const { s } = await started([row('01', 'receiving', 10)]);
    const r = s.rows.get(`incoming:${PEER}:01`);
    const first = s.act(r, 'cancel');
    expect(await s.act(r, 'cancel')).toBeNull();
    await first;
    expect(actionErrorText(s.errors.get(`incoming:${PEER}:01`), tp)).toBe('This transfer is gone. (E_NOT_FOUND)');
  });
});

test.each([
  [row('x', 'completed', 1, { hasPath: true }), ['reveal']],
  [row('x', 'completed', 1, { direction: 'outgoing', hasPath: true }), []],
  [row('x', 'pendingAccept', 1), ['reject', 'accept']],
  [row('x', 'receiving', 1), ['pause', 'cancel']],
  [row('x', 'paused', 1, { receiverPaused: true, pauseReason: 'space' }), ['resume', 'cancel']],
  [row('x', 'paused', 1, { senderPaused: true }), ['cancel']],
  [row('x', 'sending', 1, { direction: 'outgoing', senderPaused: true }), ['resume', 'cancel']],
  [row('x', 'queued', 1, { direction: 'outgoing' }), ['cancel']],
  [row('x', 'hashing', 1, { direction: 'outgoing' }), ['cancel']],
])('actions of %j', (r, actions) => expect(rowActions(r)).toEqual(actions));

test.each([
  [{ direction: 'incoming', receiverPaused: true, pauseReason: 'space' }, 'Paused: not enough free space · resumes by itself'],
  [{ direction: 'outgoing', receiverPaused: true, pauseReason: 'space' }, 'Paused: the other device has not enough free space · resumes by itself'],
  [{ direction: 'incoming', receiverPaused: true }, 'Paused by you'],
  [{ direction: 'outgoing', receiverPaused: true }, 'Paused by the other device'],
  [{ direction: 'outgoing' }, 'Paused: waiting for the other device'],
])('pause text %j', (r, text) => expect(tp(pauseText(r))).toBe(text));

test.each([
  [{ error: 'refused', code: 'E_FOO' }, 'The action was refused. (E_FOO)'],
  [{ error: 'disconnected' }, 'The engine is not connected.'],
  [{ error: 'local' }, 'That did not work on this computer.'],
  [{ error: 'invalid' }, 'The action was refused. (E_IPC_INVALID_PARAMS)'],
])('action error %j', (e, text) => expect(actionErrorText(e, tp)).toBe(text));

describe('drops and send notices', () => {
  test('a drop starts only while the page is shown and no offer is open', async () => {
    const b = fakeBridge();
    const store = new TransferStore(b);
    const started = [];
    store.startDrop = (id, folders) => started.push([id, folders]);
    store.start();
    await flush();
    b.handlers.drop({ dropId: 1, files: 2, folders: 0 });
    store.pageShown = true;
    store.offerOpen = 'incoming:x:y';
    b.handlers.drop({ dropId: 2, files: 2, folders: 0 });
    store.offerOpen = null;
    b.handlers.drop({ dropId: 3, files: 2, folders: 1 });
    b.handlers.drop({ dropId: '4', files: 1, folders: 0 });
    expect(started).toEqual([[3, 1]]);
  });

  test.each([
    [{ ok: true, value: { sent: 2, folders: 0, failed: [], failedTotal: 0 } }, false],
    [{ ok: true, value: { sent: 0, folders: 1, failed: [], failedTotal: 0 } }, true],
    [{ ok: true, value: { sent: 1, folders: 0, failed: [], failedTotal: 4 } }, true],
    [{ ok: false, error: { error: 'local' } }, true],
  ])('send result %j needs the page: %s', (r, shown) => {
    const store = new TransferStore(fakeBridge());
    store.notice = { ok: false, error: { error: 'local' } };
    expect(store.sendResult(r)).toBe(shown);
    expect(store.notice).toEqual(shown ? r : null);
  });
});

test('the first load waits for the page’s first snapshot; events are heard before it', async () => {
  const b = fakeBridge();
  const store = new TransferStore(b);
  let release;
  store.start(new Promise((r) => (release = r)));
  await flush();
  expect(b.calls).toEqual([]);
  b.handlers.transfer({ transfer: row('t1', 'paused', 5) });
  release();
  await flush();
  expect(b.calls).toHaveLength(1);
  await answer(b, page([row('t1', 'receiving', 3)]));
  expect(store.visible().map((r) => [r.transferId, r.state])).toEqual([['t1', 'paused']]);
});
