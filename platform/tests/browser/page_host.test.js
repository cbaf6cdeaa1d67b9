// Browser test of the page host: Debian's Chromium, driven by playwright-core,
// against the small test host program.
//
//   node page_host.test.js TEST_HOST_BINARY PAGES_DIR
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');

const { launchPersistentContext, waitForLine, whenPageReady } = require('./browser.js');

const [hostBinary, pagesDir] = process.argv.slice(2);

let host;          // the test host process
let hostExit;      // resolves with its exit code
let addressesFile; // where the host writes its addresses
let addresses;     // the addresses file's content at start
const tokens = new Set();  // every launch token the file ever held
let cookie;        // the session cookie this test process traded a token for
let context;       // the browser context
let foreign;       // a server on another port: another site in the same browser
let scratch;
let hostOutput = '';  // everything the test host printed

// A raw request to the host with chosen headers; resolves with the status.
function rawRequest(headers, requestPath = '/__taviscor/windows') {
  const url = new URL(addresses.origin);
  return new Promise((resolve, reject) => {
    const req = http.request({ host: url.hostname, port: url.port, path: requestPath, headers }, (res) => {
      res.resume();
      res.on('end', () => resolve(res.statusCode));
    });
    req.on('upgrade', (res, socket) => { socket.destroy(); resolve(101); });
    req.on('error', reject);
    req.end();
  });
}

// The addresses file as it is now: each launch address works once, and the
// file then holds the next one.
function freshAddresses() {
  const now = JSON.parse(fs.readFileSync(addressesFile, 'utf8'));
  tokens.add(new URL(now.launch).searchParams.get('token'));
  return now;
}

// The session cookie, traded for a launch token as a browser does.
async function sessionCookie() {
  if (!cookie) {
    const res = await fetch(freshAddresses().launch, { redirect: 'manual' });
    assert.equal(res.status, 303);
    cookie = res.headers.get('set-cookie').split(';')[0];
  }
  return cookie;
}

async function listing() {
  const res = await fetch(addresses.origin + '/__taviscor/windows', { headers: { Cookie: await sessionCookie() } });
  assert.equal(res.status, 200);
  return res.json();
}

async function openWindow(label) {
  const page = await context.newPage();
  await page.goto(freshAddresses().windows[label]);
  await whenPageReady(page);
  return page;
}

// Opens the never-connected pop-up window "block-alert-ID"; its address.
async function freshWindow(id) {
  const page = await openWindow('main');
  const address = await page.evaluate((i) => window.taviscorHost.invoke('open_popup', { id: i }), id);
  await page.close();
  return address;
}

// Whether the page's socket was accepted.
const connects = (page) => page.evaluate(() => window.taviscorHost.connected().then(() => true, () => false));

before(async () => {
  scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'taviscor-pagehost-'));
  host = spawn(hostBinary, [pagesDir, path.join(scratch, 'root')], { stdio: ['ignore', 'pipe', 'inherit'] });
  hostExit = new Promise((resolve) => host.on('exit', (code) => resolve(code)));
  host.stdout.on('data', (chunk) => { hostOutput += chunk; });
  addressesFile = await waitForLine(host.stdout, 'TEST-HOST-READY ');
  assert.equal(fs.statSync(addressesFile).mode & 0o777, 0o600);
  addresses = freshAddresses();

  foreign = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html' });
    res.end('<!doctype html><title>another site</title>');
  });
  await new Promise((resolve) => foreign.listen(0, '127.0.0.1', resolve));

  context = await launchPersistentContext(path.join(scratch, 'profile'));
});

after(async () => {
  if (context) await context.close();
  if (foreign) foreign.close();
  if (host && host.exitCode === null) host.kill('SIGKILL');
  fs.rmSync(scratch, { recursive: true, force: true });
});

test('a wrong token gets no cookie and no page', async () => {
  const page = await context.newPage();
  const refused = await page.goto(addresses.origin + '/__taviscor/open?token=' + '0'.repeat(64));
  assert.equal(refused.status(), 403);
  assert.equal((await page.goto(addresses.origin + '/index.html')).status(), 401);
  assert.deepEqual(await context.cookies(), []);
  await page.close();
});

test('the token is traded once for an HttpOnly SameSite=Strict cookie and is no credential after', async () => {
  const page = await context.newPage();
  const launch = freshAddresses().launch;
  const res = await page.goto(launch);
  assert.equal(res.status(), 200);
  const [cookie] = await context.cookies();
  assert.equal(cookie.httpOnly, true);
  assert.equal(cookie.sameSite, 'Strict');
  // The address is spent: not again, not as a bearer token; the file holds the next one.
  const spent = new URL(launch).searchParams.get('token');
  assert.equal((await fetch(launch, { redirect: 'manual' })).status, 403);
  assert.equal(await rawRequest({ Authorization: 'Bearer ' + spent, Host: new URL(addresses.origin).host }), 401);
  const next = freshAddresses().launch;
  assert.notEqual(next, launch);
  assert.equal(await rawRequest({ Authorization: 'Bearer ' + new URL(next).searchParams.get('token'),
    Host: new URL(addresses.origin).host }), 401, 'an unspent token is no bearer credential either');
  const index = await page.goto(addresses.origin + '/index.html');
  assert.equal(index.status(), 200);
  const headers = index.headers();
  const port = new URL(addresses.origin).port;
  assert.match(headers['content-security-policy'], /script-src 'self';/);
  assert.match(headers['content-security-policy'], new RegExp(`connect-src 'self' ws://127\\.0\\.0\\.1:${port};`));
  assert.equal(headers['x-content-type-options'], 'nosniff');
  // An inline script is not the application's own: the policy blocks it.
  // (an inserted inline script runs during appendChild when it is allowed).
  assert.equal(await page.evaluate(() => {
    const s = document.createElement('script');
    s.textContent = 'window.inlineRan = true';
    document.head.appendChild(s);
    return window.inlineRan === true;
  }), false);
  await page.close();
});

test('a page calls a command and receives an emitted event', async () => {
  const page = await openWindow('main');
  const result = await page.evaluate(async () => {
    const host = window.taviscorHost;
    const echoed = await host.invoke('echo', { a: 1, nested: { b: [true, null] } });
    const got = new Promise((resolve) => host.listen('test:hello', (e) => resolve(e.payload)));
    await host.invoke('emit_hello', { n: 5 });
    return { echoed, event: await got, me: await host.invoke('whoami', {}) };
  });
  assert.deepEqual(result.echoed, { a: 1, nested: { b: [true, null] } });
  assert.deepEqual(result.event, { n: 5, from: 'main' });
  assert.equal(result.me, 'main');
  // The page showed its own window; the record follows.
  const main = (await listing()).windows.find((w) => w.label === 'main');
  assert.equal(main.visible, true);
  assert.equal(main.connected, true);
  await page.close();
});

test('unknown commands and bad arguments answer with their texts', async () => {
  const page = await openWindow('main');
  const errors = await page.evaluate(async () => {
    const host = window.taviscorHost;
    const fail = (p) => p.then(() => 'answered', (e) => e);
    return {
      unknown: await fail(host.invoke('no_such_command', {})),
      missing: await fail(host.invoke('needs_arg', {})),
      wrongType: await fail(host.invoke('needs_arg', { name: 5 })),
      notObject: await fail(host.invoke('needs_arg', [1])),
      ok: await host.invoke('needs_arg', { name: 'x' }),
    };
  });
  assert.equal(errors.unknown, 'command no_such_command not found');
  assert.equal(errors.missing, 'command needs_arg is missing its argument name');
  assert.equal(errors.wrongType, 'command needs_arg: argument name must be a string');
  assert.equal(errors.notObject, 'command needs_arg: arguments must be a JSON object');
  assert.equal(errors.ok, 'hello x');
  await page.close();
});

test('two pages with a long command pending still get fast answers', async () => {
  const main = await openWindow('main');
  await main.evaluate(() => window.taviscorHost.invoke('open_popup', { id: 'A' }));
  await main.evaluate(() => window.taviscorHost.invoke('open_popup', { id: 'B' }));
  const a = await openWindow('block-alert-A');
  const b = await openWindow('block-alert-B');
  await a.evaluate(() => { window.longAnswer = window.taviscorHost.invoke('long', {}); });
  assert.deepEqual(await b.evaluate(() => window.taviscorHost.invoke('echo', { from: 'B' })), { from: 'B' });
  assert.deepEqual(await a.evaluate(() => window.taviscorHost.invoke('echo', { from: 'A' })), { from: 'A' });
  assert.equal(await main.evaluate(() => window.taviscorHost.invoke('whoami', {})), 'main');
  assert.equal(await b.evaluate(() => window.taviscorHost.invoke('release', {})), 1);
  assert.equal(await a.evaluate(() => window.longAnswer), 'released');

  // Only the page of block-alert-X answers block-decision://X.
  const refused = (page, event) =>
    page.evaluate((name) => window.taviscorHost.emit(name, 'ignore').then(() => 'sent', (e) => e), event);
  assert.match(await refused(a, 'block-decision://B'), /may not emit/);
  assert.match(await refused(main, 'block-decision://A'), /may not emit/);
  assert.equal(await refused(a, 'block-decision://A'), 'sent');
  assert.equal(await b.evaluate(() => window.taviscorHost.emit('block-decision://B', 'encode')), null);
  const decisions = await main.evaluate(() => window.taviscorHost.invoke('decisions', {}));
  assert.deepEqual(decisions, { A: '"ignore"', B: '"encode"' });

  // A ticket works for one page at a time: the second page holding A's ticket is refused.
  const copy = await context.newPage();
  await copy.goto(freshAddresses().windows['block-alert-A']);
  assert.equal(await connects(copy), false);
  await Promise.all([a.close(), b.close(), main.close(), copy.close()]);
});

test('no page learns another window\'s ticket from the listing or the index', async () => {
  await freshWindow('T');
  const page = await openWindow('main');
  const seen = await page.evaluate(async () => ({
    listing: await (await fetch('/__taviscor/windows')).text(),
    index: await (await fetch('/__taviscor/')).text(),
  }));
  const tickets = Object.values(freshAddresses().windows).map((a) => new URL(a).searchParams.get('ticket'));
  assert.ok(tickets.length >= 2);
  for (const text of [seen.listing, seen.index]) {
    assert.equal(text.includes('ticket'), false, text);
    for (const ticket of tickets) assert.equal(text.includes(ticket), false);
  }
  assert.ok(JSON.parse(seen.listing).windows.some((w) => w.label === 'block-alert-T'));
  await page.close();
});

// Opens a raw connection, sends `request`, resolves with the first line of
// the answer and the socket.
function rawExchange(request) {
  const url = new URL(addresses.origin);
  return new Promise((resolve, reject) => {
    const socket = net.connect(Number(url.port), url.hostname, () => socket.write(request));
    socket.once('data', (data) => resolve({ status: data.toString('latin1').split('\r\n')[0], socket }));
    socket.on('error', reject);
  });
}

test('a page that comes back gets its socket while the host still holds the old one', async () => {
  // As when a page reloads: the new socket arrives before the host has read
  // that the old one is gone.
  const ticket = new URL(await freshWindow('R')).searchParams.get('ticket');
  const upgrade = [`GET /__taviscor/ws?ticket=${ticket} HTTP/1.1`, `Host: ${new URL(addresses.origin).host}`,
    `Origin: ${addresses.origin}`, `Cookie: ${await sessionCookie()}`, 'Connection: Upgrade', 'Upgrade: websocket',
    'Sec-WebSocket-Version: 13', 'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==', '', ''].join('\r\n');
  const first = await rawExchange(upgrade);
  assert.match(first.status, / 101 /);
  const second = rawExchange(upgrade);
  await listing();  // the host has read the second upgrade by now
  first.socket.destroy();
  const { status, socket } = await second;
  assert.match(status, / 101 /);
  socket.destroy();
});

test('a window outside the permission set calls commands but no framework operation', async () => {
  const page = await openWindow('stranger');
  const r = await page.evaluate(async () => {
    const host = window.taviscorHost;
    return {
      me: await host.invoke('whoami', {}),
      show: await host.currentWindow.show().then(() => 'shown', (e) => e),
      listen: await host.listen('test:hello', () => {}).then(() => 'listening', (e) => e),
    };
  });
  assert.equal(r.me, 'stranger');
  assert.match(r.show, /not allowed/);
  assert.match(r.listen, /not allowed/);
  await page.close();
});

test('another site in the same browser cannot open a socket', async () => {
  // The cookie is same-site for 127.0.0.1 on any port; the Origin check refuses.
  const address = await freshWindow('C');
  const ticket = new URL(address).searchParams.get('ticket');
  const page = await context.newPage();
  await page.goto(`http://127.0.0.1:${foreign.address().port}/`);
  const outcome = await page.evaluate((url) => new Promise((resolve) => {
    const ws = new WebSocket(url);
    ws.onopen = () => resolve('open');
    ws.onclose = () => resolve('closed');
  }), addresses.origin.replace('http:', 'ws:') + '/__taviscor/ws?ticket=' + ticket);
  assert.equal(outcome, 'closed');
  // The same ticket still works from the application's own page.
  await page.goto(address);
  assert.equal(await connects(page), true);
  await page.close();
});

test('a wrong Host or a foreign Origin is refused on requests and upgrades', async () => {
  const port = new URL(addresses.origin).port;
  const auth = { Cookie: await sessionCookie() };
  assert.equal(await rawRequest({ ...auth, Host: `127.0.0.1:${port}` }), 200);
  assert.equal(await rawRequest({ ...auth, Host: `localhost:${port}` }), 403);
  assert.equal(await rawRequest({ ...auth, Host: `attacker.example:${port}` }), 403);
  assert.equal(await rawRequest({ ...auth, Host: `127.0.0.1:${port}`, Origin: 'http://attacker.example' }), 403);
  const upgrade = { Connection: 'Upgrade', Upgrade: 'websocket', 'Sec-WebSocket-Version': '13',
    'Sec-WebSocket-Key': 'dGhlIHNhbXBsZSBub25jZQ==' };
  const ticket = new URL(await freshWindow('D')).searchParams.get('ticket');
  const wsPath = '/__taviscor/ws?ticket=' + ticket;
  const good = { ...auth, ...upgrade, Host: `127.0.0.1:${port}`, Origin: addresses.origin };
  assert.equal(await rawRequest({ ...good, Host: `localhost:${port}` }, wsPath), 403);
  assert.equal(await rawRequest({ ...good, Origin: 'http://attacker.example' }, wsPath), 403);
  const { Origin, ...noOrigin } = good;
  assert.equal(await rawRequest(noOrigin, wsPath), 403);
  assert.equal(await rawRequest({ ...good, Cookie: 'taviscor_session=' + '1'.repeat(64) }, wsPath), 401);
  assert.equal(await rawRequest(good, wsPath), 101);
});

test('frames go through the strict reader and their size is limited', async () => {
  // A page of our own origin without the bridge, speaking the protocol by hand.
  const ticket = new URL(await freshWindow('E')).searchParams.get('ticket');
  const page = await context.newPage();
  await page.goto(addresses.origin + '/__taviscor/windows');
  const replies = await page.evaluate((url) => new Promise((resolve) => {
    const ws = new WebSocket(url);
    const got = [];
    ws.onopen = () => {
      ws.send('{"id": 1, "op": "invoke", "cmd": "echo", "args": {"a": 1, "a": 2}}');
      ws.send('{"id": 2, "op": "invoke", "cmd": "echo", "args": {"a": "\\ud800"}}');
      ws.send('[' .repeat(2000) + ']'.repeat(2000));
      ws.send(JSON.stringify({ id: 3, op: 'invoke', cmd: 'echo', args: { ok: true } }));
      ws.send(JSON.stringify({ id: 4, op: 'invoke', cmd: 'echo', args: { big: 'x'.repeat(2 * 1024 * 1024) } }));
    };
    ws.onmessage = (m) => got.push(JSON.parse(m.data));
    ws.onclose = (e) => resolve({ got, code: e.code });
  }), addresses.origin.replace('http:', 'ws:') + '/__taviscor/ws?ticket=' + ticket);
  assert.equal(replies.got.length, 4);
  assert.match(replies.got[0].error, /duplicate object key/);
  assert.equal(replies.got[0].id, null);
  assert.match(replies.got[1].error, /^malformed message/, 'a lone surrogate is no Unicode text');
  assert.match(replies.got[2].error, /nesting deeper than 1024/);
  assert.deepEqual(replies.got[3], { id: 3, ok: true, value: { ok: true } });
  assert.notEqual(replies.code, 1000, 'the oversized message ends the connection');
  await page.close();
});

test('in development builds windows open on the development server', async () => {
  const devUrl = `http://127.0.0.1:${foreign.address().port}`;
  const dev = spawn(hostBinary, [pagesDir, path.join(scratch, 'dev-root'), devUrl],
    { stdio: ['ignore', 'pipe', 'inherit'] });
  const devExit = new Promise((resolve) => dev.on('exit', (code) => resolve(code)));
  try {
    const file = await waitForLine(dev.stdout, 'TEST-HOST-READY ');
    const devAddresses = JSON.parse(fs.readFileSync(file, 'utf8'));
    const hostPort = new URL(devAddresses.origin).port;
    const res = await fetch(devAddresses.windows.main, { redirect: 'manual' });
    assert.equal(res.status, 303);
    const location = res.headers.get('location');
    assert.ok(location.startsWith(devUrl + '/index.html#taviscor-ticket='), location);
    assert.ok(location.endsWith('&taviscor-host=127.0.0.1:' + hostPort), location);
    const cookie = res.headers.get('set-cookie').split(';')[0];
    const ticket = new URLSearchParams(new URL(location).hash.slice(1)).get('taviscor-ticket');
    const upgrade = { Connection: 'Upgrade', Upgrade: 'websocket', 'Sec-WebSocket-Version': '13',
      'Sec-WebSocket-Key': 'dGhlIHNhbXBsZSBub25jZQ==', Host: `127.0.0.1:${hostPort}`, Cookie: cookie };
    const saved = addresses;
    addresses = devAddresses;  // rawRequest talks to the development host
    try {
      assert.equal(await rawRequest({ ...upgrade, Origin: 'http://127.0.0.1:1' }, '/__taviscor/ws?ticket=' + ticket), 403);
      assert.equal(await rawRequest({ ...upgrade, Origin: devUrl }, '/__taviscor/ws?ticket=' + ticket), 101);
      assert.equal(await rawRequest({ Cookie: cookie, Host: `127.0.0.1:${hostPort}` }, '/index.html'), 404);
    } finally {
      addresses = saved;
    }
  } finally {
    dev.kill('SIGTERM');
    await devExit;
  }
});

test('the tray and window records are driven over the listing; Quit ends the host with status 0', async () => {
  const session = await sessionCookie();
  const drive = (body, origin = addresses.origin) => fetch(addresses.origin + '/__taviscor/drive', {
    method: 'POST', headers: { Cookie: session, ...(origin ? { Origin: origin } : {}) }, body: JSON.stringify(body),
  }).then((r) => r.status);
  assert.equal(await drive({ action: 'reopen' }, null), 403, 'a POST on the cookie must show its origin');
  const data = await listing();
  assert.deepEqual(data.trays.map((t) => t.menu.map((m) => m.id)), [['quit']]);
  assert.equal(data.windows.find((w) => w.label === 'main').visible, true);
  // The test host hides "main" on a close request, as the shell does.
  assert.equal(await drive({ action: 'close', label: 'main' }), 200);
  for (let i = 0; i < 2000 && (await listing()).windows.find((w) => w.label === 'main').visible; i++) {
    await new Promise((resolve) => setImmediate(resolve));
  }
  assert.equal((await listing()).windows.find((w) => w.label === 'main').visible, false);
  assert.equal(await drive({ action: 'menu', item: 'nope' }), 400);
  assert.equal(await drive({ action: 'menu', item: 'quit' }), 200);
  assert.equal(await hostExit, 0);
  // A person sees each window open and where its address is, but no address
  // (a window's own opens only where the cookie is); no token, no ticket.
  assert.match(hostOutput, /\[PageHost\] window block-alert-A \(Taviscor Alert\) opened; its address is in \S+page-host-addresses\.json/);
  assert.doesNotMatch(hostOutput, /https?:\/\/|ticket=/);
  for (const token of tokens) assert.equal(hostOutput.includes(token), false);
});

// Last: its host's session cookie takes the place of the first host's in the
// shared browser (cookies do not tell ports apart).
test('only the tray and dashboard pages may connect to the sign-in service', async () => {
  const signIn = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'application/json', 'Access-Control-Allow-Origin': '*' });
    res.end('{"signed_in":false}');
  });
  await new Promise((resolve) => signIn.listen(0, '127.0.0.1', resolve));
  const origin = `http://127.0.0.1:${signIn.address().port}`;
  const start = (root, signInOrigin) => {
    const child = spawn(hostBinary, [pagesDir, path.join(scratch, root)],
      { stdio: ['ignore', 'pipe', 'inherit'], env: { ...process.env, TAVISCOR_SIGNIN_ORIGIN: signInOrigin } });
    return { child, exit: new Promise((resolve) => child.on('exit', (code) => resolve(code))) };
  };
  const host2 = start('signin-root', origin);
  try {
    const file = await waitForLine(host2.child.stdout, 'TEST-HOST-READY ');
    const listed = () => JSON.parse(fs.readFileSync(file, 'utf8'));
    const reach = (page) => page.evaluate((o) => fetch(o + '/session').then((r) => r.json(), (e) => String(e)), origin);
    const main = await context.newPage();
    await main.goto(listed().windows.main);
    await whenPageReady(main);
    assert.deepEqual(await reach(main), { signed_in: false });
    const policy = (await main.evaluate(() => fetch('/index.html').then((r) => r.headers.get('content-security-policy'))));
    assert.match(policy, new RegExp(`connect-src 'self' ws://127\\.0\\.0\\.1:\\d+ ${origin};`));
    // A pop-up shows what intercepted traffic carried: it reaches nothing else.
    const address = await main.evaluate(() => window.taviscorHost.invoke('open_popup', { id: 'signin' }));
    const popup = await context.newPage();
    await popup.goto(address);
    await whenPageReady(popup);
    assert.match(await reach(popup), /TypeError/);
    const popupPolicy = await popup.evaluate(() => fetch('/popup.html').then((r) => r.headers.get('content-security-policy')));
    assert.equal(popupPolicy.includes(origin), false, popupPolicy);
    await main.close();
    await popup.close();
  } finally {
    host2.child.kill('SIGTERM');
    await host2.exit;
  }
  // Anything but an https origin or a loopback http one: the host does not start.
  for (const bad of ['http://accounts.example.com', `${origin}; script-src *`]) {
    const refused = start('signin-bad-root', bad);
    assert.notEqual(await refused.exit, 0, bad);
  }
  signIn.close();
});
