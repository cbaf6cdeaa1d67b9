// The audit socket under load in the real taviscor-desktop binary, ended in
// the middle of it. Killed with SIGKILL: every audit the stand-in sidecar got
// a reply for is stored, but for those still in the bounded write queue when
// the process died (the writer used to fall behind the replies with an
// unbounded queue, and a kill lost every replied audit it had not reached).
// Ended with SIGTERM, a normal shutdown: every replied audit is stored (the
// shutdown used to end the process with the queue's audits unwritten).
//
//   node audit_kill.test.js DESKTOP_BINARY PAGES_DIR SIDECAR_BINARY
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const readline = require('node:readline');
const harness = require('../../../testing/e2e/harness.js');

const [desktopBinary, pagesDir, sidecarBinary] = process.argv.slice(2);
const SECRET = 'e2e-rendezvous-secret-kill-0123456789';
// The write queue's bound (AuditWriteLimits::max_records): exchanges queued
// or being written. A reply goes out only once its audit is queued, so no
// more replied audits than this can be unstored when the process dies.
const QUEUE_BOUND = 512;
const REQUESTS = 24000;
const END_AFTER_REPLIES = 8000;

// Runs the load and sends `signal` to the application once the sidecar has
// that many replies; gives the replied ids, the stored ones and the exit.
async function endUnderLoad(signal) {
  const app = await new harness.Desktop({
    binary: desktopBinary, pages: pagesDir, prefix: 'taviscor-audit-kill-', env: harness.rulesOnlyAuditEnv(SECRET),
  }).ready({ lines: harness.AUDIT_READY_LINES });
  let sidecar;
  try {
    const text = 'Please summarise the quarterly report for the board and list the open questions. '.repeat(12);
    const entries = [];
    for (let i = 0; i < REQUESTS; i++) {
      entries.push({ req_id: `k-${i}`, metadata: { source_application: 'Load', destination_host: 'api.example.com' },
        document: { request_message: `${i}: ${text}`, audit_type: 'request' } });
    }
    const description = path.join(app.home, 'load.json');
    fs.writeFileSync(description, JSON.stringify(entries));

    sidecar = spawn(sidecarBinary, ['audit', '--socket', app.dataFile('audit_ingest.sock'), '--connections', '8',
      description], { env: { PATH: process.env.PATH, RENDEZVOUS_SECRET: SECRET }, stdio: ['ignore', 'pipe', 'pipe'] });
    const exited = new Promise((resolve) => sidecar.on('exit', resolve));
    const replied = new Set();
    let ended = false;
    readline.createInterface({ input: sidecar.stdout }).on('line', (line) => {
      const printed = JSON.parse(line);
      if (printed.reply) replied.add(printed.reply.req_id);
      if (!ended && replied.size >= END_AFTER_REPLIES) {
        ended = true;
        app.proc.kill(signal);
      }
    });
    await exited;
    assert.ok(ended, `the sidecar ended after ${replied.size} replies`);
    const exit = await app.exited;
    const stored = new Set(app.sqlJson("SELECT id FROM audits WHERE id LIKE 'k-%'").map((row) => row.id));
    const lost = [...replied].filter((id) => !stored.has(id));
    console.log(`${signal}: replied ${replied.size}, stored ${stored.size}, replied but not stored ${lost.length}`);
    // Nothing is stored that was not decided either (a reply may still have
    // been on its way when the process ended).
    assert.ok(stored.size <= replied.size + 8, `${stored.size} stored for ${replied.size} replies`);
    return { exit, lost, log: app.log() };
  } finally {
    if (sidecar && sidecar.exitCode === null) sidecar.kill('SIGKILL');
    app.kill();
    await app.exited;
    fs.rmSync(app.home, { recursive: true, force: true });
  }
}

test('a kill under load loses no more replied audits than the write queue holds', async () => {
  const { exit, lost } = await endUnderLoad('SIGKILL');
  assert.deepEqual(exit, { code: null, signal: 'SIGKILL' });
  assert.ok(lost.length <= QUEUE_BOUND, `${lost.length} replied audits were lost`);
});

test('a SIGTERM under load stores every replied audit before the process ends', async () => {
  const { exit, lost, log } = await endUnderLoad('SIGTERM');
  assert.deepEqual(exit, { code: 0, signal: null });
  assert.ok(log.includes('[Signal] SIGTERM received'), log.slice(-2000));
  assert.deepEqual(lost, [], `${lost.length} replied audits were lost`);
});
