// Formats of sizes, rates, durations, times, dates and fingerprints, and the marking of
// hidden characters in text from outside. Independent of the system locale on purpose:
// a page in any language still reads "1.5 MiB".

const UNITS = ['B', 'KiB', 'MiB', 'GiB', 'TiB', 'PiB'];
const MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];
const DAY_MS = 86_400_000;

export function formatSize(bytes) {
  let v = Number(bytes);
  if (!Number.isFinite(v) || v < 0) return '0 B';
  let u = 0;
  while (v >= 1024 && u < UNITS.length - 1) {
    v /= 1024;
    u += 1;
  }
  if (u <= 1) return `${Math.round(v)} ${UNITS[u]}`;
  if (u === 2) return v >= 10 ? `${Math.round(v)} MiB` : `${v.toFixed(1)} MiB`;
  return `${v.toFixed(1)} ${UNITS[u]}`;
}

/** Limits and choices: the largest unit that divides the value exactly, else the size format. */
export function formatExactSize(bytes) {
  const v = Number(bytes);
  if (Number.isSafeInteger(v) && v > 0) {
    for (let u = 4; u >= 1; u -= 1) {
      const unit = 1024 ** u;
      if (v % unit === 0) return `${v / unit} ${UNITS[u]}`;
    }
  }
  return formatSize(bytes);
}

/** Clipboard texts: "1 byte", "{n} bytes" below 1,024, else the size format. */
export function formatByteCount(bytes) {
  const v = Number(bytes);
  if (v === 1) return '1 byte';
  if (Number.isFinite(v) && v >= 0 && v < 1024) return `${Math.round(v)} bytes`;
  return formatSize(bytes);
}

export function formatRate(bytesPerSecond) {
  return `${formatSize(bytesPerSecond)}/s`;
}

export function formatDuration(seconds) {
  const s = Math.max(1, Math.round(Number(seconds) || 0));
  if (s < 60) return `${s} s`;
  if (s < 3600) return `${Math.round(s / 60)} min`;
  return `${Math.round(s / 3600)} h`;
}

function wholeSeconds(seconds) {
  const v = Math.floor(Number(seconds));
  return Number.isFinite(v) && v > 0 ? v : 0;
}

/** "{m}:{ss}" */
export function formatCountdown(seconds) {
  const s = wholeSeconds(seconds);
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}

/** "{m} min {s} s" from a minute on, else "{s} s" */
export function formatCountdownLong(seconds) {
  const s = wholeSeconds(seconds);
  return s >= 60 ? `${Math.floor(s / 60)} min ${s % 60} s` : `${s} s`;
}

const two = (n) => String(n).padStart(2, '0');

export function formatClock(ms) {
  const d = new Date(ms);
  return `${two(d.getHours())}:${two(d.getMinutes())}`;
}

function localMidnight(ms) {
  const d = new Date(ms);
  return new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime();
}

/** "{today}, HH:MM", "{yesterday}, HH:MM" or "D Mon, HH:MM" by calendar days in local time. */
export function formatRelative(at, now, today, yesterday) {
  const days = Math.round((localMidnight(now) - localMidnight(at)) / DAY_MS);
  const clock = formatClock(at);
  if (days === 0) return `${today}, ${clock}`;
  if (days === 1) return `${yesterday}, ${clock}`;
  const d = new Date(at);
  return `${d.getDate()} ${MONTHS[d.getMonth()]}, ${clock}`;
}

export function formatDate(ms) {
  const d = new Date(ms);
  return `${d.getDate()} ${MONTHS[d.getMonth()]} ${d.getFullYear()}`;
}

/** Upper-cased groups of eight characters. */
export function fingerprintGroups(fp) {
  const s = String(fp ?? '').toUpperCase();
  const out = [];
  for (let i = 0; i < s.length; i += 8) out.push(s.slice(i, i + 8));
  return out;
}

const HIDDEN =
  /[\u0000-\u001f\u007f-\u009f\u00ad\u061c\u180e\u200b-\u200f\u2028-\u202e\u2060-\u2064\u2066-\u206f\ufeff\ufff9-\ufffb\p{Cf}\p{Default_Ignorable_Code_Point}]/u;
const HIDDEN_ALL = new RegExp(HIDDEN.source, 'gu');

export function isHidden(ch) {
  return HIDDEN.test(ch);
}

export function codePointLabel(ch) {
  return `U+${ch.codePointAt(0).toString(16).toUpperCase().padStart(4, '0')}`;
}

/** Short text from outside: each hidden character becomes "‹U+XXXX›". */
export function markHidden(text) {
  return String(text ?? '').replace(HIDDEN_ALL, (ch) => `‹${codePointLabel(ch)}›`);
}

/** Text shown in pieces: [{text}] and [{hidden: "U+XXXX"}] in order. */
export function hiddenPieces(text) {
  const s = String(text ?? '');
  const out = [];
  let last = 0;
  for (const m of s.matchAll(HIDDEN_ALL)) {
    if (m.index > last) out.push({ text: s.slice(last, m.index) });
    out.push({ hidden: codePointLabel(m[0]) });
    last = m.index + m[0].length;
  }
  if (last < s.length) out.push({ text: s.slice(last) });
  return out;
}

export function hasHidden(text) {
  return HIDDEN.test(String(text ?? ''));
}

/** Device-name length: UTF-8 bytes after normalisation form C. */
export function nfcByteLength(text) {
  return new TextEncoder().encode(String(text ?? '').normalize('NFC')).length;
}
