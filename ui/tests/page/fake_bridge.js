// The fake shell behind the page's shim: it admits only the access list's commands, checks
// argument types as the dispatcher does, records every call, answers from a scenario and
// pushes events into the page.
import { readFileSync } from 'node:fs';

const CONTEXT = JSON.parse(readFileSync(new URL('../../app-context.json', import.meta.url), 'utf8'));
export const COMMANDS = new Set(CONTEXT.commands);
export const CSP = CONTEXT.contentSecurityPolicy;

const T = {
  bool: (v) => typeof v === 'boolean',
  str: (v) => typeof v === 'string',
  optStr: (v) => v === null || typeof v === 'string',
  optBool: (v) => v === null || typeof v === 'boolean',
  u32: (v) => Number.isInteger(v) && v >= 0 && v <= 0xffffffff,
  obj: (v) => v !== null && typeof v === 'object' && !Array.isArray(v),
  strList: (v) => Array.isArray(v) && v.every((x) => typeof x === 'string'),
  optDirection: (v) => v === null || v === 'incoming' || v === 'outgoing',
};

// Argument types by command, as the dispatcher reads them (missing or ill-typed: a text).
const ARGS = {
  autostart_set: { enabled: T.bool },
  clipboard_get: { eventId: T.optStr },
  default_target_set: { peerId: T.optStr },
  device_reset: { keepIdentity: T.bool },
  device_reset_preview: { keepIdentity: T.bool },
  pair_cancel: { handle: T.str },
  pair_invite: { useRelay: T.optBool },
  pair_confirm: { handle: T.str, accept: T.bool },
  pair_copy_link: { handle: T.str },
  pair_join: { uri: T.str },
  peer_rename: { peerId: T.str, alias: T.str },
  peer_revoke: { peerId: T.str },
  peer_set_policy: { peerId: T.str, policy: T.obj },
  relay_add: { url: T.str, token: T.str, shared: T.bool },
  relay_provision: { url: T.str },
  relay_remove: { url: T.str },
  send_cancel: { id: T.u32 },
  send_choose_discard: { id: T.u32 },
  send_choose_pick: { id: T.u32, peerId: T.str },
  send_dropped_start: { dropId: T.u32, folders: T.u32 },
  set_display_name: { name: T.str },
  settings_set: { patch: T.obj },
  transfer_accept: { peerId: T.str, transferId: T.str },
  transfer_cancel: { peerId: T.str, transferId: T.str, direction: T.optDirection },
  transfer_pause: { peerId: T.str, transferId: T.str, direction: T.optDirection },
  transfer_resume: { peerId: T.str, transferId: T.str, direction: T.optDirection },
  transfer_choose_files: { peerIds: T.strList },
  transfer_list: { includeTerminal: T.bool, direction: T.optDirection, peerId: T.optStr, cursor: T.optStr },
  transfer_reveal: { peerId: T.str, transferId: T.str },
  update_notice_set_enabled: { enabled: T.bool },
  update_notice_dismiss: { kind: T.str },
};

export class FakeBridge {
  constructor(scenario) {
    this.scenario = scenario;
    this.calls = [];
    this.page = null;
    // Per-command overrides: name → (args) => ({ok, value} | {ok: false, error}) or a promise.
    this.answers = {};
  }

  async attach(page) {
    this.page = page;
    await page.exposeBinding('__fakeShell', (_source, msg) => this.handle(msg));
    await page.addInitScript(() => {
      const post = (msg) => window.__fakeShell(msg);
      Object.defineProperty(window, 'webkit', {
        value: Object.freeze({ messageHandlers: Object.freeze({ ipc: Object.freeze({ postMessage: post }) }) }),
      });
    });
  }

  async handle(msg) {
    const cmd = msg?.cmd;
    const args = msg?.args ?? {};
    this.calls.push({ cmd, args });
    if (!COMMANDS.has(cmd)) return { ok: false, error: `command ${cmd} is not allowed` };
    for (const [key, check] of Object.entries(ARGS[cmd] ?? {})) {
      if (!(key in args) || !check(args[key])) return { ok: false, error: `invalid args \`${key}\` for command \`${cmd}\`` };
    }
    const override = this.answers[cmd];
    if (override) return await override(args);
    return this.scenario.answer(cmd, args);
  }

  callsOf(cmd) {
    return this.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
  }

  async emit(name, payload) {
    await this.page.evaluate(([n, p]) => window.__quillmar.emit(n, p), [name, payload]);
  }
}
