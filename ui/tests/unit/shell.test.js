import { describe, expect, test } from 'vitest';
import { acceptSnapshot, engineLine, banners, recoveryTexts } from '../../src/lib/shell.js';
import { tp } from '../../src/lib/render.js';

test('the revision rule', () => {
  const a = { revision: 5, tag: 'a' };
  expect(acceptSnapshot(null, a)).toBe(a);
  const same = { revision: 5, tag: 'same' };
  expect(acceptSnapshot(a, same)).toBe(same);
  expect(acceptSnapshot(a, { revision: 4 })).toBe(a);
  // A late engine_snapshot answer is older than what the event brought.
  expect(acceptSnapshot({ revision: 9 }, { revision: 8 }).revision).toBe(9);
  for (const bad of [null, 'x', [], { revision: '6' }, { revision: NaN }, {}]) expect(acceptSnapshot(a, bad)).toBe(a);
});

test.each([
  ['no snapshot, first request finished', null, true, 'off', 'Not running', 'The engine is not available'],
  ['no snapshot yet', null, false, 'off', 'Starting…', 'Looking for the engine'],
  ['starting', { phase: 'starting' }, true, 'off', 'Starting…', 'Looking for the engine'],
  ['failed', { phase: 'failed', connection: 'reconnecting' }, true, 'bad', 'Not running', 'The engine is not available'],
  ['reconnecting', { phase: 'running', connection: 'reconnecting', conditions: ['storageFailure'] }, true, 'warn', 'Not connected', 'Waiting for the background service'],
  ['condition, attached', { phase: 'running', mode: 'attached', conditions: ['x'] }, true, 'warn', 'Needs attention', 'Engine runs in the background service'],
  ['syncing, embedded', { phase: 'running', mode: 'embedded', conditions: [] }, true, 'ok', 'Syncing', 'Engine runs inside this app'],
  ['syncing, mode null', { phase: 'running', mode: null }, true, 'ok', 'Syncing', 'Engine runs inside this app'],
])('engine line: %s', (_, s, firstDone, dot, title, detail) => {
  const l = engineLine(s, firstDone);
  expect([l.dot, tp(l.title), tp(l.detail)]).toEqual([dot, title, detail]);
});

describe('banners', () => {
  const read = (list) => list.map((b) => [b.tone, tp(b.title) + (b.detail ? tp(b.detail, b.detailValues) : '')]);

  test('order and tones', () => {
    const s = { mode: 'attached', connection: 'reconnecting', reconnectAttempt: 4, platform: 'linux', conditions: ['keyStoreUnreachable', 'storageFailure', 'clipboardBackendFailed', 'newThing'] };
    expect(read(banners(s, 'unavailable'))).toEqual([
      ['warn', 'Lost the connection to the background service.Reconnecting… (attempt 4)'],
      ['warn', 'quillmar has no tray icon on this system. Closing this window quits quillmar. The background service keeps running.'],
      ['bad', 'The system key store is not answering. quillmar cannot read or save its keys until it does.'],
      ['bad', 'quillmar could not write its data. Changes may be lost until it can.'],
      ['warn', 'The clipboard component stopped. Clipboard sync is paused.'],
      ['warn', 'The clipboard component stopped. Clipboard sync is paused.'],
    ]);
    expect(banners(s, 'unavailable')[0].action).toBe('retry');
  });

  test('attached and connected; embedded without a tray; platform texts', () => {
    expect(read(banners({ mode: 'attached', connection: 'connected' }, 'available'))).toEqual([
      ['info', 'Connected to the quillmar background service. Closing this window leaves it running.'],
    ]);
    expect(read(banners({ mode: 'embedded' }, 'unavailable'))[0][1]).toBe(
      'quillmar has no tray icon on this system. Closing this window quits quillmar and stops syncing.',
    );
    expect(tp(banners({ platform: 'macos', conditions: ['keyStoreUnreachable'] }, null)[0].title)).toBe('The macOS keychain is not answering.');
    expect(banners({ conditions: 'nope' }, null)).toEqual([]);
  });
});

describe('start and recovery texts', () => {
  const read = (f) => {
    const r = recoveryTexts(f);
    return [tp(`${r.group}.title`), r.button ? tp(r.button) : null, r.tone, r.icon];
  };
  test.each([
    [{ kind: 'stateLocked' }, 'Another quillmar process is using this device’s data', 'Try again', 'warn', 'lock'],
    [{ kind: 'alreadyRunning' }, 'quillmar is already running', 'Try again', 'warn', 'lock'],
    [{ kind: 'ipcVersion' }, 'Update the app or the background service', null, 'accent', 'download'],
    [{ kind: 'endpointNotOwned' }, 'quillmar could not verify the running service', 'Try again', 'bad', 'warning'],
    [{ kind: 'engineUnavailable' }, 'quillmar cannot reach its engine', 'Try again', 'bad', 'warning'],
    [{ kind: 'configInvalid' }, 'The quillmar settings file is not valid', 'Try again', 'bad', 'warning'],
    [{ kind: 'keyStoreUnreachable' }, 'quillmar could not open its keys', 'Try again', 'bad', 'warning'],
    [{ kind: 'storageFailure' }, 'quillmar could not open its data', 'Try again', 'bad', 'warning'],
    [{ kind: 'startFailed' }, 'quillmar could not open its data', 'Try again', 'bad', 'warning'],
    [{ kind: 'somethingNew' }, 'quillmar could not open its data', 'Try again', 'bad', 'warning'],
    [{ kind: 'storageFailure', recovery: 'newerState' }, 'Update quillmar', null, 'accent', 'download'],
    [{ kind: 'storageFailure', recovery: 'stateDamaged' }, 'This device’s data is damaged', 'Try again', 'bad', 'warning'],
    [{ kind: 'configInvalid', recovery: 'keyStoreUnreachable' }, 'quillmar could not open its keys', 'Try again', 'bad', 'warning'],
    // Causes without texts of their own use the failure kind's texts.
    [{ kind: 'stateLocked', recovery: 'locked' }, 'Another quillmar process is using this device’s data', 'Try again', 'warn', 'lock'],
    [{ kind: 'configInvalid', recovery: 'configInvalid' }, 'The quillmar settings file is not valid', 'Try again', 'bad', 'warning'],
    [{ kind: 'storageFailure', recovery: 'other' }, 'quillmar could not open its data', 'Try again', 'bad', 'warning'],
    [null, 'Starting quillmar…', null, 'accent', 'spinner'],
  ])('%j', (f, title, button, tone, icon) => expect(read(f)).toEqual([title, button, tone, icon]));
});
