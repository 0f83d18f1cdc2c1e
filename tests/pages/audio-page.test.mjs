// The audio page script in a portal page: its scope, the route it takes, the devices it finds by
// name among Chromium's fake ones, and the players it holds back when their device is missing.
//
// The script is injected as the program injects it, with the service origin put in; here that
// origin is the test server's. Device labels come from a wrapper around enumerateDevices that
// renames Chromium's fake devices (their ids stay real, so a stream really opens on the device).

import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { REPO, pageSuite } from './harness.mjs';

const SCRIPT = readFileSync(join(REPO, 'ui', 'audio-page.js'), 'utf8');
const PORTAL_PAGE = '<!DOCTYPE html><html lang="en"><head><meta charset="utf-8"><title>Portal</title><link rel="icon" href="data:,"></head><body><h1>Chat</h1></body></html>';
const FRAME_PAGE = '<!DOCTYPE html><html lang="en"><head><meta charset="utf-8"><title>Portal</title><link rel="icon" href="data:,"></head><body><iframe src="inner.html"></iframe></body></html>';

const MISSING_MICROPHONE = 'Selected microphone unavailable. Reconnect it or choose another in Korvane Settings.';
const MISSING_OUTPUT =
  'Selected output unavailable. Check your device and microphone permission, or choose System default in Korvane Settings.';
const NO_ROUTE = 'Audio settings unavailable. Reopen the chat and try again.';

const pageTest = pageSuite({
  browserArgs: ['--use-fake-device-for-media-stream', '--autoplay-policy=no-user-gesture-required'],
  extraPages: {
    'portal/chat.html': PORTAL_PAGE,
    'portal/frames.html': FRAME_PAGE,
    'portal/inner.html': PORTAL_PAGE,
    'portalx/chat.html': PORTAL_PAGE,
    'elsewhere.html': PORTAL_PAGE,
  },
});
const MIC = { permissions: ['microphone'] };

// Runs in the page before the audio script. `fixture.labels` renames devices by their fake label;
// `fixture.extra` adds devices that exist only in the list; `fixture.hideLabels` hides every label
// until the page has opened a stream, as an engine that has not been granted capture does;
// `enumerating` and `gate`, set from the test, hold the device list and an opened stream back.
function deviceFixture(fixture) {
  const media = navigator.mediaDevices;
  const enumerate = media.enumerateDevices.bind(media);
  const open = media.getUserMedia.bind(media);
  const state = { ...fixture, streams: [], captured: false };
  Object.defineProperty(window, '__devices', { value: state });
  media.enumerateDevices = async () => {
    if (state.enumerating) await state.enumerating;
    const real = (await enumerate()).map((d) => ({
      deviceId: d.deviceId,
      groupId: d.groupId,
      kind: d.kind,
      label: state.labels?.[d.label] ?? d.label,
    }));
    const all = [...real, ...(state.extra ?? [])];
    return state.hideLabels && !state.captured ? all.map((d) => ({ ...d, label: '' })) : all;
  };
  media.getUserMedia = async (constraints) => {
    const stream = await open(constraints);
    state.captured = true;
    state.streams.push({ constraints, stream });
    if (state.gate) await state.gate;
    return stream;
  };
}

async function openPortal(pg, { path = 'portal/chat.html', origin = pg.baseUrl, fixture = {} } = {}) {
  await pg.page.addInitScript(deviceFixture, fixture);
  await pg.page.addInitScript({ content: SCRIPT.replace('@SERVICE_ORIGIN@', origin) });
  await pg.openPage(path);
}

const configure = (pg, route) => pg.page.evaluate((r) => window.__KORVANE_AUDIO__.configure(r), route);

// Starts microphone() and keeps its outcome in the page, so the test can look at it later.
async function startMicrophone(pg) {
  await pg.page.evaluate(() => {
    const outcome = { settled: false };
    window.__mic = outcome;
    window.__KORVANE_AUDIO__.microphone().then(
      (stream) => Object.assign(outcome, { settled: true, stream }),
      (error) => Object.assign(outcome, { settled: true, error }),
    );
  });
  await pg.flush();
}

// The outcome of the last microphone() once it settles: the device and state of its track, or the
// error's name and message, and whether the error is the very object the browser threw.
async function microphoneOutcome(pg) {
  await pg.page.waitForFunction(() => window.__mic.settled);
  return pg.page.evaluate(() => {
    const { stream, error } = window.__mic;
    if (error) {
      const thrown = window.__devices.thrown;
      return { error: error.name, message: error.message, browsers: thrown !== undefined && thrown === error };
    }
    const [track] = stream.getAudioTracks();
    return { device: track.getSettings().deviceId, state: track.readyState };
  });
}

const microphone = async (pg) => {
  await startMicrophone(pg);
  return microphoneOutcome(pg);
};

// The page's own id of the device that Chromium calls `fakeLabel`.
const deviceId = (pg, kind, fakeLabel) =>
  pg.page.evaluate(
    async ({ kind, fakeLabel }) => {
      const labels = window.__devices.labels ?? {};
      const all = await navigator.mediaDevices.enumerateDevices();
      return all.find((d) => d.kind === kind && d.label === (labels[fakeLabel] ?? fakeLabel)).deviceId;
    },
    { kind, fakeLabel },
  );

pageTest('the bridge stands only in portal pages of the service origin', async (pg) => {
  const cases = [
    { path: 'portal/chat.html', origin: pg.baseUrl, bridge: true },
    { path: 'portalx/chat.html', origin: pg.baseUrl, bridge: false },
    { path: 'elsewhere.html', origin: pg.baseUrl, bridge: false },
    { path: 'portal/chat.html', origin: 'https://portal.example', bridge: false },
    { path: 'portal/chat.html', origin: '@SERVICE_ORIGIN@', bridge: false },
  ];
  for (const { path, origin, bridge } of cases) {
    const page = await pg.page.context().newPage();
    await page.addInitScript({ content: SCRIPT.replace('@SERVICE_ORIGIN@', origin) });
    await page.goto(`${pg.baseUrl}/${path}`);
    const seen = await page.evaluate(() => {
      const b = window.__KORVANE_AUDIO__;
      if (b === undefined) return null;
      return {
        keys: Object.keys(b),
        frozen: Object.isFrozen(b),
        replaceable: Object.getOwnPropertyDescriptor(window, '__KORVANE_AUDIO__').writable,
      };
    });
    const expected = bridge
      ? { keys: ['configure', 'usesInput', 'usesOutput', 'microphone', 'output', 'listen'], frozen: true, replaceable: false }
      : null;
    assert.deepEqual(seen, expected, `${path} with ${origin}`);
    await page.close();
  }
  await openPortal(pg);
});

pageTest('configure takes a route only with a safe integer rev above the last one', async (pg) => {
  await openPortal(pg);
  const uses = () => pg.page.evaluate(() => [window.__KORVANE_AUDIO__.usesInput(), window.__KORVANE_AUDIO__.usesOutput()]);
  assert.deepEqual(await uses(), [true, true], 'before the first route');
  // Each step: the route offered, then what usesInput and usesOutput say after it.
  const steps = [
    [{ input: null, output: null, rev: 1.5 }, [true, true]],
    [{ input: null, output: null, rev: '3' }, [true, true]],
    [{ input: null, output: null, rev: 2 ** 53 }, [true, true]],
    [{ input: null, output: null }, [true, true]],
    [null, [true, true]],
    [{ input: null, output: 'Speakers', rev: 0 }, [false, true]],
    [{ input: 'Mic', output: null, rev: 0 }, [false, true]],
    [{ input: 'Mic', output: null, rev: 4.5 }, [false, true]],
    [{ input: 'Mic', output: null, rev: 4 }, [true, false]],
    [{ input: null, output: null, rev: 3 }, [true, false]],
    [{ input: null, output: null, rev: 4 }, [true, false]],
    [{ input: null, output: null, rev: Number.NaN }, [true, false]],
    [{ input: null, output: null, rev: 5 }, [false, false]],
  ];
  for (const [route, expected] of steps) {
    await configure(pg, route);
    assert.deepEqual(await uses(), expected, JSON.stringify(route));
  }
});

pageTest('the route taken is a copy: changing the object given later changes nothing', async (pg) => {
  await openPortal(pg);
  await pg.page.evaluate(() => {
    const route = { input: null, output: null, rev: 1 };
    window.__KORVANE_AUDIO__.configure(route);
    route.input = 'Mic';
  });
  assert.equal(await pg.page.evaluate(() => window.__KORVANE_AUDIO__.usesInput()), false);
});

pageTest('microphone waits 8000 ms for the first route, then fails', async (pg) => {
  await openPortal(pg);
  await startMicrophone(pg);
  await pg.advance(7999);
  assert.equal(await pg.page.evaluate(() => window.__mic.settled), false, 'still waiting at 7999 ms');
  await pg.advance(1);
  assert.deepEqual(await microphoneOutcome(pg), { error: 'DesktopAudioError', message: NO_ROUTE, browsers: false });

  // A route in time releases the wait, and later calls go on at once.
  await startMicrophone(pg);
  await pg.advance(7999);
  await configure(pg, { input: null, output: null, rev: 0 });
  const opened = await microphoneOutcome(pg);
  assert.deepEqual(opened, { device: await deviceId(pg, 'audioinput', 'Fake Default Audio Input'), state: 'live' });
  assert.equal((await microphone(pg)).state, 'live');
}, MIC);

// Names from the route against the labels the page sees for Chromium's two fake microphones.
const NAME_CASES = [
  { why: 'USB hardware id after the label', labels: ['USB Mic (046d:0a1b)', 'Headset'], name: 'USB Mic', pick: 0 },
  { why: 'hardware id in capitals', labels: ['Headset', 'USB Mic (046D:0A1B)'], name: 'USB Mic', pick: 1 },
  { why: 'blanks and letter case', labels: ['USB Mic (046d:0a1b)', 'Headset'], name: '  usb MIC ', pick: 0 },
  { why: 'the same id on both sides', labels: ['USB Mic (046d:0a1b)', 'Headset'], name: 'USB Mic (046d:0a1b)', pick: 0 },
  { why: 'no blank before the id', labels: ['USB Mic(046d:0a1b)', 'Headset'], name: 'USB Mic', pick: null },
  { why: 'not a hardware id', labels: ['USB Mic (046d:0a1)', 'Headset'], name: 'USB Mic', pick: null },
  { why: 'two labels with one normal form', labels: ['USB Mic (046d:0a1b)', 'usb mic'], name: 'USB Mic', pick: null },
  { why: 'a part of a label', labels: ['USB Mic (046d:0a1b)', 'Headset'], name: 'USB', pick: null },
];

pageTest('a microphone is found by its normalised name, or the missing error is given', async (pg) => {
  const fakes = ['Fake Audio Input 1', 'Fake Audio Input 2'];
  await openPortal(pg, { fixture: { labels: {} } });
  let rev = 0;
  for (const { why, labels, name, pick } of NAME_CASES) {
    await pg.page.evaluate((l) => {
      window.__devices.labels = l;
    }, Object.fromEntries(fakes.map((f, i) => [f, labels[i]])));
    await configure(pg, { input: name, output: null, rev: rev++ });
    const expected =
      pick === null
        ? { error: 'DesktopAudioError', message: MISSING_MICROPHONE, browsers: false }
        : { device: await deviceId(pg, 'audioinput', fakes[pick]), state: 'live' };
    assert.deepEqual(await microphone(pg), expected, why);
  }
}, MIC);

pageTest('an empty name is missing, and so is a listed device that cannot be opened', async (pg) => {
  const extra = [{ deviceId: 'gone-device', groupId: 'g', kind: 'audioinput', label: 'Old Mic' }];
  await openPortal(pg, { fixture: { extra } });
  const missing = { error: 'DesktopAudioError', message: MISSING_MICROPHONE, browsers: false };
  await configure(pg, { input: '', output: null, rev: 0 });
  assert.deepEqual(await microphone(pg), missing, 'empty name');
  await configure(pg, { input: 'Old Mic', output: null, rev: 1 });
  assert.deepEqual(await microphone(pg), missing, 'listed but not openable');
}, MIC);

pageTest('hidden labels are unlocked by a stream that is stopped at once', async (pg) => {
  await openPortal(pg, { fixture: { hideLabels: true, labels: { 'Fake Audio Input 2': 'Desk Mic' } } });
  await configure(pg, { input: 'Desk Mic', output: null, rev: 0 });
  const opened = await microphone(pg);
  assert.deepEqual(opened, { device: await deviceId(pg, 'audioinput', 'Fake Audio Input 2'), state: 'live' });
  const streams = await pg.page.evaluate(() =>
    window.__devices.streams.map(({ constraints, stream }) => ({
      constraints,
      tracks: stream.getTracks().map((t) => t.readyState),
    })),
  );
  assert.deepEqual(streams, [
    { constraints: { audio: true }, tracks: ['ended'] },
    { constraints: { audio: { deviceId: { exact: opened.device } } }, tracks: ['live'] },
  ]);
}, MIC);

pageTest('a refused microphone permission passes through unchanged', async (pg) => {
  await openPortal(pg);
  // The page's id of a real microphone, learnt while the permission stands; then it is taken away.
  const known = await deviceId(pg, 'audioinput', 'Fake Audio Input 1');
  await pg.page.context().clearPermissions();
  // Keep the browser's own error, to see that the very object comes back.
  await pg.page.evaluate(() => {
    const media = navigator.mediaDevices;
    const open = media.getUserMedia;
    media.getUserMedia = async (c) => {
      try {
        return await open(c);
      } catch (error) {
        window.__devices.thrown = error;
        throw error;
      }
    };
  });
  const refused = { error: 'NotAllowedError', message: 'Permission denied', browsers: true };
  await configure(pg, { input: null, output: null, rev: 0 });
  assert.deepEqual(await microphone(pg), refused, 'default device');
  // Without the permission labels are hidden, so finding the device asks and is refused.
  await configure(pg, { input: 'Fake Audio Input 1', output: null, rev: 1 });
  assert.deepEqual(await microphone(pg), refused, 'a named device');
  // A label the page can see without the permission: the refusal comes when the stream opens.
  await pg.page.evaluate((id) => {
    window.__devices.extra = [{ deviceId: id, groupId: 'g', kind: 'audioinput', label: 'Listed Mic' }];
  }, known);
  await configure(pg, { input: 'Listed Mic', output: null, rev: 2 });
  assert.deepEqual(await microphone(pg), refused, 'a named device with its label shown');
}, MIC);

pageTest('a microphone whose route changes while it opens is stopped and fails', async (pg) => {
  await openPortal(pg);
  await configure(pg, { input: 'Fake Audio Input 1', output: null, rev: 0 });
  await pg.page.evaluate(() => {
    window.__devices.gate = new Promise((release) => {
      window.__release = release;
    });
  });
  await startMicrophone(pg);
  await pg.page.waitForFunction(() => window.__devices.streams.length === 1);
  await configure(pg, { input: 'Fake Audio Input 2', output: null, rev: 1 });
  await pg.page.evaluate(() => window.__release());
  assert.deepEqual(await microphoneOutcome(pg), { error: 'DesktopAudioError', message: MISSING_MICROPHONE, browsers: false });
  const tracks = await pg.page.evaluate(() => window.__devices.streams[0].stream.getTracks().map((t) => t.readyState));
  assert.deepEqual(tracks, ['ended']);
}, MIC);

// Adds a playing source to the page (or its first frame) as an <audio> element, counting the
// pauses that it sees.
async function addPlayer(pg, { inFrame = false } = {}) {
  const target = inFrame ? pg.page.frames()[1] : pg.page.mainFrame();
  await target.evaluate(() => {
    const player = document.createElement('audio');
    player.id = 'player';
    player.srcObject = new AudioContext().createMediaStreamDestination().stream;
    player.dataset.pauses = '0';
    player.addEventListener('pause', () => {
      player.dataset.pauses = String(Number(player.dataset.pauses) + 1);
    });
    document.body.append(player);
  });
  return target;
}

const play = async (pg, target) => {
  await target.evaluate(() => document.getElementById('player').play());
  await pg.flush();
};

const playerState = (target) =>
  target.$eval('#player', (p) => ({ paused: p.paused, sink: p.sinkId, pauses: Number(p.dataset.pauses) }));

// Waits until the player has been handled: playing again, or held with a notice shown.
const settledPlayer = async (pg, target) => {
  await target.waitForFunction(() => {
    const p = document.getElementById('player');
    return !p.paused || document.querySelector('[role="status"]') !== null;
  });
  await pg.flush();
  return playerState(target);
};

const notices = (target) =>
  target.$$eval('[role="status"]', (list) =>
    list.map((n) => {
      const s = getComputedStyle(n);
      const box = n.getBoundingClientRect();
      return {
        text: n.textContent,
        position: s.position,
        bottom: innerHeight - box.bottom,
        left: box.left,
        centred: Math.abs(box.left + box.width / 2 - innerWidth / 2) < 1,
        maxWidth: s.maxWidth,
        zIndex: s.zIndex,
        background: s.backgroundColor,
        color: s.color,
        padding: s.padding,
        radius: s.borderRadius,
        pointerEvents: s.pointerEvents,
        font: [s.fontSize, s.lineHeight, s.fontFamily],
      };
    }),
  );

pageTest('a play on an unplugged output is paused, with the notice for 6000 ms', async (pg) => {
  await openPortal(pg);
  await configure(pg, { input: null, output: 'Desk Speakers', rev: 0 });
  const main = await addPlayer(pg);
  await play(pg, main);
  assert.deepEqual(await settledPlayer(pg, main), { paused: true, sink: '', pauses: 1 });
  const notice = {
    text: MISSING_OUTPUT,
    position: 'fixed',
    bottom: 14,
    left: 12,
    centred: true,
    maxWidth: '512px',
    zIndex: '2147483647',
    background: 'rgb(24, 36, 57)',
    color: 'rgb(255, 255, 255)',
    padding: '12px',
    radius: '12px',
    pointerEvents: 'none',
    font: ['14px', '19.6px', 'system-ui, sans-serif'],
  };
  // A narrow view: the notice keeps 12 px to each side.
  await pg.page.setViewportSize({ width: 400, height: 600 });
  assert.deepEqual(await notices(main), [notice]);
  // A wide view: at most 32rem, centred.
  await pg.page.setViewportSize({ width: 1000, height: 600 });
  assert.deepEqual(await notices(main), [{ ...notice, left: 244 }]);

  await pg.advance(5999);
  assert.equal((await notices(main)).length, 1, 'still shown at 5999 ms');
  await pg.advance(1);
  assert.deepEqual(await notices(main), [], 'gone at 6000 ms');
  assert.deepEqual(await playerState(main), { paused: true, sink: '', pauses: 1 }, 'and the player stays paused');
});

pageTest('a second failed play shows one notice, kept for 6000 ms from then', async (pg) => {
  await openPortal(pg);
  await configure(pg, { input: null, output: 'Desk Speakers', rev: 0 });
  const main = await addPlayer(pg);
  await play(pg, main);
  await settledPlayer(pg, main);
  await pg.advance(4000);
  await play(pg, main);
  await pg.page.waitForFunction(() => document.getElementById('player').paused);
  await pg.flush();
  assert.equal((await notices(main)).length, 1);
  await pg.advance(5999);
  assert.equal((await notices(main)).length, 1, 'the second notice lasts its own 6000 ms');
  await pg.advance(1);
  assert.equal((await notices(main)).length, 0);
});

pageTest('a player is routed to the named output, and back to the default on a null route', async (pg) => {
  await openPortal(pg, { fixture: { labels: { 'Fake Audio Output 2': 'Desk Speakers (1b3f:2008)' } } });
  const desk = await deviceId(pg, 'audiooutput', 'Fake Audio Output 2');
  await configure(pg, { input: null, output: 'desk speakers', rev: 3 });
  const main = await addPlayer(pg);
  await play(pg, main);
  assert.deepEqual(await settledPlayer(pg, main), { paused: false, sink: desk, pauses: 1 });
  assert.deepEqual(await notices(main), []);

  // Routed under the current rev: a new play goes on untouched.
  await main.evaluate(() => document.getElementById('player').pause());
  await play(pg, main);
  assert.deepEqual(await playerState(main), { paused: false, sink: desk, pauses: 2 });

  // A newer route for the default device: the next play is held until the sink is reset.
  await configure(pg, { input: null, output: null, rev: 4 });
  await main.evaluate(() => document.getElementById('player').pause());
  await play(pg, main);
  assert.deepEqual(await settledPlayer(pg, main), { paused: false, sink: '', pauses: 4 });
  // Forgotten now: later plays are left alone, under this route and the next default one.
  for (const rev of [4, 5]) {
    await configure(pg, { input: null, output: null, rev });
    await main.evaluate(() => document.getElementById('player').pause());
    await play(pg, main);
  }
  assert.deepEqual(await playerState(main), { paused: false, sink: '', pauses: 6 });
}, MIC);

pageTest('with the default output a player that was never routed is left alone', async (pg) => {
  await openPortal(pg);
  await configure(pg, { input: null, output: null, rev: 0 });
  const main = await addPlayer(pg);
  await play(pg, main);
  assert.deepEqual(await playerState(main), { paused: false, sink: '', pauses: 0 });
});

pageTest('a play before the first route waits for it', async (pg) => {
  await openPortal(pg, { fixture: { labels: { 'Fake Audio Output 1': 'Headphones' } } });
  const main = await addPlayer(pg);
  await play(pg, main);
  assert.deepEqual(await playerState(main), { paused: true, sink: '', pauses: 1 }, 'held without a route');
  await configure(pg, { input: null, output: 'Headphones', rev: 0 });
  const phones = await deviceId(pg, 'audiooutput', 'Fake Audio Output 1');
  assert.deepEqual(await settledPlayer(pg, main), { paused: false, sink: phones, pauses: 1 });
}, MIC);

pageTest('a player taken out of the page while it waits is not played again', async (pg) => {
  await openPortal(pg, { fixture: { labels: { 'Fake Audio Output 1': 'Headphones' } } });
  const main = await addPlayer(pg);
  await play(pg, main);
  const player = await main.evaluateHandle(() => {
    const p = document.getElementById('player');
    p.remove();
    return p;
  });
  await configure(pg, { input: null, output: 'Headphones', rev: 0 });
  const phones = await deviceId(pg, 'audiooutput', 'Fake Audio Output 1');
  await pg.page.waitForFunction((p) => p.sinkId !== '', player);
  await pg.flush();
  assert.deepEqual(await player.evaluate((p) => [p.paused, p.sinkId]), [true, phones]);
}, MIC);

pageTest('a play in a same-origin frame is held by the top window\'s bridge', async (pg) => {
  await openPortal(pg, { path: 'portal/frames.html' });
  await pg.page.waitForFunction(() => document.querySelector('iframe').contentDocument?.readyState === 'complete');
  const frame = pg.page.frames()[1];
  assert.equal(await frame.evaluate(() => window.__KORVANE_AUDIO__), undefined, 'no bridge of its own');
  await configure(pg, { input: null, output: 'Desk Speakers', rev: 0 });
  await addPlayer(pg, { inFrame: true });
  await play(pg, frame);
  assert.deepEqual(await settledPlayer(pg, frame), { paused: true, sink: '', pauses: 1 });
  assert.equal((await notices(frame))[0]?.text, MISSING_OUTPUT, 'the notice stands in the frame');
});

pageTest('output() itself names the missing output for every failure', async (pg) => {
  await openPortal(pg);
  const outcome = (route) =>
    pg.page.evaluate(async (r) => {
      if (r) window.__KORVANE_AUDIO__.configure(r);
      const player = document.createElement('video');
      try {
        await window.__KORVANE_AUDIO__.output(player);
        return { ok: player.sinkId };
      } catch (error) {
        return { error: error.name, message: error.message };
      }
    }, route);
  const missing = { error: 'DesktopAudioError', message: MISSING_OUTPUT };
  await configure(pg, { input: null, output: 'Nowhere', rev: 0 });
  assert.deepEqual(await outcome(), missing, 'unknown name');
  await configure(pg, { input: null, output: '', rev: 1 });
  assert.deepEqual(await outcome(), missing, 'empty name');
  await configure(pg, { input: null, output: null, rev: 2 });
  assert.deepEqual(await outcome(), { ok: '' }, 'default device');
});

pageTest('an output whose route changes while the devices are listed keeps its sink', async (pg) => {
  await openPortal(pg, { fixture: { labels: { 'Fake Audio Output 1': 'Headphones', 'Fake Audio Output 2': 'Desk Speakers' } } });
  await configure(pg, { input: null, output: 'Headphones', rev: 0 });
  await pg.page.evaluate(() => {
    window.__devices.enumerating = new Promise((release) => {
      window.__release = release;
    });
    const player = document.createElement('video');
    window.__player = player;
    window.__routed = window.__KORVANE_AUDIO__.output(player).then(
      () => 'routed',
      (error) => error.message,
    );
  });
  await pg.flush();
  await configure(pg, { input: null, output: 'Desk Speakers', rev: 1 });
  await pg.page.evaluate(() => window.__release());
  assert.deepEqual(await pg.page.evaluate(async () => [await window.__routed, window.__player.sinkId]), [MISSING_OUTPUT, '']);
}, MIC);
