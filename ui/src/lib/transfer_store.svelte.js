// The page's copy of the transfer list. A load is numbered by `generation` and a history read
// by `historyRead`; an answer for an older one changes nothing. Rows that events touch while a
// load runs keep their newer state (the touched-keys rule), so a load never brings back an
// older state.

const TERMINAL = new Set(['completed', 'cancelled', 'failed']);
const isObj = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

/** Ids of the send flow and of drops: unsigned 32-bit numbers. */
export const isId = (v) => Number.isInteger(v) && v >= 0 && v <= 0xffffffff;
export const keyOf = (r) => `${r.direction}:${r.peerId}:${r.transferId}`;
export const isTerminal = (r) => TERMINAL.has(r.state);
export const waitsForUser = (r) => r.direction === 'incoming' && r.state === 'pendingAccept';
const isActive = (r) => !isTerminal(r) && !waitsForUser(r) && r.state !== 'queued';

/** Row B is newer than row A: later `updatedAt`, or equal and B terminal while A is not. */
export function isNewer(b, a) {
  return b.updatedAt > a.updatedAt || (b.updatedAt === a.updatedAt && isTerminal(b) && !isTerminal(a));
}

export function isRow(r) {
  return (
    isObj(r) &&
    (r.direction === 'incoming' || r.direction === 'outgoing') &&
    typeof r.peerId === 'string' &&
    typeof r.transferId === 'string' &&
    typeof r.state === 'string' &&
    typeof r.updatedAt === 'number' &&
    typeof r.createdAt === 'number'
  );
}

const FILTERS = {
  all: () => true,
  active: isActive,
  needsYou: waitsForUser,
  finished: isTerminal,
};

function groupOf(r) {
  if (waitsForUser(r)) return 0;
  return isTerminal(r) ? 2 : 1;
}

function compareRows(a, b) {
  const ga = groupOf(a);
  const gb = groupOf(b);
  if (ga !== gb) return ga - gb;
  if (ga === 2 && a.updatedAt !== b.updatedAt) return b.updatedAt - a.updatedAt;
  if (ga !== 2 && a.createdAt !== b.createdAt) return a.createdAt - b.createdAt;
  return a.transferId < b.transferId ? -1 : a.transferId > b.transferId ? 1 : 0;
}

export class TransferStore {
  // Bumped on every change; views derive from it.
  rev = $state(0);
  filter = $state('all');
  device = $state(null);
  clearedAt = $state(null);
  loading = $state(false);
  hasMore = $state(false);
  loadError = $state(null);
  offerOpen = $state(null);
  // The result of the last send ({ok, value: report} or {ok: false, error}) while it has
  // something to say, else null.
  notice = $state(null);
  // Whether the transfers page is shown: only then is a dropped file list started.
  pageShown = false;
  // Starts a dropped send (dropId, folders); the App component hands it to the send store.
  startDrop = () => {};

  rows = new Map();
  progress = new Map();
  errors = new Map();
  busy = new Set();
  generation = 0;
  historyRead = 0;
  cursor = null;
  historyDevice = null;
  #touched = null;
  #stopped = false;
  #unsubs = [];

  constructor(transferBridge, now = () => Date.now()) {
    this.bridge = transferBridge;
    this.now = now;
  }

  #changed() {
    this.rev += 1;
  }

  /** Subscribes at once; the first read waits for `after` (the page's first snapshot) when given. */
  async start(after = null) {
    const subs = [
      this.bridge.onTransfer((p) => {
        if (isObj(p) && isRow(p.transfer)) this.put(p.transfer, 'event');
      }),
      this.bridge.onProgress((p) => this.onProgress(p)),
      this.bridge.onReset(() => this.load()),
      this.bridge.onDrop((d) => this.onDrop(d)),
      this.bridge.onAttention((text) => {
        if (typeof text !== 'string' || !text.startsWith('offer:')) return;
        const id = text.slice('offer:'.length);
        const row = this.offers().find((r) => r.transferId === id);
        if (row) this.offerOpen = keyOf(row);
      }),
    ];
    for (const s of subs) {
      const un = await s;
      if (this.#stopped) un();
      else this.#unsubs.push(un);
    }
    await after;
    if (!this.#stopped) await this.load();
  }

  stop() {
    this.#stopped = true;
    for (const un of this.#unsubs.splice(0)) un();
  }

  /** "transfer-drop": started only while the transfers page shows and no offer is open. */
  onDrop(d) {
    if (!isObj(d) || !isId(d.dropId) || !this.pageShown || this.offerOpen !== null) return;
    this.startDrop(d.dropId, isId(d.folders) ? d.folders : 0);
  }

  /**
   * Takes the result of a send as the notice; a send without failed files or skipped folders
   * clears it. Answers whether the result needs the user's eye (a failure of any kind).
   */
  sendResult(r) {
    const rep = r.ok && isObj(r.value) ? r.value : null;
    const failed = rep ? (Number(rep.failedTotal) || 0) + (Array.isArray(rep.failed) ? rep.failed.length : 0) + (Number(rep.folders) || 0) : 0;
    if (r.ok && failed === 0) {
      this.notice = null;
      return false;
    }
    this.notice = r;
    return true;
  }

  async load() {
    if (this.#stopped) return;
    this.generation += 1;
    const gen = this.generation;
    this.progress.clear();
    this.errors.clear();
    this.loadError = null;
    this.loading = true;
    this.#touched = new Set();
    this.#changed();
    const loaded = [];
    let cursor = null;
    for (;;) {
      const r = await this.bridge.list({ direction: null, peerId: null, includeTerminal: false, cursor });
      if (this.#stopped || gen !== this.generation) return;
      if (!r.ok) {
        this.loading = false;
        if (r.error.error !== 'unavailable') this.loadError = r.error;
        this.#touched = null;
        this.#changed();
        return;
      }
      const items = Array.isArray(r.value?.items) ? r.value.items.filter(isRow) : [];
      loaded.push(...items);
      cursor = typeof r.value?.next === 'string' ? r.value.next : null;
      if (cursor === null) break;
    }
    const touched = this.#touched;
    this.#touched = null;
    const loadedKeys = new Set();
    for (const row of loaded) {
      const k = keyOf(row);
      loadedKeys.add(k);
      const held = this.rows.get(k);
      if (!held) this.rows.set(k, row);
      else if (touched.has(k) ? isNewer(row, held) : !(held.updatedAt > row.updatedAt)) this.#take(k, held, row);
    }
    for (const [k, row] of [...this.rows]) {
      if (!isTerminal(row) && !loadedKeys.has(k) && !touched.has(k)) {
        this.rows.delete(k);
        this.progress.delete(k);
      }
    }
    this.cursor = null;
    this.hasMore = false;
    this.historyDevice = this.device;
    this.loading = false;
    this.#changed();
    await this.readHistory();
  }

  async readHistory() {
    if (this.#stopped) return;
    this.historyRead += 1;
    const read = this.historyRead;
    const r = await this.bridge.list({ direction: null, peerId: this.historyDevice, includeTerminal: true, cursor: this.cursor });
    if (this.#stopped || read !== this.historyRead) return;
    if (!r.ok) {
      if (r.error.error !== 'unavailable') this.loadError = r.error;
      this.#changed();
      return;
    }
    const items = Array.isArray(r.value?.items) ? r.value.items.filter(isRow) : [];
    for (const row of items) this.put(row, 'history');
    this.cursor = typeof r.value?.next === 'string' ? r.value.next : null;
    this.hasMore = this.cursor !== null;
    this.#changed();
  }

  async showMore() {
    if (!this.loading && this.hasMore) await this.readHistory();
  }

  setDevice(peerId) {
    this.device = peerId;
    this.historyDevice = peerId;
    this.cursor = null;
    this.hasMore = false;
    this.#changed();
    return this.readHistory();
  }

  #take(k, held, row) {
    if (held && held.updatedAt !== row.updatedAt) this.errors.delete(k);
    if (row.state !== 'sending' && row.state !== 'receiving') this.progress.delete(k);
    this.rows.set(k, row);
  }

  /** Puts a row from an event ('event') or a history page ('history'). */
  put(row, from) {
    if (this.#stopped || !isRow(row)) return;
    const k = keyOf(row);
    if (this.#touched) this.#touched.add(k);
    const held = this.rows.get(k);
    const take = !held || (from === 'history' ? isNewer(row, held) : !isNewer(held, row));
    if (!take) return;
    this.#take(k, held, row);
    this.#changed();
  }

  onProgress(p) {
    if (this.#stopped || !isObj(p) || typeof p.peerId !== 'string' || typeof p.transferId !== 'string') return;
    const k = `${p.incoming === true ? 'incoming' : 'outgoing'}:${p.peerId}:${p.transferId}`;
    const row = this.rows.get(k);
    if (!row || (row.state !== 'sending' && row.state !== 'receiving')) return;
    this.progress.set(k, {
      durable: typeof p.durable === 'number' ? p.durable : 0,
      rate: typeof p.rate === 'number' ? p.rate : 0,
    });
    this.#changed();
  }

  /** The rows the list shows, in order. */
  visible() {
    const f = FILTERS[this.filter] ?? FILTERS.all;
    const out = [];
    for (const r of this.rows.values()) {
      if (this.device !== null && r.peerId !== this.device) continue;
      if (!f(r)) continue;
      if (isTerminal(r) && this.clearedAt !== null && !(r.updatedAt > this.clearedAt)) continue;
      out.push(r);
    }
    return out.sort(compareRows);
  }

  clearFinished() {
    this.clearedAt = this.now();
    this.#changed();
  }

  counts() {
    const c = { waiting: 0, active: 0, sending: 0, receiving: 0 };
    for (const r of this.rows.values()) {
      if (isTerminal(r)) continue;
      if (waitsForUser(r)) c.waiting += 1;
      if (isActive(r)) c.active += 1;
      if (r.direction === 'outgoing' && r.state !== 'queued' && r.state !== 'pendingAccept') c.sending += 1;
      if (r.direction === 'incoming' && r.state !== 'pendingAccept') c.receiving += 1;
    }
    return c;
  }

  offers() {
    return [...this.rows.values()]
      .filter((r) => !isTerminal(r) && waitsForUser(r))
      .sort((a, b) => a.createdAt - b.createdAt || (a.transferId < b.transferId ? -1 : 1));
  }

  async act(row, action, destination = null) {
    const k = keyOf(row);
    if (this.busy.has(k)) return null;
    this.busy.add(k);
    this.errors.delete(k);
    this.#changed();
    const b = this.bridge;
    let r;
    if (action === 'accept') r = await b.accept(row.peerId, row.transferId, destination);
    else if (action === 'reveal') r = await b.reveal(row.peerId, row.transferId);
    else if (action === 'reject') r = await b.cancel(row.peerId, row.transferId, row.direction);
    else r = await b[action](row.peerId, row.transferId, row.direction);
    this.busy.delete(k);
    if (!this.#stopped && !r.ok) this.errors.set(k, r.error);
    this.#changed();
    return r;
  }
}

/** The actions a row offers. */
export function rowActions(r) {
  if (isTerminal(r)) return r.state === 'completed' && r.direction === 'incoming' && r.hasPath ? ['reveal'] : [];
  if (r.direction === 'incoming') {
    if (r.state === 'pendingAccept') return ['reject', 'accept'];
    if (r.state === 'receiving') return ['pause', 'cancel'];
    if (r.state === 'paused') return r.receiverPaused ? ['resume', 'cancel'] : ['cancel'];
    return ['cancel'];
  }
  if (['offered', 'pendingAccept', 'sending', 'awaitingVerify'].includes(r.state)) {
    return r.senderPaused ? ['resume', 'cancel'] : ['pause', 'cancel'];
  }
  if (r.state === 'paused' || r.state === 'queued') return r.senderPaused ? ['resume', 'cancel'] : ['cancel'];
  return ['cancel'];
}

/** The pause text of a paused row (a message name). */
export function pauseText(r) {
  const incoming = r.direction === 'incoming';
  if (r.receiverPaused && r.pauseReason === 'space') return incoming ? 'transfers.pausedSpace' : 'transfers.pausedSpaceOther';
  const mine = incoming ? r.receiverPaused : r.senderPaused;
  const theirs = incoming ? r.senderPaused : r.receiverPaused;
  if (mine) return 'transfers.pausedByYou';
  if (theirs) return 'transfers.pausedByOther';
  return 'transfers.pausedWaiting';
}

/** What the engine says when a file it is asked to send cannot be opened as a regular file. */
export const SOURCE_UNREADABLE = 'not a readable regular file';

/**
 * The error of one file of a send. The engine refuses a file it cannot open (gone since it was
 * chosen, or no regular file) as invalid parameters with the words above; only then does the
 * line say the file is gone. The same code also refuses a relative path, a bad peer id or an
 * unknown source, which read as any other refusal.
 */
export function sendFailureText(e, tp) {
  if (e?.error !== 'refused' || e.code !== 'E_IPC_INVALID_PARAMS' || e.message !== SOURCE_UNREADABLE) return actionErrorText(e, tp);
  return tp('transfers.sourceUnusable', { detail: e.message });
}

/** The action error text (plain) for a normalised transfer error. */
export function actionErrorText(e, tp) {
  if (e?.error === 'refused') {
    const byCode = {
      E_NOT_FOUND: 'transfers.actionRefusedBy.E_NOT_FOUND',
      E_PROTOCOL_VIOLATION: 'transfers.actionRefusedBy.E_PROTOCOL_VIOLATION',
      E_PEER_NOT_TRUSTED: 'transfers.actionRefusedBy.E_PEER_NOT_TRUSTED',
      E_IPC_INVALID_PARAMS: 'transfers.actionRefusedBy.E_IPC_INVALID_PARAMS',
    }[e.code];
    return `${tp(byCode ?? 'transfers.actionRefused')} (${e.code})`;
  }
  if (e?.error === 'unavailable' || e?.error === 'disconnected') return tp('transfers.unavailable');
  if (e?.error === 'local') return tp('transfers.failedLocal');
  return `${tp('transfers.actionRefused')} (E_IPC_INVALID_PARAMS)`;
}
