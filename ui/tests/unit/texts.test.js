import { describe, expect, test } from 'vitest';
import { messages, entry, pick } from '../../src/lib/messages.js';
import { renderText, t, plain, tp } from '../../src/lib/render.js';

function* texts(node, path = []) {
  if (typeof node === 'string') yield [path.join('.'), node];
  else if (node && typeof node === 'object') for (const [k, v] of Object.entries(node)) yield* texts(v, [...path, k]);
}

test('no text uses a straight apostrophe or three dots', () => {
  const bad = [...texts(messages)].filter(([, s]) => s.includes("'") || s.includes('...'));
  expect(bad).toEqual([]);
});

test('the entries that views rely on read exactly as quoted', () => {
  expect(tp('app.versionLine', { version: '0.8.6' })).toBe('quillmar · Version 0.8.6');
  expect(tp('full.stateLocked.title')).toBe('Another quillmar process is using this device’s data');
  expect(tp('transfers.pausedSpace')).toBe('Paused: not enough free space · resumes by itself');
  expect(tp('banner.reconnectingAttempt', { n: 3 })).toBe('Reconnecting… (attempt 3)');
  expect(tp('transfers.reasonOther', { code: 'E_WHATEVER' })).toBe('Stopped (E_WHATEVER)');
});

describe('renderer', () => {
  test('the entry markup is parsed first; values go in as text', () => {
    expect(renderText('Choose **Pair device**, then `code` for {name}.', { name: '**x** `y`' })).toEqual([
      { text: 'Choose ' },
      { text: 'Pair device', bold: true },
      { text: ', then ' },
      { text: 'code', code: true },
      { text: ' for ' },
      { text: '**x** `y`', value: true },
      { text: '.' },
    ]);
  });

  test('a value inside bold is bold, marked and isolated', () => {
    expect(renderText('About **{time}** left', { time: 'a\u202Eb' })).toEqual([
      { text: 'About ' },
      { text: 'a‹U+202E›b', value: true, bold: true },
      { text: ' left' },
    ]);
  });

  test('a missing value leaves the placeholder as written', () => {
    expect(plain(renderText('Hello {name}!', {}))).toBe('Hello {name}!');
    expect(plain(renderText('Hello {name}!', { name: null }))).toBe('Hello {name}!');
  });

  test.each([
    ['devices.summary', { online: 1, total: 1 }, '1 of 1 device online'],
    ['devices.summary', { online: 0, total: 2 }, '0 of 2 devices online'],
    ['reset.unfinished', { n: 0 }, 'No unfinished transfers.'],
    ['reset.unfinished', { n: 1 }, '1 unfinished transfer will be removed.'],
    ['reset.unfinished', { n: 7 }, '7 unfinished transfers will be removed.'],
    ['clipboard.lines', { n: 1 }, '1 line'],
    ['clipboard.lines', { n: 3000 }, '3000 lines'],
    ['pairing.ending.expiredInvite.body', { n: 1 }, 'Codes work for up to 1 minute and only once. Nothing was paired.'],
    ['pairing.ending.timeout.decide.title', { n: 2 }, 'You have two minutes to decide'],
    ['pairing.ending.timeout.decide.title', { n: 1 }, 'You have 1 minute to decide'],
    ['pairing.ending.timeout.decide.title', { n: 5 }, 'You have 5 minutes to decide'],
    ['relays.summary', { n: 0, total: 1 }, '0 of 1 relay connected'],
  ])('plural %s %j', (name, values, text) => expect(tp(name, values)).toBe(text));

  test('a missing entry is a fault of the caller', () => {
    expect(() => entry('devices.nope')).toThrow('no message entry devices.nope');
    expect(() => pick({ before: 'a', after: 'b' })).toThrow();
  });

  test('accessible names use the plain form', () => {
    expect(plain(t('devices.emptyHint'))).toBe('On the other device, open quillmar, choose Pair device, then Enter code.');
  });
});
