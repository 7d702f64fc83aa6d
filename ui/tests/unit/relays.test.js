import { expect, test } from 'vitest';
import { isBuiltInRelay, isValidAddress, provisioningMode, relayRowState, provisionMessage, BUILT_IN_RELAY_URL } from '../../src/lib/relays.js';
import { tp } from '../../src/lib/render.js';

test.each([
  ['wss://relay.quillmar.app', true], [' WSS://Relay.Quillmar.App:443/ ', true], ['wss://relay.quillmar.app/', true],
  ['wss://relay.quillmar.app//', false], ['wss://relay.quillmar.app:444', false], ['wss://relay.quillmar.app/x', false],
])('built-in relay %j: %s', (url, yes) => expect(isBuiltInRelay(url)).toBe(yes));

test.each([
  ['wss://r.example.org', true], ['wss://', false], ['wss://a b', false], ['https://r.example.org', false], ['WSS://r', false],
  [`wss://${'a'.repeat(249)}`, true], [`wss://${'a'.repeat(250)}`, false], [`wss://${'é'.repeat(124)}a`, true], [`wss://${'é'.repeat(125)}`, false],
])('address %#', (url, ok) => expect(isValidAddress(url)).toBe(ok));

test('provisioning mode: official, unless an own built-in relay was added with a token', () => {
  const own = (extra) => ({ url: BUILT_IN_RELAY_URL, suppliedBy: null, provision: null, ...extra });
  expect(provisioningMode('official', [])).toBe(true);
  expect(provisioningMode('other', [])).toBe(false);
  expect(provisioningMode('official', [own()])).toBe(false);
  expect(provisioningMode('official', [own({ provision: 'renewing' })])).toBe(true);
  expect(provisioningMode('official', [own({ suppliedBy: 'p' })])).toBe(true);
});

test.each([
  [{ connected: true, provision: 'failed' }, 'ok', 'Connected', undefined],
  [{ connected: false, provision: 'renewing', reason: 'unreachable' }, 'hollow', 'Getting a new access key…', undefined],
  [{ connected: false, provision: 'busy' }, 'bad', 'The relay is busy giving out keys. Your device tries again by itself.', undefined],
  [{ connected: false, provision: 'fine', reason: null }, 'hollow', 'Connecting…', 'This takes a few seconds.'],
  [{ connected: false, provision: null, reason: 'tokenRefused', suppliedBy: null }, 'bad', 'Disconnected: the relay refused the access token', 'Ask whoever runs this relay for a current token.'],
  [{ connected: false, provision: null, reason: 'tokenRefused', suppliedBy: 'p' }, 'bad', 'Disconnected: the relay refused the access token', undefined],
  [{ connected: false, provision: null, reason: 'strange' }, 'bad', 'Disconnected: the relay reported an error', 'It may be set up wrongly or run an incompatible version. Try again later, or ask whoever runs it.'],
])('row state %j', (r, dot, state, hint) => {
  const s = relayRowState(r);
  expect([s.dot, tp(s.state), s.hint && tp(s.hint)]).toEqual([dot, state, hint]);
});

test('provisioning answers', () => {
  expect(provisionMessage('registered')).toBeNull();
  expect(tp(provisionMessage('busy'))).toBe('The relay is busy giving out access keys. Try again in a while.');
  expect(provisionMessage({ weird: 1 })).toBe('relays.provision.failed.unsupported');
});
