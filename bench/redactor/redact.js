// Times the npm redactor on one text file: prints the MB/s of its synchronous
// redaction (best of several rounds), or "absent" when it is not installed.
// Run: node redact.js FILE
'use strict';
const fs = require('fs');

let SyncRedactor;
try {
  ({ SyncRedactor } = require('redact-pii'));
} catch (e) {
  console.log('absent');
  process.exit(0);
}

const text = fs.readFileSync(process.argv[2], 'utf8');
const bytes = Buffer.byteLength(text, 'utf8');
const redactor = new SyncRedactor();
let best = Infinity;
const deadline = Date.now() + 3000;
for (let round = 0; round < 5 || (round < 50 && Date.now() < deadline); round++) {
  const start = process.hrtime.bigint();
  const out = redactor.redact(text);
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  if (out.length === 0 && text.length > 0) throw new Error('nothing returned');
  best = Math.min(best, seconds);
  if (Date.now() > deadline && round >= 1) break;
}
console.log((bytes / 1e6 / best).toFixed(2));
