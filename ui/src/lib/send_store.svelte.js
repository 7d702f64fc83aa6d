// The send flow as the page sees it: the pending countdown, the busy notice and the default
// target. Every event payload is checked before it is taken.
const isObj = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

export class SendStore {
  pending = $state(null);
  busy = $state(false);
  defaultPeerId = $state(null);
  lastUsedPeerId = $state(null);
  #stopped = false;
  #unsubs = [];

  constructor(sendBridge, now = () => Date.now()) {
    this.bridge = sendBridge;
    this.now = now;
  }

  async start() {
    const on = {
      'send-pending': (p) => {
        if (!isObj(p) || typeof p.id !== 'string' || typeof p.seconds !== 'number') return;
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
      'default-target-changed': (t) => this.#target(t),
    };
    for (const [name, fn] of Object.entries(on)) {
      const un = await this.bridge.on(name, fn);
      if (this.#stopped) un();
      else this.#unsubs.push(un);
    }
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

  cancel() {
    const p = this.pending;
    if (!p) return;
    this.pending = null;
    this.bridge.cancel(p.id);
  }

  /** Whole seconds left, never negative. */
  secondsLeft(p = this.pending) {
    return p ? Math.max(0, Math.ceil((p.deadline - this.now()) / 1000)) : 0;
  }
}
