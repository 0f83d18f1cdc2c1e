// The test relay: a WSS server on 127.0.0.1 that stands in for the service's live relay in
// integration tests. It answers the upgrade with the subprotocol answer a test asks for, sends
// what a test tells it to the newest connection, and logs what it receives. Commands come as
// JSON lines on stdin, one answer line each on stdout. README.md beside this file has the
// commands and the log's entries.
import fs from "node:fs";
import https from "node:https";
import path from "node:path";
import readline from "node:readline";
import tls from "node:tls";

import { WebSocketServer } from "ws";

import { makeCertificates } from "../test-service/tls.mjs";

function fatal(message) {
  process.stderr.write(`test-relay: ${message}\n`);
  process.exit(2);
}

function parseArgs(argv) {
  const options = { hosts: [] };
  for (let i = 0; i < argv.length; i += 2) {
    const [name, value] = [argv[i], argv[i + 1]];
    if (value === undefined) fatal(`${name} needs a value`);
    if (name === "--dir") options.dir = path.resolve(value);
    else if (name === "--host") options.hosts.push(value);
    else fatal(`unknown option ${name}`);
  }
  if (!options.dir) fatal("--dir is required");
  if (options.hosts.length === 0) options.hosts.push("korvane.test");
  return options;
}

const options = parseArgs(process.argv.slice(2));
fs.mkdirSync(options.dir, { recursive: true });
const logFile = path.join(options.dir, "relay-log.jsonl");
const certificates = makeCertificates(path.join(options.dir, "tls"), options.hosts);

// What the next upgrades are answered with, which CA's certificates are served, and how long
// after a picture arrives it is acknowledged (null: never).
const settings = { protocol: "korvane-live", untrusted: false, ackDelayMs: null };
let current = null;

function log(entry) {
  fs.appendFileSync(logFile, `${JSON.stringify(entry)}\n`);
}

// One unmasked frame, as a server sends it.
function frame(opcode, payload) {
  const length = payload.length;
  let head;
  if (length < 126) head = Buffer.from([0x80 | opcode, length]);
  else if (length < 65536) {
    head = Buffer.alloc(4);
    head.writeUInt16BE(length, 2);
    head[1] = 126;
  } else {
    head = Buffer.alloc(10);
    head.writeBigUInt64BE(BigInt(length), 2);
    head[1] = 127;
  }
  head[0] = 0x80 | opcode;
  return Buffer.concat([head, payload]);
}

const server = https.createServer({
  ...certificates.defaultPair,
  SNICallback(servername, callback) {
    callback(null, tls.createSecureContext(certificates.choose(servername, settings.untrusted)));
  },
});

const wss = new WebSocketServer({ server, handleProtocols: () => false, maxPayload: 256 << 20 });

wss.on("headers", (headers, req) => {
  const answer = settings.protocol;
  const values = answer === null ? [] : Array.isArray(answer) ? answer : [answer];
  for (const value of values) headers.push(`Sec-WebSocket-Protocol: ${value}`);
  const pairs = [];
  for (let i = 0; i < req.rawHeaders.length; i += 2) pairs.push([req.rawHeaders[i], req.rawHeaders[i + 1]]);
  log({ event: "upgrade", url: req.url, headers: pairs, sni: req.socket.servername || null });
});

// A frame message's number, or null for any other message.
function frameSeq(text) {
  try {
    const message = JSON.parse(text);
    return message && message.t === "frame" ? message.seq : null;
  } catch {
    return null;
  }
}

wss.on("connection", (ws) => {
  current = ws;
  // The number of the last frame message; its picture data is the next binary message.
  let frame = null;
  ws.on("message", (data, isBinary) => {
    if (isBinary) log({ event: "binary", size: data.length });
    else log({ event: "text", text: data.toString("utf8") });
    if (!isBinary) frame = frameSeq(data.toString("utf8"));
    else if (frame !== null && settings.ackDelayMs !== null) {
      // As a viewer does: the ack goes once the picture is in, written out as one number.
      const text = `{"t":"ack","seq":${frame}}`;
      frame = null;
      setTimeout(() => {
        if (ws.readyState === ws.OPEN) ws.send(text);
      }, settings.ackDelayMs);
    }
  });
  ws.on("ping", () => log({ event: "ping" }));
  ws.on("pong", (data) => log({ event: "pong", data: data.toString("utf8") }));
  ws.on("close", (code, reason) => {
    log({ event: "close", code, reason: reason.toString("utf8") });
    if (current === ws) current = null;
  });
  ws.on("error", (e) => log({ event: "error", message: e.message }));
});

function needConnection() {
  if (!current) throw new Error("no open connection");
  return current;
}

function payloadOf(command) {
  if (typeof command.text === "string") return { data: command.text, binary: false };
  if (command.json !== undefined) return { data: JSON.stringify(command.json), binary: false };
  if (Number.isInteger(command.size))
    return { data: Buffer.alloc(command.size, 0x78), binary: command.binary === true };
  throw new Error("send needs text, json or size");
}

// Runs one command; resolves with the fields of its answer.
function run(command) {
  switch (command.cmd) {
    case "answer":
      // null: no subprotocol header; a text: one header; a list: one header each.
      settings.protocol = command.protocol ?? null;
      return {};
    case "certificate":
      settings.untrusted = command.which === "untrusted";
      return {};
    case "send": {
      const ws = needConnection();
      const { data, binary } = payloadOf(command);
      return new Promise((resolve, reject) =>
        ws.send(data, { binary }, (e) => (e ? reject(e) : resolve({}))),
      );
    }
    case "burst": {
      // Several text messages in one write, so they arrive together.
      const ws = needConnection();
      const bytes = Buffer.concat(command.texts.map((t) => frame(0x1, Buffer.from(t, "utf8"))));
      return new Promise((resolve) => ws._socket.write(bytes, () => resolve({})));
    }
    case "pieces": {
      // One text message whose bytes are written in two parts, `pause_ms` apart. The answer comes
      // once the first part is out.
      const ws = needConnection();
      const bytes = frame(0x1, Buffer.from(command.text, "utf8"));
      const cut = Math.floor(bytes.length / 2);
      return new Promise((resolve) =>
        ws._socket.write(bytes.subarray(0, cut), () => {
          resolve({});
          setTimeout(() => ws._socket.write(bytes.subarray(cut)), command.pause_ms ?? 100);
        }),
      );
    }
    case "ping":
      needConnection().ping(command.data ?? "");
      return {};
    case "close": {
      const ws = needConnection();
      if (Number.isInteger(command.code)) ws.close(command.code, command.reason ?? "");
      else ws.close();
      return {};
    }
    case "drop":
      needConnection().terminate();
      return {};
    case "stop_reading":
      needConnection()._socket.pause();
      return {};
    case "resume_reading":
      needConnection()._socket.resume();
      return {};
    case "auto_ack":
      if (command.delay_ms !== null && !(Number.isInteger(command.delay_ms) && command.delay_ms >= 0))
        throw new Error("auto_ack needs delay_ms: a whole number of ms, or null");
      settings.ackDelayMs = command.delay_ms;
      return {};
    case "connections":
      return { open: wss.clients.size };
    default:
      throw new Error(`unknown command ${command.cmd}`);
  }
}

server.listen(0, "127.0.0.1", () => {
  const ready = { port: server.address().port, ca_file: certificates.caFile, log: logFile };
  process.stdout.write(`${JSON.stringify(ready)}\n`);
  const lines = readline.createInterface({ input: process.stdin });
  lines.on("line", async (line) => {
    let answer;
    try {
      answer = { ok: true, ...(await run(JSON.parse(line))) };
    } catch (e) {
      answer = { ok: false, error: e.message };
    }
    process.stdout.write(`${JSON.stringify(answer)}\n`);
  });
  // The test went away: so does the relay.
  lines.on("close", () => process.exit(0));
});

process.on("SIGTERM", () => process.exit(0));
