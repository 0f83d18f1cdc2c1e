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

  // Writing an unchanged text still makes screen readers announce a status line.
  const setText = (el, text) => {
    if (el.textContent !== text) el.textContent = text;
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
    $('countdown-actions').hidden = !canInstall;

    const delay = $('delay-update');
    delay.hidden = !(countdown && countdown.delays_left > 0);
    delay.disabled = seconds === 0 || pending;
    $('install-update').disabled = !canInstall || pending;

    const busy = BUSY[updatePhase];
    const check = $('check-update');
    check.disabled = pending || busy !== undefined || (updatePhase === 'closing' && seconds === 0);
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

  function render(state) {
    const view = state.view ?? {};
    const settings = state.settings ?? {};
    const update = state.update ?? {};
    const live = state.live ?? {};
    const signedIn = view.signed_in === true;

    // 1. Lamp and status line.
    $('dot').className = `dot ${LAMPS.has(view.state) ? view.state : 'off'}`;
    setText($('words'), view.words ?? '');

    // 2. Privacy switches.
    $('signin-hint').hidden = signedIn;
    for (const box of privacyBoxes()) {
      box.checked = view[box.dataset.privacy] === true;
      box.disabled = !signedIn;
    }

    // 3. Pause of commands and pictures.
    const paused = view.paused_until != null;
    $('pause-row').hidden = paused;
    $('resume-row').hidden = !paused;
    if (paused) setText($('paused-words'), view.words ?? '');
    for (const button of pauseButtons()) button.disabled = !signedIn;

    // 4. Timed pictures.
    const stillsPaused = isLater(view.stills_paused_until);
    const picturesLocked = !signedIn || view.stills !== true || paused || live.active === true;
    for (const id of ['stills-duration', 'stills-pause', 'stills-resume']) $(id).disabled = picturesLocked;
    $('stills-pause-row').hidden = stillsPaused;
    $('stills-resume-row').hidden = !stillsPaused;
    if (stillsPaused) {
      const end = new Date(view.stills_paused_until).toLocaleString(undefined, {
        weekday: 'short',
        hour: 'numeric',
        minute: '2-digit',
      });
      setText($('stills-words'), `Picture pause ends ${end}`);
    }

    // 5. App settings; the folder field is left alone while the user edits it.
    $('auto-update').checked = settings.auto_update === true;
    $('ship').checked = settings.ship === true;
    $('live-view').checked = settings.live_view === true;
    $('channel').value = settings.channel ?? '';
    $('notification-mode').value = nonEmpty(settings.notification_mode) ? settings.notification_mode : 'brief';
    const folder = $('new-project-dir');
    if (document.activeElement !== folder) folder.value = settings.new_project_dir ?? '';

    // 6. Live view.
    const liveActive = live.active === true;
    const liveStopped = isLater(live.stopped_until);
    $('live-row').hidden = !(liveActive || liveStopped);
    const liveButton = $('live-button');
    if (liveActive) {
      setText($('live-words'), nonEmpty(live.words) ? live.words : 'Live view is open');
      setText(liveButton, 'Stop');
      liveButton.dataset.do = 'stop_live_view';
    } else if (liveStopped) {
      const until = new Date(live.stopped_until).toLocaleTimeString(undefined, {
        hour: 'numeric',
        minute: '2-digit',
      });
      setText($('live-words'), `Live view was stopped here. It is allowed again at ${until}`);
      setText(liveButton, 'Allow again now');
      liveButton.dataset.do = 'resume_live_view';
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
    $('countdown').hidden = !banner;
    $('check-update').hidden = phase === 'off' || banner;
    $('countdown-detail').hidden = countdown === null;
    if (countdown === null) setText($('countdown-words'), words);
    $('update-problem').hidden = problem === null;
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
    folderHint.hidden = true;
    invoke('set_new_project_dir', { dir: folder.value }).then(draw, () => {
      folderHint.hidden = false;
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
