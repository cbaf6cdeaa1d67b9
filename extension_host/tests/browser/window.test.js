// The extension host app's window in Chromium: the real app (no command)
// on a simulated Mac, its window served as a page. Start turns the dot
// yellow while the provider connects, then green; Stop turns it red.
//
//   node window.test.js SIM_MACOS EXTENSION_HOST_BUNDLE
//
// Screenshots go to TAVISCOR_SCREENSHOT_DIR when it is set.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { launchBrowser, waitFor } = require('../../../platform/tests/browser/browser.js');

const [simMacos, bundle] = process.argv.slice(2);

test('Start goes from yellow to green, Stop back to red', async () => {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'taviscor-window-'));
  execFileSync(simMacos, ['layout', root]);
  fs.cpSync(bundle, path.join(root, 'Applications/Taviscor.app'), { recursive: true });
  const asRoot = { ...process.env, TAVISCOR_SIM_UID: '0' };
  // The provider connects only when the test lets it (the connect delay
  // then ends), so the yellow dot is seen for sure.
  const connectDelay = (ms) => execFileSync(path.join(root, 'usr/libexec/nehelper'), ['connect-delay', String(ms)], { env: asRoot });
  connectDelay(600000);
  const configuration = () => {
    const listed = JSON.parse(execFileSync(path.join(root, 'usr/libexec/nehelper'), ['list'], { env: asRoot, encoding: 'utf8' }));
    return ((listed.transparent_proxies || {})['com.taviscor.desktop.host'] || [])[0];
  };

  const app = spawn(path.join(root, 'Applications/Taviscor.app/Contents/MacOS/Taviscor'), [], {
    env: { ...process.env, TAVISCOR_SIM_ROOT: root, TAVISCOR_SIM_UID: '501', TAVISCOR_SIM_SESSION: '501',
      TAVISCOR_EXTENSION_MONITORING_SOCKET_PATH: '/Users/alex/monitoring_ingest.sock' },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  app.stdout.on('data', (d) => { output += d; });
  app.stderr.on('data', (d) => { output += d; });
  const exited = new Promise((resolve) => app.on('exit', (code, signal) => resolve({ code, signal })));
  let ended = null;
  exited.then((how) => { ended = how; });
  const browser = await launchBrowser();
  const shots = process.env.TAVISCOR_SCREENSHOT_DIR;
  try {
    const addresses = path.join(root, 'local-data/com.taviscor.desktop.host/page-host-addresses.json');
    // The file is written once the page host listens and again as windows
    // open: wait for the main window's entry, not for the file.
    const mainAddress = () => {
      try {
        return JSON.parse(fs.readFileSync(addresses, 'utf8')).windows?.main;
      } catch {
        return undefined;
      }
    };
    await waitFor(() => mainAddress() !== undefined, 'the window\'s address', { failIf: () => ended && `the app ended: ${output}` });
    const page = await browser.newPage();
    await page.goto(mainAddress());
    const dot = () => page.$eval('#status-indicator', (img) => img.dataset.image || '');
    const shown = (id) => page.$eval(id, (el) => !el.hidden);
    const shoot = async (name) => { if (shots) await page.screenshot({ path: path.join(shots, `extension-host-${name}.png`) }); };

    // Nothing saved yet: stopped.
    await waitFor(async () => (await dot()) === 'dot_red', 'the red dot');
    assert.deepEqual([await shown('#start-button'), await shown('#stop-button'), await shown('#status-spinner')], [true, false, false]);
    await shoot('stopped');

    await page.click('#start-button');
    await waitFor(async () => (await dot()) === 'dot_yellow', 'the yellow dot');
    assert.deepEqual([await shown('#start-button'), await shown('#stop-button'), await shown('#status-spinner')], [false, false, true]);
    assert.equal(await page.$eval('#status-spinner', (el) => el.classList.contains('animating')), true);
    await shoot('connecting');
    connectDelay(0);
    // Green once the provider has connected, with the configuration the app wrote.
    await waitFor(async () => (await dot()) === 'dot_green', 'the green dot');
    assert.deepEqual([await shown('#start-button'), await shown('#stop-button'), await shown('#status-spinner')], [false, true, false]);
    await shoot('running');
    const saved = configuration();
    assert.deepEqual([saved.enabled, saved.status, saved.localized_description], [true, 3, 'Taviscor']);
    assert.deepEqual(saved.protocol.provider_configuration, { monitoringSocketPath: '/Users/alex/monitoring_ingest.sock' });

    await page.click('#stop-button');
    await waitFor(async () => (await dot()) === 'dot_red', 'the red dot after Stop');
    assert.deepEqual([await shown('#start-button'), await shown('#stop-button')], [true, false]);
    await shoot('stopped-again');
    assert.deepEqual([configuration().enabled, configuration().status], [false, 1]);
    // The window printed nothing; its messages went to the system log.
    assert.equal(output.includes('Proxy'), false, output);
  } finally {
    await browser.close();
    app.kill('SIGTERM');
    await exited;
    fs.rmSync(root, { recursive: true, force: true });
  }
});
