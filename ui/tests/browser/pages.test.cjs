// Each entry document as the running application serves it from its page
// table, in Debian's Chromium: the document title, the page mounted into
// #root, and a console without errors.
//
//   node pages.test.cjs TAVISCOR_DESKTOP_BINARY
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { Desktop, waitFor, freePort } = require('../../../desktop/testing/e2e/harness.js');

const [binary] = process.argv.slice(2);

// The sign-in service's origin (nothing listens there): the tray and dashboard
// documents' policy admits it, the others' does not.
const SIGN_IN = 'http://127.0.0.1:9';

let app;
let tray;  // the tray window's page, from which the other windows are opened

// Opens window `label`'s page in a browser context of its own and records
// every console error, uncaught exception and failed request.
const openWindow = (label, desktop = app) => desktop.openWindow(label);

// The page mounted and says so; the console stayed clean. The stylesheet
// applies: the theme's surface colour is on the body, or, on a page whose
// window is transparent around it, on `surface`.
async function checkPage({ page, problems }, { title, pageName, surface = 'body' }) {
  await page.waitForSelector(`#root > [data-page="${pageName}"]`);
  assert.equal(await page.title(), title);
  assert.equal(await page.getAttribute('html', 'lang'), 'en');
  const colour = (selector) => page.evaluate((s) => getComputedStyle(document.querySelector(s)).backgroundColor, selector);
  if (surface === 'body') {
    assert.equal(await colour('body'), 'rgb(10, 10, 15)');
  } else {
    assert.equal(await colour('body'), 'rgba(0, 0, 0, 0)');
    await page.waitForSelector(surface);
    assert.equal(await colour(surface), 'rgb(35, 35, 46)');
  }
  // The page's socket is up (its window shows itself once mounted).
  await page.waitForFunction(() => window.taviscorHost && window.taviscorHost.connected().then(() => true));
  assert.deepEqual(problems, []);
}

before(async () => {
  // No TAVISCOR_UI_DIST: the pages come from the page table built in.
  app = new Desktop({ binary, pages: '', prefix: 'taviscor-ui-pages-', env: { TAVISCOR_SIGNIN_ORIGIN: SIGN_IN } });
  await app.ready();
  tray = await openWindow('main');
});

after(async () => {
  if (app) assert.deepEqual(await app.stop(), { code: 0, signal: null });
});

test('the tray page', async () => {
  await checkPage(tray, { title: 'Taviscor Tray', pageName: 'tray' });
  // A fresh home stands at the local setup: the gate shows the wizard.
  await tray.page.getByText('Step 1 of 5').waitFor();
});

test('the built-in documents keep the strict policy, with the sign-in service for tray and dashboard', async () => {
  const policies = {};
  for (const document of ['/', '/index.html', '/desktop.html', '/popup.html', '/installer.html']) {
    const res = await fetch(app.origin + document, { headers: { Cookie: await app.cookie() } });
    assert.equal(res.status, 200, document);
    assert.match(res.headers.get('content-type'), /^text\/html/);
    policies[document] = res.headers.get('content-security-policy');
    assert.match(policies[document], /script-src 'self';/, document);
  }
  for (const document of ['/', '/index.html', '/desktop.html']) assert.ok(policies[document].includes(SIGN_IN), document);
  for (const document of ['/popup.html', '/installer.html']) assert.ok(!policies[document].includes(SIGN_IN), document);
  const missing = await fetch(app.origin + '/assets/none.js', { headers: { Cookie: await app.cookie() } });
  assert.equal(missing.status, 404);
});

test('the dashboard page', async () => {
  await tray.page.evaluate(() => window.taviscorHost.invoke('open_desktop_window',
    { page: null, selectedAuditId: null, selectedLiveId: null, selectedPreviewType: null, selectedPreviewId: null }));
  await checkPage(await openWindow('desktop'), { title: 'Taviscor Dashboard', pageName: 'dashboard' });
});

test('the installer page', async () => {
  // The development command shows the installer window for 10 seconds.
  tray.page.evaluate(() => { window.installerShown = window.taviscorHost.invoke('open_installer_window', {}); });
  await checkPage(await openWindow('delivery-installer'), { title: 'Taviscor Installer', pageName: 'installer' });
});

test('the pop-up page', async () => {
  const outcome = { verdict: 'block', content: 'hello', reasons: [], score: 0.5 };
  await tray.page.evaluate((o) => {
    window.previewAnswer = window.taviscorHost.invoke('open_preview_window', { outcome: o });
  }, outcome);
  const label = await waitFor(async () => {
    const windows = await app.windows();
    const popup = windows.find((w) => w.label.startsWith('block-alert-'));
    return popup && popup.label;
  }, 'the preview pop-up');
  const popup = await openWindow(label);
  await checkPage(popup, { title: 'Taviscor Block Alert', pageName: 'popup', surface: '[data-popup-view]' });
  // Answer the preview, so that nothing waits on it when the application stops.
  await popup.page.evaluate((id) => window.taviscorHost.emit('block-decision://' + id, 'ignore'),
    label.slice('block-alert-'.length));
  assert.equal(await tray.page.evaluate(() => window.previewAnswer), 'allow');
});

// Last: once the local setup is done the stage is "delivery", where the
// dashboard gives way to the installer.
test('the tray page past the start-up gate', async () => {
  await tray.page.evaluate(() => window.taviscorHost.invoke('complete_desktop_onboarding', {}));
  await tray.page.waitForSelector('[data-tray-page] header img');
  const logo = await tray.page.evaluate(async () => {
    const image = document.querySelector('[data-tray-page] header img');
    await image.decode();
    return { source: new URL(image.src).pathname, height: image.getBoundingClientRect().height };
  });
  assert.deepEqual(logo, { source: '/images/logo.png', height: 24 });
  assert.deepEqual(tray.problems, []);
});

test('in development mode the windows load their pages from the development server', async () => {
  const ui = path.join(__dirname, '..', '..');
  const cache = fs.mkdtempSync(path.join(os.tmpdir(), 'taviscor-vite-'));
  const port = await freePort();
  const server = spawn(process.execPath,
    [path.join(ui, 'node_modules', 'vite', 'bin', 'vite.js'), '--host', '127.0.0.1', '--port', String(port), '--strictPort'],
    { cwd: ui, env: { ...process.env, TAVISCOR_VITE_CACHE_DIR: cache }, stdio: ['ignore', 'pipe', 'pipe'] });
  let serverOutput = '';
  server.stdout.on('data', (d) => { serverOutput += d; });
  server.stderr.on('data', (d) => { serverOutput += d; });
  const devServer = `http://127.0.0.1:${port}`;
  let desktop;
  try {
    await waitFor(() => fetch(devServer + '/index.html').then((res) => res.ok, () => false), 'the development server',
      { failIf: () => server.exitCode !== null && `it exited: ${serverOutput}` });
    desktop = new Desktop({ binary, pages: '', prefix: 'taviscor-ui-dev-', env: { TAVISCOR_UI_DEV_SERVER: devServer } });
    await desktop.ready();
    const tray = await openWindow('main', desktop);
    assert.equal(new URL(tray.page.url()).origin, devServer);
    await checkPage(tray, { title: 'Taviscor Tray', pageName: 'tray' });
    // The bridge came from the application: its commands answer.
    assert.deepEqual(await tray.page.evaluate(() => window.taviscorHost.invoke('get_status', {})),
      { state: 'stopped', message: null });
  } finally {
    if (desktop) assert.deepEqual(await desktop.stop(), { code: 0, signal: null });
    server.kill();
    fs.rmSync(cache, { recursive: true, force: true });
  }
});
