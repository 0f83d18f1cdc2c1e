// Certificates of the test service, made with openssl when it starts and never kept: a test CA
// whose file the program is told to trust, a server certificate from it per host name, and a
// second CA that nobody trusts, with certificates of its own for the same names.
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";

function openssl(args) {
  execFileSync("openssl", args, { stdio: ["ignore", "ignore", "pipe"] });
}

// EC P-256 keys: a few milliseconds each, where RSA would take a noticeable part of a second.
const keyArgs = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "7"];

function writeConfig(file, commonName, extensions) {
  const text = [
    "[req]",
    "distinguished_name = dn",
    "prompt = no",
    "x509_extensions = ext",
    "[dn]",
    `CN = ${commonName}`,
    "[ext]",
    ...extensions,
    "",
  ].join("\n");
  fs.writeFileSync(file, text);
}

function makeAuthority(dir, name, commonName) {
  const config = path.join(dir, `${name}.cnf`);
  writeConfig(config, commonName, [
    "basicConstraints = critical,CA:TRUE",
    "keyUsage = critical,keyCertSign,cRLSign",
    "subjectKeyIdentifier = hash",
  ]);
  const cert = path.join(dir, `${name}.pem`);
  const key = path.join(dir, `${name}.key`);
  openssl(["req", "-x509", "-new", "-config", config, ...keyArgs, "-keyout", key, "-out", cert]);
  return { cert, key };
}

function makeServerCert(dir, authority, prefix, host) {
  const base = path.join(dir, `${prefix}-${host}`);
  writeConfig(`${base}.cnf`, host, [
    "basicConstraints = critical,CA:FALSE",
    "keyUsage = critical,digitalSignature",
    "extendedKeyUsage = serverAuth",
    `subjectAltName = DNS:${host}`,
    "subjectKeyIdentifier = hash",
    "authorityKeyIdentifier = keyid",
  ]);
  openssl([
    "req", "-x509", "-new", "-config", `${base}.cnf`, ...keyArgs,
    "-keyout", `${base}.key`, "-out", `${base}.pem`,
    "-CA", authority.cert, "-CAkey", authority.key,
  ]);
  return { key: fs.readFileSync(`${base}.key`), cert: fs.readFileSync(`${base}.pem`) };
}

const hostPattern = /^[a-z0-9]([a-z0-9-]*[a-z0-9])?(\.[a-z0-9]([a-z0-9-]*[a-z0-9])?)*$/;

// Certificates for `hosts` (the first is the default, served when the client names no host or
// one without a certificate) under `dir`. Returns the trusted CA's file and a chooser.
export function makeCertificates(dir, hosts) {
  for (const host of hosts) if (!hostPattern.test(host)) throw new Error(`not a host name: ${host}`);
  fs.mkdirSync(dir, { recursive: true });
  const trusted = makeAuthority(dir, "ca", "Korvane test CA");
  const untrusted = makeAuthority(dir, "untrusted-ca", "Korvane untrusted test CA");
  const good = new Map();
  const bad = new Map();
  for (const host of hosts) {
    good.set(host, makeServerCert(dir, trusted, "server", host));
    bad.set(host, makeServerCert(dir, untrusted, "untrusted", host));
  }
  return {
    caFile: trusted.cert,
    defaultPair: good.get(hosts[0]),
    // The key and certificate for a TLS handshake naming `servername`.
    choose(servername, untrustedWanted) {
      const table = untrustedWanted ? bad : good;
      return table.get(servername) ?? table.get(hosts[0]);
    },
  };
}
