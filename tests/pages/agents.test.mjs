// The agents panel of the settings page: drawing the client's list, the refresh and its revision
// counter, requests bound to the list on screen, the allow dialog and the add dialog's rules.

import assert from 'node:assert/strict';
import { MINUTE, pageSuite, screenshot, snapshot } from './harness.mjs';

// The panel's calls are the tests' to answer.
const pageTest = pageSuite({ answers: {} });

const A = 'ab'.repeat(32);
const B = 'cd'.repeat(32);

const CODEX = {
  id: 'codex',
  kind: 'codex',
  label: 'Codex CLI',
  location: 'C:\\Users\\ana\\AppData\\Roaming\\npm\\codex.cmd',
  status: 'ready',
  approved: true,
  custom: false,
  models: ['gpt-5', 'gpt-5-mini'],
  efforts: ['low', 'high'],
  resume: true,
};
const CLAUDE = {
  id: 'claude',
  kind: 'claude',
  label: 'Claude Code',
  location: 'C:\\Users\\ana\\.local\\bin\\claude.exe',
  status: 'detected',
  approved: false,
  custom: false,
  models: [],
};
const ADAPTER = {
  id: 'codex-acp',
  kind: 'acp',
  label: 'Codex ACP',
  location: 'C:\\Tools\\codex-acp.exe',
  args: ['--acp', '--quiet'],
  status: 'checking',
  approved: true,
  custom: true,
};
const TARNWICK = {
  id: 'tw-1',
  kind: 'tarnwick',
  label: 'Tarnwick',
  location: 'http://127.0.0.1:8210',
  status: 'sign_in',
  approved: false,
  custom: true,
};
const FOUR = [CODEX, CLAUDE, ADAPTER, TARNWICK];
const viewOf = (agents = FOUR, binding = A, state = 'running') => ({ binding, state, agents });
const customAgents = (n) =>
  Array.from({ length: n }, (_, i) => ({ ...TARNWICK, id: `tw-${i}`, label: `Tarnwick ${i}`, approved: true }));

const ADD_FAILED = 'Could not add this agent. Check the details and make sure it hasn’t already been added.';
const CHANGE_FAILED = 'Couldn’t apply this change. Review the current agents and try again.';
const BAD_LABEL = 'Start the name with a letter or number. Use letters, numbers, spaces or . _ ( ) + -';
const BAD_ENDPOINT = 'Use a local address like http://127.0.0.1:8210 with a port from 1 to 65535.';
const BAD_PATH = 'Enter the full local path to the executable.';
const BAD_ARGS = 'Use up to 16 arguments with at most 512 characters each.';
const LIVE_WORDS = 'Stop live view on this PC to manage agents.';
const SIGNED_OUT = 'Sign in on this PC and wait for the client to connect.';

async function openPanel(pg, view = viewOf()) {
  await pg.open(pg.baseUrl, snapshot());
  await pg.resolve(await pg.nextCall('get_agents'), view);
}

const named = async (pg, name) => (await pg.calls()).filter((c) => c.name === name);
const requests = async (pg) => (await named(pg, 'agent_action')).map((c) => c.args.request);

function rows(pg) {
  return pg.page.$$eval('#agent-list > li', (items) =>
    items.map((li) => {
      const q = (s) => li.querySelector(s);
      return {
        icon: q('.agent-icon').textContent,
        name: q('.agent-name').textContent,
        badge: [q('.agent-status').textContent, q('.agent-status').dataset.status],
        check: [q('.agent-check').disabled, q('.agent-check').title, q('.agent-check').getAttribute('aria-label')],
        allow: [q('.agent-approved').checked, q('.agent-approved').disabled, q('.agent-approved').getAttribute('aria-label')],
        remove: q('.agent-remove').hidden,
        summary: q('summary').innerText,
        location: q('.agent-location').textContent,
        features: q('.agent-features').textContent,
      };
    }),
  );
}

const shownDialogs = (pg) =>
  pg.page.$$eval('dialog', (list) => list.filter((d) => d.open).map((d) => d.id));

pageTest('the panel as it loads: texts, disabled buttons, the dialogs and the form', async (pg) => {
  await pg.open(pg.baseUrl, snapshot());
  const texts = {
    'agents-heading': 'Agents',
    'agent-scan': 'Rescan',
    'agent-new': 'Add agent',
    'agent-state': 'Looking for agents on this PC…',
    'agent-error': '',
    'agent-footer': 'Manage projects, providers and worker limits in Machines.',
    'agent-dependency': 'If this adapter uses the native Codex CLI, review and allow Codex CLI separately on this PC.',
    'agent-cancel': 'Cancel',
    'agent-allow': 'Allow',
    'agent-add-title': 'Add agent',
    'agent-dismiss': 'Cancel',
    'agent-submit': 'Add',
    'agent-args-hint': 'Use flags or single words. For Node, Python or Bun, put the full script path first.',
    'agent-endpoint-hint': 'Use HTTP with 127.0.0.1 or localhost and a port number.',
  };
  for (const [id, text] of Object.entries(texts)) assert.equal(await pg.text(id), text, `#${id}`);
  const panel = await pg.page.evaluate(() => ({
    hints: [...document.querySelectorAll('#agents p:not([id]), #agent-permission p:not([id]), #agent-form p:not([id])')].map((p) => p.textContent),
    roles: ['agent-state', 'agent-error', 'agent-add-error'].map((id) => document.getElementById(id).getAttribute('role')),
    list: document.getElementById('agent-list').getAttribute('aria-label'),
    disabled: ['agent-scan', 'agent-new'].map((id) => document.getElementById(id).disabled),
    hidden: ['agent-footer', 'agent-dependency', 'agent-tarnwick'].map((id) => document.getElementById(id).checkVisibility()),
    kinds: [...document.querySelectorAll('#agent-kind option')].map((o) => [o.value, o.textContent]),
    labels: ['agent-kind', 'agent-label', 'agent-path', 'agent-args', 'agent-endpoint'].map((id) => document.getElementById(id).labels[0].textContent),
    fields: ['agent-label', 'agent-path', 'agent-args', 'agent-endpoint'].map((id) => {
      const el = document.getElementById(id);
      return [id, el.required, el.maxLength, el.placeholder, el.spellcheck, el.defaultValue];
    }),
    rows: document.getElementById('agent-args').rows,
    autofill: document.getElementById('agent-form').autocomplete,
    submit: document.getElementById('agent-submit').type,
    primary: [...document.querySelectorAll('dialog .primary')].map((b) => b.id),
    question: document.getElementById('agent-permission').getAttribute('aria-labelledby'),
    switchRole: document.getElementById('agent-row').content.querySelector('input[type=checkbox]').getAttribute('role'),
    machines: document.querySelector('#agent-footer button').dataset.open,
  }));
  assert.deepEqual(panel, {
    hints: [
      'Detected providers start enabled. Shared PCs can run eligible project work with your local accounts when remote commands and project dispatch are on. Agents can edit files and use your provider allowance. Turn off any provider you don’t want to use.',
      'Allow checks and project work on this PC with your local sign-in. The agent can read and change files. Only allow installations you trust.',
      'By choosing Allow you confirm your provider permits this use. A subscription may have limits or require separate billing. Manage this PC’s assignments in Machines.',
      'Leave out passwords, tokens and keys. New agents stay off until you allow them.',
    ],
    roles: ['status', 'alert', 'alert'],
    list: 'Agents on this PC',
    disabled: [true, true],
    hidden: [false, false, false],
    kinds: [['acp', 'ACP executable'], ['tarnwick', 'Tarnwick']],
    labels: ['Type', 'Display name in Desktop and Machines', 'Full path to the executable', 'Arguments (optional, one per line)', 'Local address'],
    fields: [
      ['agent-label', true, 48, '', false, ''],
      ['agent-path', true, 4096, '/usr/local/bin/agent', false, ''],
      ['agent-args', false, -1, '--acp', false, ''],
      ['agent-endpoint', false, -1, '', false, 'http://127.0.0.1:8210'],
    ],
    rows: 3,
    autofill: 'off',
    submit: 'submit',
    primary: ['agent-allow', 'agent-submit'],
    question: 'agent-question',
    switchRole: 'switch',
    machines: 'machines',
  });
  assert.deepEqual((await pg.calls()).map((c) => [c.name, c.args]), [
    ['get_state', {}],
    ['get_audio_devices', { resync: false }],
    ['get_agents', {}],
  ]);
});

pageTest('each agent is drawn in its row: icon, name, badge, controls, location and features', async (pg) => {
  await openPanel(pg);
  assert.equal(await pg.text('agent-state'), 'Listening for project work.');
  assert.equal(await pg.shown('agent-footer'), true);
  const check = (label, approved) =>
    [approved ? 'Check connection and sign-in' : 'Allow this agent before checking it', `Check ${label}`];
  assert.deepEqual(await rows(pg), [
    {
      icon: 'CX',
      name: 'Codex CLI',
      badge: ['Ready', 'ready'],
      check: [false, ...check('Codex CLI', true)],
      allow: [true, false, 'Allow Codex CLI'],
      remove: true,
      summary: CODEX.location,
      location: CODEX.location,
      features: 'Models · gpt-5, gpt-5-mini\nEffort · low, high\nCan resume sessions',
    },
    {
      icon: 'CC',
      name: 'Claude Code',
      badge: ['Detected', 'detected'],
      check: [true, ...check('Claude Code', false)],
      allow: [false, false, 'Allow Claude Code'],
      remove: true,
      summary: CLAUDE.location,
      location: CLAUDE.location,
      features: '',
    },
    {
      icon: 'ACP',
      name: 'Codex ACP',
      badge: ['Checking…', 'checking'],
      check: [true, ...check('Codex ACP', true)],
      allow: [true, false, 'Allow Codex ACP'],
      remove: false,
      summary: ADAPTER.location,
      location: 'C:\\Tools\\codex-acp.exe\n• --acp\n• --quiet',
      features: '',
    },
    {
      icon: 'TW',
      name: 'Tarnwick',
      badge: ['Sign in locally', 'sign_in'],
      check: [true, ...check('Tarnwick', false)],
      allow: [false, false, 'Allow Tarnwick'],
      remove: false,
      summary: TARNWICK.location,
      location: TARNWICK.location,
      features: '',
    },
  ]);
  const removeName = await pg.page.$eval('#agent-list > li:nth-child(3) .agent-remove', (b) => b.getAttribute('aria-label'));
  assert.equal(removeName, 'Remove Codex ACP');

  // Opened, the disclosure says how to close it and shows the location block with its lines.
  await pg.page.click('#agent-list > li:nth-child(3) summary');
  const opened = await pg.page.$eval('#agent-list > li:nth-child(3)', (li) => ({
    summary: li.querySelector('summary').innerText,
    location: li.querySelector('.agent-location').innerText,
    remove: li.querySelector('.agent-remove').checkVisibility(),
  }));
  assert.deepEqual(opened, { summary: '▾ Hide details', location: 'C:\\Tools\\codex-acp.exe\n• --acp\n• --quiet', remove: true });
  await screenshot(pg.page, 'settings-agents.png');
});

const BADGES = [
  ['detected', 'Detected', 'rgb(154, 165, 196)'],
  ['ready', 'Ready', 'rgb(88, 224, 138)'],
  ['unknown', 'Sign-in unconfirmed', 'rgb(154, 165, 196)'],
  ['sign_in', 'Sign in locally', 'rgb(255, 166, 77)'],
  ['unsupported', 'Unsupported', 'rgb(255, 166, 77)'],
  ['error', 'Check failed', 'rgb(255, 166, 77)'],
  ['checking', 'Checking…', 'rgb(154, 165, 196)'],
  ['constructor', 'Sign-in unconfirmed', 'rgb(154, 165, 196)'],
  ['READY', 'Sign-in unconfirmed', 'rgb(154, 165, 196)'],
];
const STATES = [
  ['running', 'Listening for project work.'],
  ['paused', 'Work is paused. Review sharing and remote commands on this PC.'],
  ['busy', 'This PC is busy.'],
  ['setup', 'Allow an agent to check sign-in and run project work.'],
  ['missing_project', 'Open the existing project once, or use Sync in Machines for a submitted Perforce checkout.'],
  ['unavailable', 'No agent is available. Check an agent or add another.'],
  ['manual', 'This PC uses manual runner settings.'],
  ['idle', 'Waiting for eligible project work. Check dispatch and project selection in Machines.'],
  ['toString', 'Allow an agent to check sign-in and run project work.'],
  [undefined, 'Allow an agent to check sign-in and run project work.'],
];

pageTest('badge words and colours by status, state words by state, updated in place', async (pg) => {
  await openPanel(pg, viewOf([CODEX]));
  const firstRow = await pg.page.$('#agent-list > li');
  for (const [status, words, colour] of BADGES) {
    await pg.advance(2000);
    await pg.resolve(await pg.nextCall('get_agents'), viewOf([{ ...CODEX, status }]));
    const badge = await pg.page.$eval('.agent-status', (el) => [el.textContent, getComputedStyle(el).color]);
    assert.deepEqual(badge, [words, colour], status);
  }
  for (const [state, words] of STATES) {
    await pg.advance(2000);
    await pg.resolve(await pg.nextCall('get_agents'), { binding: A, state, agents: [CODEX] });
    assert.equal(await pg.text('agent-state'), words, String(state));
  }
  assert.ok(await firstRow.evaluate((li) => li.isConnected), 'the same binding keeps the row');
  await pg.advance(2000);
  await pg.resolve(await pg.nextCall('get_agents'), viewOf([], B));
  assert.equal(await pg.text('agent-state'), 'No agents found. Install a supported app or add a local agent.');
  assert.deepEqual(await rows(pg), []);
  await pg.advance(2000);
  await pg.resolve(await pg.nextCall('get_agents'), null);
  assert.equal(await pg.text('agent-state'), SIGNED_OUT);
  assert.equal(await pg.disabled('#agent-scan'), true);
  assert.equal(await pg.shown('agent-footer'), false);
});

pageTest('six custom agents disable "Add agent" with its tooltip; removing one enables it again', async (pg) => {
  await openPanel(pg, viewOf([CODEX, ...customAgents(6)]));
  const addAgent = () => pg.page.$eval('#agent-new', (b) => [b.disabled, b.title]);
  assert.deepEqual(await addAgent(), [true, 'Remove a custom agent before adding another.']);
  assert.equal(await pg.disabled('#agent-scan'), false);

  await pg.page.click('#agent-list > li:nth-child(4) summary');
  await pg.page.click('#agent-list > li:nth-child(4) .agent-remove');
  assert.deepEqual(await requests(pg), [{ op: 'remove', id: 'tw-2', binding: A }]);
  const five = customAgents(6).filter((a) => a.id !== 'tw-2');
  await pg.resolve(await pg.nextCall('agent_action'), viewOf([CODEX, ...five], B));
  assert.deepEqual(await addAgent(), [false, '']);
  assert.equal(await pg.text('agent-state'), 'Agent removed.');
  // The request is followed by a refresh at once; the notice lasts 4000 ms.
  await pg.resolve(await pg.nextCall('get_agents'), viewOf([CODEX, ...five], B));
  assert.equal(await pg.text('agent-state'), 'Agent removed.');
  await pg.advance(3999);
  assert.equal(await pg.text('agent-state'), 'Agent removed.');
  await pg.advance(1);
  assert.equal(await pg.text('agent-state'), 'Listening for project work.');
});

pageTest('a refresh every 2000 ms; an answer overtaken by a newer refresh or a request is dropped', async (pg) => {
  await openPanel(pg, viewOf([CODEX]));
  await pg.advance(1999);
  assert.equal((await named(pg, 'get_agents')).length, 1);
  await pg.advance(1);
  const older = await pg.nextCall('get_agents');
  await pg.advance(2000);
  const newer = (await pg.unsettled('get_agents')).at(-1);
  assert.notEqual(newer.id, older.id);
  await pg.resolve(newer, viewOf([CODEX, CLAUDE], B));
  await pg.resolve(older, viewOf([], A));
  assert.deepEqual((await rows(pg)).map((r) => r.name), ['Codex CLI', 'Claude Code'], 'the older answer is void');

  // A request voids the refresh in flight, and no refresh goes out while it is pending.
  await pg.advance(2000);
  const overtaken = await pg.nextCall('get_agents');
  await pg.page.click('#agent-scan');
  assert.equal(await pg.text('agent-state'), 'Scanning this PC…');
  assert.deepEqual(
    await pg.page.$$eval('#agent-scan, #agent-new, #agent-submit, .agent-approved, .agent-check, .agent-remove', (els) => els.map((e) => e.disabled)),
    [true, true, true, true, true, true, true, true, true],
  );
  await pg.advance(10_000);
  assert.equal((await pg.unsettled('get_agents')).length, 1, 'no refresh while a request is pending');
  await pg.resolve(overtaken, null);
  assert.equal(await pg.text('agent-state'), 'Scanning this PC…', 'the refresh in flight is void');
  await pg.resolve(await pg.nextCall('agent_action'), viewOf([CODEX, CLAUDE], B));
  assert.equal(await pg.text('agent-state'), 'Scan complete.');
  assert.deepEqual(await requests(pg), [{ op: 'scan', binding: B }]);
  assert.equal((await pg.unsettled('get_agents')).length, 1, 'a refresh right after the request');
});

pageTest('a failed request shows its message, the list is re-read at once, and a scan of nothing says so', async (pg) => {
  await openPanel(pg, viewOf([CODEX]));
  await pg.page.click('#agent-list .agent-check');
  assert.deepEqual(await requests(pg), [{ op: 'check', id: 'codex', binding: A }]);
  assert.equal(await pg.text('agent-state'), 'Listening for project work.', 'no notice for a check');
  for (const word of ['agents_changed', 'agents_unavailable']) {
    const call = await pg.nextCall('agent_action');
    await pg.reject(call, word);
    assert.equal(await pg.text('agent-error'), CHANGE_FAILED, word);
    await pg.resolve(await pg.nextCall('get_agents'), viewOf([CODEX]));
    assert.equal(await pg.text('agent-error'), CHANGE_FAILED, 'the same list keeps the message');
    if (word === 'agents_changed') await pg.page.click('#agent-scan');
  }
  // A new request clears the message; a scan that found nothing says so.
  await pg.page.click('#agent-scan');
  assert.equal(await pg.text('agent-error'), '');
  await pg.resolve(await pg.nextCall('agent_action'), viewOf([], B));
  assert.equal(await pg.text('agent-state'), 'Scan complete. No agents found.');
});

pageTest('"Allow" asks first; Cancel sends nothing; the switch moves only when the client confirms', async (pg) => {
  await openPanel(pg);
  const box = (n) => `#agent-list > li:nth-child(${n}) .agent-approved`;
  // Not approved: the dialog opens and the box stays clear.
  await pg.page.click(box(2));
  assert.deepEqual(await shownDialogs(pg), ['agent-permission']);
  assert.equal(await pg.checked(box(2)), false);
  const dialog = await pg.page.evaluate(() => ({
    question: document.getElementById('agent-question').textContent,
    command: document.getElementById('agent-command').textContent,
    dependency: document.getElementById('agent-dependency').checkVisibility(),
    focused: document.activeElement.id,
  }));
  assert.deepEqual(dialog, { question: 'Allow Claude Code?', command: CLAUDE.location, dependency: false, focused: 'agent-cancel' });
  await pg.page.click('#agent-cancel');
  assert.deepEqual(await shownDialogs(pg), []);
  await pg.page.click(box(2));
  await pg.page.keyboard.press('Escape');
  assert.deepEqual(await shownDialogs(pg), []);
  assert.deepEqual(await requests(pg), [], 'nothing sent');

  await pg.page.click(box(2));
  await pg.page.click('#agent-allow');
  assert.deepEqual(await shownDialogs(pg), []);
  assert.deepEqual(await requests(pg), [{ op: 'approve', id: 'claude', approved: true, binding: A }]);
  assert.equal(await pg.checked(box(2)), false, 'not before the client confirms');
  const confirmed = viewOf([CODEX, { ...CLAUDE, approved: true }, ADAPTER, TARNWICK]);
  await pg.resolve(await pg.nextCall('agent_action'), confirmed);
  assert.equal(await pg.checked(box(2)), true);
  assert.equal(await pg.disabled('#agent-list > li:nth-child(2) .agent-check'), false, 'an approved agent can be checked');
  await pg.resolve(await pg.nextCall('get_agents'), confirmed);

  // Approved under the same binding: turning it off goes out at once, without a dialog.
  await pg.page.click(box(2));
  assert.deepEqual(await shownDialogs(pg), []);
  assert.deepEqual((await requests(pg)).at(-1), { op: 'approve', id: 'claude', approved: false, binding: A });
  assert.equal(await pg.checked(box(2)), true);
});

pageTest('the Codex adapter warns of the Codex CLI; a new binding closes the dialog without a request', async (pg) => {
  await openPanel(pg, viewOf([CODEX, { ...ADAPTER, approved: false }]));
  await pg.page.click('#agent-list > li:nth-child(2) .agent-approved');
  assert.equal(await pg.text('agent-question'), 'Allow Codex ACP?');
  assert.equal(await pg.text('agent-command'), 'C:\\Tools\\codex-acp.exe\n• --acp\n• --quiet');
  assert.equal(await pg.shown('agent-dependency'), true);
  await screenshot(pg.page, 'settings-agent-allow.png');

  // A rescan by another way gives the client a new binding before the user answers.
  await pg.advance(2000);
  await pg.resolve(await pg.nextCall('get_agents'), viewOf([CODEX, { ...ADAPTER, approved: false }], B));
  assert.deepEqual(await shownDialogs(pg), []);
  assert.deepEqual([await pg.text('agent-question'), await pg.text('agent-command')], ['', '']);
  await pg.page.evaluate(() => document.getElementById('agent-allow').click());
  assert.deepEqual(await requests(pg), [], 'the old dialog\'s Allow sends nothing');
});

pageTest('while a live view is active only its words show; its end brings the list back at once', async (pg) => {
  await openPanel(pg);
  await pg.emit(snapshot({ live: { active: true, words: 'Ana is watching this PC' } }));
  const panel = async () => ({
    state: await pg.text('agent-state'),
    rows: (await rows(pg)).length,
    buttons: [await pg.disabled('#agent-scan'), await pg.disabled('#agent-new')],
    footer: await pg.shown('agent-footer'),
  });
  const livePanel = { state: LIVE_WORDS, rows: 0, buttons: [true, true], footer: false };
  assert.deepEqual(await panel(), livePanel);
  // The native side refuses get_agents meanwhile, which keeps the state; a list is not drawn.
  await pg.advance(2000);
  await pg.reject(await pg.nextCall('get_agents'), 'live_view');
  assert.deepEqual(await panel(), livePanel);
  await pg.emit(snapshot({ live: { active: true, words: 'Ana is controlling this PC' } }));
  assert.equal((await pg.unsettled('get_agents')).length, 0, 'an active live view asks nothing');

  await pg.emit(snapshot());
  await pg.resolve(await pg.nextCall('get_agents'), viewOf());
  assert.equal((await rows(pg)).length, 4);
  assert.equal(await pg.text('agent-state'), 'Listening for project work.');
  // Another error than "live_view" is the signed-out state.
  await pg.advance(2000);
  await pg.reject(await pg.nextCall('get_agents'), 'settings_only');
  assert.equal(await pg.text('agent-state'), SIGNED_OUT);
  await pg.emit(snapshot());
  assert.equal((await pg.unsettled('get_agents')).length, 0, 'no refresh of its own without a live view that ended');
});

pageTest('a refresh in flight when a live view starts is void', async (pg) => {
  await openPanel(pg);
  await pg.advance(2000);
  const inFlight = await pg.nextCall('get_agents');
  await pg.emit(snapshot({ live: { active: true } }));
  await pg.resolve(inFlight, viewOf());
  assert.equal(await pg.text('agent-state'), LIVE_WORDS);
  assert.equal((await rows(pg)).length, 0);
});

const hide = (pg, hidden) =>
  pg.page.evaluate((h) => {
    Object.defineProperty(document, 'hidden', { configurable: true, get: () => h });
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => (h ? 'hidden' : 'visible') });
    document.dispatchEvent(new Event('visibilitychange'));
  }, hidden);

pageTest('a hidden page makes no get_agents calls and refreshes as soon as it is visible', async (pg) => {
  await openPanel(pg);
  await hide(pg, true);
  await pg.advance(10 * MINUTE);
  await pg.emit(snapshot({ live: { active: true } }));
  await pg.emit(snapshot());
  assert.equal((await named(pg, 'get_agents')).length, 1, 'only the one at load');
  await hide(pg, false);
  await pg.flush();
  assert.equal((await pg.unsettled('get_agents')).length, 1, 'at once when visible');
});

async function openAdd(pg) {
  if (await pg.page.$eval('#agent-add', (d) => d.open)) await pg.page.click('#agent-dismiss');
  await pg.page.click('#agent-new');
}

// Fills the add form, submits it, and says what came of it: the error words, or the request.
// A Tarnwick agent keeps the name the type rule gives it unless the case names one.
async function tryAdd(pg, { kind = 'acp', label = kind === 'acp' ? 'My agent' : undefined, path = 'C:\\Tools\\agent.exe', args = '', endpoint }) {
  await openAdd(pg);
  await pg.page.selectOption('#agent-kind', kind);
  if (label !== undefined) await pg.page.fill('#agent-label', label);
  if (kind === 'acp') {
    await pg.page.fill('#agent-path', path);
    await pg.page.fill('#agent-args', args);
  } else if (endpoint !== undefined) {
    await pg.page.fill('#agent-endpoint', endpoint);
  }
  const before = (await requests(pg)).length;
  await pg.page.click('#agent-submit');
  await pg.flush();
  const sent = await requests(pg);
  if (sent.length === before) return { error: await pg.text('agent-add-error') };
  // Refused by the client: the dialog stays open with its message, and the list is re-read.
  await pg.reject(await pg.nextCall('agent_action'), 'agents_unavailable');
  assert.equal(await pg.text('agent-add-error'), ADD_FAILED);
  assert.deepEqual(await shownDialogs(pg), ['agent-add']);
  await pg.resolve(await pg.nextCall('get_agents'), viewOf());
  const { binding, ...request } = sent.at(-1);
  assert.equal(binding, A);
  return { request };
}

const acp = (label, path, args = []) => ({ request: { op: 'add', kind: 'acp', label, path, args } });
const tarnwick = (label, endpoint) => ({ request: { op: 'add', kind: 'tarnwick', label, endpoint } });
const NAME_48 = `A${'b'.repeat(46)}9`;

const ADD_CASES = [
  // Names.
  [{ label: NAME_48 }, acp(NAME_48, 'C:\\Tools\\agent.exe')],
  [{ label: '  Local agent (v2.1)_beta+x-y  ' }, acp('Local agent (v2.1)_beta+x-y', 'C:\\Tools\\agent.exe')],
  [{ label: '-agent' }, { error: BAD_LABEL }],
  [{ label: '.agent' }, { error: BAD_LABEL }],
  [{ label: '   ' }, { error: BAD_LABEL }],
  [{ label: 'agent!' }, { error: BAD_LABEL }],
  [{ label: 'Ägent' }, { error: BAD_LABEL }],
  // Addresses.
  [{ kind: 'tarnwick', endpoint: 'HTTP://LOCALHOST:8210/' }, tarnwick('Tarnwick', 'HTTP://LOCALHOST:8210/')],
  [{ kind: 'tarnwick', label: 'Tw', endpoint: ' http://127.0.0.1:65535 ' }, tarnwick('Tw', 'http://127.0.0.1:65535')],
  [{ kind: 'tarnwick', endpoint: 'http://localhost:1' }, tarnwick('Tarnwick', 'http://localhost:1')],
  [{ kind: 'tarnwick' }, tarnwick('Tarnwick', 'http://127.0.0.1:8210')],
  [{ kind: 'tarnwick', endpoint: 'http://127.0.0.1:0' }, { error: BAD_ENDPOINT }],
  [{ kind: 'tarnwick', endpoint: 'http://127.0.0.1:65536' }, { error: BAD_ENDPOINT }],
  [{ kind: 'tarnwick', endpoint: 'http://127.0.0.1:08210' }, { error: BAD_ENDPOINT }],
  [{ kind: 'tarnwick', endpoint: 'https://127.0.0.1:8210' }, { error: BAD_ENDPOINT }],
  [{ kind: 'tarnwick', endpoint: 'http://127.0.0.1:8210//' }, { error: BAD_ENDPOINT }],
  [{ kind: 'tarnwick', endpoint: 'http://127.0.0.1:8210/v1' }, { error: BAD_ENDPOINT }],
  [{ kind: 'tarnwick', endpoint: 'http://127.0.0.1' }, { error: BAD_ENDPOINT }],
  [{ kind: 'tarnwick', endpoint: 'http://192.168.1.20:8210' }, { error: BAD_ENDPOINT }],
  [{ kind: 'tarnwick', endpoint: '' }, { error: BAD_ENDPOINT }],
  // Paths.
  [{ path: 'D:/Tools/agent.exe' }, acp('My agent', 'D:/Tools/agent.exe')],
  [{ path: '  /usr/local/bin/agent  ' }, acp('My agent', '/usr/local/bin/agent')],
  [{ path: '\\\\server\\share\\agent.exe' }, { error: BAD_PATH }],
  [{ path: '//server/agent' }, { error: BAD_PATH }],
  [{ path: 'agent.exe' }, { error: BAD_PATH }],
  [{ path: 'C:agent.exe' }, { error: BAD_PATH }],
  // Arguments: lines, trimmed, blank lines dropped.
  [{ args: ' --acp \n\n  --model  x \n' }, acp('My agent', 'C:\\Tools\\agent.exe', ['--acp', '--model  x'])],
  [
    { args: Array.from({ length: 16 }, (_, i) => `--a${i}`).join('\n\n \n') },
    acp('My agent', 'C:\\Tools\\agent.exe', Array.from({ length: 16 }, (_, i) => `--a${i}`)),
  ],
  [{ args: Array.from({ length: 17 }, (_, i) => `--a${i}`).join('\n') }, { error: BAD_ARGS }],
  [{ args: 'x'.repeat(512) }, acp('My agent', 'C:\\Tools\\agent.exe', ['x'.repeat(512)])],
  [{ args: `--ok\n${'x'.repeat(513)}` }, { error: BAD_ARGS }],
];

pageTest('the add form: the rules for name, address, path and arguments, with their words', async (pg) => {
  await openPanel(pg);
  for (const [fields, outcome] of ADD_CASES) {
    assert.deepEqual(await tryAdd(pg, fields), outcome, JSON.stringify(fields).slice(0, 120));
  }
});

pageTest('the add form: a 49th character cannot be typed, required fields, the type rule', async (pg) => {
  await openPanel(pg);
  await openAdd(pg);
  assert.deepEqual(await shownDialogs(pg), ['agent-add']);
  await pg.page.locator('#agent-label').pressSequentially(`${NAME_48}Z`);
  assert.equal(await pg.value('#agent-label'), NAME_48);

  // The form's own constraints come first: no request and no words of ours.
  await pg.page.fill('#agent-label', '');
  await pg.page.fill('#agent-path', 'C:\\a.exe');
  await pg.page.click('#agent-submit');
  await pg.page.fill('#agent-label', 'Name');
  await pg.page.fill('#agent-path', '');
  await pg.page.click('#agent-submit');
  await pg.flush();
  assert.deepEqual(await requests(pg), []);
  assert.equal(await pg.text('agent-add-error'), '');

  // Tarnwick fills an empty name and swaps the groups; back to ACP empties that name again.
  const form = () =>
    pg.page.evaluate(() => ({
      label: document.getElementById('agent-label').value,
      acp: [document.getElementById('agent-acp').checkVisibility(), document.getElementById('agent-path').disabled],
      tarnwick: [document.getElementById('agent-tarnwick').checkVisibility(), document.getElementById('agent-endpoint').disabled],
    }));
  await pg.page.fill('#agent-label', '  ');
  await pg.page.selectOption('#agent-kind', 'tarnwick');
  assert.deepEqual(await form(), { label: 'Tarnwick', acp: [false, true], tarnwick: [true, false] });
  await pg.page.selectOption('#agent-kind', 'acp');
  assert.deepEqual(await form(), { label: '', acp: [true, false], tarnwick: [false, true] });
  await pg.page.fill('#agent-label', 'Mine');
  await pg.page.selectOption('#agent-kind', 'tarnwick');
  await pg.page.selectOption('#agent-kind', 'acp');
  assert.equal((await form()).label, 'Mine', 'a name of the user’s own stays');

  // A changed type empties the error line; "Add agent" starts from a clean form.
  await pg.page.fill('#agent-path', 'agent.exe');
  await pg.page.click('#agent-submit');
  assert.equal(await pg.text('agent-add-error'), BAD_PATH);
  await pg.page.selectOption('#agent-kind', 'tarnwick');
  assert.equal(await pg.text('agent-add-error'), '');
  await pg.page.click('#agent-dismiss');
  await pg.page.click('#agent-new');
  assert.deepEqual(
    [await pg.value('#agent-kind'), await pg.value('#agent-label'), await pg.value('#agent-path'), await pg.value('#agent-endpoint')],
    ['acp', '', '', 'http://127.0.0.1:8210'],
  );
});

pageTest('a successful add closes the dialog, says so and scrolls the list to its end', async (pg) => {
  const many = [CODEX, CLAUDE, ADAPTER, TARNWICK, ...customAgents(3).map((a) => ({ ...a, custom: false }))];
  await openPanel(pg, viewOf(many));
  await openAdd(pg);
  await pg.page.fill('#agent-label', 'Local helper');
  await pg.page.fill('#agent-path', 'C:\\Tools\\helper.exe');
  await pg.page.keyboard.press('Enter');
  await pg.flush();
  const call = await pg.nextCall('agent_action');
  assert.equal(await pg.disabled('#agent-submit'), true, 'Add is disabled while the request is out');
  assert.deepEqual(await shownDialogs(pg), ['agent-add'], 'open until it succeeds');
  const added = { ...TARNWICK, id: 'helper', kind: 'acp', label: 'Local helper', location: 'C:\\Tools\\helper.exe', approved: false };
  await pg.resolve(call, viewOf([...many, added], B));
  assert.deepEqual(await shownDialogs(pg), []);
  assert.equal(await pg.text('agent-state'), 'Agent added. Turn on Allow to check it.');
  const list = await pg.page.$eval('#agent-list', (el) => ({
    scrolls: el.scrollHeight > el.clientHeight,
    atEnd: Math.abs(el.scrollTop + el.clientHeight - el.scrollHeight) <= 1,
    height: el.getBoundingClientRect().height,
  }));
  assert.deepEqual(list, { scrolls: true, atEnd: true, height: 292 });
});

pageTest('the look: icon box, location blocks, warnings, Remove and the dialogs', async (pg) => {
  await openPanel(pg);
  await pg.page.click('#agent-list > li:nth-child(3) summary');
  await pg.page.click('#agent-list > li:nth-child(2) .agent-approved');
  const look = await pg.page.evaluate(() => {
    const css = (s) => getComputedStyle(document.querySelector(s));
    const pick = (s, keys) => keys.map((k) => css(s)[k]);
    return {
      icon: pick('.agent-icon', ['width', 'height', 'borderTopLeftRadius', 'fontSize', 'fontWeight', 'color', 'backgroundColor']),
      location: pick('.agent-location', ['fontSize', 'fontFamily', 'backgroundColor', 'whiteSpace']),
      remove: css('#agent-list > li:nth-child(3) .agent-remove').color,
      warnings: ['#agent-error', '#agent-add-error', '#agent-dependency'].map((s) => css(s).color),
      dialog: pick('#agent-permission', ['width', 'backgroundColor']),
      backdrop: getComputedStyle(document.getElementById('agent-permission'), '::backdrop').backgroundColor,
      primary: pick('#agent-allow', ['backgroundColor', 'color']),
      list: pick('#agent-list', ['maxHeight', 'overflowY']),
    };
  });
  assert.deepEqual(look, {
    icon: ['34px', '34px', '9px', '11px', '700', 'rgb(218, 205, 255)', 'rgb(43, 38, 80)'],
    location: ['12px', 'Consolas, ui-monospace, monospace', 'rgb(10, 14, 28)', 'pre-wrap'],
    remove: 'rgb(255, 143, 107)',
    warnings: ['rgb(255, 166, 77)', 'rgb(255, 166, 77)', 'rgb(255, 166, 77)'],
    dialog: ['410px', 'rgb(18, 24, 48)'],
    backdrop: 'rgba(5, 9, 22, 0.72)',
    primary: ['rgb(185, 162, 255)', 'rgb(10, 14, 28)'],
    list: ['292px', 'auto'],
  });
});

pageTest('"Machines" in the footer opens the portal\'s machines place', async (pg) => {
  await openPanel(pg);
  await pg.page.click('#agent-footer button');
  const call = await pg.nextCall('open_portal');
  assert.deepEqual(call.args, { place: 'machines' });
});
