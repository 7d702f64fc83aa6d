import { expect, test } from 'vitest';
import { policyPatch, choicesWith, sizeChoiceLabel, pills, statusText, trustErrorText, settingsErrorText, FILE_SIZE_CHOICES } from '../../src/lib/devices.js';
import { tp } from '../../src/lib/render.js';

const GiB = 1024 ** 3;
const policy = { acceptMode: 'ask', maxFileSize: 3 * GiB, maxIncompleteBytes: null, maxPendingTransfers: 4, clipSend: true, clipReceive: false };

test('a 3 GiB limit joins the list in order, "No limit" first', () => {
  const labels = choicesWith(FILE_SIZE_CHOICES, policy.maxFileSize).map((v) => (v === null ? tp('trust.noLimit') : sizeChoiceLabel(v)));
  expect(labels).toEqual(['No limit', '100 MiB', '1 GiB', '3 GiB', '10 GiB', '100 GiB', '1 TiB']);
  expect(choicesWith(FILE_SIZE_CHOICES, null)).toHaveLength(6);
});

test.each([
  [{ maxFileSize: 10 * GiB }, { maxFileSize: { bytes: 10 * GiB } }],
  [{ maxFileSize: null }, { maxFileSize: 'unlimited' }],
  [{ maxIncompleteBytes: 5 * GiB }, { maxIncompleteBytes: { bytes: 5 * GiB } }],
  [{ acceptMode: 'auto', clipSend: true }, { acceptMode: 'auto' }],
  [{ maxFileSize: 3 * GiB, maxIncompleteBytes: null, acceptMode: 'ask' }, {}],
])('patch of %j is %j', (wanted, patch) => expect(policyPatch(policy, wanted)).toEqual(patch));

test('pills', () => {
  const names = (p, mode, def = false) => pills(p, mode, def).map((x) => tp(x.name));
  const peer = { state: 'trusted', clipboard: 'both', policy: { acceptMode: 'auto' } };
  expect(names(peer, 'eventDriven', true)).toEqual(['Default target', 'Files: automatic', 'Clipboard on']);
  expect(names(peer, 'none')).toEqual(['Files: automatic', 'Files only']);
  expect(names({ ...peer, state: 'needsRepair' }, 'eventDriven', true)).toEqual(['Not trusted']);
  expect(names({ state: 'trusted', clipboard: 'odd', policy: { acceptMode: 'deny' } }, null)).toEqual(['Files: rejected', 'Files only']);
  // The device list has three places for a row's pills: no combination may need a fourth.
  for (const state of ['trusted', 'needsRepair', 'revoked'])
    for (const acceptMode of ['auto', 'deny', 'ask'])
      for (const clipboard of ['both', 'sendOnly', 'receiveOnly', 'off'])
        for (const mode of ['eventDriven', 'none'])
          for (const def of [true, false]) expect(pills({ state, clipboard, policy: { acceptMode } }, mode, def).length).toBeLessThanOrEqual(3);
});

test('status texts', () => {
  expect(tp(statusText({ state: 'needsRepair', link: 'direct' }).name)).toBe('Offline · Needs to be paired again');
  expect(tp(statusText({ state: 'trusted', link: 'relay' }).name)).toBe('Online · Via relay');
  expect(tp(statusText({ state: 'trusted', link: 'offline', lastSeenAt: null }).name)).toBe('Offline');
  expect(statusText({ state: 'trusted', link: 'x', lastSeenAt: 5 })).toEqual({ name: 'devices.lastSeen', at: 5 });
});

test.each([
  [{ error: 'refused', code: 'E_NOT_FOUND' }, false, 'That device or relay is not known any more. (E_NOT_FOUND)'],
  [{ error: 'refused', code: 'E_X' }, false, 'The engine did not accept this. (E_X)'],
  [{ error: 'refused', code: 'E_IPC_INVALID_PARAMS' }, true, 'The relay was not added: the address or the token was not accepted. (E_IPC_INVALID_PARAMS)'],
  [{ error: 'badToken' }, false, 'The access token is not valid. Paste it exactly as you received it, then try again.'],
  [{ error: 'disconnected' }, false, 'The engine is not reachable right now. Nothing was changed.'],
])('trust error %j', (e, relay, text) => expect(trustErrorText(e, tp, relay)).toBe(text));

test.each([
  [{ error: 'refused', code: 'E_POLICY_DENIED' }, 'The engine did not allow this. (E_POLICY_DENIED)'],
  [{ error: 'invalid' }, 'The engine did not accept this.'],
  [{ error: 'notFound' }, 'The engine is not reachable right now. Nothing was changed.'],
])('settings error %j', (e, text) => expect(settingsErrorText(e, tp)).toBe(text));
