// What the shell decides from the snapshot: which snapshot to keep, the engine line, the
// banners and the start and recovery texts.

import { entry, messages } from './messages.js';

const isObj = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

/** A snapshot the page can use: an object with a numeric revision. Anything else is dropped. */
export function isSnapshot(s) {
  return isObj(s) && typeof s.revision === 'number' && Number.isFinite(s.revision);
}

/** The revision rule: equal or greater replaces the held snapshot, smaller is dropped. */
export function acceptSnapshot(held, incoming) {
  if (!isSnapshot(incoming)) return held;
  if (held === null || incoming.revision >= held.revision) return incoming;
  return held;
}

export function peersOf(s) {
  return Array.isArray(s?.peers) ? s.peers.filter((p) => isObj(p) && typeof p.peerId === 'string') : [];
}

/**
 * Whether the engine is away: an attached window that lost the background service and keeps
 * trying. Nothing the engine said before is current then, and what needs the engine waits.
 */
export const engineAway = (s) => s?.connection === 'reconnecting';

/**
 * The snapshot as the pages show it. While the engine is away no device is connected and the
 * relay is not reached as far as this window knows, whatever the engine said last; the rest
 * (names, policies, the last time a device was seen) is what the devices are, not how they are.
 */
export function shownSnapshot(s) {
  if (!engineAway(s)) return s;
  return {
    ...s,
    peers: Array.isArray(s.peers) ? s.peers.map((p) => (isObj(p) ? { ...p, link: 'offline' } : p)) : s.peers,
    relay: s.relay === 'connected' ? 'disconnected' : s.relay,
  };
}

function modeText(s) {
  return s.mode === 'attached' ? 'engine.attached' : 'engine.embedded';
}

/** The engine line: {dot, title, detail} as message names. */
export function engineLine(s, firstDone) {
  if (!s && firstDone) return { dot: 'off', title: 'engine.failed', detail: 'engine.failedDetail' };
  if (!s) return { dot: 'off', title: 'engine.starting', detail: 'engine.startingDetail' };
  if (s.phase === 'starting') return { dot: 'off', title: 'engine.starting', detail: 'engine.startingDetail' };
  if (s.phase === 'failed') return { dot: 'bad', title: 'engine.failed', detail: 'engine.failedDetail' };
  if (s.connection === 'reconnecting') {
    return { dot: 'warn', title: 'engine.reconnecting', detail: 'engine.reconnectingDetail' };
  }
  if (Array.isArray(s.conditions) && s.conditions.length > 0) {
    return { dot: 'warn', title: 'engine.attention', detail: modeText(s) };
  }
  return { dot: 'ok', title: 'engine.syncing', detail: modeText(s) };
}

/**
 * The banner list, in order. Each banner: {id, tone, title, detail?, detailValues?, hint?,
 * action?}; texts are message names.
 */
export function banners(s, trayStatus) {
  const out = [];
  const attached = s.mode === 'attached';
  const reconnecting = s.connection === 'reconnecting';
  if (attached && reconnecting) {
    out.push({
      id: 'reconnecting',
      tone: 'warn',
      title: 'banner.reconnecting',
      detail: 'banner.reconnectingAttempt',
      detailValues: { n: s.reconnectAttempt ?? 0 },
      hint: 'banner.reconnectingHint',
      action: 'retry',
    });
  } else if (attached) {
    out.push({ id: 'attached', tone: 'info', title: 'banner.attached', detail: 'banner.attachedDetail' });
  }
  if (trayStatus === 'unavailable') {
    out.push({
      id: 'noTray',
      tone: 'warn',
      title: 'banner.noTray.title',
      detail: attached ? 'banner.noTray.detailAttached' : 'banner.noTray.detail',
      hint: 'banner.noTray.hint',
    });
  }
  const conditions = Array.isArray(s.conditions) ? s.conditions.filter((c) => typeof c === 'string') : [];
  for (const [i, c] of conditions.entries()) {
    if (c === 'keyStoreUnreachable') {
      const p = s.platform === 'windows' || s.platform === 'macos' ? s.platform : 'other';
      const g = `banner.keyStore.${p}`;
      out.push({ id: `c${i}`, tone: 'bad', title: `${g}.title`, detail: `${g}.detail`, hint: `${g}.hint` });
    } else if (c === 'storageFailure') {
      const g = 'banner.storageFailure';
      out.push({ id: `c${i}`, tone: 'bad', title: `${g}.title`, detail: `${g}.detail`, hint: `${g}.hint` });
    } else {
      const g = 'banner.clipboardBackendFailed';
      out.push({ id: `c${i}`, tone: 'warn', title: `${g}.title`, detail: `${g}.detail`, hint: `${g}.hint` });
    }
  }
  return out;
}

const FULL_KINDS = Object.keys(messages.full).filter((k) => isObj(messages.full[k]) && k !== 'starting');
const CAUSES = Object.keys(messages.recovery.cause);

/**
 * Texts of the start and recovery screen: {group, title, body, bodyRefused?, button?, tone,
 * icon}. Causes without texts of their own use their failure kind's texts.
 */
export function recoveryTexts(failure) {
  if (!isObj(failure)) {
    return { group: 'full.starting', tone: 'accent', icon: 'spinner', button: null, hasBodyRefused: false };
  }
  const cause = failure.recovery;
  let group;
  if (typeof cause === 'string' && cause !== 'keyStoreUnreachable' && CAUSES.includes(cause)) {
    group = `recovery.cause.${cause}`;
  } else if (cause === 'keyStoreUnreachable') {
    group = 'full.keyStoreUnreachable';
  } else {
    const kind = failure.kind === 'startFailed' ? 'storageFailure' : failure.kind;
    group = FULL_KINDS.includes(kind) ? `full.${kind}` : 'full.storageFailure';
  }
  const g = entry(group);
  let button = null;
  if (group.startsWith('recovery.cause.')) button = cause === 'newerState' ? null : 'recovery.tryAgain';
  else if ('button' in g) button = `${group}.button`;
  let tone = 'bad';
  let icon = 'warning';
  if (failure.kind === 'ipcVersion' || cause === 'newerState') {
    tone = 'accent';
    icon = 'download';
  } else if (failure.kind === 'stateLocked' || failure.kind === 'alreadyRunning') {
    tone = 'warn';
    icon = 'lock';
  }
  return { group, tone, icon, button, hasBodyRefused: 'bodyRefused' in g };
}
