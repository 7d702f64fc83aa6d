// Page tests of the pairing dialog against the fake shell: the inviter and the joiner from
// start to end, every ending, and the rules that keep the dialog on the right pairing.
import { describe } from 'node:test';
import { test } from './harness.js';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { scenarios, invitation, NOW, PAIRING_LINK_BASE } from './scenarios.js';

const hex = (n) => n.toString(16).padStart(32, '0');
const BUILT_IN = 'wss://relay.quillmar.app';
const FINGERPRINT = '0123456789abcdef0123456789abcdef';

const pairing = (handle, state, extra = {}) => ({
  handle, role: 'inviter', state, remoteName: 'Pixel 8', remoteFingerprint: FINGERPRINT, sas: '428913',
  decisionDeadline: NOW + 120_000, relayClass: null, ...extra,
});

/** Answers pair_invite with a new handle each time; returns the handles handed out. */
function inviteAnswers(fake, extra = {}) {
  const handles = [];
  fake.answers.pair_invite = async () => {
    const h = hex(0xa000 + handles.length);
    handles.push(h);
    return { ok: true, value: invitation(h, extra) };
  };
  return handles;
}

export function pairingTests(withPage, shotOf) {
  const dialogOf = (page) => page.getByRole('dialog');
  const focused = (page) => page.evaluate(() => document.activeElement?.textContent?.trim() ?? '');
  const state = (sc, pairings, revision) => ({ ...sc.snap, revision, pairings });

  describe('pairing', () => {
    for (const scheme of ['light', 'dark']) test(`inviter (${scheme}): code, securing, digits, waiting, done; the patch and the way back to "Pair device"`, async () => {
      const sc = scenarios.fresh();
      sc.snap = { ...sc.snap, relay: 'connected' };
      await withPage(sc, { installClock: true, scheme }, async ({ page, fake }) => {
        // Time stands still from here: the countdown's first second must not pass while a
        // loaded machine draws the dialog.
        const at = NOW + 10_000;
        await page.clock.pauseAt(at);
        const handles = inviteAnswers(fake, { expiresAt: at + 180_000 });
        await page.getByRole('button', { name: 'Pair device' }).first().click();
        const dialog = dialogOf(page);
        await dialog.getByRole('img', { name: 'QR code for the pairing link' }).waitFor();
        assert.match(await dialog.innerText(), /Pair a new device[\s\S]*Code expires in 3:00 · One use only/);
        assert.equal(await dialog.getByRole('checkbox', { name: 'Also pair through a relay' }).isChecked(), true);
        assert.deepEqual(fake.callsOf('pair_invite'), [{ useRelay: null }]);
        await page.clock.runFor(61_000);
        await dialog.getByText('Code expires in 1:59').waitFor();
        // The code on screen is one a phone can read: zbarimg decodes the screenshot to the link.
        const decoded = execFileSync('zbarimg', ['--raw', '-q', await shotOf(page, 'pairing-invite')], { encoding: 'utf8' }).trim();
        assert.ok(decoded.startsWith(PAIRING_LINK_BASE), decoded);
        fake.answers.pair_copy_link = async () => ({ ok: true, value: null });
        await dialog.getByRole('button', { name: 'Copy link' }).click();
        await dialog.getByRole('button', { name: 'Copied' }).waitFor();

        const h = handles[0];
        await fake.emit('engine-state', state(sc, [pairing(h, 'bound')], 2));
        await dialog.getByRole('heading', { name: 'Securing the connection' }).waitFor();
        assert.equal(await dialog.getByText('Securing the connection…').count(), 0);
        await page.clock.runFor(350);
        await dialog.getByText('Securing the connection…').waitFor();
        assert.equal(await dialog.getByRole('button', { name: 'Cancel' }).isDisabled(), true);
        await shotOf(page, 'pairing-securing');

        fake.answers.pair_confirm = async () => ({ ok: true, value: null });
        // 61.35 s have passed on the page clock: 2 min 4.65 s left.
        await fake.emit('engine-state', state(sc, [pairing(h, 'sas', { decisionDeadline: at + 186_000 })], 3));
        await dialog.getByRole('heading', { name: 'Do the digits match?' }).waitFor();
        assert.equal(await focused(page), 'Pair a device');
        await dialog.getByRole('group', { name: 'Pairing digits: 4, 2, 8, 9, 1, 3' }).waitFor();
        assert.match(await dialog.innerText(), /01234567 89ABCDEF 01234567 89ABCDEF[\s\S]*About 2 min [0-5] s left to decide/);
        const match = dialog.getByRole('button', { name: 'Digits match' });
        // Inert for the first 700 ms: a press does nothing.
        await match.click({ force: true });
        assert.equal(fake.callsOf('pair_confirm').length, 0);
        await page.clock.runFor(750);
        await shotOf(page, 'pairing-digits');
        await match.click();
        assert.deepEqual(fake.callsOf('pair_confirm'), [{ handle: h, accept: true }]);

        await fake.emit('engine-state', state(sc, [pairing(h, 'confirmed', { decisionDeadline: at + 186_000 })], 4));
        await dialog.getByRole('heading', { name: 'Waiting for Pixel 8' }).waitFor();
        assert.match(await dialog.innerText(), /You confirmed these digits/);
        await shotOf(page, 'pairing-waiting');

        const peer = { peerId: hex(77), name: 'Pixel 8', platform: 'android', acceptMode: 'ask', clipSend: true, clipReceive: false };
        await fake.emit('engine-pairing-done', { handle: h, success: true, peer, error: null, relayClass: null });
        await dialog.getByRole('heading', { name: 'Paired with Pixel 8' }).waitFor();
        assert.match(await dialog.innerText(), /A file from it arrives without a prompt: up to 10 GiB each, and up to 20 GiB unfinished at a time\./);
        await shotOf(page, 'pairing-done');
        fake.answers.peer_set_policy = async () => {
          await fake.emit('engine-state', { ...state(sc, [], 5), peers: [{ ...peer, deviceName: 'Pixel 8', alias: null, state: 'trusted', link: 'direct', lastSeenAt: NOW, pairedAt: NOW, fingerprint: FINGERPRINT, clipboard: 'both', policy: {} }] });
          return { ok: true, value: null };
        };
        await dialog.getByRole('button', { name: 'Done' }).click();
        await dialog.waitFor({ state: 'detached' });
        assert.equal(
          JSON.stringify(fake.callsOf('peer_set_policy')[0].policy),
          '{"acceptMode":"auto","clipSend":true,"clipReceive":true,"maxFileSize":{"bytes":10737418240},"maxIncompleteBytes":{"bytes":21474836480}}',
        );
        await page.locator('.device-row', { hasText: 'Pixel 8' }).waitFor();
        assert.equal(await page.evaluate(() => document.activeElement?.hasAttribute('data-pair-device')), true);
      });
    });

    for (const scheme of ['light', 'dark']) test(`joiner (${scheme}): the field is a secret; a built-in relay link provisions first; a refused link empties the field`, async () => {
      await withPage(scenarios.fresh(), { scheme }, async ({ page, fake }) => {
        inviteAnswers(fake);
        await page.getByRole('button', { name: 'Pair device' }).first().click();
        const dialog = dialogOf(page);
        await dialog.getByRole('img', { name: 'QR code for the pairing link' }).waitFor();
        await dialog.getByRole('button', { name: 'Enter code' }).click();
        const field = dialog.getByLabel('Pairing link');
        await field.waitFor();
        assert.equal(await focused(page), '');
        assert.equal(await page.evaluate(() => document.activeElement?.id), 'pair-link');
        assert.deepEqual(
          await field.evaluate((el) => [el.type, el.autocomplete, el.spellcheck, el.placeholder]),
          ['password', 'off', false, 'Paste the pairing link'],
        );
        // The old code is cancelled when the join screen shows.
        assert.equal(fake.callsOf('pair_cancel').length, 1);
        await shotOf(page, 'pairing-join');

        const secret = `quillmar://pair/v1#k=s3cr3tK3y&relay=${encodeURIComponent(BUILT_IN)}`;
        let releaseKey;
        fake.answers.relay_provision = () => new Promise((r) => (releaseKey = r));
        fake.answers.pair_join = async () => ({ ok: false, error: { error: 'engine', code: 'E_IPC_INVALID_PARAMS' } });
        await field.fill(secret);
        await dialog.getByText('This link uses the quillmar official relay.', { exact: false }).waitFor();
        await dialog.getByRole('button', { name: 'Connect' }).click();
        assert.equal(await field.inputValue(), '');
        await dialog.getByText('Getting an access key…').waitFor();
        assert.deepEqual(fake.callsOf('relay_provision'), [{ url: BUILT_IN }]);
        assert.equal(fake.callsOf('pair_join').length, 0);
        releaseKey({ ok: true, value: 'unreachable' });
        await dialog.getByText('That doesn’t look like a pairing link. No connection was made.').waitFor();
        assert.deepEqual(fake.callsOf('pair_join'), [{ uri: secret }]);
        await dialog.getByText('No access key was received.', { exact: false }).waitFor();
        assert.equal(await field.inputValue(), '');
        const html = await page.content();
        assert.equal(html.includes('s3cr3tK3y'), false);
        await shotOf(page, 'pairing-join-error');
        await page.keyboard.press('Escape');
        await dialog.waitFor({ state: 'detached' });
      });
    });

    for (const scheme of ['light', 'dark']) test(`every ending by code and role (${scheme})`, async () => {
      const cases = [
        ['inviter', 'E_SAS_REJECTED', 'Pixel 8 rejected the digits', 'Pair again'],
        ['inviter', 'E_PAIRING_EXPIRED', 'This code has expired', 'Show a new code'],
        ['inviter', 'E_PAIRING_CONSUMED', 'This code was already used', 'Show a new code'],
        ['inviter', 'E_CANCELLED', 'This code was replaced', 'Show a new code'],
        ['inviter', 'E_TIMEOUT', 'Pairing timed out', 'Pair again'],
        ['inviter', 'E_PAIRING_PROOF_INVALID', 'The code didn’t check out', 'Enter a new code'],
        ['inviter', 'E_PAIRING_COMMIT_MISMATCH', 'The security check failed', 'Pair again'],
        ['inviter', 'E_STORAGE_FAILURE', 'Couldn’t save the pairing', 'Pair again'],
        ['inviter', 'error 9', 'The pairing did not finish', 'Pair again'],
        ['joiner', 'E_PAIRING_EXPIRED', 'No device answered', 'Enter code again'],
        ['joiner', 'E_PAIRING_CONSUMED', 'This code was already used', 'Enter a new code'],
        ['joiner', 'E_SAS_REJECTED', 'Pixel 8 rejected the digits', 'Pair again'],
        ['joiner', 'E_CANCELLED', null, null],
      ];
      const sc = scenarios.fresh();
      await withPage(sc, { scheme }, async ({ page, fake }) => {
        const handles = inviteAnswers(fake);
        let joined = 0;
        fake.answers.pair_join = async () => ({ ok: true, value: { handle: hex(0xb000 + joined++) } });
        const dialog = dialogOf(page);
        let revision = 2;
        for (const [role, code, title, primary] of cases) {
          await page.getByRole('button', { name: 'Pair device' }).first().click();
          await dialog.getByRole('img', { name: 'QR code for the pairing link' }).waitFor();
          let h = handles.at(-1);
          if (role === 'joiner') {
            await dialog.getByRole('button', { name: 'Enter code' }).click();
            await dialog.getByLabel('Pairing link').fill('quillmar://pair/v1#k=x');
            await page.keyboard.press('Enter');
            await dialog.getByRole('heading', { name: 'Connecting to the other device' }).waitFor();
            h = hex(0xb000 + joined - 1);
          }
          await fake.emit('engine-state', state(sc, [pairing(h, 'sas', { role })], revision++));
          await dialog.getByRole('heading', { name: 'Do the digits match?' }).waitFor();
          await fake.emit('engine-state', state(sc, [], revision++));
          await fake.emit('engine-pairing-done', { handle: h, success: false, peer: null, error: code, relayClass: 'notFound' });
          if (title === null) {
            await dialog.waitFor({ state: 'detached' });
            continue;
          }
          await dialog.getByRole('heading', { name: title }).waitFor();
          const text = await dialog.innerText();
          assert.ok(text.includes(primary), `${code}/${role}: ${text}`);
          if (title !== 'This code has expired' && title !== 'This code was replaced') assert.match(text, new RegExp(`Error code: ${code}`));
          if (code === 'E_PAIRING_EXPIRED' && role === 'joiner') assert.match(text, /The other device is not waiting for you\. Is quillmar still open there\?/);
          if (code === 'E_TIMEOUT') assert.match(text, /You have two minutes to decide/);
          await shotOf(page, `pairing-ending-${role}-${code.replace(/\s/g, '-')}`);
          await page.keyboard.press('Escape');
          await dialog.waitFor({ state: 'detached' });
        }
      });
    });

    test('a pairing at the digits opens the dialog; one confirmed elsewhere closes it for good; a lost one times out', async () => {
      const sc = scenarios.fresh();
      await withPage(sc, { installClock: true }, async ({ page, fake }) => {
        // Time moves only when the test moves it: the 1,500-ms grace must not pass by itself.
        await page.clock.pauseAt(NOW + 10_000);
        const dialog = dialogOf(page);
        await page.getByRole('button', { name: 'Pair device' }).first().waitFor();
        await fake.emit('engine-state', state(sc, [pairing(hex(1), 'sas', { role: 'joiner' })], 2));
        await dialog.getByRole('heading', { name: 'Do the digits match?' }).waitFor();
        // Escape does nothing at the digits.
        await page.keyboard.press('Escape');
        assert.equal(await dialog.isVisible(), true);
        await fake.emit('engine-state', state(sc, [pairing(hex(1), 'confirmed', { role: 'joiner' })], 3));
        await dialog.waitFor({ state: 'detached' });
        await fake.emit('engine-state', state(sc, [pairing(hex(1), 'sas', { role: 'joiner' })], 4));
        await page.clock.runFor(100);
        assert.equal(await dialog.count(), 0);

        await fake.emit('engine-state', state(sc, [pairing(hex(2), 'sas')], 5));
        await dialog.getByRole('heading', { name: 'Do the digits match?' }).waitFor();
        await fake.emit('engine-state', state(sc, [], 6));
        await page.clock.runFor(1000);
        await fake.emit('engine-state', state(sc, [pairing(hex(2), 'sas')], 7));
        await page.clock.runFor(1000);
        assert.equal(await dialog.getByRole('heading', { name: 'Do the digits match?' }).count(), 1);
        await fake.emit('engine-state', state(sc, [], 8));
        await page.clock.runFor(1600);
        await dialog.getByRole('heading', { name: 'Pairing timed out' }).waitFor();
      });
    });

    test('the relay switch replaces the code and the old code’s end is ignored; tabs and focus cycle', async () => {
      const sc = scenarios.fresh();
      sc.snap = { ...sc.snap, relay: 'connected' };
      await withPage(sc, {}, async ({ page, fake }) => {
        const handles = inviteAnswers(fake);
        await page.getByRole('button', { name: 'Pair device' }).first().click();
        const dialog = dialogOf(page);
        const relay = dialog.getByRole('checkbox', { name: 'Also pair through a relay' });
        await relay.waitFor();
        assert.equal(await dialog.getByText('The previous code was replaced. Only this code works now.').count(), 0);
        await relay.uncheck();
        await dialog.getByText('The previous code was replaced. Only this code works now.').waitFor();
        assert.equal(await relay.isChecked(), false);
        assert.deepEqual(fake.callsOf('pair_invite').map((a) => a.useRelay), [null, false]);
        await fake.emit('engine-pairing-done', { handle: handles[0], success: false, peer: null, error: 'E_CANCELLED', relayClass: null });
        await fake.emit('engine-pairing-done', { handle: handles[0], success: false, peer: null, error: 'E_CANCELLED', relayClass: null });
        await page.waitForTimeout(50);
        assert.equal(await dialog.getByRole('heading', { name: 'This code was replaced' }).count(), 0);
        assert.equal(await dialog.getByRole('img', { name: 'QR code for the pairing link' }).count(), 1);

        // Tab cycles over the heading and the controls; Shift+Tab goes back around.
        await page.evaluate(() => document.getElementById('pair-title').focus());
        const seen = [];
        for (let i = 0; i < 7; i += 1) {
          await page.keyboard.press('Tab');
          seen.push(await page.evaluate(() => document.activeElement?.id || document.activeElement?.textContent?.trim() || document.activeElement?.type));
        }
        assert.deepEqual(seen, ['Show code', 'Enter code', 'checkbox', 'Copy link', 'Cancel', 'pair-title', 'Show code']);
        await page.keyboard.press('Shift+Tab');
        await page.keyboard.press('Shift+Tab');
        assert.equal(await page.evaluate(() => document.activeElement?.textContent?.trim()), 'Cancel');
        await page.keyboard.press('Escape');
        await dialog.waitFor({ state: 'detached' });
        assert.equal(fake.callsOf('pair_cancel').at(-1).handle, handles[1]);
      });
    });

    test('tray attention: "repair:" opens the dialog on the devices page; "pairing:" shows that pairing', async () => {
      const sc = scenarios.busy();
      await withPage(sc, {}, async ({ page, fake }) => {
        inviteAnswers(fake);
        await page.getByRole('navigation').getByRole('button', { name: 'Settings' }).click();
        await fake.emit('tray-attention', 'repair:0123');
        const dialog = dialogOf(page);
        await dialog.getByRole('img', { name: 'QR code for the pairing link' }).waitFor();
        assert.equal(await page.getByRole('heading', { name: 'Devices', level: 1 }).count(), 1);
        await fake.emit('engine-state', state(sc, [pairing(hex(3), 'sas', { role: 'joiner', remoteName: 'Tablet' })], 20));
        await dialog.getByRole('heading', { name: 'Do the digits match?' }).waitFor();
        await dialog.getByText('Look at the screen of Tablet.', { exact: false }).waitFor();
      });
    });

    test('a new code while another pairing runs shows the in-progress screen', async () => {
      const sc = scenarios.fresh();
      await withPage(sc, {}, async ({ page, fake }) => {
        fake.answers.pair_invite = async () => ({ ok: false, error: { error: 'engine', code: 'E_POLICY_DENIED' } });
        await fake.emit('engine-state', state(sc, [pairing(hex(5), 'bound', { remoteName: null })], 2));
        await page.getByRole('button', { name: 'Pair device' }).first().click();
        const dialog = dialogOf(page);
        await dialog.getByRole('heading', { name: 'A pairing is in progress' }).waitFor();
        assert.match(await dialog.innerText(), /Another device[\s\S]*Securing the connection[\s\S]*E_POLICY_DENIED/);
        await shotOf(page, 'pairing-in-progress');
        await fake.emit('engine-state', state(sc, [pairing(hex(5), 'sas', { remoteName: null })], 3));
        await dialog.getByRole('heading', { name: 'Do the digits match?' }).waitFor();
      });
    });
  });
}


