// Starting the engine in this app while the background service is away. The reconnecting
// banner and the settings page share one, so that one start runs at a time; its failure shows
// where it was asked for, and belongs to one reconnecting spell.
export class StartHere {
  running = $state(false);
  /** The message name of the last start's failure, or null. */
  error = $state(null);
  /** Where the last start was asked for: "banner" or "settings". */
  from = $state(null);
  #bridge;
  #spell = 0;

  constructor(bridge) {
    this.#bridge = bridge;
  }

  async start(from) {
    if (this.running) return;
    const spell = this.#spell;
    this.from = from;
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
