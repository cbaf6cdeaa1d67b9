// End to end: the installer page of the real application on a simulated
// Mac, against the development content-delivery server. A fresh machine's
// start-up delivery installs the release (the installer window shows while
// it does); the server then offers a newer release, which the next start
// asks for in the installer page: once put off with "Later", then installed
// with "Start Installation", the page following the installation until the
// application closes the window. Screenshots go to TAVISCOR_SCREENSHOTS when
// that names a folder.
//
//   node installer.test.cjs DESKTOP SIM_MACOS DEV_RELEASE_DIR EXTENSION_HOST_INSTALL DELIVERY_SERVER SIGNING_KEY
'use strict';

const { test, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const {
  Desktop, invoke, simulatedMac, startDeliveryServer, unloadSimulatedHelperJob, waitFor,
} = require('../../../desktop/testing/e2e/harness.js');

const [desktopBinary, simMacos, devRelease, extensionHostInstall, deliveryServer, signingKey] = process.argv.slice(2);

const shots = process.env.TAVISCOR_SCREENSHOTS;
async function shot(page, name) {
  if (shots) await page.screenshot({ path: path.join(shots, `installer-${name}.png`) });
}

// The window `label`'s page once mounted with its socket up.
async function openMounted(app, label, contextOptions = {}) {
  const opened = await app.openWindow(label, contextOptions);
  await opened.page.waitForFunction(() => document.querySelector('#root > [data-page]') !== null &&
    window.taviscorHost && window.taviscorHost.connected().then(() => true));
  return opened;
}

const children = [];
after(() => { for (const child of children) if (child.exitCode === null) child.kill('SIGKILL'); });

// The release the development template describes, as a newer one: another
// release id and a new version of a model (a version change only, so an
// optional update; a configuration's new version counts as a repair).
function writeUpdate(release) {
  const template = JSON.parse(fs.readFileSync(path.join(release, 'dev.cdn.manifest.json'), 'utf8'));
  const manifest = template.manifest;
  manifest.release_id = `${manifest.release_id}-update`;
  const model = manifest.components.find((c) => c.id === 'model-pack.pii-ner');
  model.version = `${model.version}-update`;
  const file = path.join(release, 'dev.cdn.update.manifest.json');
  fs.writeFileSync(file, JSON.stringify(template, null, 2));
  return { release: manifest.release_id, model: model.version };
}

// The release the delivery engine installed last, and the version of the
// model the update changes, from the engine's release state.
function installed(root) {
  const state = JSON.parse(fs.readFileSync(path.join(root, 'data', 'com.taviscor.desktop', 'delivery', 'state',
    'release_state.json'), 'utf8'));
  return { release: state.release_id, model: state.installed_components['model-pack.pii-ner'].version };
}

// Watches the installer page's state and status card from now on.
function recordStates(page) {
  return page.evaluate(() => {
    window.seenStates = [];
    const note = () => {
      const root = document.querySelector('[data-installer-state]');
      if (!root) return;
      const card = root.querySelector('[data-status-card]');
      const entry = [root.dataset.installerState, ...[...card.querySelectorAll('p')].map((p) => p.textContent)].join(' | ');
      if (window.seenStates[window.seenStates.length - 1] !== entry) window.seenStates.push(entry);
    };
    note();
    new MutationObserver(note).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
  });
}

const installerWindow = async (app) => (await app.windows()).find((w) => w.label === 'delivery-installer');

// One start of the application on the machine; resolves once started.
async function start(mac, server) {
  const app = new Desktop({ binary: desktopBinary, pages: '', simRoot: mac.root, path: mac.path,
    env: { ...mac.env, ...server.env } });
  await app.ready();
  return app;
}

// The installer window's page once the application asks whether to install.
async function openPrompt(app, release) {
  await app.waitFor(async () => (await installerWindow(app))?.visible, 'the installer window', { limitMs: 120000 });
  const opened = await openMounted(app, 'delivery-installer', { viewport: { width: 980, height: 680 } });
  const { page } = opened;
  await page.locator('[data-installer-state="ready"]').waitFor();
  assert.equal(await page.locator('[data-status-card] p').first().textContent(), 'Update available');
  await page.getByText('Install now or dismiss for this app session.').waitFor();
  await page.getByText(`optional delivery manifest update for release ${release}.`, { exact: false }).waitFor();
  assert.deepEqual(await page.locator('footer button').allTextContents(), ['Later', 'Start Installation']);
  return opened;
}

test('a real bootstrap, then an optional update put off and installed from the installer page', async () => {
  // A fresh simulated Mac with its own copy of the development release, which
  // the server serves (the build's copy stays untouched).
  const mac = simulatedMac({ simMacos, devRelease, extensionHostInstall, prefix: 'taviscor-installer-' });
  const server = await startDeliveryServer(deliveryServer, signingKey, mac, children);
  let app = null;
  let passed = false;
  try {
    // A fresh machine: onboarding hands over to the start-up delivery, which
    // installs the whole release with the installer window shown.
    app = await start(mac, server);
    const { page: tray } = await openMounted(app, 'main');
    await invoke(tray, 'complete_desktop_onboarding');
    await app.waitFor(async () => (await installerWindow(app))?.visible, 'the installer window', { limitMs: 60000 });
    await app.waitFor(async () => (await invoke(tray, 'get_bootstrap_status')).stage === 'ready', 'the delivery bootstrap',
      { limitMs: 120000 });
    assert.equal(await installerWindow(app), undefined);
    const first = installed(mac.root);
    assert.deepEqual(await app.stop(), { code: 0, signal: null });

    // The server offers a newer release: the next start asks first. "Later"
    // keeps the installed release and closes the window.
    const update = writeUpdate(mac.release);
    assert.notEqual(first.release, update.release);
    await server.publish(path.join(mac.release, 'dev.cdn.update.manifest.json'));
    app = await start(mac, server);
    let prompt = await openPrompt(app, update.release);
    await shot(prompt.page, '1-update-available');
    await prompt.page.getByRole('button', { name: 'Later', exact: true }).click();
    await app.waitFor(async () => (await installerWindow(app)) === undefined, 'the window to close');
    const { page: tray2 } = await openMounted(app, 'main');
    await app.waitFor(async () => (await invoke(tray2, 'get_bootstrap_status')).stage === 'ready', 'the current release');
    assert.deepEqual(installed(mac.root), first);
    // The command closes the window that called it, and the page host fails
    // the call's answer with it (a webview's page would be gone with its window).
    assert.deepEqual(prompt.problems.filter((p) => !p.startsWith('console: dismiss_delivery_update failed: window closed')),
      []);
    assert.deepEqual(await app.stop(), { code: 0, signal: null });

    // The next start asks again; "Start Installation" installs it, the page
    // following until the application closes the window.
    app = await start(mac, server);
    prompt = await openPrompt(app, update.release);
    await recordStates(prompt.page);
    await prompt.page.getByRole('button', { name: 'Start Installation', exact: true }).click();
    const started = await prompt.page.evaluate(() => window.seenStates[window.seenStates.length - 1]);
    assert.equal(started, 'progress | Installation in progress | Please keep this window open.');
    await shot(prompt.page, '2-installing');
    await app.waitFor(async () => (await installerWindow(app)) === undefined, 'the installation to end', { limitMs: 120000 });
    const { page: tray3 } = await openMounted(app, 'main');
    await app.waitFor(async () => (await invoke(tray3, 'get_bootstrap_status')).stage === 'ready', 'the new release');
    assert.deepEqual(installed(mac.root), { release: update.release, model: update.model });
    const seen = await prompt.page.evaluate(() => window.seenStates);
    assert.equal(seen[0], 'ready | Update available | Install now or dismiss for this app session.', seen.join('\n'));
    assert.ok(seen.slice(1).every((entry) => entry.startsWith('progress | Installation in progress | ')), seen.join('\n'));
    // Nothing failed on the way, and the page never offered a button again.
    assert.equal(await prompt.page.locator('footer button').count(), 0);
    assert.deepEqual(prompt.problems, []);
    passed = true;
  } finally {
    // The helper the delivery installed runs under the simulated launchd, past the application.
    unloadSimulatedHelperJob(mac);
    if (app && app.exitStatus === null) {
      if (passed) assert.deepEqual(await app.stop(), { code: 0, signal: null });
      else app.kill();
    }
    if (passed) fs.rmSync(mac.root, { recursive: true, force: true });
    else console.error(`the simulated Mac of this run is kept in ${mac.root}\n${app ? app.log().slice(-4000) : ''}`);
  }
});
