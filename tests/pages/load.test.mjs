// The page as it loads, its texts, its look, and the lamp.

import assert from 'node:assert/strict';
import { pageSuite, screenshot, snapshot } from './harness.mjs';

const pageTest = pageSuite();

// Everything the page says before a snapshot arrives, byte for byte.
const LOAD_TEXTS = {
  words: 'Starting',
  'countdown-words': '',
  'countdown-detail': 'Desktop restarts itself. Ovek stays open with your work.',
  'install-update': 'Install now',
  'delay-update': 'Wait 15 minutes',
  'signin-hint':
    'These switches work once this PC is signed in. Sign-in happens the first time an agent app uses Korvane on this PC.',
  'stills-pause': 'Pause timed pictures',
  'stills-resume': 'Resume timed pictures',
  'paused-words': 'Paused',
  resume: 'Resume now',
  'notification-hint':
    'Brief alerts are silent and disappear after six seconds. Off keeps the ship’s unread badge. This setting applies only to this PC.',
  'new-project-dir-hint': 'That folder was not found on this PC.',
  'update-words': 'Version',
  'check-update': 'Check for updates',
  'client-words': 'Client',
  'restart-client': 'Restart the client',
};

const SWITCHES = [
  {
    selector: 'input[data-privacy="autostart"]',
    label: 'Start at sign-in',
    note: 'Korvane starts when you sign in, in the tray.',
  },
  {
    selector: 'input[data-privacy="remote_commands"]',
    label: 'Allow remote open, close and sync',
    note: 'People and agents in your Studios can open, close and sync Ovek. Approved agents can run work you enable in Machines. A blocked command can include a private picture of its error dialog for you, even when timed pictures are paused or off.',
  },
  {
    selector: 'input[data-privacy="stills"]',
    label: 'Take timed pictures',
    note: 'Send periodic pictures of the open Ovek window to the project’s Studio. A temporary pause ends automatically. Turning this switch off keeps pictures off.',
  },
  {
    selector: '#live-view',
    label: 'Allow live view',
    note: "Signed-in people in your Studios can watch this PC's screen from the Portal, and use its mouse and keyboard if remote open, close and sync is allowed. A bar at the top of the screen says who is watching and has a Stop button. Nothing is recorded.",
  },
  {
    selector: '#auto-update',
    label: 'Install updates automatically',
    note: 'Desktop lets agents finish for up to 10 minutes, then restarts itself. Ovek stays open with your work.',
  },
  {
    selector: '#ship',
    label: 'Show the ship on the desktop',
    note: 'Minimize to return to the ship. Close to hide it. Right-click the tray icon to show it again or quit Korvane.',
  },
];

pageTest('before any snapshot the page shows its load-time form', async (pg) => {
  await pg.open(pg.baseUrl);
  const page = pg.page;
  assert.equal(await page.title(), 'Korvane');
  assert.equal(await pg.attr('html', 'lang'), 'en');
  assert.equal(await page.textContent('h1'), 'Korvane');
  assert.equal(await pg.attr('#dot', 'class'), 'dot off');
  assert.equal(await pg.attr('#words', 'role'), 'status');
  for (const [id, text] of Object.entries(LOAD_TEXTS)) assert.equal(await pg.text(id), text, `#${id}`);

  for (const id of ['countdown', 'update-problem', 'signin-hint', 'stills-resume-row', 'live-row', 'resume-row', 'new-project-dir-hint']) {
    assert.equal(await pg.shown(id), false, `#${id} is hidden at load`);
  }
  for (const id of ['stills-pause-row', 'pause-row', 'check-update', 'restart-client']) {
    assert.equal(await pg.shown(id), true, `#${id} is shown at load`);
  }
  for (const id of ['stills-duration', 'stills-pause', 'stills-resume']) {
    assert.equal(await pg.disabled(`#${id}`), true, `#${id} is disabled at load`);
  }
  for (const id of ['update-words', 'update-problem', 'stills-words']) {
    assert.equal(await pg.attr(`#${id}`, 'role'), 'status', `#${id} role`);
  }
  assert.equal(await pg.value('#notification-mode'), 'brief');

  // The page asked for the state once (the audio and agents panels for their lists) and listens for "state".
  const calls = await pg.calls();
  assert.deepEqual(calls.map((c) => [c.name, c.args]), [
    ['get_state', {}],
    ['get_audio_devices', { resync: false }],
    ['get_agents', {}],
  ]);
  assert.deepEqual(await page.evaluate(() => [...window.__shim.listeners.keys()]), ['state']);
});

pageTest('labels, explanations and options read as written', async (pg) => {
  await pg.open(pg.baseUrl);
  const page = pg.page;
  for (const { selector, label, note } of SWITCHES) {
    const found = await page.$eval(selector, (input) => ({
      type: input.type,
      label: input.labels[0]?.textContent,
      note: document.getElementById(input.getAttribute('aria-describedby'))?.textContent,
    }));
    assert.deepEqual(found, { type: 'checkbox', label, note }, selector);
  }

  const options = (id) =>
    page.$$eval(`#${id} option`, (list) => list.map((o) => [o.value, o.textContent]));
  assert.deepEqual(await options('stills-duration'), [
    ['30', '30 minutes'],
    ['60', '1 hour'],
    ['480', '8 hours'],
    ['1440', '1 day'],
  ]);
  assert.equal(await page.$eval('#stills-duration', (s) => s.getAttribute('aria-label')), 'Pause timed pictures for');
  assert.deepEqual(await options('notification-mode'), [
    ['brief', 'Brief'],
    ['windows', 'System default'],
    ['off', 'Off'],
  ]);
  assert.deepEqual(await options('channel'), [
    ['release', 'Release'],
    ['beta', 'Beta'],
    ['alpha', 'Alpha'],
  ]);
  const fieldLabel = (id) => page.$eval(`#${id}`, (el) => el.labels[0]?.textContent);
  assert.equal(await fieldLabel('notification-mode'), 'Desktop notifications');
  assert.equal(await fieldLabel('channel'), 'Update channel');
  assert.equal(await fieldLabel('new-project-dir'), 'Folder for new projects');

  const folder = await page.$eval('#new-project-dir', (el) => ({
    type: el.type,
    maxLength: el.maxLength,
    spellcheck: el.spellcheck,
    placeholder: el.placeholder,
  }));
  assert.deepEqual(folder, {
    type: 'text',
    maxLength: 240,
    spellcheck: false,
    placeholder: 'Default: Skarnfield Projects, or Ovek Projects in your home folder',
  });

  const buttons = (attr) =>
    page.$$eval(`button[${attr}]`, (list, a) => list.map((b) => [b.getAttribute(a), b.textContent]), attr);
  assert.deepEqual(await buttons('data-open'), [
    ['chat', 'Chat'],
    ['machines', 'Machines'],
    ['home', 'Portal'],
    ['machines', 'Machines'],
  ]);
  assert.deepEqual(await buttons('data-pause'), [
    ['30', '30 minutes'],
    ['60', '1 hour'],
    ['480', '8 hours'],
    ['1440', '1 day'],
  ]);
  assert.equal(
    await page.$eval('#pause-row', (row) => row.firstElementChild.textContent),
    'Pause commands and pictures',
  );
});

pageTest('the sections stand in their order, with places kept for audio and agents', async (pg) => {
  await pg.open(pg.baseUrl);
  const order = await pg.page.evaluate(() =>
    [...document.body.children]
      .filter((el) => el.tagName !== 'SCRIPT')
      .map((el) => el.id || el.querySelector('h1, h2')?.textContent),
  );
  assert.deepEqual(order, ['Korvane', 'countdown', 'Open', 'audio', 'agents', 'This PC', 'App']);
  // No inline script or style anywhere: the policy would refuse them.
  const inline = await pg.page.evaluate(() => ({
    scripts: [...document.scripts].filter((s) => !s.src).length,
    styles: document.querySelectorAll('style, [style]').length,
    handlers: [...document.querySelectorAll('*')].filter((el) =>
      [...el.attributes].some((a) => a.name.startsWith('on')),
    ).length,
  }));
  assert.deepEqual(inline, { scripts: 0, styles: 0, handlers: 0 });
});

pageTest('a hidden element is never displayed, whatever its other rules', async (pg) => {
  await pg.open(pg.baseUrl, snapshot());
  const displays = await pg.page.evaluate(() =>
    [...document.querySelectorAll('[hidden]')].map((el) => [el.id || el.tagName, getComputedStyle(el).display]),
  );
  assert.ok(displays.length >= 5, `several hidden elements to check, got ${displays.length}`);
  for (const [what, display] of displays) assert.equal(display, 'none', what);
});

// Lamp class and colour per state word; unknown words fall back to the grey lamp.
const LAMPS = [
  { state: 'ok', cls: 'dot ok', colour: 'rgb(88, 224, 138)' },
  { state: 'limited', cls: 'dot limited', colour: 'rgb(255, 166, 77)' },
  { state: 'paused', cls: 'dot paused', colour: 'rgb(255, 166, 77)' },
  { state: 'trouble', cls: 'dot trouble', colour: 'rgb(255, 143, 107)' },
  { state: 'other_client', cls: 'dot other_client', colour: 'rgb(255, 143, 107)' },
  { state: 'starting', cls: 'dot off', colour: 'rgb(139, 149, 167)' },
  { state: 'signed_out', cls: 'dot off', colour: 'rgb(139, 149, 167)' },
  { state: 'OK', cls: 'dot off', colour: 'rgb(139, 149, 167)' },
];

pageTest('the lamp takes the class and colour of each state word', async (pg) => {
  await pg.open(pg.baseUrl, snapshot());
  for (const { state, cls, colour } of LAMPS) {
    const words = `words for ${state}`;
    await pg.emit(snapshot({ view: { state, words } }));
    assert.equal(await pg.attr('#dot', 'class'), cls, state);
    const look = await pg.page.$eval('#dot', (el) => {
      const s = getComputedStyle(el);
      return { colour: s.backgroundColor, width: s.width, height: s.height, radius: s.borderRadius };
    });
    assert.deepEqual(look, { colour, width: '14px', height: '14px', radius: '50%' }, state);
    assert.equal(await pg.text('words'), words, state);
  }
});

pageTest('"other_client" shows the status sentence as the client line', async (pg) => {
  const sentence = 'Waiting for presence. The client can update and hand off when idle.';
  await pg.open(pg.baseUrl, snapshot({ view: { state: 'other_client', client: 'restarting', words: sentence } }));
  assert.equal(await pg.text('client-words'), sentence);
  await pg.emit(snapshot({ view: { state: 'trouble', client: 'restarting', words: 'x' } }));
  assert.equal(await pg.text('client-words'), 'The client stopped and is starting again');
});

pageTest('a failed first get_state leaves the load-time form until a "state" event', async (pg) => {
  await pg.open(pg.baseUrl);
  await pg.reject(await pg.nextCall('get_state'), 'settings_only');
  assert.equal(await pg.text('words'), 'Starting');
  assert.equal(await pg.attr('#dot', 'class'), 'dot off');
  assert.equal((await pg.calls()).filter((c) => c.name === 'get_state').length, 1, 'no retry of its own');
  await pg.emit(snapshot());
  assert.equal(await pg.text('words'), 'On Machines in 2 studios');
  assert.equal(await pg.attr('#dot', 'class'), 'dot ok');
});

pageTest('the look: dark panels, accent, fonts', async (pg) => {
  await pg.open(pg.baseUrl, snapshot({ update: { state: 'ready', version: '0.1.2', offer: 'o-1' }, client_notice: 'Close Ovek to install.' }));
  const look = await pg.page.evaluate(() => {
    const css = (el) => getComputedStyle(el);
    const panel = document.querySelector('section.panel');
    const banner = document.getElementById('countdown');
    const button = document.getElementById('restart-client');
    return {
      body: [css(document.body).backgroundColor, css(document.body).color, css(document.body).fontSize],
      font: css(document.body).fontFamily,
      panel: [css(panel).backgroundColor, css(panel).borderTopColor, css(panel).borderTopWidth, css(panel).borderTopLeftRadius],
      banner: [css(banner).borderTopColor, css(banner).borderTopWidth, css(banner).borderTopLeftRadius, css(banner).backgroundColor],
      button: [css(button).backgroundColor, css(button).borderTopLeftRadius],
      check: css(document.getElementById('ship')).accentColor,
      muted: css(document.getElementById('ship-note')).color,
    };
  });
  assert.deepEqual(look, {
    body: ['rgb(10, 14, 28)', 'rgb(232, 236, 248)', '14px'],
    font: '"Segoe UI", system-ui, sans-serif',
    panel: ['rgb(18, 24, 48)', 'rgb(35, 43, 74)', '1px', '12px'],
    banner: ['rgb(224, 179, 74)', '1px', '10px', 'rgba(224, 179, 74, 0.12)'],
    button: ['rgb(27, 35, 66)', '8px'],
    check: 'rgb(185, 162, 255)',
    muted: 'rgb(154, 165, 196)',
  });

  // Disabled controls, and switches whose box is disabled, at half opacity.
  await pg.emit(snapshot({ view: { signed_in: false, state: 'signed_out' } }));
  const opacity = await pg.page.evaluate(() => ({
    switch: getComputedStyle(document.querySelector('input[data-privacy]').closest('.switch')).opacity,
    button: getComputedStyle(document.getElementById('stills-pause')).opacity,
    liveSwitch: getComputedStyle(document.getElementById('live-view').closest('.switch')).opacity,
  }));
  assert.deepEqual(opacity, { switch: '0.5', button: '0.5', liveSwitch: '1' });
});

pageTest('a typical signed-in PC fits the window without sideways scrolling', async (pg) => {
  await pg.open(
    pg.baseUrl,
    snapshot({
      update: { state: 'ready', version: '0.1.2-alpha.107', offer: 'a1b2' },
      settings: { new_project_dir: 'D:\\Projects' },
    }),
  );
  assert.equal(await pg.text('check-update'), 'Install now');
  const width = await pg.page.evaluate(() => document.documentElement.scrollWidth);
  assert.ok(width <= 520, `page is ${width}px wide in a 520px window`);
  await screenshot(pg.page, 'settings-typical.png');
});
