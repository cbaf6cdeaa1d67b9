// End to end: the real desktop application, the real helper on a simulated
// Mac and the stand-in sidecar. start_proxy and stop_proxy are called from a
// real page; the simulated machine's state file tells what the helper did.
//
//   node proxy.test.js DESKTOP HELPER SIDECAR SIM_MACOS PAGES_DIR
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const harness = require('../../../testing/e2e/harness.js');

const { waitFor, freePort } = harness;
const [desktopBinary, helperBinary, sidecarBinary, simMacos, pagesDir] = process.argv.slice(2);

// The parts of the machine's state the proxy changes. Counters of flushes
// and reloads only ever grow, and the stored proxy host and port and the
// packet filter's enabled state stay set by design (no command undoes
// them); everything else must come back exactly.
function restorable(state) {
  const copy = JSON.parse(JSON.stringify(state));
  delete copy.dns_cache_flushes;
  delete copy.system_daemons;
  // A start leaves on purpose: the interception certificate trusted in the
  // System keychain, the rendezvous secret in the login keychain, and the
  // owners the helper gave the user's own files (its log folder and proxy
  // script, the helper socket).
  delete copy.keychains;
  delete copy.file_owners;
  if (copy.pf) {
    delete copy.pf.state_flushes;
    delete copy.pf.enabled;
    // A flushed anchor holds no rules: the same as no anchor.
    for (const [name, rules] of Object.entries(copy.pf.anchors || {})) {
      if (Array.isArray(rules) && rules.length === 0) delete copy.pf.anchors[name];
    }
  }
  // A session whose variables were all unset is the same as no session entry.
  for (const [session, vars] of Object.entries((copy.launchd || {}).user_env || {})) {
    if (Object.keys(vars).length === 0) delete copy.launchd.user_env[session];
  }
  for (const service of copy.network_services || []) {
    for (const key of ['web_proxy', 'secure_web_proxy']) {
      if (service[key]) service[key] = { enabled: Boolean(service[key].enabled) };
    }
    delete service.ipv6;
    delete service.ipv6_changes;
  }
  return copy;
}

// A simulated Mac with the helper serving on it and the stand-in sidecar
// among the application's resources.
class Machine {
  constructor() {
    this.root = fs.mkdtempSync(path.join(os.tmpdir(), 'taviscor-proxy-'));
    execFileSync(simMacos, ['layout', this.root]);
    const sidecar = path.join(this.root, 'resources/resources/proxy-sidecar/proxy-sidecar');
    fs.mkdirSync(path.dirname(sidecar), { recursive: true });
    fs.copyFileSync(sidecarBinary, sidecar);  // a copy: the simulated tools see only programs under the root
    fs.chmodSync(sidecar, 0o755);
    const installed = path.join(this.root, 'Library/PrivilegedHelperTools/com.taviscor.helper');
    fs.mkdirSync(path.dirname(installed), { recursive: true });
    fs.copyFileSync(helperBinary, installed);
    fs.chmodSync(installed, 0o755);
    this.simPath = ['usr/bin', 'bin', 'usr/sbin', 'sbin'].map((d) => path.join(this.root, d)).join(':') + ':' + process.env.PATH;
  }
  async startHelper() {
    this.helper = spawn(path.join(this.root, 'Library/PrivilegedHelperTools/com.taviscor.helper'), [], {
      env: { PATH: this.simPath, TAVISCOR_SIM_ROOT: this.root, TAVISCOR_SIM_UID: '0', TAVISCOR_MODE: 'dev',
        TAVISCOR_APP_LOG_DIR: '', TAVISCOR_CRASH_DSN: '' },
      stdio: 'ignore',
    });
    await waitFor(() => fs.existsSync(path.join(this.root, 'var/run/taviscor_helper.sock')), 'the helper socket');
  }
  stopHelper() { if (this.helper) this.helper.kill('SIGKILL'); }
  state() { return JSON.parse(fs.readFileSync(path.join(this.root, '.sim_macos/state.json'), 'utf8')); }
  wifi() { return this.state().network_services.find((s) => s.name === 'Wi-Fi'); }
  quicRules() {
    const rules = ((this.state().pf || {}).anchors || {})['com.apple/250.TaviscorQUIC'] || [];
    return Array.isArray(rules) ? rules.join('\n') : rules;
  }
}

// The application on the simulated Mac, its proxy on `port`, its main page open.
class Desktop extends harness.Desktop {
  constructor(machine, port, env = {}) {
    super({ binary: desktopBinary, pages: pagesDir, simRoot: machine.root, path: machine.simPath,
      env: { TAVISCOR_PROXY_PORT: String(port), ...env } });
    this.machine = machine;
    this.port = port;
  }
  // INFO lines, and the ERROR lines of the ".err" file beside them.
  log() { return super.log() + this.errors(); }
  async ready() {
    await super.ready();
    this.page = await this.openPage('main');
    return this;
  }
  invoke(cmd, args = {}) {
    return this.page.evaluate(([c, a]) => window.taviscorHost.invoke(c, a).then((v) => ({ ok: v }), (e) => ({ error: String(e) })),
      [cmd, args]);
  }
  // Onboarded, in `mode`, in monitor mode (no detection models here).
  async onboarded(mode) {
    assert.deepEqual(await this.invoke('save_setting', { key: 'proxy_mode', value: mode }), { ok: null });
    assert.deepEqual(await this.invoke('save_setting', { key: 'detection_mode', value: 'monitor' }), { ok: null });
    const done = await this.invoke('complete_desktop_onboarding');
    assert.ok(done.ok, JSON.stringify(done));
    return this;
  }
}

// One request through the proxy port, as a client of the system proxy would send it.
function throughProxy(port, { host, path: target, body }) {
  return new Promise((resolve, reject) => {
    const request = http.request({ host: '127.0.0.1', port, method: body ? 'POST' : 'GET', path: `http://${host}${target}`,
      headers: { Host: host, 'Content-Type': 'text/plain', 'Content-Length': Buffer.byteLength(body || '') } }, (res) => {
      let text = '';
      res.on('data', (d) => { text += d; });
      res.on('end', () => resolve({ status: res.statusCode, text }));
    });
    request.on('error', reject);
    if (body) request.write(body);
    request.end();
  });
}

for (const mode of ['regular', 'extension']) {
  test(`start_proxy in ${mode} mode redirects traffic and stop_proxy restores the machine`, async () => {
    const machine = new Machine();
    await machine.startHelper();
    const before = machine.state();
    const port = await freePort();
    const app = await (await new Desktop(machine, port).ready()).onboarded(mode);
    try {
      assert.deepEqual(await app.invoke('start_proxy'), { ok: null }, app.log());
      assert.deepEqual(await app.invoke('get_status'), { ok: { state: 'running', message: null } });
      // The helper of this build may not carry the network commands yet:
      // then the machine cannot change, and only the start's own part is checked.
      const helperCarries = !app.log().includes('BlockQuic: not built');
      if (helperCarries) assert.match(machine.quicRules(), /block drop quick proto udp from any to any port 443/);
      if (helperCarries && mode === 'regular') {
        const wifi = machine.wifi();
        assert.deepEqual([wifi.web_proxy.enabled, wifi.web_proxy.server, String(wifi.web_proxy.port)],
          [true, '127.0.0.1', String(port)]);
        assert.equal(wifi.secure_web_proxy.enabled, true);
      }
      const probe = await throughProxy(port, { host: 'probe.taviscor.invalid', path: '/__taviscor/ping' });
      assert.deepEqual([probe.status, probe.text], [200, 'pong']);

      {
        const audited = await throughProxy(port, { host: 'api.example.com', path: '/v1/chat', body: 'hello there' });
        const reply = JSON.parse(audited.text);
        assert.equal(reply.reply.type, 'audit_result', audited.text);
        assert.ok(['allow', 'block', 'encode'].includes(reply.reply.verdict), audited.text);
      }

      assert.deepEqual(await app.invoke('stop_proxy'), { ok: null });
      assert.deepEqual(await app.invoke('get_status'), { ok: { state: 'stopped', message: null } });
      assert.deepEqual(restorable(machine.state()), restorable(before));
      await assert.rejects(throughProxy(port, { host: 'probe.taviscor.invalid', path: '/__taviscor/ping' }));
      const log = app.log();
      assert.ok(log.indexOf('[Emergency Cleanup] Complete.') > log.indexOf('[Proxy Stop] Stopping proxy via app cleanup path...'));
    } finally {
      app.proc.kill('SIGKILL');
      machine.stopHelper();
    }
  });
}

test('SIGTERM during a run restores the machine and exits 0', async () => {
  const machine = new Machine();
  await machine.startHelper();
  const before = machine.state();
  const port = await freePort();
  const app = await (await new Desktop(machine, port).ready()).onboarded('regular');
  try {
    assert.deepEqual(await app.invoke('start_proxy'), { ok: null }, app.log());
    app.proc.kill('SIGTERM');
    assert.deepEqual(await app.exited, { code: 0, signal: null });
    assert.deepEqual(restorable(machine.state()), restorable(before));
    assert.match(app.log(), /\[Signal\] SIGTERM received[\s\S]*\[Emergency Cleanup\] Complete\./);
  } finally {
    app.proc.kill('SIGKILL');
    machine.stopHelper();
  }
});

// Failures end with the start's own error and leave nothing switched on.
const failures = [
  { name: 'helper unavailable', helper: false, text: 'Privileged helper failed to start' },
  { name: 'sidecar crash', env: { TAVISCOR_SIDECAR_FAULT: 'crash-after-start' }, text: 'Proxy did not become ready' },
];
for (const failure of failures) {
  test(`a start with the ${failure.name} ends with "${failure.text}" and the machine restored`, async () => {
    const machine = new Machine();
    if (failure.helper !== false) await machine.startHelper();
    const before = machine.state();
    const port = await freePort();
    const app = await (await new Desktop(machine, port, failure.env || {}).ready()).onboarded('regular');
    try {
      assert.deepEqual(await app.invoke('start_proxy'), { error: failure.text }, app.log());
      assert.deepEqual(await app.invoke('get_status'), { ok: { state: 'stopped', message: null } });
      assert.deepEqual(restorable(machine.state()), restorable(before));
    } finally {
      app.proc.kill('SIGKILL');
      machine.stopHelper();
    }
  });
}
