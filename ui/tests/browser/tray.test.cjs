// End to end: the tray window of the application built to require
// enrollment, on a fresh simulated Mac, against the stand-in sign-in and
// registration services. A person signs in, picks an organisation, walks the
// onboarding wizard (one administrator prompt refused, then allowed) and
// arrives at the tray page. Screenshots of each state go to
// TAVISCOR_SCREENSHOTS when that names a folder.
//
//   node tray.test.cjs DESKTOP TELEMETRY_SERVICE SIGNIN_SERVICE SIM_MACOS DEV_RELEASE_DIR EXTENSION_HOST_INSTALL
'use strict';

const { test, after } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');

const {
  Desktop, buildPagesWithSignIn, sharedBrowser, simulatedMac, startStandInService, unloadSimulatedHelperJob,
} = require('../../../desktop/testing/e2e/harness.js');

const [desktopBinary, telemetryBinary, signinBinary, simMacos, devRelease, extensionHostInstall] = process.argv.slice(2);
const ui = path.join(__dirname, '..', '..');

const children = [];
after(() => { for (const child of children) if (child.exitCode === null) child.kill('SIGKILL'); });

const shots = process.env.TAVISCOR_SCREENSHOTS;
async function shot(page, name) {
  if (shots) await page.screenshot({ path: path.join(shots, `${name}.png`) });
}

test('enrollment, the onboarding wizard and the tray page', async () => {
  // The delivery bootstrap that follows onboarding installs from the
  // machine's own copy of the development release.
  const mac = simulatedMac({ simMacos, devRelease, extensionHostInstall, prefix: 'taviscor-tray-' });
  const { root } = mac;
  const secret = crypto.randomBytes(16).toString('hex');
  const telemetryBase = await startStandInService(telemetryBinary, ['--out', path.join(root, 'telemetry.jsonl'),
    '--session-secret', secret], children);
  const signinOrigin = await startStandInService(signinBinary, ['--session-secret', secret], children);
  const pages = path.join(root, 'pages');
  await buildPagesWithSignIn(ui, pages, signinOrigin);

  const app = new Desktop({
    binary: desktopBinary, pages, simRoot: root, path: mac.path,
    env: { TAVISCOR_TELEMETRY_BASE_URL: telemetryBase, TAVISCOR_TELEMETRY_DISABLED: '0',
      TAVISCOR_SIGNIN_ORIGIN: signinOrigin, ...mac.env },
  });
  let passed = false;
  let page = null;
  try {
    await app.ready({ lines: ['[Startup] waiting for enterprise enrollment before delivery bootstrap'] });
    const context = await (await sharedBrowser()).newContext({ viewport: { width: 420, height: 720 } });
    page = await context.newPage();
    const problems = [];
    page.on('pageerror', (error) => problems.push(`exception: ${error.message}`));
    await page.goto(await app.waitFor(() => app.freshAddresses().windows.main, 'the tray window'));

    // Sign-in, then the organisation.
    await page.getByText('Sign in with your company account to activate this device.').waitFor();
    await shot(page, '1-sign-in');
    await page.getByLabel('Email address').fill('tester@taviscor.test');
    await page.getByLabel('Password').fill('taviscor-test');
    await page.getByRole('button', { name: 'Sign in' }).click();
    await page.getByText('No company organization found').waitFor();
    await shot(page, '2-organisation');
    await page.getByLabel('Organization').selectOption('org_acme_test');

    // The wizard: enrolled, the stage is "onboarding".
    await page.getByText('Step 1 of 5').waitFor();
    await shot(page, '3-wizard-intro');
    assert.equal(JSON.parse(fs.readFileSync(app.dataFile('enrollment/enterprise_enrollment.json'), 'utf8')).clerk_org_id,
      'org_acme_test');
    await page.getByRole('button', { name: 'Continue' }).click();

    // The administrator prompt refused: the error, the same step, then again.
    fs.writeFileSync(path.join(root, '.sim_macos', 'faults.json'), JSON.stringify([
      { tool: 'osascript', times: 1, status: 1, stderr: 'execution error: User canceled. (-128)\n' }]));
    await page.getByRole('button', { name: 'Do It' }).click();
    const alert = page.getByRole('alert');
    await alert.waitFor();
    const refused = await alert.textContent();
    assert.ok(refused.length > 0);
    assert.equal(await page.locator('[data-wizard-step]').getAttribute('data-wizard-step'), '1');
    await shot(page, '4-wizard-refused');
    await page.getByRole('button', { name: 'Do It' }).click();
    await page.getByText('Trust the local CA').waitFor();
    assert.equal(await alert.count(), 0);
    await page.getByRole('button', { name: 'Do It' }).click();
    await page.getByText('Activate the extension').waitFor();
    await page.getByRole('button', { name: 'Do It' }).click();
    await page.getByText('Step 5 of 5').waitFor();
    await page.getByText('I accept the Terms.').click();
    await page.getByText('I accept the Privacy Policy.').click();
    await shot(page, '5-wizard-finish');
    await page.getByRole('button', { name: 'Finish Onboarding' }).click();

    // The tray page.
    await page.locator('[data-tray-page]').waitFor();
    await page.getByText('Recent Activity', { exact: true }).waitFor();
    await shot(page, '6-tray');
    assert.deepEqual(problems, []);
    passed = true;
  } finally {
    if (passed) {
      assert.deepEqual(await app.stop(), { code: 0, signal: null });
    } else {
      if (page) await shot(page, 'failure').catch(() => {});
      app.kill();
      console.error(`the simulated Mac of this run is kept in ${root}\n${app.log().slice(-3000)}`);
    }
    // The helper the wizard installed runs as the simulated Mac's daemon.
    unloadSimulatedHelperJob(mac);
    if (passed) fs.rmSync(root, { recursive: true, force: true, maxRetries: 5, retryDelay: 200 });
  }
});
