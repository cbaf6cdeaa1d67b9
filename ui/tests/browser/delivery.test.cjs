// End to end: the first delivery on a fresh simulated Mac. Onboarding
// completed, the start-up delivery bootstrap installs the development
// release: the installer window opens and shows the installation in
// Chromium, the bootstrap completes, the installer window goes, the tray
// window is shown, and the dashboard opens (not the installer). Screenshots
// go to TAVISCOR_SCREENSHOTS when that names a folder.
//
//   node delivery.test.cjs DESKTOP SIM_MACOS DEV_RELEASE_DIR EXTENSION_HOST_INSTALL
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { Desktop, invoke } = require('../../../desktop/testing/e2e/harness.js');

const [desktopBinary, simMacos, devRelease, extensionHostInstall] = process.argv.slice(2);

const shots = process.env.TAVISCOR_SCREENSHOTS;
async function shot(page, name) {
  if (shots) await page.screenshot({ path: path.join(shots, `${name}.png`) });
}

test('a fresh Mac: the installer window shows the installation, then the tray and the dashboard', async () => {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'taviscor-delivery-'));
  execFileSync(simMacos, ['layout', root]);
  execFileSync(extensionHostInstall, [root, '--standalone']);
  // The application's own copy of the development release, and what its
  // bundle carries in its resources.
  const release = path.join(root, 'dev-release');
  fs.cpSync(devRelease, release, { recursive: true });
  fs.cpSync(path.join(release, 'resources'), path.join(root, 'resources', 'resources'), { recursive: true });
  // The administrator prompt of the helper's installation takes its time,
  // as a person does: the installer window is up meanwhile.
  fs.writeFileSync(path.join(root, '.sim_macos', 'faults.json'),
    JSON.stringify([{ tool: 'osascript', times: 1, delay_ms: 4000 }]));

  const simPath = ['usr/bin', 'bin', 'usr/sbin', 'sbin'].map((d) => path.join(root, d)).join(':') + ':' + process.env.PATH;
  const app = new Desktop({ binary: desktopBinary, pages: '', simRoot: root, path: simPath,
    env: { TAVISCOR_DEV_RELEASE_DIR: release } });
  let passed = false;
  try {
    await app.ready({ lines: ['[Startup] waiting for onboarding before delivery bootstrap'] });
    const { page: tray } = await app.openWindow('main');
    await tray.waitForFunction(() => Boolean(window.taviscorHost));
    assert.equal((await invoke(tray, 'complete_desktop_onboarding', {})).stage, 'delivery');

    // The installer window, in Chromium, while the installation runs.
    const { page: installer, problems } = await app.openWindow('delivery-installer', { viewport: { width: 980, height: 680 } });
    await installer.getByText('Installation in progress').waitFor();
    await shot(installer, 'installer-progress');
    const state = await invoke(tray, 'get_delivery_state', {});
    assert.equal(state.state, 'progress');
    assert.deepEqual(Object.keys(state), ['state', 'title', 'subtitle', 'copy', 'detail', 'canStart', 'canDismiss']);

    // The bootstrap completes: the installer window goes, the tray window is
    // shown, and the bootstrap stage moves on.
    await app.waitFor(() => app.log().includes('[Startup] delivery bootstrap finished successfully'), 'the bootstrap');
    await app.waitFor(async () => !(await app.windows()).some((w) => w.label === 'delivery-installer'),
      'the installer window to close');
    const main = (await app.windows()).find((w) => w.label === 'main');
    assert.ok(main && main.visible, 'the tray window is shown');
    assert.equal((await invoke(tray, 'get_bootstrap_status', {})).stage, 'ready');
    assert.equal(await invoke(tray, 'get_delivery_state', {}), null);
    assert.ok(fs.existsSync(path.join(root, 'Library/PrivilegedHelperTools/com.taviscor.helper')), 'the helper is installed');

    // The dashboard opens, not the installer.
    assert.equal(await invoke(tray, 'open_desktop_window', { page: 'dashboard' }), null);
    const labels = (await app.windows()).map((w) => w.label);
    assert.ok(labels.includes('desktop'), labels.join(', '));
    assert.ok(!labels.includes('delivery-installer'), labels.join(', '));
    assert.deepEqual(problems.filter((p) => !p.startsWith('request failed')), []);
    passed = true;
  } finally {
    // The helper the installation started is unloaded with the simulated Mac.
    try {
      execFileSync(path.join(root, 'bin/launchctl'), ['unload', '/Library/LaunchDaemons/com.taviscor.helper.plist'],
        { env: { ...process.env, TAVISCOR_SIM_ROOT: root, TAVISCOR_SIM_UID: '0' }, stdio: 'ignore' });
    } catch { /* not loaded */ }
    if (passed) {
      assert.deepEqual(await app.stop(), { code: 0, signal: null });
      fs.rmSync(root, { recursive: true, force: true });
    } else {
      app.kill();
      console.error(`the simulated Mac of this run is kept in ${root}\n${app.log().slice(-4000)}`);
    }
  }
});
