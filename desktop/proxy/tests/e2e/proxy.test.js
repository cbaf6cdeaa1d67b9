// End to end: the real desktop application, the real helper and the real
// extension host app on a simulated Mac, and the stand-in sidecar. start_proxy and stop_proxy are called from a
// real page; the simulated machine's state file tells what the helper did.
//
//   node proxy.test.js DESKTOP HELPER SIDECAR SIM_MACOS PAGES_DIR EXTENSION_HOST_BUNDLE
//
// Every case runs on a free port chosen through TAVISCOR_PROXY_PORT, except
// with TAVISCOR_PROXY_E2E_DEFAULT_PORT=1: then one case runs on the port the
// application uses when told none (8080). Other test runs on this machine
// must not meet it there, so that case runs apart: as root in a network
// namespace of its own (the whole case inside it: this script, Chromium,
// the application, the helper and the sidecar), else on the machine's
// loopback one run at a time (one lock file for every run on this machine),
// skipped when something else holds 8080.
'use strict';

const { spawn, spawnSync, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');

const kDefaultPort = 8080;
const defaultPortCase = process.env.TAVISCOR_PROXY_E2E_DEFAULT_PORT === '1';

// Runs this script again apart for the default-port case; its exit status.
function runApart() {
  const self = [process.execPath, ...process.execArgv, ...process.argv.slice(1)];
  const bringUpLoopback = 'PATH="$PATH:/usr/sbin:/sbin" ip link set lo up';
  if (process.getuid && process.getuid() === 0) {
    const probe = spawnSync('unshare', ['--net', 'sh', '-c', bringUpLoopback], { encoding: 'utf8' });
    if (probe.status === 0) {
      console.log('# the default-port case runs in a network namespace of its own');
      return spawnSync('unshare', ['--net', 'sh', '-c', `${bringUpLoopback} && exec "$@"`, 'sh', ...self],
        { stdio: 'inherit', env: { ...process.env, TAVISCOR_PROXY_E2E_APART: 'namespace' } });
    }
    console.log(`# no network namespace here (${(probe.stderr || String(probe.error || '')).trim()}):` +
      ` the default-port case runs on this machine's port ${kDefaultPort}, one run at a time`);
  }
  // One fixed place for every run on this machine, whatever its TMPDIR.
  const lock = `/tmp/taviscor-e2e-port-${kDefaultPort}.lock`;
  return spawnSync('flock', [lock, ...self], { stdio: 'inherit', env: { ...process.env, TAVISCOR_PROXY_E2E_APART: 'serialised' } });
}
if (defaultPortCase && !process.env.TAVISCOR_PROXY_E2E_APART) {
  const run = runApart();
  if (run.error) console.error(String(run.error));
  process.exit(run.status ?? 1);
}

// On the machine's loopback, a port someone else holds is a skip, not a failure.
if (process.env.TAVISCOR_PROXY_E2E_APART === 'serialised') {
  const listen = `require('net').createServer().once('error', () => process.exit(1))` +
    `.listen(${kDefaultPort}, '127.0.0.1', function () { this.close(() => process.exit(0)); })`;
  if (spawnSync(process.execPath, ['-e', listen]).status !== 0) {
    console.log(`# port ${kDefaultPort} is in use on this machine: the default-port case is skipped`);
    process.exit(77);
  }
}

const { test } = require('node:test');
const assert = require('node:assert/strict');
const harness = require('../../../testing/e2e/harness.js');

const { waitFor, freePort } = harness;
const [desktopBinary, helperBinary, sidecarBinary, simMacos, pagesDir, extensionHostBundle] = process.argv.slice(2);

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
  // And, in extension mode, the activated system extension and the
  // extension host app's configuration (disabled by the stop).
  delete copy.system_extensions;
  delete copy.network_extensions;
  // It also leaves the console user's Python tools pointed at the certificate.
  for (const vars of Object.values((copy.launchd || {}).user_env || {})) {
    for (const name of ['SSL_CERT_FILE', 'REQUESTS_CA_BUNDLE', 'CURL_CA_BUNDLE', 'PIP_CERT']) delete vars[name];
  }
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

// A simulated Mac with the helper serving on it, the stand-in sidecar among
// the application's resources and the extension host app in /Applications
// (where a development helper takes it).
class Machine {
  constructor() {
    this.root = fs.mkdtempSync(path.join(os.tmpdir(), 'taviscor-proxy-'));
    // Its users read their own files below it, as the helper does on their behalf.
    fs.chmodSync(this.root, 0o755);
    execFileSync(simMacos, ['layout', this.root]);
    // Copies: the simulated tools run only programs under the root.
    fs.cpSync(extensionHostBundle, path.join(this.root, 'Applications/Taviscor.app'), { recursive: true });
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
  // `proxyPort`: the port the helper's watchdog probes (none: its default).
  async startHelper(proxyPort = null) {
    this.helper = spawn(path.join(this.root, 'Library/PrivilegedHelperTools/com.taviscor.helper'), [], {
      env: { PATH: this.simPath, TAVISCOR_SIM_ROOT: this.root, TAVISCOR_SIM_UID: '0', TAVISCOR_MODE: 'dev',
        TAVISCOR_APP_LOG_DIR: '', TAVISCOR_CRASH_DSN: '',
        ...(proxyPort === null ? {} : { TAVISCOR_WATCHDOG_PROXY_PORT: String(proxyPort) }) },
      stdio: 'ignore',
    });
    this.helperExited = new Promise((resolve) => this.helper.on('exit', resolve));
    await waitFor(() => fs.existsSync(path.join(this.root, 'var/run/taviscor_helper.sock')), 'the helper socket');
  }
  // Ends the case's processes. A passing case's machine goes (it holds
  // copies of the programs); a failing one's stays for a look.
  async shutDown(app, passed) {
    app.kill();
    if (this.helper) this.helper.kill('SIGKILL');
    await Promise.all([app.exited, this.helperExited]);
    if (passed) fs.rmSync(this.root, { recursive: true, force: true });
    else console.error(`the simulated Mac of this case is kept in ${this.root}`);
  }
  state() { return JSON.parse(fs.readFileSync(path.join(this.root, '.sim_macos/state.json'), 'utf8')); }
  wifi() { return this.state().network_services.find((s) => s.name === 'Wi-Fi'); }
  // The extension host app's transparent proxy configuration as the
  // machine keeps it ({enabled, status, protocol}), null before there is one.
  extensionProxy() {
    const listed = execFileSync(path.join(this.root, 'usr/libexec/nehelper'), ['list'],
      { env: { ...process.env, TAVISCOR_SIM_UID: '0' }, encoding: 'utf8' });
    const saved = (JSON.parse(listed).transparent_proxies || {})['com.taviscor.desktop.host'] || [];
    return saved.length ? saved[0] : null;
  }
  // The user ids the extension host app called the system's services with.
  extensionHostUids() {
    const calls = fs.readFileSync(path.join(this.root, '.sim_macos/calls.jsonl'), 'utf8').split('\n').filter(Boolean)
      .map((line) => JSON.parse(line)).filter((c) => c.tool === 'nehelper' && c.args[0] === 'save');
    return [...new Set(calls.map((c) => c.uid))];
  }
  pythonBundle() { return ((this.state().launchd.user_env || {})['501'] || {}).SSL_CERT_FILE; }
  quicRules() {
    const rules = ((this.state().pf || {}).anchors || {})['com.apple/250.TaviscorQUIC'] || [];
    return Array.isArray(rules) ? rules.join('\n') : rules;
  }
}

// The application on the simulated Mac, its proxy on `port` (null: told no
// port, it uses its default), its main page open.
class Desktop extends harness.Desktop {
  constructor(machine, port, env = {}) {
    super({ binary: desktopBinary, pages: pagesDir, simRoot: machine.root, path: machine.simPath,
      env: { ...(port === null ? {} : { TAVISCOR_PROXY_PORT: String(port) }), ...env } });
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
  // Onboarded, in `mode`; in monitor mode unless told `detect` (the
  // default detection mode, whose engine a start loads from the
  // configuration development mode finds, as a new user's first start does).
  async onboarded(mode, { detect = false } = {}) {
    assert.deepEqual(await this.invoke('save_setting', { key: 'proxy_mode', value: mode }), { ok: null });
    if (!detect) {
      assert.deepEqual(await this.invoke('save_setting', { key: 'detection_mode', value: 'monitor' }), { ok: null });
    }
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

// A start in `mode` on `port` (null: the application's default) changes the
// machine, serves the probe and an inline audit, and a stop restores it.
async function startAndStop(mode, port, { detect = false } = {}) {
  const machine = new Machine();
  await machine.startHelper(port);
  const before = machine.state();
  const proxyPort = port ?? kDefaultPort;
  const app = await (await new Desktop(machine, port).ready()).onboarded(mode, { detect });
  let passed = false;
  try {
    assert.deepEqual(await app.invoke('start_proxy'), { ok: null }, app.log());
    assert.deepEqual(await app.invoke('get_status'), { ok: { state: 'running', message: null } });
    // QUIC is blocked in both modes; the web proxy is switched on only in
    // the regular one (the extension host redirects traffic in the other).
    assert.match(machine.quicRules(), /block drop quick proto udp from any to any port 443/, app.log());
    const wifi = machine.wifi();
    if (mode === 'regular') {
      assert.deepEqual([wifi.web_proxy.enabled, wifi.web_proxy.server, String(wifi.web_proxy.port)],
        [true, '127.0.0.1', String(proxyPort)]);
      assert.equal(wifi.secure_web_proxy.enabled, true);
      assert.equal(machine.extensionProxy(), null);
    } else {
      const wifiBefore = before.network_services.find((s) => s.name === 'Wi-Fi');
      assert.deepEqual([wifi.web_proxy, wifi.secure_web_proxy], [wifiBefore.web_proxy, wifiBefore.secure_web_proxy]);
      // The helper ran the app as the console user; its configuration is
      // enabled with the monitoring socket for the provider, which connects.
      assert.deepEqual(machine.extensionHostUids(), ['501'], app.log());
      const saved = machine.extensionProxy();
      assert.equal(saved.enabled, true, app.log());
      assert.match(saved.protocol.provider_configuration.monitoringSocketPath, /\/monitoring_ingest\.sock$/);
      await waitFor(() => machine.extensionProxy().status === 3, 'the extension proxy to connect');
    }
    // The certificate steps: the Python tools point at the helper's bundle.
    assert.equal(machine.pythonBundle(), '/Users/alex/.mitmproxy/taviscor-ca-bundle.pem', app.log());
    const probe = await throughProxy(proxyPort, { host: 'probe.taviscor.invalid', path: '/__taviscor/ping' });
    assert.deepEqual([probe.status, probe.text], [200, 'pong']);

    {
      const audited = await throughProxy(proxyPort, { host: 'api.example.com', path: '/v1/chat', body: 'hello there' });
      const reply = JSON.parse(audited.text);
      assert.equal(reply.reply.type, 'audit_result', audited.text);
      assert.ok(['allow', 'block', 'encode'].includes(reply.reply.verdict), audited.text);
    }

    assert.deepEqual(await app.invoke('stop_proxy'), { ok: null });
    assert.deepEqual(await app.invoke('get_status'), { ok: { state: 'stopped', message: null } });
    assert.deepEqual(restorable(machine.state()), restorable(before));
    if (mode === 'extension') assert.deepEqual([machine.extensionProxy().enabled, machine.extensionProxy().status], [false, 1]);
    await assert.rejects(throughProxy(proxyPort, { host: 'probe.taviscor.invalid', path: '/__taviscor/ping' }));
    const log = app.log();
    assert.ok(log.indexOf('[Emergency Cleanup] Complete.') > log.indexOf('[Proxy Stop] Stopping proxy via app cleanup path...'));
    passed = true;
  } finally {
    await machine.shutDown(app, passed);
  }
}

if (defaultPortCase) {
  test(`start_proxy without a port setting serves on ${kDefaultPort} and stop_proxy restores the machine`, async () => {
    await startAndStop('regular', null);
  });
}

// The other cases, each on a free port; none in the default-port run.
const onFreePort = defaultPortCase ? () => {} : test;

for (const mode of ['regular', 'extension']) {
  onFreePort(`start_proxy in ${mode} mode redirects traffic and stop_proxy restores the machine`, async () => {
    // The regular case detects: no PIPELINE_CONFIG_PATH is given, so the
    // engine comes from the repository's configuration.
    await startAndStop(mode, await freePort(), { detect: mode === 'regular' });
  });
}

onFreePort('SIGTERM during a run restores the machine and exits 0', async () => {
  const machine = new Machine();
  await machine.startHelper();
  const before = machine.state();
  const port = await freePort();
  const app = await (await new Desktop(machine, port).ready()).onboarded('regular');
  let passed = false;
  try {
    assert.deepEqual(await app.invoke('start_proxy'), { ok: null }, app.log());
    app.proc.kill('SIGTERM');
    assert.deepEqual(await app.exited, { code: 0, signal: null }, app.stderr.slice(-6000));
    assert.deepEqual(restorable(machine.state()), restorable(before));
    assert.match(app.log(), /\[Signal\] SIGTERM received[\s\S]*\[Emergency Cleanup\] Complete\./);
    passed = true;
  } finally {
    await machine.shutDown(app, passed);
  }
});

// The sockets process `pid` holds open: {fd: "socket:[inode]"}.
function openSockets(pid) {
  const out = {};
  for (const fd of fs.readdirSync(`/proc/${pid}/fd`)) {
    try {
      const target = fs.readlinkSync(`/proc/${pid}/fd/${fd}`);
      if (target.startsWith('socket:')) out[fd] = target;
    } catch { /* closed meanwhile */ }
  }
  return out;
}

// The processes `pid` started that still run.
function childrenOf(pid) {
  const ids = [];
  for (const task of fs.readdirSync(`/proc/${pid}/task`)) {
    try {
      ids.push(...fs.readFileSync(`/proc/${pid}/task/${task}/children`, 'utf8').split(/\s+/).filter(Boolean));
    } catch { /* the thread ended */ }
  }
  return ids.map(Number);
}

onFreePort('the sidecar holds no socket of the application, and SIGINT leaves no socket file behind', async () => {
  const machine = new Machine();
  await machine.startHelper();
  const port = await freePort();
  const app = await (await new Desktop(machine, port).ready()).onboarded('regular');
  let passed = false;
  try {
    assert.deepEqual(await app.invoke('start_proxy'), { ok: null }, app.log());
    // Served sockets, the page host's listener and the browser's connection
    // stay with the application: none of its sockets reached a child.
    const ours = new Set(Object.values(openSockets(app.proc.pid)));
    const children = childrenOf(app.proc.pid);
    assert.ok(children.length > 0, 'the sidecar runs');
    for (const child of children) {
      const held = openSockets(child);
      const inherited = Object.entries(held).filter(([, target]) => ours.has(target));
      assert.deepEqual(inherited, [], `process ${child} holds ${JSON.stringify(held)}`);
    }
    const sockets = ['audit_ingest.sock', 'monitoring_ingest.sock', 'policy_control.sock', 'proxy_control.sock'];
    for (const name of sockets) assert.ok(fs.existsSync(app.dataFile(name)), name);
    app.proc.kill('SIGINT');
    assert.deepEqual(await app.exited, { code: 0, signal: null }, app.stderr.slice(-6000));
    for (const name of sockets) assert.ok(!fs.existsSync(app.dataFile(name)), `${name} is left behind`);
    passed = true;
  } finally {
    await machine.shutDown(app, passed);
  }
});

// Failures end with the start's own error and leave nothing switched on.
const failures = [
  { name: 'helper unavailable', helper: false, text: 'Privileged helper failed to start' },
  { name: 'sidecar crash', env: { TAVISCOR_SIDECAR_FAULT: 'crash-after-start' }, text: 'Proxy did not become ready' },
];
for (const failure of failures) {
  onFreePort(`a start with the ${failure.name} ends with "${failure.text}" and the machine restored`, async () => {
    const machine = new Machine();
    if (failure.helper !== false) await machine.startHelper();
    const before = machine.state();
    const port = await freePort();
    const app = await (await new Desktop(machine, port, failure.env || {}).ready()).onboarded('regular');
    let passed = false;
    try {
      assert.deepEqual(await app.invoke('start_proxy'), { error: failure.text }, app.log());
      assert.ok(app.errors().includes(`[Proxy] start_proxy failed: ${failure.text}`), app.log());
      assert.deepEqual(await app.invoke('get_status'), { ok: { state: 'stopped', message: null } });
      assert.deepEqual(restorable(machine.state()), restorable(before));
      passed = true;
    } finally {
      await machine.shutDown(app, passed);
    }
  });
}
