// What a redraw writes: a snapshot like the last one leaves the document alone (the native side
// sends one every 2 s), a changed field touches only what shows it, and a pause that runs out
// shows on the page without a new snapshot.

import assert from 'node:assert/strict';
import { MINUTE, NOW, pageSuite, snapshot } from './harness.mjs';

const pageTest = pageSuite();

// Starts recording every change to the document: mutation records, and writes to the properties
// that are not attributes (a check box's mark, a field's or a list's value).
function startRecording(page) {
  return page.evaluate(() => {
    const name = (el) => {
      if (el.id) return `#${el.id}`;
      const data = Object.entries(el.dataset ?? {}).map(([k, v]) => `[data-${k}="${v}"]`).join('');
      return `${el.localName}${data}`;
    };
    const writes = [];
    const note = (records) => {
      for (const r of records) {
        const target = r.target.nodeType === Node.ELEMENT_NODE ? r.target : r.target.parentElement;
        writes.push(`${r.type} ${name(target)}${r.attributeName ? ` ${r.attributeName}` : ''}`);
      }
    };
    const observer = new MutationObserver(note);
    observer.observe(document, { subtree: true, attributes: true, childList: true, characterData: true });
    for (const [proto, property] of [
      [HTMLInputElement.prototype, 'checked'],
      [HTMLInputElement.prototype, 'value'],
      [HTMLSelectElement.prototype, 'value'],
      [HTMLSelectElement.prototype, 'selectedIndex'],
    ]) {
      const own = Object.getOwnPropertyDescriptor(proto, property);
      Object.defineProperty(proto, property, {
        ...own,
        set(value) {
          writes.push(`property ${name(this)} ${property}`);
          own.set.call(this, value);
        },
      });
    }
    window.__recording = { observer, note, writes };
  });
}

// What was written since recording started (or since the last call), each write once, sorted.
async function written(pg) {
  await pg.flush();
  return pg.page.evaluate(() => {
    const { observer, note, writes } = window.__recording;
    note(observer.takeRecords());
    const seen = [...new Set(writes)].sort();
    writes.length = 0;
    return seen;
  });
}

// Snapshots that between them draw every branch of the page.
const STATES = {
  'signed in, all on': {},
  'not signed in': { view: { signed_in: false, state: 'signed_out', words: 'Not signed in' } },
  paused: { view: { state: 'paused', paused_until: NOW + 30 * MINUTE, words: 'Paused until 12:30' } },
  'pictures paused': { view: { stills_paused_until: NOW + 60 * MINUTE } },
  'live view open': { live: { active: true, words: 'Ada is watching' } },
  'live view stopped here': { live: { stopped_until: NOW + 10 * MINUTE } },
  'other client': { view: { state: 'other_client', words: 'Another client runs' } },
  'update ready with a notice': {
    update: { state: 'ready', version: '0.2.0', offer: 'offer-1' },
    client_notice: 'Close Ovek first.',
  },
  'update countdown': {
    update: { state: 'closing', version: '0.2.0', offer: 'offer-1' },
    countdown: { deadline_ms: NOW + 7200, delays_left: 2 },
  },
  installing: { update: { state: 'installing', version: '0.2.0', offer: 'offer-1' } },
  'settings off, odd values': {
    settings: { auto_update: false, ship: false, live_view: false, channel: 'beta', notification_mode: '' },
    view: { words: 42, client: 'unknown' },
  },
};

pageTest('a snapshot equal to the last one writes nothing to the document', async (pg) => {
  await pg.open(pg.baseUrl);
  await startRecording(pg.page);
  for (const [name, patch] of Object.entries(STATES)) {
    await pg.emit(snapshot(patch));
    assert.notDeepEqual(await written(pg), [], `${name}: the first one is drawn`);
    await pg.emit(snapshot(patch));
    assert.deepEqual(await written(pg), [], `${name}: the same again`);
  }
});

pageTest('a changed field writes only what shows it', async (pg) => {
  const cases = [
    { change: { view: { words: 'On Machines in 3 studios' } }, writes: ['childList #words'] },
    { change: { view: { state: 'trouble' } }, writes: ['attributes #dot class'] },
    { change: { view: { autostart: false } }, writes: ['property #autostart-switch checked'] },
    { change: { settings: { auto_update: false } }, writes: ['property #auto-update checked'] },
    { change: { settings: { channel: 'beta' } }, writes: ['property #channel value'] },
    { change: { settings: { new_project_dir: 'D:\\Work' } }, writes: ['property #new-project-dir value'] },
    { change: { client_version: '1.0.25' }, writes: ['childList #client-words'] },
    {
      change: { view: { stills: false } },
      writes: [
        'attributes #stills-duration disabled',
        'attributes #stills-pause disabled',
        'attributes #stills-resume disabled',
        'property #stills-switch checked',
      ],
    },
    {
      change: { view: { signed_in: false } },
      writes: [
        'attributes #autostart-switch disabled',
        'attributes #remote-commands-switch disabled',
        'attributes #signin-hint hidden',
        'attributes #stills-duration disabled',
        'attributes #stills-pause disabled',
        'attributes #stills-resume disabled',
        'attributes #stills-switch disabled',
        'attributes button[data-pause="1440"] disabled',
        'attributes button[data-pause="30"] disabled',
        'attributes button[data-pause="480"] disabled',
        'attributes button[data-pause="60"] disabled',
      ],
    },
    {
      change: { update: { state: 'checking' } },
      writes: [
        'attributes #check-update disabled',
        'childList #check-update',
        'childList #countdown-words',
        'childList #update-words',
      ],
    },
  ];
  for (const { change, writes } of cases) {
    await pg.open(pg.baseUrl, snapshot());
    await startRecording(pg.page);
    await pg.emit(snapshot(change));
    assert.deepEqual(await written(pg), writes, JSON.stringify(change));
  }
});

pageTest('a countdown tick writes only when the seconds shown change', async (pg) => {
  await pg.open(
    pg.baseUrl,
    snapshot({
      update: { state: 'closing', version: '0.2.0', offer: 'offer-1' },
      countdown: { deadline_ms: NOW + 7200, delays_left: 1 },
    }),
  );
  assert.equal(await pg.text('countdown-words'), 'Korvane updates in 8 seconds');
  await startRecording(pg.page);
  await pg.advance(500); // 6.7 s left: 7
  assert.deepEqual(await written(pg), ['childList #countdown-words']);
  assert.equal(await pg.text('countdown-words'), 'Korvane updates in 7 seconds');
  await pg.advance(500); // 6.2 s left: still 7
  assert.deepEqual(await written(pg), []);
  // At the deadline the buttons change with the words.
  await pg.advance(6500);
  assert.deepEqual(await written(pg), [
    'attributes #check-update disabled',
    'attributes #countdown-actions hidden',
    'attributes #delay-update disabled',
    'attributes #install-update disabled',
    'childList #check-update',
    'childList #countdown-words',
  ]);
  assert.equal(await pg.text('countdown-words'), 'Starting update');
});

pageTest('a picture pause and a live-view stop run out on the page without a new snapshot', async (pg) => {
  await pg.open(
    pg.baseUrl,
    snapshot({ view: { stills_paused_until: NOW + 10 * MINUTE }, live: { stopped_until: NOW + 5 * MINUTE } }),
  );
  const rows = async () => ({
    live: await pg.shown('live-row'),
    stillsPause: await pg.shown('stills-pause-row'),
    stillsResume: await pg.shown('stills-resume-row'),
  });
  assert.deepEqual(await rows(), { live: true, stillsPause: false, stillsResume: true });
  await pg.advance(5 * MINUTE - 1);
  assert.deepEqual(await rows(), { live: true, stillsPause: false, stillsResume: true }, 'a moment before');
  await pg.advance(1);
  assert.deepEqual(await rows(), { live: false, stillsPause: false, stillsResume: true }, 'the stop ended');
  await pg.advance(5 * MINUTE);
  assert.deepEqual(await rows(), { live: false, stillsPause: true, stillsResume: false }, 'the pause ended');
  assert.deepEqual(await pg.unsettled(), [], 'nothing asked of the native side');

  // An end beyond what one timer can wait is reached all the same.
  const far = NOW + 40 * 24 * 60 * MINUTE;
  await pg.emit(snapshot({ view: { stills_paused_until: far } }));
  await pg.advance(far - (await pg.page.evaluate(() => Date.now())) - 1);
  assert.equal(await pg.shown('stills-resume-row'), true);
  await pg.advance(1);
  assert.equal(await pg.shown('stills-pause-row'), true);
});
