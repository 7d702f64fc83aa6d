// Serves the web build on 127.0.0.1 under the page's CSP and drives Debian's Chromium with
// playwright-core. Any console error, uncaught exception or CSP violation fails the test.
import { createServer } from 'node:http';
import { readFile, mkdir } from 'node:fs/promises';
import { join, normalize, extname } from 'node:path';
import { test as nodeTest } from 'node:test';
import { chromium } from 'playwright-core';
import { FakeBridge, CSP } from './fake_bridge.js';
import { NOW } from './scenarios.js';

// QUILLMAR_PAGE_SHARD="k/n" registers every n-th page test, from the k-th on, so that n runs
// side by side cover the suite between them; unset, one run registers every test.
const [SHARD, SHARDS] = /^\d+\/\d+$/.test(process.env.QUILLMAR_PAGE_SHARD ?? '')
  ? process.env.QUILLMAR_PAGE_SHARD.split('/').map(Number)
  : [1, 1];
if (SHARD < 1 || SHARD > SHARDS) throw new Error(`QUILLMAR_PAGE_SHARD=${process.env.QUILLMAR_PAGE_SHARD} names no shard`);
let registered = 0;

/** node:test's test, registered only in its shard. */
export function test(name, fn) {
  if (registered++ % SHARDS === SHARD - 1) nodeTest(name, fn);
}

const MIME = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.css': 'text/css; charset=utf-8' };

export async function serve(dist) {
  const server = createServer(async (req, res) => {
    const path = new URL(req.url, 'http://127.0.0.1').pathname;
    if (path === '/favicon.ico') {
      // The browser asks by itself; the shell's scheme has no such file either.
      res.writeHead(204).end();
      return;
    }
    if (path === '/blank.html') {
      // The baseline of the benchmark: an empty page under the same policy.
      res.writeHead(200, { 'content-type': MIME['.html'], 'content-security-policy': CSP });
      res.end('<!doctype html><html lang="en"><head><meta charset="UTF-8"><title>blank</title></head><body></body></html>');
      return;
    }
    const rel = normalize(path === '/' ? '/index.html' : path);
    if (rel.includes('..')) {
      res.writeHead(400).end();
      return;
    }
    try {
      const body = await readFile(join(dist, rel));
      res.writeHead(200, { 'content-type': MIME[extname(rel)] ?? 'application/octet-stream', 'content-security-policy': CSP });
      res.end(body);
    } catch {
      res.writeHead(404, { 'content-security-policy': CSP }).end();
    }
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { url: `http://127.0.0.1:${server.address().port}/`, close: () => new Promise((r) => server.close(r)) };
}

// No network beyond loopback, no extensions, no background services of the browser.
const ARGS = [
  '--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage', '--no-first-run', '--disable-extensions',
  '--disable-background-networking', '--disable-component-update', '--disable-sync', '--disable-default-apps',
  '--metrics-recording-only', '--no-default-browser-check', '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1',
  '--font-render-hinting=none',
];

export async function launch() {
  return chromium.launch({ executablePath: process.env.QUILLMAR_CHROMIUM ?? '/usr/bin/chromium', args: ARGS, headless: true });
}

export class Session {
  constructor(browser, server, shots) {
    this.browser = browser;
    this.server = server;
    this.shots = shots;
  }

  /** A screenshot of a dialog or screen in the page's current theme; answers its path. */
  async shotOf(page, name) {
    const scheme = await page.evaluate(() => (matchMedia('(prefers-color-scheme: dark)').matches ? 'dark' : 'light'));
    await mkdir(join(this.shots, scheme), { recursive: true });
    const path = join(this.shots, scheme, `${name}.png`);
    await page.screenshot({ path });
    return path;
  }

  /**
   * Opens the page with a scenario (null: a plain browser without the shell).
   * Returns {page, fake, problems}; call check() at the end.
   */
  async open(scenario, { width = 1120, height = 720, scheme = 'light', locale = 'en-GB', installClock = false } = {}) {
    const context = await this.browser.newContext({
      viewport: { width, height }, colorScheme: scheme, locale, timezoneId: 'Europe/Berlin', reducedMotion: 'reduce',
    });
    const page = await context.newPage();
    const problems = [];
    page.on('console', (m) => {
      if (m.type() === 'error' || m.type() === 'warning') problems.push(`console ${m.type()}: ${m.text()}`);
    });
    page.on('pageerror', (e) => problems.push(`uncaught: ${e.message}`));
    await page.addInitScript(() => {
      document.addEventListener('securitypolicyviolation', (e) => {
        console.error(`CSP violation: ${e.violatedDirective} ${e.blockedURI}`);
      });
    });
    // Time is Playwright's: fixed, or fully installed where a test moves it on.
    if (installClock) await page.clock.install({ time: NOW });
    else await page.clock.setFixedTime(NOW);
    let fake = null;
    if (scenario) {
      fake = new FakeBridge(scenario);
      await fake.attach(page);
    }
    const s = { page, fake, problems, context };
    s.load = async () => {
      await page.goto(this.server.url);
      await page.waitForSelector('.layout, .start-screen');
    };
    s.check = () => {
      if (problems.length) throw new Error(problems.join('\n'));
    };
    s.close = () => context.close();
    s.shot = async (name) => {
      const dir = join(this.shots, scheme);
      await mkdir(dir, { recursive: true });
      const suffix = width === 1120 ? '' : `-${width}x${height}`;
      await page.screenshot({ path: join(dir, `${name}${suffix}.png`) });
    };
    return s;
  }
}
