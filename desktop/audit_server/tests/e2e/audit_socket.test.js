// End-to-end tests of the audit socket in the real taviscor-desktop binary
// (development mode, the detection engine with its built-in rules only): the
// stand-in sidecar sends the requests, a held request is answered in the
// stand-in decision pop-up page in Debian's Chromium (playwright-core), and
// the audits are read back from the store file.
//
//   node audit_socket.test.js DESKTOP_BINARY PAGES_DIR SIDECAR_BINARY
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const harness = require('../../../testing/e2e/harness.js');

const [desktopBinary, pagesDir, sidecarBinary] = process.argv.slice(2);
const SECRET = 'e2e-rendezvous-secret-0123456789abcdef';
const REPLY_KEYS = ['req_id', 'translated_content', 'type', 'user_allowed', 'verdict'];

// The stored audits can take a moment behind the replies.
const waitFor = (check, what) => harness.waitFor(check, what, { limitMs: 60000 });

// One run of the application in a home folder of its own, the engine loaded
// with rules only and the rendezvous secret known to the stand-in sidecar.
class Desktop extends harness.Desktop {
  constructor() {
    super({ binary: desktopBinary, pages: pagesDir, prefix: 'taviscor-audit-e2e-', env: harness.rulesOnlyAuditEnv(SECRET) });
    this.socket = this.dataFile('audit_ingest.sock');
  }
  ready() {
    return super.ready({ lines: harness.AUDIT_READY_LINES });
  }
}

// Runs `sidecar audit` with `entries`; resolves with its exit status and its
// printed lines. `wrap` runs it under another program (another user).
function sidecar(app, entries, { wrap = [], secret = SECRET } = {}) {
  return harness.sidecarAudit(sidecarBinary, app, entries, { wrap, secret });
}

const { popupWindows } = harness;

// Sends one held request, answers its pop-up by clicking `button` and gives
// the sidecar's line for it with the text the pop-up showed.
async function sendHeld(app, entry, button) {
  const running = sidecar(app, [entry]);
  const record = await waitFor(async () => (await popupWindows(app))[0], 'the decision pop-up');
  assert.match(record.label, new RegExp(`^block-alert-${entry.req_id}-`));
  const page = await app.openPage(record.label);
  const shown = await page.textContent('#content');
  const reasons = await page.textContent('#reasons');
  await page.click('#' + button);
  const result = await running;
  assert.equal(result.code, 0, result.err);
  await page.context().close();
  await waitFor(async () => (await popupWindows(app)).length === 0, 'the pop-up to close');
  return { line: result.lines[0], shown, reasons };
}

function storedAudits(app) {
  return app.sqlJson(`
    SELECT a.id, a.trail_id, a.audit_type, r.action, r.threat_level, r.meta_json, c.input_text, c.output_text,
           m.total_latency_ms, f.user_action, t.final_decision, app.key AS app_name,
           host.key AS host_name
    FROM audits a
    JOIN audit_results r ON r.id = a.result_id
    JOIN audit_content c ON c.audit_id = a.id
    JOIN metrics m ON m.audit_id = a.id
    JOIN audit_trails t ON t.id = a.trail_id
    LEFT JOIN registries app ON app.id = t.app_id
    LEFT JOIN registries host ON host.id = t.host_id
    LEFT JOIN feedback f ON f.audit_id = a.id
    ORDER BY a.start_ts, a.id`);
}

const metadata = { source_application: 'Chat', destination_host: 'api.example.com' };
const sensitive = 'please mail jane.doe@example.com the report';

test('allow, encode and block end to end: replies, pop-up answers in the browser, stored audits', async () => {
  const app = await new Desktop().ready();
  try {
    assert.equal(fs.statSync(app.socket).mode & 0o777, 0o600);

    const allowed = await sidecar(app, [{ req_id: 'r-allow', metadata: { ...metadata, flow_id: 'flow-1' },
      document: { request_message: 'what is the weather in Lisbon', audit_type: 'request' } }]);
    assert.equal(allowed.code, 0, allowed.err);
    const allowReply = allowed.lines[0].reply;
    assert.deepEqual(Object.keys(allowReply), REPLY_KEYS);
    assert.deepEqual(allowReply,
      { req_id: 'r-allow', translated_content: null, type: 'audit_result', user_allowed: false, verdict: 'allow' });

    const encoded = await sendHeld(app, { req_id: 'r-encode', metadata, document: { request_message: sensitive } },
      'encode');
    assert.equal(encoded.shown, sensitive);
    assert.match(encoded.reasons, /EMAIL/);
    const encodeReply = encoded.line.reply;
    assert.deepEqual(Object.keys(encodeReply), REPLY_KEYS);
    assert.equal(encodeReply.verdict, 'translate');
    assert.equal(encodeReply.user_allowed, true);
    assert.equal(typeof encodeReply.translated_content, 'string');
    // Sealed under the secret: the sidecar opened it.
    assert.ok(!encodeReply.translated_content.includes('jane'), encodeReply.translated_content);
    const translated = encoded.line.translated_text;
    assert.ok(translated.startsWith('please mail ') && !translated.includes('jane.doe@example.com'), translated);

    const blocked = await sendHeld(app, { req_id: 'r-block', metadata, document: { request_message: sensitive } },
      'block');
    assert.deepEqual(blocked.line.reply,
      { req_id: 'r-block', translated_content: null, type: 'audit_result', user_allowed: false, verdict: 'block' });

    // Agent mode blocks without asking.
    const main = await app.openPage('main');
    await main.evaluate(() => window.taviscorHost.invoke('save_setting', { key: 'agent_mode_enabled', value: true }));
    const agent = await sidecar(app, [{ req_id: 'r-agent', metadata, document: { request_message: sensitive } }]);
    assert.equal(agent.lines[0].reply.verdict, 'block');
    assert.equal((await popupWindows(app)).length, 0);
    await main.context().close();

    const audits = await waitFor(() => { const rows = storedAudits(app); return rows.length === 4 && rows; },
      'four stored audits');
    const byId = Object.fromEntries(audits.map((row) => [row.id, row]));
    assert.deepEqual(Object.keys(byId).sort(), ['r-agent', 'r-allow', 'r-block', 'r-encode']);
    const expected = {
      'r-allow': { trail_id: 'flow-1', action: 'allow', threat_level: 'low', user_action: null, final_decision: 'allow',
        input_text: 'what is the weather in Lisbon', output_text: null },
      'r-encode': { trail_id: 'r-encode', action: 'translate', threat_level: 'high', user_action: 'user_encoded',
        final_decision: 'translate', input_text: sensitive, output_text: translated },
      'r-block': { trail_id: 'r-block', action: 'block', threat_level: 'high', user_action: 'user_blocked',
        final_decision: 'block', input_text: sensitive, output_text: null },
      'r-agent': { trail_id: 'r-agent', action: 'block', threat_level: 'high', user_action: 'silently_blocked',
        final_decision: 'block', input_text: sensitive, output_text: null },
    };
    for (const [id, want] of Object.entries(expected)) {
      const row = byId[id];
      for (const [key, value] of Object.entries(want)) assert.equal(row[key], value, `${id}.${key}`);
      assert.equal(row.audit_type, 'request', id);
      assert.equal(row.app_name, 'Chat', id);
      assert.equal(row.host_name, 'api.example.com', id);
      assert.equal(typeof row.total_latency_ms, 'number', id);
      const meta = JSON.parse(row.meta_json);
      assert.deepEqual(Object.keys(meta), ['audit_data', 'confidence'], id);
      assert.equal(typeof meta.confidence, 'number', id);
    }
    // The raw content is the decrypted exchange document.
    assert.equal(JSON.parse(JSON.parse(byId['r-allow'].meta_json).audit_data).request_message,
      'what is the weather in Lisbon');
  } finally {
    assert.deepEqual(await app.stop(), { code: 0, signal: null }, app.stderr.slice(-6000));
  }
});

test('hostile frames are each refused and the server goes on serving', async () => {
  const app = await new Desktop().ready();
  try {
    const deep = '91'.repeat(2000) + 'c0';
    const result = await sidecar(app, [
      { raw_hex: '01000001' },                                                  // 16 MiB + 1 announced
      { raw_hex: '00000064616263', then: 'close' },                            // truncated payload
      { payload_hex: deep },                                                   // nesting deeper than 1024
      { payload_hex: '81a7636f6e74656e74c40178' },                             // a byte array value
      { req_id: 7, stage: false, metadata: ['not', 'a', 'map'], content: 1 },  // wrong types: read as absent
      { req_id: 'bad-base64', content: '%%%' },
      { req_id: 'after', document: { request_message: 'still serving' } },
    ]);
    assert.equal(result.code, 0, result.err);
    const lines = result.lines;
    assert.equal(lines.length, 7);
    for (const i of [0, 2, 3]) assert.equal(lines[i].closed, true, JSON.stringify(lines[i]));
    assert.equal(lines[1].ended, true);
    assert.deepEqual(lines[4].reply, { req_id: '', translated_content: null, type: 'audit_result', user_allowed: false,
      verdict: 'allow' });
    assert.equal(lines[5].reply.verdict, 'block');
    assert.equal(lines[6].reply.verdict, 'allow');

    // Content sealed under another secret fails its tag check.
    const wrongKey = await sidecar(app, [{ req_id: 'wrong-tag', document: { request_message: 'hello' } }],
      { secret: 'another-secret' });
    assert.equal(wrongKey.lines[0].reply.verdict, 'block');

    await waitFor(() => {
      const log = app.errors();
      return ['[AuditSocket] Client error: Payload too large: 16777217 bytes',
        '[AuditSocket] Client error: early eof',
        '[AuditSocket] Client error: MessagePack decode error',
        'binary and extension values are not accepted'].every((line) => log.includes(line));
    }, 'the client error lines');
    const decodeFailures = app.errors().split('\n').filter((l) => l.includes('[ERROR] Failed to decode/decrypt content: '));
    assert.equal(decodeFailures.length, 2, app.errors());

    // A peer of another user is rejected before any frame is read.
    if (process.getuid() === 0) {
      const other = await sidecar(app, [{ req_id: 'other-user', document: { request_message: 'hi' } }], {
        wrap: ['setpriv', '--reuid=65534', '--regid=65534', '--clear-groups', '--inh-caps=+dac_override',
          '--ambient-caps=+dac_override'],
      });
      assert.equal(other.code, 0, other.err);
      assert.equal(other.lines[0].closed, true, JSON.stringify(other.lines));
      await waitFor(() => app.errors().includes('[AuditSocket] Rejected connection from uid=65534 (expected 0)'),
        'the rejection line');
    }
    const last = await sidecar(app, [{ req_id: 'last', document: { request_message: 'the end' } }]);
    assert.equal(last.lines[0].reply.req_id, 'last');
    // Nothing of the refused frames reached the store; the decided requests did.
    await waitFor(() => app.sqlJson("SELECT id FROM audits WHERE id IN ('after', 'last')").length === 2,
      'the stored audits');
  } finally {
    assert.deepEqual(await app.stop(), { code: 0, signal: null }, app.stderr.slice(-6000));
  }
});
