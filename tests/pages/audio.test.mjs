// The settings page's voice and playback panel: how it fills its pickers, what it says, and its
// one update at a time.

import assert from 'node:assert/strict';
import { pageSuite, screenshot, snapshot } from './harness.mjs';

const pageTest = pageSuite();

const MIC = { id: 'alsa_input.usb-mic', name: 'USB Mic' };
const HEADSET = { id: 'alsa_input.headset', name: 'Headset' };
const SPEAKERS = { id: 'alsa_output.speakers', name: 'Desk Speakers' };
const HDMI = { id: 'alsa_output.hdmi', name: 'HDMI Output' };

const view = (patch = {}) => ({
  audio_input: null,
  audio_output: null,
  devices: { inputs: [MIC, HEADSET], outputs: [SPEAKERS, HDMI] },
  ...patch,
});

const DUPLICATE_WARNING = 'Devices with the same name are unavailable. Give them distinct names in your sound settings, then refresh.';

async function openPanel(pg) {
  await pg.open(pg.baseUrl, snapshot(), { audio: false });
  return pg.nextCall('get_audio_devices');
}

// What a picker shows: its options as [text, value, disabled], the selected value, its tooltip,
// whether it is disabled, and its warning (null while hidden).
const picker = (pg, direction) =>
  pg.page.evaluate((d) => {
    const select = document.getElementById(`audio-${d}`);
    const hint = document.getElementById(`audio-${d}-hint`);
    return {
      options: [...select.options].map((o) => [o.textContent, o.value, o.disabled]),
      value: select.value,
      title: select.title,
      disabled: select.disabled,
      warning: hint.checkVisibility() ? hint.textContent : null,
    };
  }, direction);

const status = (pg) =>
  pg.page.$eval('#audio-status', (el) => ({ text: el.textContent, shown: el.checkVisibility() }));

const choose = async (pg, direction, value) => {
  await pg.page.selectOption(`#audio-${direction}`, value);
  await pg.flush();
};

const becomeVisible = async (pg) => {
  await pg.page.evaluate(() => document.dispatchEvent(new Event('visibilitychange')));
  await pg.flush();
};

const audioCalls = async (pg) =>
  (await pg.calls()).filter((c) => c.name.includes('audio')).map((c) => [c.name, c.args]);

pageTest('the panel as it loads: its markup, and a first read of the devices', async (pg) => {
  await pg.open(pg.baseUrl, snapshot(), { audio: false });
  const markup = await pg.page.evaluate(() => {
    const text = (id) => document.getElementById(id).textContent;
    const described = (id) =>
      document
        .getElementById(id)
        .getAttribute('aria-describedby')
        .split(' ')
        .map((ref) => document.getElementById(ref).id);
    const panel = document.getElementById('audio');
    return {
      heading: panel.querySelector('h2').textContent,
      labelledBy: document.getElementById(panel.getAttribute('aria-labelledby')).textContent,
      refresh: [text('audio-refresh'), document.getElementById('audio-refresh').getAttribute('aria-label')],
      labels: ['audio-input', 'audio-output'].map((id) => document.getElementById(id).labels[0].textContent),
      described: [described('audio-input'), described('audio-output')],
      hint: text('audio-hint'),
      statusRole: document.getElementById('audio-status').getAttribute('role'),
      summary: panel.querySelector('details summary').textContent,
      disclosure: panel.querySelector('details p').textContent,
      open: panel.querySelector('details').open,
      order: [...panel.querySelectorAll('h2, button, label, select, p, details')].map((el) => el.id || el.tagName),
    };
  });
  assert.deepEqual(markup, {
    heading: 'Voice and playback',
    labelledBy: 'Voice and playback',
    refresh: ['Refresh', 'Refresh audio devices'],
    labels: ['Microphone', 'Speakers'],
    described: [
      ['audio-input-hint', 'audio-hint'],
      ['audio-output-hint', 'audio-hint'],
    ],
    hint: 'Changes apply the next time voice or playback starts on this PC. System default follows your sound settings.',
    statusRole: 'status',
    summary: 'Chat Mic or VB-Cable?',
    disclosure:
      'Choose your real mic, such as Chat Mic, for conversations. CABLE Output carries audio from another app. For Skarnfield voice tests, select the cable in Skarnfield and leave Desktop on your mic.',
    open: false,
    order: [
      'audio-heading',
      'audio-refresh',
      'LABEL',
      'audio-input',
      'audio-input-hint',
      'LABEL',
      'audio-output',
      'audio-output-hint',
      'audio-hint',
      'audio-status',
      'DETAILS',
      'P',
    ],
  });

  // At load, and while the first read is in flight: disabled, "System default" only.
  const loading = { options: [['System default', '', false]], value: '', title: '', disabled: true, warning: null };
  assert.deepEqual(await picker(pg, 'input'), loading);
  assert.deepEqual(await picker(pg, 'output'), loading);
  assert.equal(await pg.disabled('#audio-refresh'), true);
  assert.deepEqual(await status(pg), { text: 'Checking devices…', shown: true });
  assert.deepEqual(await audioCalls(pg), [['get_audio_devices', { resync: false }]]);

  await pg.resolve(await pg.nextCall('get_audio_devices'), view({ audio_output: SPEAKERS }));
  assert.deepEqual(await picker(pg, 'input'), {
    options: [
      ['System default', '', false],
      ['USB Mic', MIC.id, false],
      ['Headset', HEADSET.id, false],
    ],
    value: '',
    title: 'Use your sound settings',
    disabled: false,
    warning: null,
  });
  assert.deepEqual(await picker(pg, 'output'), {
    options: [
      ['System default', '', false],
      ['Desk Speakers', SPEAKERS.id, false],
      ['HDMI Output', HDMI.id, false],
    ],
    value: SPEAKERS.id,
    title: 'Desk Speakers',
    disabled: false,
    warning: null,
  });
  assert.equal(await pg.disabled('#audio-refresh'), false);
  assert.deepEqual(await status(pg), { text: '', shown: false }, 'a plain read that found the devices says nothing');
});

pageTest('names alike but for case and blanks are marked, cannot be chosen, and warn', async (pg) => {
  const twin = { id: 'alsa_input.usb-mic-2', name: ' usb mic ' };
  await pg.resolve(
    await openPanel(pg),
    view({ audio_input: twin, devices: { inputs: [MIC, HEADSET, twin], outputs: [SPEAKERS] } }),
  );
  assert.deepEqual(await picker(pg, 'input'), {
    options: [
      ['System default', '', false],
      ['USB Mic (duplicate name)', MIC.id, true],
      ['Headset', HEADSET.id, false],
      [' usb mic  (duplicate name)', twin.id, true],
    ],
    value: twin.id,
    title: ' usb mic  (duplicate name)',
    disabled: false,
    warning: DUPLICATE_WARNING,
  });
  assert.equal((await picker(pg, 'output')).warning, null, 'the other list has no duplicates');
  const colour = await pg.page.$eval('#audio-input-hint', (el) => getComputedStyle(el).color);
  assert.equal(colour, 'rgb(255, 166, 77)');
});

pageTest('a saved speaker that is gone shows as unavailable until System default is chosen', async (pg) => {
  const gone = { id: 'alsa_output.usb-headphones', name: 'USB Headphones' };
  await pg.resolve(await openPanel(pg), view({ audio_output: gone }));
  assert.deepEqual(await picker(pg, 'output'), {
    options: [
      ['System default', '', false],
      ['Desk Speakers', SPEAKERS.id, false],
      ['HDMI Output', HDMI.id, false],
      ['USB Headphones (unavailable)', 'unavailable', true],
    ],
    value: 'unavailable',
    title: 'USB Headphones (unavailable)',
    disabled: false,
    warning: 'USB Headphones is unavailable. Reconnect it and refresh, or choose another device.',
  });

  await choose(pg, 'output', '');
  assert.deepEqual(await status(pg), { text: 'Saving…', shown: true });
  assert.equal((await picker(pg, 'output')).disabled, true, 'pickers wait for the update');
  assert.equal(await pg.disabled('#audio-refresh'), true);
  await pg.resolve(await pg.nextCall('set_audio_device'), null);
  await pg.resolve(await pg.nextCall('get_audio_devices'), view());
  assert.deepEqual(await audioCalls(pg), [
    ['get_audio_devices', { resync: false }],
    ['set_audio_device', { direction: 'output', id: null }],
    ['get_audio_devices', { resync: false }],
  ]);
  assert.deepEqual(await status(pg), { text: 'Saved on this PC.', shown: true });
  const output = await picker(pg, 'output');
  assert.deepEqual([output.value, output.title, output.warning, output.options.length], ['', 'Use your sound settings', null, 3]);
});

pageTest('an unreadable device list leaves only System default and the saved choices', async (pg) => {
  await pg.resolve(await openPanel(pg), view({ audio_input: MIC, devices: null }));
  assert.deepEqual(await picker(pg, 'input'), {
    options: [
      ['System default', '', false],
      ['USB Mic (unavailable)', 'unavailable', true],
    ],
    value: 'unavailable',
    title: 'USB Mic (unavailable)',
    disabled: false,
    warning: 'USB Mic is unavailable. Reconnect it and refresh, or choose another device.',
  });
  assert.deepEqual((await picker(pg, 'output')).options, [['System default', '', false]]);
  assert.deepEqual(await status(pg), { text: 'Could not check audio devices. Refresh to try again.', shown: true });

  // After a saved change the sentence follows the message.
  await choose(pg, 'input', '');
  await pg.resolve(await pg.nextCall('set_audio_device'), null);
  await pg.resolve(await pg.nextCall('get_audio_devices'), view({ devices: null }));
  assert.equal((await status(pg)).text, 'Saved on this PC. Could not check audio devices. Refresh to try again.');
});

// A choice, how set_audio_device settles, how the read after it settles, and what is shown then.
const CHANGE_CASES = [
  { why: 'saved', set: ['resolve', null], read: ['resolve', view({ audio_input: HEADSET })], text: 'Saved on this PC.', enabled: true },
  {
    why: 'device gone meanwhile',
    set: ['reject', 'audio_device_missing'],
    read: ['resolve', view()],
    text: 'That device is no longer available. Choose another device.',
    enabled: true,
  },
  {
    why: 'settings not written',
    set: ['reject', 'settings_unavailable'],
    read: ['resolve', view()],
    text: 'Could not save the change. Refresh and try again.',
    enabled: true,
  },
  {
    why: 'the read fails',
    set: ['resolve', null],
    read: ['reject', 'settings_only'],
    text: 'Could not read the audio settings. Refresh to try again.',
    enabled: false,
  },
];

pageTest('a choice sends its device and then says how it went', async (pg) => {
  await pg.resolve(await openPanel(pg), view());
  for (const { why, set, read, text, enabled } of CHANGE_CASES) {
    await choose(pg, 'input', HEADSET.id);
    const sent = await pg.nextCall('set_audio_device');
    assert.deepEqual(sent.args, { direction: 'input', id: HEADSET.id }, why);
    await pg.settle(sent, ...set);
    const after = await pg.nextCall('get_audio_devices');
    assert.deepEqual(after.args, { resync: false }, why);
    await pg.settle(after, ...read);
    assert.deepEqual(await status(pg), { text, shown: true }, why);
    assert.equal(await pg.disabled('#audio-input'), !enabled, `${why}: microphone picker`);
    assert.equal(await pg.disabled('#audio-output'), !enabled, `${why}: speakers picker`);
    assert.equal(await pg.disabled('#audio-refresh'), false, `${why}: refresh`);
  }
});

pageTest('one update at a time: a return to the page during an update is dropped', async (pg) => {
  const first = await openPanel(pg);
  await becomeVisible(pg);
  assert.equal((await pg.unsettled('get_audio_devices')).length, 1, 'no second read while one is in flight');
  await pg.resolve(first, view());

  await becomeVisible(pg);
  await pg.resolve(await pg.nextCall('get_audio_devices'), view());
  await pg.page.click('#audio-refresh');
  const refresh = await pg.nextCall('get_audio_devices');
  await becomeVisible(pg);
  await pg.reject(refresh, 'audio_unavailable');
  assert.deepEqual(await audioCalls(pg), [
    ['get_audio_devices', { resync: false }],
    ['get_audio_devices', { resync: false }],
    ['get_audio_devices', { resync: true }],
  ]);
  // A failed update is over too: the next return to the page reads again.
  await becomeVisible(pg);
  await pg.resolve(await pg.nextCall('get_audio_devices'), view({ audio_input: MIC }));
  assert.equal(await pg.value('#audio-input'), MIC.id);
  assert.deepEqual(await status(pg), { text: '', shown: false });
});

pageTest('a panel with long device names fits the window', async (pg) => {
  const long = { id: 'alsa_input.long', name: 'Microphone Array (Realtek High Definition Audio with a very long name)' };
  await pg.resolve(
    await openPanel(pg),
    view({ audio_input: long, audio_output: { id: 'gone', name: 'Old Speakers' }, devices: { inputs: [long, MIC, { ...MIC, id: 'x' }], outputs: [SPEAKERS] } }),
  );
  const width = await pg.page.evaluate(() => document.documentElement.scrollWidth);
  assert.ok(width <= 520, `page is ${width}px wide in a 520px window`);
  await screenshot(pg.page, 'settings-audio.png');
});
