// Page tests of how dialogs, banners and buttons sit and behave on screen: colours under the
// pointer, text that flows, long dialogs, scroll positions, focus after a banner, which overlay
// may open over which, the waiting indicator's delay, and texts views had left out.
import { describe } from 'node:test';
import { test } from './harness.js';
import assert from 'node:assert/strict';
import { scenarios, invitation, PEERS, NOW } from './scenarios.js';
import { iconPath } from '../../src/lib/icons.js';

const hex = (n) => n.toString(16).padStart(32, '0');
const nav = (page, name) => page.getByRole('navigation').getByRole('button', { name, exact: false }).click();
const focused = (page) => page.evaluate(() => ({ tag: document.activeElement?.tagName, text: document.activeElement?.textContent?.trim() }));

/** The WCAG contrast ratio of an element's text against its own background. */
const contrast = (loc) =>
  loc.evaluate((el) => {
    const rgb = (s) => s.match(/[\d.]+/g).slice(0, 3).map(Number);
    const lum = (c) => {
      const [r, g, b] = rgb(c).map((v) => {
        const x = v / 255;
        return x <= 0.03928 ? x / 12.92 : ((x + 0.055) / 1.055) ** 2.4;
      });
      return 0.2126 * r + 0.7152 * g + 0.0722 * b;
    };
    const cs = getComputedStyle(el);
    const [a, b] = [lum(cs.color), lum(cs.backgroundColor)];
    return (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
  });

/** Opens the pairing dialog and ends it on the done screen for a device of that name. */
async function doneScreen(page, fake, name) {
  const h = hex(0xd0e);
  fake.answers.pair_invite = async () => ({ ok: true, value: invitation(h) });
  await page.getByRole('button', { name: 'Pair device' }).first().click();
  const dialog = page.getByRole('dialog');
  await dialog.getByRole('img', { name: 'QR code for the pairing link' }).waitFor();
  const peer = { peerId: hex(78), name, platform: 'linux', acceptMode: 'ask', clipSend: true, clipReceive: false };
  await fake.emit('engine-pairing-done', { handle: h, success: true, peer, error: null, relayClass: null });
  await dialog.getByRole('heading', { name: `Paired with ${name}` }).waitFor();
  return dialog;
}

const RESET_PREVIEW = {
  refusal: null, canKeepIdentity: true, deviceName: 'Workstation', fingerprint: 'fedcba9876543210fedcba9876543210', store: 'os',
  keyCheck: 'doesNotVerify', keyFileNextToOsStore: true, keyFileFingerprint: 'abcdef0123456789abcdef0123456789',
  peers: Array.from({ length: 8 }, (_, i) => ({ name: `Device ${i + 1}`, status: i === 2 ? 'revoked' : 'trusted' })),
  unfinishedTransfers: 3, onlyDefaultIncomingSearched: true,
};

/** Every effect of a dialog's list: where its icon and its text begin. */
const effectEdges = (dialog) =>
  dialog.locator('.effects li').evaluateAll((items) =>
    items.map((li) => ({ icon: Math.round(li.querySelector('svg').getBoundingClientRect().left), text: Math.round(li.querySelector('.grow').getBoundingClientRect().left) })),
  );

function assertAligned(edges, what) {
  assert.ok(edges.length >= 4, what);
  for (const e of edges) {
    assert.equal(e.icon, edges[0].icon, `${what}: icons start at one edge`);
    assert.equal(e.text, edges[0].text, `${what}: texts start at one edge`);
    assert.ok(e.text > e.icon, `${what}: the text sits right of its icon`);
  }
}

export function layoutTests(withPage, shotOf) {
  describe('layout', () => {
    for (const scheme of ['light', 'dark']) {
      test(`primary buttons keep their colours under the pointer and with the focus (${scheme})`, async () => {
        const cases = [
          [scenarios.fresh(), 'Devices', 'Pair device'],
          [scenarios.busy(), 'Transfers', 'Choose files…'],
          [scenarios.busy(), 'Transfers', 'Accept…'],
          [scenarios.busy(), 'Relays', 'Add relay'],
        ];
        for (const [sc, where, name] of cases) {
          await withPage(sc, { scheme }, async ({ page }) => {
            await nav(page, where);
            const button = page.getByRole('button', { name, exact: true }).first();
            const resting = await contrast(button);
            await button.hover();
            const hovered = await contrast(button);
            await button.focus();
            const both = await contrast(button);
            if (name === 'Pair device') await shotOf(page, 'primary-hovered');
            for (const [state, ratio] of [['resting', resting], ['hovered', hovered], ['hovered and focused', both]]) {
              assert.ok(ratio >= 4.5, `${where} “${name}” ${state}: contrast ${ratio.toFixed(2)}`);
            }
          });
        }
      });
    }

    test('the pairing-complete line flows as text around a long device name', async () => {
      const name = 'Ada’s very long laptop name on the study shelf';
      await withPage(scenarios.fresh(), {}, async ({ page, fake }) => {
        const dialog = await doneScreen(page, fake, name);
        await dialog.getByRole('button', { name: 'Set up differently…' }).click();
        const line = dialog.locator('p', { hasText: 'Pairing is complete.' });
        const { lines, nameLines } = await line.evaluate((p) => {
          const range = document.createRange();
          range.selectNodeContents(p);
          const tops = new Set([...range.getClientRects()].map((r) => Math.round(r.top)));
          const bdi = p.querySelector('bdi');
          return { lines: tops.size, nameLines: new Set([...bdi.getClientRects()].map((r) => Math.round(r.top))).size };
        });
        assert.ok(lines <= 3, `${lines} lines`);
        assert.ok(nameLines <= 2, `the name takes ${nameLines} lines`);
        await shotOf(page, 'pairing-complete-long-name');
      });
    });

    test('a long reset dialog opens at its top and scrolls inside itself; effect lists align', async () => {
      await withPage(scenarios.fresh(), { width: 1120, height: 720 }, async ({ page, fake }) => {
        fake.answers.device_reset_preview = async () => ({ ok: true, value: RESET_PREVIEW });
        await nav(page, 'Settings');
        await page.getByTestId('settings-reset').getByRole('button', { name: 'Reset this device' }).click();
        const dialog = page.getByRole('dialog');
        await dialog.getByTestId('reset-card').waitFor();
        await page.waitForFunction(() => document.activeElement?.textContent?.trim() === 'Cancel');
        const box = await dialog.evaluate((d) => {
          const r = d.getBoundingClientRect();
          const title = d.querySelector('h2').getBoundingClientRect();
          const cancel = document.activeElement.getBoundingClientRect();
          return { top: r.top, bottom: r.bottom, scrollTop: d.scrollTop, long: d.scrollHeight > d.clientHeight, titleTop: title.top, titleBottom: title.bottom, cancelBottom: cancel.bottom };
        });
        assert.ok(box.long, 'the fixture makes the dialog taller than the window');
        assert.ok(box.top >= 0 && box.bottom <= 720, `the dialog fits the window: ${box.top}–${box.bottom}`);
        assert.equal(box.scrollTop, 0);
        assert.ok(box.titleTop >= box.top && box.titleBottom <= box.bottom, 'the title is in view');
        assert.ok(box.cancelBottom <= box.bottom, 'the focused Cancel stays in view at the foot');
        assertAligned(await effectEdges(dialog), 'reset');
        await shotOf(page, 'reset-dialog-720');
      });
      await withPage(scenarios.busy(), {}, async ({ page }) => {
        await page.locator('.device-row').first().click();
        await page.getByRole('button', { name: 'Revoke…' }).click();
        assertAligned(await effectEdges(page.getByRole('dialog')), 'revoke');
      });
    });

    test('each page opens at its top', async () => {
      await withPage(scenarios.busy(), { width: 720, height: 480 }, async ({ page }) => {
        const area = page.locator('main.page');
        for (const [from, to] of [['Settings', 'Transfers'], ['Clipboard', 'Devices']]) {
          await nav(page, from);
          await area.evaluate((el) => (el.scrollTop = el.scrollHeight));
          assert.ok((await area.evaluate((el) => el.scrollTop)) > 0, `${from} scrolls`);
          await nav(page, to);
          await page.getByRole('heading', { name: to, level: 1 }).waitFor();
          const { scrollTop, heading, top } = await area.evaluate((el) => ({ scrollTop: el.scrollTop, heading: el.querySelector('h1').getBoundingClientRect().top, top: el.getBoundingClientRect().top }));
          assert.equal(scrollTop, 0, `${to} after ${from}`);
          assert.ok(heading >= top, `${to}: the title is in view`);
        }
      });
    });
  });

  describe('overlays and focus', () => {
    const offerState = (sc, seq) => ({ ...sc.update, seq, enabled: false, notice: null, offer: true });

    for (const button of ['Turn on', 'Not now']) {
      test(`a banner that goes while focused (“${button}”) hands the focus to the page's heading`, async () => {
        const sc = scenarios.busy();
        await withPage(sc, {}, async ({ page, fake }) => {
          await page.locator('.device-row').first().waitFor();
          await fake.emit('update-notice-state', offerState(sc, 3));
          const after = { ...sc.update, seq: 9, enabled: button === 'Turn on', notice: null, offer: false };
          fake.answers.update_notice_set_enabled = async () => ({ ok: true, value: after });
          fake.answers.update_notice_dismiss = async () => ({ ok: true, value: after });
          await page.getByRole('button', { name: button }).focus();
          await page.keyboard.press('Enter');
          await page.getByText('quillmar was updated.').waitFor({ state: 'detached' });
          await page.waitForFunction(() => document.activeElement !== document.body);
          assert.deepEqual(await focused(page), { tag: 'H1', text: 'Devices' });
        });
      });
    }

    test('nothing opens over a revoke dialog; the update offer waits unseen and unreported', async () => {
      const sc = scenarios.busy();
      await withPage(sc, {}, async ({ page, fake }) => {
        await page.locator('.device-row').first().click();
        await page.getByRole('button', { name: 'Revoke…' }).click();
        const dialogs = page.locator('dialog[open]');
        await dialogs.waitFor();
        await fake.emit('update-notice-state', offerState(sc, 3));
        await page.waitForTimeout(50);
        assert.equal(await page.getByText('quillmar was updated.').count(), 0);
        assert.equal(fake.callsOf('update_notice_offer_shown').length, 0);
        await fake.emit('tray-attention', `offer:${hex(5)}`);
        await fake.emit('send-choose', { id: 3, files: 1, firstName: 'plan.pdf' });
        await page.waitForTimeout(50);
        assert.equal(await dialogs.count(), 1);
        assert.equal(await dialogs.getAttribute('aria-labelledby'), 'revoke-title');
        // Closed, the waiting overlays follow one at a time, then the banner shows.
        await page.keyboard.press('Escape');
        await page.getByRole('dialog').getByText('Ada’s laptop wants to send you a file').waitFor();
        assert.equal(await dialogs.count(), 1);
        await page.keyboard.press('Escape');
        await page.getByRole('dialog').getByRole('heading', { name: 'Send to…' }).waitFor();
        await page.keyboard.press('Escape');
        await page.getByText('quillmar was updated.').waitFor();
        assert.equal(fake.callsOf('update_notice_offer_shown').length, 1);
      });
    });

    test('an offer does not open over the reset dialog; the clipboard dialog makes way for an offer', async () => {
      await withPage(scenarios.busy(), {}, async ({ page, fake }) => {
        fake.answers.device_reset_preview = async () => ({ ok: true, value: RESET_PREVIEW });
        await nav(page, 'Settings');
        await page.getByTestId('settings-reset').getByRole('button', { name: 'Reset this device' }).click();
        const dialogs = page.locator('dialog[open]');
        await page.getByRole('dialog').getByTestId('reset-card').waitFor();
        await fake.emit('tray-attention', `offer:${hex(5)}`);
        await page.waitForTimeout(50);
        assert.deepEqual(await dialogs.evaluateAll((ds) => ds.map((d) => d.getAttribute('aria-labelledby'))), ['reset-title']);
        await page.getByRole('dialog').getByRole('button', { name: 'Cancel' }).click();
        await page.getByRole('dialog').getByText('Ada’s laptop wants to send you a file').waitFor();
        await page.keyboard.press('Escape');
        await dialogs.first().waitFor({ state: 'detached' });

        await nav(page, 'Clipboard');
        await page.getByRole('button', { name: 'Show content' }).first().click();
        await page.getByRole('dialog').getByText('Clipboard text from Pixel').waitFor();
        await fake.emit('tray-attention', `offer:${hex(6)}`);
        await page.getByRole('dialog').getByText('Pixel wants to send you a file').waitFor();
        assert.deepEqual(await dialogs.evaluateAll((ds) => ds.map((d) => d.getAttribute('aria-labelledby'))), ['offer-title']);
        await page.keyboard.press('Escape');
        await page.getByRole('dialog').getByText('Clipboard text from Pixel').waitFor();
      });
    });

    test('the waiting indicator shows after 300 ms on the page clock', async () => {
      await withPage(scenarios.fresh(), { installClock: true }, async ({ page, fake }) => {
        await page.clock.pauseAt(NOW + 10_000);
        fake.answers.pair_invite = () => new Promise(() => {});
        await page.getByRole('button', { name: 'Pair device' }).first().click();
        const dialog = page.getByRole('dialog');
        await dialog.getByRole('heading', { name: 'Pair a new device' }).waitFor();
        await page.waitForTimeout(50);
        assert.equal(await dialog.getByText('Preparing a code…').count(), 0);
        await page.clock.runFor(350);
        await dialog.getByRole('status').getByText('Preparing a code…').waitFor();
      });
    });
  });

  describe('texts views had left out', () => {
    test('the empty devices page: the terms line and its link', async () => {
      await withPage(scenarios.fresh(), {}, async ({ page, fake }) => {
        const line = page.locator('p', { hasText: 'By using quillmar you accept the' });
        assert.equal(await line.innerText(), 'By using quillmar you accept the terms of use.');
        fake.answers.update_notice_open_terms_page = async () => ({ ok: false, error: { error: 'opener' } });
        await line.getByRole('button', { name: 'terms of use' }).click();
        await line.getByText('The page could not be opened. You can type the address into your browser.').waitFor();
        assert.equal(fake.callsOf('update_notice_open_terms_page').length, 1);
      });
    });

    test('transfers: the completed pill; the drop hint', async () => {
      const sc = scenarios.busy();
      sc.snap = { ...sc.snap, peers: sc.snap.peers.slice(0, 1) };
      await withPage(sc, {}, async ({ page }) => {
        await nav(page, 'Transfers');
        await page.getByText('Drop to send to Ada’s laptop').waitFor();
        await page.getByText('Starts after a short countdown.').waitFor();
        await page.getByRole('button', { name: /^Finished/ }).click();
        const pill = page.locator('.transfer-row .pill', { hasText: 'Completed' }).first();
        const { colour, ok, mark } = await pill.evaluate((el) => {
          const probe = document.createElement('span');
          probe.style.color = 'var(--ok)';
          document.body.append(probe);
          const okColour = getComputedStyle(probe).color;
          probe.remove();
          return { colour: getComputedStyle(el).color, ok: okColour, mark: el.querySelector('svg path')?.getAttribute('d') ?? null };
        });
        assert.equal(colour, ok);
        assert.equal(mark, iconPath('check'));
      });
    });

    test('a failed "Check now" shows the information mark', async () => {
      await withPage(scenarios.busy(), {}, async ({ page, fake }) => {
        await nav(page, 'Settings');
        fake.answers.update_notice_check_now = async () => ({ ok: false, error: { error: 'storage' } });
        await page.getByRole('button', { name: 'Check now' }).click();
        const line = page.getByRole('status').filter({ hasText: 'Could not check. Nothing was changed.' });
        assert.equal(await line.locator('svg path').getAttribute('d'), iconPath('info'));
      });
    });
  });
}
