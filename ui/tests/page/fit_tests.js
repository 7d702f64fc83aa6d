// Page tests of what a person reads and where things sit, at the smallest window (720×480) and
// at a large one: texts that must say only what holds, boxes that must fit, a page that must
// not move under the pointer.
import { describe } from 'node:test';
import { test } from './harness.js';
import assert from 'node:assert/strict';
import { scenarios, invitation, PEERS, NOW } from './scenarios.js';

const hex = (n) => n.toString(16).padStart(32, '0');
const nav = (page, name) => page.getByRole('navigation').getByRole('button', { name, exact: false }).click();
const SIZES = [[720, 480], [1280, 900]];
const sizeName = ([w, h]) => `${w}×${h}`;

/** Opens the pairing dialog on its done screen in the detailed form. */
async function detailedDone(page, fake) {
  const h = hex(0xd0e);
  fake.answers.pair_invite = async () => ({ ok: true, value: invitation(h) });
  await page.getByRole('button', { name: 'Pair device' }).first().click();
  const dialog = page.getByRole('dialog');
  await dialog.getByRole('img', { name: 'QR code for the pairing link' }).waitFor();
  const peer = { peerId: hex(78), name: 'Desk', platform: 'linux', acceptMode: 'ask', clipSend: true, clipReceive: false };
  await fake.emit('engine-pairing-done', { handle: h, success: true, peer, error: null, relayClass: null });
  await dialog.getByRole('button', { name: 'Set up differently…' }).click();
  return dialog;
}

/** How far a card's first child sits below the card's padding edge, for every card of a dialog. */
const cardHeadGaps = (dialog) =>
  dialog.locator('.card').evaluateAll((cards) =>
    cards.map((c) => {
      const cs = getComputedStyle(c);
      const inner = c.getBoundingClientRect().top + parseFloat(cs.borderTopWidth) + parseFloat(cs.paddingTop);
      return { text: c.firstElementChild.textContent.trim(), gap: Math.round(c.firstElementChild.getBoundingClientRect().top - inner) };
    }),
  );

/** The boxes under main.page (and the page itself) that scroll, with their names. */
const scrollers = (page) =>
  page.locator('main.page').evaluate((main) =>
    [main, ...main.querySelectorAll('*')]
      .filter((el) => /(auto|scroll)/.test(getComputedStyle(el).overflowY) && el.scrollHeight > el.clientHeight + 1)
      .map((el) => el.className || el.tagName),
  );

export function fitTests(withPage, shotOf) {
  describe('texts that say what holds', () => {
    test('a clipboard text opened from Recent activity names no notification', async () => {
      await withPage(scenarios.busy(), {}, async ({ page }) => {
        await nav(page, 'Clipboard');
        await page.getByRole('button', { name: 'Show content' }).nth(1).click();
        const dialog = page.getByRole('dialog');
        await dialog.getByText('Newer content arrived.').waitFor();
        await dialog.getByRole('button', { name: 'Show latest text' }).waitFor();
        assert.equal(await dialog.getByText(/Opened from the notification/).count(), 0);
      });
    });

    test('"Choose files…" before any device is paired leads to pairing, not to a choice of none', async () => {
      for (const size of SIZES) {
        await withPage(scenarios.fresh(), { width: size[0], height: size[1] }, async ({ page, fake }) => {
          await nav(page, 'Transfers');
          await page.getByRole('button', { name: 'Choose files…' }).click();
          await page.getByRole('dialog').getByRole('heading', { name: 'Pair a new device' }).waitFor();
          assert.equal(await page.getByText('Choose at least one device to send to.').count(), 0, sizeName(size));
          assert.equal(fake.callsOf('transfer_choose_files').length, 0);
          await shotOf(page, `choose-files-unpaired-${size[0]}x${size[1]}`);
          await page.keyboard.press('Escape');
          await page.getByRole('dialog').waitFor({ state: 'detached' });
          // The card says why nothing can be chosen, with the same way on.
          const card = page.locator('section.card', { hasText: 'No device is paired yet.' });
          await card.getByRole('button', { name: 'Pair device' }).click();
          await page.getByRole('dialog').getByRole('heading', { name: 'Pair a new device' }).waitFor();
        });
      }
    });

    test('a send refused as invalid says the file is gone only when the engine could not open it', async () => {
      await withPage(scenarios.busy(), {}, async ({ page, fake }) => {
        await page.locator('.device-row').first().waitFor();
        const refused = (name, message) => ({ fileName: name, peerId: PEERS.phone, error: { error: 'refused', code: 'E_IPC_INVALID_PARAMS', ...(message ? { message } : {}) } });
        await fake.emit('send-done', {
          sent: 0, folders: 0, failedTotal: 4,
          failed: [refused('gone.txt', 'not a readable regular file'), refused('relative.txt', 'path must be an absolute path'), refused('browser.txt', 'no such source'), refused('plain.txt', null)],
        });
        await page.getByText('gone.txt → Pixel: The file is gone or can’t be read (not a readable regular file).').waitFor();
        for (const name of ['relative.txt', 'browser.txt', 'plain.txt']) {
          await page.getByText(`${name} → Pixel: The engine refused the request. (E_IPC_INVALID_PARAMS)`).waitFor();
        }
        assert.equal(await page.getByText(/is gone/).count(), 1);
      });
    });

    test('a failed "Check now" is not shown as the last check', async () => {
      const s = (x) => Math.floor(x / 1000);
      const cases = [
        ['after an earlier check', s(NOW) - 7200, 'Last checked: today, 13:30'],
        ['with no earlier check', null, 'Never checked'],
      ];
      for (const [what, earlier, shown] of cases) {
        const sc = scenarios.busy();
        sc.update = { ...sc.update, lastChecked: earlier, notice: null, result: earlier === null ? null : { code: 'latest', version: '0.8.6' } };
        await withPage(sc, {}, async ({ page, fake }) => {
          await nav(page, 'Settings');
          const card = page.locator('section[aria-labelledby=updates-title]');
          const checked = async () => (await card.innerText()).match(/Last checked: [^\n]*|Never checked/g);
          assert.deepEqual(await checked(), [shown], what);
          fake.answers.update_notice_check_now = async () => {
            await fake.emit('update-notice-state', { ...sc.update, seq: 2, lastChecked: s(NOW), checking: true });
            return { ok: true, value: { ...sc.update, seq: 3, lastChecked: s(NOW), checking: false, result: { code: 'failed', version: null } } };
          };
          await page.getByRole('button', { name: 'Check now' }).click();
          await page.getByRole('status').filter({ hasText: 'Could not check. Nothing was changed.' }).waitFor();
          assert.deepEqual(await checked(), [shown], what);
          // A check that gets an answer is the last check again.
          fake.answers.update_notice_check_now = async () => ({ ok: true, value: { ...sc.update, seq: 4, lastChecked: s(NOW) + 60, result: { code: 'latest', version: '0.8.6' } } });
          await page.getByRole('button', { name: 'Check now' }).click();
          await page.getByText('Last checked: today, 15:31').waitFor();
        });
      }
    });

    test('the keep-identity dialog does not say both that the other devices trust it and that they need it paired again', async () => {
      const sc = scenarios.failed({ kind: 'storageFailure', code: 'E_STORAGE_FAILURE', detail: null, recovery: 'stateDamaged', resetCandidate: true });
      await withPage(sc, {}, async ({ page, fake }) => {
        fake.answers.device_reset_preview = async () => ({
          ok: true,
          value: { form: 'keepIdentity', store: 'os', deviceName: 'Workstation', fingerprint: 'fedcba9876543210fedcba9876543210', canKeepIdentity: true, db: 'damaged', keyCheck: 'verifies', keyFileNextToOsStore: false, keyFileFingerprint: null, peers: [], unfinishedTransfers: 0, onlyDefaultIncomingSearched: false, refusal: null },
        });
        await fake.emit('engine-state', { ...sc.snap, revision: 2 });
        await page.getByRole('button', { name: 'Keep this device’s identity and start over' }).click();
        const effects = await page.getByRole('dialog').locator('.effects li').allInnerTexts();
        assert.equal(effects.length, 4);
        assert.deepEqual(effects.filter((e) => /still trust/.test(e)), []);
        assert.match(effects[0], /The identity and the fingerprint are kept\.\s+Your other devices still know it by this fingerprint, so to them it is not a new device\./);
        assert.match(effects[2], /Your other devices see it as needing to be paired again\.\s+They update their entry when you pair again\./);
      });
    });
  });

  describe('boxes that fit', () => {
    test('the pairing-done group of choices has no frame and lines up with the switches', async () => {
      for (const size of SIZES) {
        await withPage(scenarios.fresh(), { width: size[0], height: size[1] }, async ({ page, fake }) => {
          const dialog = await detailedDone(page, fake);
          const group = dialog.getByRole('group', { name: 'Files it sends to you' });
          const box = await group.evaluate((f) => {
            const cs = getComputedStyle(f);
            const seg = f.querySelector('.segmented').getBoundingClientRect();
            const sw = f.parentElement.querySelector('.switch').getBoundingClientRect();
            return { border: cs.borderTopWidth, style: cs.borderTopStyle, padding: cs.paddingLeft, margin: cs.marginLeft, segLeft: seg.left, segWidth: seg.width, width: f.getBoundingClientRect().width, switchLeft: sw.left };
          });
          assert.ok(box.style === 'none' || box.border === '0px', `${sizeName(size)}: border ${box.border} ${box.style}`);
          assert.equal(box.padding, '0px');
          assert.equal(box.margin, '0px');
          assert.equal(Math.round(box.segLeft), Math.round(box.switchLeft), `${sizeName(size)}: the choices start where the switches do`);
          assert.ok(box.segWidth < box.width, `${sizeName(size)}: the choices keep their own width`);
          await shotOf(page, `pairing-done-detailed-${size[0]}x${size[1]}`);
        });
      }
    });

    test('the Completed pill’s check mark is as tall as its text and centred on it', async () => {
      for (const size of SIZES) {
        await withPage(scenarios.busy(), { width: size[0], height: size[1] }, async ({ page }) => {
          await nav(page, 'Transfers');
          await page.getByRole('button', { name: /^Finished/ }).click();
          const pill = page.locator('.transfer-row .pill', { hasText: 'Completed' }).first();
          const m = await pill.evaluate((el) => {
            const svg = el.querySelector('svg');
            const mark = svg.querySelector('path').getBoundingClientRect();
            const range = document.createRange();
            range.setStartAfter(svg);
            range.setEndAfter(el.lastChild);
            const text = [...range.getClientRects()].at(-1);
            return { w: mark.width, h: mark.height, mid: mark.top + mark.height / 2, textMid: text.top + text.height / 2, textH: text.height };
          });
          assert.ok(m.w >= 8, `${sizeName(size)}: the mark is ${m.w.toFixed(1)} px wide`);
          assert.ok(m.h >= 6, `${sizeName(size)}: the mark is ${m.h.toFixed(1)} px tall`);
          assert.ok(Math.abs(m.mid - m.textMid) <= 1.5, `${sizeName(size)}: the mark's middle ${m.mid.toFixed(1)} against the text's ${m.textMid.toFixed(1)}`);
        });
      }
    });

    test('dialog cards start with their heading, without a blank line above it', async () => {
      for (const size of SIZES) {
        await withPage(scenarios.busy(), { width: size[0], height: size[1] }, async ({ page }) => {
          await nav(page, 'Clipboard');
          await page.getByRole('button', { name: 'Show content' }).nth(1).click();
          const dialog = page.getByRole('dialog');
          await dialog.getByText('A newer text is available').waitFor();
          assert.deepEqual(await cardHeadGaps(dialog), [{ text: 'A newer text is available', gap: 0 }], sizeName(size));
        });
        await withPage(scenarios.fresh(), { width: size[0], height: size[1] }, async ({ page, fake }) => {
          fake.answers.device_reset_preview = async () => ({
            ok: true,
            value: { refusal: null, canKeepIdentity: true, deviceName: 'Workstation', fingerprint: 'fedcba9876543210fedcba9876543210', store: 'file', keyCheck: 'verifies', keyFileNextToOsStore: false, keyFileFingerprint: null, peers: [], unfinishedTransfers: 0, onlyDefaultIncomingSearched: false },
          });
          await nav(page, 'Settings');
          await page.getByTestId('settings-reset').getByRole('button', { name: 'Reset this device' }).click();
          const dialog = page.getByRole('dialog');
          await dialog.getByTestId('reset-card').waitFor();
          assert.deepEqual(await cardHeadGaps(dialog), [{ text: 'This device', gap: 0 }], sizeName(size));
        });
      }
    });

    test('the transfers page has one scroll bar, and a short list card ends with its rows', async () => {
      for (const size of SIZES) {
        await withPage(scenarios.busy(), { width: size[0], height: size[1] }, async ({ page }) => {
          await nav(page, 'Transfers');
          await page.locator('.transfer-row').first().waitFor();
          assert.deepEqual(await scrollers(page), ['page'], sizeName(size));
          await shotOf(page, `transfers-${size[0]}x${size[1]}`);
        });
        await withPage(scenarios.busy({ historyRows: 2 }), { width: size[0], height: size[1] }, async ({ page }) => {
          await nav(page, 'Transfers');
          await page.locator('.transfer-row').nth(7).waitFor();
          const { card, rows } = await page.locator('.list-card').evaluate((c) => {
            const cs = getComputedStyle(c);
            const inner = c.getBoundingClientRect().height - parseFloat(cs.paddingTop) - parseFloat(cs.paddingBottom) - parseFloat(cs.borderTopWidth) - parseFloat(cs.borderBottomWidth);
            return { card: Math.round(inner), rows: c.querySelectorAll('.transfer-row').length };
          });
          assert.equal(rows, 8);
          assert.equal(card, rows * 60, `${sizeName(size)}: the card holds its rows and nothing below them`);
          await shotOf(page, `transfers-short-${size[0]}x${size[1]}`);
        });
      }
    });

    test('the countdown and the busy notice do not move the page', async () => {
      for (const size of SIZES) {
        await withPage(scenarios.busy(), { width: size[0], height: size[1] }, async ({ page, fake }) => {
          await page.locator('.device-row').first().waitFor();
          const top = () => page.locator('main.page h1').evaluate((h) => h.getBoundingClientRect().top);
          const before = await top();
          await fake.emit('send-pending', { id: 41, peerId: PEERS.laptop, seconds: 5, files: 1, firstName: 'notes.txt' });
          const banner = page.locator('.send-pending');
          await banner.waitFor();
          assert.equal(await top(), before, `${sizeName(size)}: the heading stays put under the countdown`);
          const b = await banner.boundingBox();
          const nav = await page.locator('nav').boundingBox();
          assert.ok(b.x >= nav.x + nav.width && b.x + b.width <= size[0] && b.y >= 0 && b.y + b.height <= size[1], `${sizeName(size)}: the countdown lies in the page area: ${JSON.stringify(b)}`);
          await shotOf(page, `countdown-${size[0]}x${size[1]}`);
          await banner.getByRole('button', { name: 'Cancel' }).click();
          await banner.waitFor({ state: 'detached' });
          await fake.emit('send-busy', null);
          await page.getByText('A file dialog, a countdown or the choice').waitFor();
          assert.equal(await top(), before, `${sizeName(size)}: the heading stays put under the busy notice`);
        });
      }
    });
  });
}
