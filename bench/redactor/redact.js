// Times npm PII redactors on one text file. Each one's MB/s (best of several
// rounds of its synchronous redaction) goes to stderr, one line each; stdout
// gets one line "MB/s NAME" for the fastest of them, or "absent" when none is
// installed. Run: node redact.js FILE [NAME...] (no names: every library below)
'use strict';
const fs = require('fs');

// How each library is loaded and turned into one text -> text call.
const libraries = {
  'redact-pii': () => {
    const { SyncRedactor } = require('redact-pii');
    const redactor = new SyncRedactor();
    return (text) => redactor.redact(text);
  },
  '@libretto/redact-pii-light': () => {
    const { SyncRedactor } = require('@libretto/redact-pii-light');
    const redactor = new SyncRedactor();
    return (text) => redactor.redact(text);
  },
  '@redactpii/node': () => {
    const { Redactor } = require('@redactpii/node');
    const redactor = new Redactor();
    return (text) => redactor.redact(text);
  },
  '@cdssnc/sanitize-pii': () => {
    const { PiiSanitizer } = require('@cdssnc/sanitize-pii');
    const sanitizer = new PiiSanitizer();
    return (text) => sanitizer.sanitize(text);
  },
  // Published as ES module only.
  '@coffeeandfun/remove-pii': async () => {
    const { removePII } = await import('@coffeeandfun/remove-pii');
    return (text) => removePII(text);
  },
};

// Best MB/s (10^6 bytes/s) of at least two rounds, more while within 3 s.
function rate(redact, text, bytes) {
  let best = Infinity;
  const deadline = Date.now() + 3000;
  for (let round = 0; round < 5 || (round < 50 && Date.now() < deadline); round++) {
    const start = process.hrtime.bigint();
    const out = redact(text);
    const seconds = Number(process.hrtime.bigint() - start) / 1e9;
    if (typeof out !== 'string' || (out.length === 0 && text.length > 0)) throw new Error('nothing returned');
    best = Math.min(best, seconds);
    if (Date.now() > deadline && round >= 1) break;
  }
  return bytes / 1e6 / best;
}

async function main() {
  const [file, ...names] = process.argv.slice(2);
  if (!file) throw new Error('usage: node redact.js FILE [NAME...]');
  for (const name of names) {
    if (!(name in libraries)) throw new Error(`unknown library: ${name}`);
  }
  const text = fs.readFileSync(file, 'utf8');
  const bytes = Buffer.byteLength(text, 'utf8');
  let fastest = null;
  for (const name of names.length > 0 ? names : Object.keys(libraries)) {
    let redact;
    try {
      redact = await libraries[name]();
    } catch (e) {
      if (e.code !== 'MODULE_NOT_FOUND' && e.code !== 'ERR_MODULE_NOT_FOUND') throw e;
      console.error(`${name}: absent`);
      continue;
    }
    const mbps = rate(redact, text, bytes);
    console.error(`${name}: ${mbps.toFixed(2)} MB/s`);
    if (!fastest || mbps > fastest.mbps) fastest = { name, mbps };
  }
  console.log(fastest ? `${fastest.mbps.toFixed(2)} ${fastest.name}` : 'absent');
}

main().catch((e) => {
  console.error(e.message);
  process.exit(1);
});
