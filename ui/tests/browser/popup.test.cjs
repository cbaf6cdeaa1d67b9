// End to end: the decision pop-up page built into the real application
// (development mode, the detection engine with its built-in rules only), in
// Debian's Chromium. The stand-in sidecar sends requests the analysis holds;
// each answer clicked in the pop-up reaches the sidecar as its verdict and
// the application closes the window. A forced stop from the monitoring
// socket opens the system-error pop-up, which its "Close" button closes.
// Screenshots of each state go to TAVISCOR_SCREENSHOTS when that names a
// folder.
//
//   node popup.test.cjs DESKTOP SIDECAR
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const harness = require('../../../desktop/testing/e2e/harness.js');

const { Desktop, popupWindows, waitFor } = harness;
const [desktopBinary, sidecarBinary] = process.argv.slice(2);
const SECRET = 'ui-popup-rendezvous-secret-0123456789abcdef';

const shots = process.env.TAVISCOR_SCREENSHOTS;
async function shot(page, name) {
  if (shots) await page.screenshot({ path: path.join(shots, `popup-${name}.png`) });
}

let app;

before(async () => {
  // No TAVISCOR_UI_DIST: the pages come from the page table built in.
  app = await new Desktop({ binary: desktopBinary, pages: '', prefix: 'taviscor-ui-popup-',
    env: harness.rulesOnlyAuditEnv(SECRET) }).ready({ lines: harness.AUDIT_READY_LINES });
});

after(async () => {
  if (app) assert.deepEqual(await app.stop(), { code: 0, signal: null }, app.stderr.slice(-6000));
});

const metadata = { source_application: 'Chat', destination_host: 'api.example.com' };
const EMAIL = 'jane.doe@example.com';

// Sends `prompt` through the sidecar and opens the pop-up the analysis
// holds it in, at the window's own size. Resolves with the page, the
// window's record and the sidecar's run (which ends with the answer).
async function holdRequest(reqId, prompt) {
  const running = harness.sidecarAudit(sidecarBinary, app, [{ req_id: reqId, metadata,
    document: { request_message: prompt, audit_type: 'request' } }], { secret: SECRET });
  const record = await waitFor(async () => (await popupWindows(app)).find((w) => w.label.startsWith(
    `block-alert-${reqId}-`)), 'the decision pop-up');
  const opened = await app.openWindow(record.label, { viewport: { width: record.width, height: record.height } });
  await opened.page.locator('[data-popup-view="decision"]').waitFor();
  // The page shows its own window once mounted.
  await waitFor(async () => (await popupWindows(app)).find((w) => w.label === record.label && w.visible),
    'the pop-up to show itself');
  return { ...opened, record, running };
}

// Clicks `button` and gives the sidecar's printed line once the window is gone.
async function answer({ page, record, running }, button) {
  await page.getByRole('button', { name: button, exact: true }).click();
  const result = await running;
  assert.equal(result.code, 0, result.err);
  await waitFor(async () => !(await popupWindows(app)).some((w) => w.label === record.label),
    'the application to close the pop-up');
  await page.context().close();
  return result.lines[0];
}

async function cardTitles(page) {
  return page.locator('[data-reason] p').allTextContents();
}

test('each answer in the pop-up gives the sidecar its verdict, and the window closes', async () => {
  const prompt = `please mail ${EMAIL} the report`;
  const cases = [
    { button: 'Continue anyway', verdict: 'allow', userAllowed: true },
    { button: 'Apply Changes', verdict: 'translate', userAllowed: true },
    { button: 'Block Request', verdict: 'block', userAllowed: false },
  ];
  for (const { button, verdict, userAllowed } of cases) {
    const held = await holdRequest(`r-${verdict}`, prompt);
    const { page, problems, record } = held;
    assert.equal(await page.title(), 'Taviscor Block Alert');
    assert.match(record.url, /[?&]outcome=/);
    assert.equal(await page.getByRole('heading', { level: 1 }).textContent(), 'Data Breach Detected');
    assert.deepEqual(await cardTitles(page), ['Sensitive data: EMAIL']);
    assert.equal(await page.locator('[data-reason-detail] mark').textContent(), EMAIL);
    assert.deepEqual(await page.locator('footer button').allTextContents(),
      ['Continue anyway', 'Block Request', 'Apply Changes']);
    // The window is transparent around the card.
    assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), 'rgba(0, 0, 0, 0)');
    if (verdict === 'allow') await shot(page, '1-decision');

    const line = await answer(held, button);
    assert.equal(line.reply.verdict, verdict, JSON.stringify(line));
    assert.equal(line.reply.user_allowed, userAllowed, JSON.stringify(line));
    if (verdict === 'translate') {
      // Encoded with placeholders: the address is gone, the rest is kept.
      assert.ok(line.translated_text.startsWith('please mail ') && line.translated_text.endsWith(' the report'),
        line.translated_text);
      assert.ok(!line.translated_text.includes(EMAIL), line.translated_text);
    } else {
      assert.equal(line.reply.translated_content, null);
    }
    assert.deepEqual(problems, []);
  }
});

test('a prompt longer than a window address carries is still shown with its reasons', async () => {
  const filler = 'The quarterly figures are attached for review by the board. '.repeat(120);
  const prompt = `${filler}Send them to ${EMAIL} today.`;
  const held = await holdRequest('r-long', prompt);
  const { page, problems, record } = held;
  // The address could not hold the outcome: the application holds it.
  assert.match(record.url, /[?&]outcome_held=1/);
  assert.doesNotMatch(record.url, /[?&]outcome=/);
  assert.deepEqual(await cardTitles(page), ['Sensitive data: EMAIL']);
  // Twelve characters either side of the address.
  assert.equal(await page.locator('[data-reason-detail]').textContent(), `...end them to ${EMAIL} today....`);
  await shot(page, '2-long-prompt');
  const line = await answer(held, 'Block Request');
  assert.equal(line.reply.verdict, 'block');
  assert.deepEqual(problems, []);
});

test('a forced stop opens the system-error pop-up, and "Close" closes it', async () => {
  // Only the privileged helper (root) may ask for the stop at once; another
  // peer's report of an unreachable proxy stops it when the 61 s force-stop
  // timer runs out.
  const asHelper = process.getuid() === 0;
  const event = { type: 'extension_proxy_event', component: 'helper_watchdog', level: 'error',
    code: asHelper ? 'helper.proxy_stop_requested' : 'extension.proxy_unreachable', message: 'proxy down',
    context: { force_disable_after_seconds: 60, proxy_down_for_seconds: 61 } };
  const description = path.join(app.home, 'stop-request.json');
  fs.writeFileSync(description, JSON.stringify([{ json: event }]));
  execFileSync(sidecarBinary, ['monitor', '--socket', app.dataFile('monitoring_ingest.sock'), description]);

  const record = await app.waitFor(async () => (await app.windows()).find((w) => w.label.startsWith('system-error-')),
    'the system-error pop-up', { limitMs: asHelper ? 30000 : 120000 });
  const { page, problems } = await app.openWindow(record.label,
    { viewport: { width: record.width, height: record.height } });
  await page.locator('[data-popup-view="system-error"]').waitFor();
  assert.equal(await page.getByRole('heading', { level: 1 }).textContent(), 'Taviscor stopped protection');
  await page.getByText('Taviscor System Error', { exact: true }).waitFor();
  await page.getByText('The local proxy stayed unreachable for more than 60 seconds.', { exact: false }).waitFor();
  assert.deepEqual(await page.locator('footer button').allTextContents(), ['Close']);
  await shot(page, '3-system-error');

  await page.getByRole('button', { name: 'Close', exact: true }).click();
  await waitFor(async () => !(await app.windows()).some((w) => w.label === record.label), 'the window to close');
  assert.deepEqual(problems, []);
  await page.context().close();
});
