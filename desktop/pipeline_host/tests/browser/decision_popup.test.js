// Browser test of the decision pop-up: Debian's Chromium, driven by
// playwright-core, against a small host program whose pop-ups wait on a
// manual timer. The stand-in page (pages/popup.html) answers as the real
// pop-up page does.
//
//   node decision_popup.test.js HOST_BINARY PAGES_DIR
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { launchPersistentContext, waitFor, waitForLine, tradeLaunchToken, whenPageReady } =
  require('../../../../platform/tests/browser/browser.js');

const [hostBinary, pagesDir] = process.argv.slice(2);

let host;
let addressesFile;
let addresses;
let cookie;  // this process's session cookie
let context;
let main;  // the main window's page, which starts the pop-ups
let scratch;
let hostLog = '';

// Each launch address works once; the file then holds the next one.
const freshAddresses = () => JSON.parse(fs.readFileSync(addressesFile, 'utf8'));

async function windows() {
  if (!cookie) cookie = await tradeLaunchToken(freshAddresses().launch);
  const res = await fetch(addresses.origin + '/__taviscor/windows', { headers: { Cookie: cookie } });
  assert.equal(res.status, 200);
  return (await res.json()).windows;
}

async function popupWindows() {
  return (await windows()).filter((w) => w.label.startsWith('block-alert-'));
}

// Polls until `check` gives a value (every value waited for here is truthy).
const until = (check) => waitFor(check, 'the host');

// Starts a pop-up from the main page: `call` runs there and keeps its
// promise in window.answers[key]. Resolves with the new pop-up's record.
async function startPopup(key, call) {
  const before = new Set((await popupWindows()).map((w) => w.label));
  await main.evaluate(([k, source]) => {
    window.answers = window.answers || {};
    // eslint-disable-next-line no-new-func
    window.answers[k] = new Function('host', 'return ' + source)(window.taviscorHost)
      .then((v) => ({ ok: v }), (e) => ({ error: String(e) }));
  }, [key, call]);
  return until(async () => (await popupWindows()).find((w) => !before.has(w.label)));
}

const answerOf = (key) => main.evaluate((k) => window.answers[k], key);

async function openPopup(record) {
  const page = await context.newPage();
  // The window's record can be listed a moment before the address file,
  // which is replaced whole and flushed to disk, names it.
  await page.goto(await until(() => freshAddresses().windows[record.label]));
  await whenPageReady(page);
  return page;
}

const promptId = (record) => record.label.slice('block-alert-'.length);

const outcome = (content) => ({
  verdict: 'block',
  content,
  reasons: [{ type: 'sensitive', entities: [{ entity_group: 'EMAIL', score: 0.9, word: 'a', start: 0, end: 1 }] }],
  score: 0.9,
});

before(async () => {
  scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'taviscor-popup-'));
  host = spawn(hostBinary, [pagesDir, path.join(scratch, 'root')], { stdio: ['ignore', 'pipe', 'inherit'] });
  addressesFile = await waitForLine(host.stdout, 'TEST-HOST-READY ', (line) => { hostLog += line + '\n'; });
  addresses = freshAddresses();
  context = await launchPersistentContext(path.join(scratch, 'profile'));
  main = await context.newPage();
  await main.goto(addresses.windows.main);
  await whenPageReady(main);
});

after(async () => {
  if (context) await context.close();
  if (host && host.exitCode === null) host.kill('SIGKILL');
  fs.rmSync(scratch, { recursive: true, force: true });
});

test('the preview pop-up answers allow, encode and block, and its window goes', async () => {
  // Non-ASCII text and a base64 form with "+", "/" and "=" in it.
  const content = 'mail jane@x.io ~?>>> é 😀';
  for (const [button, expected] of [['ignore', 'allow'], ['encode', 'encode'], ['block', 'block']]) {
    const record = await startPopup(button,
      `host.invoke('open_preview_window', { outcome: ${JSON.stringify(outcome(content))} })`);
    assert.match(record.label, /^block-alert-preview-\d+-\d+$/);
    assert.equal(record.title, 'Taviscor Alert');
    assert.deepEqual([record.width, record.height], [800, 600]);
    assert.equal(record.always_on_top, true);
    assert.equal(record.resizable, false);
    assert.match(record.url, /outcome=[A-Za-z0-9%]+$/);
    const page = await openPopup(record);
    assert.equal(await page.textContent('#content'), content);
    assert.equal(await page.textContent('#reasons'), 'EMAIL');
    await page.click('#' + button);
    assert.deepEqual(await answerOf(button), { ok: expected });
    await page.close();
    assert.equal((await popupWindows()).length, 0);
  }
});

test('an outcome that is not one is refused without a window', async () => {
  const noScore = { verdict: 'allow', reasons: [] };
  const answer = await main.evaluate((o) => window.taviscorHost.invoke('open_preview_window', { outcome: o })
    .then(() => 'answered', (e) => String(e)), noScore);
  assert.match(answer, /open_preview_window.*outcome.*missing field `score`/);
  assert.equal((await popupWindows()).length, 0);
});

test('no answer gives block once the wait has passed, and the window is closed', async () => {
  const record = await startPopup('silent', `host.invoke('prompt', { flow: 'req-1', outcome: ${JSON.stringify(outcome('x'))} })`);
  assert.match(record.label, /^block-alert-req-1-\d+$/);
  await until(async () => ((await main.evaluate(() => window.taviscorHost.invoke('waiting', {}))) === 1 ? true : undefined));
  await main.evaluate(() => window.taviscorHost.invoke('advance', { ms: 24999 }));
  assert.equal(await main.evaluate(() => window.taviscorHost.invoke('waiting', {})), 1);
  await main.evaluate(() => window.taviscorHost.invoke('advance', { ms: 1 }));
  assert.deepEqual(await answerOf('silent'), { ok: 'block' });
  assert.equal((await popupWindows()).length, 0);
  assert.match(hostLog, /Prompting user action for flow req-1 \(Reason: Found 1 sensitive entities\)/);
});

test('a forged answer from another window or from no window is ignored', async () => {
  const record = await startPopup('forged', `host.invoke('prompt', { flow: 'req-2', outcome: ${JSON.stringify(outcome('y'))} })`);
  const event = 'block-decision://' + promptId(record);
  // Another window's page: the page host refuses it.
  const refused = await main.evaluate((e) => window.taviscorHost.emit(e, 'ignore').then(() => 'sent', (err) => String(err)), event);
  assert.match(refused, /may not emit/);
  // The application side, with no window behind it: the pop-up does not hear it.
  assert.equal(await main.evaluate((e) => window.taviscorHost.invoke('forge', { event: e, payload: 'ignore' }), event), true);
  const page = await openPopup(record);
  await page.click('#encode');
  assert.deepEqual(await answerOf('forged'), { ok: 'encode' });
  await page.close();
});

test('two pop-ups at once keep their answers apart', async () => {
  const a = await startPopup('a', `host.invoke('prompt', { flow: 'same', outcome: ${JSON.stringify(outcome('A'))} })`);
  const b = await startPopup('b', `host.invoke('prompt', { flow: 'same', outcome: ${JSON.stringify(outcome('B'))} })`);
  assert.notEqual(a.label, b.label);
  const pageB = await openPopup(b);
  const pageA = await openPopup(a);
  assert.equal(await pageA.textContent('#content'), 'A');
  assert.equal(await pageB.textContent('#content'), 'B');
  // B's page answering for A is refused; each answers for itself.
  const cross = await pageB.evaluate((e) => window.taviscorHost.emit(e, 'ignore').then(() => 'sent', (err) => String(err)),
    'block-decision://' + promptId(a));
  assert.match(cross, /may not emit/);
  await pageB.click('#encode');
  await pageA.click('#ignore');
  assert.deepEqual(await answerOf('a'), { ok: 'allow' });
  assert.deepEqual(await answerOf('b'), { ok: 'encode' });
  // A second answer after the first is not heard.
  await pageA.close();
  await pageB.close();
});

test('an outcome too long for an address still reaches its page', async () => {
  const long = 'x'.repeat(20000) + ' the end';
  const record = await startPopup('long', `host.invoke('prompt', { flow: 'req-3', outcome: ${JSON.stringify(outcome(long))} })`);
  assert.match(record.url, /outcome_held=1$/);
  const page = await openPopup(record);
  assert.equal(await page.textContent('#content'), long);
  // Only the pop-up's own window gets it.
  const other = await main.evaluate(() => window.taviscorHost.invoke('get_decision_popup_outcome', {})
    .then(() => 'answered', (e) => String(e)));
  assert.match(other, /no outcome is held/);
  await page.click('#ignore');
  assert.deepEqual(await answerOf('long'), { ok: 'allow' });
  await page.close();
});
