// Rules of the relays page, shared with the pairing flow: the built-in relay, the address rule,
// provisioning mode and the row state.
import appContext from '../../app-context.json';

export const BUILT_IN_RELAY_URL = appContext.builtInRelayUrl;
export const MAX_ADDRESS_BYTES = 255;

/** The built-in URL, ignoring case, optionally with ":443" and then one "/". */
export function isBuiltInRelay(url, builtIn = BUILT_IN_RELAY_URL) {
  let u = String(url ?? '').trim().toLowerCase();
  const b = builtIn.toLowerCase();
  if (u.endsWith('/')) u = u.slice(0, -1);
  if (u.endsWith(':443')) u = u.slice(0, -4);
  return u === b;
}

export function isValidAddress(url) {
  const s = String(url ?? '');
  return /^wss:\/\/\S+$/u.test(s) && new TextEncoder().encode(s).length <= MAX_ADDRESS_BYTES;
}

const isObj = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
export const relaysOf = (s) => (Array.isArray(s?.relays) ? s.relays.filter((r) => isObj(r) && typeof r.url === 'string') : []);
export const isOwn = (r) => r.suppliedBy === null || r.suppliedBy === undefined;
export const isProvisioned = (r) => r.provision !== null && r.provision !== undefined;

/** "official" provisions unless an own built-in relay was added with a token. */
export function provisioningMode(choice, relays) {
  return choice === 'official' && !relays.some((r) => isOwn(r) && !isProvisioned(r) && isBuiltInRelay(r.url));
}

const PROVISION_STATES = ['renewing', 'rateLimited', 'busy', 'issuanceOff', 'failed'];
const REASONS = ['unreachable', 'tlsFailure', 'tokenRefused', 'relayError'];

/** {dot, state, hint?} of a row: dot "ok", "bad" or "hollow"; texts as message names. */
export function relayRowState(r) {
  if (r.connected === true) return { dot: 'ok', state: 'relays.connected' };
  if (isProvisioned(r) && PROVISION_STATES.includes(r.provision)) {
    return r.provision === 'renewing'
      ? { dot: 'hollow', state: 'relays.provision.state.renewing' }
      : { dot: 'bad', state: `relays.provision.state.${r.provision}` };
  }
  if (r.reason === null || r.reason === undefined) return { dot: 'hollow', state: 'relays.connecting', hint: 'relays.connectingHint' };
  const reason = REASONS.includes(r.reason) ? r.reason : 'relayError';
  return { dot: 'bad', state: `relays.reasonState.${reason}`, hint: isOwn(r) ? `relays.reasonHint.${reason}` : undefined };
}

const OUTCOMES = ['rateLimited', 'busy', 'issuanceOff', 'unreachable', 'tlsFailure', 'overloaded', 'unsupported'];
/** A provisioning answer: null for "registered", else the message name. */
export function provisionMessage(answer) {
  if (answer === 'registered') return null;
  return `relays.provision.failed.${OUTCOMES.includes(answer) ? answer : 'unsupported'}`;
}
