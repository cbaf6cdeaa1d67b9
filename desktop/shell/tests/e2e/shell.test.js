// End-to-end tests of the real taviscor-desktop binary in development mode:
// its pages are driven by Debian's Chromium through playwright-core.
//
//   node shell.test.js DESKTOP_BINARY PAGES_DIR CRASH_SINK_BINARY
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');
const { Desktop, invoke, sqlite, count, sharedBrowser, whenPageReady, freePort } = require('../../../testing/e2e/harness.js');

const [desktopBinary, pagesDir, crashSinkBinary] = process.argv.slice(2);

// One run of the application; in a home folder of its own unless `home` is given.
const start = (options = {}) => new Desktop({ binary: desktopBinary, pages: pagesDir, prefix: 'taviscor-shell-', ...options });

test('starts in order, answers the shell commands and exits through exit_app', async () => {
  const app = await start().ready();
  const log = app.log();
  const order = ['Starting Taviscor Desktop in DEV mode', '[Startup] Desktop panic hook not installed!',
    '[Startup] waiting for onboarding before delivery bootstrap', '[MonitoringIngest]', '[AuditSocket]',
    '[PolicyControl]'];
  let at = -1;
  for (const line of order) {
    const next = log.indexOf(line);
    assert.ok(next > at, `"${line}" in order in:\n${log}`);
    at = next;
  }
  const db = path.join(app.dataDir, 'taviscor.db');
  assert.equal(fs.statSync(db).mode & 0o777, 0o600);
  assert.equal(sqlite(db, 'SELECT COUNT(*) FROM _schema_migrations WHERE success = 1'), '31');

  const main = (await app.windows()).find((w) => w.label === 'main');
  assert.ok(main && main.visible, 'the tray window is shown');

  const page = await app.openPage('main');
  const status = await invoke(page, 'get_bootstrap_status', {});
  assert.deepEqual(Object.keys(status), ['stage', 'enrollment', 'onboarding_completed', 'delivery_ready']);
  assert.equal(status.stage, 'onboarding');
  assert.deepEqual(Object.keys(status.enrollment),
    ['required', 'enrolled', 'status', 'device_id', 'clerk_org_id', 'edition_code', 'message']);
  assert.deepEqual(await invoke(page, 'get_status', {}), { state: 'stopped', message: null });
  assert.equal(await invoke(page, 'is_dev_mode', {}), true);
  assert.equal(await invoke(page, 'get_delivery_state', {}), null);
  await assert.rejects(invoke(page, 'open_desktop_window', { page: 7 }), /page/);
  await assert.rejects(invoke(page, 'complete_enterprise_enrollment', { clerkOrgId: 'org' }), /clerkSessionToken/);
  await assert.rejects(invoke(page, 'Get_status', {}), /not found/);

  const done = await invoke(page, 'complete_desktop_onboarding', {});
  assert.equal(done.stage, 'delivery');
  assert.equal(done.onboarding_completed, true);
  await page.waitForFunction(() => window.received.some((e) => e.name === 'bootstrap:state' &&
    e.payload.stage === 'delivery'));
  const emitted = await page.evaluate(() => window.received.find((e) => e.name === 'bootstrap:state').payload);
  assert.deepEqual(Object.keys(emitted), ['stage', 'enrollment', 'onboarding_completed', 'delivery_ready']);
  // The delivery bootstrap (of the harness's empty release) publishes the
  // delivered paths, which moves the stage on to "ready".
  await app.waitFor(() => app.log().includes('[Startup] delivery bootstrap finished successfully'), 'the delivery bootstrap');
  await page.waitForFunction(() => window.received.some((e) => e.name === 'bootstrap:state' &&
    e.payload.stage === 'ready' && e.payload.delivery_ready === true));
  // Completing onboarding again past the delivery stage starts neither
  // bootstrap a second time.
  const again = await invoke(page, 'complete_desktop_onboarding', {});
  assert.equal(again.stage, 'ready');
  assert.equal(count(app.log(), '[Startup] spawning delivery bootstrap task'), 1, 'starts once');
  // The telemetry bootstrap runs in the background and, with telemetry off,
  // ends at the registration step.
  await app.waitFor(() => count(app.log(), '[Telemetry] registration skipped: Skipped(Disabled)') >= 1,
    'the telemetry bootstrap run');
  assert.equal(sqlite(db, "SELECT value FROM settings WHERE key = 'desktop_onboarding_completed'"), 'true', sqlite(db, 'SELECT key, value FROM settings'));

  // exit_app never answers: the process ends after the clean-up.
  page.evaluate(() => { window.taviscorHost.invoke('exit_app', {}); });
  assert.deepEqual(await app.exited, { code: 0, signal: null });
  assert.equal(count(app.log(), '[Telemetry] registration skipped: Skipped(Disabled)'), 1, 'one telemetry bootstrap run');
  const tail = app.log().slice(app.log().indexOf('[Exit] Shutting down application...'));
  assert.ok(tail.includes('[Emergency Cleanup]'), tail);
  await page.context().close();
});

// What a person finds: every address the application prints opens in a
// fresh browser, and the launch address (the one scripts/run prints) leads
// to the tray window's page.
test('the console prints only addresses a fresh browser opens; the launch address opens the tray window', async () => {
  const app = await start().ready();
  const browser = await sharedBrowser();
  try {
    for (const printed of app.stdout.match(/https?:\/\/[^\s;,]+/g) || []) {
      const context = await browser.newContext();
      const res = await (await context.newPage()).goto(printed);
      assert.ok(res.status() < 400, `${printed} answers ${res.status()} in a fresh browser:\n${app.stdout}`);
      await context.close();
    }
    const context = await browser.newContext();
    const page = await context.newPage();
    const res = await page.goto(app.freshAddresses().launch);
    assert.equal(res.status(), 200);
    const main = (await app.windows()).find((w) => w.label === 'main');
    assert.equal(new URL(page.url()).pathname, '/' + main.url.replace(/^\/+/, ''));
    await whenPageReady(page);
    await app.waitFor(async () => (await app.windows()).find((w) => w.label === 'main').connected,
      'the tray window\'s page to connect');
    await context.close();
  } finally {
    app.proc.kill('SIGTERM');
    assert.deepEqual(await app.exited, { code: 0, signal: null });
  }
});

// A development run has no telemetry service beside it: onboarding's
// telemetry bootstrap runs (a second completion starts another while the
// delivery stage lasts) say so once, at INFO, and log no error.
test('with no telemetry service, onboarding logs one INFO line and no error', async () => {
  const port = await freePort();  // nothing listens there
  const app = await start({ env: { TAVISCOR_TELEMETRY_DISABLED: '0', TAVISCOR_TELEMETRY_BASE_URL: `http://127.0.0.1:${port}` } }).ready();
  try {
    const page = await app.openPage('main');
    await invoke(page, 'complete_desktop_onboarding', {});
    await invoke(page, 'complete_desktop_onboarding', {});
    const line = `[Telemetry] service unreachable at http://127.0.0.1:${port}`;
    await app.waitFor(() => app.log().includes(line), 'the unreachable service to be noted');
    await page.context().close();
  } finally {
    app.proc.kill('SIGTERM');
    assert.deepEqual(await app.exited, { code: 0, signal: null });
  }
  assert.equal(count(app.log(), '[Telemetry] service unreachable at'), 1, app.log());
  assert.ok(!app.errors().includes('[Telemetry]'), app.errors());
});

test('Quit from the tray menu and SIGTERM run the clean-up and exit 0', async () => {
  const quit = await start().ready();
  const auditSocket = path.join(quit.dataDir, 'audit_ingest.sock');
  assert.ok(quit.log().includes(`[AuditSocket] Listening on ${auditSocket}`), quit.log());
  assert.equal(fs.statSync(auditSocket).mode & 0o777, 0o600);
  await quit.drive({ action: 'menu', tray: 'main', item: 'quit' });
  assert.deepEqual(await quit.exited, { code: 0, signal: null });
  assert.ok(quit.log().includes('[Emergency Cleanup]'));
  // The shutdown closed the audit socket and removed its file.
  assert.ok(quit.log().includes(`[AuditSocket] Stopped listening on ${auditSocket}`), quit.log());
  assert.ok(!fs.existsSync(auditSocket));

  // With no proxy started, a signal cleans up in extension mode whatever
  // the configured mode (Quit takes the configured one).
  const db = path.join(quit.dataDir, 'taviscor.db');
  sqlite(db, "INSERT INTO settings (key, value, updated_at) VALUES ('proxy_mode', '\"regular\"', 1)");
  const term = await start({ home: quit.home }).ready();
  term.proc.kill('SIGTERM');
  assert.deepEqual(await term.exited, { code: 0, signal: null });
  const tail = term.log();
  assert.ok(tail.includes('[Signal] SIGTERM received, performing emergency cleanup...'), tail);
  assert.ok(tail.includes('Disabling Proxy Configuration via Extension Host...'), tail);
  assert.ok(!tail.slice(tail.indexOf('[Signal] SIGTERM')).includes('[Emergency Cleanup] Disabling system proxy...'), tail);
});

test('a second SIGINT during the clean-up does not cut it short', async () => {
  const app = await start().ready();
  app.proc.kill('SIGINT');
  app.proc.kill('SIGINT');
  assert.deepEqual(await app.exited, { code: 0, signal: null });
  assert.equal(count(app.log(), '[Signal] SIGINT received (Ctrl+C), performing emergency cleanup...'), 1);
  assert.equal(count(app.log(), '[Emergency Cleanup] Starting...'), 1);
  assert.equal(count(app.log(), '[Emergency Cleanup] Complete.'), 1);
});

test('closing the tray window hides it, and an exit request is refused', async () => {
  const app = await start().ready();
  await app.drive({ action: 'close', label: 'main' });
  await app.waitFor(async () => (await app.windows()).find((w) => w.label === 'main').visible === false,
    'the tray window to hide');
  await app.drive({ action: 'exit' });
  const main = (await app.windows()).find((w) => w.label === 'main');
  assert.ok(main, 'the tray window is kept');
  await app.drive({ action: 'tray_click', tray: 'main' });
  app.proc.kill('SIGTERM');
  assert.deepEqual(await app.exited, { code: 0, signal: null });
});

test('a changed migration checksum stops the start with a report', async () => {
  const first = await start().ready();
  first.proc.kill('SIGTERM');
  await first.exited;
  const db = path.join(first.dataDir, 'taviscor.db');
  sqlite(db, "UPDATE _schema_migrations SET checksum = X'00' WHERE version = 1007");

  const sinkDir = fs.mkdtempSync(path.join(os.tmpdir(), 'taviscor-sink-'));
  const sinkOut = path.join(sinkDir, 'sink.jsonl');
  const sink = spawn(crashSinkBinary, ['--out', sinkOut], { stdio: ['ignore', 'pipe', 'inherit'] });
  const port = await new Promise((resolve) => {
    readline.createInterface({ input: sink.stdout }).once('line', (line) => resolve(line.split(' ')[1]));
  });
  try {
    const second = start({ home: first.home, env: { TAVISCOR_CRASH_DSN: `http://publickey@127.0.0.1:${port}/42` } });
    const { code } = await second.exited;
    assert.notEqual(code, 0);
    assert.match(second.stderr, /Failed to setup app: desktop\.startup\.\w+: /);
    const defaultLog = path.join(first.home, 'Library/Logs/com.taviscor.desktop/taviscor_desktop.err');
    const errors = fs.readFileSync(defaultLog, 'utf8');
    assert.match(errors, /\[ERROR\] \[Startup\]\[desktop\.startup\.\w+\] /);
    const records = fs.readFileSync(sinkOut, 'utf8').trim().split('\n').map((line) => JSON.parse(line));
    assert.equal(records.length, 1);
    const event = JSON.parse(records[0].body.split('\n')[2]);
    assert.equal(event.tags.component, 'startup');
    assert.equal(event.level, 'error');
  } finally {
    sink.kill('SIGTERM');
    fs.rmSync(sinkDir, { recursive: true, force: true });
  }
});
