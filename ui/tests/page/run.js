// The page tests: the built page in Debian's Chromium against the fake shell.
//   node tests/page/run.js <dist dir> <screenshot dir>
// With QUILLMAR_PAGE_SHARD="k/n" it runs the k-th of n shares of the tests (see harness.js).
import { after, before, describe } from 'node:test';
import assert from 'node:assert/strict';
import { serve, launch, Session, test } from './harness.js';
import { scenarios, snapshot, PEERS, NOW } from './scenarios.js';
import { pairingTests } from './pairing_tests.js';
import { layoutTests } from './layout_tests.js';
import { fitTests } from './fit_tests.js';
import { awayTests } from './away_tests.js';

const [dist = 'dist', shots = 'ui-screenshots'] = process.argv.slice(2);
let browser;
let server;
let session;

before(async () => {
  server = await serve(dist);
  browser = await launch();
  session = new Session(browser, server, shots);
});
after(async () => {
  await browser?.close();
  await server?.close();
});

async function withPage(scenario, opts, fn) {
  const s = await session.open(scenario, opts);
  try {
    await s.load();
    await fn(s);
    s.check();
  } finally {
    await s.close();
  }
}

const text = (page, sel) => page.locator(sel).first().innerText();
const nav = (page, name) => page.getByRole('navigation').getByRole('button', { name, exact: false }).click();

describe('build', () => {
  test('one page, one script, one style sheet; no inline code; under 300 KiB gzip together', async () => {
    const { readdir, readFile } = await import('node:fs/promises');
    const { gzipSync } = await import('node:zlib');
    const files = (await readdir(dist, { recursive: true, withFileTypes: true })).filter((e) => e.isFile()).map((e) => e.name).sort();
    assert.equal(files.length, 3);
    assert.ok(files.includes('index.html'));
    const js = files.find((f) => /^index-[\w-]+\.js$/.test(f));
    const css = files.find((f) => /^index-[\w-]+\.css$/.test(f));
    assert.ok(js && css, files.join(' '));
    const html = await readFile(`${dist}/index.html`, 'utf8');
    assert.match(html, /<html lang="en">/);
    assert.match(html, /<meta charset="UTF-8" \/>/);
    assert.match(html, /<meta name="viewport" content="width=device-width, initial-scale=1" \/>/);
    assert.match(html, /<title>quillmar<\/title>/);
    assert.match(html, /<body>\s*<div id="app"><\/div>\s*<\/body>/);
    assert.doesNotMatch(html, /<script(?![^>]*src=)|<style|style=/);
    const body = await readFile(`${dist}/assets/${js}`);
    const sheet = await readFile(`${dist}/assets/${css}`);
    assert.doesNotMatch(sheet.toString(), /url\(|@font-face|data:/);
    assert.doesNotMatch(body.toString(), /import\(/);
    const gz = gzipSync(body).length + gzipSync(sheet).length;
    assert.ok(gz < 300 * 1024, `${gz} bytes gzip`);
  });
});

describe('outside the shell', () => {
  test('every command fails cleanly', async () => {
    await withPage(null, {}, async ({ page }) => {
      await page.getByText('The engine is not connected in this build.').waitFor();
      assert.match(await text(page, '[data-testid=engine-line]'), /Not running\s+The engine is not available/);
    });
  });
});

describe('shell', () => {
  test('the revision rule: equal replaces, smaller is ignored', async () => {
    await withPage(scenarios.fresh(), {}, async ({ page, fake }) => {
      await page.locator('.me-name', { hasText: 'Workstation' }).waitFor();
      await fake.emit('engine-state', snapshot({ revision: 1, own: { name: 'Renamed', fingerprint: null, listen: null } }));
      await page.locator('.me-name', { hasText: 'Renamed' }).waitFor();
      await fake.emit('engine-state', snapshot({ revision: 0, own: { name: 'Older', fingerprint: null, listen: null } }));
      await page.waitForTimeout(50);
      assert.equal(await text(page, '.me-name'), 'Renamed');
    });
  });

  test('a late engine_snapshot answer is ignored', async () => {
    const sc = scenarios.fresh();
    let release;
    const s = await session.open(sc);
    try {
      s.fake.answers.engine_snapshot = () => new Promise((r) => (release = () => r({ ok: true, value: snapshot({ revision: 2, own: { name: 'Late', fingerprint: null, listen: null } }) })));
      await s.load();
      await s.page.waitForFunction(() => window.__quillmar?.listenerCount() > 0);
      await s.fake.emit('engine-state', snapshot({ revision: 3, own: { name: 'Newer', fingerprint: null, listen: null } }));
      await s.page.locator('.me-name', { hasText: 'Newer' }).waitFor();
      release();
      await s.page.waitForTimeout(50);
      assert.equal(await text(s.page, '.me-name'), 'Newer');
      s.check();
    } finally {
      await s.close();
    }
  });

  test('malformed payloads of every event are dropped and the page keeps working', async () => {
    await withPage(scenarios.busy(), {}, async ({ page, fake }) => {
      await page.locator('.device-row').first().waitFor();
      const names = ['engine-state', 'engine-transfer', 'engine-transfer-progress', 'engine-transfers-reset', 'engine-pairing-done',
        'engine-clipboard-activity', 'engine-clipboard-reset', 'transfer-drop', 'tray-attention', 'update-notice-state'];
      for (const n of names) for (const bad of [null, 42, 'x', [], { transfer: { state: 3 } }, { revision: 'x' }]) await fake.emit(n, bad);
      await fake.emit('engine-state', { ...scenarios.busy().snap, revision: 8, own: { name: 'Still fine', fingerprint: null, listen: null } });
      await page.locator('.me-name', { hasText: 'Still fine' }).waitFor();
    });
  });

  test('badge, banners and the engine line', async () => {
    const sc = scenarios.busy();
    sc.snap = { ...sc.snap, mode: 'attached', connection: 'reconnecting', reconnectAttempt: 3, conditions: ['storageFailure'] };
    sc.tray = 'unavailable';
    await withPage(sc, {}, async ({ page, fake }) => {
      await page.getByLabel('2 waiting for you').waitFor();
      const banners = await page.locator('.banners .banner').allInnerTexts();
      assert.equal(banners.length, 3);
      assert.match(banners[0], /^Lost the connection to the background service\. Reconnecting… \(attempt 3\)/);
      assert.match(banners[1], /^quillmar has no tray icon on this system\. Closing this window quits quillmar\. The background service keeps running\./);
      assert.match(banners[2], /^quillmar could not write its data\. Changes may be lost until it can\./);
      assert.equal(await page.locator('.banners .banner').nth(2).getAttribute('role'), 'alert');
      assert.match(await text(page, '[data-testid=engine-line]'), /Not connected\s+Waiting for the background service/);
      await page.getByRole('button', { name: 'Retry now' }).click();
      assert.equal(fake.callsOf('engine_retry').length, 1);
      assert.equal(await page.getByRole('button', { name: 'Pair device' }).isDisabled(), true);
    });
  });
});

describe('start and recovery', () => {
  const cases = [
    [{ kind: 'ipcVersion', code: 'E_PROTOCOL_VIOLATION', detail: null, recovery: null, resetCandidate: false }, 'Update the app or the background service', null],
    [{ kind: 'stateLocked', code: 'E_STORAGE_FAILURE', detail: null, recovery: null, resetCandidate: false }, 'Another quillmar process is using this device’s data', 'Try again'],
    [{ kind: 'storageFailure', code: 'E_STORAGE_FAILURE', detail: null, recovery: 'newerState', resetCandidate: true }, 'Update quillmar', null],
    [{ kind: 'configInvalid', code: 'E_STORAGE_FAILURE', detail: 'config.toml: line 3\u202E', recovery: 'configInvalid', resetCandidate: false }, 'The quillmar settings file is not valid', 'Try again'],
  ];
  for (const [failure, title, button] of cases) {
    test(`${failure.kind} / ${failure.recovery}`, async () => {
      await withPage(scenarios.failed(failure), {}, async ({ page, fake }) => {
        const h = page.getByRole('heading', { level: 1 });
        assert.equal(await h.innerText(), title);
        assert.equal(await page.evaluate(() => document.activeElement?.tagName), 'H1');
        assert.match(await page.locator('.start-text').innerText(), new RegExp(`Error code: ${failure.code}`));
        if (failure.detail) assert.match(await page.locator('.start-text').innerText(), /line 3‹U\+202E›/);
        const buttons = await page.locator('.start-screen button').allInnerTexts();
        assert.deepEqual(buttons, button ? [button] : []);
        if (button) {
          await page.getByRole('button', { name: button }).click();
          assert.equal(fake.callsOf('engine_retry').length, 1);
        }
      });
    });
  }
});

describe('reset', () => {
  const candidate = { kind: 'storageFailure', code: 'E_STORAGE_FAILURE', detail: null, recovery: 'stateDamaged', resetCandidate: true };
  const preview = (extra = {}) => ({
    form: 'full', store: 'os', deviceName: 'Workstation', fingerprint: 'fedcba9876543210fedcba9876543210', canKeepIdentity: true,
    db: 'damaged', keyCheck: 'verifies', keyFileNextToOsStore: false, keyFileFingerprint: null,
    peers: [{ name: 'Pixel', status: 'trusted' }, { name: 'Old tablet', status: 'revoked' }], unfinishedTransfers: 1,
    onlyDefaultIncomingSearched: true, refusal: null, ...extra,
  });

  test('the recovery screen offers both resets; the dialog runs to the report banner', async () => {
    const sc = scenarios.failed(candidate);
    await withPage(sc, {}, async ({ page, fake }) => {
      fake.answers.device_reset_preview = async () => ({ ok: true, value: preview() });
      await fake.emit('engine-state', { ...sc.snap, revision: 2 });
      await page.getByRole('button', { name: 'Reset this device' }).waitFor();
      assert.deepEqual(await page.locator('.start-screen .actions button').allInnerTexts(), ['Try again', 'Keep this device’s identity and start over', 'Reset this device']);
      let release;
      fake.answers.device_reset = () => new Promise((r) => (release = r));
      await page.getByRole('button', { name: 'Reset this device' }).click();
      const dialog = page.getByRole('dialog');
      await dialog.getByTestId('reset-card').waitFor();
      assert.match(await dialog.innerText(), /Old tablet · Revoked[\s\S]*1 unfinished transfer will be removed\./);
      await page.waitForFunction(() => document.activeElement?.textContent?.trim() === 'Cancel');
      await dialog.getByRole('button', { name: 'Reset this device' }).click();
      await dialog.getByText('Resetting…').waitFor();
      await page.keyboard.press('Escape');
      assert.equal(await dialog.isVisible(), true);
      assert.equal(await page.locator('.start-screen').getAttribute('inert'), '');
      release({ ok: true, value: { form: 'full', nothingToRemove: false, partFilesLeft: ['/home/ada/Downloads/x.part'], onlyDefaultIncomingSearched: true, keptFingerprint: null } });
      await dialog.waitFor({ state: 'detached' });
      await fake.emit('engine-state', snapshot({ revision: 3 }));
      await page.getByText('This device was reset.').waitFor();
      assert.match(await page.locator('.banner').first().innerText(), /It has a new identity[\s\S]*x\.part/);
      assert.deepEqual(fake.callsOf('device_reset'), [{ keepIdentity: false }]);
    });
  });

  test('a failed reset says whether anything changed; refused and unavailable offer Close', async () => {
    const sc = scenarios.failed(candidate);
    await withPage(sc, {}, async ({ page, fake }) => {
      fake.answers.device_reset_preview = async () => ({ ok: true, value: preview() });
      await fake.emit('engine-state', { ...sc.snap, revision: 2 });
      await page.getByRole('button', { name: 'Keep this device’s identity and start over' }).click();
      const dialog = page.getByRole('dialog');
      fake.answers.device_reset = async () => ({ ok: false, error: { error: 'failed', code: 'E_STORAGE_FAILURE', message: 'disk\u202Efull', unchanged: true } });
      await dialog.getByRole('button', { name: 'Keep identity and start over' }).click();
      await dialog.getByText('The reset did not finish. Nothing was changed.').waitFor();
      assert.match(await dialog.innerText(), /disk‹U\+202E›full[\s\S]*Error code: E_STORAGE_FAILURE/);
      fake.answers.device_reset_preview = async () => ({ ok: true, value: preview({ refusal: 'osEntriesWithoutState' }) });
      await dialog.getByRole('button', { name: 'Try again' }).click();
      await dialog.getByText('Starting over is not possible right now.').waitFor();
      assert.deepEqual(await dialog.locator('.sheet-actions button').allInnerTexts(), ['Close']);
      assert.match(await dialog.innerText(), /quillmar reset --keystore file/);
      assert.deepEqual(fake.callsOf('device_reset_preview').map((a) => a.keepIdentity).slice(-2), [true, true]);
    });
  });

  test('no preview without a reset candidate; the latest preview wins', async () => {
    await withPage(scenarios.failed({ ...candidate, resetCandidate: false }), {}, async ({ page, fake }) => {
      await page.waitForTimeout(50);
      assert.equal(fake.callsOf('device_reset_preview').length, 0);
      assert.deepEqual(await page.locator('.start-screen button').allInnerTexts(), ['Try again']);
    });
    const sc = scenarios.failed(candidate);
    await withPage(sc, {}, async ({ page, fake }) => {
      const pending = [];
      fake.answers.device_reset_preview = () => new Promise((r) => pending.push(r));
      await fake.emit('engine-state', { ...sc.snap, revision: 2 });
      await fake.emit('engine-state', { ...sc.snap, revision: 3 });
      await page.getByText('Checking what starting over would do…').waitFor();
      const last = pending.pop();
      last({ ok: true, value: preview({ canKeepIdentity: false }) });
      for (const r of pending) r({ ok: false, error: { error: 'notApplicable' } });
      await page.getByRole('button', { name: 'Reset this device' }).waitFor();
      await page.waitForTimeout(50);
      assert.equal(await page.getByText('quillmar could not check whether starting over is possible, so it is not offered.').count(), 0);
      assert.equal(await page.getByRole('button', { name: 'Keep this device’s identity and start over' }).count(), 0);
    });
  });
});

describe('devices', () => {
  test('summary, rows and pills', async () => {
    await withPage(scenarios.busy(), {}, async ({ page }) => {
      assert.equal(await text(page, '.summary'), '2 of 5 devices online · Relay connected');
      const rows = await page.locator('.device-row').allInnerTexts();
      assert.equal(rows.length, 5);
      assert.match(rows[0], /Ada’s laptop\s+Linux · Online · Direct connection\s+Clipboard on/);
      assert.match(rows[1], /Pixel\s+Android · Online · Via relay\s+Files: automatic\s+Clipboard: send only/);
      assert.match(rows[2], /Studio desktop\s+Windows · Offline · Last seen yesterday, 15:30/);
      assert.match(rows[3], /Old tablet\s+iOS · Offline · Needs to be paired again\s+Not trusted/);
      assert.match(rows[4], /Living room TV\s+Android TV · Connecting…\s+Files: rejected\s+Clipboard: receive only/);
      assert.match(await text(page, '.attention'), /Old tablet needs to be paired again/);
    });
  });

  test('policy patches carry only the changed keys; a failure reverts the selection', async () => {
    await withPage(scenarios.busy(), {}, async ({ page, fake }) => {
      await page.locator('.device-row', { hasText: 'Ada’s laptop' }).click();
      const largest = page.locator('select[data-key=maxFileSize]');
      await largest.selectOption({ label: '1 TiB' });
      await largest.selectOption({ label: 'No limit' });
      assert.deepEqual(fake.callsOf('peer_set_policy'), [
        { peerId: PEERS.laptop, policy: { maxFileSize: { bytes: 1099511627776 } } },
        { peerId: PEERS.laptop, policy: { maxFileSize: 'unlimited' } },
      ]);
      await page.getByRole('button', { name: 'Ask me' }).click(); // the current value: nothing sent
      assert.equal(fake.callsOf('peer_set_policy').length, 2);
      fake.answers.peer_set_policy = async () => ({ ok: false, error: { error: 'refused', code: 'E_POLICY_DENIED' } });
      await page.locator('select[data-key=maxIncompleteBytes]').selectOption({ label: '5 GiB' });
      await page.getByText('The engine did not allow this. (E_POLICY_DENIED)').waitFor();
      assert.equal(await page.locator('select[data-key=maxIncompleteBytes]').inputValue(), '21474836480');
    });
  });

  test('an alias with a hidden character shows empty; clearing sends ""', async () => {
    const sc = scenarios.busy();
    sc.snap.peers[0] = { ...sc.snap.peers[0], alias: 'Lap\u200Btop', name: 'Lap\u200Btop' };
    await withPage(sc, {}, async ({ page, fake }) => {
      await page.locator('.device-row').first().click();
      const field = page.getByLabel('Your alias');
      assert.equal(await field.inputValue(), '');
      await field.fill('Work laptop');
      await field.press('Enter');
      const renamed = { ...sc.snap.peers[0], alias: 'Work laptop', name: 'Work laptop' };
      await fake.emit('engine-state', { ...sc.snap, revision: 8, peers: [renamed, ...sc.snap.peers.slice(1)] });
      await page.getByRole('heading', { name: 'Work laptop', exact: true }).waitFor();
      assert.equal(await field.inputValue(), 'Work laptop');
      await field.fill('');
      await field.press('Enter');
      assert.deepEqual(fake.callsOf('peer_rename').map((a) => a.alias), ['Work laptop', '']);
    });
  });

  test('the revoke dialog: focus, cycling, Escape and the way back', async () => {
    await withPage(scenarios.busy(), {}, async ({ page, fake }) => {
      await page.locator('.device-row').first().click();
      const opener = page.getByRole('button', { name: 'Revoke…' });
      await opener.focus();
      await page.keyboard.press('Enter');
      const dialog = page.getByRole('dialog');
      await dialog.waitFor();
      const focused = () => page.evaluate(() => document.activeElement?.textContent?.trim());
      assert.equal(await focused(), 'Cancel');
      // The layout beneath is inert while the dialog is open.
      assert.equal(await page.evaluate(() => { const b = document.querySelector('.nav-item'); b.focus(); return document.activeElement === b; }), false);
      await session.shotOf(page, 'revoke-dialog');
      await page.keyboard.press('Tab');
      assert.equal(await focused(), 'Revoke Ada’s laptop');
      await page.keyboard.press('Tab');
      assert.equal(await focused(), '×');
      await page.keyboard.press('Shift+Tab');
      assert.equal(await focused(), 'Revoke Ada’s laptop');
      await page.keyboard.press('Escape');
      await dialog.waitFor({ state: 'detached' });
      assert.equal(await focused(), 'Revoke…');
      await opener.click();
      await page.getByRole('button', { name: 'Revoke Ada’s laptop' }).click();
      await page.locator('.device-row').first().waitFor();
      assert.deepEqual(fake.callsOf('peer_revoke'), [{ peerId: PEERS.laptop }]);
    });
  });
});

pairingTests(withPage, (page, name) => session.shotOf(page, name));
layoutTests(withPage, (page, name) => session.shotOf(page, name));
fitTests(withPage, (page, name) => session.shotOf(page, name));
awayTests(withPage);

describe('transfers', () => {
  test('statuses and actions of each state', async () => {
    await withPage(scenarios.busy(), {}, async ({ page, fake }) => {
      await nav(page, 'Transfers');
      await page.locator('.transfer-row').first().waitFor();
      const rows = await page.locator('.transfer-row').allInnerTexts();
      assert.match(rows[0], /holiday\.mov[\s\S]*Waiting for your answer[\s\S]*Reject[\s\S]*Accept…/);
      assert.ok(rows.some((r) => /report-3\.pdf[\s\S]*Paused: not enough free space · resumes by itself/.test(r)));
      assert.ok(rows.some((r) => /Failed[\s\S]*The file arrived damaged/.test(r)));
      await fake.emit('engine-transfer-progress', { incoming: true, peerId: PEERS.laptop, transferId: (1).toString(16).padStart(32, '0'), durable: 25 * 1048576, rate: 1048576, transferred: 0 });
      await page.getByText('25 MiB of 50 MiB · 1.0 MiB/s · about 25 s left').waitFor();
      await page.getByRole('button', { name: 'Resume report-3.pdf' }).click();
      assert.deepEqual(fake.callsOf('transfer_resume'), [{ peerId: PEERS.laptop, transferId: (3).toString(16).padStart(32, '0'), direction: 'incoming' }]);
    });
  });

  test('the offer dialog: default destination, Change…, accept with the chosen folder id', async () => {
    await withPage(scenarios.busy(), {}, async ({ page, fake }) => {
      await nav(page, 'Transfers');
      const opener = page.getByRole('button', { name: 'Accept…' }).first();
      await opener.click();
      const dialog = page.getByRole('dialog');
      await dialog.getByText('Ada’s laptop wants to send you a file').waitFor();
      await dialog.getByText('/home/ada/Downloads/quillmar').waitFor();
      assert.match(await dialog.innerText(), /Offered at 14:30 · Direct connection/);
      await dialog.getByRole('button', { name: 'Change…' }).click();
      await dialog.getByText('/media/ada/Big disk').waitFor();
      await dialog.getByRole('button', { name: 'Accept', exact: true }).click();
      await dialog.waitFor({ state: 'detached' });
      assert.deepEqual(fake.callsOf('transfer_accept'), [{ peerId: PEERS.laptop, transferId: (5).toString(16).padStart(32, '0'), destination: 'f'.repeat(32) }]);
      // The tray's attention opens it for a waiting offer only.
      await fake.emit('tray-attention', `offer:${(6).toString(16).padStart(32, '0')}`);
      await dialog.getByText('Pixel wants to send you a file').waitFor();
      await page.keyboard.press('Escape');
      await dialog.waitFor({ state: 'detached' });
      await fake.emit('tray-attention', `offer:${(1).toString(16).padStart(32, '0')}`);
      await page.waitForTimeout(50);
      assert.equal(await dialog.count(), 0);
    });
  });

  test('a pending send counts down to " in 0 s" on the page clock; Escape cancels it', async () => {
    await withPage(scenarios.busy(), { installClock: true }, async ({ page, fake }) => {
      await page.locator('.device-row').first().waitFor();
      // Time moves only when the test moves it: "in 5 s" must not become "in 4 s" by itself.
      await page.clock.pauseAt(NOW + 10_000);
      await fake.emit('send-pending', { id: 41, peerId: PEERS.laptop, seconds: 5, files: 1, firstName: 'notes\u202E.txt' });
      const overlay = page.locator('.send-pending');
      assert.match(await overlay.innerText(), /Sending notes‹U\+202E›\.txt to Ada’s laptop in 5 s/);
      await page.clock.runFor(2100);
      assert.match(await overlay.innerText(), / in 3 s/);
      await page.clock.runFor(10_000);
      assert.match(await overlay.innerText(), / in 0 s/);
      await page.keyboard.press('Escape');
      await overlay.waitFor({ state: 'detached' });
      assert.deepEqual(fake.callsOf('send_cancel'), [{ id: 41 }]);
      await fake.emit('send-busy', null);
      await page.getByText(/Nothing was sent; try again when it is finished\./).waitFor();
    });
  });

  test('targets, "Choose files…" and the notice of the send', async () => {
    await withPage(scenarios.busy(), {}, async ({ page, fake }) => {
      await nav(page, 'Transfers');
      const targets = page.locator('.seg-button');
      assert.deepEqual(await targets.allInnerTexts(), ['Ada’s laptop', 'Pixel', 'Studio desktop · offline', 'Living room TV · offline']);
      assert.equal(await page.getByText('Drop files here to send').count(), 1);
      await targets.nth(0).click();
      await targets.nth(1).click();
      await page.getByRole('button', { name: 'Choose files…' }).click();
      await page.getByText('Choose at least one device to send to.').waitFor();
      assert.equal(fake.callsOf('transfer_choose_files').length, 0);
      await targets.nth(2).click();
      fake.answers.transfer_choose_files = async () => ({ ok: true, value: { failedTotal: 3, folders: 1, failed: [{ fileName: 'a.txt', peerId: PEERS.desktop, error: { error: 'refused', code: 'E_PEER_NOT_TRUSTED' } }] } });
      await page.getByRole('button', { name: 'Choose files…' }).click();
      await page.getByText('1 folder was skipped. Folders are not supported yet.').waitFor();
      await page.getByText('a.txt → Studio desktop: This device is not trusted. (E_PEER_NOT_TRUSTED)').waitFor();
      await page.getByText('2 more could not be sent.').waitFor();
      assert.deepEqual(fake.callsOf('transfer_choose_files'), [{ peerIds: [PEERS.desktop] }]);
    });
  });

  test('"Send to…": order, pills, a pick; a failed send switches to the transfers page with its notice', async () => {
    await withPage(scenarios.busy(), {}, async ({ page, fake }) => {
      await page.locator('.device-row').first().waitFor();
      await fake.emit('default-target-changed', { defaultPeer: PEERS.desktop, lastUsed: PEERS.phone });
      await fake.emit('send-choose', { id: 9, files: 1, firstName: 'plan\u202E.pdf' });
      const dialog = page.getByRole('dialog');
      await dialog.getByRole('heading', { name: 'Send to…' }).waitFor();
      assert.match(await dialog.innerText(), /Choose the device that gets plan‹U\+202E›\.pdf\./);
      const targets = dialog.locator('.chooser-target');
      assert.deepEqual(await targets.allInnerTexts(), ['Studio desktop\nDefault target\nOffline', 'Pixel', 'Ada’s laptop', 'Living room TV\nOffline']);
      assert.equal(await targets.nth(0).isDisabled(), true);
      fake.answers.send_choose_pick = async () => ({ ok: false, error: { error: 'invalid' } });
      await targets.nth(1).click();
      await dialog.getByText('The action was refused. (E_IPC_INVALID_PARAMS)').waitFor();
      fake.answers.send_choose_pick = async () => ({ ok: true, value: { sent: 0, folders: 0, failed: [{ fileName: 'plan.pdf', peerId: PEERS.phone, error: { error: 'local' } }], failedTotal: 1 } });
      await targets.nth(1).click();
      await dialog.waitFor({ state: 'detached' });
      await page.getByText('plan.pdf → Pixel: That did not work on this computer.').waitFor();
      assert.equal(await page.getByRole('heading', { name: 'Transfers', level: 1 }).count(), 1);
      assert.deepEqual(fake.callsOf('send_choose_pick'), [{ id: 9, peerId: PEERS.phone }, { id: 9, peerId: PEERS.phone }]);

      await fake.emit('send-choose', { id: 10, files: 3, firstName: 'a' });
      await dialog.getByText('Choose the device that gets 3 files.').waitFor();
      await page.keyboard.press('Escape');
      await dialog.waitFor({ state: 'detached' });
      assert.deepEqual(fake.callsOf('send_choose_discard'), [{ id: 10 }]);
      await fake.emit('send-done', { sent: 2, folders: 0, failed: [], failedTotal: 0 });
      assert.equal(await page.getByText('plan.pdf → Pixel', { exact: false }).count(), 0);
    });
  });

  test('a drop starts only on the transfers page; the default target is set from the header and the device page', async () => {
    await withPage(scenarios.busy(), {}, async ({ page, fake }) => {
      await page.locator('.device-row').first().waitFor();
      await fake.emit('transfer-drop', { dropId: 5, files: 1, folders: 0 });
      await nav(page, 'Transfers');
      await page.getByRole('heading', { name: 'Transfers', level: 1 }).waitFor();
      await fake.emit('transfer-drop', { dropId: 6, files: 2, folders: 1 });
      assert.deepEqual(fake.callsOf('send_dropped_start'), [{ dropId: 6, folders: 1 }]);

      const selector = page.getByLabel('Default target for dropped files');
      assert.deepEqual(await selector.locator('option').allInnerTexts(), ['Default: none', 'Default: Ada’s laptop', 'Default: Pixel', 'Default: Studio desktop', 'Default: Living room TV']);
      fake.answers.default_target_set = async (a) => {
        await fake.emit('default-target-changed', { defaultPeer: a.peerId, lastUsed: null });
        return { ok: true, value: null };
      };
      await selector.selectOption({ label: 'Default: Pixel' });
      await page.getByText('Drop to send to Pixel').waitFor();
      await nav(page, 'Devices');
      await page.locator('.device-row', { hasText: 'Pixel' }).getByText('Default target').waitFor();
      await page.locator('.device-row', { hasText: 'Pixel' }).click();
      await page.getByText('Send file… in the tray goes to this device after a short countdown.', { exact: false }).waitFor();
      fake.answers.default_target_set = async () => ({ ok: false, error: { error: 'notPaired' } });
      await page.getByRole('button', { name: 'Remove as default target' }).click();
      await page.getByText('The default target could not be saved.').waitFor();
      assert.deepEqual(fake.callsOf('default_target_set'), [{ peerId: PEERS.phone }, { peerId: null }]);
    });
  });

  test('200 devices: the transfers page\'s device lists fill a chunk a frame; the default target stays selected', async () => {
    const sc = scenarios.busy();
    const base = sc.snap.peers[0];
    const many = Array.from({ length: 200 }, (_, i) => ({ ...base, peerId: `q${String(i).padStart(31, 'b')}`, name: `Device ${i + 1}` }));
    sc.snap = { ...sc.snap, peers: many };
    await withPage(sc, {}, async ({ page, fake }) => {
      await nav(page, 'Transfers');
      await fake.emit('default-target-changed', { defaultPeer: many[189].peerId, lastUsed: null });
      const selector = page.getByLabel('Default target for dropped files');
      await page.waitForFunction(() => document.querySelectorAll('.seg-button').length === 200);
      assert.equal(await selector.locator('option').count(), 201);
      assert.equal(await page.locator('.inline-field select option').count(), 201);
      assert.equal(await selector.inputValue(), many[189].peerId);
      await page.getByText('Drop to send to Device 190').waitFor();
    });
  });

  test('10,000 history rows keep the DOM at the visible rows plus twelve', async () => {
    await withPage(scenarios.busy({ historyRows: 10_000 }), {}, async ({ page }) => {
      await nav(page, 'Transfers');
      await page.locator('.transfer-row').first().waitFor();
      // The list scrolls with the page.
      const area = page.locator('main.page');
      for (let i = 0; i < 30; i += 1) await area.evaluate((el) => el.scrollBy(0, 2000));
      await page.waitForTimeout(100);
      const { rows, visible } = await area.evaluate((el) => ({ rows: el.querySelectorAll('.transfer-row').length, visible: Math.ceil(el.clientHeight / 60) }));
      assert.ok(rows <= visible + 13, `${rows} rows for ${visible} visible`);
    });
  });
});

describe('clipboard', () => {
  test('activity by seq, each kind, and the text dialog', async () => {
    await withPage(scenarios.busy(), {}, async ({ page, fake }) => {
      await nav(page, 'Clipboard');
      const rows = await page.locator('[data-testid=clipboard-activity] li').allInnerTexts();
      assert.equal(rows.length, 5);
      assert.match(rows[0], /Not sent\s+15:29 · 5 KiB is above the limit of the receiving device\s+Too large/);
      assert.match(rows[1], /Received from Pixel\s+15:29 · 21 KiB/);
      assert.match(rows[2], /Not sent\s+15:25 · 293 KiB is above your 256 KiB limit/);
      assert.match(rows[3], /Sent to 2 devices\s+15:20 · 1 byte/);
      await fake.emit('engine-clipboard-activity', { seq: 4, kind: 'sent', peers: [], at: 0, len: 1 });
      assert.equal(await page.locator('[data-testid=clipboard-activity] li').count(), 5);
      assert.match(await page.locator('.card', { hasText: 'Watching your clipboard' }).innerText(), /Event-driven[\s\S]*clipboard managers that honour the hint skip it/);

      const opener = page.getByRole('button', { name: 'Show content' }).first();
      await opener.click();
      const dialog = page.getByRole('dialog');
      await dialog.getByText('Clipboard text from Pixel').waitFor();
      const view = page.locator('[data-testid=clip-text] li');
      assert.equal(await view.count(), 2000);
      assert.match(await view.first().innerText(), /zero\s*U\+200B\s*width→and\s*U\+200F\s*mark¶/);
      await dialog.getByText(/The rest of the text \(\d+(\.\d)? KiB\) is not shown here\./).waitFor();
      await page.keyboard.press('Escape');
      await dialog.waitFor({ state: 'detached' });
      assert.equal(await page.evaluate(() => document.activeElement?.textContent?.trim()), 'Show content');
      await opener.click();
      await dialog.waitFor();
      await fake.emit('engine-clipboard-reset', null);
      await dialog.waitFor({ state: 'detached' });
      await page.getByText('Nothing yet').waitFor();
    });
  });

  test('switches send one-key patches', async () => {
    await withPage(scenarios.busy(), {}, async ({ page, fake }) => {
      await nav(page, 'Clipboard');
      await page.getByRole('switch', { name: 'Sync clipboard text' }).click();
      await page.getByRole('switch', { name: 'Send to Pixel' }).click();
      assert.deepEqual(fake.callsOf('settings_set'), [{ patch: { clipboardSync: false } }]);
      assert.deepEqual(fake.callsOf('peer_set_policy'), [{ peerId: PEERS.phone, policy: { clipSend: false } }]);
    });
  });
});

describe('relays', () => {
  test('the address rule refuses before sending and keeps the token; the token is emptied after every add', async () => {
    const sc = scenarios.busy();
    sc.snap = { ...sc.snap, relays: sc.snap.relays.map((r) => (r.url === 'wss://relay.quillmar.app' ? { ...r, provision: null } : r)) };
    await withPage(sc, {}, async ({ page, fake, problems }) => {
      await nav(page, 'Relays');
      await page.getByLabel('Another relay').check();
      const address = page.getByLabel('Address');
      const token = page.getByLabel('Access token');
      assert.equal(await token.getAttribute('type'), 'password');
      assert.equal(await token.getAttribute('autocomplete'), 'off');
      assert.equal(await token.getAttribute('spellcheck'), 'false');
      for (const bad of ['wss://', 'wss://a b', 'https://relay.example.org', `wss://${'a'.repeat(250)}`]) {
        await address.fill(bad);
        await token.fill('secret-token-AAAA');
        await page.getByRole('button', { name: 'Add relay' }).click();
        assert.equal(await token.inputValue(), 'secret-token-AAAA');
      }
      assert.equal(fake.callsOf('relay_add').length, 0);
      await address.fill('  wss://relay.example.org/x  ');
      await token.fill('secret-token-BBBB');
      fake.answers.relay_add = async () => ({ ok: false, error: { error: 'refused', code: 'E_IPC_INVALID_PARAMS' } });
      await page.getByRole('button', { name: 'Add relay' }).click();
      await page.getByText('The relay was not added: the address or the token was not accepted. (E_IPC_INVALID_PARAMS)').waitFor();
      assert.equal(await token.inputValue(), '');
      assert.deepEqual(fake.callsOf('relay_add'), [{ url: 'wss://relay.example.org/x', token: 'secret-token-BBBB', shared: false }]);
      await token.fill('');
      await page.getByRole('button', { name: 'Add relay' }).click();
      await page.getByText('Enter the access token.').waitFor();
      // With an own built-in relay added with a token, "official" asks for a token.
      await page.getByLabel(/quillmar official relay/).check();
      await page.getByLabel('Access token').waitFor();
      // Secrets leave no trace in the page or the console.
      await nav(page, 'Devices');
      const html = await page.content();
      assert.ok(!html.includes('secret-token'));
      assert.ok(!problems.some((p) => p.includes('secret-token')));
    });
  });

  test('provisioning; a late answer after choosing another relay shows nothing; supplied relays have no buttons', async () => {
    await withPage(scenarios.busy(), {}, async ({ page, fake }) => {
      await nav(page, 'Relays');
      const row = page.locator('.relay-row', { hasText: 'peer-relay.example.org' });
      assert.match(await row.innerText(), /Provided by Ada’s laptop\. It can’t be removed or changed here\./);
      assert.equal(await row.getByRole('button').count(), 0);
      assert.equal(await page.getByLabel('Access token').count(), 0);
      let release;
      fake.answers.relay_provision = () => new Promise((r) => (release = () => r({ ok: true, value: 'busy' })));
      await page.getByRole('button', { name: 'Add relay' }).click();
      await page.getByText('Getting an access key…').waitFor();
      await page.getByLabel('Another relay').check();
      release();
      await page.waitForTimeout(50);
      assert.equal(await page.getByText('The relay is busy giving out access keys. Try again in a while.').count(), 0);
      await page.getByLabel(/quillmar official relay/).check();
      fake.answers.relay_provision = async () => ({ ok: true, value: 'rateLimited' });
      await page.getByRole('button', { name: 'Add relay' }).click();
      await page.getByText(/Too many access keys have been requested from your network today/).waitFor();
      assert.deepEqual(fake.callsOf('relay_provision'), [{ url: 'wss://relay.quillmar.app' }, { url: 'wss://relay.quillmar.app' }]);
    });
  });
});

describe('update notice', () => {
  test('the notice banner and the updates card; the offer is reported shown once', async () => {
    await withPage(scenarios.busy(), {}, async ({ page, fake }) => {
      await page.getByText('quillmar 0.9.0 may be available.').waitFor();
      fake.answers.update_notice_open_download_page = async () => ({ ok: false, error: { error: 'opener' } });
      await page.getByRole('button', { name: 'Open download page' }).click();
      await page.getByText('The page could not be opened. You can type the address into your browser.').waitFor();
      await nav(page, 'Settings');
      assert.match(await page.locator('.card', { hasText: 'Check for new versions' }).innerText(), /Last checked: today, 14:30[\s\S]*Version 0\.9\.0 may be available\. You have 0\.8\.6\. quillmar\.app\/download\//);
      await fake.emit('update-notice-state', { ...fake.scenario.update, seq: 3, enabled: false, notice: null, offer: true });
      await page.getByText('quillmar was updated.').waitFor();
      await nav(page, 'Devices');
      await nav(page, 'Relays');
      await page.getByText('quillmar was updated.').waitFor();
      await fake.emit('update-notice-state', { ...fake.scenario.update, seq: 2, enabled: true });
      await page.waitForTimeout(50);
      assert.equal(fake.callsOf('update_notice_offer_shown').length, 1);
      await page.getByRole('button', { name: 'Turn on' }).click();
      assert.deepEqual(fake.callsOf('update_notice_set_enabled'), [{ enabled: true }]);
    });
  });
});

describe('settings', () => {
  test('the reset card: checking, refused with the terminal box, offered, asked again after the dialog; attached shows the commands', async () => {
    await withPage(scenarios.fresh(), {}, async ({ page, fake }) => {
      const pending = [];
      fake.answers.device_reset_preview = () => new Promise((r) => pending.push(r));
      await nav(page, 'Settings');
      const card = page.getByTestId('settings-reset');
      await card.getByText('Checking what a reset would do…').waitFor();
      pending.shift()({ ok: true, value: { refusal: 'osEntriesWithoutState', canKeepIdentity: false } });
      await card.getByText('Starting over is not possible right now.').waitFor();
      assert.match(await card.innerText(), /In a terminal[\s\S]*quillmar reset --keystore os/);
      await nav(page, 'Devices');
      await nav(page, 'Settings');
      pending.shift()({ ok: false, error: { error: 'notApplicable' } });
      await card.getByText('quillmar could not check whether starting over is possible, so it is not offered.').waitFor();
      await nav(page, 'Devices');
      await nav(page, 'Settings');
      pending.shift()({ ok: true, value: { refusal: null, canKeepIdentity: true, peers: [], unfinishedTransfers: 0, store: 'file', fingerprint: null } });
      await card.getByRole('button', { name: 'Reset this device' }).click();
      const dialog = page.getByRole('dialog');
      await dialog.waitFor();
      while (pending.length === 0) await page.waitForTimeout(10);
      pending.shift()({ ok: true, value: { refusal: null, canKeepIdentity: true, peers: [], unfinishedTransfers: 0, store: 'file', fingerprint: null } });
      await dialog.getByRole('button', { name: 'Cancel' }).click();
      await dialog.waitFor({ state: 'detached' });
      await card.getByText('Checking what a reset would do…').waitFor();
      assert.deepEqual(fake.callsOf('device_reset_preview').map((a) => a.keepIdentity), [false, false, false, false, false]);
    });
    const sc = scenarios.fresh();
    sc.snap = { ...sc.snap, mode: 'attached' };
    await withPage(sc, {}, async ({ page, fake }) => {
      await nav(page, 'Settings');
      await page.getByText('To reset the device, stop the service with', { exact: false }).waitFor();
      assert.equal(await page.getByTestId('settings-reset').getByRole('button').count(), 0);
      assert.equal(fake.callsOf('device_reset_preview').length, 0);
    });
  });

  test('device name rule: 66 bytes or only spaces cannot be saved', async () => {
    await withPage(scenarios.fresh(), {}, async ({ page, fake }) => {
      await nav(page, 'Settings');
      const field = page.getByLabel('Device name');
      const save = page.getByRole('button', { name: 'Save' });
      await field.fill('€'.repeat(22));
      assert.equal(await save.isDisabled(), true);
      await page.getByText('The name is longer than 64 bytes.').waitFor();
      await field.fill('   ');
      assert.equal(await save.isDisabled(), true);
      await field.press('Enter');
      await field.fill('e\u0301'.repeat(32)); // 64 bytes after NFC, 96 before
      assert.equal(await save.isDisabled(), false);
      await save.click();
      assert.deepEqual(fake.callsOf('set_display_name'), [{ name: 'e\u0301'.repeat(32) }]);
    });
  });

  test('start at login is disabled until answered and read again after a failure', async () => {
    const sc = scenarios.fresh();
    let release;
    const s = await session.open(sc);
    try {
      s.fake.answers.autostart_get = () => new Promise((r) => (release = r));
      await s.load();
      await nav(s.page, 'Settings');
      const sw = s.page.getByRole('switch', { name: 'Start quillmar when I sign in' });
      assert.equal(await sw.isDisabled(), true);
      release({ ok: true, value: false });
      await s.page.waitForFunction(() => !document.querySelector('input[role=switch]').disabled);
      s.fake.answers.autostart_get = async () => ({ ok: true, value: true });
      s.fake.answers.autostart_set = async () => ({ ok: false, error: { error: 'failed' } });
      await sw.click();
      await s.page.getByText('The setting could not be changed.').waitFor();
      assert.equal(await sw.isChecked(), true);
      assert.equal(s.fake.callsOf('autostart_get').length, 2);
      s.check();
    } finally {
      await s.close();
    }
  });

  test('attached: "Start" only while reconnecting, and a locked start says so', async () => {
    const sc = scenarios.fresh();
    sc.snap = { ...sc.snap, mode: 'attached' };
    await withPage(sc, {}, async ({ page, fake }) => {
      await nav(page, 'Settings');
      const start = page.getByRole('button', { name: 'Start', exact: true });
      assert.equal(await start.isDisabled(), true);
      await fake.emit('engine-state', { ...sc.snap, revision: 2, connection: 'reconnecting', reconnectAttempt: 1 });
      fake.answers.engine_start_here = async () => ({ ok: false, error: { error: 'failed', failure: { kind: 'stateLocked' } } });
      await start.click();
      await page.getByText('The service still holds this device’s data. Try again when it has stopped.').waitFor();
      await fake.emit('engine-state', { ...sc.snap, revision: 3, connection: 'connected' });
      await page.getByText('The service still holds this device’s data.').waitFor({ state: 'detached' });
      assert.equal(await start.isDisabled(), true);
    });
  });
});

describe('look', () => {
  const pages = ['Devices', 'Transfers', 'Clipboard', 'Relays', 'Settings'];
  for (const scheme of ['light', 'dark']) {
    for (const [w, h] of [[1120, 720], [720, 480]]) {
      test(`every page in ${scheme} at ${w}×${h} fits without sideways scrolling`, async () => {
        for (const [name, sc] of [['fresh', scenarios.fresh()], ['busy', scenarios.busy()]]) {
          await withPage(sc, { width: w, height: h, scheme }, async (s) => {
            for (const p of pages) {
              await nav(s.page, p);
              await s.page.waitForTimeout(30);
              const overflow = await s.page.evaluate(() => [...document.querySelectorAll('.page, body')].some((el) => el.scrollWidth > el.clientWidth + 1));
              assert.equal(overflow, false, `${p} scrolls sideways`);
              await s.shot(`${name}-${p.toLowerCase()}`);
            }
          });
        }
      });
    }
  }

  test('axe finds nothing serious or critical on any page or dialog, in either theme', async () => {
    const { readFile } = await import('node:fs/promises');
    const { createRequire } = await import('node:module');
    const axe = await readFile(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');
    const scan = async (page, where) => {
      // Evaluated through the driver, so the page's CSP does not apply to the checker.
      if (!(await page.evaluate(() => 'axe' in window))) await page.evaluate(axe);
      const found = await page.evaluate(async () => {
        const r = await window.axe.run(document, { resultTypes: ['violations'] });
        return r.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical').map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).slice(0, 3).join(', ')}`);
      });
      assert.deepEqual(found, [], where);
    };
    for (const scheme of ['light', 'dark']) {
      await withPage(scenarios.busy(), { scheme }, async ({ page }) => {
        for (const p of pages) {
          await nav(page, p);
          await page.waitForTimeout(30);
          await scan(page, `${scheme} ${p}`);
        }
        await nav(page, 'Devices');
        await page.locator('.device-row').first().click();
        await scan(page, `${scheme} device page`);
        await page.getByRole('button', { name: 'Revoke…' }).click();
        await scan(page, `${scheme} revoke dialog`);
        await page.keyboard.press('Escape');
        await nav(page, 'Clipboard');
        await page.getByRole('button', { name: 'Show content' }).first().click();
        await scan(page, `${scheme} clipboard dialog`);
        await page.keyboard.press('Escape');
        await nav(page, 'Devices');
        await page.getByRole('button', { name: 'Pair device' }).first().click();
        await page.getByRole('img', { name: 'QR code for the pairing link' }).waitFor();
        await scan(page, `${scheme} pairing dialog`);
        await page.getByRole('dialog').getByRole('button', { name: 'Enter code' }).click();
        await scan(page, `${scheme} pairing join screen`);
      });
      await withPage(scenarios.failed({ kind: 'stateLocked', code: 'E_STORAGE_FAILURE', detail: null, recovery: null, resetCandidate: false }), { scheme }, async ({ page }) => {
        await scan(page, `${scheme} recovery`);
      });
    }
  });

  test('with real key presses every control of a page is reached and shows its focus', async () => {
    await withPage(scenarios.busy(), {}, async ({ page }) => {
      for (const p of ['Devices', 'Relays', 'Settings']) {
        await nav(page, p);
        // The page's own controls; a radio group is one stop, as in every desktop toolkit.
        const controls = await page.evaluate(() => {
          const all = [...document.querySelectorAll('.page button:not([disabled]), .page input:not([disabled]), .page select:not([disabled])')].filter((e) => e.offsetParent !== null);
          const radios = new Set(all.filter((e) => e.type === 'radio').map((e) => e.name));
          return all.filter((e) => e.type !== 'radio').length + radios.size;
        });
        await page.evaluate(() => document.querySelectorAll('*').forEach((e) => delete e.__reached));
        const seen = new Set();
        for (let i = 0; i < controls + 5; i += 1) {
          await page.keyboard.press('Tab');
          const f = await page.evaluate(() => {
            const el = document.activeElement;
            if (!el || el === document.body) return null;
            const style = getComputedStyle(el);
            const fresh = !el.__reached && el.closest('.page') !== null;
            el.__reached = true;
            return { id: `${el.tagName}:${el.textContent?.trim() ?? ''}:${el.getAttribute('aria-label') ?? el.id}`, fresh, outline: style.outlineStyle !== 'none' && parseFloat(style.outlineWidth) > 0 };
          });
          if (!f) continue;
          assert.ok(f.outline, `${p}: ${f.id} shows no focus ring`);
          if (f.fresh) seen.add(`${seen.size}:${f.id}`);
        }
        assert.ok(seen.size >= controls, `${p}: ${seen.size} of ${controls} controls reached`);
      }
    });
  });

  test('the palette follows the colour scheme live', async () => {
    await withPage(scenarios.fresh(), {}, async ({ page }) => {
      const bg = () => page.evaluate(() => getComputedStyle(document.body).backgroundColor);
      const light = await bg();
      await page.emulateMedia({ colorScheme: 'dark' });
      assert.notEqual(await bg(), light);
    });
  });
});
