// End to end: the dashboard's policies page of the real application in
// Chromium, with the stand-in sidecar subscribed to the application's policy
// and enforcing it. Each change made on the page (a rule added through the
// Add Rule dialog, a set switched, a default changed, a rule removed) is
// stored, reaches the sidecar in the next snapshot and decides a request
// through its proxy. Screenshots go to TAVISCOR_SCREENSHOTS when that names
// a folder.
//
//   node policies.test.cjs TAVISCOR_DESKTOP_BINARY SIDECAR_BINARY
'use strict';

const { test, after } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');

const { Desktop, StandInSidecar, invoke } = require('../../../desktop/testing/e2e/harness.js');

const [binary, sidecarBinary] = process.argv.slice(2);
const DEFAULT_SET = '01default000000000000000000';

const shots = process.env.TAVISCOR_SCREENSHOTS;
async function shot(page, name) {
  if (shots) await page.screenshot({ path: path.join(shots, `policies-${name}.png`) });
}

let sidecar;
after(() => { if (sidecar) sidecar.stop(); });

// Window `label`'s page, once its root `pageName` is mounted and its socket up.
async function mounted(app, label, pageName, contextOptions = {}) {
  const opened = await app.openWindow(label, contextOptions);
  await opened.page.waitForSelector(`#root > [data-page="${pageName}"]`);
  await opened.page.waitForFunction(() => window.taviscorHost && window.taviscorHost.connected().then(() => true));
  return opened;
}

const discovery = (kind, key, extra = {}) => ({ json: { type: 'registry_discovery', kind, key, ...extra } });

// The rules of the policy in force, as "effect app@host" texts.
const ruleTexts = (policy) =>
  policy.rules.map((r) => `${r.effect} ${r.matches.app ?? '*'}@${r.matches.host ?? '*'}`).sort();

test('rules, sets and defaults edited on the policies page are enforced by the sidecar', async () => {
  const app = new Desktop({ binary, pages: '', prefix: 'taviscor-ui-policies-' });
  let page = null;
  let passed = false;
  try {
    await app.ready();
    sidecar = await StandInSidecar.start(sidecarBinary, app);
    const first = await sidecar.nextPolicy();
    assert.deepEqual(first.rules, []);
    assert.equal(first.defaults.plain_network_request, 'default_allow');

    // What the proxy has seen: three hosts of one domain and two apps, one
    // of them named in a form the policy engine refuses.
    sidecar.monitor([
      discovery('host', 'api.example.com'),
      discovery('host', 'chat.example.com', { description: 'Chat service' }),
      discovery('host', 'docs.example.com'),
      discovery('app', 'com.example.chat', { display_name: 'Chat' }),
      discovery('app', 'Notes'),
    ]);
    await app.waitFor(() => app.sql('SELECT COUNT(*) FROM registries') === '5', 'the discovered items');

    // The dashboard window, opened while the local setup is not done; once
    // it is, the window's gate shows the frame.
    const { page: tray } = await mounted(app, 'main', 'tray');
    await invoke(tray, 'open_desktop_window',
      { page: null, selectedAuditId: null, selectedLiveId: null, selectedPreviewType: null, selectedPreviewId: null });
    let problems;
    ({ page, problems } = await mounted(app, 'desktop', 'dashboard', { viewport: { width: 1320, height: 860 } }));
    await invoke(tray, 'complete_desktop_onboarding');
    await page.getByRole('navigation', { name: 'Pages' }).getByRole('button', { name: 'Policies' }).click();
    const policies = page.locator('[data-dashboard-page="policies"]');
    await policies.locator(`[data-rule-set="${DEFAULT_SET}"]`).waitFor();
    await policies.getByText('No rules in this set').waitFor();
    await shot(page, '1-empty-set');

    const dialog = page.getByRole('dialog');
    const openDialog = async () => {
      await policies.getByRole('button', { name: 'Add Rule' }).first().click();
      await dialog.getByText('Build one network rule from discovery.').waitFor();
    };
    const addAndClose = async () => {
      await dialog.getByRole('button', { name: 'Add Rule' }).click();
      await dialog.waitFor({ state: 'detached' });
    };
    const storedRule = (where) => app.sqlJson(`SELECT id, effect, match_json FROM policy_rules WHERE ${where}`);

    // 1. An exact host.
    await openDialog();
    await dialog.getByRole('cell', { name: 'api.example.com', exact: true }).waitFor();
    await shot(page, '2-dialog-hosts');
    await dialog.getByRole('cell', { name: 'api.example.com', exact: true }).click();
    assert.equal(await dialog.locator('[data-sentence="subject"]').textContent(), 'api.example.com');
    await addAndClose();
    const [exact] = storedRule(`match_json LIKE '%"api.example.com"%'`);
    assert.deepEqual([exact.effect, JSON.parse(exact.match_json)], ['block', { registry_key: 'api.example.com' }]);
    let policy = await sidecar.nextPolicy();
    assert.deepEqual(policy.rules.map((r) => [r.id, r.effect, r.matches]), [[exact.id, 'block', { host: 'api.example.com' }]]);
    let answer = await sidecar.request('api.example.com');
    assert.equal(answer.status, 403);
    assert.deepEqual(answer.policy, { request_kind: 'plain_network_request', decision: 'block', rule_id: exact.id });
    await policies.locator(`[data-rule="${exact.id}"]`).getByText('Matches requests to api.example.com.').waitFor();

    // 2. A host wildcard, from the domain the other two hosts share.
    await openDialog();
    await dialog.getByRole('tab', { name: 'Wildcard' }).click();
    const suggestion = dialog.locator('tr', { hasText: '*.example.com' });
    await suggestion.getByText('2 hosts').waitFor();
    await shot(page, '3-dialog-wildcards');
    await suggestion.click();
    await addAndClose();
    const [wildcard] = storedRule(`match_json LIKE '%"*.example.com"%'`);
    assert.deepEqual(JSON.parse(wildcard.match_json), { registry_key: '*.example.com' });
    policy = await sidecar.nextPolicy();
    assert.deepEqual(ruleTexts(policy), ['block *@*.example.com', 'block *@api.example.com']);
    answer = await sidecar.request('chat.example.com');
    assert.deepEqual([answer.status, answer.policy.rule_id], [403, wildcard.id]);
    answer = await sidecar.request('example.com');
    assert.deepEqual([answer.status, answer.policy.rule_id], [502, null]);

    // 3. An app, allowed on one host only.
    await openDialog();
    await dialog.getByRole('button', { name: 'ALLOW' }).click();
    await dialog.getByRole('tab', { name: 'App' }).click();
    await dialog.getByRole('cell', { name: 'Chat', exact: true }).click();
    await dialog.locator('[data-sentence="scope"]').click();
    await dialog.getByText('Choose one host scope or keep all.').waitFor();
    await dialog.getByRole('cell', { name: 'chat.example.com', exact: true }).click();
    assert.equal(await dialog.locator('[data-sentence="scope"]').textContent(), 'chat.example.com');
    await shot(page, '4-dialog-scoped');
    await addAndClose();
    const [scoped] = storedRule(`match_json LIKE '%"com.example.chat"%'`);
    assert.deepEqual([scoped.effect, JSON.parse(scoped.match_json)],
      ['allow', { registry_key: 'com.example.chat', scope_key: 'chat.example.com', scope_kind: 'host' }]);
    policy = await sidecar.nextPolicy();
    assert.deepEqual(policy.rules.find((r) => r.id === scoped.id).matches, { app: 'com.example.chat', host: 'chat.example.com' });
    answer = await sidecar.request('chat.example.com', { app: 'com.example.chat' });
    assert.deepEqual([answer.status, answer.policy], [502,
      { request_kind: 'plain_network_request', decision: 'allow', rule_id: scoped.id }]);
    answer = await sidecar.request('chat.example.com', { app: 'com.example.other' });
    assert.deepEqual([answer.status, answer.policy.rule_id], [403, wildcard.id]);
    const scopedRow = policies.locator(`[data-rule="${scoped.id}"]`);
    await scopedRow.getByText('Applies when Chat reaches chat.example.com.').waitFor();
    await scopedRow.getByText('Scoped to host').waitFor();
    await scopedRow.scrollIntoViewIfNeeded();
    await shot(page, '5-rules');

    // A rule the policy engine refuses: the command's text, unchanged, in the dialog.
    await openDialog();
    await dialog.getByRole('tab', { name: 'App' }).click();
    await dialog.getByRole('cell', { name: 'Notes', exact: true }).click();
    await dialog.getByRole('button', { name: 'Add Rule' }).click();
    const refusal = await dialog.getByRole('alert').textContent();
    const direct = await page.evaluate((set) => window.taviscorHost.invoke('create_policy_rule',
      { policySetId: set, matchJson: { registry_key: 'Notes', registry_kind: 'app' }, effect: 'block' })
      .then(() => 'accepted', (reason) => String(reason)), DEFAULT_SET);
    assert.equal(refusal, direct);
    assert.match(refusal, /"Notes" is not a valid app in the new rule/);
    await shot(page, '6-dialog-refused');
    await dialog.getByRole('button', { name: 'Cancel' }).click();
    await dialog.waitFor({ state: 'detached' });
    assert.equal(app.sql('SELECT COUNT(*) FROM policy_rules'), '3');

    // The coverage drawer of the wildcard.
    await policies.locator(`[data-rule="${wildcard.id}"]`).click();
    const drawer = page.locator(`[data-rule-detail="${wildcard.id}"]`);
    await drawer.getByText('Wildcard or namespace').waitFor();
    await drawer.getByText('docs.example.com').waitFor();
    await shot(page, '7-drawer');
    await page.keyboard.press('Escape');
    await drawer.waitFor({ state: 'detached' });

    // The set off: no rule is in force; on again: all three are.
    const setSwitch = policies.getByRole('switch', { name: 'Enable Default' });
    await setSwitch.click();
    assert.deepEqual((await sidecar.nextPolicy()).rules, []);
    assert.equal(app.sql(`SELECT enabled FROM policy_sets WHERE id = '${DEFAULT_SET}'`), '0');
    answer = await sidecar.request('api.example.com');
    assert.deepEqual([answer.status, answer.policy.rule_id], [502, null]);
    await policies.locator(`[data-set-card="${DEFAULT_SET}"]`).getByText('Disabled').waitFor();
    await setSwitch.click();
    assert.equal((await sidecar.nextPolicy()).rules.length, 3);
    await policies.locator(`[data-set-card="${DEFAULT_SET}"]`).getByText('Enabled').waitFor();

    // The network default to block: a host no rule names is blocked.
    const networkDefault = policies.getByRole('switch', { name: 'Network Default' });
    await networkDefault.click();
    assert.equal((await sidecar.nextPolicy()).defaults.plain_network_request, 'default_block');
    assert.equal(app.sql("SELECT effect FROM policy_defaults WHERE request_kind = 'plain_network_request'"), 'default_block');
    answer = await sidecar.request('elsewhere.test');
    assert.deepEqual([answer.status, answer.policy.decision, answer.policy.rule_id], [403, 'block', null]);
    await policies.locator('[data-default="plain_network_request"]').getByText('Block').waitFor();
    await shot(page, '8-default-block');
    await networkDefault.click();
    assert.equal((await sidecar.nextPolicy()).defaults.plain_network_request, 'default_allow');

    // Removing the exact rule: the wildcard decides for its host now.
    await policies.locator(`[data-rule="${exact.id}"]`).getByRole('button', { name: 'Remove rule' }).click();
    policy = await sidecar.nextPolicy();
    assert.deepEqual(ruleTexts(policy), ['allow com.example.chat@chat.example.com', 'block *@*.example.com']);
    assert.equal(app.sql(`SELECT COUNT(*) FROM policy_rules WHERE id = '${exact.id}'`), '0');
    answer = await sidecar.request('api.example.com');
    assert.deepEqual([answer.status, answer.policy.rule_id], [403, wildcard.id]);
    await policies.locator(`[data-rule="${exact.id}"]`).waitFor({ state: 'detached' });

    assert.deepEqual(problems, []);
    passed = true;
  } finally {
    if (!passed && page) await shot(page, 'failure').catch(() => {});
    // The application quits with the sidecar still connected, as a user's
    // Quit does; the sidecar goes after it. (A sidecar killed at the same
    // moment can end its connection while the application's statics are
    // being torn down, a known exit-time fault of the application.)
    try {
      if (passed) {
        assert.deepEqual(await app.stop(), { code: 0, signal: null });
      } else {
        app.kill();
        console.error(app.log().slice(-3000));
      }
    } finally {
      if (sidecar) sidecar.stop();
      sidecar = null;
    }
  }
});
