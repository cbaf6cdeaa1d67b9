// End to end: a fresh simulated Mac set up as a person does it, through the
// onboarding wizard of the real application's tray window (the helper, the
// certificate and the network extension), and then the delivery bootstrap
// until the stage is "ready". Protection switched on from the tray page (the
// stand-in sidecar among the delivered resources), one AI request sent
// through the sidecar's proxy port, its audit among the tray's latest audits
// within a second; clicking that row opens the dashboard window on the audit,
// whose recent audits hold it too and open it on the Audits page; the switch
// then stops the proxy. Screenshots go to TAVISCOR_SCREENSHOTS when that
// names a folder.
//
//   node protection.test.cjs DESKTOP SIM_MACOS DEV_RELEASE_DIR EXTENSION_HOST_INSTALL
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');

const { Desktop, simulatedMac, unloadSimulatedHelperJob, invoke, freePort } = require('../../../desktop/testing/e2e/harness.js');

const [desktopBinary, simMacos, devRelease, extensionHostInstall] = process.argv.slice(2);

const shots = process.env.TAVISCOR_SCREENSHOTS;
async function shot(page, name) {
  if (shots) await page.screenshot({ path: path.join(shots, `${name}.png`) });
}

// One request through the proxy port, as a client of the system proxy sends it.
function throughProxy(port, { host, target, body }) {
  return new Promise((resolve, reject) => {
    const request = http.request({ host: '127.0.0.1', port, method: 'POST', path: `http://${host}${target}`,
      headers: { Host: host, 'Content-Type': 'text/plain', 'Content-Length': Buffer.byteLength(body) } }, (res) => {
      let text = '';
      res.on('data', (d) => { text += d; });
      res.on('end', () => resolve({ status: res.statusCode, text }));
    });
    request.on('error', reject);
    request.end(body);
  });
}

// The onboarding wizard in the tray window `tray`, step by step as a person
// clicks it: the three setups, both acknowledgements, and the finish.
async function walkOnboarding(tray) {
  await tray.getByText('Step 1 of 5').waitFor();
  await tray.getByRole('button', { name: 'Continue' }).click();
  for (const next of ['Trust the local CA', 'Activate the extension', 'Step 5 of 5']) {
    await tray.getByRole('button', { name: 'Do It' }).click();
    await tray.getByText(next).waitFor({ timeout: 60000 });
  }
  await tray.getByText('I accept the Terms.').click();
  await tray.getByText('I accept the Privacy Policy.').click();
  await tray.getByRole('button', { name: 'Finish Onboarding' }).click();
}

test('set up through the wizard, the tray switch starts the proxy; an audit through the sidecar opens the dashboard from the tray', async () => {
  const mac = simulatedMac({ simMacos, devRelease, extensionHostInstall, prefix: 'taviscor-protection-' });
  const port = await freePort();
  const app = new Desktop({ binary: desktopBinary, pages: '', simRoot: mac.root, path: mac.path,
    env: { ...mac.env, TAVISCOR_PROXY_PORT: String(port) } });
  let passed = false;
  try {
    await app.ready();
    const { page: tray, problems: trayProblems } = await app.openAppPage('main', { viewport: { width: 600, height: 800 } });
    // Regular mode, monitor mode (no engine to load).
    await invoke(tray, 'save_setting', { key: 'proxy_mode', value: 'regular' });
    await invoke(tray, 'save_setting', { key: 'detection_mode', value: 'monitor' });

    // The local setup as a person does it; the helper the wizard installs
    // serves as the simulated Mac's daemon. Then the delivery bootstrap.
    await walkOnboarding(tray);
    assert.ok(fs.existsSync(path.join(mac.root, 'var/run/taviscor_helper.sock')), 'the helper serves');
    await app.waitFor(async () => (await invoke(tray, 'get_bootstrap_status')).stage === 'ready', 'stage "ready"',
      { limitMs: 120000 });
    await tray.locator('[data-tray-page]').waitFor();

    const protection = tray.locator('[data-tray-page] header').getByRole('switch', { name: 'Protection' });
    await protection.waitFor();
    assert.equal(await protection.getAttribute('aria-checked'), 'false');
    await protection.click();
    await app.waitFor(async () => (await protection.getAttribute('aria-checked')) === 'true', 'the tray switch on',
      { limitMs: 60000 });
    assert.deepEqual(await invoke(tray, 'get_status'), { state: 'running', message: null }, app.log());

    // A request through the sidecar: its audit is among the tray's latest within a second of its answer.
    const host = 'api.protection.example';
    const sent = await throughProxy(port, { host, target: '/v1/chat', body: 'hello from the protection test' });
    assert.equal(JSON.parse(sent.text).reply.type, 'audit_result', sent.text);
    const answered = Date.now();
    const trayRow = tray.locator('[data-tray-page] button[data-accent]', { hasText: host }).first();
    await trayRow.waitFor({ timeout: 1000 });
    assert.ok(Date.now() - answered < 1000);
    await shot(tray, 'protection-1-tray');
    const [stored] = app.sqlJson(`SELECT a.id AS id FROM audits a JOIN audit_trails t ON t.id = a.trail_id
      JOIN registries h ON h.id = t.host_id WHERE h.key = '${host}'`);
    assert.ok(stored, 'the audit is stored');

    // The tray row opens the dashboard window on that audit.
    await trayRow.click();
    const { page: dashboard, problems: dashboardProblems } = await app.openAppPage('desktop',
      { viewport: { width: 1320, height: 860 } });
    const shell = dashboard.locator('[data-dashboard-shell]');
    await shell.waitFor();
    await app.waitFor(async () => (await shell.getAttribute('data-active-page')) === 'audits' &&
      (await shell.getAttribute('data-selected-audit-id')) === stored.id, 'the audit opened from the tray');
    await dashboard.locator(`[data-audit-id="${stored.id}"][aria-pressed="true"]`).waitFor();
    await shot(dashboard, 'protection-2-audit-from-tray');
    // The dashboard's header follows at its next status poll.
    const headerSwitch = dashboard.getByRole('switch', { name: 'Protection' });
    await app.waitFor(async () => (await headerSwitch.getAttribute('aria-checked')) === 'true', 'the dashboard switch on');

    // The dashboard page's recent audits hold it; it opens on the Audits page.
    await dashboard.getByRole('navigation', { name: 'Pages' }).getByRole('button', { name: 'Dashboard', exact: true }).click();
    await app.waitFor(async () => (await shell.getAttribute('data-active-page')) === 'dashboard', 'the dashboard page');
    const recent = dashboard.locator('[data-panel="recent-audits"] button', { hasText: host }).first();
    await recent.waitFor({ timeout: 10000 });
    await shot(dashboard, 'protection-3-dashboard');
    await recent.click();
    await app.waitFor(async () => (await shell.getAttribute('data-active-page')) === 'audits' &&
      (await shell.getAttribute('data-selected-audit-id')) === stored.id, 'the audit opened from the dashboard');

    // The switch stops the proxy.
    await protection.click();
    await app.waitFor(async () => (await protection.getAttribute('aria-checked')) === 'false', 'the tray switch off',
      { limitMs: 60000 });
    assert.deepEqual(await invoke(tray, 'get_status'), { state: 'stopped', message: null });
    assert.deepEqual([...trayProblems, ...dashboardProblems], []);
    passed = true;
  } finally {
    const exited = passed ? await app.stop() : (app.kill(), await app.exited);
    // The helper the wizard installed runs as the simulated Mac's daemon.
    unloadSimulatedHelperJob(mac);
    if (passed) {
      assert.deepEqual(exited, { code: 0, signal: null });
      fs.rmSync(mac.root, { recursive: true, force: true, maxRetries: 5, retryDelay: 200 });
    } else {
      console.error(`the simulated Mac of this run is kept in ${mac.root}\n${app.log().slice(-4000)}`);
    }
  }
});
