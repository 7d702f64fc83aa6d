// Private keys of the page-wide stores; a lookup outside the App component is a fault.
import { getContext } from 'svelte';

export const CONTEXT_KEYS = {
  transfers: Symbol('transfers'),
  clipboard: Symbol('clipboard'),
  trust: Symbol('trust'),
  update: Symbol('update'),
  send: Symbol('send'),
  pairing: Symbol('pairing'),
  overlays: Symbol('overlays'),
  startHere: Symbol('startHere'),
};

const NAMES = { transfers: 'the transfer store', clipboard: 'the clipboard store', trust: 'the trust bridge', update: 'the update store', send: 'the send store', pairing: 'the pairing flow', overlays: 'the overlay state', startHere: 'the start of the engine here' };

export function need(which) {
  const v = getContext(CONTEXT_KEYS[which]);
  if (v === undefined) throw new Error(`${NAMES[which]} is provided by the App component`);
  return v;
}
