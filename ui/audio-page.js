// Audio routing for portal pages: injected at the start of every document, in every frame, of
// the chat, ship and viewer windows, before the page's own scripts. The native side hands over
// the chosen devices by friendly name through configure(); this script finds them among the
// page's own devices. A choice that cannot be found is never swapped for another device: the
// page is told instead.
//
// Before injecting the text, the native side puts the service's origin ("https://host") in place of
// the marker in SERVICE_ORIGIN; left as it is, the script matches no page and does nothing.
(() => {
  'use strict';

  const SERVICE_ORIGIN = '@SERVICE_ORIGIN@';
  if (location.origin !== SERVICE_ORIGIN || !/^\/portal(\/|$)/.test(location.pathname)) return;

  // Same-origin frames share the top window's bridge; a frame of another origin throws here.
  if (window.top !== window) {
    try {
      window.top.__KORVANE_AUDIO__.listen(document);
    } catch {
      // No bridge reachable: the frame plays on the browser's default device.
    }
    return;
  }

  const ROUTE_WAIT_MS = 8000;
  const NOTICE_MS = 6000;
  const MISSING_MICROPHONE =
    'Selected microphone unavailable. Reconnect it or choose another in Korvane Settings.';
  const MISSING_OUTPUT =
    'Selected output unavailable. Check your device and microphone permission, or choose System default in Korvane Settings.';
  const NO_ROUTE = 'Audio settings unavailable. Reopen the chat and try again.';
  const KINDS = { input: 'audioinput', output: 'audiooutput' };
  const MISSING = { input: MISSING_MICROPHONE, output: MISSING_OUTPUT };
  // The browser's aliases for whatever the system picks: never a chosen device.
  const ALIASES = new Set(['default', 'communications']);
  const USB_ID_SUFFIX = /\s+\([0-9a-f]{4}:[0-9a-f]{4}\)$/i;

  let config = null;
  let routeTaken;
  const firstRoute = new Promise((resolve) => {
    routeTaken = resolve;
  });
  const routedRev = new WeakMap();
  let notice = null;

  const audioError = (message) => {
    const error = new Error(message);
    error.name = 'DesktopAudioError';
    return error;
  };

  async function waitForRoute() {
    if (config) return config;
    let timer;
    const timeout = new Promise((resolve, reject) => {
      timer = setTimeout(() => reject(audioError(NO_ROUTE)), ROUTE_WAIT_MS);
    });
    try {
      return await Promise.race([firstRoute, timeout]);
    } finally {
      clearTimeout(timer);
    }
  }

  // The system names a USB device "USB Mic"; the browser may say "USB Mic (046d:0a1b)".
  const normalName = (name) => name.trim().replace(USB_ID_SUFFIX, '').toLowerCase();

  const stopTracks = (stream) => {
    for (const track of stream.getTracks()) track.stop();
  };

  async function listDevices(kind) {
    const all = await navigator.mediaDevices.enumerateDevices();
    return all.filter((d) => d.kind === kind && !ALIASES.has(d.deviceId));
  }

  async function findDevice(name, direction) {
    const missing = audioError(MISSING[direction]);
    if (typeof name !== 'string' || name === '' || typeof navigator.mediaDevices?.enumerateDevices !== 'function') {
      throw missing;
    }
    try {
      let devices = await listDevices(KINDS[direction]);
      if (direction === 'input' && !devices.some((d) => d.label)) {
        // Labels stay hidden until the page has captured once; this stream only unlocks them.
        const unlock = await navigator.mediaDevices.getUserMedia({ audio: true });
        try {
          devices = await listDevices(KINDS[direction]);
        } finally {
          stopTracks(unlock);
        }
      }
      const wanted = normalName(name);
      const candidates = devices.filter((d) => d.deviceId && d.label && normalName(d.label) === wanted);
      if (candidates.length === 1 && config?.[direction] === name) return candidates[0].deviceId;
    } catch (error) {
      if (direction === 'input' && error?.name === 'NotAllowedError') throw error;
    }
    throw missing;
  }

  async function microphone() {
    const { input } = await waitForRoute();
    const audio = input === null ? true : { deviceId: { exact: await findDevice(input, 'input') } };
    let stream;
    try {
      stream = await navigator.mediaDevices.getUserMedia({ audio });
    } catch (error) {
      if (input === null || error?.name === 'NotAllowedError') throw error;
      throw audioError(MISSING_MICROPHONE);
    }
    if (config.input !== input) {
      stopTracks(stream);
      throw audioError(MISSING_MICROPHONE);
    }
    return stream;
  }

  async function output(player) {
    try {
      const { output: name, rev } = await waitForRoute();
      if (name === null && !routedRev.has(player)) return;
      const sink = name === null ? '' : await findDevice(name, 'output');
      if (player.sinkId !== sink) await player.setSinkId(sink);
      // Kept even when the route moved on, so that the next play resets a stale device.
      if (name === null) routedRev.delete(player);
      else routedRev.set(player, rev);
      if (config.output !== name) throw audioError(MISSING_OUTPUT);
    } catch {
      throw audioError(MISSING_OUTPUT);
    }
  }

  function showNotice(doc, message) {
    if (notice) {
      clearTimeout(notice.timer);
      notice.element.remove();
    }
    const element = doc.createElement('div');
    element.setAttribute('role', 'status');
    element.textContent = message;
    // Property by property: a page's style policy may refuse a style attribute, never these.
    Object.assign(element.style, {
      position: 'fixed',
      left: '12px',
      right: '12px',
      bottom: '14px',
      margin: '0 auto',
      maxWidth: '32rem',
      boxSizing: 'border-box',
      textAlign: 'center',
      zIndex: '2147483647',
      background: '#182439',
      color: '#fff',
      padding: '12px',
      borderRadius: '12px',
      pointerEvents: 'none',
      font: '14px/1.4 system-ui, sans-serif',
    });
    doc.body.append(element);
    const shown = {
      element,
      timer: setTimeout(() => {
        element.remove();
        if (notice === shown) notice = null;
      }, NOTICE_MS),
    };
    notice = shown;
  }

  async function onPlay(event) {
    const doc = event.currentTarget;
    const player = event.target;
    if ((player.tagName !== 'AUDIO' && player.tagName !== 'VIDEO') || player.paused) return;
    if (config && (routedRev.get(player) === config.rev || (config.output === null && !routedRev.has(player)))) {
      return;
    }
    player.pause();
    try {
      await output(player);
    } catch (error) {
      if (error?.name === 'DesktopAudioError' && doc.body) showNotice(doc, error.message);
      return;
    }
    if (player.isConnected) player.play().catch(() => {});
  }

  // One handler for every document, so listening twice to one document adds nothing.
  function listen(doc) {
    doc.addEventListener('play', onPlay, true);
  }

  function configure(next) {
    if (!Number.isSafeInteger(next?.rev) || (config && next.rev <= config.rev)) return;
    config = Object.freeze({ ...next });
    routeTaken(config);
  }

  Object.defineProperty(window, '__KORVANE_AUDIO__', {
    value: Object.freeze({
      configure,
      usesInput: () => config?.input !== null,
      usesOutput: () => config?.output !== null,
      microphone,
      output,
      listen,
    }),
  });

  listen(document);
})();
