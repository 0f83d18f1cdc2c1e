// What the test service publishes per channel: a test installer (a shell script that records
// how it was run), its minisign signature, and the manifest that offers it, each as the
// channel's configuration and its switch ask.
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";

export const channelPrefix = {
  release: "/download/desktop/",
  beta: "/download/desktop/beta/",
  alpha: "/download/desktop/alpha/",
};

export function installerName(version) {
  return `KORVANE_${version}_x64-setup.exe`;
}

function shellQuote(text) {
  return `'${String(text).replaceAll("'", "'\\''")}'`;
}

// The installer records each run in a folder of its own under `runsDir`: "args" and "env"
// (NUL-separated, as `env -0` writes), and "info" (tab-separated name and value per line, with
// the wall-clock nanoseconds it "started" and "ended"). Between the two it sleeps `seconds`, as
// an installer at work would. The folder appears complete, by a rename, when it ends, or not at
// all; a run whose service folder is gone records nothing.
export function installerText({ version, channel, runsDir, exitCode, seconds = 0 }) {
  return [
    "#!/bin/sh",
    "# Korvane test installer: records how it was run, takes its time, then exits.",
    `runs=${shellQuote(runsDir)}`,
    'run="$runs/run-$$-$(date +%s%N)"',
    'mkdir "$run.part" || exit 97',
    "for a in \"$@\"; do printf '%s' \"$a\"; printf '\\000'; done > \"$run.part/args\"",
    'env -0 > "$run.part/env"',
    "{",
    `  printf 'version\\t%s\\n' ${shellQuote(version)}`,
    `  printf 'channel\\t%s\\n' ${shellQuote(channel)}`,
    "  printf 'self\\t%s\\n' \"$0\"",
    "  printf 'cwd\\t%s\\n' \"$(pwd)\"",
    "  printf 'pid\\t%s\\n' \"$$\"",
    "  printf 'ppid\\t%s\\n' \"$PPID\"",
    "  printf 'started\\t%s\\n' \"$(date +%s%N)\"",
    '} > "$run.part/info"',
    `sleep ${Number(seconds)}`,
    "printf 'ended\\t%s\\n' \"$(date +%s%N)\" >> \"$run.part/info\" || exit 97",
    'mv "$run.part" "$run"',
    `exit ${exitCode}`,
    "",
  ].join("\n");
}

export class Releases {
  // `dir` holds the signed files; `key` is a minisign secret key made without a password.
  constructor({ dir, key, runsDir }) {
    this.dir = dir;
    this.key = key;
    this.runsDir = runsDir;
    this.cache = new Map();
  }

  // Signs `bytes` as a file named `name` (the trusted comment names it) and returns the text of
  // the .minisig file. `folder` keeps files of the same name apart.
  sign(folder, name, bytes) {
    const dir = path.join(this.dir, folder);
    fs.mkdirSync(dir, { recursive: true });
    const file = path.join(dir, name);
    fs.writeFileSync(file, bytes);
    execFileSync("minisign", ["-S", "-s", this.key, "-m", file, "-x", `${file}.minisig`], {
      stdio: ["ignore", "ignore", "pipe"],
    });
    return fs.readFileSync(`${file}.minisig`, "utf8");
  }

  // The installer of `version` on `channel` and its own signature, made once per text.
  installer(channel, version, exitCode = 0, seconds = 0) {
    const id = JSON.stringify([channel, version, exitCode, seconds]);
    let entry = this.cache.get(id);
    if (!entry) {
      const bytes = Buffer.from(installerText({ version, channel, runsDir: this.runsDir, exitCode, seconds }));
      const folder = `${channel}-${exitCode}-${this.cache.size}`;
      entry = { bytes, signature: this.sign(folder, installerName(version), bytes) };
      this.cache.set(id, entry);
    }
    return entry;
  }

  // What the channel's switch makes of the installer: the bytes served at its path and the
  // signature the manifest carries.
  published(channel, offer) {
    const exitCode = offer.installer_exit ?? 0;
    const seconds = offer.installer_seconds ?? 0;
    const own = this.installer(channel, offer.version, exitCode, seconds);
    switch (offer.switch) {
      case "signature-other-bytes": {
        // A genuine signature, of the same file name, over bytes that are not the ones served.
        const other = Buffer.concat([own.bytes, Buffer.from("# other bytes\n")]);
        const id = JSON.stringify(["other-bytes", channel, offer.version, exitCode]);
        let signature = this.cache.get(id)?.signature;
        if (!signature) {
          signature = this.sign(`other-bytes-${this.cache.size}`, installerName(offer.version), other);
          this.cache.set(id, { bytes: other, signature });
        }
        return { bytes: own.bytes, signature };
      }
      case "signature-other-version": {
        // Another version's installer with its own valid signature, served under this version:
        // only the trusted comment, which names the other file, tells them apart.
        const older = this.installer(channel, otherVersion(offer), exitCode, seconds);
        return { bytes: older.bytes, signature: older.signature };
      }
      default:
        return own;
    }
  }
}

export function otherVersion(offer) {
  if (offer.other_version) return offer.other_version;
  return offer.version === "0.0.1" ? "0.0.2" : "0.0.1";
}

// The download URL the manifest names, as the switch has it.
export function downloadUrl(serviceHost, channel, offer) {
  if (typeof offer.url === "string") return offer.url;
  const file = `${channelPrefix[channel]}${installerName(offer.version)}`;
  switch (offer.switch) {
    case "url-other-host":
      return `https://${offer.other_host ?? "elsewhere.test"}${file}`;
    case "url-port":
      return `https://${serviceHost}:${offer.port ?? 8443}${file}`;
    case "url-http":
      return `http://${serviceHost}${file}`;
    case "url-credentials":
      return `https://user:secret@${serviceHost}${file}`;
    case "url-query":
      return `https://${serviceHost}${file}?from=manifest`;
    case "url-fragment":
      return `https://${serviceHost}${file}#part`;
    default:
      return `https://${serviceHost}${file}`;
  }
}

export function manifest(serviceHost, channel, offer, signature) {
  return {
    version: offer.version,
    notes: offer.notes ?? `Test build ${offer.version}`,
    pub_date: offer.pub_date ?? "2025-01-01T00:00:00Z",
    platforms: {
      [offer.platform ?? "linux-x86_64"]: {
        url: downloadUrl(serviceHost, channel, offer),
        signature: Buffer.from(signature, "utf8").toString("base64"),
      },
    },
  };
}
