// The test web service: an HTTPS server on 127.0.0.1 that stands in for the service origin in
// integration tests. It publishes update manifests and test installers per channel, with
// switches that serve each kind of bad answer the program must refuse, and portal pages for the
// web views. Every request is logged. README.md beside this file gives the options, the
// configuration and the switches.
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import https from "node:https";
import path from "node:path";
import tls from "node:tls";

import { channelPrefix, installerName, manifest, Releases } from "./releases.mjs";
import { makeCertificates } from "./tls.mjs";

function fatal(message) {
  process.stderr.write(`test-service: ${message}\n`);
  process.exit(2);
}

function parseArgs(argv) {
  const options = { hosts: [] };
  for (let i = 0; i < argv.length; i++) {
    const name = argv[i];
    const value = argv[i + 1];
    if (value === undefined) fatal(`${name} needs a value`);
    i++;
    if (name === "--dir") options.dir = value;
    else if (name === "--key") options.key = value;
    else if (name === "--config") options.config = value;
    else if (name === "--host") options.hosts.push(value);
    else fatal(`unknown option ${name}`);
  }
  if (!options.dir) fatal("--dir is required");
  if (options.hosts.length === 0) options.hosts.push("korvane.test");
  options.dir = path.resolve(options.dir);
  options.config ??= path.join(options.dir, "config.json");
  return options;
}

const options = parseArgs(process.argv.slice(2));
fs.mkdirSync(options.dir, { recursive: true });

// Without a key of the caller's, one of its own, whose public half the caller can read.
let publicKey = null;
if (!options.key) {
  publicKey = path.join(options.dir, "update-key.pub");
  options.key = path.join(options.dir, "update-key.sec");
  const args = ["-G", "-W", "-p", publicKey, "-s", options.key];
  execFileSync("minisign", args, { stdio: ["ignore", "ignore", "pipe"] });
}

const serviceHost = options.hosts[0];
const logFile = path.join(options.dir, "requests.jsonl");
const runsDir = path.join(options.dir, "installer-runs");
fs.mkdirSync(runsDir, { recursive: true });
const certificates = makeCertificates(path.join(options.dir, "tls"), options.hosts);
const releases = new Releases({ dir: path.join(options.dir, "files"), key: options.key, runsDir });

// Read at every request, so a test changes what is served by rewriting the file (by a rename).
function readConfig() {
  let text;
  try {
    text = fs.readFileSync(options.config, "utf8");
  } catch (e) {
    if (e.code === "ENOENT") return {};
    throw e;
  }
  const value = JSON.parse(text);
  if (typeof value !== "object" || value === null || Array.isArray(value))
    throw new Error("the configuration is not a JSON object");
  return value;
}

function offerOf(config, channel) {
  const offer = config.channels?.[channel];
  if (offer === undefined || offer === null) return null;
  if (typeof offer.version !== "string" || offer.version === "" || /[/\\\0]/.test(offer.version))
    throw new Error(`channel ${channel}: the version must be a text that can name a file`);
  return offer;
}

// Slow answers hold their sockets open; they all go when the service stops.
const openSockets = new Set();

function send(res, status, type, body, extra = {}) {
  res.writeHead(status, { "Content-Type": type, "Content-Length": Buffer.byteLength(body), ...extra });
  res.end(body);
}

function sendHeadersOnly(res, type, length) {
  res.writeHead(200, { "Content-Type": type, "Content-Length": length });
  res.flushHeaders();
}

// Writes `size` bytes: `head`, then filler, in chunks as fast as the reader takes them.
function stream(res, head, size, chunked) {
  const headers = { "Content-Type": "application/octet-stream" };
  if (!chunked) headers["Content-Length"] = size;
  res.writeHead(200, headers);
  const filler = Buffer.alloc(1 << 20, 0x23);
  let sent = 0;
  const pump = () => {
    while (sent < size) {
      const rest = size - sent;
      const piece = sent === 0 ? head.subarray(0, rest) : filler.subarray(0, Math.min(filler.length, rest));
      sent += piece.length;
      if (!res.write(piece)) {
        res.once("drain", pump);
        return;
      }
    }
    res.end();
  };
  res.on("close", () => {
    sent = size;
  });
  pump();
}

function portalPage(config, pathname) {
  const page = config.portal?.[pathname];
  if (typeof page === "string") return { status: 200, body: page };
  const title = page?.title ?? `Korvane portal ${pathname}`;
  const body = page?.body ?? `<h1>${title}</h1>`;
  const head = `<meta charset="utf-8"><title>${title}</title>`;
  return { status: page?.status ?? 200, body: `<!doctype html><html><head>${head}</head><body>${body}</body></html>` };
}

// The ship page and the popouts, driven by the test: each page polls for its channel's commands
// (config "commands": {CHANNEL: [...]}) and carries out the new ones in order. A command
// "nav:URL" navigates the page; any other becomes its document title, after a neutral title, so
// that the same command twice is two changes. The page tells what it hears (load, the ship's
// events) through /portal-test/heard, which lands in the request log. The ship's channel is
// "ship", a report's its "report" value, a media item's its fragment.
const drivenPages = {
  "/portal/ship": { kind: "ship", neutral: "Korvane ship" },
  "/portal/reports/studio": { kind: "report", neutral: "Report" },
  "/portal/media/view": { kind: "media", neutral: "Media" },
};

function drivenPage(kind, neutral) {
  const script = `
const kind = ${JSON.stringify(kind)};
const neutral = ${JSON.stringify(neutral)};
const channel = kind === "ship" ? "ship"
  : kind === "report" ? new URLSearchParams(location.search).get("report") : location.hash.slice(1);
const doneKey = "done:" + channel;
const heard = (event, detail) => fetch("/portal-test/heard?" + new URLSearchParams({channel, event, detail: String(detail ?? "")}));
heard("load", JSON.stringify({ship: window.__KORVANE_SHIP__ ?? null, toast: window.__KORVANE_TOAST__ ?? null,
  notifications: window.__KORVANE_NOTIFICATIONS__ ?? null, viewer: window.__OVEK_VIEWER__ ?? null}));
for (const name of ["studio-chats", "studio-notification-mode", "studio-activate"])
  window.addEventListener(name, (e) => heard(name, name === "studio-notification-mode" ? window.__KORVANE_NOTIFICATIONS__ : e.detail));
document.title = neutral;
// A press within a few pixels of the top or left edge asks for that edge's resize, anywhere else
// for a move, whatever the mode: the desktop decides whether a resize may start.
const pressCommand = (e) => {
  const top = e.clientY < 6, left = e.clientX < 6;
  return top && left ? "resize-nw" : top ? "resize-n" : left ? "resize-w" : "drag";
};
// A press armed by "press-nav:URL" or "press-open:N:URL" does that instead, as the user's input.
let armed = null;
if (kind === "ship") document.addEventListener("mousedown", (e) => {
  if (armed) {
    const action = armed;
    armed = null;
    heard("pressed", action.what);
    action.run();
    return;
  }
  if (e.target.closest("input")) return;
  const command = pressCommand(e);
  document.title = "Korvane ship|" + command;
  setTimeout(() => { document.title = neutral; }, 50);
  heard("pressed", command);
});
const field = document.getElementById("field");
field.addEventListener("input", () => heard("typed", field.value));
let busy = false;
async function poll() {
  if (busy) return;
  busy = true;
  try {
    const list = await (await fetch("/portal-test/commands?" + new URLSearchParams({channel}))).json();
    let done = Number(sessionStorage.getItem(doneKey) ?? 0);
    if (done < list.length) {
      const command = list[done];
      sessionStorage.setItem(doneKey, String(done + 1));
      if (command.startsWith("nav:")) {
        location.href = command.slice(4);
        return;
      }
      if (command.startsWith("frame:")) {
        const frame = document.createElement("iframe");
        frame.src = command.slice(6);
        document.body.appendChild(frame);
        heard("applied", command);
        return;
      }
      if (command.startsWith("press-nav:")) {
        const url = command.slice(10);
        armed = { what: "nav", run: () => { location.href = url; } };
        heard("applied", command);
        return;
      }
      if (command.startsWith("press-open:")) {
        const [count, ...rest] = command.slice(11).split(":");
        const url = rest.join(":");
        armed = { what: "open", run: () => { for (let i = 0; i < Number(count); ++i) window.open(url); } };
        heard("applied", command);
        return;
      }
      const shape = command.split("|")[1] ?? "";
      if (["closed", "closed-badge", "pop", "open"].includes(shape)) document.body.className = shape;
      document.title = neutral;
      await new Promise((r) => setTimeout(r, 60));
      document.title = command;
      heard("applied", command);
    }
  } catch (e) {
  } finally {
    busy = false;
  }
}
setInterval(poll, 100);`;
  const style = `html,body{margin:0;height:100%;background:transparent;overflow:hidden}
#dot{position:fixed;right:3px;bottom:3px;width:70px;height:70px;border-radius:50%;background:#2a7de1}
#badge{display:none;position:fixed;right:1px;bottom:44px;width:48px;height:31px;border-radius:11px;background:#e23b3b}
#panel{display:none;position:fixed;inset:0;background:#f4f1ea;border-radius:8px}
#field{position:fixed;left:20px;top:20px;width:200px;height:24px;display:none}body.pop #field,body.open #field{display:block}
iframe{position:fixed;left:0;bottom:0;width:1px;height:1px;border:0;opacity:0}
body.closed-badge #badge{display:block}body.pop #panel,body.open #panel{display:block}body.pop #dot,body.open #dot{display:none}`;
  return `<!doctype html><html><head><meta charset="utf-8"><title>${neutral}</title><style>${style}</style></head>` +
    `<body class="closed"><div id="panel"></div><div id="dot"></div><div id="badge"></div><input id="field"><script>${script}</script></body></html>`;
}

function goodManifest(channel, offer) {
  return manifest(serviceHost, channel, offer, releases.published(channel, offer).signature);
}

function serveManifest(res, config, channel) {
  const offer = offerOf(config, channel);
  if (!offer) return send(res, 404, "text/plain", "no release on this channel\n");
  const good = () => JSON.stringify(goodManifest(channel, offer));
  switch (offer.switch) {
    case "manifest-redirect":
      return send(res, 301, "text/plain", "moved\n", {
        Location: `https://${serviceHost}/download/desktop/moved/${channel}/latest.json`,
      });
    case "manifest-slow":
      return sendHeadersOnly(res, "application/json", Buffer.byteLength(good()));
    case "manifest-not-json":
      return send(res, 200, "application/json", "<html><body>not a manifest</body></html>\n");
    case "manifest-error":
      return send(res, 500, "text/plain", "internal error\n");
    case "manifest-huge": {
      // Still a valid manifest of a good offer: only its size is wrong.
      const value = goodManifest(channel, offer);
      value.notes = "x".repeat(offer.size ?? 32 << 20);
      return send(res, 200, "application/json", JSON.stringify(value));
    }
    default:
      return send(res, 200, "application/json", good());
  }
}

function serveInstaller(res, config, channel, name, moved) {
  const offer = offerOf(config, channel);
  if (!offer || name !== installerName(offer.version)) return send(res, 404, "text/plain", "no such file\n");
  const { bytes } = releases.published(channel, offer);
  if (moved) return send(res, 200, "application/octet-stream", bytes);
  switch (offer.switch) {
    case "download-redirect":
      return send(res, 301, "text/plain", "moved\n", {
        Location: `https://${serviceHost}/download/desktop/moved/${channel}/${name}`,
      });
    case "download-error":
      return send(res, 500, "text/plain", "internal error\n");
    case "download-slow":
      return sendHeadersOnly(res, "application/octet-stream", bytes.length);
    case "download-truncated":
      // The whole file, but announced longer than it is; then the connection ends.
      res.writeHead(200, {
        "Content-Type": "application/octet-stream",
        "Content-Length": bytes.length + 4096,
      });
      return res.write(bytes, () => res.socket?.destroy());
    case "download-trickle": {
      // The right length, then the installer's bytes one at a time, `interval_ms` apart.
      sendHeadersOnly(res, "application/octet-stream", bytes.length);
      let sent = 0;
      const timer = setInterval(() => {
        if (sent >= bytes.length) {
          clearInterval(timer);
          return res.end();
        }
        res.write(bytes.subarray(sent, sent + 1));
        sent += 1;
      }, offer.interval_ms ?? 20000);
      res.on("close", () => clearInterval(timer));
      return;
    }
    case "download-oversized":
      return stream(res, bytes, offer.size ?? 256 << 20, offer.chunked === true);
    default:
      return send(res, 200, "application/octet-stream", bytes);
  }
}

function route(req, res) {
  const config = readConfig();
  const address = new URL(req.url, "https://service.invalid");
  const pathname = address.pathname;
  if (pathname === "/portal-test/commands") {
    const list = config.commands?.[address.searchParams.get("channel")] ?? [];
    return send(res, 200, "application/json", JSON.stringify(list), { "Cache-Control": "no-store" });
  }
  if (pathname === "/portal-test/heard") return send(res, 204, "text/plain", "");
  const driven = drivenPages[pathname];
  if (driven && config.portal?.[pathname] === undefined)
    return send(res, 200, "text/html; charset=utf-8", drivenPage(driven.kind, driven.neutral));
  if (/^\/(portal|auth)(\/|$)/.test(pathname)) {
    const page = portalPage(config, pathname);
    return send(res, page.status, "text/html; charset=utf-8", page.body);
  }
  if (req.method !== "GET" && req.method !== "HEAD")
    return send(res, 405, "text/plain", "method not allowed\n");
  for (const channel of ["beta", "alpha", "release"]) {
    const prefix = channelPrefix[channel];
    for (const moved of [false, true]) {
      const base = moved ? `/download/desktop/moved/${channel}/` : prefix;
      if (!pathname.startsWith(base)) continue;
      const rest = pathname.slice(base.length);
      if (rest.includes("/")) continue;
      if (rest === "latest.json") {
        if (moved) {
          const offer = offerOf(config, channel);
          if (!offer) return send(res, 404, "text/plain", "no release on this channel\n");
          return send(res, 200, "application/json", JSON.stringify(goodManifest(channel, offer)));
        }
        return serveManifest(res, config, channel);
      }
      return serveInstaller(res, config, channel, rest, moved);
    }
  }
  return send(res, 404, "text/plain", "not found\n");
}

function logRequest(req) {
  // The driven pages poll ten times a second: their polls would only fill the log.
  if (req.url.startsWith("/portal-test/commands?")) return;
  const entry = {
    method: req.method,
    path: req.url,
    host: req.headers.host ?? null,
    sni: req.socket.servername || null,
  };
  // Written before the answer, so a test that has its answer finds the request in the log.
  fs.appendFileSync(logFile, `${JSON.stringify(entry)}\n`);
}

const certificateConfig = () => {
  try {
    return readConfig().certificate;
  } catch {
    return undefined;
  }
};

const server = https.createServer(
  {
    ...certificates.defaultPair,
    SNICallback(servername, callback) {
      const pair = certificates.choose(servername, certificateConfig() === "untrusted");
      callback(null, tls.createSecureContext(pair));
    },
  },
  (req, res) => {
    logRequest(req);
    try {
      route(req, res);
    } catch (e) {
      process.stderr.write(`test-service: ${req.method} ${req.url}: ${e.message}\n`);
      if (!res.headersSent) send(res, 500, "text/plain", `test service: ${e.message}\n`);
      else res.destroy();
    }
  },
);
server.on("connection", (socket) => {
  openSockets.add(socket);
  socket.on("close", () => openSockets.delete(socket));
});

function stop() {
  server.close();
  for (const socket of openSockets) socket.destroy();
  process.exit(0);
}
process.on("SIGTERM", stop);
process.on("SIGINT", stop);

server.listen(0, "127.0.0.1", () => {
  const ready = {
    port: server.address().port,
    ca_file: certificates.caFile,
    log: logFile,
    installer_runs: runsDir,
    config: options.config,
    secret_key: options.key,
    public_key: publicKey,
  };
  process.stdout.write(`${JSON.stringify(ready)}\n`);
});
