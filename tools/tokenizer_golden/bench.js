// Encode throughput of the reference implementation on one text file, for
// bench/tokenizer_bench.cpp: prints "<bytes per second> <tokens> <bytes per
// CPU second>" (the last counts every thread of the process, and holds up
// better than the first on a busy machine).
// Usage: node bench.js <tokenizer.json> <text file>
'use strict';
const fs = require('fs');
const { Tokenizer } = require('tokenizers');

(async () => {
  const tok = Tokenizer.fromFile(process.argv[2]);
  const text = fs.readFileSync(process.argv[3], 'utf8');
  const bytes = Buffer.byteLength(text, 'utf8');
  let tokens = 0;
  let runs = 0;
  const start = process.hrtime.bigint();
  const cpuStart = process.cpuUsage();
  let elapsed = 0;
  while (runs < 3 || elapsed < 0.5) {
    const enc = await tok.encode(text, null, { addSpecialTokens: true });
    tokens = enc.getLength();
    runs += 1;
    elapsed = Number(process.hrtime.bigint() - start) / 1e9;
  }
  const cpu = process.cpuUsage(cpuStart);
  const cpuSeconds = (cpu.user + cpu.system) / 1e6;
  console.log((bytes * runs / elapsed).toFixed(0), tokens, (bytes * runs / cpuSeconds).toFixed(0));
})();
