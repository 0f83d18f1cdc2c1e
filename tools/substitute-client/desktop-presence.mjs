// Substitute client: stands in for the real client, which is not part of this project. It
// speaks the desktop program's line protocol on stdin and stdout, keeps a presence file that
// shows a signed-in PC, and takes up tray requests. Tests script it with a scenario file named
// by KORVANE_SUBSTITUTE_SCENARIO; README.md beside this file gives the format.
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
const requestPath = path.join(trayFolder, `tray-${process.pid}.request.json`);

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

function inData(name) {
  if (typeof name !== "string" || name === "" || path.isAbsolute(name)) fatal(`bad file name ${name}`);
  return path.join(data, name);
}

// One action of "start" or of a reply rule.
function act(a) {
  for (const line of asList(a.print)) emit(String(line));
  if (a.write !== undefined) {
    const text = a.text !== undefined ? String(a.text) : JSON.stringify(a.json ?? null);
    writeAtomic(inData(a.write), text);
  }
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

function validPatch(patch) {
  if (!isObject(patch)) return false;
  return Object.entries(patch).every(
    ([k, v]) => (switches.has(k) && typeof v === "boolean") || (pauses.has(k) && (v === null || Number.isInteger(v))),
  );
}

const trayMode = scenario.tray ?? "apply";  // "apply", "fail" or "ignore"
let seenRequest = null;  // the request id last taken up (or found stale at start)

function readRequest() {
  try {
    const value = JSON.parse(fs.readFileSync(requestPath, "utf8"));
    return isObject(value) && typeof value.request_id === "string" ? value : null;
  } catch {
    return null;
  }
}

function takeUp(request) {
  const ok =
    trayMode !== "fail" && "scope" in presence && request.scope === presence.scope && validPatch(request.patch);
  if (ok) {
    if (!isObject(presence.privacy)) presence.privacy = {};
    Object.assign(presence.privacy, request.patch);
  }
  presence.trayRequest = request.request_id;
  presence.trayOutcome = ok ? "applied" : "failed";
  writePresence();
}

function watchRequests() {
  if (trayMode === "ignore") return;
  setInterval(() => {
    const request = readRequest();
    if (!request || request.request_id === seenRequest) return;
    seenRequest = request.request_id;
    later(scenario.tray_delay_ms, () => takeUp(request));
  }, scenario.tray_poll_ms ?? 200);
}

function startPresence() {
  // A request file under our id that is older than our presence is another process's leftover.
  seenRequest = readRequest()?.request_id ?? null;
  presenceStarted = true;
  writePresence();
  watchRequests();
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
      const answer = "answer" in rule ? rule.answer : unanswered.has(word) ? null : "ok";
      if (answer !== null) emit(`${id} ${answer}`);
    }
    if (Number.isInteger(rule.flood) && rule.flood > 0) flood(rule.flood);
    const exit = "exit" in rule ? rule.exit : exitsAfter.has(word) ? 0 : null;
    if (Number.isInteger(exit)) exitWith(exit);
  });
}

function onLine(line) {
  if (typeof scenario.record === "string") fs.appendFileSync(scenario.record, line + "\n");
  const m = /^([0-9]+) (.*)$/s.exec(line);
  if (m) onRequest(m[1], m[2]);
  // "desktop {...}" reports and anything else need no answer.
}

function readStdin() {
  let pending = Buffer.alloc(0);
  process.stdin.on("data", (chunk) => {
    pending = Buffer.concat([pending, chunk]);
    for (let nl; (nl = pending.indexOf(0x0a)) >= 0; ) {
      let line = pending.subarray(0, nl).toString("utf8");
      pending = pending.subarray(nl + 1);
      if (line.endsWith("\r")) line = line.slice(0, -1);
      onLine(line);
    }
  });
  // The program went away or let us go.
  process.stdin.on("end", () => exitWith(0));
}

// --- start ----------------------------------------------------------------------------------

if (typeof scenario.info === "string") {
  const info = { pid: process.pid, ppid: process.ppid, cwd: process.cwd(), argv: process.argv, env, data };
  writeAtomic(scenario.info, JSON.stringify(info));
}

if (scenario.read_stdin !== false) readStdin();
else setInterval(() => {}, 1 << 30);  // stay alive without ever reading

if (writesPresence) later(scenario.presence_delay_ms, startPresence);

const agents =
  scenario.agents !== undefined
    ? scenario.agents
    : { agents: [], binding: createHash("sha256").update("[]").digest("hex"), state: "idle" };
if (agents !== false && agents !== null) emit(`agents ${JSON.stringify(agents)}`);

for (const a of asList(scenario.start)) {
  if (isObject(a)) later(a.after_ms, () => act(a));
}
