// Runs the program's pages in Chromium against a scripted bridge.
//
// Pages are served from ui/ on loopback under the same content security policy as the program:
// a page carrying the style nonce placeholder gets a fresh nonce per response, allowed in that
// response's policy, so a style block without it or any inline script is a reported violation.
// A bridge shim, injected before the page's scripts, records every invoke and leaves it
// unsettled until the test answers it; "state" events are emitted by the test. The page's clock
// is Playwright's fake clock, paused at NOW, so countdowns and "later than now" checks are exact.

import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { existsSync, readFileSync, statSync } from 'node:fs';
import { mkdir } from 'node:fs/promises';
import { createServer } from 'node:http';
import { delimiter, dirname, extname, join, resolve, sep } from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
export const REPO = resolve(here, '..', '..');
const UI = join(REPO, 'ui');
export const ARTIFACTS = join(REPO, 'test-artifacts', 'pages');

const STYLE_SRC = "style-src 'self' 'unsafe-inline'";
export const POLICY = `default-src 'self'; ${STYLE_SRC}; img-src 'self' data:; connect-src ipc: http://ipc.localhost`;
export const STYLE_NONCE_PLACEHOLDER = 'KORVANE_STYLE_NONCE';

// A nonce source makes the browser ignore 'unsafe-inline': only the nonce's blocks apply.
export const policyWithStyleNonce = (nonce) => POLICY.replace(STYLE_SRC, `${STYLE_SRC} 'nonce-${nonce}'`);

// Monday 15 January 2024, 12:00:00 UTC: the page's "now" in every test.
export const NOW = Date.UTC(2024, 0, 15, 12, 0, 0);
export const MINUTE = 60_000;

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.png': 'image/png',
};

// `extraPages` maps names to texts served beside ui/, for probes of the harness itself.
function startServer(extraPages = {}) {
  const server = createServer((req, res) => {
    const url = new URL(req.url, 'http://localhost');
    const name = url.pathname === '/' ? 'index.html' : decodeURIComponent(url.pathname.slice(1));
    const file = resolve(UI, name);
    let body = Object.hasOwn(extraPages, name) ? Buffer.from(extraPages[name]) : null;
    if (body === null && file.startsWith(UI + sep) && existsSync(file) && statSync(file).isFile()) {
      body = readFileSync(file);
    }
    const headers = { 'Content-Security-Policy': POLICY, 'Cache-Control': 'no-store' };
    if (body === null) {
      res.writeHead(404, { ...headers, 'Content-Type': 'text/plain' });
      res.end('not found');
      return;
    }
    if (body.includes(STYLE_NONCE_PLACEHOLDER)) {
      const nonce = randomBytes(16).toString('base64');
      body = Buffer.from(body.toString('utf8').replaceAll(STYLE_NONCE_PLACEHOLDER, nonce));
      headers['Content-Security-Policy'] = policyWithStyleNonce(nonce);
    }
    res.writeHead(200, { ...headers, 'Content-Type': TYPES[extname(name)] ?? 'application/octet-stream' });
    res.end(body);
  });
  return new Promise((ready) => {
    server.listen(0, '127.0.0.1', () => ready(server));
  });
}

function findChromium() {
  for (const dir of (process.env.PATH ?? '').split(delimiter)) {
    const candidate = join(dir, 'chromium');
    if (dir && existsSync(candidate)) return candidate;
  }
  throw new Error('chromium was not found on PATH');
}

function launchBrowser(extraArgs = []) {
  const args = [
    '--headless',
    '--disable-gpu',
    '--disable-quic',
    '--no-first-run',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
    ...extraArgs,
  ];
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  // launch() gives every browser a fresh temporary --user-data-dir of its own.
  return chromium.launch({ executablePath: findChromium(), headless: true, args });
}

// What the settings page's panels ask for on their own timers, answered at once so that a test
// of another part of the page sees only its own calls unsettled. A panel's own tests pass {}.
export const PANEL_ANSWERS = {
  get_agents: { how: 'resolve', value: null },
};

// Runs in the page before its scripts: the bridge the shell would provide, plus recorders.
// Calls named in `answers` are recorded as settled and answered as the entry says.
function installShim(answers) {
  const shim = { calls: [], settlers: new Map(), listeners: new Map(), violations: [], nextId: 1 };
  Object.defineProperty(window, '__shim', { value: shim });
  document.addEventListener(
    'securitypolicyviolation',
    (e) => shim.violations.push(`${e.violatedDirective} ${e.blockedURI}`),
    true,
  );
  window.__KORVANE_BRIDGE__ = {
    core: {
      invoke(name, args) {
        const id = shim.nextId++;
        const answer = Object.hasOwn(answers, name) ? answers[name] : null;
        shim.calls.push({ id, name, args: JSON.parse(JSON.stringify(args ?? null)), settled: answer !== null });
        if (answer !== null) return answer.how === 'resolve' ? Promise.resolve(answer.value) : Promise.reject(answer.value);
        return new Promise((resolve, reject) => shim.settlers.set(id, { resolve, reject }));
      },
    },
    event: {
      listen(name, handler) {
        if (!shim.listeners.has(name)) shim.listeners.set(name, []);
        shim.listeners.get(name).push(handler);
        return Promise.resolve(() => {});
      },
    },
  };
}

// Resolves after every queued microtask of the page has run (a message task is not faked).
const FLUSH = `new Promise((done) => {
  const channel = new MessageChannel();
  channel.port1.onmessage = () => done();
  channel.port2.postMessage(0);
})`;

export const NO_AUDIO_DEVICES = { audio_input: null, audio_output: null, devices: { inputs: [], outputs: [] } };

export class SettingsPage {
  constructor(page) {
    this.page = page;
    this.errors = [];
    this.requests = [];
    page.on('request', (req) => this.requests.push(new URL(req.url()).pathname));
    page.on('console', (msg) => {
      if (msg.type() === 'error') this.errors.push(`console: ${msg.text()}`);
    });
    page.on('pageerror', (err) => this.errors.push(`page error: ${err.message}`));
    page.on('requestfailed', (req) => this.errors.push(`request failed: ${req.url()}`));
    page.on('response', (res) => {
      if (res.status() >= 400) this.errors.push(`HTTP ${res.status()}: ${res.url()}`);
    });
  }

  async flush() {
    await this.page.evaluate(FLUSH);
    await this.page.evaluate(FLUSH);
  }

  // Loads the settings page, and answers its first get_state with `state` unless it is undefined.
  // The audio panel's first read is answered with `audio` (no devices, nothing chosen, by default)
  // so that other panels' tests see only their own calls; `audio: false` leaves it to the test.
  async open(baseUrl, state, { audio = NO_AUDIO_DEVICES } = {}) {
    await this.openPage('index.html');
    if (state !== undefined) await this.resolve(await this.nextCall('get_state'), state);
    if (audio !== false) await this.resolve(await this.nextCall('get_audio_devices'), audio);
  }

  // Loads any page of the server with the clock paused at NOW.
  async openPage(name) {
    await this.page.clock.install({ time: NOW - 1000 });
    await this.page.clock.pauseAt(NOW);
    await this.page.goto(`${this.baseUrl}/${name}`);
  }

  calls() {
    return this.page.evaluate(() => window.__shim.calls);
  }

  async unsettled(name) {
    return (await this.calls()).filter((c) => !c.settled && (name === undefined || c.name === name));
  }

  // Waits for the oldest unanswered call named `name`.
  async nextCall(name, timeoutMs = 3000) {
    const end = Date.now() + timeoutMs;
    for (;;) {
      const [call] = await this.unsettled(name);
      if (call) return call;
      if (Date.now() > end) {
        const seen = (await this.calls()).map((c) => c.name).join(', ');
        throw new Error(`no ${name} call arrived; calls so far: ${seen || 'none'}`);
      }
      await new Promise((r) => setTimeout(r, 10));
    }
  }

  async settle(call, how, value) {
    await this.page.evaluate(
      ({ id, how, value }) => {
        const shim = window.__shim;
        shim.calls.find((c) => c.id === id).settled = true;
        shim.settlers.get(id)[how](value);
      },
      { id: call.id, how, value },
    );
    await this.flush();
  }

  resolve(call, result) {
    return this.settle(call, 'resolve', result);
  }

  reject(call, errorText) {
    return this.settle(call, 'reject', errorText);
  }

  emit(state) {
    return this.emitEvent('state', state);
  }

  async emitEvent(name, payload) {
    await this.page.evaluate(
      ({ name, payload }) => {
        for (const handler of window.__shim.listeners.get(name) ?? []) handler({ payload });
      },
      { name, payload },
    );
    await this.flush();
  }

  async advance(ms) {
    await this.page.clock.runFor(ms);
    await this.flush();
  }

  // Puts the mouse over the element, scrolled into view.
  async pointAt(id) {
    const target = this.page.locator(`#${id}`);
    await target.scrollIntoViewIfNeeded();
    const box = await target.boundingBox();
    await this.page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    return box;
  }

  text(id) {
    return this.page.$eval(`#${id}`, (el) => el.textContent);
  }

  // Shown means laid out on screen: the element and all its ancestors are displayed.
  shown(id) {
    return this.page.$eval(`#${id}`, (el) => el.checkVisibility());
  }

  disabled(selector) {
    return this.page.$eval(selector, (el) => el.disabled);
  }

  checked(selector) {
    return this.page.$eval(selector, (el) => el.checked);
  }

  value(selector) {
    return this.page.$eval(selector, (el) => el.value);
  }

  attr(selector, name) {
    return this.page.$eval(selector, (el, n) => el.getAttribute(n), name);
  }

  // Returns the policy reports and console errors so far and forgets them, for a test that
  // expects some.
  async takeReports() {
    await this.flush();
    const violations = await this.page.evaluate(() => window.__shim.violations.splice(0));
    return { violations, errors: this.errors.splice(0) };
  }

  async assertClean() {
    await this.flush();
    const violations = await this.page.evaluate(() => window.__shim.violations);
    assert.deepEqual(violations, [], 'policy violation reports');
    assert.deepEqual(this.errors, [], 'console errors');
  }
}

// One browser and one server per test file; a fresh context and page per test.
export function pageSuite({
  locale = 'en-US',
  timezoneId = 'UTC',
  viewport = { width: 520, height: 720 },
  extraPages = {},
  browserArgs = [],
  answers = PANEL_ANSWERS,
} = {}) {
  let browser;
  let server;
  let baseUrl;
  before(async () => {
    server = await startServer(extraPages);
    baseUrl = `http://127.0.0.1:${server.address().port}`;
    browser = await launchBrowser(browserArgs);
  });
  after(async () => {
    await browser?.close();
    await new Promise((done) => (server ? server.close(done) : done()));
  });

  const pageTest = (name, body, options = {}) =>
    test(name, async () => {
      const context = await browser.newContext({
        locale: options.locale ?? locale,
        timezoneId: options.timezoneId ?? timezoneId,
        viewport: options.viewport ?? viewport,
        permissions: options.permissions ?? [],
      });
      try {
        const page = await context.newPage();
        await page.addInitScript(installShim, answers);
        const settings = new SettingsPage(page);
        settings.baseUrl = baseUrl;
        await body(settings);
        await settings.assertClean();
      } finally {
        await context.close();
      }
    });
  return pageTest;
}

const isPlain = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

// Deep merge for snapshots: objects merge, anything else replaces, undefined removes the key.
export function merge(base, patch) {
  const out = { ...base };
  for (const [key, value] of Object.entries(patch)) {
    if (value === undefined) delete out[key];
    else if (isPlain(value) && isPlain(base[key])) out[key] = merge(base[key], value);
    else out[key] = value;
  }
  return out;
}

// A signed-in PC with every switch on, its client running and the app up to date.
export function snapshot(patch = {}) {
  const base = {
    app_version: '0.1.1-alpha.106',
    client_notice: null,
    client_version: '1.0.24',
    countdown: null,
    live: { active: false, stopped_until: null, words: '' },
    settings: {
      audio_input: null,
      audio_output: null,
      auto_update: true,
      channel: 'alpha',
      live_view: true,
      new_project_dir: '',
      notification_mode: 'brief',
      ship: true,
      ship_corner: null,
      ship_open_size: null,
    },
    update: { offer: null, state: 'current', version: null },
    view: {
      autostart: true,
      client: 'running',
      paused_until: null,
      remote_commands: true,
      signed_in: true,
      state: 'ok',
      stills: true,
      stills_paused_until: null,
      studios: 2,
      words: 'On Machines in 2 studios',
    },
  };
  return merge(base, patch);
}

export async function screenshot(page, name) {
  await mkdir(ARTIFACTS, { recursive: true });
  const path = join(ARTIFACTS, name);
  await page.screenshot({ path, fullPage: true });
  return path;
}

// cubic-bezier(0.42, 0, 0.58, 1) at x, solved by bisection.
function easeInOut(x) {
  const bez = (t, p1, p2) => 3 * (1 - t) ** 2 * t * p1 + 3 * (1 - t) * t * t * p2 + t ** 3;
  let [lo, hi] = [0, 1];
  for (let i = 0; i < 60; i++) {
    const mid = (lo + hi) / 2;
    if (bez(mid, 0.42, 0.58) < x) lo = mid;
    else hi = mid;
  }
  return bez((lo + hi) / 2, 0, 1);
}

// A bar's lamp, opened by `open` on the paused clock: eight 200 ms steps a 1.6 s cycle, each
// holding the ease-in-out value of its start (1 down to 0.35 and back), read off the page as the
// clock runs; under reduced motion it stands at full opacity, and a preference changed while the
// bar is open applies at once.
export async function expectLampPulse(pg, open) {
  const opacity = async () => Number(await pg.page.$eval('.lamp', (l) => getComputedStyle(l).opacity));
  const expected = (step) => {
    const offset = (step % 8) / 8;
    const half = offset <= 0.5 ? offset / 0.5 : (1 - offset) / 0.5;
    return 1 - 0.65 * easeInOut(half);
  };
  const expectSteps = async (what) => {
    for (let step = 0; step <= 16; step++) {
      const start = await opacity();
      await pg.advance(150);
      const held = await opacity();
      assert.ok(Math.abs(start - expected(step)) < 0.001, `${what}: ${start} at step ${step}`);
      assert.equal(held, start, `${what}: held through step ${step}`);
      await pg.advance(50);
    }
  };
  const expectStill = async (what) => {
    for (let i = 0; i < 10; i++) {
      assert.equal(await opacity(), 1, what);
      await pg.advance(170);
    }
  };
  await pg.page.emulateMedia({ reducedMotion: 'no-preference' });
  await pg.page.goto('about:blank');
  await open();
  await expectSteps('pulsing');
  await pg.page.emulateMedia({ reducedMotion: 'reduce' });
  await pg.page.goto('about:blank');
  await open();
  await expectStill('reduced motion');
  // The media change reaches the page as an event of its own, after the call that caused it.
  const settled = async (test) => {
    for (let i = 0; i < 100 && !(await test()); i++) await new Promise((r) => setTimeout(r, 20));
  };
  await pg.page.emulateMedia({ reducedMotion: 'no-preference' });
  await settled(async () => (await pg.page.$eval('.lamp', (l) => l.dataset.step)) !== undefined);
  const resumed = await opacity();
  await pg.advance(200);
  assert.notEqual(await opacity(), resumed, 'pulsing again once motion is allowed');
  await pg.page.emulateMedia({ reducedMotion: 'reduce' });
  await settled(async () => (await opacity()) === 1);
  await expectStill('still again');
}

// The devtools timeline events of what `act` makes a page do, counted by name.
async function timelineCounts(pg, act) {
  const browser = pg.page.context().browser();
  await browser.startTracing(pg.page, { categories: ['devtools.timeline', 'disabled-by-default-devtools.timeline'] });
  let trace;
  try {
    await act();
  } finally {
    trace = JSON.parse((await browser.stopTracing()).toString());
  }
  const counts = {};
  for (const e of trace.traceEvents) counts[e.name] = (counts[e.name] ?? 0) + 1;
  return (name) => counts[name] ?? 0;
}

// Waits long enough, in real time, for the engine to make a frame of what changed.
const nextFrames = () => new Promise((r) => setTimeout(r, 60));

// A bar's lamp, opened by `open`, is a compositing layer of its own: a whole cycle of its steps
// lays out nothing and paints nothing of the bar (only the layer's opacity changes). `redraw`
// changes the bar's words, which, traced in the same way, must be laid out and painted: the
// trace would show it if a step did the same.
export async function expectLampStepsPaintNothing(pg, open, redraw) {
  await pg.page.emulateMedia({ reducedMotion: 'no-preference' });
  await open();
  // The frames of the page's load are over by then.
  await new Promise((r) => setTimeout(r, 500));
  const opacities = new Set();
  const steps = await timelineCounts(pg, async () => {
    for (let step = 0; step < 8; step++) {
      await pg.advance(200);
      // Not through a selector: Playwright's first use of its own in a page paints an overlay.
      opacities.add(await pg.page.evaluate(() => getComputedStyle(document.querySelector('.lamp')).opacity));
      await nextFrames();
    }
  });
  assert.equal(opacities.size, 5, 'the lamp went through its five opacities');
  assert.ok(steps('UpdateLayoutTree') >= 8, `each step recalculated the lamp's style (${steps('UpdateLayoutTree')})`);
  assert.deepEqual(
    { layouts: steps('Layout'), paints: steps('Paint'), rasters: steps('RasterTask') },
    { layouts: 0, paints: 0, rasters: 0 },
    'a step lays out, paints and rasterises nothing',
  );

  const words = await timelineCounts(pg, async () => {
    await redraw();
    await nextFrames();
  });
  assert.ok(words('Layout') > 0 && words('Paint') > 0, 'new words are laid out and painted');

  // Last, as the devtools that follow the layer tree make the engine paint for them.
  const cdp = await pg.page.context().newCDPSession(pg.page);
  let layers = [];
  cdp.on('LayerTree.layerTreeDidChange', (e) => {
    if (e.layers) layers = e.layers;
  });
  await cdp.send('LayerTree.enable');
  // It is told at the next commit of a frame: a step makes one.
  for (let i = 0; i < 20 && layers.length === 0; i++) {
    await pg.advance(200);
    await nextFrames();
  }
  await cdp.detach();
  const lamp = layers.filter((l) => l.width === 10 && l.height === 10 && l.drawsContent);
  assert.equal(lamp.length, 1, `one 10 x 10 layer for the lamp among ${JSON.stringify(layers)}`);
}
