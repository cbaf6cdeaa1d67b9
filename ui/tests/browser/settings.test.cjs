// End to end: the settings page of the real application's dashboard window
// on a fresh simulated Mac, past onboarding and its delivery. Each setting
// is changed by clicking it, and the next settings view shows the change;
// while the proxy runs the modes and the protection switches are locked
// (telemetry is not); the development tools open the pop-up previews, the
// installer window and the onboarding wizard, and reinstall the delivery
// after asking.
// Screenshots go to TAVISCOR_SCREENSHOTS when that names a folder.
//
//   node settings.test.cjs DESKTOP SIM_MACOS DEV_RELEASE_DIR EXTENSION_HOST_INSTALL
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const { Desktop, simulatedMac, unloadSimulatedHelperJob, invoke, popupWindows, freePort } =
  require('../../../desktop/testing/e2e/harness.js');

const [desktopBinary, simMacos, devRelease, extensionHostInstall] = process.argv.slice(2);

const shots = process.env.TAVISCOR_SCREENSHOTS;
async function shot(page, name, options = {}) {
  if (shots) await page.screenshot({ path: path.join(shots, `settings-${name}.png`), ...options });
}

// The stored value of `key` as the settings view gives it (undefined: no row).
async function stored(tray, key) {
  const view = await invoke(tray, 'get_settings_page_view');
  const row = view.settings.find((r) => r.key === key);
  return row === undefined ? undefined : JSON.parse(row.value);
}

async function until(app, check, what) {
  return app.waitFor(check, what, { limitMs: 15000 });
}

test('the settings page changes each setting, locks while the proxy runs, and runs the development tools', async () => {
  const mac = simulatedMac({ simMacos, devRelease, extensionHostInstall, prefix: 'taviscor-settings-' });
  const app = new Desktop({ binary: desktopBinary, pages: '', simRoot: mac.root, path: mac.path,
    env: { ...mac.env, TAVISCOR_PROXY_PORT: String(await freePort()) } });
  let passed = false;
  let page = null;
  try {
    await app.ready();
    const { page: tray } = await app.openAppPage('main');
    await invoke(tray, 'complete_desktop_onboarding');
    await app.waitFor(async () => (await invoke(tray, 'get_bootstrap_status')).stage === 'ready', 'the delivery bootstrap',
      { limitMs: 120000 });

    await invoke(tray, 'open_desktop_window', { page: 'settings', selectedAuditId: null, selectedLiveId: null,
      selectedPreviewType: null, selectedPreviewId: null });
    const opened = await app.openAppPage('desktop', { viewport: { width: 1320, height: 860 } });
    page = opened.page;
    await page.locator('[data-settings-page] [data-panel="overview"]').waitFor();
    const overview = page.locator('[data-panel="overview"]');
    await overview.getByText('Ready To Edit').waitFor();
    await page.locator('[data-panel="dev-delivery"]').waitFor();
    await shot(page, '1-defaults', { fullPage: true });

    const option = (name) => page.getByRole('button', { name: new RegExp(`^${name}`) });
    const toggle = (name) => page.getByRole('switch', { name, exact: true });
    const pressed = async (name) => (await option(name).getAttribute('aria-pressed')) === 'true';
    const checked = async (name) => (await toggle(name).getAttribute('aria-checked')) === 'true';

    // Each change: one click, then the next view holds it and the page shows it.
    const changes = [
      { click: () => option('Monitoring').click(), key: 'detection_mode', value: 'monitor', shown: () => pressed('Monitoring') },
      { click: () => option('Regular').click(), key: 'proxy_mode', value: 'regular', shown: () => pressed('Regular') },
      { click: () => toggle('Operational Telemetry').click(), key: 'telemetry_enabled', value: false,
        shown: async () => !(await checked('Operational Telemetry')) },
      { click: () => toggle('PI Detection').click(), key: 'pi_detection_active', value: false,
        shown: async () => !(await checked('PI Detection')) },
      { click: () => toggle('PII Detection').click(), key: 'pii_detection_active', value: false,
        shown: async () => !(await checked('PII Detection')) },
      { click: () => toggle('Agent Mode').click(), key: 'agent_mode_enabled', value: true, shown: () => checked('Agent Mode') },
    ];
    for (const { click, key, value, shown } of changes) {
      await click();
      await until(app, async () => (await stored(tray, key)) === value, `${key} stored as ${value}`);
      await until(app, shown, `${key} shown as ${value}`);
    }
    await page.locator('[data-panel="privacy"]').getByText('Opted Out').waitFor();
    await shot(page, '2-changed', { fullPage: true });

    // Protection on: the modes and the protection switches lock, telemetry does not.
    assert.deepEqual(await invoke(tray, 'start_proxy'), null);
    await overview.getByText('Locked While Active').waitFor();
    for (const name of ['Protection', 'Monitoring', 'Extension', 'Regular']) assert.equal(await option(name).isDisabled(), true, name);
    for (const name of ['PI Detection', 'PII Detection', 'Agent Mode']) assert.equal(await toggle(name).isDisabled(), true, name);
    await option('Extension').click({ force: true });
    await toggle('Agent Mode').click({ force: true });
    await toggle('Operational Telemetry').click();
    await until(app, async () => (await stored(tray, 'telemetry_enabled')) === true, 'telemetry stored while locked');
    await until(app, () => checked('Operational Telemetry'), 'telemetry shown while locked');
    assert.equal(await stored(tray, 'proxy_mode'), 'regular');
    assert.equal(await stored(tray, 'agent_mode_enabled'), true);
    assert.equal(await page.getByRole('button', { name: 'Open Wizard' }).isDisabled(), true);
    await page.getByText('Stop active protection before reopening the onboarding wizard', { exact: false }).waitFor();
    await shot(page, '3-locked', { fullPage: true });
    assert.deepEqual(await invoke(tray, 'stop_proxy'), null);
    await overview.getByText('Ready To Edit').waitFor();
    await option('Protection').click();
    await until(app, async () => (await stored(tray, 'detection_mode')) === 'protect', 'detection_mode stored as protect');
    await until(app, () => pressed('Protection'), 'detection_mode shown as protect');

    // The pop-up previews: each opens a decision pop-up with its sample,
    // answered there; the application then closes it.
    const previews = [
      { button: 'Test PI', heading: 'Prompt Alert Warning', titles: ['Direct prompt injection attempt detected'],
        answer: 'Continue anyway' },
      { button: 'Test PII', heading: 'Data Breach Detected', titles: ['Sensitive data: PER, MISC'], mark: 'Max Mustermann',
        answer: 'Block Request' },
    ];
    for (const [n, preview] of previews.entries()) {
      await page.getByRole('button', { name: preview.button, exact: true }).click();
      const record = await until(app, async () => (await popupWindows(app)).find((w) => w.label.startsWith('block-alert-preview-')),
        'the preview pop-up');
      const { page: popup, problems: popupProblems } = await app.openAppPage(record.label,
        { viewport: { width: record.width, height: record.height } });
      await popup.locator('[data-popup-view="decision"]').waitFor();
      assert.equal(await popup.getByRole('heading', { level: 1 }).textContent(), preview.heading);
      assert.deepEqual(await popup.locator('[data-reason] p').allTextContents(), preview.titles);
      if (preview.mark) assert.equal(await popup.locator('[data-reason-detail] mark').textContent(), preview.mark);
      await shot(popup, `4-preview-${n + 1}`);
      await popup.getByRole('button', { name: preview.answer, exact: true }).click();
      await until(app, async () => !(await popupWindows(app)).some((w) => w.label === record.label), 'the preview to close');
      assert.deepEqual(popupProblems, []);
      await popup.context().close();
    }

    // The installer window, which the application closes again after 10 s.
    await page.getByRole('button', { name: 'Open Installer', exact: true }).click();
    await until(app, async () => (await app.windows()).some((w) => w.label === 'delivery-installer' && w.visible),
      'the installer window');
    const { page: installer } = await app.openAppPage('delivery-installer', { viewport: { width: 980, height: 680 } });
    await installer.getByText('Preparing local runtime').waitFor();
    await installer.context().close();

    // The wizard in preview form, in place of the frame, until it is closed.
    await page.getByRole('button', { name: 'Open Wizard', exact: true }).click();
    await page.getByText('Step 1 of 5').waitFor();
    await page.getByRole('button', { name: 'Close Preview', exact: true }).click();
    await page.locator('[data-settings-page]').waitFor();

    // The reset asks first; "Cancel" leaves everything as it was.
    await page.getByRole('button', { name: 'Reset Delivery', exact: true }).click();
    const dialog = page.getByRole('dialog');
    await dialog.getByText('Reset DEV Delivery?').waitFor();
    await dialog.getByText('Use this only for DEV reinstall tests.').waitFor();
    await shot(page, '5-reset-dialog');
    await dialog.getByRole('button', { name: 'Cancel', exact: true }).click();
    await dialog.waitFor({ state: 'detached' });
    assert.ok(!app.log().includes('[Delivery Reset]'));

    // Confirmed: the delivery is removed and installed again with the
    // installer window shown, then the page loads afresh.
    const installerShown = async () => (await app.windows()).some((w) => w.label === 'delivery-installer');
    await app.waitFor(async () => !(await installerShown()), 'the installer to close', { limitMs: 30000 });
    await page.evaluate(() => { window.beforeReset = true; });
    await page.getByRole('button', { name: 'Reset Delivery', exact: true }).click();
    await dialog.getByRole('button', { name: 'Confirm Reset', exact: true }).click();
    await dialog.getByRole('button', { name: 'Resetting...', exact: true }).waitFor();
    await app.waitFor(installerShown, "the reinstallation's installer window", { limitMs: 120000 });
    await app.waitFor(() => page.evaluate(() => window.beforeReset === undefined &&
      document.querySelector('[data-settings-page] [data-panel="overview"]') !== null).catch(() => false),
    'the page to load again', { limitMs: 180000 });
    assert.ok(app.log().includes('[Delivery Reset] Starting fresh delivery install...'), app.log().slice(-3000));
    assert.equal(await installerShown(), false);
    assert.equal((await invoke(tray, 'get_bootstrap_status')).stage, 'ready');
    assert.deepEqual(opened.problems, []);
    passed = true;
  } finally {
    // The helper the delivery installed runs under the simulated launchd, past the application.
    unloadSimulatedHelperJob(mac);
    if (passed) {
      assert.deepEqual(await app.stop(), { code: 0, signal: null }, app.stderr.slice(-4000));
      fs.rmSync(mac.root, { recursive: true, force: true });
    } else {
      if (page) await shot(page, 'failure').catch(() => {});
      app.kill();
      console.error(`the simulated Mac of this run is kept in ${mac.root}\n${app.log().slice(-3000)}`);
    }
  }
});
