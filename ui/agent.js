'use strict';

// The agent bar: draws the words the native side decides and passes Stop on. It keeps no state
// but the words on screen; every failure is silent.
(() => {
  const bridge = () => window.__KORVANE_BRIDGE__;
  const invoke = async (name, args = {}) => bridge().core.invoke(name, args);
  const ignore = () => {};
  const words = document.getElementById('words');
  const stop = document.getElementById('stop');

  // Empty or missing words leave the line as it is.
  function draw(view) {
    if (typeof view?.words === 'string' && view.words !== '' && words.textContent !== view.words) {
      words.textContent = view.words;
    }
  }

  stop.title = 'Stops computer use by agents on this PC for 15 minutes';
  stop.addEventListener('click', () => {
    invoke('stop_agents').catch(ignore);
  });

  (async () => bridge().event.listen('agent', (event) => draw(event?.payload)))().catch(ignore);
  invoke('get_agent_bar').then(draw, ignore);
})();
