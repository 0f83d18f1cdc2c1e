// The update banner, the countdown, the update words and the guarded update buttons.

import assert from 'node:assert/strict';
import { NOW, pageSuite, snapshot } from './harness.mjs';

const pageTest = pageSuite();

const ready = (offer, extra = {}) => snapshot({ update: { state: 'ready', version: '0.1.2', offer }, ...extra });
const closing = (offer, msLeft, delaysLeft = 1) =>
  snapshot({
    update: { state: 'closing', version: '0.1.2', offer },
    countdown: { deadline_ms: NOW + msLeft, delays_left: delaysLeft },
  });

async function updateUi(pg) {
  const ids = ['countdown', 'countdown-detail', 'update-problem', 'countdown-actions', 'install-update', 'delay-update', 'check-update'];
  const out = {};
  for (const id of ids) out[id] = await pg.shown(id);
  return out;
}

// Words, banner and the App-section button for each update state.
const PHASES = [
  { state: 'off', words: 'Version 0.1.1-alpha.106', banner: false, check: null },
  { state: '', words: 'Version 0.1.1-alpha.106', banner: false, check: ['Check for updates', false] },
  { state: 'checking', words: 'Checking for updates', banner: false, check: ['Checking…', true] },
  { state: 'downloading', words: 'Downloading update 0.1.2', banner: false, check: ['Downloading…', true] },
  { state: 'current', words: 'Version 0.1.1-alpha.106. Up to date', banner: false, check: ['Check for updates', false] },
  { state: 'ready', words: 'Version 0.1.1-alpha.106. Update 0.1.2 is ready', banner: false, check: ['Install now', false] },
  { state: 'saving', words: 'Saving your project and closing Ovek', banner: true, check: null },
  { state: 'installing', words: 'Installing update 0.1.2', banner: true, check: null },
  { state: 'failed', words: 'Version 0.1.1-alpha.106. The update failed', banner: false, check: ['Check for updates', false] },
  { state: 'mystery', words: 'Version 0.1.1-alpha.106', banner: false, check: ['Check for updates', false] },
];

pageTest('update words, banner and button for every update state', async (pg) => {
  await pg.open(pg.baseUrl, snapshot());
  for (const { state, words, banner, check } of PHASES) {
    await pg.emit(snapshot({ update: { state, version: '0.1.2', offer: state === 'ready' ? 'o-1' : null } }));
    assert.equal(await pg.text('update-words'), words, state);
    assert.equal(await pg.shown('countdown'), banner, `${state}: banner`);
    if (banner) assert.equal(await pg.text('countdown-words'), words, `${state}: banner words`);
    assert.equal(await pg.shown('check-update'), check !== null, `${state}: check-update shown`);
    if (check) {
      assert.deepEqual([await pg.text('check-update'), await pg.disabled('#check-update')], check, state);
    }
  }
  // Without a version, the words carry none.
  await pg.emit(snapshot({ update: { state: 'installing', version: null, offer: null } }));
  assert.equal(await pg.text('update-words'), 'Installing update ');
});

pageTest('"closing" with 7.2 s left counts down and then starts the update', async (pg) => {
  await pg.open(pg.baseUrl, closing('o-7', 7200));
  assert.equal(await pg.text('countdown-words'), 'Korvane updates in 8 seconds');
  assert.equal(await pg.text('update-words'), 'Update 0.1.2 is ready to install');
  assert.deepEqual(await updateUi(pg), {
    countdown: true,
    'countdown-detail': true,
    'update-problem': false,
    'countdown-actions': true,
    'install-update': true,
    'delay-update': true,
    'check-update': false,
  });
  assert.equal(await pg.disabled('#install-update'), false);
  assert.equal(await pg.disabled('#delay-update'), false);

  await pg.advance(1000);
  assert.equal(await pg.text('countdown-words'), 'Korvane updates in 7 seconds');
  await pg.advance(6000); // 0.2 s left
  assert.equal(await pg.text('countdown-words'), 'Korvane updates in 1 seconds');
  await pg.advance(500); // past the deadline
  assert.equal(await pg.text('countdown-words'), 'Starting update');
  assert.equal(await pg.shown('countdown-actions'), false);
  assert.equal(await pg.shown('check-update'), false, 'the banner is up');
  assert.deepEqual(
    [await pg.text('check-update'), await pg.disabled('#check-update'), await pg.disabled('#delay-update')],
    ['Starting…', true, true],
  );
});

pageTest('a snapshot drawn exactly at the deadline shows "Starting update"', async (pg) => {
  await pg.open(pg.baseUrl, closing('o-7', 0));
  assert.equal(await pg.text('countdown-words'), 'Starting update');
  assert.equal(await pg.shown('countdown-actions'), false);
  assert.equal(await pg.shown('countdown'), true);
});

pageTest('the countdown timer stops once the countdown is gone', async (pg) => {
  await pg.open(pg.baseUrl, closing('o-7', 3000));
  await pg.emit(snapshot({ update: { state: 'installing', version: '0.1.2', offer: null }, countdown: { deadline_ms: NOW + 3000, delays_left: 1 } }));
  assert.equal(await pg.text('countdown-words'), 'Installing update 0.1.2', 'a countdown outside "closing" is not drawn');
  await pg.advance(5000);
  assert.equal(await pg.text('countdown-words'), 'Installing update 0.1.2');
  assert.equal(await pg.shown('countdown-detail'), false);
});

pageTest('"Wait 15 minutes" shows only while delays are left', async (pg) => {
  await pg.open(pg.baseUrl, closing('o-7', 60_000, 0));
  assert.equal(await pg.shown('delay-update'), false);
  assert.equal(await pg.shown('install-update'), true);
  await pg.emit(closing('o-7', 60_000, 2));
  assert.equal(await pg.shown('delay-update'), true);

  // Delay: sent with the offer on screen; its null answer draws nothing.
  await pg.page.click('#delay-update');
  const delay = await pg.nextCall('delay_update');
  assert.deepEqual(delay.args, { offer: 'o-7' });
  assert.equal(await pg.disabled('#delay-update'), true, 'pending');
  assert.equal(await pg.disabled('#install-update'), true, 'pending');
  await pg.resolve(delay, null);
  assert.equal(await pg.disabled('#delay-update'), false, 'cleared when settled');
  assert.equal(await pg.shown('delay-update'), true, 'nothing redrawn until the next event');
  assert.deepEqual(await pg.unsettled(), []);
});

pageTest('"ready" with a client notice: banner with the notice, no delay, no repeat below', async (pg) => {
  const notice = 'Close Ovek and let the client finish its work before quitting.';
  await pg.open(pg.baseUrl, ready('o-1', { client_notice: notice }));
  assert.deepEqual(await updateUi(pg), {
    countdown: true,
    'countdown-detail': false,
    'update-problem': true,
    'countdown-actions': true,
    'install-update': true,
    'delay-update': false,
    'check-update': false,
  });
  assert.equal(await pg.text('countdown-words'), 'Version 0.1.1-alpha.106. Update 0.1.2 is ready');
  assert.equal(await pg.text('update-problem'), notice);
  assert.equal(await pg.text('install-update'), 'Install now');
  assert.equal(await pg.disabled('#install-update'), false);
  assert.equal(await pg.text('client-words'), 'Client 1.0.24 is running');

  await pg.page.click('#install-update');
  const install = await pg.nextCall('check_update');
  assert.deepEqual(install.args, { offer: 'o-1' });
});

pageTest('"ready" without a notice: no banner, the App button reads "Install now"', async (pg) => {
  await pg.open(pg.baseUrl, ready('o-1'));
  assert.equal(await pg.shown('countdown'), false);
  assert.equal(await pg.shown('check-update'), true);
  assert.equal(await pg.text('check-update'), 'Install now');
  await pg.page.click('#check-update');
  const install = await pg.nextCall('check_update');
  assert.deepEqual(install.args, { offer: 'o-1' });
  assert.equal(await pg.disabled('#check-update'), true, 'pending');
  await pg.resolve(install, snapshot({ update: { state: 'installing', version: '0.1.2', offer: null } }));
  assert.equal(await pg.shown('countdown'), true);
  assert.equal(await pg.text('countdown-words'), 'Installing update 0.1.2');
});

pageTest('an offer that changes between pointer down and click does nothing', async (pg) => {
  await pg.open(pg.baseUrl, snapshot());
  // A plain press checks for updates.
  await pg.pointAt('check-update');
  await pg.page.mouse.down();
  await pg.page.mouse.up();
  const check = await pg.nextCall('check_update');
  assert.deepEqual(check.args, { offer: null });
  await pg.resolve(check, snapshot());

  // A new offer arrives while the pointer is down.
  await pg.page.mouse.down();
  await pg.emit(ready('o-new'));
  assert.equal(await pg.text('check-update'), 'Install now');
  await pg.page.mouse.up();
  await pg.flush();
  assert.deepEqual(await pg.unsettled(), [], 'the press meant "Check for updates"');

  // The next press acts on what it sees.
  await pg.page.mouse.down();
  await pg.page.mouse.up();
  assert.deepEqual((await pg.nextCall('check_update')).args, { offer: 'o-new' });
});

pageTest('a key press remembers the offer too, and a repeated key is swallowed', async (pg) => {
  await pg.open(pg.baseUrl, ready('o-1'));
  await pg.page.focus('#check-update');
  await pg.page.keyboard.down(' ');
  await pg.emit(ready('o-2'));
  await pg.page.keyboard.up(' ');
  await pg.flush();
  assert.deepEqual(await pg.unsettled(), [], 'space pressed on another offer');

  await pg.page.keyboard.down('Enter');
  const first = await pg.nextCall('check_update');
  assert.deepEqual(first.args, { offer: 'o-2' });
  await pg.resolve(first, ready('o-2'));
  assert.equal(await pg.disabled('#check-update'), false);
  await pg.page.keyboard.down('Enter'); // held: a key repeat
  await pg.page.keyboard.up('Enter');
  await pg.flush();
  assert.deepEqual(await pg.unsettled(), [], 'a repeat does not press again');
});

// A press that never became a click must not block a later activation without a press.
const FORGETTING = [
  { how: 'focus moves away', after: (pg) => pg.page.focus('#restart-client') },
  {
    how: 'the pointer is cancelled',
    after: (pg) => pg.page.$eval('#check-update', (b) => b.dispatchEvent(new PointerEvent('pointercancel'))),
  },
];

for (const { how, after } of FORGETTING) {
  pageTest(`a remembered offer is forgotten when ${how}`, async (pg) => {
    await pg.open(pg.baseUrl, ready('o-1'));
    const box = await pg.pointAt('check-update');
    await pg.page.mouse.down();
    assert.equal(await pg.page.evaluate(() => document.activeElement.id), 'check-update', 'pressed');
    await pg.page.mouse.move(box.x + box.width / 2, box.y - 300);
    await pg.page.mouse.up(); // released elsewhere: no click
    await after(pg);
    await pg.emit(ready('o-2'));
    // Activated without a press (assistive technology): acts on the offer on screen.
    await pg.page.$eval('#check-update', (b) => b.click());
    assert.deepEqual((await pg.nextCall('check_update')).args, { offer: 'o-2' });
  });
}

pageTest('a hidden update button does nothing when activated', async (pg) => {
  // Enabled but hidden: the App button while the banner is up, the delay with no delays left.
  await pg.open(pg.baseUrl, ready('o-1', { client_notice: 'Close Ovek first.' }));
  assert.equal(await pg.disabled('#check-update'), false);
  await pg.page.$eval('#check-update', (b) => b.click());
  await pg.emit(closing('o-1', 60_000, 0));
  assert.equal(await pg.disabled('#delay-update'), false);
  await pg.page.$eval('#delay-update', (b) => b.click());
  await pg.flush();
  assert.deepEqual(await pg.unsettled(), []);
  // The banner's own button still works.
  await pg.page.$eval('#install-update', (b) => b.click());
  assert.deepEqual((await pg.nextCall('check_update')).args, { offer: 'o-1' });
});

pageTest('an older update request settling does not clear a newer one', async (pg) => {
  await pg.open(pg.baseUrl, snapshot());
  await pg.page.click('#check-update');
  const older = await pg.nextCall('check_update');
  assert.deepEqual(older.args, { offer: null });
  assert.equal(await pg.disabled('#check-update'), true);

  // A new phase arrives while the manual check is in flight: the install button is free again.
  await pg.emit(ready('o-1'));
  assert.equal(await pg.disabled('#check-update'), false);
  await pg.page.click('#check-update');
  const newer = (await pg.unsettled('check_update')).find((c) => c.id !== older.id);
  assert.deepEqual(newer.args, { offer: 'o-1' });
  assert.equal(await pg.disabled('#check-update'), true);

  await pg.reject(older, 'update_failed');
  const reread = await pg.nextCall('get_state');
  await pg.resolve(reread, ready('o-1'));
  assert.equal(await pg.disabled('#check-update'), true, 'the newer request still pends');

  await pg.resolve(newer, ready('o-1'));
  assert.equal(await pg.disabled('#check-update'), false);
});

pageTest('status texts are rewritten only when they change', async (pg) => {
  const notice = 'The installer could not start.';
  await pg.open(pg.baseUrl, ready('o-1', { client_notice: notice }));
  await pg.page.evaluate(() => {
    window.__mutations = { 'update-words': 0, 'update-problem': 0, words: 0 };
    for (const id of Object.keys(window.__mutations)) {
      new MutationObserver((list) => (window.__mutations[id] += list.length)).observe(document.getElementById(id), {
        childList: true,
        characterData: true,
        subtree: true,
      });
    }
  });
  await pg.emit(ready('o-1', { client_notice: notice }));
  await pg.emit(ready('o-1', { client_notice: notice }));
  assert.deepEqual(await pg.page.evaluate(() => window.__mutations), { 'update-words': 0, 'update-problem': 0, words: 0 });

  await pg.emit(ready('o-1', { client_notice: 'Something else.' }));
  assert.equal(await pg.text('update-problem'), 'Something else.');
  const counts = await pg.page.evaluate(() => window.__mutations);
  assert.ok(counts['update-problem'] > 0, 'a changed text is written');
  assert.equal(counts['update-words'], 0);
});
