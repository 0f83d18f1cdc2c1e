// The App section: settings, the folder for new projects, and the client line.

import assert from 'node:assert/strict';
import { pageSuite, snapshot } from './harness.mjs';

const pageTest = pageSuite();

pageTest('settings are drawn from the snapshot; a missing notification mode selects "Brief"', async (pg) => {
  await pg.open(pg.baseUrl, snapshot());
  const cases = [
    { settings: { auto_update: false, ship: false, live_view: false, channel: 'beta', notification_mode: 'windows' } },
    { settings: { auto_update: true, ship: true, live_view: true, channel: 'release', notification_mode: 'off' } },
    { settings: { notification_mode: undefined }, mode: 'brief' },
    { settings: { notification_mode: '' }, mode: 'brief' },
    { settings: { notification_mode: null }, mode: 'brief' },
  ];
  for (const c of cases) {
    const state = snapshot(c);
    await pg.emit(state);
    const s = state.settings;
    const shown = {
      auto_update: await pg.checked('#auto-update'),
      ship: await pg.checked('#ship'),
      live_view: await pg.checked('#live-view'),
      channel: await pg.value('#channel'),
      mode: await pg.value('#notification-mode'),
    };
    assert.deepEqual(
      shown,
      { auto_update: s.auto_update, ship: s.ship, live_view: s.live_view, channel: s.channel, mode: c.mode ?? s.notification_mode },
      JSON.stringify(c.settings),
    );
    assert.equal(
      await pg.page.$eval('#notification-mode', (el) => el.selectedOptions[0]?.textContent),
      { brief: 'Brief', windows: 'System default', off: 'Off' }[shown.mode],
    );
  }
});

pageTest('typing in the folder field is not overwritten by "state" events', async (pg) => {
  await pg.open(pg.baseUrl, snapshot({ settings: { new_project_dir: 'C:\\Old' } }));
  assert.equal(await pg.value('#new-project-dir'), 'C:\\Old');
  await pg.page.click('#new-project-dir');
  await pg.page.keyboard.press('ControlOrMeta+A');
  await pg.page.keyboard.type('D:\\Wor');
  await pg.emit(snapshot({ settings: { new_project_dir: 'C:\\Other' } }));
  await pg.page.keyboard.type('k');
  await pg.emit(snapshot({ settings: { new_project_dir: 'C:\\Other' } }));
  assert.equal(await pg.value('#new-project-dir'), 'D:\\Work');
  assert.deepEqual(await pg.unsettled(), [], 'nothing sent before the field is committed');

  // Committed with Enter: sent as typed; the saved (trimmed) value is drawn once the field is left.
  await pg.page.keyboard.type('  ');
  await pg.page.keyboard.press('Enter');
  const save = await pg.nextCall('set_new_project_dir');
  assert.deepEqual(save.args, { dir: 'D:\\Work  ' });
  await pg.resolve(save, snapshot({ settings: { new_project_dir: 'D:\\Work' } }));
  await pg.page.focus('#restart-client');
  await pg.emit(snapshot({ settings: { new_project_dir: 'D:\\Work' } }));
  assert.equal(await pg.value('#new-project-dir'), 'D:\\Work');

  // Out of focus the field follows the snapshot, and a missing value empties it.
  await pg.emit(snapshot({ settings: { new_project_dir: undefined } }));
  assert.equal(await pg.value('#new-project-dir'), '');
});

pageTest('a refused folder shows the hint and keeps the typed text; a good one hides it', async (pg) => {
  await pg.open(pg.baseUrl, snapshot({ settings: { new_project_dir: 'C:\\Old' } }));
  await pg.page.fill('#new-project-dir', 'projects');
  await pg.page.keyboard.press('Enter');
  const refused = await pg.nextCall('set_new_project_dir');
  assert.deepEqual(refused.args, { dir: 'projects' });
  assert.equal(await pg.shown('new-project-dir-hint'), false, 'hidden while the change is sent');
  await pg.reject(refused, 'folder_not_found');
  assert.equal(await pg.shown('new-project-dir-hint'), true);
  assert.equal(await pg.value('#new-project-dir'), 'projects');
  assert.deepEqual(await pg.unsettled(), [], 'no re-read: the typed text must stay');

  await pg.page.fill('#new-project-dir', 'D:\\Projects');
  await pg.page.keyboard.press('Enter');
  const saved = await pg.nextCall('set_new_project_dir');
  assert.equal(await pg.shown('new-project-dir-hint'), false, 'hidden again as the next change is sent');
  await pg.resolve(saved, snapshot({ settings: { new_project_dir: 'D:\\Projects' } }));
  assert.equal(await pg.shown('new-project-dir-hint'), false);
  assert.equal(await pg.value('#new-project-dir'), 'D:\\Projects');
});

pageTest('leaving the folder field commits it', async (pg) => {
  await pg.open(pg.baseUrl, snapshot());
  await pg.page.fill('#new-project-dir', 'E:\\Ovek');
  await pg.page.focus('#channel');
  const save = await pg.nextCall('set_new_project_dir');
  assert.deepEqual(save.args, { dir: 'E:\\Ovek' });
  await pg.reject(save, 'settings_unavailable');
  assert.equal(await pg.shown('new-project-dir-hint'), true, 'any rejection shows the hint');
  assert.equal(await pg.value('#new-project-dir'), 'E:\\Ovek');
});

// Client line, by preference: a notice, the status sentence of "other_client", the client words.
const CLIENT_LINES = [
  { patch: { view: { client: 'running' } }, words: 'Client 1.0.24 is running' },
  { patch: { view: { client: 'running' }, client_version: null }, words: 'Client  is running' },
  { patch: { view: { client: 'restarting', state: 'trouble' } }, words: 'The client stopped and is starting again' },
  { patch: { view: { client: 'stopped' } }, words: 'The client is stopped' },
  { patch: { view: { client: 'missing', state: 'trouble' } }, words: 'The client is missing. Reinstall Korvane' },
  { patch: { view: { client: 'parked' } }, words: 'Client' },
  { patch: { view: { client: 'running' }, client_notice: '' }, words: 'Client 1.0.24 is running' },
  { patch: { client_notice: 'The client could not restart safely.' }, words: 'The client could not restart safely.' },
  {
    patch: { view: { state: 'other_client', words: 'Waiting for presence.' }, client_notice: 'Notice first.' },
    words: 'Notice first.',
  },
  {
    patch: { update: { state: 'ready', version: '0.1.2', offer: 'o-1' }, client_notice: 'Shown in the banner.' },
    words: 'Client 1.0.24 is running',
  },
];

pageTest('the client line', async (pg) => {
  await pg.open(pg.baseUrl, snapshot());
  for (const { patch, words } of CLIENT_LINES) {
    await pg.emit(snapshot(patch));
    assert.equal(await pg.text('client-words'), words, JSON.stringify(patch));
  }
});

pageTest('a refused restart is drawn from the returned snapshot', async (pg) => {
  await pg.open(pg.baseUrl, snapshot());
  await pg.page.click('#restart-client');
  const restart = await pg.nextCall('restart_client');
  assert.deepEqual(restart.args, {});
  await pg.resolve(restart, snapshot({ client_notice: 'The client could not restart safely.' }));
  assert.equal(await pg.text('client-words'), 'The client could not restart safely.');
  assert.deepEqual(await pg.unsettled(), [], 'a snapshot, not a rejection: no re-read');
});
