// End-to-end test of the data service: the real taviscor-desktop binary in
// development mode serves a test page that calls every settings, page view,
// log, count, maintenance and backup command through the page host, in
// Debian's Chromium driven by playwright-core, against a fixture store.
//
//   node data_service.test.js DESKTOP_BINARY PAGES_DIR
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { Desktop, sqlite } = require('../../../testing/e2e/harness.js');

const [desktopBinary, pagesDir] = process.argv.slice(2);

// Two audits of one chat (one blocked), a live flow of that chat with two
// events, and a flow older than five minutes.
function seed(db) {
  const now = Date.now();
  sqlite(db, `
    INSERT INTO registries (id, kind, key, display_name, created_at, updated_at) VALUES
      ('app-1', 'app', 'Chat App', 'Chat App', ${now}, ${now}),
      ('host-1', 'host', 'api.example.com', NULL, ${now}, ${now});
    INSERT INTO audit_trails (id, chat_id, app_id, host_id, created_at, ended_at, final_decision, risk_score)
      VALUES ('trail-1', 'chat-1', 'app-1', 'host-1', ${now - 60000}, ${now - 30000}, 'allow', 0.2);
    INSERT INTO audit_results (id, action, threat_level, meta_json, created_at) VALUES
      ('result-1', 'block', 'high', NULL, ${now - 60000}), ('result-2', 'allow', 'low', NULL, ${now - 30000});
    INSERT INTO audits (id, trail_id, audit_type, result_id, start_ts, end_ts) VALUES
      ('audit-1', 'trail-1', 'request', 'result-1', ${now - 60000}, ${now - 60000}),
      ('audit-2', 'trail-1', 'request', 'result-2', ${now - 30000}, ${now - 30000});
    INSERT INTO audit_content (audit_id, input_text, output_text) VALUES
      ('audit-1', 'my card is 4111 1111 1111 1111', NULL), ('audit-2', 'hello', NULL);
    INSERT INTO live_monitoring (id, external_flow_id, chat_id, app_id, host_id, phase, status, current_signal,
      highest_risk_score, updated_at) VALUES
      ('live-1', 'flow-1', 'chat-1', 'app-1', 'host-1', 'analyzing', 'running', 'full_extraction_signal', 0.4, ${now - 1000}),
      ('live-0', 'flow-0', 'chat-0', 'app-1', 'host-1', 'done', 'running', 'host_signal', NULL, ${now - 400000});
    INSERT INTO live_events (id, live_id, event_type, signal_type, timestamp, data_json, latency_ms) VALUES
      ('event-1', 'live-1', 'extraction', 'full_extraction_signal', ${now - 2000}, '{"n":1}', 12.5),
      ('event-2', 'live-1', 'detection', 'host_signal', ${now - 1000}, '{"n":2}', 7.5),
      ('event-0', 'live-0', 'detection', 'host_signal', ${now - 400000}, '{"n":0}', 1.0);
  `);
}

test('a page calls every data service command through the page host', async () => {
  const app = await new Desktop({ binary: desktopBinary, pages: pagesDir, prefix: 'taviscor-data-service-',
    env: ({ home }) => ({ TMPDIR: home }) }).ready();
  try {
    seed(app.db);

    const page = await app.openPage('main');
    const results = await page.evaluate(() => window.runDataServiceChecks());
    const failed = results.filter((r) => !r.ok).map((r) => `${r.cmd}: ${r.name}: ${r.detail}`);
    assert.deepEqual(failed, [], failed.join('\n'));
    assert.ok(results.length >= 40, 'every check ran');

    // The backup: a 0600 file in a 0700 folder, holding the live chat only.
    const backup = results.find((r) => r.cmd === 'export_conversations_backup').value;
    assert.equal(path.dirname(backup), path.join(app.dataDir, 'backups'));
    assert.equal(fs.statSync(path.dirname(backup)).mode & 0o777, 0o700);
    assert.equal(fs.statSync(backup).mode & 0o777, 0o600);
    const document = JSON.parse(fs.readFileSync(backup, 'utf8'));
    assert.deepEqual(Object.keys(document), ['conversation_count', 'conversations', 'exported_at', 'version']);
    assert.equal(document.conversation_count, 1);
    assert.deepEqual(document.conversations['chat-1'].map((e) => e.n), [1, 2]);
    assert.match(document.exported_at, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00$/);
    await page.context().close();
  } finally {
    assert.deepEqual(await app.stop(), { code: 0, signal: null }, app.stderr);
  }
});
