// Stand-in for the portal pages' audio bridge: it keeps the newest route and nothing more.
(() => {
  if (window.top !== window) return;
  let config = null;
  window.__KORVANE_AUDIO__ = Object.freeze({
    configure(next) {
      if (!next || !Number.isSafeInteger(next.rev) || (config && next.rev <= config.rev)) return;
      config = Object.freeze({ ...next });
    },
    usesInput: () => !config || config.input !== null,
    usesOutput: () => !config || config.output !== null,
  });
})();
