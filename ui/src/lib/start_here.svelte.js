// Starting the engine in this app while the background service is away. The reconnecting
// banner and the settings page share one, so a start from either shows in both, and its
// message belongs to one reconnecting spell.
export class StartHere {
  running = $state(false);
  /** The message name of the last start's failure, or null. */
  error = $state(null);
  #bridge;
  #spell = 0;

  constructor(bridge) {
    this.#bridge = bridge;
  }

  async start() {
    if (this.running) return;
    const spell = this.#spell;
    this.running = true;
    this.error = null;
    const r = await this.#bridge.startHere();
    this.running = false;
    if (!r.ok && spell === this.#spell) this.error = r.reason === 'stateLocked' ? 'thisDevice.startHereLocked' : 'thisDevice.startHereFailed';
  }

  /** The connection stopped reconnecting: a late answer of that spell says nothing any more. */
  endSpell() {
    this.#spell += 1;
    this.error = null;
  }
}
