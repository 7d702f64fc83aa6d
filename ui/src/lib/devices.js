// What the devices views derive from a peer entry.
import { formatExactSize } from './format.js';

export const isOnline = (p) => p.state === 'trusted' && (p.link === 'direct' || p.link === 'relay');

export function listedPeers(peers) {
  return peers.filter((p) => p.state !== 'revoked');
}

export function platformIcon(platform) {
  if (platform === 'windows' || platform === 'macos' || platform === 'linux') return 'computer';
  if (platform === 'android' || platform === 'ios') return 'phone';
  if (platform === 'web') return 'browser';
  if (platform === 'androidtv') return 'tv';
  return 'generic';
}

const PLATFORMS = ['macos', 'windows', 'linux', 'android', 'ios', 'web', 'androidtv'];
export const platformLabel = (platform) => (PLATFORMS.includes(platform) ? `devices.platform.${platform}` : null);

export function statusDot(p) {
  if (p.state === 'needsRepair') return 'warn';
  if (p.link === 'connecting') return 'connecting';
  return isOnline(p) ? 'ok' : 'off';
}

/** The status line: {name, values?} of a message, the relative time filled by the view. */
export function statusText(p) {
  if (p.state === 'needsRepair') return { name: 'devices.needsRepair' };
  if (p.link === 'direct') return { name: 'devices.direct' };
  if (p.link === 'relay') return { name: 'devices.viaRelay' };
  if (p.link === 'connecting') return { name: 'devices.connecting' };
  if (typeof p.lastSeenAt !== 'number') return { name: 'devices.offline' };
  return { name: 'devices.lastSeen', at: p.lastSeenAt };
}

/** The pills in order: [{name, tone}]. */
export function pills(p, clipboardMode, isDefault) {
  const out = [];
  if (p.state === 'trusted' && isDefault) out.push({ name: 'send.defaultPill', tone: 'accent' });
  const mode = p.policy?.acceptMode;
  if (p.state !== 'needsRepair' && mode === 'auto') out.push({ name: 'devices.filesAuto', tone: 'neutral' });
  if (p.state !== 'needsRepair' && mode === 'deny') out.push({ name: 'devices.filesDeny', tone: 'neutral' });
  if (p.state === 'needsRepair') out.push({ name: 'devices.notTrusted', tone: 'warn' });
  else if (clipboardMode === 'none') out.push({ name: 'devices.filesOnly', tone: 'neutral' });
  else if (p.clipboard === 'both') out.push({ name: 'devices.clipboardOn', tone: 'accent' });
  else if (p.clipboard === 'sendOnly') out.push({ name: 'devices.sendOnly', tone: 'neutral' });
  else if (p.clipboard === 'receiveOnly') out.push({ name: 'devices.receiveOnly', tone: 'neutral' });
  else out.push({ name: 'devices.filesOnly', tone: 'neutral' });
  return out;
}

const GiB = 1024 ** 3;
const MiB = 1024 ** 2;
export const FILE_SIZE_CHOICES = [null, 100 * MiB, GiB, 10 * GiB, 100 * GiB, 1024 * GiB];
export const INCOMPLETE_CHOICES = [null, GiB, 5 * GiB, 20 * GiB, 100 * GiB, 1024 * GiB];
export const PENDING_CHOICES = [1, 2, 4, 8, 16, 32, 64];

/** A choice list with the current value added when missing, sorted, "No limit" first. */
export function choicesWith(list, current) {
  const out = [...list];
  if (current !== undefined && !out.includes(current)) out.push(current);
  return out.sort((a, b) => (a === null ? -1 : b === null ? 1 : a - b));
}

export const sizeChoiceLabel = (v) => (v === null ? null : formatExactSize(v));

const limitWire = (v) => (v === null ? 'unlimited' : { bytes: v });

/** The policy patch: only the keys whose value differs from the current policy. */
export function policyPatch(current, wanted) {
  const patch = {};
  for (const k of ['acceptMode', 'maxPendingTransfers', 'clipSend', 'clipReceive']) {
    if (k in wanted && wanted[k] !== current[k]) patch[k] = wanted[k];
  }
  for (const k of ['maxFileSize', 'maxIncompleteBytes']) {
    if (k in wanted && wanted[k] !== (current[k] ?? null)) patch[k] = limitWire(wanted[k]);
  }
  return patch;
}

/** The trust error text (plain) for a normalised trust error. */
const BY_CODE = { E_NOT_FOUND: 'trust.errors.byCode.E_NOT_FOUND', E_POLICY_DENIED: 'trust.errors.byCode.E_POLICY_DENIED' };
const refusedText = (e, tp) => `${tp(BY_CODE[e.code] ?? 'trust.errors.refused')} (${e.code})`;

export function trustErrorText(e, tp, relay = false) {
  if (e?.error === 'refused') {
    if (relay && e.code === 'E_IPC_INVALID_PARAMS') return `${tp('trust.errors.relayRefused')} (${e.code})`;
    return refusedText(e, tp);
  }
  if (e?.error === 'badToken') return tp('trust.errors.badToken');
  return tp('trust.errors.unavailable');
}

/** The settings error text (plain): run-time settings, incoming folder, clipboard text. */
export function settingsErrorText(e, tp) {
  if (e?.error === 'refused') return refusedText(e, tp);
  if (e?.error === 'invalid') return tp('trust.errors.refused');
  return tp('trust.errors.unavailable');
}
