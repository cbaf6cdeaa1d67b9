// What every browser test shares: playwright-core from this folder's
// node_modules (scripts/setup installs it from the lock file), Debian's
// Chromium, and waiting for a condition rather than for a fixed time.
'use strict';

const assert = require('node:assert/strict');
const net = require('node:net');
const path = require('node:path');
const readline = require('node:readline');

// CTest reads exit status 77 as "skipped".
const SKIPPED = 77;

let chromium;
try {
  ({ chromium } = require(path.join(__dirname, 'node_modules', 'playwright-core')));
} catch (e) {
  console.error('playwright-core is not installed: run scripts/setup');
  process.exit(SKIPPED);
}

const chromiumPath = process.env.TAVISCOR_CHROMIUM || '/usr/bin/chromium';
// No first-run pages, no background traffic to outside services: the tests
// talk to 127.0.0.1 only.
const chromiumArgs = ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync'];

function launchBrowser() {
  return chromium.launch({ executablePath: chromiumPath, args: chromiumArgs });
}

// A browser with a profile folder of its own, as one person's browser is:
// its cookies outlive the pages.
function launchPersistentContext(profileDir) {
  return chromium.launchPersistentContext(profileDir, { executablePath: chromiumPath, headless: true, args: chromiumArgs });
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Polls `check` (plain or async) until it gives a truthy value, which it
// returns. Gives up with an error naming `what` after `limitMs`, or at once
// when `failIf` gives a reason (a process that ended, say).
async function waitFor(check, what, { limitMs = 30000, failIf } = {}) {
  const start = Date.now();
  for (;;) {
    const value = await check();
    if (value) return value;
    const failed = failIf && failIf();
    if (failed) throw new Error(`gave up waiting for ${what}: ${failed}`);
    if (Date.now() - start > limitMs) throw new Error('gave up waiting for ' + what);
    await sleep(20);
  }
}

// Resolves with the rest of the first line of `stream` that starts with
// `prefix`; every line also goes to `onLine` when given.
function waitForLine(stream, prefix, onLine) {
  return new Promise((resolve, reject) => {
    const lines = readline.createInterface({ input: stream });
    lines.on('line', (line) => {
      if (onLine) onLine(line);
      if (line.startsWith(prefix)) resolve(line.slice(prefix.length));
    });
    lines.on('close', () => reject(new Error(`the program ended before it printed "${prefix}"`)));
  });
}

// A loopback port nobody listens on right now.
function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Trades a launch address's one-time token for the session cookie, as a
// browser does; gives the cookie as "name=value".
async function tradeLaunchToken(launchUrl) {
  const res = await fetch(launchUrl, { redirect: 'manual' });
  assert.equal(res.status, 303);
  return res.headers.get('set-cookie').split(';')[0];
}

// The test pages say "ready" in their #status once their host bridge is up.
function whenPageReady(page) {
  return page.waitForFunction(() => document.getElementById('status').textContent === 'ready');
}

module.exports = {
  chromium, launchBrowser, launchPersistentContext, sleep, waitFor, waitForLine, freePort, tradeLaunchToken,
  whenPageReady,
};
