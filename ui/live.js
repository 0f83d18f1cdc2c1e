'use strict';

// The live-view bar: draws the words the native side decides and passes Stop on. It keeps no
// state but the words on screen; every failure is silent.
(() => {
  const DEFAULT_WORDS = 'Live view is open';
  // Pause after each get_live settles; calls never overlap, so a slow answer slows the rhythm.
  const HEARTBEAT_MS = 300;

  const bridge = () => window.__KORVANE_BRIDGE__;
  const invoke = async (name, args = {}) => bridge().core.invoke(name, args);
  const ignore = () => {};
  const words = document.getElementById('words');

  // Written only when it differs: the heartbeat redraws the same words every 300 ms, and a
  // rewritten status line would be announced again by screen readers.
  function draw(view) {
    const text = typeof view?.words === 'string' && view.words !== '' ? view.words : DEFAULT_WORDS;
    if (words.textContent !== text) words.textContent = text;
  }

  document.getElementById('stop').addEventListener('click', () => {
    invoke('stop_live_view').catch(ignore);
  });

  (async () => bridge().event.listen('live', (event) => draw(event?.payload)))().catch(ignore);

  function heartbeat() {
    invoke('get_live')
      .then(draw, ignore)
      .finally(() => setTimeout(heartbeat, HEARTBEAT_MS));
  }
  heartbeat();
})();
