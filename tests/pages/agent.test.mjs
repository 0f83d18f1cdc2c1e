// The agent bar: its document and look, words from get_agent_bar once and from the "agent"
// event, and Stop.

import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { expectLampPulse, expectLampStepsPaintNothing, pageSuite, REPO, screenshot } from './harness.mjs';

const AGENT_HTML = readFileSync(join(REPO, 'ui', 'agent.html'), 'utf8');
const LOAD_WORDS = 'An agent is using this PC';
const TOOLTIP = 'Stops computer use by agents on this PC for 15 minutes';
const BAR_COLOUR = 'rgb(127, 212, 255)';
const HOVER_COLOUR = 'rgb(179, 230, 255)';

const pageTest = pageSuite({ viewport: { width: 460, height: 46 }, answers: {} });

const box = (pg, selector) =>
  pg.page.$eval(selector, (el) => {
    const { left, right, top, bottom } = el.getBoundingClientRect();
    return { left, right, top, bottom };
  });

async function openBar(pg) {
  await pg.openPage('agent.html');
  return pg.nextCall('get_agent_bar');
}

pageTest('the document: title, load words, one nonce style block and no inline script', async (pg) => {
  assert.deepEqual(AGENT_HTML.match(/<style\b[^>]*>/g), ['<style nonce="KORVANE_STYLE_NONCE">']);
  await openBar(pg);
  const doc = await pg.page.evaluate(() => ({
    lang: document.documentElement.lang,
    title: document.title,
    body: [...document.body.children].map((el) =>
      [el.tagName, el.id || el.className, el.getAttribute('role') ?? el.getAttribute('aria-hidden'), el.textContent].join('|')),
    inlineScripts: [...document.scripts].filter((s) => !s.src).length,
    styleAttributes: document.querySelectorAll('[style]').length,
    tooltip: document.getElementById('stop').title,
  }));
  assert.deepEqual(doc, {
    lang: 'en',
    title: 'Korvane agent at this PC',
    body: ['SPAN|lamp|true|', `SPAN|words|status|${LOAD_WORDS}`, 'BUTTON|stop||Stop', 'SCRIPT|||'],
    inlineScripts: 0,
    styleAttributes: 0,
    tooltip: TOOLTIP,
  });
  assert.deepEqual(pg.requests, ['/agent.html', '/agent.js'], 'no other resources');
  assert.deepEqual(await pg.page.evaluate(() => [...window.__shim.listeners.keys()]), ['agent']);
});

pageTest('the look: the bar colour on border, lamp and Stop, lighter under the pointer', async (pg) => {
  await openBar(pg);
  const look = () =>
    pg.page.evaluate(() => {
      const css = (s) => getComputedStyle(document.querySelector(s));
      const body = css('body');
      return {
        body: [body.backgroundColor, body.color, body.borderTopWidth, body.borderLeftColor, body.borderRightColor,
          body.borderBottomColor, body.fontSize, body.userSelect],
        lamp: [css('.lamp').backgroundColor, css('.lamp').width, css('.lamp').borderRadius],
        stop: [css('#stop').backgroundColor, css('#stop').color, css('#stop').fontWeight, css('#stop').borderTopLeftRadius],
      };
    });
  assert.deepEqual(await look(), {
    body: ['rgb(10, 14, 28)', 'rgb(232, 236, 248)', '0px', BAR_COLOUR, BAR_COLOUR, BAR_COLOUR, '13.5px', 'none'],
    lamp: [BAR_COLOUR, '10px', '50%'],
    stop: [BAR_COLOUR, 'rgb(10, 14, 28)', '700', '7px'],
  });
  await pg.pointAt('stop');
  assert.equal((await look()).stop[0], HOVER_COLOUR);
  const scroll = await pg.page.evaluate(() => [document.scrollingElement.scrollWidth, document.scrollingElement.scrollHeight]);
  assert.deepEqual(scroll, [460, 46], 'no scroll bars');
});

pageTest('get_agent_bar is asked once at load, and a failure keeps the load words', async (pg) => {
  const first = await openBar(pg);
  assert.deepEqual(first.args, {});
  await pg.reject(first, 'app_only');
  assert.equal(await pg.text('words'), LOAD_WORDS);
  await pg.advance(60_000);
  assert.equal((await pg.calls()).length, 1, 'never asked again: the event carries the rest');
});

// Views that carry no words leave what is on screen; each follows words that are not the load words.
const WORDLESS = [null, {}, { words: null }, { words: '' }, { words: 42 }, 'Ana · Using this PC'];

pageTest('empty or missing words leave the words on screen, from the command and from the event', async (pg) => {
  const first = await openBar(pg);
  await pg.resolve(first, { words: null });
  assert.equal(await pg.text('words'), LOAD_WORDS, 'the command without words');
  const shown = 'Ana · Desktop use · 1:01 left';
  await pg.emitEvent('agent', { words: shown });
  assert.equal(await pg.text('words'), shown);
  for (const payload of WORDLESS) {
    await pg.emitEvent('agent', payload);
    assert.equal(await pg.text('words'), shown, JSON.stringify(payload));
  }
  await pg.emitEvent('agent', { words: 'Ana · Desktop use · 1:00 left' });
  assert.equal(await pg.text('words'), 'Ana · Desktop use · 1:00 left');
  await pg.emitEvent('live', { words: 'not for this bar' });
  assert.equal(await pg.text('words'), 'Ana · Desktop use · 1:00 left', 'another event draws nothing');
});

pageTest('a very long label ends in an ellipsis on one line and Stop keeps its size', async (pg) => {
  const first = await openBar(pg);
  const stopBefore = await box(pg, '#stop');
  const label = `${'Ana Lindqvist-Moreno from the studio in the other building '.repeat(2).slice(0, 60)} · Desktop use · 14:59 left`;
  await pg.resolve(first, { words: label });
  assert.equal(await pg.text('words'), label);
  const words = await pg.page.$eval('#words', (el) => ({
    cut: el.scrollWidth > el.clientWidth,
    ellipsis: getComputedStyle(el).textOverflow,
    lines: el.getClientRects().length,
  }));
  assert.deepEqual(words, { cut: true, ellipsis: 'ellipsis', lines: 1 });
  assert.deepEqual(await box(pg, '#stop'), stopBefore, 'Stop keeps its size and place');
  assert.equal((await box(pg, '#stop')).right, 460 - 1 - 8);
  await screenshot(pg.page, 'agent-bar-long.png');
  await pg.emitEvent('agent', { words: 'Ana · Looking at this PC' });
  await screenshot(pg.page, 'agent-bar.png');
});

pageTest('the lamp pulses to 0.35 and back every 1.6 s in ease-in-out steps, still under reduced motion', async (pg) => {
  await expectLampPulse(pg, () => openBar(pg));
});

pageTest('a lamp step lays out and paints nothing of the bar: the lamp has a layer of its own', async (pg) => {
  await expectLampStepsPaintNothing(
    pg,
    () => openBar(pg),
    () => pg.emitEvent('agent', { words: 'Ana · Using this PC' }),
  );
  assert.equal(await pg.text('words'), 'Ana · Using this PC');
});

pageTest('Stop sends one stop_agents per click, without arguments, and changes nothing itself', async (pg) => {
  await pg.resolve(await openBar(pg), { words: 'Ana · Using this PC' });
  const before = await pg.page.evaluate(() => document.body.outerHTML);
  const stops = async () => (await pg.calls()).filter((c) => c.name === 'stop_agents');
  for (let click = 1; click <= 3; click += 1) {
    await pg.page.click('#stop');
    await pg.flush();
    const sent = await stops();
    assert.equal(sent.length, click, `click ${click}`);
    assert.deepEqual(sent.at(-1).args, {});
  }
  await pg.page.focus('#stop');
  await pg.page.keyboard.press('Enter');
  await pg.flush();
  assert.equal((await stops()).length, 4, 'Enter is one press too');

  // Neither an answer nor a refusal draws anything or logs an error.
  const open = await pg.unsettled('stop_agents');
  await pg.resolve(open[0], null);
  await pg.resolve(open[1], { words: 'not drawn' });
  await pg.reject(open[2], 'app_only');
  assert.equal(await pg.page.evaluate(() => document.body.outerHTML), before);
  assert.equal((await pg.calls()).filter((c) => c.name === 'get_agent_bar').length, 1);
});
