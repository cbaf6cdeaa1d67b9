// The end-to-end tests' runner of the real taviscor-desktop binary in
// development mode: its own folders, its log read back, its pages opened in
// one shared Chromium, its store read with the sqlite3 tool, and a clean stop.
// Every wait is for a condition (a file, a log line, a page's state).
'use strict';

const { after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');
const browserSupport = require('../../../platform/tests/browser/browser.js');

const { launchBrowser, waitFor, freePort, tradeLaunchToken, whenPageReady } = browserSupport;

// One browser for the whole test file, launched when a test first opens a
// page; each page gets a context (cookies) of its own.
let browser;
async function sharedBrowser() {
  if (!browser) browser = launchBrowser();
  return browser;
}
after(async () => { if (browser) await (await browser).close(); });

const APP_ID = 'com.taviscor.desktop';

function readFrom(file, offset) {
  return fs.existsSync(file) ? fs.readFileSync(file).subarray(offset).toString() : '';
}
const sizeOf = (file) => (fs.existsSync(file) ? fs.statSync(file).size : 0);

// One run of the application.
//   binary, pages   the program and the folder of pages it serves
//   home            a home folder to reuse (a second run on the same store);
//                   a fresh temporary one otherwise
//   simRoot         run on a simulated Mac: the folders are below it
//   path            PATH for the program (the simulated Mac's tools first)
//   env             more environment variables, or a function of the run's
//                   folders giving them
// An empty development release (no component, no action) as the local
// delivery source: the application's delivery bootstrap and proxy-start gate
// succeed at once without changing the machine. A test that delivers names
// its own TAVISCOR_DELIVERY_MODE and release.
let emptyRelease = null;
function emptyReleaseDir() {
  if (!emptyRelease) {
    emptyRelease = fs.mkdtempSync(path.join(os.tmpdir(), 'taviscor-empty-release-'));
    fs.writeFileSync(path.join(emptyRelease, 'dev.manifest.json'), JSON.stringify({
      manifest: {
        manifest_version: 1, release_id: 'e2e-empty-release', channel: 'dev', created_at: '2026-05-12T20:23:23Z',
        manifest_key_id: 'dev-local-2026-04', release: { min_supported_app_version: '0.1.0' }, components: [], actions: [],
      },
      signature: { key_id: 'dev-local-2026-04', algorithm: 'ed25519', signature: 'unsigned-development-release' },
    }));
    process.on('exit', () => fs.rmSync(emptyRelease, { recursive: true, force: true }));
  }
  return emptyRelease;
}

// Temporary homes made for runs: at the end of the test process, those of
// runs that exited cleanly go, as `stop()` removes them (tests that signal
// the process themselves never call it); the others stay for a look.
const madeHomes = [];
process.on('exit', () => {
  for (const app of madeHomes) {
    if (app.exitStatus && app.exitStatus.code === 0 && app.exitStatus.signal === null) {
      fs.rmSync(app.home, { recursive: true, force: true });
    }
  }
});

class Desktop {
  constructor({ binary, pages, home, simRoot, path: searchPath, env = {}, prefix = 'taviscor-e2e-' }) {
    if (simRoot) {
      this.home = path.join(simRoot, 'home');
      this.dataDir = path.join(simRoot, 'data', APP_ID);
      this.logDir = path.join(simRoot, 'logs', APP_ID);
      this.addressesFile = path.join(simRoot, 'local-data', APP_ID, 'page-host-addresses.json');
    } else {
      this.ownsHome = !home;
      this.home = home || fs.mkdtempSync(path.join(os.tmpdir(), prefix));
      if (this.ownsHome) madeHomes.push(this);
      this.dataDir = path.join(this.home, '.local/share', APP_ID);
      this.logDir = path.join(this.dataDir, 'logs');
      this.addressesFile = path.join(this.dataDir, 'page-host-addresses.json');
    }
    this.logFile = path.join(this.logDir, 'taviscor_desktop.log');
    this.errFile = path.join(this.logDir, 'taviscor_desktop.err');
    this.db = path.join(this.dataDir, 'taviscor.db');
    // A reused home holds earlier runs' lines: this run's start after them.
    this.logStart = sizeOf(this.logFile);
    this.errStart = sizeOf(this.errFile);
    this.stdout = '';
    this.stderr = '';
    const extra = typeof env === 'function' ? env(this) : env;
    this.proc = spawn(binary, [], {
      env: {
        PATH: searchPath || process.env.PATH, HOME: this.home, TAVISCOR_MODE: 'dev', TAVISCOR_UI_DIST: pages,
        TAVISCOR_TELEMETRY_DISABLED: '1', ...(simRoot ? { TAVISCOR_SIM_ROOT: simRoot } : {}),
        TAVISCOR_DELIVERY_MODE: 'cdn-local', TAVISCOR_DEV_RELEASE_DIR: emptyReleaseDir(), ...extra,
      },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    this.proc.stdout.on('data', (d) => { this.stdout += d; });
    this.proc.stderr.on('data', (d) => { this.stderr += d; });
    this.exitStatus = null;
    this.exited = new Promise((resolve) => this.proc.on('exit', (code, signal) => {
      this.exitStatus = { code, signal };
      resolve(this.exitStatus);
    }));
  }

  // A file in the application's data folder (its sockets, say).
  dataFile(name) { return path.join(this.dataDir, name); }
  // This run's INFO lines, and its ERROR lines (the ".err" file beside).
  log() { return readFrom(this.logFile, this.logStart); }
  errors() { return readFrom(this.errFile, this.errStart); }

  // Waits for `check` while the application runs: an early exit fails at once.
  waitFor(check, what, options = {}) {
    return waitFor(check, what, {
      ...options,
      failIf: () => this.exitStatus && `the application exited ${JSON.stringify(this.exitStatus)}\n` +
        this.stderr.slice(-4000),
    });
  }

  // Started: the page host's address file written, each of `lines` logged,
  // and the signal handlers in place (the last step of start-up; until then
  // SIGINT and SIGTERM end the process the default way). `limitMs`: how long
  // start-up may take (a large store's opening takes longer).
  async ready({ lines = ['[Startup] Setup complete'], limitMs } = {}) {
    await this.waitFor(() => fs.existsSync(this.addressesFile) && lines.every((line) => this.log().includes(line)) &&
      this.catchesSignals(), 'start-up', limitMs ? { limitMs } : {});
    this.addresses = this.freshAddresses();
    this.origin = this.addresses.origin;
    return this;
  }
  catchesSignals() {
    if (this.exitStatus) return false;
    let status;
    try {
      status = fs.readFileSync(`/proc/${this.proc.pid}/status`, 'utf8');
    } catch (e) {
      return false;  // ended just now: the wait reports the exit
    }
    const caught = BigInt('0x' + status.match(/^SigCgt:\s*([0-9a-f]+)/m)[1]);
    const bit = (signal) => (caught >> BigInt(os.constants.signals[signal] - 1)) & 1n;
    return bit('SIGINT') === 1n && bit('SIGTERM') === 1n;
  }

  // Each launch address works once: the file then holds the next one.
  freshAddresses() { return JSON.parse(fs.readFileSync(this.addressesFile, 'utf8')); }
  // This test process's session cookie, traded once for a launch token.
  async cookie() {
    if (!this.sessionCookie) this.sessionCookie = await tradeLaunchToken(this.freshAddresses().launch);
    return this.sessionCookie;
  }
  async windows() {
    const res = await fetch(this.origin + '/__taviscor/windows', { headers: { Cookie: await this.cookie() } });
    assert.equal(res.status, 200);
    return (await res.json()).windows;
  }
  // Drives the simulated desktop: tray clicks, menu items, window closes.
  async drive(body) {
    const res = await fetch(this.origin + '/__taviscor/drive', {
      method: 'POST', headers: { Cookie: await this.cookie(), 'Content-Type': 'application/json', Origin: this.origin },
      body: JSON.stringify(body),
    });
    assert.equal(res.status, 200, await res.text());
  }
  // The window `label`'s stand-in page, in a browser context of its own, once ready.
  async openPage(label) {
    const page = await this.gotoWindow(label);
    await whenPageReady(page);
    return page;
  }

  // The window `label`'s page as the application serves it, in a browser
  // context of its own (`contextOptions`: a viewport, a time zone, say),
  // with every console error, uncaught exception and failed request it
  // meets listed in `problems`; `beforeLoad(page)` runs before it loads (to
  // record its traffic, say).
  async openWindow(label, contextOptions = {}, beforeLoad = () => {}) {
    const problems = [];
    const page = await this.gotoWindow(label, contextOptions, async (p) => {
      p.on('console', (message) => {
        if (message.type() === 'error') problems.push(`console: ${message.text()} (${message.location().url})`);
      });
      p.on('pageerror', (error) => problems.push(`exception: ${error.message}`));
      p.on('requestfailed', (request) => problems.push(`request failed: ${request.url()}`));
      p.on('response', (response) => {
        if (response.status() >= 400) problems.push(`${response.status()}: ${response.url()}`);
      });
      await beforeLoad(p);
    });
    return { page, problems };
  }
  // As openWindow, once the page has mounted and its socket is up.
  async openAppPage(label, contextOptions = {}, beforeLoad = () => {}) {
    const opened = await this.openWindow(label, contextOptions, beforeLoad);
    await opened.page.waitForFunction(() => document.querySelector('#root > [data-page]') !== null &&
      window.taviscorHost && window.taviscorHost.connected().then(() => true));
    return opened;
  }
  async gotoWindow(label, contextOptions = {}, beforeLoad = () => {}) {
    const context = await (await sharedBrowser()).newContext(contextOptions);
    const page = await context.newPage();
    await beforeLoad(page);
    // The window's record can be listed a moment before the address file,
    // which is replaced whole, names it.
    await page.goto(await this.waitFor(() => this.freshAddresses().windows[label], 'the address of ' + label));
    return page;
  }

  sql(statement) { return sqlite(this.db, statement); }
  sqlJson(statement) { return sqliteJson(this.db, statement); }

  // SIGTERM, and the exit status. A clean exit removes the temporary home
  // this run made; otherwise the folders stay for a look, with the output.
  async stop() {
    this.proc.kill('SIGTERM');
    const exited = await this.exited;
    if (exited.code === 0 && exited.signal === null) {
      if (this.ownsHome) fs.rmSync(this.home, { recursive: true, force: true });
    } else {
      fs.mkdirSync(this.home, { recursive: true });
      fs.writeFileSync(path.join(this.home, 'stderr.txt'), this.stderr);
      console.error(`the application exited ${JSON.stringify(exited)}; its output and folders are kept in ${this.home}`);
    }
    return exited;
  }
  // Ends the process whatever its state (for clean-up after a failure).
  kill() { if (this.exitStatus === null) this.proc.kill('SIGKILL'); }
}

// A fresh simulated Mac below a temporary folder, as a new user's machine
// is: its layout, the extension host app installed (the stand-in), and the
// application's own copy of the development release, from which its
// delivery bootstrap installs (the build's copy stays untouched). Gives the
// root, the PATH with the simulated tools first and the environment the
// application needs for it.
function simulatedMac({ simMacos, devRelease, extensionHostInstall, prefix = 'taviscor-mac-' }) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  execFileSync(simMacos, ['layout', root]);
  execFileSync(extensionHostInstall, [root, '--standalone']);
  const release = path.join(root, 'dev-release');
  fs.cpSync(devRelease, release, { recursive: true });
  fs.cpSync(path.join(release, 'resources'), path.join(root, 'resources', 'resources'), { recursive: true });
  const searchPath = ['usr/bin', 'bin', 'usr/sbin', 'sbin'].map((d) => path.join(root, d)).join(':') + ':' + process.env.PATH;
  return { root, release, path: searchPath, env: { TAVISCOR_DEV_RELEASE_DIR: release } };
}

// A stand-in service of tools/ (the telemetry and registration service, the
// sign-in service) on a port it picks; resolves with its origin. `children`
// collects the process for the caller's clean-up.
async function startStandInService(binary, args, children) {
  const child = spawn(binary, [...args, '--port', '0'], { stdio: ['ignore', 'pipe', 'inherit'] });
  children.push(child);
  const port = await browserSupport.waitForLine(child.stdout, 'listening ');
  return `http://127.0.0.1:${port}`;
}

// The pages of `uiDir` built into `outDir` with sign-in configured for the
// stand-in sign-in service at `signinOrigin` (served with TAVISCOR_UI_DIST).
async function buildPagesWithSignIn(uiDir, outDir, signinOrigin) {
  const { build } = await import(path.join(uiDir, 'node_modules', 'vite', 'dist', 'node', 'index.js'));
  process.env.VITE_TAVISCOR_SIGNIN_KEY = 'pk_test_taviscor';
  process.env.VITE_TAVISCOR_SIGNIN_URL = signinOrigin;
  await build({ root: uiDir, configFile: path.join(uiDir, 'vite.config.ts'), logLevel: 'warn',
    build: { outDir, emptyOutDir: true } });
}

// The development content-delivery server (tools/delivery_server) serving
// the simulated Mac `mac`'s copy of the release over TLS, with a
// certificate made for the run in its root. `env` points the application
// at it; `publish(file)` serves another manifest template; `withdraw()`
// answers the manifest with 404 (a refusing server); `stop()` ends it.
async function startDeliveryServer(serverBinary, signingKey, mac, children) {
  const fixtures = path.join(__dirname, '..', '..', '..', 'delivery', 'tests', 'fixtures', 'make_delivery_fixtures.py');
  const cert = path.join(mac.root, 'tls-cert.pem');
  const key = path.join(mac.root, 'tls-key.pem');
  execFileSync('/usr/bin/python3', [fixtures, 'tls-cert', cert, key]);
  const server = spawn(serverBinary, ['--release', mac.release, '--signing-key', signingKey, '--tls-cert', cert,
    '--tls-key', key], { stdio: ['pipe', 'pipe', 'inherit'] });
  children.push(server);
  const exited = new Promise((resolve) => server.on('exit', resolve));
  const lines = [];
  readline.createInterface({ input: server.stdout }).on('line', (line) => lines.push(line));
  const nextLine = () => waitFor(() => lines.length > 0 && lines.shift(), 'the delivery server');
  const [, manifestBase] = (await nextLine()).split(' ');
  return {
    env: { TAVISCOR_DELIVERY_MODE: 'cdn-dev', TAVISCOR_DELIVERY_DEV_BASE_URL: manifestBase, TAVISCOR_DELIVERY_CA_FILE: cert },
    async publish(file) {
      server.stdin.write(`publish ${file}\n`);
      assert.equal(await nextLine(), 'ok');
    },
    async withdraw() {
      server.stdin.write('withdraw\n');
      assert.equal(await nextLine(), 'ok');
    },
    async stop() {
      if (server.exitCode === null && server.signalCode === null) server.kill('SIGKILL');
      await exited;
    },
  };
}

// Unloads the helper's daemon job from the simulated Mac `mac`, as a Mac's
// shutdown ends it: a helper the onboarding installed and the simulated
// launchctl started would outlive the test otherwise.
function unloadSimulatedHelperJob(mac) {
  try {
    execFileSync(path.join(mac.root, 'bin', 'launchctl'), ['unload', '/Library/LaunchDaemons/com.taviscor.helper.plist'],
      { env: { ...process.env, PATH: mac.path, TAVISCOR_SIM_ROOT: mac.root, TAVISCOR_SIM_UID: '0' }, stdio: 'ignore' });
  } catch {
    // Not loaded.
  }
}

// The privileged helper `helperBinary` installed on the simulated Mac `mac`
// and serving as root, as launchd runs it; its watchdog probes `proxyPort`.
// Resolves once its socket is there, with the process (kill it at the end).
async function startSimulatedHelper(mac, helperBinary, { proxyPort = null } = {}) {
  const installed = path.join(mac.root, 'Library/PrivilegedHelperTools/com.taviscor.helper');
  fs.mkdirSync(path.dirname(installed), { recursive: true });
  fs.copyFileSync(helperBinary, installed);  // the simulated tools run only programs under the root
  fs.chmodSync(installed, 0o755);
  const helper = spawn(installed, [], {
    env: { PATH: mac.path, TAVISCOR_SIM_ROOT: mac.root, TAVISCOR_SIM_UID: '0', TAVISCOR_MODE: 'dev',
      TAVISCOR_APP_LOG_DIR: '', TAVISCOR_CRASH_DSN: '',
      ...(proxyPort === null ? {} : { TAVISCOR_WATCHDOG_PROXY_PORT: String(proxyPort) }) },
    stdio: 'ignore',
  });
  helper.exited = new Promise((resolve) => helper.on('exit', resolve));
  await waitFor(() => fs.existsSync(path.join(mac.root, 'var/run/taviscor_helper.sock')), 'the helper socket',
    { failIf: () => helper.exitCode !== null && `the helper exited ${helper.exitCode}` });
  return helper;
}

// The stand-in sidecar (tools/sidecar) serving beside a running
// application as the application starts it: subscribed to its policy
// control socket, auditing on its audit socket, an HTTP proxy on a free
// port. It prints the policy it enforces after every snapshot; `nextPolicy`
// gives those in order, and `request` asks its proxy for a host (as the app
// `app` when given) and gives the answer with the policy decision.
class StandInSidecar {
  static async start(binary, desktop) {
    const sidecar = new StandInSidecar(binary, desktop, await freePort());
    await sidecar.waitForLine('stand-in sidecar serving on ');
    return sidecar;
  }
  constructor(binary, desktop, port) {
    this.binary = binary;
    this.desktop = desktop;
    this.port = port;
    this.lines = [];
    this.policiesRead = 0;
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'taviscor-sidecar-'));
    this.proc = spawn(binary, ['all', '--lb-port', String(port), '--rendezvous-url', 'unused', '--use-rendezvous',
      'false', '--prod-mode', 'false', '--mode', 'regular', '--db-path', path.join(this.dir, 'db')], {
      env: { PATH: process.env.PATH, TAVISCOR_PROXY_CONTROL_SOCKET_PATH: path.join(this.dir, 'proxy_control.sock'),
        TAVISCOR_POLICY_SOCKET_PATH: desktop.dataFile('policy_control.sock'),
        TAVISCOR_AUDIT_SOCKET_PATH: desktop.dataFile('audit_ingest.sock') },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    this.stderr = '';
    this.proc.stderr.on('data', (d) => { this.stderr += d; });
    readline.createInterface({ input: this.proc.stdout }).on('line', (line) => this.lines.push(line));
  }
  waitFor(check, what) {
    return waitFor(check, what, { failIf: () => this.proc.exitCode !== null && `the sidecar exited: ${this.stderr}` });
  }
  waitForLine(prefix) {
    return this.waitFor(() => this.lines.find((line) => line.startsWith(prefix)), `the sidecar's "${prefix}"`);
  }
  // The policy of the next snapshot the sidecar accepted: {rules, defaults}.
  async nextPolicy() {
    const prefix = 'policy in force: ';
    const line = await this.waitFor(() => this.lines.filter((l) => l.startsWith(prefix))[this.policiesRead],
      'the next policy snapshot');
    this.policiesRead += 1;
    return JSON.parse(line.slice(prefix.length));
  }
  request(host, { app, path: target = '/', body } = {}) {
    return new Promise((resolve, reject) => {
      const headers = { Host: host, 'Content-Length': Buffer.byteLength(body || '') };
      if (app) headers['X-Taviscor-Source-App'] = app;
      const request = http.request({ host: '127.0.0.1', port: this.port, method: body ? 'POST' : 'GET',
        path: `http://${host}${target}`, headers }, (res) => {
        let text = '';
        res.on('data', (d) => { text += d; });
        res.on('end', () => {
          const policy = res.headers['x-taviscor-policy'];
          resolve({ status: res.statusCode, text, policy: policy && policy !== 'none' ? JSON.parse(policy) : null });
        });
      });
      request.on('error', reject);
      if (body) request.write(body);
      request.end();
    });
  }
  // Sends monitoring frames (`sidecar monitor`'s entries) on the
  // application's monitoring socket.
  monitor(entries) {
    return execFileSync(this.binary, ['monitor', '--socket', this.desktop.dataFile('monitoring_ingest.sock'), '-'],
      { input: JSON.stringify(entries), encoding: 'utf8' });
  }
  stop() {
    if (this.proc.exitCode === null) this.proc.kill('SIGKILL');
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}

// The store read as another program would, waiting out the application's
// write locks.
function sqlite(file, statement) {
  return execFileSync('sqlite3', ['-cmd', '.timeout 5000', file, statement], { encoding: 'utf8' }).trim();
}
function sqliteJson(file, statement) {
  const out = execFileSync('sqlite3', ['-json', '-cmd', '.timeout 5000', file, statement], { encoding: 'utf8' }).trim();
  return out ? JSON.parse(out) : [];
}

// The environment of a run whose detection engine has its built-in rules
// only (no models), loaded at start for the audit socket, with `secret` as
// the rendezvous secret the stand-in sidecar seals its requests under.
// Such a run is ready once AUDIT_READY_LINES are logged.
function rulesOnlyAuditEnv(secret) {
  return ({ home }) => {
    const pipelineConfig = path.join(home, 'taviscor_pipeline.toml');
    fs.writeFileSync(pipelineConfig, 'models = {}\n');
    return { PIPELINE_CONFIG_PATH: pipelineConfig, TAVISCOR_DEV_LOAD_PIPELINE: '1',
      TAVISCOR_DEV_RENDEZVOUS_SECRET: secret };
  };
}
const AUDIT_READY_LINES = ['[Startup] Setup complete',
  '[Startup] Development mode: detection engine ready for the audit socket'];

// Runs the stand-in sidecar's `audit` with `entries` against `app`'s audit
// socket; resolves with its exit status, its standard error and its printed
// lines (one JSON object per request). `wrap` runs it under another program
// (as another user, say).
function sidecarAudit(sidecarBinary, app, entries, { secret, wrap = [] }) {
  const file = path.join(app.home, `requests-${Date.now()}-${Math.random()}.json`);
  fs.writeFileSync(file, JSON.stringify(entries));
  const argv = [...wrap, sidecarBinary, 'audit', '--socket', app.dataFile('audit_ingest.sock'), file];
  const child = spawn(argv[0], argv.slice(1), {
    env: { PATH: process.env.PATH, RENDEZVOUS_SECRET: secret }, stdio: ['ignore', 'pipe', 'pipe'],
  });
  let out = '';
  let err = '';
  child.stdout.on('data', (d) => { out += d; });
  child.stderr.on('data', (d) => { err += d; });
  return new Promise((resolve) => child.on('exit', (code) => resolve({
    code, err, lines: out.trim() ? out.trim().split('\n').map((line) => JSON.parse(line)) : [],
  })));
}

// The open decision pop-ups' window records.
async function popupWindows(app) {
  return (await app.windows()).filter((w) => w.label.startsWith('block-alert-'));
}

// A command called from a page, as the application's own pages call it.
function invoke(page, cmd, args = {}) {
  return page.evaluate(([c, a]) => window.taviscorHost.invoke(c, a), [cmd, args]);
}

const count = (text, needle) => text.split(needle).length - 1;

// The stand-in sidecar subscribed to the policy control socket
// (`sidecar subscribe`): each line it prints is one snapshot frame.
class PolicySubscriber {
  constructor(sidecarBinary, socket) {
    this.proc = spawn(sidecarBinary, ['subscribe', '--socket', socket], { stdio: ['ignore', 'pipe', 'inherit'] });
    this.lines = [];
    this.waiting = [];
    readline.createInterface({ input: this.proc.stdout }).on('line', (line) => {
      const frame = JSON.parse(line);
      const waiter = this.waiting.shift();
      if (waiter) waiter(frame); else this.lines.push(frame);
    });
    this.exited = new Promise((resolve) => this.proc.on('exit', (code) => resolve(code)));
  }
  // The next frame, in the order they came.
  next(limitMs = 20000) {
    if (this.lines.length) return Promise.resolve(this.lines.shift());
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error('no snapshot frame arrived')), limitMs);
      this.waiting.push((frame) => { clearTimeout(timer); resolve(frame); });
    });
  }
}

module.exports = {
  ...browserSupport, Desktop, PolicySubscriber, StandInSidecar, sharedBrowser, simulatedMac, startSimulatedHelper,
  unloadSimulatedHelperJob, startStandInService, buildPagesWithSignIn, startDeliveryServer, sqlite, sqliteJson, invoke, count,
  rulesOnlyAuditEnv, AUDIT_READY_LINES, sidecarAudit, popupWindows,
};
