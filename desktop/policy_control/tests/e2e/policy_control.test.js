// End-to-end test of policy control: the real taviscor-desktop binary in
// development mode, its commands called from a page in Debian's Chromium,
// and the stand-in sidecar subscribed to the policy control socket.
//
//   node policy_control.test.js DESKTOP_BINARY PAGES_DIR SIDECAR_BINARY
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const harness = require('../../../testing/e2e/harness.js');

const { invoke, count } = harness;
const [desktopBinary, pagesDir, sidecarBinary] = process.argv.slice(2);

// The application in a home folder of its own, its policy control socket listening.
class Desktop extends harness.Desktop {
  constructor() {
    super({ binary: desktopBinary, pages: pagesDir, prefix: 'taviscor-policy-' });
    this.socket = this.dataFile('policy_control.sock');
  }
  async ready() {
    await super.ready();
    assert.ok(this.log().includes('[PolicyControl] Listening on ' + this.socket), this.log());
    return this;
  }
}

// `sidecar subscribe` on the socket: each printed line is one snapshot frame.
class Subscriber extends harness.PolicySubscriber {
  constructor(socket) { super(sidecarBinary, socket); }
}

const DEFAULT_SET = '01default000000000000000000';
const hosts = (frame) => frame.snapshot.rules.map((r) => `${r.effect}:${r.matches.host}`);

test('each policy command changes the store and the snapshot the sidecar receives', async () => {
  const app = await new Desktop().ready();
  const sidecar = new Subscriber(app.socket);
  const first = await sidecar.next();
  assert.equal(first.index, 0);
  assert.equal(first.bytes, 1199, 'a new subscriber gets the current (empty) policy at once');
  assert.deepEqual(first.snapshot.rules, []);
  await app.waitFor(() => app.log().includes('[PolicyControl] Client subscribed subscribers=1'), 'the subscription line');

  const page = await app.openPage('main');
  await page.evaluate(() => window.taviscorHost.listen('policies_updated',
    (event) => window.received.push({ name: 'policies_updated', payload: event.payload })));
  // A per-item decision: the decision, its registry item and its mirror rule.
  assert.equal(await invoke(page, 'set_policy_decision', { identifier: 'example.com', itemType: 'host', decision: 'block' }), null);
  assert.deepEqual(hosts(await sidecar.next()), ['block:example.com']);
  assert.equal(app.sql("SELECT item_type || '|' || decision FROM policy_decisions WHERE identifier = 'example.com'"), 'host|block');
  assert.equal(app.sql("SELECT kind FROM registries WHERE key = 'example.com'"), 'host');
  const decisions = await invoke(page, 'get_policy_decisions', {});
  assert.deepEqual(decisions.map((d) => [d.identifier, d.item_type, d.decision]), [['example.com', 'host', 'block']]);

  // A wildcard rule makes its registry item first.
  assert.equal(await invoke(page, 'create_policy_rule', { policySetId: DEFAULT_SET,
    matchJson: { registry_key: '*.example.org', registry_kind: 'host' }, effect: 'allow' }), null);
  assert.deepEqual((await sidecar.next()).snapshot.rules.map((r) => r.matches.host).sort(), ['*.example.org', 'example.com']);
  assert.equal(app.sql("SELECT description FROM registries WHERE key = '*.example.org'"), 'Wildcard policy pattern');

  // A default: stored, pushed, and announced to the windows.
  assert.equal(await invoke(page, 'update_policy_default', { requestKind: 'mcp_tools_call', effect: 'default_block' }), null);
  const defaults = (await sidecar.next()).snapshot.defaults;
  assert.deepEqual(defaults.find((d) => d.request_kind === 'mcp_tools_call'), { effect: 'default_block', request_kind: 'mcp_tools_call' });
  await page.waitForFunction(() => window.received.some((e) => e.name === 'policies_updated' &&
    e.payload.request_kind === 'mcp_tools_call'));

  // The set off and on again.
  assert.equal(await invoke(page, 'toggle_policy_set', { policySetId: DEFAULT_SET, enabled: false }), null);
  assert.deepEqual((await sidecar.next()).snapshot.rules, []);
  assert.equal(app.sql(`SELECT enabled FROM policy_sets WHERE id = '${DEFAULT_SET}'`), '0');
  assert.equal(await invoke(page, 'toggle_policy_set', { policySetId: DEFAULT_SET, enabled: true }), null);
  assert.equal((await sidecar.next()).snapshot.rules.length, 2);

  // Refused before anything is written: a value outside its set, and a rule
  // that would conflict with an enabled one of another set.
  await assert.rejects(invoke(page, 'create_policy_rule', { policySetId: DEFAULT_SET,
    matchJson: { registry_key: 'example.com' }, effect: 'deny' }), /argument effect must be one of "allow", "block"/);
  app.sql("INSERT INTO policy_sets (id, name, priority, enabled, scope, created_at, updated_at) VALUES ('other', 'Other', 1, 1, 'global', 1, 1)");
  await assert.rejects(invoke(page, 'create_policy_rule', { policySetId: 'other',
    matchJson: { registry_key: 'example.com' }, effect: 'allow' }), /(the new rule conflicts with rule "\w+"|rule "\w+" conflicts with the new rule): both match the same requests with opposite effects/);
  assert.equal(app.sql("SELECT COUNT(*) FROM policy_rules WHERE policy_set_id = 'other'"), '0');

  // A new subscriber gets the current policy at once.
  const late = new Subscriber(app.socket);
  const current = await late.next();
  assert.equal(current.index, 0);
  assert.equal(current.snapshot.rules.length, 2);

  // Removals.
  const wildcardRule = app.sql("SELECT id FROM policy_rules WHERE match_json LIKE '%example.org%'");
  assert.equal(await invoke(page, 'remove_policy_rule', { ruleId: wildcardRule }), null);
  assert.deepEqual(hosts(await sidecar.next()), ['block:example.com']);
  assert.deepEqual(hosts(await late.next()), ['block:example.com']);
  assert.equal(await invoke(page, 'remove_policy_decision', { identifier: 'example.com' }), null);
  assert.deepEqual((await sidecar.next()).snapshot.rules, []);
  assert.equal(app.sql('SELECT COUNT(*) FROM policy_decisions') + '/' + app.sql('SELECT COUNT(*) FROM policy_rules'), '0/0');
  assert.deepEqual(await invoke(page, 'get_policy_decisions', {}), []);

  // One broadcast line per editing command that succeeded (seven), none for the refused ones.
  assert.equal(count(app.log(), '[PolicyControl] Broadcast policy_engine_snapshot bytes='), 7);
  assert.ok(app.log().includes('subscribers_before=2 delivered=2 subscribers_after=2'), app.log());

  // The application's exit ends both subscriptions cleanly.
  page.evaluate(() => { window.taviscorHost.invoke('exit_app', {}); });
  assert.deepEqual(await app.exited, { code: 0, signal: null }, app.stderr);
  assert.equal(await sidecar.exited, 0);
  assert.equal(await late.exited, 0);
  await page.context().close();
});
