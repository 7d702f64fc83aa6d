import { describe, expect, test } from 'vitest';
import { PairingFlow, endingKind, donePatch, linkRelay } from '../../src/lib/pairing_flow.svelte.js';

const H1 = '11111111111111111111111111111111';
const H2 = '22222222222222222222222222222222';
const H3 = '33333333333333333333333333333333';
const BUILT_IN = 'wss://relay.quillmar.app';

const flush = () => new Promise((r) => setTimeout(r, 0));

// Pairing commands whose answers the test releases one at a time (or answers at once from
// `auto`); every call is recorded.
function fakeBridges() {
  const pending = [];
  const calls = [];
  const auto = {};
  const op = (name) => (...args) => {
    calls.push([name, ...args]);
    if (auto[name]) return Promise.resolve(auto[name](...args));
    return new Promise((resolve) => pending.push({ name, args, resolve }));
  };
  const bridge = {
    pairInvite: op('invite'),
    pairJoin: op('join'),
    pairConfirm: op('confirm'),
    pairCancel: op('cancel'),
    pairCopyLink: op('copy'),
    pairPolicy: op('policy'),
    onPairingDone: async () => () => {},
    onAttention: async () => () => {},
  };
  const trust = { provisionRelay: op('provision') };
  auto.cancel = () => ({ ok: true, value: null });
  return { bridge, trust, pending, calls, auto, next: (name) => pending.splice(pending.findIndex((p) => p.name === name), 1)[0] };
}

// A timer list the test runs by hand.
function manualTimers() {
  const list = new Map();
  let id = 0;
  return {
    list,
    set: (fn, ms) => {
      id += 1;
      list.set(id, { fn, ms });
      return id;
    },
    clear: (i) => list.delete(i),
    runAll() {
      for (const [i, t] of [...list]) {
        list.delete(i);
        t.fn();
      }
    },
  };
}

const snap = (pairings = [], extra = {}) => ({ revision: 1, phase: 'running', relay: 'connected', relays: [], pairings, ...extra });
const pairing = (handle, state, extra = {}) => ({
  handle, role: 'inviter', state, remoteName: 'Pixel', remoteFingerprint: 'ab'.repeat(16), sas: '123456', decisionDeadline: 0, relayClass: null, ...extra,
});
const invitation = (handle) => ({ handle, expiresAt: 180_000, qr: { size: 25, path: 'M0 0h1v1H0z' }, canCopy: true, relayClass: null });

function setup(view = snap()) {
  const b = fakeBridges();
  const timers = manualTimers();
  const flow = new PairingFlow(b.bridge, b.trust, { builtInRelay: BUILT_IN, timers });
  flow.follow(view);
  return { flow, b, timers };
}

async function openWithCode(handle = H1, view = snap()) {
  const s = setup(view);
  s.flow.open();
  s.b.next('invite').resolve({ ok: true, value: invitation(handle) });
  await flush();
  return s;
}

describe('ending kinds', () => {
  test.each([
    ['E_SAS_REJECTED', 'inviter', true, 'rejectedByYou'],
    ['E_SAS_REJECTED', 'joiner', false, 'rejectedByPeer'],
    ['E_PAIRING_EXPIRED', 'inviter', false, 'expiredInvite'],
    ['E_PAIRING_EXPIRED', 'joiner', false, 'joinExpired'],
    ['E_PAIRING_CONSUMED', 'inviter', false, 'consumedInviter'],
    ['E_PAIRING_CONSUMED', 'joiner', false, 'consumedJoiner'],
    ['E_TIMEOUT', 'joiner', false, 'timeout'],
    ['E_PAIRING_PROOF_INVALID', 'inviter', false, 'proofInvalid'],
    ['E_PAIRING_COMMIT_MISMATCH', 'joiner', false, 'commitMismatch'],
    ['E_STORAGE_FAILURE', 'inviter', false, 'storageFailure'],
    ['E_UNKNOWN', 'inviter', false, 'other'],
    ['error 7', 'joiner', false, 'other'],
  ])('%s for the %s', (code, role, here, kind) => expect(endingKind(code, role, here)).toBe(kind));

  test('a done event ends the shown pairing by code, with the remembered name and relay class', async () => {
    const { flow } = await openWithCode();
    flow.follow(snap([pairing(H1, 'bound')]));
    flow.onDone({ handle: H1, success: false, error: 'E_PAIRING_EXPIRED', relayClass: 'notFound' });
    expect(flow.screen.ending).toEqual({ kind: 'expiredInvite', code: 'E_PAIRING_EXPIRED', role: 'inviter', name: 'Pixel', relayClass: 'notFound' });
  });

  test('E_CANCELLED replaces an inviter’s code and closes a joiner’s dialog; a missing code is E_UNKNOWN', async () => {
    const a = await openWithCode();
    a.flow.onDone({ handle: H1, success: false, error: 'E_CANCELLED' });
    expect(a.flow.screen.ending.kind).toBe('replaced');

    const j = setup();
    j.flow.showJoin();
    j.b.auto.join = () => ({ ok: true, value: { handle: H2 } });
    await j.flow.connect('quillmar://pair#k=1');
    expect(j.flow.screen).toMatchObject({ kind: 'pairing', handle: H2, role: 'joiner' });
    j.flow.onDone({ handle: H2, success: false, error: 'E_CANCELLED' });
    expect(j.flow.screen.kind).toBe('closed');

    const u = await openWithCode();
    u.flow.onDone({ handle: H1, success: false });
    expect(u.flow.screen.ending).toMatchObject({ kind: 'other', code: 'E_UNKNOWN' });
  });

  test('a done event for another handle, or a malformed one, changes nothing', async () => {
    const { flow } = await openWithCode();
    const before = flow.screen;
    for (const e of [null, 'x', { handle: 3 }, { handle: H2, success: false, error: 'E_TIMEOUT' }]) flow.onDone(e);
    expect(flow.screen).toBe(before);
  });
});

describe('following snapshots', () => {
  test('a pairing at the digits opens a closed dialog', () => {
    const { flow } = setup();
    expect(flow.isOpen).toBe(false);
    flow.follow(snap([pairing(H1, 'sas', { role: 'joiner' })]));
    expect(flow.screen).toEqual({ kind: 'pairing', handle: H1, role: 'joiner', seen: true });
  });

  test('a pairing confirmed elsewhere closes the dialog and never reopens it', () => {
    const { flow } = setup();
    flow.follow(snap([pairing(H1, 'sas')]));
    flow.follow(snap([pairing(H1, 'confirmed')]));
    expect(flow.isOpen).toBe(false);
    expect(flow.dismissed).toEqual([H1]);
    flow.follow(snap([pairing(H1, 'sas')]));
    flow.open();
    expect(flow.screen.kind).toBe('invite');
  });

  test('one confirmed from this dialog shows the waiting screen', async () => {
    const { flow, b } = setup();
    flow.follow(snap([pairing(H1, 'sas')]));
    flow.decide(true);
    b.next('confirm').resolve({ ok: true, value: null });
    await flush();
    flow.follow(snap([pairing(H1, 'confirmed')]));
    expect(flow.screen).toMatchObject({ kind: 'pairing', handle: H1 });
    expect(flow.stateOf(H1)).toBe('confirmed');
  });

  test('a pairing gone without its end becomes "timeout" after the grace; one back in time stays', async () => {
    const { flow, timers } = await openWithCode();
    flow.follow(snap([pairing(H1, 'bound')]));
    expect(flow.screen).toMatchObject({ kind: 'pairing', handle: H1, seen: true });
    flow.follow(snap([]));
    expect([...timers.list.values()].map((t) => t.ms)).toEqual([1500]);
    flow.follow(snap([pairing(H1, 'sas')]));
    expect(timers.list.size).toBe(0);
    flow.follow(snap([]));
    timers.runAll();
    expect(flow.screen.ending).toMatchObject({ kind: 'timeout', code: 'E_TIMEOUT', name: 'Pixel' });
  });

  test('a phase other than running closes the dialog', async () => {
    const { flow } = await openWithCode();
    flow.follow({ ...snap(), phase: 'failed' });
    expect(flow.isOpen).toBe(false);
  });
});

describe('invitations', () => {
  test('the relay switch replaces the code; the old end event is ignored', async () => {
    const { flow, b } = await openWithCode(H1);
    flow.setRelay(true);
    expect(flow.screen).toMatchObject({ phase: 'starting', useRelay: true, touched: true, replaced: true });
    b.next('invite').resolve({ ok: true, value: invitation(H2) });
    await flush();
    flow.onDone({ handle: H1, success: false, error: 'E_CANCELLED' });
    expect(flow.screen).toMatchObject({ kind: 'invite', phase: 'shown', replaced: true });
    expect(flow.screen.invite.handle).toBe(H2);
    expect(b.calls.filter((c) => c[0] === 'invite').map((c) => c[1])).toEqual([null, true]);
  });

  test('an answer overtaken by a newer request is cancelled and never shown', async () => {
    const { flow, b } = setup();
    flow.open();
    const first = b.next('invite');
    flow.setRelay(false);
    first.resolve({ ok: true, value: invitation(H1) });
    await flush();
    expect(b.calls).toContainEqual(['cancel', H1]);
    expect(flow.screen.phase).toBe('starting');
    flow.onDone({ handle: H1, success: false, error: 'E_CANCELLED' });
    b.next('invite').resolve({ ok: true, value: invitation(H2) });
    await flush();
    expect(flow.screen.invite.handle).toBe(H2);
  });

  test('E_POLICY_DENIED shows the pairing at the digits, else the in-progress screen; other failures show their text', async () => {
    const cases = [
      [[pairing(H3, 'sas')], { kind: 'pairing', handle: H3 }],
      [[pairing(H3, 'bound')], { kind: 'inProgress' }],
    ];
    for (const [pairings, expected] of cases) {
      const { flow, b } = setup(snap(pairings));
      flow.startInvite(null, false);
      b.next('invite').resolve({ ok: false, error: { error: 'engine', code: 'E_POLICY_DENIED' } });
      await flush();
      expect(flow.screen).toMatchObject(expected);
    }
    const { flow, b } = setup();
    flow.open();
    b.next('invite').resolve({ ok: false, error: { error: 'notApplicable' } });
    await flush();
    expect(flow.screen).toMatchObject({ phase: 'failed', failure: 'notApplicable' });
  });

  test('cancel on a shown code closes first, then cancels; the invite turns into the pairing once it moves on', async () => {
    const s = await openWithCode(H1);
    s.flow.follow(snap([pairing(H1, 'waiting')]));
    expect(s.flow.screen.kind).toBe('invite');
    s.flow.follow(snap([pairing(H1, 'dialing')]));
    expect(s.flow.screen).toMatchObject({ kind: 'pairing', handle: H1, role: 'inviter' });

    const c = await openWithCode(H2);
    await c.flow.cancel();
    expect(c.flow.isOpen).toBe(false);
    expect(c.b.calls.at(-1)).toEqual(['cancel', H2]);
  });
});

describe('joining', () => {
  test('a built-in relay link provisions first; a failed provisioning still joins and notes it', async () => {
    const { flow, b } = setup();
    flow.showJoin();
    const uri = `quillmar://pair#k=abc&relay=${encodeURIComponent(`${BUILT_IN}/`)}`;
    expect(linkRelay(uri)).toBe(`${BUILT_IN}/`);
    const done = flow.connect(uri);
    expect(flow.provisioning).toBe(true);
    b.next('provision').resolve({ ok: true, value: 'rateLimited' });
    await flush();
    expect(flow.provisioning).toBe(false);
    expect(flow.keyFailed).toBe(true);
    b.next('join').resolve({ ok: false, error: { error: 'engine', code: 'E_IPC_INVALID_PARAMS' } });
    await done;
    expect(flow.screen).toEqual({ kind: 'join', error: 'notLink', failure: null });
    expect(flow.busy).toBe(false);
  });

  test('no provisioning with an own relay at the built-in URL, or for another relay', async () => {
    for (const [view, uri] of [
      [snap([], { relays: [{ url: BUILT_IN, suppliedBy: null, provision: 'renewing' }] }), `x#relay=${BUILT_IN}`],
      [snap(), 'x#relay=wss%3A%2F%2Felsewhere.example'],
    ]) {
      const { flow, b } = setup(view);
      flow.showJoin();
      b.auto.join = () => ({ ok: true, value: { handle: H1 } });
      await flow.connect(uri);
      expect(b.calls.map((c) => c[0])).toEqual(['join']);
    }
  });

  test.each([
    ['E_PAIRING_CONSUMED', { kind: 'ending' }],
    ['E_POLICY_DENIED', { kind: 'inProgress' }],
    ['E_TIMEOUT', { kind: 'join', error: 'failed', failure: 'E_TIMEOUT' }],
  ])('a join refused with %s', async (code, expected) => {
    const { flow, b } = setup();
    flow.showJoin();
    b.auto.join = () => ({ ok: false, error: { error: 'engine', code } });
    await flow.connect('x');
    expect(flow.screen).toMatchObject(expected);
  });

  test('a join answered after the dialog closed is cancelled', async () => {
    const { flow, b } = setup();
    flow.showJoin();
    const done = flow.connect('x');
    flow.close();
    b.next('join').resolve({ ok: true, value: { handle: H1 } });
    await done;
    expect(b.calls.at(-1)).toEqual(['cancel', H1]);
    expect(flow.screen.kind).toBe('closed');
  });
});

describe('deciding and cancelling', () => {
  test('a rejection from here reads as "rejectedByYou"; a moved-on failure is not shown', async () => {
    const { flow, b } = setup();
    flow.follow(snap([pairing(H1, 'sas')]));
    flow.decide(false);
    expect(flow.busy).toBe(true);
    b.next('confirm').resolve({ ok: false, error: { error: 'engine', code: 'E_NOT_FOUND' } });
    await flush();
    expect(flow.actionError).toBe(null);
    flow.decide(false);
    b.next('confirm').resolve({ ok: true, value: null });
    await flush();
    flow.onDone({ handle: H1, success: false, error: 'E_SAS_REJECTED' });
    expect(flow.screen.ending.kind).toBe('rejectedByYou');
  });

  test('another failure is shown and undoes the decision', async () => {
    const { flow, b } = setup();
    flow.follow(snap([pairing(H1, 'sas')]));
    flow.decide(true);
    b.next('confirm').resolve({ ok: false, error: { error: 'engine', code: 'E_STORAGE_FAILURE' } });
    await flush();
    expect(flow.actionError).toBe('E_STORAGE_FAILURE');
    expect(flow.decided.has(H1)).toBe(false);
  });

  test.each([
    ['waiting', 'inviter', true],
    ['waiting', 'joiner', false],
    ['dialing', 'joiner', true],
    ['dialing', 'inviter', false],
    ['sas', 'joiner', true],
    ['bound', 'inviter', false],
    ['confirmed', 'joiner', false],
  ])('cancel in %s as %s allowed: %s', (state, role, allowed) => {
    const { flow } = setup(snap([pairing(H1, state, { role })]));
    flow.onAttention(`pairing:${H1}`);
    if (flow.screen.kind !== 'pairing') flow.screen = { kind: 'pairing', handle: H1, role, seen: true };
    expect(flow.canCancel).toBe(allowed);
  });

  test('a late answer does not release a newer action’s busy state', async () => {
    const { flow, b } = setup();
    flow.follow(snap([pairing(H1, 'sas')]));
    flow.decide(true);
    const late = b.next('confirm');
    flow.close();
    flow.follow(snap([pairing(H1, 'sas')]));
    flow.decide(true);
    late.resolve({ ok: true, value: null });
    await flush();
    expect(flow.busy).toBe(true);
  });
});

describe('the done screen', () => {
  const peer = { peerId: 'p', name: 'Pixel', platform: 'android', acceptMode: 'ask', clipSend: true, clipReceive: false };

  test.each([
    [{ detailed: false, own: true }, { acceptMode: 'auto', clipSend: true, clipReceive: true, maxFileSize: { bytes: 10737418240 }, maxIncompleteBytes: { bytes: 21474836480 } }],
    [{ detailed: false, own: false }, {}],
    [{ detailed: true, acceptMode: 'ask', clipSend: true, clipReceive: false }, {}],
    [{ detailed: true, acceptMode: 'deny', clipSend: false, clipReceive: false }, { acceptMode: 'deny', clipSend: false }],
    [{ detailed: true, acceptMode: 'auto', clipSend: true, clipReceive: true }, { acceptMode: 'auto', clipReceive: true, maxFileSize: { bytes: 10737418240 }, maxIncompleteBytes: { bytes: 21474836480 } }],
  ])('patch for %j', (form, patch) => expect(donePatch(peer, form)).toEqual(patch));

  test('Done saves the patch; a failure stays, and the next Done closes', async () => {
    const { flow, b } = await openWithCode();
    flow.onDone({ handle: H1, success: true, peer });
    expect(flow.screen.kind).toBe('done');
    flow.finish({ acceptMode: 'auto' });
    b.next('policy').resolve({ ok: false, error: { error: 'notApplicable' } });
    await flush();
    expect(flow.screen).toMatchObject({ kind: 'done', saveFailed: true });
    await flow.finish({ acceptMode: 'auto' });
    expect(flow.isOpen).toBe(false);
    expect(b.calls.filter((c) => c[0] === 'policy')).toEqual([['policy', 'p', { acceptMode: 'auto' }]]);
  });
});
