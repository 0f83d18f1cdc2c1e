'use strict';

// The agent bar: draws the words the native side decides and passes Stop on. It keeps no state
// but the words on screen; every failure is silent.
(() => {
  const bridge = () => window.__KORVANE_BRIDGE__;
  const invoke = async (name, args = {}) => bridge().core.invoke(name, args);
  const ignore = () => {};
  const words = document.getElementById('words');
  const stop = document.getElementById('stop');

  // Words that are missing or empty leave the line as it is. Unchanged words are not written
  // again, so screen readers do not announce the status line every second.
  function draw(view) {
    const text = view?.words;
    if (typeof text === 'string' && text !== '' && words.textContent !== text) words.textContent = text;
  }

  stop.title = 'Stops computer use by agents on this PC for 15 minutes';
  stop.addEventListener('click', () => {
    invoke('stop_agents').catch(ignore);
  });

  (async () => bridge().event.listen('agent', (event) => draw(event?.payload)))().catch(ignore);
  invoke('get_agent_bar').then(draw, ignore);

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
