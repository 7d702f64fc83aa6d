// The send flow as the page sees it: the pending countdown, the "Send to…" choice, the busy
// notice and the default target. Every event payload is checked before it is taken. Finished
// sends (from the events or a pick) go to the result handler as {ok: true, value: report} or
// {ok: false, error}.
import { normalise } from './bridges.js';
import { isId } from './transfer_store.svelte.js';

const isObj = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

export class SendStore {
  pending = $state(null);
  busy = $state(false);
  defaultPeerId = $state(null);
  lastUsedPeerId = $state(null);
  choose = $state(null);
  chooseError = $state(null);
  defaultError = $state(null);
  picking = $state(false);
  #stopped = false;
  #unsubs = [];

  constructor(sendBridge, now = () => Date.now(), onResult = () => {}) {
    this.bridge = sendBridge;
    this.now = now;
    this.onResult = onResult;
  }

  /** Subscribes at once; the first read waits for `after` (the page's first snapshot) when given. */
  async start(after = null) {
    const on = {
      'send-pending': (p) => {
        if (!isObj(p) || !isId(p.id) || typeof p.seconds !== 'number') return;
        this.pending = {
          id: p.id,
          peerId: typeof p.peerId === 'string' ? p.peerId : null,
          seconds: p.seconds,
          files: typeof p.files === 'number' ? p.files : 1,
          firstName: typeof p.firstName === 'string' ? p.firstName : '',
          deadline: this.now() + p.seconds * 1000,
        };
      },
      'send-ended': (id) => {
        if (this.pending && this.pending.id === id) this.pending = null;
      },
      'send-busy': () => (this.busy = true),
      'send-choose': (c) => {
        if (!isObj(c) || !isId(c.id)) return;
        this.choose = {
          id: c.id,
          files: typeof c.files === 'number' ? c.files : 1,
          firstName: typeof c.firstName === 'string' ? c.firstName : '',
        };
        this.chooseError = null;
      },
      'send-done': (report) => {
        if (isObj(report)) this.onResult({ ok: true, value: report });
      },
      'send-failed': (e) => this.onResult({ ok: false, error: normalise('transfer', e) }),
      'default-target-changed': (t) => this.#target(t),
    };
    for (const [name, fn] of Object.entries(on)) {
      const un = await this.bridge.on(name, fn);
      if (this.#stopped) un();
      else this.#unsubs.push(un);
    }
    await after;
    if (this.#stopped) return;
    this.#target(await this.bridge.defaultGet());
  }

  #target(t) {
    if (this.#stopped || !isObj(t)) return;
    this.defaultPeerId = typeof t.defaultPeer === 'string' ? t.defaultPeer : null;
    this.lastUsedPeerId = typeof t.lastUsed === 'string' ? t.lastUsed : null;
  }

  stop() {
    this.#stopped = true;
    for (const un of this.#unsubs.splice(0)) un();
  }

  startDrop(dropId, folders) {
    this.bridge.droppedStart(dropId, folders);
  }

  cancel() {
    const p = this.pending;
    if (!p) return;
    this.pending = null;
    this.bridge.cancel(p.id);
  }

  /** Sets the default target (null removes it); a failure is kept in `defaultError`. */
  async setDefault(peerId) {
    this.defaultError = null;
    const r = await this.bridge.defaultSet(peerId);
    if (!r.ok && !this.#stopped) this.defaultError = r.error;
  }

  /** Picks the chooser's target; "unavailable" and "invalid" stay in the chooser. */
  async pick(peerId) {
    const c = this.choose;
    if (!c || this.picking) return;
    this.picking = true;
    this.chooseError = null;
    const r = await this.bridge.pick(c.id, peerId);
    this.picking = false;
    if (this.#stopped) return;
    if (r.ok) {
      if (this.choose?.id === c.id) this.choose = null;
      this.onResult(r);
    } else if (r.error.error === 'unavailable' || r.error.error === 'invalid') {
      this.chooseError = r.error;
    } else {
      if (this.choose?.id === c.id) this.choose = null;
      this.onResult(r);
    }
  }

  discard() {
    const c = this.choose;
    if (!c) return;
    this.choose = null;
    this.chooseError = null;
    this.bridge.discard(c.id);
  }

  /** Whole seconds left, never negative. */
  secondsLeft(p = this.pending) {
    return p ? Math.max(0, Math.ceil((p.deadline - this.now()) / 1000)) : 0;
  }
}

/** The chooser's order: the default target, the last used device, online ones, the rest. */
export function chooserOrder(peers, defaultPeerId, lastUsedPeerId) {
  const trusted = peers.filter((p) => p.state === 'trusted');
  const online = (p) => p.link === 'direct' || p.link === 'relay';
  const rank = (p) => (p.peerId === defaultPeerId ? 0 : p.peerId === lastUsedPeerId ? 1 : online(p) ? 2 : 3);
  return trusted.map((p, i) => [rank(p), i, p]).sort((a, b) => a[0] - b[0] || a[1] - b[1]).map((x) => x[2]);
}
