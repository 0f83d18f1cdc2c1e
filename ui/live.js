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

  // The lamp pulses by a timer, in 200 ms steps of its 1.6 s cycle (the style block holds each
  // step's opacity). A CSS animation, even one in steps, keeps the engine's frame clock running
  // sixty times a second for a 10 px dot; the timer wakes it only for the five changes a second.
  const LAMP_STEPS = 8;
  const LAMP_STEP_MS = 200;
  const lamp = document.querySelector('.lamp');
  const still = matchMedia('(prefers-reduced-motion: reduce)');
  const pulseStart = performance.now();
  let pulseTimer = 0;
  function pulse() {
    clearTimeout(pulseTimer);
    if (still.matches) {
      delete lamp.dataset.step;
      return;
    }
    const n = Math.floor((performance.now() - pulseStart) / LAMP_STEP_MS);
    lamp.dataset.step = String(n % LAMP_STEPS);
    pulseTimer = setTimeout(pulse, pulseStart + (n + 1) * LAMP_STEP_MS - performance.now());
  }
  still.addEventListener('change', pulse);
  pulse();
})();
