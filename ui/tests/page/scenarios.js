// Realistic engine states for the page tests, in the keys, order and JSON types of the
// engine bridge's snapshot.
import { readFileSync } from 'node:fs';
const DAY = 86_400_000;
export const NOW = Date.UTC(2026, 2, 3, 14, 30); // 3 Mar 2026, 15:30 in Berlin

const hex = (n) => n.toString(16).padStart(32, '0');
export const PEERS = {
  laptop: 'laptopaaaaaaaaaaaaaaaaaaaaaaaaaa',
  phone: 'phonebbbbbbbbbbbbbbbbbbbbbbbbbbb',
  desktop: 'desktopcccccccccccccccccccccccccc',
  repair: 'repairddddddddddddddddddddddddddd'.slice(0, 32),
  tv: 'tveeeeeeeeeeeeeeeeeeeeeeeeeeeeee',
};

const policy = (extra = {}) => ({
  acceptMode: 'ask', maxFileSize: 10737418240, maxIncompleteBytes: 21474836480, maxPendingTransfers: 8,
  clipSend: true, clipReceive: true, ...extra,
});

function peer(id, name, platform, link, extra = {}) {
  return {
    peerId: id, name, deviceName: name, alias: null, state: 'trusted', link,
    lastSeenAt: link === 'offline' ? null : NOW, pairedAt: NOW - 40 * DAY, platform,
    fingerprint: '0123456789abcdef0123456789abcdef', clipboard: 'both', policy: policy(), ...extra,
  };
}

export function snapshot(extra = {}) {
  return {
    revision: 1, phase: 'running', mode: 'embedded', connection: 'connected', reconnectAttempt: 0, failure: null,
    platform: 'linux', inAppUpdate: false, activeTransfers: 0,
    own: { name: 'Workstation', fingerprint: 'fedcba9876543210fedcba9876543210', listen: '0.0.0.0:41234' },
    peers: [], relay: 'notConfigured', relays: [], conditions: [],
    clipboard: { mode: 'eventDriven', reason: null, apply: true, concealed: true },
    settings: {
      clipboardSync: true, maxClipboardSize: 262144, showSourceDevice: true, deliverLatestOnReconnect: true,
      minFreeSpaceMargin: 1073741824, incomingDir: '/home/ada/Downloads/quillmar', incomingDirFixed: false,
    },
    pairings: [],
    ...extra,
  };
}

// An invitation as a real engine answered it through the engine bridge (`bridge-run`, request
// "invite"), with its handle and expiry set per test.
const INVITATION = JSON.parse(readFileSync(new URL('./data/invitation.json', import.meta.url), 'utf8'));
export const PAIRING_LINK_BASE = 'https://pair.quillmar.app/';
export const invitation = (handle, extra = {}) => ({ ...INVITATION, handle, expiresAt: NOW + 180_000, canCopy: true, relayClass: null, ...extra });

function transfer(i, state, extra = {}) {
  return {
    direction: 'incoming', peerId: PEERS.laptop, transferId: hex(i), fileName: `report-${i}.pdf`, fileSize: 50 * 1048576,
    offset: 10 * 1048576, state, senderPaused: false, receiverPaused: false, pauseReason: null, reason: null,
    createdAt: NOW - 3600_000 + i, updatedAt: NOW - 60_000 + i, hasPath: state === 'completed', ...extra,
  };
}

class Scenario {
  constructor(snap, { active = [], history = [], version = '0.8.6', tray = 'available', activity = [], clip = null } = {}) {
    this.activity = activity;
    this.update = { seq: 1, enabled: true, lastChecked: Math.floor(NOW / 1000) - 3600, installedVersion: '0.8.6', notice: '0.9.0', result: { code: 'newer', version: '0.9.0' }, checking: false, offer: false };
    this.clip = clip;
    this.snap = snap;
    this.active = active;
    this.history = history;
    this.version = version;
    this.tray = tray;
  }

  answer(cmd, args) {
    switch (cmd) {
      case 'engine_snapshot':
        return { ok: true, value: this.snap };
      case 'tray_status':
        return { ok: true, value: this.tray };
      case 'app_version':
        return { ok: true, value: this.version };
      case 'transfer_list': {
        const rows = args.includeTerminal ? this.history.filter((r) => !args.peerId || r.peerId === args.peerId) : this.active;
        const start = args.cursor ? parseInt(args.cursor, 16) : 0;
        const items = rows.slice(start, start + 100);
        const next = start + 100 < rows.length ? (start + 100).toString(16).padStart(8, '0') : null;
        return { ok: true, value: { items, next } };
      }
      case 'clipboard_activity':
        return { ok: true, value: this.activity };
      case 'clipboard_get':
        return this.clip && (args.eventId === null || args.eventId === this.clip.eventId)
          ? { ok: true, value: this.clip }
          : { ok: false, error: { error: 'notFound' } };
      case 'transfer_default_destination':
        return { ok: true, value: '/home/ada/Downloads/quillmar' };
      case 'transfer_choose_folder':
        return { ok: true, value: { id: 'f'.repeat(32), path: '/media/ada/Big disk' } };
      case 'update_notice_get':
        return { ok: true, value: this.update };
      case 'update_notice_offer_shown':
        return { ok: true, value: this.update && { ...this.update, seq: this.update.seq + 1, offer: false } };
      case 'autostart_get':
        return { ok: true, value: false };
      case 'pair_invite':
        return { ok: true, value: invitation(hex(0xc0de)) };
      case 'default_target_get':
        return { ok: true, value: { defaultPeer: null, lastUsed: null } };
      default:
        return { ok: true, value: null };
    }
  }
}

export const scenarios = {
  fresh: () => new Scenario(snapshot()),
  busy: ({ historyRows = 300 } = {}) => {
    const peers = [
      peer(PEERS.laptop, 'Ada’s laptop', 'linux', 'direct'),
      peer(PEERS.phone, 'Pixel', 'android', 'relay', { clipboard: 'sendOnly', policy: policy({ acceptMode: 'auto' }) }),
      peer(PEERS.desktop, 'Studio desktop', 'windows', 'offline', { lastSeenAt: NOW - DAY }),
      peer(PEERS.repair, 'Old tablet', 'ios', 'offline', { state: 'needsRepair' }),
      peer(PEERS.tv, 'Living room TV', 'androidtv', 'connecting', { clipboard: 'receiveOnly', policy: policy({ acceptMode: 'deny' }) }),
    ];
    const relays = [
      { url: 'wss://relay.example.net', connected: true, reason: null, shared: true, suppliedBy: null, provision: null },
      { url: 'wss://relay.quillmar.app', connected: false, reason: null, shared: false, suppliedBy: null, provision: 'renewing' },
      { url: 'wss://peer-relay.example.org', connected: false, reason: 'tokenRefused', shared: false, suppliedBy: PEERS.laptop, provision: null },
    ];
    const active = [
      transfer(1, 'receiving'),
      transfer(2, 'sending', { direction: 'outgoing', peerId: PEERS.phone }),
      transfer(3, 'paused', { receiverPaused: true, pauseReason: 'space' }),
      transfer(4, 'receiving', { peerId: PEERS.phone }),
      transfer(5, 'pendingAccept', { fileName: 'holiday.mov' }),
      transfer(6, 'pendingAccept', { peerId: PEERS.phone, fileName: 'notes.txt' }),
    ];
    const history = [];
    for (let i = 0; i < historyRows; i += 1) {
      history.push(transfer(1000 + i, i % 7 === 0 ? 'failed' : 'completed', {
        updatedAt: NOW - 60_000 * (i + 2), reason: i % 7 === 0 ? 'E_TRANSFER_HASH_MISMATCH' : null,
      }));
    }
    // Clipboard activity of each kind, delivered out of order.
    const activity = [
      { seq: 4, kind: 'received', peers: [PEERS.phone], at: NOW - 60_000, len: 21_000, limit: null, eventId: hex(44), applied: true },
      { seq: 2, kind: 'sent', peers: [PEERS.laptop, PEERS.phone], at: NOW - 600_000, len: 1, limit: null, applied: false },
      { seq: 3, kind: 'notSent', peers: [PEERS.laptop], at: NOW - 300_000, len: 300_000, limit: 262_144, applied: false },
      { seq: 1, kind: 'received', peers: [PEERS.laptop], at: NOW - 900_000, len: 12, limit: null, eventId: hex(11), applied: true },
      { seq: 5, kind: 'notSent', peers: [PEERS.tv], at: NOW - 30_000, len: 5000, limit: null, applied: false },
    ];
    const lines = Array.from({ length: 3000 }, (_, i) => `line ${i + 1}`);
    lines[0] = 'zero\u200Bwidth\tand\u200Fmark';
    const clip = { eventId: hex(44), peerId: PEERS.phone, text: lines.join('\n'), receivedAt: NOW - 60_000 };
    return new Scenario(snapshot({ revision: 7, peers, relay: 'connected', relays, activeTransfers: 4 }), { active, history, activity, clip });
  },
  failed: (failure) => new Scenario(snapshot({ phase: 'failed', failure, peers: [] })),
};
