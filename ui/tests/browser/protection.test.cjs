// End to end: protection switched on from the tray page of the real
// application on a simulated Mac (the helper serving as root, the stand-in
// sidecar among the delivered resources), one AI request sent through the
// sidecar's proxy port, and its audit among the tray's latest audits within
// a second and on the dashboard, where it opens on the Audits page; the
// switch then stops the proxy. Screenshots go to TAVISCOR_SCREENSHOTS when
// that names a folder.
//
// The dashboard window is opened during the local setup: past it, until the
// delivery bootstrap has published the components' paths, open_desktop_window
// shows the installer instead.
//
//   node protection.test.cjs DESKTOP HELPER SIM_MACOS DEV_RELEASE_DIR EXTENSION_HOST_INSTALL
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');

const { Desktop, simulatedMac, startSimulatedHelper, unloadSimulatedHelperJob, invoke, freePort } = require('../../../desktop/testing/e2e/harness.js');

const [desktopBinary, helperBinary, simMacos, devRelease, extensionHostInstall] = process.argv.slice(2);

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

test('the tray switch starts the proxy; an audit through the sidecar shows on the tray and the dashboard', async () => {
  const mac = simulatedMac({ simMacos, devRelease, extensionHostInstall, prefix: 'taviscor-protection-' });
  const port = await freePort();
  const helper = await startSimulatedHelper(mac, helperBinary, { proxyPort: port });
  const app = new Desktop({ binary: desktopBinary, pages: '', simRoot: mac.root, path: mac.path,
    env: { ...mac.env, TAVISCOR_PROXY_PORT: String(port) } });
  let passed = false;
  try {
    await app.ready();
    const { page: tray, problems: trayProblems } = await app.openAppPage('main', { viewport: { width: 600, height: 800 } });
    // Regular mode, monitor mode (no engine to load).
    await invoke(tray, 'save_setting', { key: 'proxy_mode', value: 'regular' });
    await invoke(tray, 'save_setting', { key: 'detection_mode', value: 'monitor' });
    await invoke(tray, 'open_desktop_window', { page: null, selectedAuditId: null, selectedLiveId: null,
      selectedPreviewType: null, selectedPreviewId: null });
    const { page: dashboard, problems: dashboardProblems } = await app.openAppPage('desktop',
      { viewport: { width: 1320, height: 860 } });
    await invoke(tray, 'complete_desktop_onboarding');
    const shell = dashboard.locator('[data-dashboard-shell]');
    await shell.waitFor();

    const protection = tray.locator('[data-tray-page] header').getByRole('switch', { name: 'Protection' });
    await protection.waitFor();
    assert.equal(await protection.getAttribute('aria-checked'), 'false');
    await protection.click();
    await app.waitFor(async () => (await protection.getAttribute('aria-checked')) === 'true', 'the tray switch on',
      { limitMs: 60000 });
    assert.deepEqual(await invoke(tray, 'get_status'), { state: 'running', message: null }, app.log());
    // The dashboard's header follows at its next status poll.
    const headerSwitch = dashboard.getByRole('switch', { name: 'Protection' });
    await app.waitFor(async () => (await headerSwitch.getAttribute('aria-checked')) === 'true', 'the dashboard switch on');

    // A request through the sidecar: its audit is among the tray's latest within a second of its answer.
    const host = 'api.protection.example';
    const sent = await throughProxy(port, { host, target: '/v1/chat', body: 'hello from the protection test' });
    assert.equal(JSON.parse(sent.text).reply.type, 'audit_result', sent.text);
    const answered = Date.now();
    const trayRow = tray.locator('[data-tray-page] button', { hasText: host }).first();
    await trayRow.waitFor({ timeout: 1000 });
    assert.ok(Date.now() - answered < 1000);
    await shot(tray, 'protection-1-tray');

    // The dashboard's recent audits hold it at the next refresh; it opens on the Audits page.
    const recent = dashboard.locator('[data-panel="recent-audits"] button', { hasText: host }).first();
    await recent.waitFor({ timeout: 10000 });
    await shot(dashboard, 'protection-2-dashboard');
    const [stored] = app.sqlJson(`SELECT a.id AS id FROM audits a JOIN audit_trails t ON t.id = a.trail_id
      JOIN registries h ON h.id = t.host_id WHERE h.key = '${host}'`);
    assert.ok(stored, 'the audit is stored');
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
    helper.kill('SIGKILL');
    await helper.exited;
    // And the one the delivery bootstrap may have installed as the simulated Mac's daemon.
    unloadSimulatedHelperJob(mac);
    if (passed) {
      assert.deepEqual(exited, { code: 0, signal: null });
      fs.rmSync(mac.root, { recursive: true, force: true });
    } else {
      console.error(`the simulated Mac of this run is kept in ${mac.root}\n${app.log().slice(-4000)}`);
    }
  }
});
