import { describe, expect, test } from 'vitest';
import { readFileSync } from 'node:fs';
import {
  formatSize, formatExactSize, formatByteCount, formatRate, formatDuration, formatCountdown, formatCountdownLong,
  formatClock, formatRelative, formatDate, fingerprintGroups, markHidden, hiddenPieces, isHidden, nfcByteLength,
} from '../../src/lib/format.js';

const KiB = 1024;
const MiB = KiB * 1024;
const GiB = MiB * 1024;

describe('sizes', () => {
  test.each([
    [0, '0 B'], [-1, '0 B'], [NaN, '0 B'], [Infinity, '0 B'], [512, '512 B'], [1023, '1023 B'], [1024, '1 KiB'],
    [1536, '2 KiB'], [12 * KiB, '12 KiB'], [1572864, '1.5 MiB'], [10485760, '10 MiB'], [25 * MiB, '25 MiB'],
    [1.5 * GiB, '1.5 GiB'], [21474836480, '20.0 GiB'], [3 * 1024 * GiB, '3.0 TiB'], [2 * 1024 ** 5, '2.0 PiB'],
    [5 * 1024 ** 6, '5120.0 PiB'],
  ])('%s bytes read %s', (n, text) => expect(formatSize(n)).toBe(text));

  test.each([
    [100 * MiB, '100 MiB'], [10 * GiB, '10 GiB'], [1024 * GiB, '1 TiB'], [3 * GiB, '3 GiB'], [4 * KiB, '4 KiB'],
    [1536, '2 KiB'], [1000, '1000 B'],
  ])('exact unit of %s is %s', (n, text) => expect(formatExactSize(n)).toBe(text));

  test.each([[1, '1 byte'], [0, '0 bytes'], [2, '2 bytes'], [1023, '1023 bytes'], [1024, '1 KiB'], [262144, '256 KiB']])(
    'byte count %s is %s',
    (n, text) => expect(formatByteCount(n)).toBe(text),
  );

  test('rates', () => {
    expect(formatRate(1572864)).toBe('1.5 MiB/s');
    expect(formatRate(900)).toBe('900 B/s');
  });
});

describe('durations and countdowns', () => {
  test.each([[0.2, '1 s'], [0, '1 s'], [59.4, '59 s'], [59.6, '1 min'], [90, '2 min'], [3599, '60 min'], [5400, '2 h'], [3600, '1 h']])(
    'duration %s s reads %s',
    (s, text) => expect(formatDuration(s)).toBe(text),
  );

  test.each([
    [179, '2:59', '2 min 59 s'], [125, '2:05', '2 min 5 s'], [59.9, '0:59', '59 s'], [0, '0:00', '0 s'],
    [-5, '0:00', '0 s'], [600, '10:00', '10 min 0 s'],
  ])('countdown %s is %s and %s', (s, short, long) => {
    expect(formatCountdown(s)).toBe(short);
    expect(formatCountdownLong(s)).toBe(long);
  });
});

describe('times and dates in local time', () => {
  test('the zone is fixed for these cases', () => {
    expect(new Date(Date.UTC(2026, 0, 1, 12)).getTimezoneOffset()).toBe(-60);
  });

  const at = (y, mo, d, h, mi) => new Date(y, mo - 1, d, h, mi).getTime();

  test('clock time has two digits each', () => {
    expect(formatClock(at(2026, 3, 3, 7, 5))).toBe('07:05');
    expect(formatClock(at(2026, 3, 3, 23, 59))).toBe('23:59');
  });

  test.each([
    ['same day', at(2026, 3, 3, 0, 1), at(2026, 3, 3, 23, 59), 'today, 00:01'],
    ['across midnight', at(2026, 3, 2, 23, 59), at(2026, 3, 3, 0, 1), 'yesterday, 23:59'],
    ['two days', at(2026, 3, 1, 9, 0), at(2026, 3, 3, 8, 0), '1 Mar, 09:00'],
    ['over the spring change (23-hour day)', at(2026, 3, 28, 22, 0), at(2026, 3, 29, 23, 30), 'yesterday, 22:00'],
    ['on the spring change day', at(2026, 3, 29, 1, 30), at(2026, 3, 29, 23, 0), 'today, 01:30'],
    ['over the autumn change (25-hour day)', at(2026, 10, 24, 23, 30), at(2026, 10, 25, 0, 30), 'yesterday, 23:30'],
    ['across a year', at(2025, 12, 31, 12, 0), at(2026, 1, 2, 12, 0), '31 Dec, 12:00'],
  ])('relative time %s', (_, a, now, text) => expect(formatRelative(a, now, 'today', 'yesterday')).toBe(text));

  test('dates', () => {
    expect(formatDate(at(2026, 3, 3, 10, 0))).toBe('3 Mar 2026');
    expect(formatDate(at(2026, 12, 25, 0, 0))).toBe('25 Dec 2026');
  });

  test('formats ignore the page locale', () => {
    expect(Intl.DateTimeFormat().resolvedOptions().locale).not.toBe('');
    expect(formatSize(1572864)).toBe('1.5 MiB');
    expect(formatRelative(at(2026, 3, 1, 9, 0), at(2026, 3, 3, 8, 0), 'today', 'yesterday')).toBe('1 Mar, 09:00');
  });
});

test('fingerprints in upper-case groups of eight', () => {
  expect(fingerprintGroups('0123456789abcdef0123456789abcdef')).toEqual(['01234567', '89ABCDEF', '01234567', '89ABCDEF']);
  expect(fingerprintGroups(null)).toEqual([]);
});

describe('hidden characters', () => {
  test('a right-to-left override in a name is marked', () => {
    expect(markHidden('invoice\u202Efdp.exe')).toBe('invoice‹U+202E›fdp.exe');
    expect(markHidden('a\u0000b\u{E0001}')).toBe('a‹U+0000›b‹U+E0001›');
    expect(markHidden('Zoë’s “phone” → 📱')).toBe('Zoë’s “phone” → 📱');
  });

  test('the clipboard view gets separate pieces', () => {
    expect(hiddenPieces('a\u200Bb\u200F')).toEqual([{ text: 'a' }, { hidden: 'U+200B' }, { text: 'b' }, { hidden: 'U+200F' }]);
    expect(hiddenPieces('')).toEqual([]);
  });

  // The reference is Debian's unicode-data: every Cf character and every default-ignorable
  // code point must be marked, and so must the listed ranges.
  test('matches the Unicode data files', () => {
    const expected = new Set();
    const ranges = [[0x0, 0x1f], [0x7f, 0x9f], [0xad, 0xad], [0x61c, 0x61c], [0x180e, 0x180e], [0x200b, 0x200f],
      [0x2028, 0x202e], [0x2060, 0x2064], [0x2066, 0x206f], [0xfeff, 0xfeff], [0xfff9, 0xfffb]];
    for (const [a, b] of ranges) for (let c = a; c <= b; c += 1) expected.add(c);
    const data = readFileSync('/usr/share/unicode/UnicodeData.txt', 'utf8');
    for (const line of data.split('\n')) {
      const f = line.split(';');
      if (f[2] === 'Cf') expected.add(parseInt(f[0], 16));
    }
    const derived = readFileSync('/usr/share/unicode/DerivedCoreProperties.txt', 'utf8');
    for (const line of derived.split('\n')) {
      const m = /^([0-9A-F]+)(?:\.\.([0-9A-F]+))?\s*;\s*Default_Ignorable_Code_Point/.exec(line);
      if (!m) continue;
      const a = parseInt(m[1], 16);
      const b = m[2] ? parseInt(m[2], 16) : a;
      for (let c = a; c <= b; c += 1) expected.add(c);
    }
    expect(expected.size).toBeGreaterThan(4000);
    const missed = [...expected].filter((c) => !isHidden(String.fromCodePoint(c)));
    expect(missed).toEqual([]);
    for (const c of [0x41, 0x20, 0xe9, 0x2019, 0x1f4f1, 0x4e2d]) expect(isHidden(String.fromCodePoint(c))).toBe(false);
  });
});

test('device-name length is UTF-8 bytes after NFC', () => {
  expect(nfcByteLength('e\u0301')).toBe(2);
  expect(nfcByteLength('é'.repeat(32))).toBe(64);
  expect(nfcByteLength('é'.repeat(33))).toBe(66);
});
