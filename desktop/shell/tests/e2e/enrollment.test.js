// End to end: enterprise enrollment in the real application built to require
// it, from a fresh simulated Mac, against the stand-in sign-in service and
// the stand-in telemetry and registration service. The tray page signs in
// (its security lets it reach the sign-in service), calls
// complete_enterprise_enrollment, and the application saves the record,
// tells the windows, restarts telemetry with the organisation's token and
// starts the delivery bootstrap once the stage is "delivery".
//
//   node enrollment.test.js DESKTOP PAGES_DIR TELEMETRY_SERVICE SIGNIN_SERVICE SIM_MACOS
'use strict';

const { test, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn, execFileSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const harness = require('../../../testing/e2e/harness.js');

const { Desktop, invoke, waitFor, waitForLine } = harness;
const [desktopBinary, pagesDir, telemetryBinary, signinBinary, simMacos] = process.argv.slice(2);

const children = [];
after(() => { for (const child of children) if (child.exitCode === null) child.kill('SIGKILL'); });

// A stand-in on an ephemeral loopback port; its base address.
async function startStandIn(binary, args) {
  const child = spawn(binary, [...args, '--port', '0'], { stdio: ['ignore', 'pipe', 'inherit'] });
  children.push(child);
  const port = await waitForLine(child.stdout, 'listening ');
  return `http://127.0.0.1:${port}`;
}

// The sign-in kit's part, as the tray page runs it: sign in with the test
// account, choose an organisation, take a session token for it.
function signIn(page, origin, orgIndex) {
  return page.evaluate(async ([base, index]) => {
    const call = async (method, route, token, body) => {
      const res = await fetch(base + route, {
        method,
        headers: { 'Content-Type': 'application/json', ...(token ? { Authorization: 'Bearer ' + token } : {}) },
        body: body === undefined ? undefined : JSON.stringify(body),
      });
      if (!res.ok) throw new Error(`${route}: ${res.status}`);
      return res.json();
    };
    const { client_token: client } = await call('POST', '/v1/client/sign_in', null,
      { identifier: 'tester@taviscor.test', password: 'taviscor-test' });
    const { organizations } = await call('GET', '/v1/client/organizations', client);
    const org = organizations[index].id;
    await call('POST', '/v1/client/active_organization', client, { organization_id: org });
    const { session_token: token } = await call('POST', '/v1/client/session_token', client, {});
    return { org, token };
  }, [origin, orgIndex]);
}

function tryInvoke(page, cmd, args) {
  return page.evaluate(([c, a]) => window.taviscorHost.invoke(c, a).then(
    (value) => ({ ok: true, value }), (error) => ({ ok: false, error: String(error) })), [cmd, args]);
}

// The delivery bootstrap's first line.
const deliveryStarted = (log) => /\[Delivery\] (the delivery bootstrap is not built yet|bootstrap_delivery_async start)/.test(log);

const received = (page, name) => page.evaluate((n) => window.received.filter((e) => e.name === n).map((e) => e.payload), name);

test('a person signs in, the device enrolls, and start-up goes on from the stage it reaches', async () => {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'taviscor-enroll-'));
  execFileSync(simMacos, ['layout', root]);
  const secret = crypto.randomBytes(16).toString('hex');
  const requests = path.join(root, 'telemetry_service.jsonl');
  const telemetryBase = await startStandIn(telemetryBinary, ['--out', requests, '--session-secret', secret]);
  const signinOrigin = await startStandIn(signinBinary, ['--session-secret', secret]);
  const sent = () => (fs.existsSync(requests) ? fs.readFileSync(requests, 'utf8') : '').split('\n').filter(Boolean)
    .map((line) => JSON.parse(line));

  const app = new Desktop({
    binary: desktopBinary, pages: pagesDir, simRoot: root,
    env: { TAVISCOR_TELEMETRY_BASE_URL: telemetryBase, TAVISCOR_TELEMETRY_DISABLED: '0',
      TAVISCOR_SIGNIN_ORIGIN: signinOrigin },
  });
  let passed = false;
  try {
    await app.ready({ lines: ['[Startup] waiting for enterprise enrollment before delivery bootstrap'] });
    const page = await app.openPage('main');
    const first = await invoke(page, 'get_bootstrap_status');
    assert.equal(first.stage, 'enrollment');
    assert.equal(first.enrollment.status, 'needs_sign_in');
    const device = first.enrollment.device_id;
    assert.match(device, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    const record = app.dataFile('enrollment/enterprise_enrollment.json');
    const registration = app.dataFile('telemetry/registration.json');

    // A session the sign-in service never issued: refused, reported, nothing kept.
    const refused = await tryInvoke(page, 'complete_enterprise_enrollment',
      { clerkSessionToken: 'sess_forged.00', clerkOrgId: 'org_acme_test' });
    assert.deepEqual(refused,
      { ok: false, error: 'Enterprise enrollment failed: clerk_session_invalid (registration_auth_error, status 401)' });
    assert.equal(fs.existsSync(record), false);
    await app.waitFor(() => app.errors().includes('[Runtime][desktop.enrollment.failed] Enterprise enrollment failed'),
      'the failure report');
    const missing = await tryInvoke(page, 'complete_enterprise_enrollment', { clerkSessionToken: 'x' });
    assert.deepEqual(missing, { ok: false, error: 'command complete_enterprise_enrollment is missing its argument clerkOrgId' });

    // Enrolled while onboarding is not done: the stage is "onboarding", and
    // the delivery bootstrap waits.
    const acme = await signIn(page, signinOrigin, 0);
    const enrolled = await invoke(page, 'complete_enterprise_enrollment',
      { clerkSessionToken: acme.token, clerkOrgId: ` ${acme.org} ` });
    assert.equal(enrolled.stage, 'onboarding');
    assert.deepEqual(enrolled.enrollment, { required: true, enrolled: true, status: 'enrolled', device_id: device,
      clerk_org_id: acme.org, edition_code: 'personal', message: null });
    assert.deepEqual(JSON.parse(fs.readFileSync(record, 'utf8')),
      { device_id: device, clerk_org_id: acme.org, edition_code: 'personal' });
    const register = sent().filter((r) => r.path === '/register').pop();
    assert.equal(register.auth, 'Bearer ' + acme.token);
    assert.deepEqual(JSON.parse(register.body), { device_id: device, edition_code: 'enterprise' });
    await waitFor(async () => (await received(page, 'bootstrap:state')).some((s) => s.stage === 'onboarding'),
      'bootstrap:state at onboarding');
    assert.deepEqual((await received(page, 'enrollment:state')).pop(), enrolled.enrollment);
    // Telemetry goes on as the organisation's device.
    await app.waitFor(() => fs.existsSync(registration) &&
      JSON.parse(fs.readFileSync(registration, 'utf8')).device_token === 'org-token-1', 'the organisation token');
    assert.deepEqual(JSON.parse(fs.readFileSync(registration, 'utf8')), { device_id: device, edition_code: 'personal',
      identity_scope: 'org', clerk_org_id: acme.org, device_token: 'org-token-1' });
    await app.waitFor(() => sent().some((r) => r.path === '/telemetry' && r.auth === 'Bearer org-token-1'),
      'an event sent with the organisation token');
    assert.equal(deliveryStarted(app.log()), false, app.log());

    // Onboarding done elsewhere; enrolling again into the other organisation
    // stands at "delivery" and starts the delivery bootstrap.
    app.sql("INSERT INTO settings (key, value, updated_at) VALUES ('desktop_onboarding_completed', 'true', 0) " +
      "ON CONFLICT(key) DO UPDATE SET value = 'true'");
    const globex = await signIn(page, signinOrigin, 1);
    const again = await invoke(page, 'complete_enterprise_enrollment',
      { clerkSessionToken: globex.token, clerkOrgId: globex.org });
    assert.equal(again.stage, 'delivery');
    assert.equal(again.enrollment.clerk_org_id, globex.org);
    await waitFor(async () => (await received(page, 'bootstrap:state')).some((s) => s.stage === 'delivery'),
      'bootstrap:state at delivery');
    await app.waitFor(() => deliveryStarted(app.log()), 'the delivery bootstrap');
    await app.waitFor(() => JSON.parse(fs.readFileSync(registration, 'utf8')).device_token === 'org-token-2',
      'the new organisation token');

    // No credential reached a log, the console or the failure report.
    for (const secretText of [acme.token, globex.token, 'org-token-1', 'org-token-2']) {
      for (const text of [app.log(), app.errors(), app.stdout, app.stderr]) assert.equal(text.includes(secretText), false);
    }
    assert.deepEqual(await app.stop(), { code: 0, signal: null });
    passed = true;
  } finally {
    app.kill();
    if (passed) fs.rmSync(root, { recursive: true, force: true });
    else console.error(`the simulated Mac of this run is kept in ${root}`);
  }
});
