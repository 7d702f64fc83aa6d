// The web user interface's benchmark: bundle sizes, first paint, load, idle cost and growth,
// each beside a baseline measured in the same run. Not run in CI.
//   node bench/ui_page.mjs <web build dir> [--quick] [--paint]   (--paint: bundle and first paint only)
// Uses the page tests' server, fake shell and scenarios, and Debian's Chromium.
import { readdir, readFile } from 'node:fs/promises';
import { gzipSync, brotliCompressSync } from 'node:zlib';
import { serve, launch } from '../ui/tests/page/harness.js';
import { FakeBridge } from '../ui/tests/page/fake_bridge.js';
import { scenarios, snapshot, PEERS } from '../ui/tests/page/scenarios.js';

const dist = process.argv[2] ?? 'build/dev/ui/dist';
const quick = process.argv.includes('--quick');
const paintOnly = process.argv.includes('--paint');
const LOADS = quick ? 5 : 20;
const LOAD_SECONDS = quick ? 3 : 10;
const IDLE_SECONDS = quick ? 10 : 60;
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const kib = (n) => `${(n / 1024).toFixed(1)} KiB`;

async function bundle() {
  const files = await readdir(`${dist}/assets`);
  let gz = 0;
  for (const f of files) {
    const b = await readFile(`${dist}/assets/${f}`);
    const g = gzipSync(b).length;
    gz += g;
    console.log(`bundle ${f}: raw ${kib(b.length)}, gzip ${kib(g)}, brotli ${kib(brotliCompressSync(b).length)}`);
  }
  console.log(`bundle script + sheet gzip: ${kib(gz)} (target < 300 KiB)`);
}

function fiftyDevices() {
  const sc = scenarios.busy({ historyRows: 0 });
  const base = sc.snap.peers[0];
  const peers = Array.from({ length: 50 }, (_, i) => ({ ...base, peerId: `p${String(i).padStart(31, 'a')}`, name: `Device ${i + 1}` }));
  sc.snap = { ...sc.snap, peers };
  return sc;
}

async function firstPaint(browser, server) {
  const app = [];
  const blank = [];
  for (let i = 0; i < LOADS; i += 1) {
    for (const [list, url, sel] of [[app, server.url, '.device-row:nth-child(50)'], [blank, `${server.url}blank.html`, null]]) {
      const ctx = await browser.newContext({ viewport: { width: 1120, height: 720 } });
      const page = await ctx.newPage();
      await new FakeBridge(fiftyDevices()).attach(page);
      await page.addInitScript((s) => {
        window.__painted = new Promise((resolve) => {
          const check = () => {
            if (!s || document.querySelectorAll('.device-row').length >= 50) requestAnimationFrame(() => resolve(performance.now()));
            else requestAnimationFrame(check);
          };
          if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', check);
          else check();
        });
      }, sel);
      await page.goto(url);
      list.push(await page.evaluate(() => window.__painted));
      await ctx.close();
    }
  }
  console.log(`first paint of a 50-device snapshot: median ${median(app).toFixed(1)} ms over ${LOADS} fresh pages (blank page under the same CSP: ${median(blank).toFixed(1)} ms; target ≤ 150 ms)`);
}

async function cdpHeap(page) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('HeapProfiler.collectGarbage');
  const { usedSize } = await cdp.send('Runtime.getHeapUsage');
  return usedSize;
}

async function load(browser, server) {
  const ctx = await browser.newContext({ viewport: { width: 1120, height: 720 } });
  const page = await ctx.newPage();
  const sc = scenarios.busy({ historyRows: 10_000 });
  const rows = Array.from({ length: 50 }, (_, i) => ({ ...sc.active[0], transferId: (0x5000 + i).toString(16).padStart(32, '0'), fileName: `big-${i}.iso`, fileSize: 4e9 }));
  sc.active = rows;
  const fake = new FakeBridge(sc);
  await fake.attach(page);
  await page.addInitScript(() => {
    window.__long = [];
    new PerformanceObserver((l) => l.getEntries().forEach((e) => window.__long.push(e.duration))).observe({ type: 'longtask', buffered: true });
  });
  await page.goto(server.url);
  await page.getByRole('navigation').getByRole('button', { name: /Transfers/ }).click();
  await page.locator('.transfer-row').first().waitFor();
  const before = await cdpHeap(page);
  await page.evaluate(() => (window.__long = []));
  // Pushed in the page itself, so the driver's round trips do not limit the rate.
  await page.evaluate(async ([ids, seconds, peer, snap]) => {
    const end = performance.now() + seconds * 1000;
    let n = 0;
    let rev = 100;
    let nextState = performance.now();
    while (performance.now() < end) {
      for (let k = 0; k < 10; k += 1) {
        const id = ids[n % ids.length];
        n += 1;
        window.__quillmar.emit('engine-transfer-progress', { incoming: true, peerId: peer, transferId: id, durable: n * 1000, rate: 5e7, transferred: n * 1000 });
      }
      if (performance.now() >= nextState) {
        rev += 1;
        window.__quillmar.emit('engine-state', { ...snap, revision: rev });
        nextState += 500;
      }
      await new Promise((r) => setTimeout(r, 10));
    }
  }, [rows.map((r) => r.transferId), LOAD_SECONDS, PEERS.laptop, { ...snapshot(), revision: 100, peers: Array.from({ length: 200 }, (_, i) => ({ ...sc.snap.peers[0], peerId: `q${String(i).padStart(31, 'b')}` })) }]);
  const long = await page.evaluate(() => window.__long);
  const after = await cdpHeap(page);
  console.log(`load (50 transfers at ~1,000 progress events/s, 200-peer state twice a second, 10,000 history rows, ${LOAD_SECONDS} s): ${long.length} long tasks, longest ${Math.max(0, ...long).toFixed(0)} ms (target none over 50 ms); heap after GC ${kib(before)} → ${kib(after)} (target within 2 MB)`);
  await ctx.close();
}

async function idle(browser, server) {
  const results = {};
  for (const [name, url] of [['devices page', server.url], ['blank page', `${server.url}blank.html`]]) {
    const ctx = await browser.newContext({ viewport: { width: 1120, height: 720 } });
    const page = await ctx.newPage();
    await new FakeBridge(scenarios.busy()).attach(page);
    await page.goto(url);
    await page.waitForTimeout(1000);
    const cdp = await ctx.newCDPSession(page);
    await cdp.send('Performance.enable');
    const m0 = Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]));
    await page.waitForTimeout(IDLE_SECONDS * 1000);
    const m1 = Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]));
    results[name] = ((m1.TaskDuration - m0.TaskDuration) / IDLE_SECONDS) * 100;
    await ctx.close();
  }
  console.log(`idle ${IDLE_SECONDS} s: devices page ${results['devices page'].toFixed(3)} % of one core, blank page ${results['blank page'].toFixed(3)} % (target ≤ 0.5 %)`);
}

async function growth(browser, server) {
  const ctx = await browser.newContext({ viewport: { width: 1120, height: 720 } });
  const page = await ctx.newPage();
  const fake = new FakeBridge(scenarios.busy());
  await fake.attach(page);
  await page.goto(server.url);
  await page.locator('.device-row').first().waitFor();
  const count = () => page.evaluate(() => window.__quillmar.listenerCount());
  const before = await count();
  const navTo = (n) => page.getByRole('navigation').getByRole('button', { name: n, exact: false }).click();
  for (let i = 0; i < 100; i += 1) {
    await navTo('Devices');
    await page.locator('.device-row').first().click();
    await page.getByRole('button', { name: 'Revoke…' }).click();
    await page.keyboard.press('Escape');
    await navTo('Devices');
    await page.getByRole('button', { name: 'Pair device' }).first().click();
    await page.getByRole('img', { name: 'QR code for the pairing link' }).waitFor();
    await page.keyboard.press('Escape');
    await fake.emit('send-choose', { id: i, files: 2, firstName: 'a.txt' });
    await page.getByRole('heading', { name: 'Send to…' }).waitFor();
    await page.keyboard.press('Escape');
    await navTo('Clipboard');
    await page.getByRole('button', { name: 'Show content' }).first().click();
    await page.keyboard.press('Escape');
    for (const p of ['Transfers', 'Relays', 'Settings']) await navTo(p);
  }
  const after = await count();
  const dom = await page.evaluate(() => document.getElementsByTagName('*').length);
  console.log(`growth after 100 rounds of every dialog and page: listeners ${before} → ${after}; ${dom} elements in the page`);
  await ctx.close();
}

const server = await serve(dist);
const browser = await launch();
try {
  await bundle();
  await firstPaint(browser, server);
  if (!paintOnly) {
    await load(browser, server);
    await idle(browser, server);
    await growth(browser, server);
  }
} finally {
  await browser.close();
  await server.close();
}
