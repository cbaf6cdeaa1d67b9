// End to end: the real taviscor-desktop on a simulated Mac against the
// development content-delivery server, through its own start-up and its
// pages' commands.
//   kill         an update's installation killed (SIGKILL) at named steps
//                of its activation, each followed by a start while the
//                server refuses: the previous release runs, every one of
//                its files matches its digest; once the server serves
//                again, the update installs whole.
//   self-update  a release carrying a newer application bundle: offered in
//                the installer window, installed with "Start Installation"
//                (the updater checks the derived endpoint, verifies the
//                signed package and replaces the bundle), and the
//                application starts again in place.
//
//   node delivery.test.js kill|self-update DESKTOP SIM_MACOS DEV_RELEASE_DIR EXTENSION_HOST_INSTALL DELIVERY_SERVER SIGNING_KEY
'use strict';

const { test, after } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');

const {
  Desktop, invoke, simulatedMac, startDeliveryServer, unloadSimulatedHelperJob, waitFor,
} = require('../../../testing/e2e/harness.js');

const [only, desktopBinary, simMacos, devRelease, extensionHostInstall, deliveryServer, signingKey] =
  process.argv.slice(2);

const children = [];
after(() => { for (const child of children) if (child.exitCode === null) child.kill('SIGKILL'); });

const sha256 = (bytes) => crypto.createHash('sha256').update(bytes).digest('hex');

// The digest the delivery engine gives a component: a file's SHA-256, or for
// a folder the SHA-256 of one line per file or link below it, sorted by path
// ("<hex>  <relative path>\n", a link's hex that of "symlink:" + its target).
function componentDigest(target) {
  if (!fs.lstatSync(target).isDirectory()) return sha256(fs.readFileSync(target));
  const lines = [];
  const walk = (dir) => {
    for (const name of fs.readdirSync(dir)) {
      const full = path.join(dir, name);
      const stat = fs.lstatSync(full);
      if (stat.isDirectory()) walk(full);
      else if (stat.isSymbolicLink()) lines.push([path.relative(target, full), sha256('symlink:' + fs.readlinkSync(full))]);
      else if (stat.isFile()) lines.push([path.relative(target, full), sha256(fs.readFileSync(full))]);
    }
  };
  walk(target);
  lines.sort(([a], [b]) => (Buffer.compare(Buffer.from(a), Buffer.from(b))));
  return sha256(lines.map(([relative, hex]) => `${hex}  ${relative}\n`).join(''));
}

const deliveryDir = (mac) => path.join(mac.root, 'data', 'com.taviscor.desktop', 'delivery');
const readJson = (file) => JSON.parse(fs.readFileSync(file, 'utf8'));

// What the machine runs: the release the engine's state names, and each
// component of `manifest` whose installed copy does not match its digest.
function installation(mac, manifest) {
  const state = readJson(path.join(deliveryDir(mac), 'state', 'release_state.json'));
  const paths = readJson(path.join(deliveryDir(mac), 'state', 'dev.active_paths.resolved.json')).paths;
  const mismatched = manifest.components
    .filter((c) => { const at = paths[c.logical_path]; return !at || !fs.existsSync(at) || componentDigest(at) !== c.integrity.sha256; })
    .map((c) => c.id);
  return { release: state.release_id, mismatched,
    interrupted: fs.existsSync(path.join(deliveryDir(mac), 'state', 'rollback_snapshot.json')) };
}

// One start of the application on the machine; resolves once started.
async function start(mac, server, env = {}) {
  const app = new Desktop({ binary: desktopBinary, pages: '', simRoot: mac.root, path: mac.path,
    env: { ...mac.env, ...server.env, ...env } });
  await app.ready();
  return app;
}
const bootstrapped = (app) => app.waitFor(() => app.log().includes('[Startup] delivery bootstrap finished successfully'),
  'the delivery bootstrap', { limitMs: 120000 });

// The machine onboarded, with the development release installed by the
// start-up delivery.
async function installedMac(prefix) {
  const mac = simulatedMac({ simMacos, devRelease, extensionHostInstall, prefix });
  const server = await startDeliveryServer(deliveryServer, signingKey, mac, children);
  const app = await start(mac, server);
  const { page: tray } = await app.openAppPage('main');
  await invoke(tray, 'complete_desktop_onboarding');
  await bootstrapped(app);
  assert.deepEqual(await app.stop(), { code: 0, signal: null });
  return { mac, server, release: readJson(path.join(mac.release, 'dev.cdn.manifest.json')).manifest };
}

// A newer release of the server's: new bytes of the pipeline configuration
// and of a pattern file (each a repair of the installed copy, so installed
// at start without asking) and a new version of a model folder.
function writeUpdate(mac) {
  const template = readJson(path.join(mac.release, 'dev.cdn.manifest.json'));
  const manifest = template.manifest;
  manifest.release_id += '-update';
  const changed = {
    'config-pack.pipeline': 'config/taviscor_pipeline.toml',
    'config-pack.mitm-worker.ai-extract-req-patterns': 'services/desktop-proxy/mitm_worker/config/ai_extract_req_patterns.yaml',
  };
  for (const [id, relative] of Object.entries(changed)) {
    const component = manifest.components.find((c) => c.id === id);
    const bytes = Buffer.concat([fs.readFileSync(path.join(mac.release, relative)), Buffer.from('\n# the update\n')]);
    const served = path.join('update', relative);
    fs.mkdirSync(path.dirname(path.join(mac.release, served)), { recursive: true });
    fs.writeFileSync(path.join(mac.release, served), bytes);
    component.version += '-update';
    component.source = { url: `{{base_url}}/${served}`, size: bytes.length };
    component.integrity = { sha256: sha256(bytes) };
  }
  manifest.components.find((c) => c.id === 'model-pack.pii-ner').version += '-update';
  const file = path.join(mac.release, 'dev.cdn.update.manifest.json');
  fs.writeFileSync(file, JSON.stringify(template, null, 2));
  // What the engine installs: the sources as the server resolves them.
  return { file, manifest };
}

// The steps of an update's activation to die at (the engine's own crash test
// goes through every file step): its first record of what it is about to do,
// the pipeline configuration's old copy moved aside, the new one not yet in
// its place, a model folder between its two moves, and the commit.
const KILL_POINTS = [
  'write:1:rollback_snapshot.json',
  'rename:1:taviscor_pipeline.toml',
  'rename:2:taviscor_pipeline.toml',
  'rename:2:pii-ner',
  'remove:1:rollback_snapshot.json',
];

const flows = {
  async kill() {
    const { mac, server, release } = await installedMac('taviscor-delivery-kill-');
    const before = installation(mac, release);
    assert.deepEqual(before, { release: release.release_id, mismatched: [], interrupted: false });
    const update = writeUpdate(mac);
    let app = null;
    let passed = false;
    try {
      for (const point of KILL_POINTS) {
        // The update installs at start and dies at the step.
        await server.publish(update.file);
        app = new Desktop({ binary: desktopBinary, pages: '', simRoot: mac.root, path: mac.path,
          env: { ...mac.env, ...server.env, TAVISCOR_SIM_KILL_AT: point } });
        const killed = app;
        await waitFor(() => killed.exitStatus, `the kill at ${point}`, { limitMs: 180000 });
        assert.deepEqual(app.exitStatus, { code: null, signal: 'SIGKILL' }, `${point}\n${app.stderr.slice(-3000)}`);
        // What only a clean end removes.
        fs.rmSync(app.addressesFile, { force: true });
        assert.ok(installation(mac, release).interrupted || point.startsWith('write:1:'), point);

        // The server refuses: the start falls back on the installed release,
        // which is the previous one, whole.
        await server.withdraw();
        app = await start(mac, server);
        await bootstrapped(app);
        assert.deepEqual(installation(mac, release), { release: before.release, mismatched: [], interrupted: false },
          point);
        assert.deepEqual(await app.stop(), { code: 0, signal: null });
      }
      // Served again, the update installs whole.
      await server.publish(update.file);
      app = await start(mac, server);
      await bootstrapped(app);
      assert.deepEqual(installation(mac, update.manifest),
        { release: update.manifest.release_id, mismatched: [], interrupted: false });
      assert.deepEqual(await app.stop(), { code: 0, signal: null });
      passed = true;
    } catch (error) {
      if (app) app.kill();
      console.error(`the simulated Mac of this run is kept in ${mac.root}\n${app ? app.log().slice(-4000) : ''}`);
      throw error;
    } finally {
      unloadSimulatedHelperJob(mac);
      // Only once the helper's job is gone: it writes below the root until then.
      if (passed) fs.rmSync(mac.root, { recursive: true, force: true });
    }
  },

  async 'self-update'() {
    const { mac, server } = await installedMac('taviscor-delivery-self-update-');
    const bundle = path.join(mac.root, 'Applications', 'Taviscor Desktop.app');
    assert.equal(fs.existsSync(path.join(bundle, 'Contents', 'Info.plist')), false);
    const template = readJson(path.join(mac.release, 'dev.cdn.manifest.json'));
    template.manifest.release_id += '-app-update';
    template.manifest.components.push({
      id: 'app.taviscor-desktop', kind: 'app_bundle', version: '0.1.3', required: true,
      install_mode: 'delegate_shell_updater', apply_order: 5, depends_on: [],
      source: { url: '{{base_url}}/app/taviscor-desktop-0.1.3.tar.gz', size: 1 }, integrity: { sha256: '0'.repeat(64) },
    });
    const file = path.join(mac.release, 'dev.cdn.app-update.manifest.json');
    fs.writeFileSync(file, JSON.stringify(template, null, 2));
    await server.publish(file);
    let app = null;
    let passed = false;
    try {
      app = await start(mac, server);
      await app.waitFor(async () => (await app.windows()).some((w) => w.label === 'delivery-installer' && w.visible),
        'the installer window', { limitMs: 120000 });
      const { page, problems } = await app.openAppPage('delivery-installer', { viewport: { width: 980, height: 680 } });
      await page.locator('[data-installer-state="ready"]').waitFor();
      assert.equal(await page.locator('[data-status-card] p').first().textContent(), 'App update available');
      await page.getByRole('button', { name: 'Start Installation', exact: true }).click();

      // The updater puts the new bundle in place and the application
      // starts again in the same process.
      const restarted = '[Startup] restarting after an application update';
      await app.waitFor(() => app.log().includes(restarted), 'the restart', { limitMs: 120000 });
      assert.match(fs.readFileSync(path.join(bundle, 'Contents', 'Info.plist'), 'utf8'), /<string>0\.1\.3<\/string>/);
      const log = app.log();
      assert.ok(log.indexOf('[Delivery] bundle updater download finished') < log.indexOf(restarted), log.slice(-3000));
      await app.waitFor(() => app.log().slice(app.log().indexOf(restarted)).includes('[Startup] Setup complete') &&
        app.catchesSignals(), 'the new start');
      assert.equal(app.exitStatus, null);
      assert.deepEqual(problems.filter((p) => !p.startsWith('request failed') && !p.includes('window closed')), []);
      assert.deepEqual(await app.stop(), { code: 0, signal: null });
      passed = true;
    } catch (error) {
      if (app) app.kill();
      console.error(`the simulated Mac of this run is kept in ${mac.root}\n${app ? app.log().slice(-4000) : ''}`);
      throw error;
    } finally {
      unloadSimulatedHelperJob(mac);
      // Only once the helper's job is gone: it writes below the root until then.
      if (passed) fs.rmSync(mac.root, { recursive: true, force: true });
    }
  },
};

for (const [name, flow] of Object.entries(flows)) {
  if (only === name) test(name, flow);
}
