// The update notice as the page sees it: the latest state by `seq`, failure marks per action,
// one busy flag for the switch and the banners, one for "Check now".
const isObj = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

export class UpdateStore {
  card = $state(null);
  failed = $state(new Set());
  busy = $state(false);
  checkBusy = $state(false);
  /**
   * `lastChecked` of the last state that did not come from a failed or running check: when a
   * check last got an answer, as far as this page knows (undefined: not known). The state's own
   * `lastChecked` is when the last check started, which a failed check also moves.
   */
  answeredAt = $state(undefined);
  #pushed = false;
  #offerReported = false;
  #stopped = false;
  #unsubs = [];

  constructor(updateBridge) {
    this.bridge = updateBridge;
  }

  /** Subscribes at once; the first read waits for `after` (the page's first snapshot) when given. */
  async start(after = null) {
    const un = await this.bridge.onState((s) => {
      this.#pushed = true;
      this.accept(s);
    });
    if (this.#stopped) return un();
    this.#unsubs.push(un);
    await after;
    if (this.#stopped) return;
    const first = await this.bridge.get();
    if (!this.#pushed) this.accept(first);
    await this.bridge.installGet();
  }

  stop() {
    this.#stopped = true;
    for (const un of this.#unsubs.splice(0)) un();
  }

  accept(s) {
    if (this.#stopped || !isObj(s) || typeof s.seq !== 'number') return;
    const held = this.card;
    if (held && s.seq < held.seq) return;
    if (!held || s.seq > held.seq || s.lastChecked !== held.lastChecked) this.failed = new Set();
    this.card = s;
    const failedCheck = isObj(s.result) && s.result.code === 'failed';
    if (s.checking !== true && !failedCheck) this.answeredAt = typeof s.lastChecked === 'number' ? s.lastChecked : null;
  }

  #mark(name, ok) {
    const f = new Set(this.failed);
    if (ok) f.delete(name);
    else f.add(name);
    this.failed = f;
  }

  async #change(mark, run) {
    if (this.busy) return;
    this.busy = true;
    const r = await run();
    this.busy = false;
    if (r.ok) this.accept(r.value);
    this.#mark(mark, r.ok);
  }

  setEnabled(enabled, mark = 'switch') {
    return this.#change(mark, () => this.bridge.setEnabled(enabled));
  }

  dismiss(kind) {
    return this.#change(kind, () => this.bridge.dismiss(kind));
  }

  async checkNow() {
    if (this.checkBusy || this.card?.checking === true) return;
    this.checkBusy = true;
    const r = await this.bridge.checkNow();
    this.checkBusy = false;
    if (r.ok) this.accept(r.value);
    this.#mark('check', r.ok);
  }

  async open(page) {
    const r = await this.bridge.openPage(page);
    this.#mark(page, r.ok);
  }

  /** Called whenever the offer banner is visible; reports it once per page life. */
  async offerShown() {
    if (this.#offerReported) return;
    this.#offerReported = true;
    this.accept(await this.bridge.offerShown());
  }
}

/**
 * The updates card's "Last checked" line: {name, at} or null. A check that failed or runs is no
 * check that took place; with nothing known beyond it the line is left out.
 */
export function checkedLine(card, answeredAt) {
  if (!card) return null;
  if (typeof answeredAt === 'number') return { name: 'update.lastChecked', at: answeredAt };
  if (answeredAt === null || typeof card.lastChecked !== 'number') return { name: 'update.neverChecked' };
  return null;
}

/** The result line of the updates card: {name, values, icon} or null. */
export function resultLine(card, failed) {
  if (!card) return null;
  if (card.checking === true) return { name: 'update.checking', icon: 'refresh' };
  if (failed.has('check')) return { name: 'update.failed', icon: 'info' };
  const r = isObj(card.result) ? card.result : null;
  if (r?.code === 'latest') return { name: 'update.latest', values: { version: r.version ?? card.installedVersion }, icon: 'check' };
  if (r?.code === 'newer' && typeof r.version === 'string') return { name: 'update.cardAvailable', values: { version: r.version }, icon: 'download', newer: true };
  if (r?.code === 'failed') return { name: 'update.failed', icon: 'info' };
  if (r?.code === 'noInformation') return { name: 'update.noInformation', icon: 'info' };
  return null;
}
