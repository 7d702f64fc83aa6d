// The six bridge objects through which the page invokes every command and hears every event.
// Failures come back as result records {ok: false, error}; each operation normalises the
// rejection by its error family, and a rejection of any other form becomes the family's
// fallback, so raw objects never reach a view.

import * as shim from './shim.js';

const isObj = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const codeOf = (e) => (typeof e.code === 'string' ? e.code : '');

/** Error families: which kinds become {error: "refused", code}, which pass on, the fallback. */
export const FAMILIES = {
  settings: { refused: ['refused'], pass: ['notFound', 'invalid', 'disconnected', 'unavailable'], fallback: 'unavailable' },
  trust: { refused: ['refused', 'engine'], pass: ['badToken', 'disconnected'], fallback: 'unavailable' },
  transfer: { refused: ['refused'], pass: ['invalid', 'disconnected', 'local', 'unavailable'], fallback: 'unavailable' },
  pairing: { refused: [], pass: ['notApplicable', 'copyUnavailable', 'engine'], fallback: 'notApplicable' },
  reset: { refused: [], pass: ['failed'], fallback: 'notApplicable' },
  autostart: { refused: [], pass: ['needsApproval'], fallback: 'failed' },
  update: { refused: [], pass: ['storage', 'opener'], fallback: 'unavailable' },
  defaultTarget: { refused: [], pass: ['invalid', 'notPaired'], fallback: 'unavailable' },
};

export function normalise(family, raw) {
  const f = FAMILIES[family];
  const kind = isObj(raw) && typeof raw.error === 'string' ? raw.error : null;
  if (kind === null) return { error: f.fallback };
  if (f.refused.includes(kind)) return { error: 'refused', code: codeOf(raw) };
  if (!f.pass.includes(kind)) return { error: f.fallback };
  if (family === 'pairing' && kind === 'engine') return { error: 'engine', code: codeOf(raw) || 'E_UNKNOWN' };
  if (family === 'reset' && kind === 'failed') {
    return {
      error: 'failed',
      code: codeOf(raw),
      message: typeof raw.message === 'string' ? raw.message : '',
      unchanged: raw.unchanged === true,
    };
  }
  return { error: kind };
}

/** The start-here family answers {ok: false, reason}. */
export function normaliseStartHere(raw) {
  if (isObj(raw) && raw.error === 'failed' && isObj(raw.failure) && typeof raw.failure.kind === 'string') {
    return { ok: false, reason: raw.failure.kind };
  }
  return { ok: false, reason: 'notApplicable' };
}

function makeOps(ipc) {
  const result = (family) => async (name, args) => {
    try {
      return { ok: true, value: await ipc.invoke(name, args) };
    } catch (e) {
      return { ok: false, error: normalise(family, e) };
    }
  };
  const neutral = (value) => async (name, args) => {
    try {
      const v = await ipc.invoke(name, args);
      return v === undefined ? value : v;
    } catch {
      return value;
    }
  };
  const ignore = async (name, args) => {
    try {
      await ipc.invoke(name, args);
    } catch {
      // Failures of these commands are never shown.
    }
  };
  const on = async (name, fn) => {
    try {
      return await ipc.listen(name, fn);
    } catch {
      return () => {};
    }
  };
  return { result, neutral, ignore, on };
}

/** Builds the six bridges over an ipc object with invoke and listen (the shim by default). */
const PAGES = ['download', 'privacy', 'help', 'terms'];

export function makeBridges(ipc = shim) {
  const { result, neutral, ignore, on } = makeOps(ipc);
  const pairing = result('pairing');
  const reset = result('reset');
  const autostart = result('autostart');
  const trust = result('trust');
  const settings = result('settings');
  const transfer = result('transfer');
  const update = result('update');
  const defaultTarget = result('defaultTarget');
  const nullable = neutral(null);

  const bridge = {
    snapshot: () => nullable('engine_snapshot'),
    onState: (fn) => on('engine-state', fn),
    retry: () => ignore('engine_retry'),
    trayStatus: () => nullable('tray_status'),
    startHere: async () => {
      try {
        await ipc.invoke('engine_start_here');
        return { ok: true };
      } catch (e) {
        return normaliseStartHere(e);
      }
    },
    autostartGet: () => autostart('autostart_get'),
    autostartSet: (enabled) => autostart('autostart_set', { enabled }),
    resetPreview: (keepIdentity) => reset('device_reset_preview', { keepIdentity }),
    reset: (keepIdentity) => reset('device_reset', { keepIdentity }),
    quit: () => ignore('app_quit'),
    pairInvite: (useRelay) => pairing('pair_invite', { useRelay }),
    pairJoin: (uri) => pairing('pair_join', { uri }),
    pairConfirm: (handle, accept) => pairing('pair_confirm', { handle, accept }),
    pairCancel: (handle) => pairing('pair_cancel', { handle }),
    pairCopyLink: (handle) => pairing('pair_copy_link', { handle }),
    pairPolicy: (peerId, policy) => pairing('peer_set_policy', { peerId, policy }),
    onPairingDone: (fn) => on('engine-pairing-done', fn),
    onAttention: (fn) => on('tray-attention', fn),
    version: () => nullable('app_version'),
  };

  const trustBridge = {
    rename: (peerId, alias) => trust('peer_rename', { peerId, alias }),
    revoke: (peerId) => trust('peer_revoke', { peerId }),
    setPolicy: (peerId, policy) => trust('peer_set_policy', { peerId, policy }),
    setName: (name) => trust('set_display_name', { name }),
    addRelay: (url, token, shared) => trust('relay_add', { url, token, shared }),
    removeRelay: (url) => trust('relay_remove', { url }),
    provisionRelay: (url) => trust('relay_provision', { url }),
  };

  const clipboardBridge = {
    activity: () => neutral([])('clipboard_activity'),
    get: (eventId) => settings('clipboard_get', { eventId }),
    setSettings: (patch) => settings('settings_set', { patch }),
    chooseIncomingDir: () => settings('settings_choose_incoming_dir'),
    onActivity: (fn) => on('engine-clipboard-activity', fn),
    onReset: (fn) => on('engine-clipboard-reset', fn),
  };

  const transferBridge = {
    list: ({ direction = null, peerId = null, includeTerminal = false, cursor = null } = {}) =>
      transfer('transfer_list', { direction, peerId, includeTerminal, cursor }),
    accept: (peerId, transferId, destination = null) => transfer('transfer_accept', { peerId, transferId, destination }),
    cancel: (peerId, transferId, direction) => transfer('transfer_cancel', { peerId, transferId, direction }),
    pause: (peerId, transferId, direction) => transfer('transfer_pause', { peerId, transferId, direction }),
    resume: (peerId, transferId, direction) => transfer('transfer_resume', { peerId, transferId, direction }),
    chooseFiles: (peerIds) => transfer('transfer_choose_files', { peerIds }),
    chooseFolder: () => nullable('transfer_choose_folder'),
    defaultDestination: () => nullable('transfer_default_destination'),
    reveal: (peerId, transferId) => transfer('transfer_reveal', { peerId, transferId }),
    onTransfer: (fn) => on('engine-transfer', fn),
    onProgress: (fn) => on('engine-transfer-progress', fn),
    onReset: (fn) => on('engine-transfers-reset', fn),
    onDrop: (fn) => on('transfer-drop', fn),
    onAttention: (fn) => on('tray-attention', fn),
  };

  const sendBridge = {
    defaultGet: () => neutral({ defaultPeer: null, lastUsed: null })('default_target_get'),
    defaultSet: (peerId) => defaultTarget('default_target_set', { peerId }),
    droppedStart: (dropId, folders) => ignore('send_dropped_start', { dropId, folders }),
    cancel: (id) => ignore('send_cancel', { id }),
    pick: (id, peerId) => transfer('send_choose_pick', { id, peerId }),
    discard: (id) => ignore('send_choose_discard', { id }),
    on: (name, fn) => on(name, fn),
  };

  let lastSeq = -Infinity;
  const updateBridge = {
    get: () => nullable('update_notice_get'),
    setEnabled: (enabled) => update('update_notice_set_enabled', { enabled }),
    checkNow: () => update('update_notice_check_now'),
    openPage: async (page) =>
      PAGES.includes(page) ? update(`update_notice_open_${page}_page`) : { ok: false, error: { error: 'unavailable' } },
    dismiss: (kind) => update('update_notice_dismiss', { kind }),
    offerShown: () => nullable('update_notice_offer_shown'),
    installGet: () => nullable('update_install_get'),
    onState: (fn) =>
      on('update-notice-state', (s) => {
        if (!isObj(s) || typeof s.seq !== 'number' || !(s.seq > lastSeq)) return;
        lastSeq = s.seq;
        fn(s);
      }),
  };

  return { bridge, trustBridge, clipboardBridge, transferBridge, sendBridge, updateBridge };
}
