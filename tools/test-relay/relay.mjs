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

// What the next upgrades are answered with (and a text message sent in the same write as the
// answer, or null), which CA's certificates are served, and how long after a picture arrives it
// is acknowledged (null: never).
const settings = { protocol: "korvane-live", greeting: null, untrusted: false, ackDelayMs: null };
let current = null;

// Kept open: a test may make the relay log a great many entries quickly.
const logFd = fs.openSync(logFile, "a");
function log(entry) {
  fs.writeSync(logFd, `${JSON.stringify(entry)}\n`);
}

// One unmasked frame, as a server sends it; `fin` false for a fragment that more follow.
function frame(opcode, payload, fin = true) {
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
  head[0] = (fin ? 0x80 : 0) | opcode;
  return Buffer.concat([head, payload]);
}

const opcodes = { cont: 0x0, text: 0x1, binary: 0x2, close: 0x8, ping: 0x9, pong: 0xa };

// The bytes of one frame of the "frames" command: `op` (a name of `opcodes` or a number), `fin`
// (default true) and the payload: `text`, or for a close frame `code` and `reason`; `repeat`
// times over (default once). `rsv` (0 to 7) sets the reserved bits and `masked` adds a mask (of
// zeros, so the payload stays as it is), both of which a server must not send.
function rawFrame(spec) {
  const opcode = typeof spec.op === "number" ? spec.op : opcodes[spec.op];
  if (opcode === undefined) throw new Error(`unknown op ${spec.op}`);
  let payload = Buffer.from(spec.text ?? "", "utf8");
  if (Number.isInteger(spec.code)) {
    const code = Buffer.alloc(2);
    code.writeUInt16BE(spec.code);
    payload = Buffer.concat([code, Buffer.from(spec.reason ?? "", "utf8")]);
  }
  let one = frame(opcode, payload, spec.fin ?? true);
  one[0] |= (spec.rsv ?? 0) << 4;
  if (spec.masked) {
    const at = 2 + ((one[1] & 0x7f) === 126 ? 2 : (one[1] & 0x7f) === 127 ? 8 : 0);
    one[1] |= 0x80;
    one = Buffer.concat([one.subarray(0, at), Buffer.alloc(4), one.subarray(at)]);
  }
  return spec.repeat === undefined ? one : Buffer.concat(Array(spec.repeat).fill(one));
}

// Writes `pieces` to the socket one after the other, `pauseMs` apart; resolves once the first is
// out, so that the rest arrives while the client reads.
function writeApart(socket, pieces, pauseMs) {
  return new Promise((resolve) => {
    const next = (i) => {
      if (i === pieces.length) return;
      socket.write(pieces[i], () => {
        if (i === 0) resolve({});
        setTimeout(() => next(i + 1), pauseMs);
      });
    };
    next(0);
  });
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
  if (settings.greeting !== null) {
    // The answer is the socket's next write: the message goes in the same one.
    const socket = req.socket;
    const write = socket.write;
    const greeting = frame(0x1, Buffer.from(settings.greeting, "utf8"));
    socket.write = (data, ...rest) => {
      socket.write = write;
      return write.call(socket, Buffer.concat([Buffer.from(data), greeting]), ...rest);
    };
  }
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
    case "greeting":
      settings.greeting = command.text ?? null;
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
      return writeApart(ws._socket, [bytes.subarray(0, cut), bytes.subarray(cut)], command.pause_ms ?? 100);
    }
    case "frames": {
      // Frames as given (fragments and control frames in any order), their bytes cut at each
      // [frame index, offset in that frame] of `cuts` (offset 0: where the frame begins) and
      // written piece by piece, `pause_ms` apart.
      const ws = needConnection();
      const frames = command.frames.map(rawFrame);
      const starts = [];
      let at = 0;
      for (const f of frames) {
        starts.push(at);
        at += f.length;
      }
      const bytes = Buffer.concat(frames);
      const offsets = (command.cuts ?? []).map(([index, offset]) => {
        if (!(index >= 0 && index < frames.length && offset >= 0 && offset < frames[index].length) ||
            index + offset === 0)
          throw new Error(`no cut at ${index}:${offset}`);
        return starts[index] + offset;
      });
      offsets.sort((a, b) => a - b);
      const pieces = [];
      let from = 0;
      for (const offset of [...offsets, bytes.length]) {
        pieces.push(bytes.subarray(from, offset));
        from = offset;
      }
      return writeApart(ws._socket, pieces, command.pause_ms ?? 40);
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
