'use strict';

// Shared with the panel scripts that load after this one.
const invoke = async (name, args = {}) => window.__KORVANE_BRIDGE__.core.invoke(name, args);
const listen = (name, handler) => window.__KORVANE_BRIDGE__.event.listen(name, handler);
const $ = (id) => document.getElementById(id);

(() => {
  const LAMPS = new Set(['ok', 'limited', 'paused', 'trouble', 'other_client']);
  const BUSY = {
    checking: 'Checking…',
    downloading: 'Downloading…',
    saving: 'Saving…',
    installing: 'Installing…',
  };
  const NOTHING = Symbol('nothing remembered');

  let updatePhase = 'off';
  let updateOffer = null;
  let countdown = null;
  let pendingUpdate = null;
  let countdownTimer = null;
  let endTimer = null;

  // Every write to the document goes through these and happens only when the value differs: a
  // snapshot like the last one (one arrives every 2 s) then costs no style, layout or paint, and
  // an unchanged status line is not announced again by screen readers.
  const put = (el, property, value) => {
    if (el[property] !== value) el[property] = value;
  };
  const setText = (el, text) => put(el, 'textContent', String(text));
  const setClass = (el, name) => put(el, 'className', name);
  const setHidden = (el, hidden) => put(el, 'hidden', hidden);
  const setChecked = (el, checked) => put(el, 'checked', checked);
  const setDisabled = (el, disabled) => put(el, 'disabled', disabled);
  const setValue = (el, value) => put(el, 'value', String(value));
  const setData = (el, key, value) => {
    if (el.dataset[key] !== value) el.dataset[key] = value;
  };
  const nonEmpty = (text) => typeof text === 'string' && text !== '';
  const isLater = (ms) => typeof ms === 'number' && ms > Date.now();
  const privacyBoxes = () => document.querySelectorAll('input[data-privacy]');
  const pauseButtons = () => document.querySelectorAll('button[data-pause]');

  function updateWords(state) {
    const app = state.app_version ?? '';
    const v = state.update?.version ?? '';
    switch (state.update?.state) {
      case 'checking': return 'Checking for updates';
      case 'downloading': return `Downloading update ${v}`;
      case 'current': return `Version ${app}. Up to date`;
      case 'ready': return `Version ${app}. Update ${v} is ready`;
      case 'closing': return `Update ${v} is ready to install`;
      case 'saving': return 'Saving your project and closing Ovek';
      case 'installing': return `Installing update ${v}`;
      case 'failed': return `Version ${app}. The update failed`;
      default: return `Version ${app}`;
    }
  }

  function clientWords(state) {
    const c = state.client_version ?? '';
    switch (state.view?.client) {
      case 'running': return `Client ${c} is running`;
      case 'restarting': return 'The client stopped and is starting again';
      case 'stopped': return 'The client is stopped';
      case 'missing': return 'The client is missing. Reinstall Korvane';
      default: return 'Client';
    }
  }

  function secondsLeft() {
    if (!countdown) return 0;
    return Math.max(0, Math.ceil((countdown.deadline_ms - Date.now()) / 1000));
  }

  function drawCountdown() {
    const seconds = secondsLeft();
    if (countdown) {
      setText($('countdown-words'), seconds > 0 ? `Korvane updates in ${seconds} seconds` : 'Starting update');
    }
    const canInstall = seconds > 0 || updatePhase === 'ready';
    const pending = pendingUpdate !== null;
    setHidden($('countdown-actions'), !canInstall);

    const delay = $('delay-update');
    setHidden(delay, !(countdown && countdown.delays_left > 0));
    setDisabled(delay, seconds === 0 || pending);
    setDisabled($('install-update'), !canInstall || pending);

    const busy = BUSY[updatePhase];
    const check = $('check-update');
    setDisabled(check, pending || busy !== undefined || (updatePhase === 'closing' && seconds === 0));
    let text = 'Check for updates';
    if (busy !== undefined) text = busy;
    else if (canInstall) text = 'Install now';
    else if (updatePhase === 'closing') text = 'Starting…';
    setText(check, text);
  }

  function runCountdownTimer() {
    if (countdown && countdownTimer === null) {
      countdownTimer = setInterval(drawCountdown, 500);
    } else if (!countdown && countdownTimer !== null) {
      clearInterval(countdownTimer);
      countdownTimer = null;
    }
  }

  // A picture pause or a live-view stop that runs out changes the page at its end, also when no
  // new snapshot comes then: the last one is drawn again at the first end time.
  function redrawAtNextEnd(state) {
    clearTimeout(endTimer);
    endTimer = null;
    const now = Date.now();
    const ends = [state.view?.stills_paused_until, state.live?.stopped_until].filter(
      (ms) => typeof ms === 'number' && ms > now);
    if (ends.length === 0) return;
    // setTimeout takes at most 2^31 - 1 ms; a later end is reached in more than one step.
    const wait = Math.min(Math.min(...ends) - now, 2 ** 31 - 1);
    endTimer = setTimeout(() => render(state), wait);
  }

  function render(state) {
    const view = state.view ?? {};
    const settings = state.settings ?? {};
    const update = state.update ?? {};
    const live = state.live ?? {};
    const signedIn = view.signed_in === true;

    // 1. Lamp and status line.
    setClass($('dot'), `dot ${LAMPS.has(view.state) ? view.state : 'off'}`);
    setText($('words'), view.words ?? '');

    // 2. Privacy switches.
    setHidden($('signin-hint'), signedIn);
    for (const box of privacyBoxes()) {
      setChecked(box, view[box.dataset.privacy] === true);
      setDisabled(box, !signedIn);
    }

    // 3. Pause of commands and pictures.
    const paused = view.paused_until != null;
    setHidden($('pause-row'), paused);
    setHidden($('resume-row'), !paused);
    if (paused) setText($('paused-words'), view.words ?? '');
    for (const button of pauseButtons()) setDisabled(button, !signedIn);

    // 4. Timed pictures.
    const stillsPaused = isLater(view.stills_paused_until);
    const picturesLocked = !signedIn || view.stills !== true || paused || live.active === true;
    for (const id of ['stills-duration', 'stills-pause', 'stills-resume']) setDisabled($(id), picturesLocked);
    setHidden($('stills-pause-row'), stillsPaused);
    setHidden($('stills-resume-row'), !stillsPaused);
    if (stillsPaused) {
      const end = new Date(view.stills_paused_until).toLocaleString(undefined, {
        weekday: 'short',
        hour: 'numeric',
        minute: '2-digit',
      });
      setText($('stills-words'), `Picture pause ends ${end}`);
    }

    // 5. App settings; the folder field is left alone while the user edits it.
    setChecked($('auto-update'), settings.auto_update === true);
    setChecked($('ship'), settings.ship === true);
    setChecked($('live-view'), settings.live_view === true);
    setValue($('channel'), settings.channel ?? '');
    setValue($('notification-mode'), nonEmpty(settings.notification_mode) ? settings.notification_mode : 'brief');
    const folder = $('new-project-dir');
    if (document.activeElement !== folder) setValue(folder, settings.new_project_dir ?? '');

    // 6. Live view.
    const liveActive = live.active === true;
    const liveStopped = isLater(live.stopped_until);
    setHidden($('live-row'), !(liveActive || liveStopped));
    const liveButton = $('live-button');
    if (liveActive) {
      setText($('live-words'), nonEmpty(live.words) ? live.words : 'Live view is open');
      setText(liveButton, 'Stop');
      setData(liveButton, 'do', 'stop_live_view');
    } else if (liveStopped) {
      const until = new Date(live.stopped_until).toLocaleTimeString(undefined, {
        hour: 'numeric',
        minute: '2-digit',
      });
      setText($('live-words'), `Live view was stopped here. It is allowed again at ${until}`);
      setText(liveButton, 'Allow again now');
      setData(liveButton, 'do', 'resume_live_view');
    }

    // 7. Update record. A request made for another phase or offer must not block this one.
    const phase = update.state ?? '';
    const offer = update.offer ?? null;
    if (phase !== updatePhase || offer !== updateOffer) pendingUpdate = null;
    updateOffer = offer;
    updatePhase = phase;
    countdown = phase === 'closing' ? state.countdown ?? null : null;

    // 8. Update words and problem.
    const problem = phase === 'ready' && nonEmpty(state.client_notice) ? state.client_notice : null;
    const words = updateWords(state);
    setText($('update-words'), words);

    // 9. Banner: one place to install.
    const banner = countdown !== null || problem !== null || phase === 'saving' || phase === 'installing';
    setHidden($('countdown'), !banner);
    setHidden($('check-update'), phase === 'off' || banner);
    setHidden($('countdown-detail'), countdown === null);
    if (countdown === null) setText($('countdown-words'), words);
    setHidden($('update-problem'), problem === null);
    if (problem !== null) setText($('update-problem'), problem);

    // 10. Countdown and update buttons.
    drawCountdown();
    runCountdownTimer();

    // 11. Client line.
    let client;
    if (problem === null && nonEmpty(state.client_notice)) client = state.client_notice;
    else if (view.state === 'other_client') client = view.words ?? '';
    else client = clientWords(state);
    setText($('client-words'), client);

    redrawAtNextEnd(state);
  }

  function draw(result) {
    if (result != null) render(result);
  }

  // A rejected change is redrawn from the truth, so a switch that failed flips back.
  async function call(name, args = {}) {
    let result;
    try {
      result = await invoke(name, args);
    } catch {
      let state;
      try {
        state = await invoke('get_state');
      } catch {
        return;
      }
      draw(state);
      return;
    }
    draw(result);
  }

  // The offer under the pointer at press time is the one the user meant.
  function guardUpdateButton(button, command) {
    let remembered = NOTHING;
    const forget = () => {
      remembered = NOTHING;
    };
    button.addEventListener('pointerdown', () => {
      remembered = updateOffer;
    });
    button.addEventListener('keydown', (event) => {
      if (event.key !== ' ' && event.key !== 'Enter') return;
      if (event.repeat) event.preventDefault();
      else remembered = updateOffer;
    });
    button.addEventListener('pointercancel', forget);
    button.addEventListener('blur', forget);
    button.addEventListener('click', () => {
      const pressed = remembered;
      forget();
      if (pressed !== NOTHING && pressed !== updateOffer) return;
      if (button.disabled || button.closest('[hidden]')) return;
      const request = { offer: updateOffer };
      pendingUpdate = request;
      drawCountdown();
      call(command, { offer: request.offer }).finally(() => {
        if (pendingUpdate !== request) return;
        pendingUpdate = null;
        drawCountdown();
      });
    });
  }

  for (const box of privacyBoxes()) {
    box.addEventListener('change', () => call('set_privacy', { field: box.dataset.privacy, value: box.checked }));
  }
  for (const button of pauseButtons()) {
    button.addEventListener('click', () =>
      call('set_privacy', { field: 'paused_until', value: Number(button.dataset.pause) }));
  }
  $('resume').addEventListener('click', () => call('set_privacy', { field: 'paused_until', value: null }));
  $('stills-pause').addEventListener('click', () =>
    call('set_privacy', { field: 'stills_paused_until', value: Number($('stills-duration').value) }));
  $('stills-resume').addEventListener('click', () =>
    call('set_privacy', { field: 'stills_paused_until', value: null }));

  const onSwitch = (id, command) =>
    $(id).addEventListener('change', () => call(command, { on: $(id).checked }));
  onSwitch('auto-update', 'set_auto_update');
  onSwitch('ship', 'set_ship');
  onSwitch('live-view', 'set_live_view');

  $('notification-mode').addEventListener('change', () =>
    call('set_notification_mode', { mode: $('notification-mode').value }));
  $('channel').addEventListener('change', () => call('set_channel', { channel: $('channel').value }));
  $('live-button').addEventListener('click', () => {
    const command = $('live-button').dataset.do;
    if (command === 'stop_live_view' || command === 'resume_live_view') call(command);
  });
  $('restart-client').addEventListener('click', () => call('restart_client'));

  // A refused folder keeps the typed text so the user can correct it.
  const folder = $('new-project-dir');
  const folderHint = $('new-project-dir-hint');
  folder.addEventListener('change', () => {
    setHidden(folderHint, true);
    invoke('set_new_project_dir', { dir: folder.value }).then(draw, () => {
      setHidden(folderHint, false);
    });
  });

  guardUpdateButton($('check-update'), 'check_update');
  guardUpdateButton($('install-update'), 'check_update');
  guardUpdateButton($('delay-update'), 'delay_update');

  for (const button of document.querySelectorAll('button[data-open]')) {
    button.addEventListener('click', () => {
      const place = button.dataset.open;
      const opened = place === 'chat' ? invoke('open_chat', { place }) : invoke('open_portal', { place });
      opened.catch(() => {});
    });
  }

  listen('state', (event) => draw(event.payload));
  invoke('get_state').then(draw, () => {});
})();
