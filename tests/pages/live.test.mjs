// The live-view bar: its document and look at the bar's size, the get_live heartbeat, the "live"
// event and Stop.

import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { expectLampPulse, expectLampStepsPaintNothing, pageSuite, REPO, screenshot } from './harness.mjs';

const LIVE_HTML = readFileSync(join(REPO, 'ui', 'live.html'), 'utf8');
const BAR = { width: 460, height: 46 };
const DEFAULT_WORDS = 'Live view is open';
const BEAT_MS = 300;
const BAR_COLOUR = 'rgb(255, 166, 77)';

// The bar with one fault each, to show that the served policy really refuses them.
const PROBES = {
  'probe-plain-style.html': LIVE_HTML.replace('</head>', '<style>body { color: red; }</style>\n</head>'),
  'probe-inline-script.html': LIVE_HTML.replace('<script src="live.js">', '<script>document.title = "x";'),
  'probe-style-attribute.html': LIVE_HTML.replace('<span id="words"', '<span style="color: red" id="words"'),
};

const pageTest = pageSuite({ viewport: BAR, extraPages: PROBES });

const liveCalls = async (pg) => (await pg.calls()).filter((c) => c.name === 'get_live');

async function settleBeat(pg, how, value) {
  await pg.settle(await pg.nextCall('get_live'), how, value);
}

// The next get_live goes out exactly BEAT_MS after the last one settled, not a moment earlier.
async function expectNextBeat(pg, what) {
  const before = (await liveCalls(pg)).length;
  await pg.advance(BEAT_MS - 1);
  assert.equal((await liveCalls(pg)).length, before, `${what}: no get_live before ${BEAT_MS} ms`);
  await pg.advance(1);
  const after = await liveCalls(pg);
  assert.equal(after.length, before + 1, `${what}: one get_live at ${BEAT_MS} ms`);
  assert.deepEqual(after.at(-1).args, {}, `${what}: get_live has no arguments`);
}

const rect = (pg, selector) =>
  pg.page.$eval(selector, (el) => {
    const r = el.getBoundingClientRect();
    return { left: r.left, right: r.right, top: r.top, bottom: r.bottom, width: r.width, height: r.height };
  });

pageTest('the document: title, one nonce style block, then lamp, words, Stop and the script', async (pg) => {
  assert.deepEqual(LIVE_HTML.match(/<style\b[^>]*>/g), ['<style nonce="KORVANE_STYLE_NONCE">']);
  await pg.openPage('live.html');
  const doc = await pg.page.evaluate(() => ({
    lang: document.documentElement.lang,
    title: document.title,
    body: [...document.body.children].map((el) => ({
      tag: el.tagName,
      id: el.id,
      cls: el.className,
      ariaHidden: el.getAttribute('aria-hidden'),
      role: el.getAttribute('role'),
      text: el.textContent,
      src: el.getAttribute('src'),
    })),
    styles: document.querySelectorAll('style').length,
    // The icon is named in place, or the browser would fetch one of its own.
    links: [...document.querySelectorAll('link')].map((l) => `${l.rel} ${l.getAttribute('href')}`),
    styleAttributes: document.querySelectorAll('[style]').length,
    inlineScripts: [...document.scripts].filter((s) => !s.src).length,
  }));
  const el = (tag, id, cls, ariaHidden, role, text, src) => ({ tag, id, cls, ariaHidden, role, text, src });
  assert.deepEqual(doc, {
    lang: 'en',
    title: 'Korvane live view',
    body: [
      el('SPAN', '', 'lamp', 'true', null, '', null),
      el('SPAN', 'words', '', null, 'status', DEFAULT_WORDS, null),
      el('BUTTON', 'stop', '', null, null, 'Stop', null),
      el('SCRIPT', '', '', null, null, '', 'live.js'),
    ],
    styles: 1,
    links: ['icon data:,'],
    styleAttributes: 0,
    inlineScripts: 0,
  });
  assert.equal(await pg.page.getByRole('button', { name: 'Stop' }).count(), 1);
  assert.equal(await pg.page.getByRole('status').textContent(), DEFAULT_WORDS);
  assert.deepEqual(pg.requests, ['/live.html', '/live.js'], 'no other resources');
});

// Each probe must be refused under the policy the bar is served with.
const PROBE_FAULTS = [
  { page: 'probe-plain-style.html', directive: 'style-src-elem' },
  { page: 'probe-inline-script.html', directive: 'script-src-elem' },
  { page: 'probe-style-attribute.html', directive: 'style-src-attr' },
];

pageTest('the served policy refuses a style block without the nonce, inline script and style attributes', async (pg) => {
  for (const { page, directive } of PROBE_FAULTS) {
    await pg.openPage(page);
    const { violations, errors } = await pg.takeReports();
    assert.ok(
      violations.some((v) => v.startsWith(`${directive} `)),
      `${page}: a ${directive} violation, got ${JSON.stringify(violations)}`,
    );
    assert.ok(errors.length > 0, `${page}: the refusal is logged`);
  }
  // The real page next to them, under the same server, is clean (checked after every test).
  await pg.openPage('live.html');
  assert.equal(await pg.page.$eval('body', (b) => getComputedStyle(b).backgroundColor), 'rgb(10, 14, 28)');
});

pageTest('the look: dark bar hanging from the top edge, bar-coloured lamp and Stop', async (pg) => {
  await pg.openPage('live.html');
  const look = await pg.page.evaluate(() => {
    const css = (selector) => getComputedStyle(document.querySelector(selector));
    const pick = (s, keys) => Object.fromEntries(keys.map((k) => [k, s[k]]));
    return {
      root: pick(css(':root'), ['colorScheme', 'overflowX', 'overflowY']),
      body: pick(css('body'), [
        'backgroundColor', 'color', 'fontSize', 'fontFamily', 'lineHeight', 'display', 'flexDirection',
        'alignItems', 'columnGap', 'paddingLeft', 'paddingRight', 'borderTopWidth', 'borderLeftWidth',
        'borderLeftColor', 'borderRightWidth', 'borderRightColor', 'borderBottomWidth', 'borderBottomColor',
        'overflowX', 'overflowY', 'userSelect', 'marginTop', 'marginLeft',
      ]),
      lamp: pick(css('.lamp'), ['width', 'height', 'borderRadius', 'backgroundColor', 'flexShrink']),
      words: pick(css('#words'), ['whiteSpace', 'overflowX', 'textOverflow', 'flexGrow']),
      stop: pick(css('#stop'), [
        'fontWeight', 'fontSize', 'fontFamily', 'color', 'backgroundColor', 'borderTopStyle', 'borderTopLeftRadius',
        'borderBottomRightRadius', 'paddingTop', 'paddingBottom', 'paddingLeft', 'paddingRight', 'cursor', 'flexShrink',
      ]),
    };
  });
  assert.deepEqual(look, {
    root: { colorScheme: 'dark', overflowX: 'hidden', overflowY: 'hidden' },
    body: {
      backgroundColor: 'rgb(10, 14, 28)',
      color: 'rgb(232, 236, 248)',
      fontSize: '13.5px',
      fontFamily: '"Segoe UI", system-ui, sans-serif',
      lineHeight: '16.2px',
      display: 'flex',
      flexDirection: 'row',
      alignItems: 'center',
      columnGap: '10px',
      paddingLeft: '14px',
      paddingRight: '8px',
      borderTopWidth: '0px',
      borderLeftWidth: '1px',
      borderLeftColor: BAR_COLOUR,
      borderRightWidth: '1px',
      borderRightColor: BAR_COLOUR,
      borderBottomWidth: '1px',
      borderBottomColor: BAR_COLOUR,
      overflowX: 'hidden',
      overflowY: 'hidden',
      userSelect: 'none',
      marginTop: '0px',
      marginLeft: '0px',
    },
    lamp: { width: '10px', height: '10px', borderRadius: '50%', backgroundColor: BAR_COLOUR, flexShrink: '0' },
    words: { whiteSpace: 'nowrap', overflowX: 'hidden', textOverflow: 'ellipsis', flexGrow: '1' },
    stop: {
      fontWeight: '700',
      fontSize: '13.5px',
      fontFamily: '"Segoe UI", system-ui, sans-serif',
      color: 'rgb(10, 14, 28)',
      backgroundColor: BAR_COLOUR,
      borderTopStyle: 'none',
      borderTopLeftRadius: '7px',
      borderBottomRightRadius: '7px',
      paddingTop: '6px',
      paddingBottom: '6px',
      paddingLeft: '16px',
      paddingRight: '16px',
      cursor: 'pointer',
      flexShrink: '0',
    },
  });

  // Nothing can be selected, not even with the keyboard.
  await pg.page.keyboard.press('Control+A');
  assert.equal(await pg.page.evaluate(() => String(getSelection())), '');
});

pageTest('one row filling the window: lamp, words taking the rest, Stop, all centred', async (pg) => {
  await pg.openPage('live.html');
  const body = await rect(pg, 'body');
  assert.deepEqual(body, { left: 0, right: 460, top: 0, bottom: 46, width: 460, height: 46 });
  const lamp = await rect(pg, '.lamp');
  const words = await rect(pg, '#words');
  const stop = await rect(pg, '#stop');
  assert.equal(lamp.left, 1 + 14, 'border and left padding before the lamp');
  assert.equal(words.left, lamp.right + 10);
  assert.equal(stop.left, words.right + 10, 'short words still take all the width left');
  assert.equal(stop.right, 460 - 1 - 8, 'right padding and border after Stop');
  const contentMiddle = (0 + 45) / 2;
  for (const [what, r] of [['lamp', lamp], ['words', words], ['stop', stop]]) {
    assert.ok(Math.abs((r.top + r.bottom) / 2 - contentMiddle) <= 0.5, `${what} centred: ${r.top}..${r.bottom}`);
  }
  const scroll = await pg.page.evaluate(() => {
    const el = document.scrollingElement;
    return { width: el.scrollWidth, height: el.scrollHeight, bars: window.innerWidth - el.clientWidth };
  });
  assert.deepEqual(scroll, { width: 460, height: 46, bars: 0 });
});

const LONG_LABELS = [
  'Ana Lindqvist-Moreno is controlling this PC. 14 watching, among them several from the studio in the other building',
  'W'.repeat(400),
];

pageTest('a very long label ends in an ellipsis on one line and Stop keeps its size', async (pg) => {
  await pg.openPage('live.html');
  const stopBefore = await rect(pg, '#stop');
  const wordsBefore = await rect(pg, '#words');
  let call = await pg.nextCall('get_live');
  for (const label of LONG_LABELS) {
    await pg.resolve(call, { active: true, words: label });
    assert.equal(await pg.text('words'), label, 'the whole label is in the element');
    const words = await pg.page.$eval('#words', (el) => ({
      overflows: el.scrollWidth > el.clientWidth,
      lines: el.getClientRects().length,
    }));
    assert.deepEqual(words, { overflows: true, lines: 1 }, label.slice(0, 20));
    assert.deepEqual(await rect(pg, '#words'), wordsBefore, 'the words keep their box');
    assert.deepEqual(await rect(pg, '#stop'), stopBefore, 'Stop keeps its size and place');
    const width = await pg.page.evaluate(() => document.scrollingElement.scrollWidth);
    assert.equal(width, 460, 'no sideways overflow');
    if (label === LONG_LABELS[0]) await screenshot(pg.page, 'live-bar-long.png');
    await pg.advance(BEAT_MS);
    call = await pg.nextCall('get_live');
  }
});

pageTest('a typical bar at 460 x 46', async (pg) => {
  await pg.openPage('live.html');
  await settleBeat(pg, 'resolve', { active: true, words: 'Ana is controlling this PC. 2 watching' });
  await screenshot(pg.page, 'live-bar.png');
  await pg.pointAt('stop');
  await screenshot(pg.page, 'live-bar-hover.png');
});

pageTest('Stop: lighter under the pointer, an outline only for keyboard focus', async (pg) => {
  await pg.openPage('live.html');
  const stopLook = () =>
    pg.page.$eval('#stop', (el) => {
      const s = getComputedStyle(el);
      return { background: s.backgroundColor, outline: `${s.outlineStyle} ${s.outlineWidth} ${s.outlineColor}`, offset: s.outlineOffset };
    });
  await pg.page.keyboard.press('Tab');
  assert.equal(await pg.page.evaluate(() => document.activeElement.id), 'stop');
  assert.deepEqual(await stopLook(), {
    background: BAR_COLOUR,
    outline: 'solid 2px rgb(232, 236, 248)',
    offset: '2px',
  });

  await pg.page.evaluate(() => document.activeElement.blur());
  await pg.pointAt('stop');
  assert.equal((await stopLook()).background, 'rgb(255, 192, 127)');
  await pg.page.mouse.down();
  await pg.page.mouse.up();
  assert.equal(await pg.page.evaluate(() => document.activeElement.id), 'stop');
  assert.equal((await stopLook()).outline.split(' ')[0], 'none', 'no outline after a click');
});

pageTest('the lamp pulses to 0.35 and back every 1.6 s in ease-in-out steps, still under reduced motion', async (pg) => {
  await expectLampPulse(pg, () => pg.openPage('live.html'));
});

pageTest('a lamp step lays out and paints nothing of the bar: the lamp has a layer of its own', async (pg) => {
  let beat;
  await expectLampStepsPaintNothing(
    pg,
    async () => {
      await pg.openPage('live.html');
      beat = await pg.nextCall('get_live');
    },
    () => pg.resolve(beat, { active: true, words: 'Ana is watching this PC' }),
  );
  assert.equal(await pg.text('words'), 'Ana is watching this PC');
});

pageTest('the first get_live goes out at load, and no other before it settles', async (pg) => {
  await pg.openPage('live.html');
  const calls = await pg.calls();
  assert.deepEqual(
    calls.map((c) => [c.name, c.args]),
    [['get_live', {}]],
  );
  await pg.advance(10_000);
  assert.equal((await pg.calls()).length, 1, 'a slow get_live holds the heartbeat');
  assert.equal(await pg.text('words'), DEFAULT_WORDS);
  await settleBeat(pg, 'resolve', { active: true, words: 'Ana is watching this PC' });
  await expectNextBeat(pg, 'after the slow call');
});

// Each answer, held for a while before it settles; the next call is counted from the settling.
const OUTCOMES = [
  { how: 'resolve', value: { active: true, words: 'Ana is watching this PC' }, heldMs: 0 },
  { how: 'reject', value: 'app_only', heldMs: 40 },
  { how: 'resolve', value: null, heldMs: 1000 },
  { how: 'reject', value: 'app_only', heldMs: 299 },
  { how: 'resolve', value: { active: false }, heldMs: 301 },
  { how: 'resolve', value: 'not a view', heldMs: 0 },
  { how: 'resolve', value: { active: true, words: 'Ben is controlling this PC' }, heldMs: 5 },
];

pageTest('the heartbeat: the next get_live 300 ms after each settles, whatever the answer', async (pg) => {
  await pg.openPage('live.html');
  for (const { how, value, heldMs } of OUTCOMES) {
    const what = `${how} ${JSON.stringify(value)} after ${heldMs} ms`;
    const count = (await liveCalls(pg)).length;
    await pg.advance(heldMs);
    assert.equal((await liveCalls(pg)).length, count, `${what}: no overlap while it is open`);
    await settleBeat(pg, how, value);
    assert.equal((await pg.unsettled()).length, 0, what);
    await expectNextBeat(pg, what);
  }
  assert.equal(await pg.text('words'), 'Ben is controlling this PC');
});

pageTest('get_live failing every time still calls again every 300 ms and keeps the words', async (pg) => {
  await pg.openPage('live.html');
  await settleBeat(pg, 'resolve', { active: true, words: 'Ana is watching this PC' });
  await expectNextBeat(pg, 'after the success');
  for (let i = 1; i <= 12; i += 1) {
    await settleBeat(pg, 'reject', 'app_only');
    assert.equal(await pg.text('words'), 'Ana is watching this PC', `failure ${i}`);
    await expectNextBeat(pg, `failure ${i}`);
  }
  assert.equal((await liveCalls(pg)).length, 14);
});

// What a view shows; before each, other words stand, so that the fall-back is a real redraw.
const VIEWS = [
  { view: { active: true, words: 'Ana is controlling this PC' }, shown: 'Ana is controlling this PC' },
  { view: { active: false, words: 'Ana and Ben are watching this PC' }, shown: 'Ana and Ben are watching this PC' },
  { view: { active: true, words: '' }, shown: DEFAULT_WORDS },
  { view: { active: true }, shown: DEFAULT_WORDS },
  { view: { active: true, words: null }, shown: DEFAULT_WORDS },
  { view: {}, shown: DEFAULT_WORDS },
  { view: null, shown: DEFAULT_WORDS },
];

const CHANNELS = {
  'get_live': async (pg, view) => {
    await settleBeat(pg, 'resolve', view);
    await pg.advance(BEAT_MS);
  },
  'the "live" event': (pg, view) => pg.emitEvent('live', view),
};

for (const [channel, send] of Object.entries(CHANNELS)) {
  pageTest(`drawing views from ${channel}: the words, or "${DEFAULT_WORDS}" when empty or missing`, async (pg) => {
    await pg.openPage('live.html');
    for (const { view, shown } of VIEWS) {
      await send(pg, { active: true, words: 'Someone else is watching this PC' });
      assert.equal(await pg.text('words'), 'Someone else is watching this PC');
      await send(pg, view);
      assert.equal(await pg.text('words'), shown, JSON.stringify(view));
    }
  });
}

pageTest('the "live" event draws between heartbeats; other events do not', async (pg) => {
  await pg.openPage('live.html');
  assert.deepEqual(await pg.page.evaluate(() => [...window.__shim.listeners.keys()]), ['live']);
  await pg.emitEvent('live', { active: true, words: 'Ana is watching this PC' });
  assert.equal(await pg.text('words'), 'Ana is watching this PC');
  assert.equal((await pg.calls()).length, 1, 'an event asks nothing');
  await settleBeat(pg, 'resolve', { active: true, words: 'Ana is watching this PC' });
  await pg.emitEvent('live', { active: true, words: 'Ana is controlling this PC' });
  assert.equal(await pg.text('words'), 'Ana is controlling this PC');
  await expectNextBeat(pg, 'an event leaves the rhythm alone');
});

pageTest('the same words again are not written again', async (pg) => {
  await pg.openPage('live.html');
  await pg.page.evaluate(() => {
    window.__writes = 0;
    new MutationObserver((records) => (window.__writes += records.length)).observe(
      document.getElementById('words'),
      { childList: true, characterData: true, subtree: true },
    );
  });
  const writes = () => pg.page.evaluate(() => window.__writes);
  for (let i = 0; i < 5; i += 1) {
    await settleBeat(pg, 'resolve', { active: true, words: '' });
    await pg.advance(BEAT_MS);
  }
  assert.equal(await writes(), 0, 'the load-time words stand as they are');
  for (let i = 0; i < 5; i += 1) {
    await settleBeat(pg, 'resolve', { active: true, words: 'Ana is watching this PC' });
    await pg.emitEvent('live', { active: true, words: 'Ana is watching this PC' });
    await pg.advance(BEAT_MS);
  }
  assert.equal(await writes(), 1, 'new words written once, then left alone');
});

// Ways to press Stop; each is one click, so each sends exactly one stop_live_view.
const PRESSES = {
  'a click': (pg) => pg.page.click('#stop'),
  Enter: async (pg) => {
    await pg.page.focus('#stop');
    await pg.page.keyboard.press('Enter');
  },
  Space: async (pg) => {
    await pg.page.focus('#stop');
    await pg.page.keyboard.press('Space');
  },
};

const stopCalls = async (pg) => (await pg.calls()).filter((c) => c.name === 'stop_live_view');

pageTest('Stop sends one stop_live_view per press, without arguments, and changes nothing', async (pg) => {
  await pg.openPage('live.html');
  await settleBeat(pg, 'resolve', { active: true, words: 'Ana is controlling this PC' });
  const page = await pg.page.evaluate(() => document.body.outerHTML);
  let sent = 0;
  for (const [press, run] of Object.entries(PRESSES)) {
    await run(pg);
    await pg.flush();
    sent += 1;
    const calls = await stopCalls(pg);
    assert.equal(calls.length, sent, press);
    assert.deepEqual(calls.at(-1).args, {}, `${press}: no arguments`);
    assert.equal(await pg.page.evaluate(() => document.body.outerHTML), page, `${press}: the page is unchanged`);
  }
  // Presses while earlier ones are still open each send again.
  await pg.page.click('#stop');
  await pg.page.click('#stop');
  await pg.flush();
  assert.equal((await stopCalls(pg)).length, sent + 2);

  // Answers are ignored: neither a result nor a refusal draws anything or logs an error.
  const open = await pg.unsettled('stop_live_view');
  await pg.resolve(open[0], { active: false, words: 'A result is not drawn' });
  await pg.reject(open[1], 'app_only');
  await pg.reject(open[2], 'window gone');
  assert.equal(await pg.page.evaluate(() => document.body.outerHTML), page, 'the answers drew nothing');

  // The heartbeat goes on as before.
  await expectNextBeat(pg, 'after Stop');
});
