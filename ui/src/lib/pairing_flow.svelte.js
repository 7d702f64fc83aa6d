// The pairing flow: which screen the pairing dialog shows, the pairing commands, and how the
// running pairings of every snapshot and the "engine-pairing-done" event move the screen.
//
// Several pairings can run in the engine at once; the dialog shows one. Every asynchronous
// step notes the generation and the screen it started from, and an answer that arrives after
// either changed is undone (a new invitation or join is cancelled) instead of shown. The busy
// ticket keeps a late answer from releasing a newer action's busy state.
import { BUILT_IN_RELAY_URL, isBuiltInRelay, relaysOf, isOwn } from './relays.js';

const isObj = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

export const GRACE_MS = 1500;
const DISMISSED_KEPT = 32;
/** Codes after which a failed decision means the pairing has moved on; its end will arrive. */
const MOVED_ON = ['E_PROTOCOL_VIOLATION', 'E_POLICY_DENIED', 'E_NOT_FOUND'];
export const RELAY_CLASSES = ['notFound', 'unreachable', 'tlsFailure', 'tokenRefused', 'relayError', 'timeout', 'handshake'];

const CLOSED = Object.freeze({ kind: 'closed' });

const BY_CODE = {
  E_PAIRING_EXPIRED: { inviter: 'expiredInvite', joiner: 'joinExpired' },
  E_PAIRING_CONSUMED: { inviter: 'consumedInviter', joiner: 'consumedJoiner' },
  E_TIMEOUT: { inviter: 'timeout', joiner: 'timeout' },
  E_PAIRING_PROOF_INVALID: { inviter: 'proofInvalid', joiner: 'proofInvalid' },
  E_PAIRING_COMMIT_MISMATCH: { inviter: 'commitMismatch', joiner: 'commitMismatch' },
  E_STORAGE_FAILURE: { inviter: 'storageFailure', joiner: 'storageFailure' },
};

/** The ending kind for an error code and role ("E_CANCELLED" is decided by the caller). */
export function endingKind(code, role, rejectedHere) {
  if (code === 'E_SAS_REJECTED') return rejectedHere ? 'rejectedByYou' : 'rejectedByPeer';
  return BY_CODE[code]?.[role === 'joiner' ? 'joiner' : 'inviter'] ?? 'other';
}

/** The text of a command failure: the code of an engine error, else the kind. */
export function failureText(e) {
  if (!isObj(e)) return 'notApplicable';
  return e.error === 'engine' ? e.code : e.error;
}

export const pairingsOf = (s) =>
  Array.isArray(s?.pairings) ? s.pairings.filter((p) => isObj(p) && typeof p.handle === 'string') : [];

/** The decoded "relay" parameter of a link's fragment, or null. */
export function linkRelay(uri) {
  const s = String(uri ?? '');
  const i = s.indexOf('#');
  if (i < 0) return null;
  try {
    return new URLSearchParams(s.slice(i + 1)).get('relay');
  } catch {
    return null;
  }
}

/** Whether a pairing screen may be cancelled in this state and role. */
export function cancelAllowed(state, role) {
  if (state === 'sas') return true;
  if (state === 'waiting') return role === 'inviter';
  if (state === 'dialing') return role === 'joiner';
  return false;
}

export class PairingFlow {
  screen = $state.raw(CLOSED);
  actionError = $state(null);
  busy = $state(false);
  keyFailed = $state(false);
  provisioning = $state(false);
  view = $state.raw(null);
  generation = 0;
  joining = false;
  rejected = new Set();
  decided = new Set();
  dismissed = [];
  replacedHandles = new Set();
  names = new Map();
  grace = GRACE_MS;
  #ticket = 0;
  #lost = null;
  #stopped = false;
  #unsubs = [];

  /**
   * bridge: the pairing operations of the main bridge; trust: relay provisioning; timers:
   * {set, clear} for the lost timer (the page's own by default).
   */
  constructor(bridge, trust, { builtInRelay = BUILT_IN_RELAY_URL, timers } = {}) {
    this.bridge = bridge;
    this.trust = trust;
    this.builtInRelay = builtInRelay;
    this.timers = timers ?? { set: (fn, ms) => setTimeout(fn, ms), clear: (id) => clearTimeout(id) };
  }

  async start() {
    const subs = [this.bridge.onPairingDone((e) => this.onDone(e)), this.bridge.onAttention((a) => this.onAttention(a))];
    for (const p of subs) {
      const un = await p;
      if (this.#stopped) un();
      else this.#unsubs.push(un);
    }
  }

  stop() {
    this.#stopped = true;
    this.#stopLost();
    for (const un of this.#unsubs.splice(0)) un();
  }

  get isOpen() {
    return this.screen.kind !== 'closed';
  }

  /** The snapshot's entry for a handle, or null. */
  pairing(handle) {
    return pairingsOf(this.view).find((p) => p.handle === handle) ?? null;
  }

  /** The handle the screen shows: the pairing screen's, else the shown invitation's. */
  get shownHandle() {
    const s = this.screen;
    if (s.kind === 'pairing') return s.handle;
    if (s.kind === 'invite' && s.invite) return s.invite.handle;
    return null;
  }

  #firstAtDigits() {
    return pairingsOf(this.view).find((p) => p.state === 'sas' && !this.dismissed.includes(p.handle)) ?? null;
  }

  #claimBusy() {
    this.busy = true;
    this.#ticket += 1;
    return this.#ticket;
  }

  #release(ticket) {
    if (ticket === this.#ticket) this.busy = false;
  }

  #stopLost() {
    if (this.#lost !== null) this.timers.clear(this.#lost);
    this.#lost = null;
  }

  #remember(p) {
    if (typeof p.remoteName === 'string') this.names.set(p.handle, p.remoteName);
  }

  #showPairing(p) {
    this.#remember(p);
    this.screen = { kind: 'pairing', handle: p.handle, role: p.role === 'joiner' ? 'joiner' : 'inviter', seen: true };
  }

  #end(kind, code, role, handle, relayClass = null) {
    this.screen = {
      kind: 'ending',
      ending: { kind, code, role, name: this.names.get(handle) ?? null, relayClass: RELAY_CLASSES.includes(relayClass) ? relayClass : null },
    };
  }

  #reset() {
    this.generation += 1;
    this.#stopLost();
    this.actionError = null;
    this.#ticket += 1;
    this.busy = false;
    this.keyFailed = false;
    this.provisioning = false;
    this.rejected.clear();
    this.decided.clear();
    this.replacedHandles.clear();
  }

  /** Keeps a new snapshot and follows it. */
  follow(snapshot) {
    if (snapshot) this.view = snapshot;
    this.sync();
  }

  sync() {
    const s = this.view;
    if (!s) return;
    if (s.phase !== 'running') {
      if (this.isOpen) {
        this.#reset();
        this.screen = CLOSED;
      }
      return;
    }
    let screen = this.screen;
    if (screen.kind === 'invite' && screen.invite) {
      const p = this.pairing(screen.invite.handle);
      if (p && p.state !== 'waiting') {
        this.#remember(p);
        this.screen = { kind: 'pairing', handle: p.handle, role: 'inviter', seen: true };
        screen = this.screen;
      }
    }
    if (screen.kind === 'pairing') {
      const p = this.pairing(screen.handle);
      if (p && p.state === 'confirmed' && !this.decided.has(p.handle)) {
        // Confirmed in another window or by the command line: that one owns it now.
        this.dismissed = [...this.dismissed.filter((h) => h !== p.handle), p.handle].slice(-DISMISSED_KEPT);
        this.#reset();
        this.screen = CLOSED;
        return;
      }
      if (p) {
        this.#stopLost();
        this.#remember(p);
        if (!screen.seen) this.screen = { ...screen, seen: true };
      } else if (screen.seen && this.#lost === null) {
        const handle = screen.handle;
        const role = screen.role;
        this.#lost = this.timers.set(() => {
          this.#lost = null;
          if (this.screen.kind === 'pairing' && this.screen.handle === handle) this.#end('timeout', 'E_TIMEOUT', role, handle);
        }, this.grace);
      }
    }
    const kind = this.screen.kind;
    if (kind !== 'pairing' && kind !== 'done' && kind !== 'ending') {
      const p = this.#firstAtDigits();
      if (p) this.#showPairing(p);
    }
  }

  /** The payload of "engine-pairing-done". */
  onDone(e) {
    if (!isObj(e) || typeof e.handle !== 'string') return;
    if (this.replacedHandles.delete(e.handle)) return;
    if (e.handle !== this.shownHandle) return;
    this.#stopLost();
    const role = this.screen.kind === 'pairing' ? this.screen.role : 'inviter';
    if (e.success === true) {
      if (isObj(e.peer) && typeof e.peer.peerId === 'string') this.screen = { kind: 'done', peer: e.peer, saveFailed: false };
      else this.close();
      return;
    }
    const code = typeof e.error === 'string' && e.error ? e.error : 'E_UNKNOWN';
    if (code === 'E_CANCELLED') {
      if (role === 'inviter') this.#end('replaced', code, role, e.handle, e.relayClass);
      else this.close();
      return;
    }
    this.#end(endingKind(code, role, this.rejected.has(e.handle)), code, role, e.handle, e.relayClass);
  }

  /** "pairing:{handle}" from the tray ("repair:" is the App component's: it changes pages). */
  onAttention(a) {
    if (typeof a !== 'string' || !a.startsWith('pairing:')) return;
    const p = this.pairing(a.slice('pairing:'.length));
    const kind = this.screen.kind;
    if (p && p.state === 'sas' && kind !== 'pairing' && kind !== 'done') this.#showPairing(p);
  }

  /** The "Pair device" buttons. */
  open() {
    if (this.isOpen) return;
    this.#reset();
    const p = this.#firstAtDigits();
    if (p) this.#showPairing(p);
    else this.startInvite(null, false);
  }

  close() {
    this.#reset();
    this.screen = CLOSED;
    this.sync();
  }

  /** useRelay null lets the application choose. */
  async startInvite(useRelay, replaced) {
    const earlier = this.screen.kind === 'invite' && this.screen.invite ? this.screen.invite.handle : null;
    if (earlier) this.replacedHandles.add(earlier);
    this.generation += 1;
    const gen = this.generation;
    if (this.provisioning) {
      this.#ticket += 1;
      this.busy = false;
      this.provisioning = false;
    }
    this.keyFailed = false;
    this.actionError = null;
    this.screen = {
      kind: 'invite', phase: 'starting', invite: null, useRelay: useRelay ?? false, touched: useRelay !== null,
      replaced, copied: false, failure: null,
    };
    const r = await this.bridge.pairInvite(useRelay);
    if (gen !== this.generation || this.screen.kind !== 'invite') {
      const h = r.ok && isObj(r.value) ? r.value.handle : null;
      if (typeof h === 'string') {
        this.replacedHandles.add(h);
        this.bridge.pairCancel(h);
      }
      return;
    }
    if (r.ok && isObj(r.value) && typeof r.value.handle === 'string') {
      this.screen = { ...this.screen, phase: 'shown', invite: r.value };
      this.sync();
      return;
    }
    if (earlier) this.replacedHandles.delete(earlier);
    const e = r.ok ? { error: 'notApplicable' } : r.error;
    if (e.error === 'engine' && e.code === 'E_POLICY_DENIED') {
      const p = this.#firstAtDigits();
      if (p) this.#showPairing(p);
      else this.screen = { kind: 'inProgress' };
      return;
    }
    this.screen = { ...this.screen, phase: 'failed', failure: failureText(e) };
  }

  /** The relay switch on a shown code (or on an expired or replaced one). */
  setRelay(on) {
    this.startInvite(on, true);
  }

  showJoin() {
    this.actionError = null;
    const s = this.screen;
    if (s.kind === 'invite' && s.invite) {
      this.replacedHandles.add(s.invite.handle);
      this.bridge.pairCancel(s.invite.handle);
    }
    this.screen = { kind: 'join', error: null, failure: null };
  }

  /** Whether a link names the built-in relay that this device has no own relay for yet. */
  needsKey(uri) {
    const relay = linkRelay(uri);
    if (relay === null || !isBuiltInRelay(relay, this.builtInRelay)) return false;
    return !relaysOf(this.view).some((r) => isOwn(r) && isBuiltInRelay(r.url, this.builtInRelay));
  }

  /** Joins with a link; the caller has already emptied its field. */
  async connect(uri) {
    if (this.screen.kind !== 'join' || this.busy || this.joining) return;
    const ticket = this.#claimBusy();
    this.keyFailed = false;
    const gen = this.generation;
    const stale = () => gen !== this.generation || this.screen.kind !== 'join';
    if (this.needsKey(uri)) {
      this.provisioning = true;
      const r = await this.trust.provisionRelay(this.builtInRelay);
      if (gen === this.generation) this.provisioning = false;
      if (stale()) {
        this.#release(ticket);
        return;
      }
      this.keyFailed = !(r.ok && r.value === 'registered');
    }
    this.joining = true;
    const r = await this.bridge.pairJoin(uri);
    this.joining = false;
    this.#release(ticket);
    const handle = r.ok && isObj(r.value) && typeof r.value.handle === 'string' ? r.value.handle : null;
    if (stale()) {
      if (handle) this.bridge.pairCancel(handle);
      return;
    }
    if (handle) {
      this.screen = { kind: 'pairing', handle, role: 'joiner', seen: false };
      this.sync();
      return;
    }
    const e = r.ok ? { error: 'notApplicable' } : r.error;
    const code = e.error === 'engine' ? e.code : null;
    if (code === 'E_IPC_INVALID_PARAMS') this.screen = { kind: 'join', error: 'notLink', failure: null };
    else if (code === 'E_PAIRING_CONSUMED') this.screen = { kind: 'ending', ending: { kind: 'consumedJoiner', code, role: 'joiner', name: null, relayClass: null } };
    else if (code === 'E_POLICY_DENIED') this.screen = { kind: 'inProgress' };
    else this.screen = { kind: 'join', error: 'failed', failure: failureText(e) };
  }

  #failed(handle, e) {
    this.rejected.delete(handle);
    if (e.error === 'engine' && MOVED_ON.includes(e.code)) return;
    this.decided.delete(handle);
    this.actionError = failureText(e);
  }

  /** "Digits match" (true) or "Digits do not match" (false). */
  async decide(accept) {
    const s = this.screen;
    if (s.kind !== 'pairing' || this.busy || this.pairing(s.handle)?.state !== 'sas') return;
    const ticket = this.#claimBusy();
    this.actionError = null;
    (accept ? this.decided : this.rejected).add(s.handle);
    const r = await this.bridge.pairConfirm(s.handle, accept);
    this.#release(ticket);
    if (!r.ok) this.#failed(s.handle, r.error);
  }

  /** The state a pairing screen's pairing is in; one not in the snapshot yet is dialing. */
  stateOf(handle) {
    const p = this.pairing(handle);
    return p && typeof p.state === 'string' ? p.state : 'dialing';
  }

  get canCancel() {
    const s = this.screen;
    if (s.kind !== 'pairing') return true;
    return !this.busy && cancelAllowed(this.stateOf(s.handle), s.role);
  }

  async cancel() {
    const s = this.screen;
    if (s.kind === 'pairing') {
      if (!this.canCancel) return;
      if (this.stateOf(s.handle) === 'sas') this.rejected.add(s.handle);
      const ticket = this.#claimBusy();
      const r = await this.bridge.pairCancel(s.handle);
      this.#release(ticket);
      if (!r.ok) this.#failed(s.handle, r.error);
      return;
    }
    const handle = s.kind === 'invite' && s.invite ? s.invite.handle : null;
    this.close();
    if (handle) this.bridge.pairCancel(handle);
  }

  async copyLink() {
    const s = this.screen;
    if (s.kind !== 'invite' || !s.invite || s.invite.canCopy !== true) return;
    this.actionError = null;
    const r = await this.bridge.pairCopyLink(s.invite.handle);
    if (this.screen !== s) return;
    if (r.ok) this.screen = { ...s, copied: true };
    else this.actionError = r.error.error === 'copyUnavailable' ? 'copyUnavailable' : failureText(r.error);
  }

  /** "Done" on the done screen with the policy patch the user chose. */
  async finish(patch) {
    const s = this.screen;
    if (s.kind !== 'done') return;
    if (s.saveFailed || !isObj(patch) || Object.keys(patch).length === 0) {
      this.close();
      return;
    }
    if (this.busy) return;
    const ticket = this.#claimBusy();
    const r = await this.bridge.pairPolicy(s.peer.peerId, patch);
    this.#release(ticket);
    if (this.screen !== s) return;
    if (r.ok) this.close();
    else this.screen = { ...s, saveFailed: true };
  }
}

const GiB = 1024 ** 3;
export const OWN_LIMITS = { maxFileSize: { bytes: 10 * GiB }, maxIncompleteBytes: { bytes: 20 * GiB } };

/**
 * The policy patch of the done screen: the "My own device" box, or the detailed form's
 * changed keys (with the two limits when the mode becomes "auto").
 */
export function donePatch(peer, { detailed, own, acceptMode, clipSend, clipReceive }) {
  if (!detailed) return own ? { acceptMode: 'auto', clipSend: true, clipReceive: true, ...OWN_LIMITS } : {};
  const patch = {};
  if (acceptMode !== peer.acceptMode) patch.acceptMode = acceptMode;
  if (clipSend !== peer.clipSend) patch.clipSend = clipSend;
  if (clipReceive !== peer.clipReceive) patch.clipReceive = clipReceive;
  if (patch.acceptMode === 'auto') Object.assign(patch, OWN_LIMITS);
  return patch;
}
