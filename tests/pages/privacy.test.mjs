// This PC: sign-in, privacy switches, pauses, timed pictures and the live row.

import assert from 'node:assert/strict';
import { MINUTE, NOW, pageSuite, snapshot } from './harness.mjs';

const pageTest = pageSuite();

const PRIVACY = ['autostart', 'remote_commands', 'stills'];
const PICTURE_CONTROLS = ['stills-duration', 'stills-pause', 'stills-resume'];

async function privacyState(pg) {
  return pg.page.$$eval('input[data-privacy]', (boxes) =>
    Object.fromEntries(boxes.map((b) => [b.dataset.privacy, { checked: b.checked, disabled: b.disabled }])),
  );
}

async function disabledAll(pg, selectors) {
  return Promise.all(selectors.map((s) => pg.disabled(s)));
}

pageTest('not signed in: switches, pause buttons and picture controls are disabled, the hint shows', async (pg) => {
  await pg.open(
    pg.baseUrl,
    snapshot({
      view: { signed_in: false, state: 'signed_out', words: 'Not signed in yet', autostart: false, remote_commands: false, stills: false },
    }),
  );
  assert.equal(await pg.shown('signin-hint'), true);
  assert.deepEqual(await privacyState(pg), {
    autostart: { checked: false, disabled: true },
    remote_commands: { checked: false, disabled: true },
    stills: { checked: false, disabled: true },
  });
  const pauses = await pg.page.$$eval('button[data-pause]', (list) => list.map((b) => b.disabled));
  assert.deepEqual(pauses, [true, true, true, true]);
  assert.deepEqual(await disabledAll(pg, PICTURE_CONTROLS.map((id) => `#${id}`)), [true, true, true]);

  // Signing in enables them and ticks each box from its own field.
  await pg.emit(snapshot({ view: { autostart: false, remote_commands: true, stills: true } }));
  assert.equal(await pg.shown('signin-hint'), false);
  assert.deepEqual(await privacyState(pg), {
    autostart: { checked: false, disabled: false },
    remote_commands: { checked: true, disabled: false },
    stills: { checked: true, disabled: false },
  });
  const enabled = await pg.page.$$eval('button[data-pause]', (list) => list.map((b) => b.disabled));
  assert.deepEqual(enabled, [false, false, false, false]);
  assert.deepEqual(await disabledAll(pg, PICTURE_CONTROLS.map((id) => `#${id}`)), [false, false, false]);
});

pageTest('a pause replaces the pause row with "Resume now" and the status sentence', async (pg) => {
  // Any time counts, even one already past: the native side sends a time only while it lasts.
  await pg.open(pg.baseUrl, snapshot({ view: { state: 'paused', paused_until: NOW - MINUTE, words: 'Paused for 30 min more' } }));
  assert.equal(await pg.shown('pause-row'), false);
  assert.equal(await pg.shown('resume-row'), true);
  assert.equal(await pg.text('paused-words'), 'Paused for 30 min more');
  assert.deepEqual(await disabledAll(pg, PICTURE_CONTROLS.map((id) => `#${id}`)), [true, true, true]);

  // The pause ends: rows swap back, the words stay as last drawn.
  await pg.emit(snapshot({ view: { words: 'Checked in' } }));
  assert.equal(await pg.shown('pause-row'), true);
  assert.equal(await pg.shown('resume-row'), false);
  assert.equal(await pg.text('paused-words'), 'Paused for 30 min more');
  assert.deepEqual(await disabledAll(pg, PICTURE_CONTROLS.map((id) => `#${id}`)), [false, false, false]);
});

// When the picture controls are locked.
const PICTURE_LOCKS = [
  { why: 'all clear', patch: {}, locked: false },
  { why: 'not signed in', patch: { view: { signed_in: false } }, locked: true },
  { why: 'timed pictures off', patch: { view: { stills: false } }, locked: true },
  { why: 'paused', patch: { view: { paused_until: NOW + 30 * MINUTE } }, locked: true },
  { why: 'live view active', patch: { live: { active: true, words: 'Ana is watching' } }, locked: true },
  { why: 'live view stopped here', patch: { live: { stopped_until: NOW + 10 * MINUTE } }, locked: false },
];

pageTest('picture controls are locked while signed out, off, paused or watched live', async (pg) => {
  await pg.open(pg.baseUrl, snapshot());
  for (const { why, patch, locked } of PICTURE_LOCKS) {
    await pg.emit(snapshot(patch));
    assert.deepEqual(
      await disabledAll(pg, PICTURE_CONTROLS.map((id) => `#${id}`)),
      [locked, locked, locked],
      why,
    );
  }
});

pageTest('a picture pause shows its end; one already past shows the pause row', async (pg) => {
  const end = NOW + 90 * MINUTE; // Monday 13:30 UTC
  await pg.open(pg.baseUrl, snapshot({ view: { stills_paused_until: end } }));
  assert.equal(await pg.shown('stills-pause-row'), false);
  assert.equal(await pg.shown('stills-resume-row'), true);
  assert.match(await pg.text('stills-words'), /^Picture pause ends Mon,? 1:30\sPM$/u);

  await pg.emit(snapshot({ view: { stills_paused_until: NOW - 1 } }));
  assert.equal(await pg.shown('stills-pause-row'), true);
  assert.equal(await pg.shown('stills-resume-row'), false);

  // Exactly now is not later than now.
  await pg.emit(snapshot({ view: { stills_paused_until: NOW } }));
  assert.equal(await pg.shown('stills-resume-row'), false);
});

pageTest('the picture pause end follows the user\'s locale', async (pg) => {
  await pg.open(pg.baseUrl, snapshot({ view: { stills_paused_until: NOW + 90 * MINUTE } }));
  const words = await pg.text('stills-words');
  assert.ok(words.startsWith('Picture pause ends '), words);
  assert.match(words, /14:30/, '24-hour clock of the locale and its time zone');
  assert.doesNotMatch(words, /PM|Mon/);
}, { locale: 'de-DE', timezoneId: 'Europe/Berlin' });

pageTest('the live row: watched, stopped here, or neither', async (pg) => {
  await pg.open(pg.baseUrl, snapshot());
  assert.equal(await pg.shown('live-row'), false);

  const cases = [
    { live: { active: true, words: 'Ana is watching' }, words: 'Ana is watching', button: 'Stop', command: 'stop_live_view' },
    { live: { active: true, words: '' }, words: 'Live view is open', button: 'Stop', command: 'stop_live_view' },
    {
      live: { active: false, stopped_until: NOW + 25 * MINUTE },
      words: /^Live view was stopped here\. It is allowed again at 12:25\sPM$/u,
      button: 'Allow again now',
      command: 'resume_live_view',
    },
  ];
  for (const c of cases) {
    await pg.emit(snapshot({ live: c.live }));
    assert.equal(await pg.shown('live-row'), true, JSON.stringify(c.live));
    if (typeof c.words === 'string') assert.equal(await pg.text('live-words'), c.words);
    else assert.match(await pg.text('live-words'), c.words);
    assert.equal(await pg.text('live-button'), c.button);
    assert.equal(await pg.attr('#live-button', 'data-do'), c.command);
  }

  // A stop time already past, with no session: the row goes away.
  await pg.emit(snapshot({ live: { active: false, stopped_until: NOW - 10 * MINUTE } }));
  assert.equal(await pg.shown('live-row'), false);
  // A missing live object counts as empty.
  await pg.emit(snapshot({ live: undefined }));
  assert.equal(await pg.shown('live-row'), false);
});

pageTest('"Stop" sends stop_live_view and changes nothing until the next "state" event', async (pg) => {
  await pg.open(pg.baseUrl, snapshot({ live: { active: true, words: 'Ana is watching' } }));
  await pg.page.click('#live-button');
  const stop = await pg.nextCall('stop_live_view');
  assert.deepEqual(stop.args, {});
  await pg.resolve(stop, null);
  assert.equal(await pg.text('live-words'), 'Ana is watching');
  assert.equal(await pg.shown('live-row'), true);
  assert.deepEqual(await pg.unsettled(), [], 'no re-read after a null answer');

  await pg.emit(snapshot({ live: { active: false, stopped_until: NOW + 15 * MINUTE } }));
  assert.equal(await pg.text('live-button'), 'Allow again now');
  await pg.page.click('#live-button');
  const resume = await pg.nextCall('resume_live_view');
  await pg.resolve(resume, snapshot());
  assert.equal(await pg.shown('live-row'), false, 'the returned snapshot is drawn');
});

// Each control and the command it sends; for switches and selects, how to read them back.
const CONTROLS = [
  {
    what: 'autostart switch',
    act: (p) => p.click('input[data-privacy="autostart"]'),
    call: ['set_privacy', { field: 'autostart', value: false }],
    readBack: (pg) => pg.checked('input[data-privacy="autostart"]'),
    before: true,
  },
  {
    what: 'remote commands switch',
    act: (p) => p.click('input[data-privacy="remote_commands"]'),
    call: ['set_privacy', { field: 'remote_commands', value: false }],
    readBack: (pg) => pg.checked('input[data-privacy="remote_commands"]'),
    before: true,
  },
  {
    what: 'stills switch',
    act: (p) => p.click('input[data-privacy="stills"]'),
    call: ['set_privacy', { field: 'stills', value: false }],
    readBack: (pg) => pg.checked('input[data-privacy="stills"]'),
    before: true,
  },
  {
    what: '8 hours pause',
    act: (p) => p.click('button[data-pause="480"]'),
    call: ['set_privacy', { field: 'paused_until', value: 480 }],
  },
  {
    what: 'picture pause of 1 day',
    act: async (p) => {
      await p.selectOption('#stills-duration', '1440');
      await p.click('#stills-pause');
    },
    call: ['set_privacy', { field: 'stills_paused_until', value: 1440 }],
  },
  {
    what: 'automatic updates switch',
    act: (p) => p.click('#auto-update'),
    call: ['set_auto_update', { on: false }],
    readBack: (pg) => pg.checked('#auto-update'),
    before: true,
  },
  {
    what: 'ship switch',
    act: (p) => p.click('#ship'),
    call: ['set_ship', { on: false }],
    readBack: (pg) => pg.checked('#ship'),
    before: true,
  },
  {
    what: 'live view switch',
    act: (p) => p.click('#live-view'),
    call: ['set_live_view', { on: false }],
    readBack: (pg) => pg.checked('#live-view'),
    before: true,
  },
  {
    what: 'notification mode',
    act: (p) => p.selectOption('#notification-mode', 'off'),
    call: ['set_notification_mode', { mode: 'off' }],
    readBack: (pg) => pg.value('#notification-mode'),
    before: 'brief',
  },
  {
    what: 'update channel',
    act: (p) => p.selectOption('#channel', 'beta'),
    call: ['set_channel', { channel: 'beta' }],
    readBack: (pg) => pg.value('#channel'),
    before: 'alpha',
  },
];

pageTest('every control sends its command; a rejection re-reads get_state and flips it back', async (pg) => {
  await pg.open(pg.baseUrl, snapshot());
  for (const { what, act, call, readBack, before } of CONTROLS) {
    await act(pg.page);
    const sent = await pg.nextCall(call[0]);
    assert.deepEqual([sent.name, sent.args], call, what);
    if (readBack) assert.notDeepEqual(await readBack(pg), before, `${what} shows the change in flight`);
    await pg.reject(sent, 'settings_unavailable');
    const reread = await pg.nextCall('get_state');
    assert.deepEqual(reread.args, {}, what);
    await pg.resolve(reread, snapshot());
    if (readBack) assert.deepEqual(await readBack(pg), before, `${what} flips back`);
    assert.deepEqual(await pg.unsettled(), [], what);
  }
});

pageTest('resume buttons send a null pause, and a successful answer is drawn', async (pg) => {
  await pg.open(
    pg.baseUrl,
    snapshot({ view: { state: 'paused', paused_until: NOW + 20 * MINUTE, stills_paused_until: NOW + 60 * MINUTE, words: 'Paused for 20 min more' } }),
  );
  await pg.page.click('#resume');
  const resume = await pg.nextCall('set_privacy');
  assert.deepEqual(resume.args, { field: 'paused_until', value: null });
  await pg.resolve(resume, snapshot({ view: { stills_paused_until: NOW + 60 * MINUTE, words: 'Applying on the next signed check-in' } }));
  assert.equal(await pg.text('words'), 'Applying on the next signed check-in');
  assert.equal(await pg.shown('pause-row'), true);

  await pg.page.click('#stills-resume');
  const stills = await pg.nextCall('set_privacy');
  assert.deepEqual(stills.args, { field: 'stills_paused_until', value: null });
  await pg.resolve(stills, snapshot());
  assert.equal(await pg.shown('stills-resume-row'), false);
  assert.deepEqual(await pg.unsettled(), []);
});

pageTest('a failed re-read after a rejection draws nothing', async (pg) => {
  await pg.open(pg.baseUrl, snapshot());
  await pg.page.click('#ship');
  await pg.reject(await pg.nextCall('set_ship'), 'settings_unavailable');
  await pg.reject(await pg.nextCall('get_state'), 'settings_only');
  assert.equal(await pg.checked('#ship'), false, 'the box keeps what the user did');
  assert.deepEqual(await pg.unsettled(), []);
});

pageTest('the Open buttons open their places and ignore failures', async (pg) => {
  await pg.open(pg.baseUrl, snapshot());
  const expected = {
    chat: ['open_chat', { place: 'chat' }],
    machines: ['open_portal', { place: 'machines' }],
    home: ['open_portal', { place: 'home' }],
  };
  for (const [place, [name, args]] of Object.entries(expected)) {
    await pg.page.click(`button[data-open="${place}"]`);
    const call = await pg.nextCall(name);
    assert.deepEqual(call.args, args, place);
    await pg.reject(call, 'unknown_place');
    assert.deepEqual(await pg.unsettled(), [], `${place}: no re-read`);
  }
});
