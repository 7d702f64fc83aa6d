// Page tests of the window while the background service is away (an attached window that lost
// it), and of the tray requests and the update offer that wait for the overlays above them.
import { describe } from 'node:test';
import { test } from './harness.js';
import assert from 'node:assert/strict';
import { scenarios, PEERS } from './scenarios.js';

const hex = (n) => n.toString(16).padStart(32, '0');
const nav = (page, name) => page.getByRole('navigation').getByRole('button', { name, exact: false }).click();
const openDialogs = (page) => page.locator('dialog[open]').evaluateAll((ds) => ds.map((d) => d.getAttribute('aria-labelledby')));

/** The busy device list attached to a service that went away, at attempt 2. */
function awayScenario() {
  const sc = scenarios.busy();
  sc.snap = { ...sc.snap, mode: 'attached', connection: 'reconnecting', reconnectAttempt: 2 };
  return sc;
}
const back = (sc) => ({ ...sc.snap, revision: sc.snap.revision + 1, connection: 'connected', reconnectAttempt: 0 });

export function awayTests(withPage) {
  describe('while the background service is away', () => {
    test('no device reads as connected, the relay is not reached, and what needs the engine is disabled', async () => {
      const sc = awayScenario();
      await withPage(sc, {}, async ({ page, fake }) => {
        await page.locator('.device-row').first().waitFor();
        await fake.emit('engine-transfer-progress', { incoming: true, peerId: PEERS.laptop, transferId: hex(1), durable: 20 * 1048576, rate: 1048576 });
        const lines = await page.locator('.device-row .line').allInnerTexts();
        assert.deepEqual(lines, [
          'Linux · Offline · Last seen today, 15:30',
          'Android · Offline · Last seen today, 15:30',
          'Windows · Offline · Last seen yesterday, 15:30',
          'iOS · Offline · Needs to be paired again',
          'Android TV · Offline · Last seen today, 15:30',
        ]);
        // Every status dot is grey but the one of the device that needs pairing again.
        const dots = await page.locator('.device-row .dot').evaluateAll((ds) => ds.map((d) => d.className.replace(/.*dot-(\w+).*/, '$1')));
        assert.deepEqual(dots, ['off', 'off', 'off', 'warn', 'off']);
        assert.equal(await page.locator('.summary').first().innerText(), '0 of 5 devices online · Relay disconnected');
        for (const name of ['Send files…', 'Pair device', 'Pair again…']) {
          assert.equal(await page.getByRole('button', { name, exact: true }).first().isDisabled(), true, name);
        }
        assert.equal(await page.getByRole('button', { name: 'Reject holiday.mov' }).isDisabled(), true);
        await page.locator('.device-row').first().click();
        assert.match(await page.locator('.device-header').innerText(), /Offline[\s\S]*Last seen today, 15:30/);
        for (const name of ['Send files…', 'Revoke…', 'Ask me']) assert.equal(await page.getByRole('button', { name }).isDisabled(), true, name);
        assert.equal(await page.getByLabel('Your alias').isDisabled(), true);
        assert.equal(await page.getByRole('button', { name: 'Ask me' }).evaluate((el) => getComputedStyle(el).opacity), '0.55');
        assert.equal(await page.getByRole('switch', { name: 'Send my clipboard to this device' }).isDisabled(), true);

        await nav(page, 'Transfers');
        assert.equal(await page.getByRole('button', { name: 'Choose files…' }).isDisabled(), true);
        assert.match(await page.locator('.seg-button', { hasText: 'Ada’s laptop' }).innerText(), /· offline/);
        const receiving = page.locator('.transfer-row', { hasText: 'report-1.pdf' });
        assert.doesNotMatch(await receiving.innerText(), /\/s|left/);
        const pause = page.getByRole('button', { name: 'Pause report-1.pdf' });
        assert.equal(await pause.isDisabled(), true);
        // Greyed as a disabled button is, not only unresponsive.
        const opacity = (loc) => loc.evaluate((el) => getComputedStyle(el).opacity);
        assert.equal(await opacity(pause), '0.55');
        assert.equal(await opacity(page.getByLabel('Show transfers of')), '1');
        assert.equal(await page.getByRole('button', { name: 'Reject' }).first().isDisabled(), true);

        // The service is back: the snapshot's own words count again.
        await fake.emit('engine-state', back(sc));
        await page.getByRole('button', { name: 'Choose files…' }).and(page.locator(':enabled')).waitFor();
        assert.match(await receiving.innerText(), /1\.0 MiB\/s · about 30 s left/);
        assert.equal(await pause.isDisabled(), false);
        assert.equal(await opacity(pause), '1');
        await nav(page, 'Devices');
        assert.equal(await page.locator('.device-row .line').first().innerText(), 'Linux · Online · Direct connection');
        assert.equal(await page.locator('.summary').first().innerText(), '2 of 5 devices online · Relay connected');
        assert.equal(await page.getByRole('button', { name: 'Send files…' }).isDisabled(), false);
      });
    });

    test('the banner offers starting the engine here, one start at a time with the settings page; its failure shows in the banner', async () => {
      const sc = awayScenario();
      await withPage(sc, {}, async ({ page, fake }) => {
        const banner = page.locator('.banners .banner').first();
        await banner.getByRole('button', { name: 'Retry now' }).waitFor();
        let release;
        fake.answers.engine_start_here = () => new Promise((r) => (release = r));
        await banner.getByRole('button', { name: 'Start the engine in this app' }).click();
        assert.equal(fake.callsOf('engine_start_here').length, 1);
        assert.equal(await banner.getByRole('button', { name: 'Start the engine in this app' }).isDisabled(), true);
        await nav(page, 'Settings');
        assert.equal(await page.getByRole('button', { name: 'Start', exact: true }).isDisabled(), true);
        release({ ok: false, error: { error: 'failed', failure: { kind: 'stateLocked' } } });
        const locked = 'The service still holds this device’s data. Try again when it has stopped.';
        await banner.getByText(locked).waitFor();
        assert.equal(await page.getByText(locked).count(), 1);
        assert.equal(await page.getByRole('button', { name: 'Start', exact: true }).isDisabled(), false);
        // A new spell starts clean.
        await fake.emit('engine-state', back(sc));
        await page.getByText(locked).first().waitFor({ state: 'detached' });
        assert.equal(await page.getByRole('button', { name: 'Start the engine in this app' }).count(), 0);
      });
    });
  });

  describe('requests that wait for the overlays', () => {
    test('a tray "repair:" opens pairing over the send chooser at once, and after an offer dialog once it closes', async () => {
      await withPage(scenarios.busy(), {}, async ({ page, fake }) => {
        await page.locator('.device-row').first().waitFor();
        await nav(page, 'Relays');
        await fake.emit('send-choose', { id: 3, files: 1, firstName: 'plan.pdf' });
        await page.getByRole('dialog').getByRole('heading', { name: 'Send to…' }).waitFor();
        await fake.emit('tray-attention', `repair:${PEERS.repair}`);
        await page.locator('dialog[open][aria-labelledby=pair-title]').waitFor();
        assert.deepEqual(await openDialogs(page), ['pair-title']);
        assert.equal(await page.getByRole('navigation').getByRole('button', { name: 'Devices' }).getAttribute('aria-current'), 'page');
        await page.keyboard.press('Escape');
        await page.getByRole('dialog').getByRole('heading', { name: 'Send to…' }).waitFor();
        await page.keyboard.press('Escape');
        await page.locator('dialog[open]').first().waitFor({ state: 'detached' });

        await nav(page, 'Relays');
        await fake.emit('tray-attention', `offer:${hex(5)}`);
        await page.getByRole('dialog').getByText('Ada’s laptop wants to send you a file').waitFor();
        await fake.emit('tray-attention', `repair:${PEERS.repair}`);
        await page.waitForTimeout(50);
        assert.deepEqual(await openDialogs(page), ['offer-title']);
        await page.keyboard.press('Escape');
        await page.locator('dialog[open][aria-labelledby=pair-title]').waitFor();
        assert.equal(await page.getByRole('navigation').getByRole('button', { name: 'Devices' }).getAttribute('aria-current'), 'page');
      });
    });

    test('the update offer is neither shown nor reported beneath the send chooser', async () => {
      const sc = scenarios.busy();
      await withPage(sc, {}, async ({ page, fake }) => {
        await page.locator('.device-row').first().waitFor();
        await fake.emit('send-choose', { id: 3, files: 1, firstName: 'plan.pdf' });
        await page.getByRole('dialog').getByRole('heading', { name: 'Send to…' }).waitFor();
        await fake.emit('update-notice-state', { ...sc.update, seq: 3, enabled: false, notice: null, offer: true });
        await page.waitForTimeout(50);
        assert.equal(await page.getByText('quillmar was updated.').count(), 0);
        assert.equal(fake.callsOf('update_notice_offer_shown').length, 0);
        await page.keyboard.press('Escape');
        await page.getByText('quillmar was updated.').waitFor();
        assert.equal(fake.callsOf('update_notice_offer_shown').length, 1);
      });
    });
  });
}
