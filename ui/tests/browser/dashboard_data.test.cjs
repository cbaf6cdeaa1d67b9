// The dashboard's live monitoring and audits pages in the running
// application, in Debian's Chromium, fed by the stand-in sidecar: monitoring
// frames on the monitoring socket, audit requests on the audit socket, and a
// subscription to the policy control socket that sees the page's decisions.
// Each list, filter and page is held against the view the application
// answers for the same question. Screenshots go to TAVISCOR_SCREENSHOTS
// when that names a folder.
//
//   node dashboard_data.test.cjs TAVISCOR_DESKTOP_BINARY SIDECAR_BINARY
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const {
  AUDIT_READY_LINES, Desktop, PolicySubscriber, invoke, rulesOnlyAuditEnv, sidecarAudit, waitFor,
} = require('../../../desktop/testing/e2e/harness.js');

const [binary, sidecarBinary] = process.argv.slice(2);
const SECRET = 'dashboard-rendezvous-secret-0123456789';
// Shown as these characters, never run.
const HOSTILE = '<img src=x onerror="window.__injected = true">';

const shots = process.env.TAVISCOR_SCREENSHOTS;
async function shot(page, name) {
  if (shots) await page.screenshot({ path: path.join(shots, `${name}.png`), fullPage: true });
}

let app;
let page;
let problems;
let sent;  // the stand-in sidecar's replies to the audit requests

function sidecarMonitor(frames) {
  const file = path.join(app.home, `monitor-${Date.now()}.json`);
  fs.writeFileSync(file, JSON.stringify(frames));
  return execFileSync(sidecarBinary, ['monitor', '--socket', app.dataFile('monitoring_ingest.sock'), file],
    { env: { PATH: process.env.PATH }, encoding: 'utf8' });
}

// What the page shows, read from the rows it drew.
const shownIds = (attribute) =>
  page.$$eval(`[${attribute}]`, (rows, name) => rows.map((row) => row.getAttribute(name)), attribute);

// Waits until the rows the page shows are those the view answers for `args`.
async function showsViewOf(cmd, args, attribute, listOf) {
  let last = null;
  await waitFor(async () => {
    const view = await invoke(page, cmd, args);
    const expected = listOf(view);
    const shown = await shownIds(attribute);
    last = { expected, shown };
    return expected.length > 0 && JSON.stringify(shown) === JSON.stringify(expected) && view;
  }, `the page to show the view of ${JSON.stringify(args)}`, { limitMs: 20000 }).catch((error) => {
    throw new Error(`${error.message}: ${JSON.stringify(last)}`);
  });
  return invoke(page, cmd, args);
}

async function chooseFilter(label, option) {
  await page.click(`[data-filter="${label}"]`);
  await page.getByRole('option', { name: option, exact: true }).click();
}

const liveArgs = (selectedLiveId, page0, filters = {}) => ({
  selectedLiveId, selectedPreviewType: null, selectedPreviewId: null,
  filters: { signal: filters.signal ?? null, status: filters.status ?? null }, pagination: { page: page0, page_size: 10 },
});
const auditArgs = (selectedAuditId, page0, filters = {}) => ({
  filters: { app_name: null, host: null, audit_type: null, decision: null, ...filters },
  selectedAuditId, pagination: { page: page0, page_size: 10 },
});

before(async () => {
  app = new Desktop({
    binary, pages: '', prefix: 'taviscor-ui-dashboard-',
    env: rulesOnlyAuditEnv(SECRET),
  });
  await app.ready({ lines: AUDIT_READY_LINES });
  // The audits first: once the local setup is done the delivery bootstrap
  // begins, and with it the rendezvous secret is no longer the one the
  // stand-in sidecar was given.
  const entries = [];
  for (let n = 1; n <= 12; n += 1) {
    const trail = n === 1 || n === 3 || n === 5 ? 'trail-shared' : `trail-${n}`;
    entries.push({ req_id: `a-${n}`,
      metadata: { source_application: n % 2 ? 'Chat' : 'Notes', destination_host: n % 2 ? 'api.chat.example' : 'api.notes.example', flow_id: trail },
      document: { request_message: n === 3 ? `summarise this page ${HOSTILE}` : `what is the weather in city ${n}`, audit_type: 'request' } });
  }
  sent = await sidecarAudit(sidecarBinary, app, entries, { secret: SECRET });
  assert.equal(sent.code, 0, sent.err);
  // Every request answered (a machine under load may see an analysis fail,
  // and the audit path then blocks: the pages show that audit all the same).
  assert.deepEqual(sent.lines.map((l) => ['allow', 'block'].includes(l.reply && l.reply.verdict)), entries.map(() => true));
  await waitFor(() => app.sql('SELECT COUNT(*) FROM audits') === '12', 'twelve stored audits');

  // The dashboard window opens before the local setup is done (after it,
  // without a delivered release, the installer would take its place); once
  // setup is done its start-up gate gives way to the frame.
  const { page: tray } = await app.openAppPage('main');
  await invoke(tray, 'open_desktop_window',
    { page: 'live-monitoring', selectedAuditId: null, selectedLiveId: null, selectedPreviewType: null, selectedPreviewId: null });
  ({ page, problems } = await app.openAppPage('desktop', { viewport: { width: 1440, height: 1000 } }));
  await invoke(tray, 'complete_desktop_onboarding', {});
  await tray.context().close();
  await page.waitForSelector('[data-dashboard-page="live-monitoring"]').catch(async (error) => {
    await shot(page, 'failure');
    throw error;
  });
});

after(async () => {
  if (app) assert.deepEqual(await app.stop(), { code: 0, signal: null });
});

test('live monitoring: sidecar frames appear, filter and page as the view answers, a block reaches the sidecar', async () => {
  const subscriber = new PolicySubscriber(sidecarBinary, app.dataFile('policy_control.sock'));
  assert.deepEqual((await subscriber.next()).snapshot.rules, []);

  const now = Date.now() / 1000;
  const frames = [];
  for (let n = 1; n <= 11; n += 1) {
    frames.push({ msgpack: { message_id: `m-${n}`, flow_id: `flow-${n}`, timestamp: now + n / 100, current_signal: 'host_signal',
      app_name: `App ${n}`, context: { host: `api${n}.example` } } });
  }
  frames.push({ json: { message_id: 'm-hostile', flow_id: 'flow-hostile', timestamp: now + 1, current_signal: 'full_extraction_signal',
    app_name: HOSTILE, chat_id: 'chat-1', context: { host: 'evil.example' }, analysis: { score: 0.9 } } });
  const sent = JSON.parse(sidecarMonitor(frames).trim());
  assert.equal(sent.sent, frames.length);

  // Within the page's refresh: the newest ten, the newest selected.
  const first = await showsViewOf('get_live_monitoring_page_view', liveArgs(null, 0), 'data-live-id', (v) => v.monitors.map((m) => m.live_id));
  assert.equal(first.pagination.total_items, 12);
  await page.getByText('1-10 of 12').waitFor();
  await page.getByText(`${HOSTILE} -> evil.example`).waitFor();
  await shot(page, 'live-1-first-page');

  await page.getByRole('button', { name: 'Next' }).click();
  await page.getByText('11-12 of 12').waitFor();
  await showsViewOf('get_live_monitoring_page_view', liveArgs(null, 1), 'data-live-id', (v) => v.monitors.map((m) => m.live_id));
  await page.getByText('Page 2').waitFor();

  await chooseFilter('Signal', 'full_extraction_signal');
  const filtered = await showsViewOf('get_live_monitoring_page_view', liveArgs(null, 0, { signal: 'full_extraction_signal' }),
    'data-live-id', (v) => v.monitors.map((m) => m.live_id));
  assert.deepEqual(filtered.monitors.map((m) => m.app_name), [HOSTILE]);
  await page.getByText('1-1 of 1').waitFor();

  // Block the host from the detail pane: a new snapshot with the rule.
  const hostRow = page.locator('[data-decision-row="host"]');
  await hostRow.getByText('evil.example').waitFor();
  await hostRow.getByRole('button', { name: 'Block' }).click();
  const snapshot = (await subscriber.next()).snapshot;
  assert.deepEqual(snapshot.rules.map((r) => `${r.effect}:${r.matches.host}`), ['block:evil.example']);
  await hostRow.getByText('blocked', { exact: true }).waitFor();
  await hostRow.getByRole('button', { name: 'Remove the host decision' }).waitFor();
  await shot(page, 'live-2-blocked-host');
  assert.equal(await page.evaluate(() => window.__injected), undefined);
  assert.equal(await page.locator('img[src="x"]').count(), 0);
  subscriber.proc.kill();
  assert.deepEqual(problems, []);
});

test('audits: sidecar requests appear with detail and trail, each filter and page as the view answers', async () => {

  await page.getByRole('navigation', { name: 'Pages' }).getByRole('button', { name: 'Audits' }).click();
  await page.waitForSelector('[data-dashboard-page="audits"]');
  const first = await showsViewOf('get_audits_page_view', auditArgs(null, 0), 'data-audit-id', (v) => v.items.map((i) => i.audit_id));
  assert.equal(first.pagination.total_items, 12);
  await page.getByText('1-10 of 12').waitFor();

  // The hostile prompt, in the detail pane and in the full view, as text.
  // Found as the view lists it (the stored content is sealed at rest).
  const second = await invoke(page, 'get_audits_page_view', auditArgs(null, 1));
  const listed = [...first.items, ...second.items];
  const hostile = listed.find((item) => item.title.includes('onerror'));
  assert.ok(hostile, JSON.stringify(listed.map((item) => [item.audit_id, item.title])));
  const hostileId = hostile.audit_id;
  const hostileRow = page.locator(`[data-audit-id="${hostileId}"]`);
  if ((await hostileRow.count()) === 0) await page.getByRole('button', { name: 'Next' }).click();
  await hostileRow.click();
  const detail = page.locator('[data-panel="audit-detail"]');
  await detail.getByText(`summarise this page ${HOSTILE}`).first().waitFor();
  await page.locator('[data-panel="trail-timeline"]').getByText('3 audits in chronological order.').waitFor();
  await page.locator('[data-panel="trail-context"]').getByText('trail-shared').waitFor();
  await page.locator('[data-panel="trail-timeline"]').getByText('Request • Current').waitFor();
  await shot(page, 'audits-1-detail');
  await detail.locator('[data-content-block="Original Content"] button').click();
  const dialog = page.getByRole('dialog');
  assert.equal(await dialog.locator('[data-full-content]').textContent(), `summarise this page ${HOSTILE}`);
  await shot(page, 'audits-2-full-content');
  await dialog.getByRole('button', { name: 'Close' }).first().click();
  await dialog.waitFor({ state: 'detached' });

  // Filters one by one, then together; the page and the view agree on each.
  for (const [label, key, value] of [['App', 'app_name', 'Notes'], ['Host', 'host', 'api.notes.example'],
    ['Type', 'audit_type', 'request'], ['Decision', 'decision', 'allow']]) {
    await chooseFilter(label, value);
    const filters = { [key]: value };
    const view = await showsViewOf('get_audits_page_view', auditArgs(null, 0, filters), 'data-audit-id',
      (v) => v.items.map((i) => i.audit_id));
    await chooseFilter(label, 'All');
    assert.ok(view.items.every((item) => item[key] === value), label);
  }
  await chooseFilter('App', 'Chat');
  await chooseFilter('Host', 'api.chat.example');
  const both = await showsViewOf('get_audits_page_view', auditArgs(null, 0, { app_name: 'Chat', host: 'api.chat.example' }),
    'data-audit-id', (v) => v.items.map((i) => i.audit_id));
  assert.equal(both.pagination.total_items, 6);
  await page.getByText('1-6 of 6').waitFor();
  await shot(page, 'audits-3-filtered');
  await chooseFilter('App', 'All');
  await chooseFilter('Host', 'All');

  // The last page.
  await showsViewOf('get_audits_page_view', auditArgs(null, 0), 'data-audit-id', (v) => v.items.map((i) => i.audit_id));
  await page.getByRole('button', { name: 'Next' }).click();
  const last = await showsViewOf('get_audits_page_view', auditArgs(null, 1), 'data-audit-id', (v) => v.items.map((i) => i.audit_id));
  assert.equal(last.items.length, 2);
  await page.getByText('11-12 of 12').waitFor();
  assert.equal(await page.evaluate(() => window.__injected), undefined);
  assert.equal(await page.locator('img[src="x"]').count(), 0);
  assert.deepEqual(problems, []);
});
