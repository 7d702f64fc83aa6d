// The clipboard activity list and the clipboard text dialog. Rows are kept by `seq`, newest
// first, and bounded to the bridge's own log size; every request of the dialog takes a
// ticket, and an answer for an older ticket is dropped.

const isObj = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

/** As many rows as the engine bridge keeps: a long run must not grow the list. */
export const MAX_ROWS = 20;

export function isActivity(r) {
  return (
    isObj(r) &&
    Number.isSafeInteger(r.seq) &&
    (r.kind === 'received' || r.kind === 'sent' || r.kind === 'notSent') &&
    typeof r.at === 'number' &&
    typeof r.len === 'number'
  );
}

export class ClipboardStore {
  rows = $state([]);
  dialog = $state(null);
  ticket = 0;
  #stopped = false;
  #unsubs = [];

  constructor(clipboardBridge) {
    this.bridge = clipboardBridge;
  }

  /** Subscribes at once; the first read waits for `after` (the page's first snapshot) when given. */
  async start(after = null) {
    for (const s of [this.bridge.onActivity((r) => this.add(r)), this.bridge.onReset(() => this.reset())]) {
      const un = await s;
      if (this.#stopped) un();
      else this.#unsubs.push(un);
    }
    await after;
    if (this.#stopped) return;
    const list = await this.bridge.activity();
    if (this.#stopped || !Array.isArray(list)) return;
    for (const r of [...list].filter(isActivity).sort((a, b) => a.seq - b.seq)) this.add(r);
  }

  stop() {
    this.#stopped = true;
    this.ticket += 1;
    for (const un of this.#unsubs.splice(0)) un();
  }

  add(r) {
    if (this.#stopped || !isActivity(r) || this.rows.some((x) => x.seq === r.seq)) return;
    this.rows = [...this.rows, r].sort((a, b) => b.seq - a.seq).slice(0, MAX_ROWS);
  }

  reset() {
    this.rows = [];
    this.close();
  }

  latestReceived() {
    return this.rows.find((r) => r.kind === 'received') ?? null;
  }

  /**
   * Opens a row's text. `notifiedAt` is the time of the notification that opened it, if one did:
   * only then does a replaced text name that notification.
   */
  async open(row, notifiedAt = null) {
    const ticket = ++this.ticket;
    this.dialog = { state: 'loading', row };
    const r = await this.bridge.get(row.eventId ?? null);
    if (this.#stopped || ticket !== this.ticket) return;
    if (r.ok && isObj(r.value) && typeof r.value.text === 'string') this.dialog = { state: 'text', clip: r.value, row };
    else if ((r.ok && r.value === null) || r.error?.error === 'notFound') this.dialog = { state: 'replaced', row, loading: false, notifiedAt };
    else this.dialog = { state: 'failed', row, error: r.ok ? { error: 'unavailable' } : r.error };
  }

  async showLatest() {
    const d = this.dialog;
    if (d?.state !== 'replaced' || d.loading) return;
    const ticket = ++this.ticket;
    this.dialog = { ...d, loading: true };
    const r = await this.bridge.get(null);
    if (this.#stopped || ticket !== this.ticket) return;
    if (r.ok && isObj(r.value) && typeof r.value.text === 'string') {
      const row = this.rows.find((x) => x.eventId === r.value.eventId) ?? null;
      this.dialog = { state: 'text', clip: r.value, row };
    } else if (r.ok) this.dialog = { state: 'none', row: d.row };
    else this.dialog = { state: 'failed', row: d.row, error: r.error };
  }

  close() {
    this.ticket += 1;
    this.dialog = null;
  }
}

/** Limits of the text view: lines and characters drawn before the rest is summarised. */
export const TEXT_VIEW = { maxLines: 2000, maxChars: 65536 };

/**
 * Splits a clipboard text into the lines the view draws: [{n, text, last}] and the rest that is
 * not drawn (as text). Each line counts its length plus one; the character budget also cuts
 * inside a line, so one enormous line cannot escape it.
 */
export function textViewLines(text, limits = TEXT_VIEW) {
  const all = String(text ?? '').split('\n');
  const lines = [];
  let used = 0;
  let consumed = 0; // characters of the text taken so far, line feeds included
  for (let i = 0; i < all.length; i += 1) {
    if (lines.length >= limits.maxLines || used >= limits.maxChars) break;
    const line = all[i];
    const room = limits.maxChars - used;
    if (line.length > room) {
      // Never split a surrogate pair.
      let cut = room;
      if (cut > 0 && /[\uD800-\uDBFF]/.test(line[cut - 1])) cut -= 1;
      lines.push({ n: i + 1, text: line.slice(0, cut), last: false, cut: true });
      consumed += cut;
      used = limits.maxChars;
      break;
    }
    lines.push({ n: i + 1, text: line, last: i === all.length - 1 });
    used += line.length + 1;
    consumed += line.length + (i < all.length - 1 ? 1 : 0);
  }
  const rest = String(text ?? '').slice(consumed);
  return { lines, rest };
}

/** "{lines}": one more line than there are line feeds. */
export function lineCount(text) {
  let n = 1;
  for (const ch of String(text ?? '')) if (ch === '\n') n += 1;
  return n;
}
