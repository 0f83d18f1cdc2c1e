'use strict';

// The agents panel. The client owns the list and every decision; the panel draws what the
// client reported and sends each change back bound to the exact list the user saw.
(() => {
  const REFRESH_MS = 2000;
  const NOTICE_MS = 4000;
  const FULL_AT = 6;
  const MAX_ARGS = 16;
  const MAX_ARG_LENGTH = 512;
  // The binding of "no view", unlike any the client can send.
  const NO_VIEW = Symbol('no view');

  const BADGES = {
    detected: 'Detected',
    ready: 'Ready',
    unknown: 'Sign-in unconfirmed',
    sign_in: 'Sign in locally',
    unsupported: 'Unsupported',
    error: 'Check failed',
    checking: 'Checking…',
  };
  const STATES = {
    running: 'Listening for project work.',
    paused: 'Work is paused. Review sharing and remote commands on this PC.',
    busy: 'This PC is busy.',
    setup: 'Allow an agent to check sign-in and run project work.',
    missing_project: 'Open the existing project once, or use Sync in Machines for a submitted Perforce checkout.',
    unavailable: 'No agent is available. Check an agent or add another.',
    manual: 'This PC uses manual runner settings.',
    idle: 'Waiting for eligible project work. Check dispatch and project selection in Machines.',
  };
  const ICONS = { codex: 'CX', claude: 'CC', acp: 'ACP', tarnwick: 'TW' };
  const TARNWICK = 'Tarnwick';
  const ADD_FAILED = 'Could not add this agent. Check the details and make sure it hasn’t already been added.';
  const CHANGE_FAILED = 'Couldn’t apply this change. Review the current agents and try again.';
  const BAD_LABEL = 'Start the name with a letter or number. Use letters, numbers, spaces or . _ ( ) + -';
  const BAD_ENDPOINT = 'Use a local address like http://127.0.0.1:8210 with a port from 1 to 65535.';
  const BAD_PATH = 'Enter the full local path to the executable.';
  const BAD_ARGS = 'Use up to 16 arguments with at most 512 characters each.';

  const LABEL_RULE = /^[A-Za-z0-9][A-Za-z0-9 ._()+-]{0,47}$/;
  const ENDPOINT_RULE = /^http:\/\/(?:127\.0\.0\.1|localhost):([1-9][0-9]{0,4})\/?$/i;
  const PATH_RULE = /^(?:[A-Za-z]:[\\/]|\/(?!\/))/;

  let view = null;
  let pending = false;
  let live = false;
  let notice = '';
  let timer = null;
  let revision = 0;
  let drawnBinding = NO_VIEW;
  let allowAction = null;
  let allowBinding = NO_VIEW;
  let rows = [];

  const scan = $('agent-scan');
  const addNew = $('agent-new');
  const state = $('agent-state');
  const error = $('agent-error');
  const list = $('agent-list');
  const footer = $('agent-footer');
  const permission = $('agent-permission');
  const question = $('agent-question');
  const command = $('agent-command');
  const dependency = $('agent-dependency');
  const allow = $('agent-allow');
  const addDialog = $('agent-add');
  const form = $('agent-form');
  const kind = $('agent-kind');
  const label = $('agent-label');
  const acpGroup = $('agent-acp');
  const path = $('agent-path');
  const args = $('agent-args');
  const tarnwickGroup = $('agent-tarnwick');
  const endpoint = $('agent-endpoint');
  const addError = $('agent-add-error');
  const submit = $('agent-submit');

  // Written only when the value differs, so a redraw every 2 s costs nothing and a status line
  // is not announced again.
  const put = (el, property, value) => {
    if (el[property] !== value) el[property] = value;
  };
  const setText = (el, text) => put(el, 'textContent', String(text));
  const own = (table, key) => (typeof key === 'string' && Object.hasOwn(table, key) ? table[key] : undefined);
  const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
  const asView = (v) => (isObject(v) ? v : null);
  const bindingOf = (v) => (v === null ? NO_VIEW : v.binding);
  const agentsOf = (v) => (v !== null && Array.isArray(v.agents) ? v.agents.filter(isObject) : []);
  const texts = (v) => (Array.isArray(v) ? v.filter((t) => typeof t === 'string') : []);
  const close = (dialog) => {
    if (dialog.open) dialog.close();
  };

  function locationBlock(agent) {
    return [String(agent.location ?? ''), ...texts(agent.args).map((a) => `• ${a}`)].join('\n');
  }

  function featureLines(agent) {
    const lines = [];
    const models = texts(agent.models);
    const efforts = texts(agent.efforts);
    if (models.length > 0) lines.push(`Models · ${models.join(', ')}`);
    if (efforts.length > 0) lines.push(`Effort · ${efforts.join(', ')}`);
    if (agent.resume === true) lines.push('Can resume sessions');
    return lines.join('\n');
  }

  // A row's controls act on the entry it shows now: the client may confirm a change (Allow on or
  // off) under the same binding, and a switch must then turn from what is on screen.
  function agentRow(agent) {
    const item = $('agent-row').content.firstElementChild.cloneNode(true);
    const row = {
      agent,
      status: item.querySelector('.agent-status'),
      check: item.querySelector('.agent-check'),
      approved: item.querySelector('.agent-approved'),
      features: item.querySelector('.agent-features'),
      remove: item.querySelector('.agent-remove'),
    };
    const name = String(agent.label ?? '');
    item.querySelector('.agent-icon').textContent = own(ICONS, agent.kind) ?? '';
    item.querySelector('.agent-name').textContent = name;
    item.querySelector('.agent-summary').textContent = String(agent.location ?? '');
    item.querySelector('.agent-location').textContent = locationBlock(agent);
    row.check.setAttribute('aria-label', `Check ${name}`);
    row.approved.setAttribute('aria-label', `Allow ${name}`);
    row.remove.setAttribute('aria-label', `Remove ${name}`);
    row.remove.hidden = agent.custom !== true;

    row.check.addEventListener('click', () => act({ op: 'check', id: row.agent.id }));
    row.approved.addEventListener('change', () => {
      const current = row.agent;
      // It moves only when the client confirms.
      row.approved.checked = current.approved === true;
      if (current.approved === true) act({ op: 'approve', id: current.id, approved: false });
      else confirmAccess(current);
    });
    row.remove.addEventListener('click', () => act({ op: 'remove', id: row.agent.id }));
    return { item, row };
  }

  function rebuildList(agents) {
    const built = agents.map(agentRow);
    list.replaceChildren(...built.map((b) => b.item));
    rows = built.map((b) => b.row);
  }

  function drawRow(row, agent) {
    row.agent = agent;
    const approved = agent.approved === true;
    const status = typeof agent.status === 'string' ? agent.status : '';
    if (row.status.dataset.status !== status) row.status.dataset.status = status;
    setText(row.status, own(BADGES, status) ?? BADGES.unknown);
    put(row.approved, 'checked', approved);
    put(row.approved, 'disabled', pending);
    put(row.remove, 'disabled', pending);
    put(row.check, 'disabled', pending || !approved || status === 'checking');
    put(row.check, 'title', approved ? 'Check connection and sign-in' : 'Allow this agent before checking it');
    setText(row.features, featureLines(agent));
  }

  function stateWords(agents) {
    if (live) return 'Stop live view on this PC to manage agents.';
    if (view === null) return 'Sign in on this PC and wait for the client to connect.';
    if (notice !== '') return notice;
    if (agents.length === 0) return 'No agents found. Install a supported app or add a local agent.';
    return own(STATES, view.state) ?? STATES.setup;
  }

  function render(next) {
    if (live) next = null;
    next = asView(next);
    const agents = agentsOf(next);

    // A dialog never outlives the list it was opened for.
    if (bindingOf(next) !== drawnBinding) {
      close(permission);
      close(addDialog);
      setText(command, '');
      setText(question, '');
      allowAction = null;
      allowBinding = NO_VIEW;
      setText(error, '');
      notice = '';
      resetForm();
      rebuildList(agents);
      drawnBinding = bindingOf(next);
    } else if (agents.length !== rows.length) {
      // A client that changed the number of agents under the same binding: rows by position
      // would no longer match, so they are built again.
      rebuildList(agents);
    }
    view = next;

    const full = agents.filter((a) => a.custom === true).length >= FULL_AT;
    const noScan = view === null || pending;
    put(scan, 'disabled', noScan);
    put(addNew, 'disabled', noScan || full);
    put(addNew, 'title', full ? 'Remove a custom agent before adding another.' : '');
    put(submit, 'disabled', pending);
    put(footer, 'hidden', view === null);
    setText(state, stateWords(agents));
    agents.forEach((agent, i) => drawRow(rows[i], agent));
  }

  function refresh() {
    if (pending || document.hidden) return;
    revision += 1;
    const mine = revision;
    invoke('get_agents').then(
      (result) => {
        if (revision !== mine) return;
        live = false;
        render(result);
      },
      (word) => {
        if (revision !== mine) return;
        live = word === 'live_view';
        render(null);
      },
    );
  }

  function clearNoticeLater() {
    clearTimeout(timer);
    timer = setTimeout(() => {
      timer = null;
      notice = '';
      render(view);
    }, NOTICE_MS);
  }

  function doneNotice(op) {
    if (op === 'scan') return agentsOf(view).length > 0 ? 'Scan complete.' : 'Scan complete. No agents found.';
    if (op === 'remove') return 'Agent removed.';
    if (op === 'add') return 'Agent added. Turn on Allow to check it.';
    return '';
  }

  async function act(request) {
    if (view === null || pending) return;
    revision += 1;
    pending = true;
    clearTimeout(timer);
    timer = null;
    notice = request.op === 'scan' ? 'Scanning this PC…' : '';
    setText(error, '');
    render(view);
    try {
      const result = await invoke('agent_action', { request: { ...request, binding: view?.binding } });
      close(addDialog);
      render(result);
      const words = view === null ? '' : doneNotice(request.op);
      if (words !== '') {
        notice = words;
        if (request.op === 'add') list.scrollTop = list.scrollHeight;
        clearNoticeLater();
      }
    } catch {
      notice = '';
      if (addDialog.open) setText(addError, ADD_FAILED);
      else setText(error, CHANGE_FAILED);
    }
    pending = false;
    render(view);
    refresh();
  }

  function confirmAccess(agent) {
    if (view === null) return;
    allowBinding = view.binding;
    setText(question, `Allow ${String(agent.label ?? '')}?`);
    setText(command, locationBlock(agent));
    put(dependency, 'hidden', agent.id !== 'codex-acp');
    setText(allow, 'Allow');
    allowAction = () => act({ op: 'approve', id: agent.id, approved: true });
    if (!permission.open) permission.showModal();
  }

  allow.addEventListener('click', () => {
    if (!permission.open || view === null || view.binding !== allowBinding || allowAction === null) return;
    const action = allowAction;
    permission.close();
    action();
  });
  $('agent-cancel').addEventListener('click', () => close(permission));

  function applyType() {
    const tarnwick = kind.value === 'tarnwick';
    put(acpGroup, 'hidden', tarnwick);
    put(path, 'disabled', tarnwick);
    put(tarnwickGroup, 'hidden', !tarnwick);
    put(endpoint, 'disabled', !tarnwick);
    if (tarnwick && label.value.trim() === '') label.value = TARNWICK;
    if (!tarnwick && label.value === TARNWICK) label.value = '';
    setText(addError, '');
  }

  function resetForm() {
    form.reset();
    applyType();
  }

  // The add request, or the words that say what is wrong with the form.
  function addRequest() {
    const request = { op: 'add', kind: kind.value, label: label.value.trim() };
    if (!LABEL_RULE.test(request.label)) return BAD_LABEL;
    if (request.kind === 'tarnwick') {
      request.endpoint = endpoint.value.trim();
      const port = ENDPOINT_RULE.exec(request.endpoint)?.[1];
      if (port === undefined || Number(port) > 65535) return BAD_ENDPOINT;
      return request;
    }
    request.path = path.value.trim();
    if (!PATH_RULE.test(request.path)) return BAD_PATH;
    request.args = args.value
      .split('\n')
      .map((a) => a.trim())
      .filter((a) => a !== '');
    if (request.args.length > MAX_ARGS || request.args.some((a) => a.length > MAX_ARG_LENGTH)) return BAD_ARGS;
    return request;
  }

  addNew.addEventListener('click', () => {
    if (addNew.disabled) return;
    resetForm();
    if (!addDialog.open) addDialog.showModal();
  });
  $('agent-dismiss').addEventListener('click', () => close(addDialog));
  kind.addEventListener('change', applyType);
  form.addEventListener('submit', (event) => {
    event.preventDefault();
    setText(addError, '');
    const request = addRequest();
    if (typeof request === 'string') setText(addError, request);
    else act(request);
  });

  scan.addEventListener('click', () => act({ op: 'scan' }));

  listen('state', (event) => {
    if (event?.payload?.live?.active === true) {
      revision += 1;
      live = true;
      render(null);
    } else if (live) {
      refresh();
    }
  });
  document.addEventListener('visibilitychange', () => {
    if (!document.hidden) refresh();
  });
  setInterval(refresh, REFRESH_MS);
  refresh();
})();
