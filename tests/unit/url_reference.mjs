// Prints, for every entry of the URL corpus, what the runtime's built-in WHATWG URL makes of it:
// one JSON object a line. Usage: node url_reference.mjs <corpus>
//
// Corpus lines: "# " starts a comment, blank lines are skipped, "@base <url>" sets the base for
// the entries below it and "@nobase" clears it; every other line is one input. Escapes: \t \n \r,
// \s (a space, for leading or trailing ones), \\ (one backslash), \u{HEX} (any code point).
import { readFileSync } from 'node:fs';

function decode(text, where) {
  let out = '';
  for (let i = 0; i < text.length; i++) {
    if (text[i] !== '\\') {
      out += text[i];
      continue;
    }
    const e = text[++i];
    if (e === 't') out += '\t';
    else if (e === 'n') out += '\n';
    else if (e === 'r') out += '\r';
    else if (e === 's') out += ' ';
    else if (e === '\\') out += '\\';
    else if (e === 'u' && text[i + 1] === '{') {
      const close = text.indexOf('}', i);
      const hex = close < 0 ? '' : text.slice(i + 2, close);
      if (!/^[0-9A-Fa-f]{1,6}$/.test(hex)) throw new Error(`${where}: bad \\u{} escape`);
      out += String.fromCodePoint(parseInt(hex, 16));
      i = close;
    } else {
      throw new Error(`${where}: unknown escape \\${e ?? ''}`);
    }
  }
  return out;
}

const corpus = process.argv[2];
if (!corpus) throw new Error('usage: node url_reference.mjs <corpus>');
const lines = readFileSync(corpus, 'utf8').split('\n');
let base = null;
lines.forEach((line, index) => {
  const where = `${corpus}:${index + 1}`;
  if (line === '' || line.startsWith('# ')) return;
  if (line === '@nobase') {
    base = null;
    return;
  }
  if (line.startsWith('@base ')) {
    base = decode(line.slice(6), where);
    new URL(base);  // a base that does not parse is a mistake in the corpus
    return;
  }
  if (line.startsWith('@')) throw new Error(`${where}: unknown directive`);
  const input = decode(line, where);
  const record = { line: index + 1, raw: line, input, base, ok: false };
  let url = null;
  try {
    url = base === null ? new URL(input) : new URL(input, base);
  } catch {
    url = null;
  }
  if (url) {
    Object.assign(record, {
      ok: true,
      href: url.href,
      protocol: url.protocol,
      username: url.username,
      password: url.password,
      hostname: url.hostname,
      port: url.port,
      pathname: url.pathname,
      search: url.search,
      hash: url.hash,
      origin: url.origin,
      pairs: [...url.searchParams],
    });
  }
  process.stdout.write(JSON.stringify(record) + '\n');
});
