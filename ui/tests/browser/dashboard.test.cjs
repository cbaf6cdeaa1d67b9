// End to end: the dashboard window of the real application on a simulated
// Mac, its store filled by the project's generator (bench/views_sample_store),
// once per time zone. The window is opened during the local setup (its page
// shows the wizard) with the query keys of a page, and shows that page once
// the setup is done; then "desktop:navigate" and the sidebar move it. The
// dashboard's figures are held against the answers the page received and
// against the store read apart; the history's days are the local days of the
// zone. Screenshots go to TAVISCOR_SCREENSHOTS when that names a folder.
//
// The dashboard opens at stage "onboarding": past it, until the delivery
// bootstrap has published the components' paths, open_desktop_window shows
// the installer instead, so the events come from the tray page here, with
// the payload the shell sends.
//
//   node dashboard.test.cjs DESKTOP SIM_MACOS DEV_RELEASE_DIR EXTENSION_HOST_INSTALL STORE_GENERATOR
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const { Desktop, simulatedMac, unloadSimulatedHelperJob, invoke, sqliteJson } = require('../../../desktop/testing/e2e/harness.js');

const [desktopBinary, simMacos, devRelease, extensionHostInstall, storeGenerator] = process.argv.slice(2);
const AUDITS = '20000';

const shots = process.env.TAVISCOR_SCREENSHOTS;
async function shot(page, name) {
  if (shots) await page.screenshot({ path: path.join(shots, `${name}.png`), fullPage: false });
}

// The application on a fresh simulated Mac whose store the generator
// filled, in `zone`, at the local setup, with its tray page open.
async function startApplication(zone) {
  const mac = simulatedMac({ simMacos, devRelease, extensionHostInstall, prefix: 'taviscor-dashboard-' });
  // Before the first start: the application opens the generated store as its own.
  const dataDir = path.join(mac.root, 'data', 'com.taviscor.desktop');
  fs.mkdirSync(dataDir, { recursive: true, mode: 0o700 });
  execFileSync(storeGenerator, [path.join(dataDir, 'taviscor.db'), AUDITS], { stdio: ['ignore', 'ignore', 'inherit'] });
  fs.chmodSync(path.join(dataDir, 'taviscor.db'), 0o600);
  const app = new Desktop({ binary: desktopBinary, pages: '', simRoot: mac.root, path: mac.path,
    env: { ...mac.env, TZ: zone } });
  try {
    // Start-up opens and checks the generated store, which takes its time on a loaded machine.
    await app.ready({ limitMs: 120000 });
    const { page: tray } = await app.openAppPage('main', { timezoneId: zone });
    assert.equal((await invoke(tray, 'get_bootstrap_status')).stage, 'onboarding');
    return { mac, app, tray };
  } catch (error) {
    app.kill();
    console.error(`the simulated Mac of this run is kept in ${mac.root}\n${app.log().slice(-3000)}`);
    throw error;
  }
}

// Records, from now on, the latest answer to each command the page's socket received.
function recordAnswers(page) {
  const answers = {};
  const commands = new Map();
  page.on('websocket', (socket) => {
    socket.on('framesent', ({ payload }) => {
      const message = JSON.parse(payload);
      if (message.op === 'invoke') commands.set(message.id, message);
    });
    socket.on('framereceived', ({ payload }) => {
      const message = JSON.parse(payload);
      const call = commands.get(message.id);
      if (call && message.ok) answers[call.cmd] = { value: message.value, args: call.args };
    });
  });
  return answers;
}

const shellState = (page) => page.evaluate(() => {
  const shell = document.querySelector('[data-dashboard-shell]');
  const current = shell.querySelector('nav [aria-current="page"]');
  return {
    page: shell.dataset.activePage,
    title: shell.querySelector('h1').textContent,
    current: current && current.textContent,
    selectedAuditId: shell.dataset.selectedAuditId || null,
    selectedLiveId: shell.dataset.selectedLiveId || null,
  };
});

async function waitForShell(app, page, expected, what) {
  let last;
  try {
    return await app.waitFor(async () => {
      last = await shellState(page).catch(() => null);
      return last && Object.entries(expected).every(([key, value]) => last[key] === value) && last;
    }, what, { limitMs: 10000 });
  } catch (error) {
    error.message += `: ${JSON.stringify(last)}`;
    throw error;
  }
}

// What the dashboard page shows, read from its document.
const dashboardShown = (page) => page.evaluate(() => {
  const panel = (name) => document.querySelector(`[data-panel="${name}"]`);
  const texts = (root, selector) => [...root.querySelectorAll(selector)].map((e) => e.textContent);
  const figure = (root, label) => root.querySelector(`[data-figure="${label}"] p:last-child`).textContent;
  const overview = panel('overview');
  const policies = panel('policies');
  const history = panel('history');
  const entities = panel('entities');
  return {
    headline: overview.querySelector('[data-headline]').textContent,
    cards: [...overview.querySelectorAll('[data-kpi]')].map((card) => [card.dataset.kpi, card.querySelector('p:nth-child(2)').textContent]),
    enabledSets: figure(policies, 'Enabled sets'),
    activeRules: figure(policies, 'Active rules'),
    sets: texts(policies, '[data-policy-set] p:first-child'),
    total: figure(history, '7 day total'),
    blocked: figure(history, 'Blocked Audits'),
    days: [...history.querySelectorAll('[data-day]')].map((day) => [day.dataset.day, day.querySelector('title').textContent]),
    recent: texts(panel('recent-audits'), '[data-activity-title]'),
    entities: [...entities.querySelectorAll('[data-entity]')].map((card) => [card.dataset.entity, ...texts(card, 'p')]),
  };
});

const percent = (ratio) => `${Math.round(ratio * 100)}%`;

// What the page must show for the two answers it received.
function dashboardExpected(view, policies, kind = 'apps') {
  const rank = { current_status: 0, blocked_today: 1, avg_latency: 2 };
  const sorted = [...view.kpis].sort((a, b) => (rank[a.key] ?? 3) - (rank[b.key] ?? 3));
  const headline = sorted.find((card) => card.key === 'current_status') || sorted[0];
  const others = sorted.filter((card) => card !== headline);
  const enabled = policies.policy_sets.filter((set) => set.enabled);
  return {
    headline: headline.key === 'current_status' ? `${headline.status_label || headline.value} right now` : String(headline.value),
    cards: [...others.filter((c) => c.key !== 'historical'), ...others.filter((c) => c.key === 'historical')]
      .map((card) => [card.key, String(card.value ?? '')]),
    enabledSets: String(enabled.length),
    activeRules: String(enabled.reduce((sum, set) => sum + set.rule_count, 0)),
    sets: enabled.slice(0, 4).map((set) => set.name),
    total: String(view.history.reduce((sum, day) => sum + day.total_audits, 0)),
    blocked: String(view.history.reduce((sum, day) => sum + day.blocked_audits, 0)),
    days: view.history.map((day) => [day.day_key,
      `${day.label}: ${day.total_audits} audits, ${day.blocked_audits} blocked audits`]),
    recent: view.recent_audits.slice(0, 5).map((item) => item.title),
    entities: view.live_preview[kind].top_entities.map((e) => [`${e.entity_type}:${e.entity_id}`, e.entity_type, e.label,
      `Approved ${e.approved_count}`, `Blocked ${e.blocked_count}`, `Approved ${percent(e.approved_ratio)}`,
      `Blocked ${percent(e.blocked_ratio)}`]),
  };
}

// The page shows what it was last answered (the answers and the document
// are read together until they agree: a refresh may land in between).
async function checkFigures(app, page, answers, kind) {
  let last;
  try {
    await app.waitFor(async () => {
      const view = answers.get_dashboard_page_view;
      const policies = answers.get_policies_page_view;
      if (!view || !policies) return false;
      const expected = dashboardExpected(view.value, policies.value, kind);
      const shown = await dashboardShown(page).catch((e) => ({ error: String(e) }));
      last = { expected, shown };
      return JSON.stringify(expected) === JSON.stringify(shown);
    }, 'the dashboard to show its answers', { limitMs: 15000 });
  } catch (error) {
    error.message += `\n${JSON.stringify(last, null, 1)}`;
    throw error;
  }
  return answers.get_dashboard_page_view.value;
}

// The last seven local days of `zone` as "YYYY-MM-DD" with their English
// weekdays, and the audits the store holds on each, read apart from the
// application (its start times bucketed here by the zone's calendar).
function localDays(app, zone) {
  const date = new Intl.DateTimeFormat('en-CA', { timeZone: zone, year: 'numeric', month: '2-digit', day: '2-digit' });
  // The calendar's weekday of a date (its noon in UTC names the same date).
  const weekday = new Intl.DateTimeFormat('en-US', { timeZone: 'UTC', weekday: 'short' });
  const days = [];
  for (let back = 6; back >= 0; back -= 1) {
    const [y, m, d] = date.format(Date.now()).split('-').map(Number);
    const noon = new Date(Date.UTC(y, m - 1, d - back, 12));
    days.push({ key: noon.toISOString().slice(0, 10), label: weekday.format(noon) });
  }
  const since = Date.now() - 9 * 86400000;
  const rows = sqliteJson(app.db, `SELECT a.start_ts AS ts, r.action AS action FROM audits a
    LEFT JOIN audit_results r ON r.id = a.result_id WHERE a.start_ts >= ${since}`);
  const counts = new Map();
  for (const row of rows) {
    const key = date.format(row.ts);
    const count = counts.get(key) || { total: 0, blocked: 0 };
    count.total += 1;
    if (row.action === 'block') count.blocked += 1;
    counts.set(key, count);
  }
  return days.map((day) => ({ ...day, ...(counts.get(day.key) || { total: 0, blocked: 0 }) }));
}

async function withApplication(zone, body) {
  const { mac, app, tray } = await startApplication(zone);
  let passed = false;
  try {
    await body(app, tray);
    passed = true;
  } finally {
    const exited = passed ? await app.stop() : (app.kill(), await app.exited);
    // The helper the delivery bootstrap installed runs as the simulated Mac's daemon.
    unloadSimulatedHelperJob(mac);
    if (passed) {
      assert.deepEqual(exited, { code: 0, signal: null });
      fs.rmSync(mac.root, { recursive: true, force: true });
    } else {
      console.error(`the simulated Mac of this run is kept in ${mac.root}\n${app.log().slice(-3000)}`);
    }
  }
}

// The history of the answered view equals the zone's local days and the store's counts.
function checkHistory(app, zone, view) {
  const days = localDays(app, zone);
  assert.deepEqual(view.history.map((day) => [day.day_key, day.label, day.total_audits, day.blocked_audits]),
    days.map((day) => [day.key, day.label, day.total, day.blocked]), zone);
  assert.ok(days.some((day) => day.total > 0), 'the generator filled the last seven days');
}

const ZONES = ['Pacific/Kiritimati', 'Pacific/Pago_Pago'];
const NO_SELECTION = { page: null, selectedAuditId: null, selectedLiveId: null, selectedPreviewType: null,
  selectedPreviewId: null };

// The dashboard window opened from the tray during the local setup with
// `args`, its answers recorded; the wizard first, then, once the setup is
// done, the frame.
async function openDashboard(app, tray, zone, args) {
  await invoke(tray, 'open_desktop_window', { ...NO_SELECTION, ...args });
  let answers;
  const { page, problems } = await app.openAppPage('desktop',
    { timezoneId: zone, viewport: { width: 1320, height: 860 } }, (p) => { answers = recordAnswers(p); });
  await page.getByText('Step 1 of 5').waitFor();
  await shot(page, `${zone.replace('/', '-')}-0-wizard`);
  await invoke(tray, 'complete_desktop_onboarding');
  await page.locator('[data-dashboard-shell]').waitFor();
  return { page, answers, problems };
}

test(`the dashboard window under ${ZONES[0]}: navigation three ways, its figures, opening an audit`, async () => {
  const zone = ZONES[0];
  await withApplication(zone, async (app, tray) => {
    const auditId = sqliteJson(app.db, 'SELECT id FROM audits ORDER BY start_ts LIMIT 1')[0].id;
    // By query keys: the window does not exist yet.
    const { page, answers, problems } = await openDashboard(app, tray, zone, { page: 'audits', selectedAuditId: auditId });
    assert.match(page.url(), /desktop\.html\?page=audits&selectedAuditId=/);
    await waitForShell(app, page, { page: 'audits', title: 'Audits', current: 'Audits', selectedAuditId: auditId },
      'the audits page by query keys');
    await shot(page, `${zone.replace('/', '-')}-1-audits-by-query`);

    // By "desktop:navigate", with every key as the shell sends it.
    const navigate = (args) => tray.evaluate((payload) => window.taviscorHost.emit('desktop:navigate', payload),
      { ...NO_SELECTION, ...args });
    await navigate({ page: 'live-monitoring', selectedLiveId: 'live-1' });
    await waitForShell(app, page, { page: 'live-monitoring', title: 'Live Monitoring', selectedLiveId: 'live-1',
      selectedAuditId: null }, 'live monitoring by event');
    await navigate({ page: 'settings' });
    await waitForShell(app, page, { page: 'settings', title: 'Settings', selectedLiveId: null }, 'settings by event');
    // "policies" is reached only from inside: the page stays, the selection applies.
    await navigate({ page: 'policies', selectedAuditId: auditId });
    await waitForShell(app, page, { page: 'settings', selectedAuditId: auditId }, 'an event naming policies');

    // By the sidebar, through all five.
    for (const [entry, name] of [['Live Monitoring', 'live-monitoring'], ['Audits', 'audits'], ['Policies', 'policies'],
      ['Settings', 'settings'], ['Dashboard', 'dashboard']]) {
      await page.getByRole('navigation', { name: 'Pages' }).getByRole('button', { name: entry, exact: true }).click();
      await waitForShell(app, page, { page: name, title: entry, current: entry }, `${entry} by the sidebar`);
    }

    // The dashboard shows what it was answered; the history is the zone's.
    const view = await checkFigures(app, page, answers, 'apps');
    checkHistory(app, zone, view);
    assert.equal(view.recent_audits.length, 5);
    await shot(page, `${zone.replace('/', '-')}-2-dashboard`);
    await page.getByRole('button', { name: 'Hosts', exact: true }).click();
    await checkFigures(app, page, answers, 'hosts');
    await page.locator('[data-panel="entities"]').scrollIntoViewIfNeeded();
    await shot(page, `${zone.replace('/', '-')}-3-dashboard-entities`);

    // A recent audit opens on the Audits page.
    const first = answers.get_dashboard_page_view.value.recent_audits[0];
    await page.locator('[data-panel="recent-audits"] button').first().click();
    await waitForShell(app, page, { page: 'audits', title: 'Audits', selectedAuditId: first.audit_id },
      'the audit opened from the dashboard');
    // "Open Policies".
    await page.getByRole('navigation', { name: 'Pages' }).getByRole('button', { name: 'Dashboard', exact: true }).click();
    await page.getByRole('button', { name: 'Open Policies' }).click();
    await waitForShell(app, page, { page: 'policies', title: 'Policies' }, 'Open Policies');
    assert.deepEqual(problems, []);
  });
});

test(`the dashboard's history under ${ZONES[1]} follows that zone's local days`, async () => {
  const zone = ZONES[1];
  await withApplication(zone, async (app, tray) => {
    const { page, answers, problems } = await openDashboard(app, tray, zone, {});
    await waitForShell(app, page, { page: 'dashboard', title: 'Dashboard' }, 'the dashboard');
    const view = await checkFigures(app, page, answers, 'apps');
    checkHistory(app, zone, view);
    await shot(page, `${zone.replace('/', '-')}-dashboard`);
    assert.deepEqual(problems, []);
  });
});
