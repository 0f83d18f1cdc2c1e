// Substitute client: stands in for the real client, which is not part of this project. It
// speaks the desktop program's line protocol on stdin and stdout, keeps a presence file that
// shows a signed-in PC, takes up tray requests, writes live-view offers and reads their
// outcomes. It checks everything the program sends it and fails loudly on a line or file of the
// wrong form, so a format regression on the program's side breaks the integration tests. Tests
// script it with a scenario file named by KORVANE_SUBSTITUTE_SCENARIO; README.md beside this
// file gives the format.
import { createHash } from "node:crypto";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

const env = process.env;

function fatal(message) {
  // stdout carries the protocol; stderr is the null device under the program, but not in a shell.
  process.stderr.write(`desktop-presence: ${message}\n`);
  process.exit(2);
}

function loadScenario() {
  const file = env.KORVANE_SUBSTITUTE_SCENARIO;
  if (!file) return {};
  let value;
  try {
    value = JSON.parse(fs.readFileSync(file, "utf8"));
  } catch (e) {
    fatal(`cannot read scenario ${file}: ${e.message}`);
  }
  if (!isObject(value)) fatal(`scenario ${file} is not a JSON object`);
  return value;
}

function isObject(v) {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

function asList(v) {
  if (v === undefined || v === null) return [];
  return Array.isArray(v) ? v : [v];
}

// The program's data folder on Linux: LOCALAPPDATA when set (even empty), else XDG_DATA_HOME
// when non-empty, else ~/.local/share; then "korvane".
function dataFolder() {
  if (env.LOCALAPPDATA !== undefined) return path.join(env.LOCALAPPDATA, "korvane");
  if (env.XDG_DATA_HOME) return path.join(env.XDG_DATA_HOME, "korvane");
  return path.join(env.HOME || os.homedir(), ".local", "share", "korvane");
}

// Replaces a file the way the program does: a temporary name, then a rename over the target,
// so a reader never sees half of it. Folders and files are for the user alone, like the program's;
// the temporary file is made anew so that its mode is the one asked for.
function writeAtomic(target, text) {
  fs.mkdirSync(path.dirname(target), { recursive: true, mode: 0o700 });
  const ext = path.extname(target);
  const temp = (ext ? target.slice(0, -ext.length) : target) + ".tmp";
  fs.rmSync(temp, { force: true });
  fs.writeFileSync(temp, text, { mode: 0o600, flag: "wx" });
  fs.renameSync(temp, target);
}

const scenario = loadScenario();
const data = dataFolder();
const trayFolder = path.join(data, "machine-privacy-tray");
const presencePath = path.join(trayFolder, `tray-${process.pid}.json`);
const requestName = `tray-${process.pid}.request.json`;
const requestPath = path.join(trayFolder, requestName);

// --- output -------------------------------------------------------------------------------

let exiting = false;
process.stdout.on("error", () => process.exit(0));  // the program closed our stdout

function emit(line) {
  if (!exiting) process.stdout.write(line + "\n");
}

// Leaves once everything written so far has reached the pipe (or after 1 s when nobody reads).
function exitWith(code) {
  if (exiting) return;
  exiting = true;
  setTimeout(() => process.exit(code), 1000).unref();
  process.stdout.write("", () => process.exit(code));
}

// Writes `count` bytes of "x" without a line feed, minding the pipe's back-pressure.
function flood(count) {
  const chunk = Buffer.alloc(1 << 20, "x");
  let left = count;
  const more = () => {
    while (left > 0 && !exiting) {
      const n = Math.min(left, chunk.length);
      left -= n;
      if (!process.stdout.write(n === chunk.length ? chunk : chunk.subarray(0, n))) {
        process.stdout.once("drain", more);
        return;
      }
    }
  };
  more();
}

// --- what the program sends, checked -------------------------------------------------------

// Exit code of a client that was sent something the program must never send.
const VIOLATION_EXIT = 4;
const violationsPath = path.join(data, "substitute-violations.txt");
let violated = false;

// Reports where a test sees it (stderr, a file in the data folder, the exit code) and leaves.
function violation(what) {
  if (violated) return;
  violated = true;
  process.stderr.write(`desktop-presence: violation: ${what}\n`);
  try {
    fs.appendFileSync(violationsPath, what + "\n");
  } catch {
    // no data folder yet: stderr and the exit code still tell
  }
  exitWith(VIOLATION_EXIT);
}

// The value of compact JSON text of an object, or a reason why it is not one. Writing the value
// again gives the same text only when the text had no blanks and each key once.
function compactObject(text) {
  let value;
  try {
    value = JSON.parse(text);
  } catch {
    return { problem: "is not JSON" };
  }
  if (!isObject(value)) return { problem: "is not a JSON object" };
  if (JSON.stringify(value) !== text) return { problem: "is not compact JSON with each key once" };
  return { value };
}

// Whether every object in compact JSON text has its keys in ascending byte order, read from the
// text itself: a parsed object would list integer-like keys first whatever the text said.
function keysInByteOrder(text) {
  let i = 0;
  const string = () => {
    const start = i;
    for (i++; text[i] !== '"'; i++) if (text[i] === "\\") i++;
    i++;
    return JSON.parse(text.slice(start, i));
  };
  const value = () => {
    if (text[i] === "{") {
      i++;
      let last = null;
      while (text[i] !== "}") {
        const key = Buffer.from(string(), "utf8");
        if (last !== null && Buffer.compare(last, key) >= 0) return false;
        last = key;
        i++;  // the colon
        if (!value()) return false;
        if (text[i] === ",") i++;
      }
      i++;
      return true;
    }
    if (text[i] === "[") {
      i++;
      while (text[i] !== "]") {
        if (!value()) return false;
        if (text[i] === ",") i++;
      }
      i++;
      return true;
    }
    if (text[i] === '"') {
      string();
      return true;
    }
    while (i < text.length && !",]}".includes(text[i])) i++;
    return true;
  };
  return value();
}

const keyList = (value) => Object.keys(value).join(",");
const sameKeys = (value, keys) => keyList(value) === keys.join(",");
const sortedKeys = (value) => sameKeys(value, Object.keys(value).sort());

const REPORT_KEYS = ["auto_update", "channel", "checked_ms", "update_health", "version"];
const HEALTH_WORDS = new Set(["updating", "unknown", "disabled", "ok", "pending", "checking", "failed"]);

// The update-health report: "desktop" lines and KORVANE_DESKTOP_STATUS.
function reportProblem(text) {
  const { value, problem } = compactObject(text);
  if (problem) return problem;
  if (!sameKeys(value, REPORT_KEYS)) return `has the keys ${keyList(value)}, not ${REPORT_KEYS.join(",")}`;
  if (typeof value.auto_update !== "boolean") return "auto_update is not a boolean";
  if (typeof value.channel !== "string") return "channel is not a text";
  if (value.checked_ms !== null && !(Number.isSafeInteger(value.checked_ms) && value.checked_ms >= 0))
    return "checked_ms is neither null nor a time in milliseconds";
  if (!HEALTH_WORDS.has(value.update_health))
    return `update_health ${JSON.stringify(value.update_health)} is no health word`;
  if (typeof value.version !== "string" || value.version === "") return "version is not a version text";
  return null;
}

const BARE_COMMANDS = new Set([
  "park", "park-restart", "park-update", "stop", "resume", "checkin", "stop-update",
]);
const ONE_ARGUMENT = new Set(["yield", "yielding", "workfree", "hold", "quiet", "unyield", "unhold"]);

function commandProblem(command) {
  const word = command.split(" ", 1)[0];
  const rest = command.slice(word.length + 1);
  if (BARE_COMMANDS.has(word)) return command === word ? null : `"${word}" takes no argument`;
  if (ONE_ARGUMENT.has(word)) {
    return rest !== "" && !rest.includes(" ") ? null : `"${word}" takes one argument`;
  }
  if (word === "invalidate") {
    return command === "invalidate read" ? null : 'the invalidation is not "invalidate read"';
  }
  if (word === "reopen") {
    return /^read [^ ]+$/.test(rest) ? null : 'the reopen request is not "reopen read VERSION"';
  }
  if (word === "agents") {
    const { problem } = compactObject(rest);
    if (problem) return `the agents request ${problem}`;
    return keysInByteOrder(rest) ? null : "the agents request has keys out of byte order";
  }
  return `unknown command "${word}"`;
}

// Request ids grow across the client's life, each larger than the last (the program counts on
// from its earlier clients, so the first need not be 1).
let lastRequestId = 0n;

// A line on stdin: a request "<id> <command>" or the report "desktop <json>". Returns the
// request's id and command when it is one and is well formed.
function checkLine(line) {
  if (line.endsWith("\r")) return violation(`a line ends with a carriage return: ${JSON.stringify(line)}`);
  if (line.startsWith("desktop ")) {
    const problem = reportProblem(line.slice(8));
    if (problem) violation(`the report ${problem}: ${line}`);
    return null;
  }
  const m = /^([0-9]+) (.*)$/s.exec(line);
  if (!m) return violation(`neither a request nor a report: ${JSON.stringify(line)}`);
  const [, id, command] = m;
  if (id.length > 1 && id.startsWith("0")) return violation(`request id with a leading zero: ${line}`);
  if (BigInt(id) <= lastRequestId) return violation(`request id ${id} after ${lastRequestId}: ${line}`);
  lastRequestId = BigInt(id);
  const problem = commandProblem(command);
  if (problem) return violation(`${problem}: ${line}`);
  return { id, command };
}

const UUID_V4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

// The scope the program finds in the presence file, or undefined when it finds none.
function presenceScope() {
  let shown = presence;
  if (typeof scenario.presence_text === "string") {
    try {
      shown = JSON.parse(scenario.presence_text);
    } catch {
      return undefined;
    }
  }
  return isObject(shown) && typeof shown.scope === "string" ? shown.scope : undefined;
}

// The tray request file: compact JSON, the keys patch, request_id and scope in this order, a
// patch of known fields in byte order with values of their types, a version 4 UUID in lower
// case, and the presence's scope (without one the program must not write a request at all).
function requestProblem(text) {
  const { value, problem } = compactObject(text);
  if (problem) return problem;
  if (!sameKeys(value, ["patch", "request_id", "scope"])) {
    return `has the keys ${keyList(value)}, not patch,request_id,scope`;
  }
  if (typeof value.request_id !== "string" || !UUID_V4.test(value.request_id))
    return `request_id ${JSON.stringify(value.request_id)} is not a lower-case version 4 UUID`;
  const scope = presenceScope();
  if (scope === undefined) return "was written although the presence has no scope";
  if (value.scope !== scope) {
    return `scope ${JSON.stringify(value.scope)} is not the presence's ${JSON.stringify(scope)}`;
  }
  if (!isObject(value.patch) || Object.keys(value.patch).length === 0) {
    return "patch is not an object of changes";
  }
  if (!sortedKeys(value.patch)) return "patch keys are not in byte order";
  for (const [field, v] of Object.entries(value.patch)) {
    if (switches.has(field)) {
      if (typeof v !== "boolean") return `${field} is not a boolean`;
    } else if (pauses.has(field)) {
      if (v !== null && !(Number.isSafeInteger(v) && v > 0)) {
        return `${field} is neither null nor a time in milliseconds`;
      }
    } else {
      return `unknown field ${JSON.stringify(field)}`;
    }
  }
  return null;
}

const END_WORDS = new Set([
  "unknown_relay", "bad_offer", "stale_offer", "stopped_at_pc", "off_at_pc", "paused_at_pc",
  "connection_failed", "protocol_unverified", "closed_by_relay", "connection_lost", "no_viewer",
  "capture_failed",
]);

// The outcome of a live offer: compact JSON with the keys at and ended in this order, a time in
// milliseconds and an end word.
function liveLastProblem(text) {
  const { value, problem } = compactObject(text);
  if (problem) return problem;
  if (!sameKeys(value, ["at", "ended"])) return `has the keys ${keyList(value)}, not at,ended`;
  if (!(Number.isSafeInteger(value.at) && value.at >= 0)) return "at is not a time in milliseconds";
  if (!END_WORDS.has(value.ended)) return `ended ${JSON.stringify(value.ended)} is no end word`;
  return null;
}

function inData(name) {
  if (typeof name !== "string" || name === "" || path.isAbsolute(name)) fatal(`bad file name ${name}`);
  return path.join(data, name);
}

// The keys of a live offer in the order the real client writes them; members the scenario adds
// follow them.
const OFFER_KEYS = ["hub", "session_id", "ticket", "socket", "protocol", "origin", "written_at"];

// The offer of an action, as text. written_at is the moment of writing unless it is given.
function offerText(a) {
  const given = a.offer;
  const offset = Number.isFinite(a.written_at_offset_ms) ? a.written_at_offset_ms : 0;
  const defaults = {
    hub: "hub-1",
    session_id: "session-1",
    ticket: "ticket-1",
    socket: "/mcp-api/machines/live/pc",
    protocol: "korvane-live",
    origin: `https://${scenario.service_host}`,
    written_at: Date.now() + offset,
  };
  const offer = {};
  for (const key of OFFER_KEYS) offer[key] = Object.hasOwn(given, key) ? given[key] : defaults[key];
  for (const [key, v] of Object.entries(given)) if (!Object.hasOwn(offer, key)) offer[key] = v;
  for (const key of asList(a.offer_omit)) delete offer[key];
  return JSON.stringify(offer);
}

// An offer is checked when the scenario is read, not when it is due: a scenario fault then shows
// at start instead of as a client that went away halfway through a test.
function checkOfferAction(a) {
  if (!isObject(a) || a.offer === undefined) return;
  if (!isObject(a.offer)) fatal("offer is not an object");
  const needsHost = !Object.hasOwn(a.offer, "origin") && !asList(a.offer_omit).includes("origin");
  if (needsHost && typeof scenario.service_host !== "string") {
    fatal("an offer without origin takes it from service_host, which the scenario does not give");
  }
}

// One action of "start" or of a reply rule.
function act(a) {
  for (const line of asList(a.print)) emit(String(line));
  if (a.write !== undefined) {
    const text = a.text !== undefined ? String(a.text) : JSON.stringify(a.json ?? null);
    writeAtomic(inData(a.write), text);
  }
  if (a.offer !== undefined) writeAtomic(path.join(data, "live-session.json"), offerText(a));
  if (isObject(a.agent_at_pc)) announceAgent(a.agent_at_pc);
  if (a.remove !== undefined) fs.rmSync(inData(a.remove), { force: true });
  if (Number.isInteger(a.flood) && a.flood > 0) flood(a.flood);
  if (Number.isInteger(a.exit)) exitWith(a.exit);
}

function later(ms, fn) {
  if (Number.isFinite(ms) && ms > 0) setTimeout(fn, ms);
  else fn();
}

// --- presence and tray requests -------------------------------------------------------------

const presence = {
  privacy: { autostart: true, paused_until: null, remote_commands: true, stills: true, stills_paused_until: null },
  scope: "substitute",
  status: "ok",
  studios: 1,
};
if (isObject(scenario.presence)) Object.assign(presence, scenario.presence);
for (const key of asList(scenario.presence_omit)) delete presence[key];
const writesPresence = scenario.presence !== false;
let presenceStarted = false;

function writePresence() {
  if (!writesPresence || !presenceStarted) return;
  const text = typeof scenario.presence_text === "string" ? scenario.presence_text : JSON.stringify(presence);
  writeAtomic(presencePath, text);
}

const switches = new Set(["autostart", "remote_commands", "stills"]);
const pauses = new Set(["paused_until", "stills_paused_until"]);

const trayMode = scenario.tray ?? "apply";  // "apply", "fail" or "ignore"
let seenRequest = null;  // the text of the request last taken up (or found stale at start)
let seenRequestId = null;  // and its id

function readRequest() {
  try {
    return fs.readFileSync(requestPath, "utf8");
  } catch {
    return null;  // none yet, or replaced while we looked: the watch reports the next one
  }
}

function takeUp(request) {
  const ok = trayMode !== "fail";
  if (ok) {
    if (!isObject(presence.privacy)) presence.privacy = {};
    Object.assign(presence.privacy, request.patch);
  }
  presence.trayRequest = request.request_id;
  presence.trayOutcome = ok ? "applied" : "failed";
  writePresence();
}

function checkRequest() {
  const text = readRequest();
  if (text === null || text === seenRequest || violated) return;
  const problem = requestProblem(text);
  if (problem) return violation(`the tray request ${problem}: ${text}`);
  const request = JSON.parse(text);
  if (request.request_id === seenRequestId)
    return violation(`the tray request id ${request.request_id} came again with another patch: ${text}`);
  seenRequest = text;
  seenRequestId = request.request_id;
  later(scenario.tray_delay_ms, () => takeUp(request));
}

// A folder is watched (inotify), so the client sleeps until the program writes. A watch follows
// the folder, not its name: when the folder is removed and made again it hears nothing more, so
// a slow re-check watches the new folder and calls `check` besides. The new folder may well get
// the old one's inode, so the watch's end is told by the event about the folder itself.
function watchFile(folder, name, check, recheckMs) {
  let watcher = null;
  let watched = null;  // device and inode of the folder being watched
  const self = path.basename(folder);

  const identity = () => {
    try {
      const st = fs.statSync(folder);
      return `${st.dev}:${st.ino}`;
    } catch {
      return null;
    }
  };

  const rewatch = () => {
    const now = identity();
    if (watcher && now === watched) return;
    watcher?.close();
    watcher = null;
    watched = null;
    if (now === null) return;
    let w;
    // A folder made anew at once is watched at once; one made later, at the next re-check.
    const end = () => {
      w.close();
      if (watcher !== w) return;
      watcher = null;
      setImmediate(() => {
        rewatch();
        check();
      });
    };
    try {
      w = fs.watch(folder, (event, file) => {
        if (file === self) end();
        else if (file === null || file === name) check();
      });
    } catch {
      return;  // gone again: the next re-check tries anew
    }
    w.on("error", end);
    watcher = w;
    watched = now;
  };

  rewatch();
  check();  // one written before the watch began
  setInterval(() => {
    rewatch();
    check();
  }, recheckMs ?? 10000);
}

function watchRequests() {
  if (trayMode === "ignore") return;
  watchFile(trayFolder, requestName, checkRequest, scenario.tray_recheck_ms);
}

function startPresence() {
  // A request file under our id that is older than our presence is another process's leftover.
  seenRequest = readRequest();
  try {
    seenRequestId = JSON.parse(seenRequest).request_id ?? null;
  } catch {
    seenRequestId = null;
  }
  presenceStarted = true;
  writePresence();  // makes the folder that is watched
  watchRequests();
}

// --- live outcomes --------------------------------------------------------------------------

const liveLastName = "live-last.json";
const liveLastPath = path.join(data, liveLastName);
let lastOutcome = null;  // the content last appended (or found at start)

function readLiveLast() {
  try {
    return fs.readFileSync(liveLastPath, "utf8");
  } catch {
    return null;  // none yet, or replaced while we looked: the watch reports the next one
  }
}

// One line per outcome: the program replaces the file whole, and a folder event that brings no
// new content (the temporary file, a second event of one rename) adds nothing.
function checkLiveLast() {
  const text = readLiveLast();
  if (text === null || text === lastOutcome || violated) return;
  const problem = liveLastProblem(text);
  if (problem) return violation(`live-last.json ${problem}: ${text}`);
  lastOutcome = text;
  fs.appendFileSync(scenario.live_last, text + "\n");
}

function watchOutcomes() {
  // The program makes the data folder before it starts the client; a test may not have, and a
  // folder that is not there cannot be watched.
  fs.mkdirSync(data, { recursive: true, mode: 0o700 });
  // An outcome already there is an earlier client's, like a leftover tray request.
  lastOutcome = readLiveLast();
  watchFile(data, liveLastName, checkLiveLast, scenario.live_recheck_ms);
}

// --- agents ---------------------------------------------------------------------------------

// The list the client reports, as the real client keeps it: the binding names the list's ids in
// their order and the scans made, so it changes whenever the number or order of agents does.
let agentList = Array.isArray(scenario.agent_list) ? scenario.agent_list.map((a) => ({ ...a })) : [];
let agentState = typeof scenario.agent_state === "string" ? scenario.agent_state : "idle";
let agentScans = 0;
let agentBinding = null;
let customAgents = 0;

function newBinding() {
  const ids = JSON.stringify(agentList.map((a) => a.id));
  return createHash("sha256").update(agentScans ? `${ids}#${agentScans}` : ids).digest("hex");
}

function agentsView() {
  agentBinding ??= newBinding();
  return { agents: agentList, binding: agentBinding, state: agentState };
}

// Applies one accepted "agents" request to the list; false when it cannot be applied (a stale
// binding, an unknown agent), which the client answers as a failure.
function applyAgents(request) {
  if (!isObject(request) || request.binding !== agentsView().binding) return false;
  const agent = agentList.find((a) => a.id === request.id);
  switch (request.op) {
    case "scan":
      agentScans++;
      break;
    case "approve":
      if (!agent || typeof request.approved !== "boolean") return false;
      agent.approved = request.approved;
      agent.status = request.approved ? "ready" : "detected";
      break;
    case "check":
      if (!agent || !agent.approved) return false;
      agent.status = "ready";
      break;
    case "remove":
      if (!agent || !agent.custom) return false;
      agentList = agentList.filter((a) => a !== agent);
      break;
    case "add": {
      customAgents++;
      const location = request.kind === "tarnwick" ? request.endpoint : request.path;
      agentList.push({
        id: `custom-${customAgents}`, kind: request.kind, label: request.label, location,
        ...(Array.isArray(request.args) ? { args: request.args } : {}),
        status: "detected", approved: false, custom: true, models: [], efforts: [], resume: false,
      });
      break;
    }
    default:
      return false;
  }
  agentBinding = newBinding();
  return true;
}

// agent-at-pc.json: an agent using this PC for `for_ms` from the moment of writing, written anew
// every `rewrite_ms` when that is given.
function announceAgent(a) {
  const write = () => {
    const at = { until: Date.now() + (Number.isInteger(a.for_ms) ? a.for_ms : 600000) };
    if (a.name !== undefined) at.name = a.name;
    if (a.what !== undefined) at.what = a.what;
    writeAtomic(path.join(data, "agent-at-pc.json"), JSON.stringify(at));
  };
  write();
  if (Number.isInteger(a.rewrite_ms) && a.rewrite_ms > 0) setInterval(write, a.rewrite_ms);
}

// --- requests -------------------------------------------------------------------------------

const rules = isObject(scenario.reply) ? scenario.reply : {};
const uses = new Map();

// The rule for a command word; a list of rules is used in turn, its last one repeating.
function ruleFor(word) {
  const rule = rules[word] ?? rules["*"];
  if (!Array.isArray(rule)) return isObject(rule) ? rule : {};
  const n = uses.get(word) ?? 0;
  uses.set(word, n + 1);
  const chosen = rule[Math.min(n, rule.length - 1)];
  return isObject(chosen) ? chosen : {};
}

// Fire-and-forget releases get no answer; everything else gets "ok".
const unanswered = new Set(["unyield", "unhold"]);
const exitsAfter = new Set(["stop", "stop-update"]);

function onRequest(id, command) {
  const word = command.split(" ", 1)[0];
  const rule = ruleFor(word);
  later(rule.delay_ms, () => {
    if (exiting) return;
    act({ ...rule, exit: undefined, flood: undefined });
    if (typeof rule.line === "string") emit(rule.line.replaceAll("{id}", id));
    else {
      let answer = "answer" in rule ? rule.answer : unanswered.has(word) ? null : "ok";
      // An accepted change is reported as the new list before its "ok", as the real client does.
      // A rule that prints lines of its own says what the client reports instead.
      const applies = rule.apply !== false && rule.print === undefined;
      if (word === "agents" && answer === "ok" && applies) {
        if (applyAgents(JSON.parse(command.slice(7)))) emit(`agents ${JSON.stringify(agentsView())}`);
        else answer = "refused";
      }
      if (answer !== null) emit(`${id} ${answer}`);
    }
    if (Number.isInteger(rule.flood) && rule.flood > 0) flood(rule.flood);
    const exit = "exit" in rule ? rule.exit : exitsAfter.has(word) ? 0 : null;
    if (Number.isInteger(exit)) exitWith(exit);
  });
}

function onLine(line) {
  if (typeof scenario.record === "string") fs.appendFileSync(scenario.record, line + "\n");
  if (violated) return;
  const request = checkLine(line);
  if (request) onRequest(request.id, request.command);
  // "desktop {...}" reports need no answer.
}

function readStdin() {
  let pending = Buffer.alloc(0);
  process.stdin.on("data", (chunk) => {
    pending = Buffer.concat([pending, chunk]);
    for (let nl; (nl = pending.indexOf(0x0a)) >= 0; ) {
      const line = pending.subarray(0, nl).toString("utf8");
      pending = pending.subarray(nl + 1);
      onLine(line);
    }
  });
  // The program went away or let us go.
  process.stdin.on("end", () => exitWith(0));
}

// --- start ----------------------------------------------------------------------------------

// Empty until the program has stored its first report.
if (env.KORVANE_DESKTOP_STATUS) {
  const problem = reportProblem(env.KORVANE_DESKTOP_STATUS);
  if (problem) violation(`KORVANE_DESKTOP_STATUS ${problem}: ${env.KORVANE_DESKTOP_STATUS}`);
}

if (typeof scenario.info === "string") {
  const info = { pid: process.pid, ppid: process.ppid, cwd: process.cwd(), argv: process.argv, env, data };
  writeAtomic(scenario.info, JSON.stringify(info));
}

for (const a of asList(scenario.start)) checkOfferAction(a);
for (const rule of Object.values(rules)) asList(rule).forEach(checkOfferAction);

if (typeof scenario.live_last === "string") watchOutcomes();

if (scenario.read_stdin !== false) readStdin();
else setInterval(() => {}, 1 << 30);  // stay alive without ever reading

if (writesPresence) later(scenario.presence_delay_ms, startPresence);

const initialAgents = scenario.agents !== undefined ? scenario.agents : agentsView();
if (isObject(initialAgents) && Array.isArray(initialAgents.agents)) {
  agentList = initialAgents.agents.map((a) => ({ ...a }));
  if (typeof initialAgents.binding === "string") agentBinding = initialAgents.binding;
  if (typeof initialAgents.state === "string") agentState = initialAgents.state;
}
if (initialAgents !== false && initialAgents !== null) emit(`agents ${JSON.stringify(initialAgents)}`);

for (const a of asList(scenario.start)) {
  if (isObject(a)) later(a.after_ms, () => act(a));
}
