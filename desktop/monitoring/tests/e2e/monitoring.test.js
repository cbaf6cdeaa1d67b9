// End to end with the real taviscor-desktop binary in development mode: the
// stand-in sidecar sends a recorded sequence of monitoring frames to the
// application's monitoring socket; the live rows land in the real database
// and a page in Debian's Chromium hears "policies_updated" and the
// extension's health.
//
//   node monitoring.test.js DESKTOP_BINARY PAGES_DIR SIDECAR_BINARY
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { Desktop } = require('../../../testing/e2e/harness.js');

const [desktopBinary, pagesDir, sidecarBinary] = process.argv.slice(2);

// The recorded sequence: what a sidecar and the extension send in one short
// session, MessagePack and JSON mixed, with the faults a peer can make.
const now = Date.now() / 1000;
const context = { host: 'api.chat.example', path: '/v1/chat' };
const sequence = [
  { msgpack: { message_id: 'ev-1', flow_id: 'flow-a', timestamp: now, current_signal: 'host_signal',
    app_name: 'ChatApp', context, latency: 3.5 } },
  { json: { message_id: 'ev-2', flow_id: 'flow-a', timestamp: now + 0.1, current_signal: 'full_extraction_signal',
    app_name: 'ChatApp', chat_id: 'chat-1', context, analysis: { score: 0.9 } } },
  { payload_hex: 'c1' },  // not MessagePack, not JSON: skipped, the connection goes on
  { msgpack: { message_id: 'ev-3', flow_id: 'flow-b', timestamp: now + 0.2, current_signal: 'policy_action_signal',
    app_name: 'Other', context: { host: 'api.other.example' },
    policy: { decision: 'block', item_type: 'host', identifier: 'api.other.example' } } },
  { json: { type: 'registry_discovery', kind: 'mcp_tool', key: 'tool-search', display_name: 'Search',
    parent_key: 'mcp-server-1', parent_kind: 'mcp_server' } },
  // The extension's report carries no message id: the server tracks it,
  // then ends that connection.
  { json: { type: 'extension_proxy_event', component: 'network_extension', level: 'warn',
    code: 'extension.proxy_unreachable', flow_id: 'flow-a', message: 'proxy down' }, then: 'reconnect' },
  { json: { message_id: 'ev-4', flow_id: 'flow-c', timestamp: now + 0.3, current_signal: 'host_signal',
    context: { host: 'api.chat.example' } } },  // no app: not stored
  { json: { message_id: 'ev-5', flow_id: 'flow-b', timestamp: now + 0.4, current_signal: 'host_signal',
    app_name: 'Other', context: { host: 'api.other.example' } } },
];

test('a recorded monitoring sequence ends as live rows and a discovery reaches a real page', async () => {
  const app = await new Desktop({ binary: desktopBinary, pages: pagesDir, prefix: 'taviscor-mon-' }).ready();
  // INFO lines, and the ERROR lines of the ".err" file beside them.
  const log = () => app.log() + app.errors();
  try {
    const socket = app.dataFile('monitoring_ingest.sock');
    assert.ok(log().includes(`[MonitoringIngest] Listening on ${socket}`), log());
    assert.equal(fs.statSync(socket).mode & 0o777, 0o600);

    const page = await app.openPage('main');
    await page.evaluate(async () => {
      for (const name of ['policies_updated', 'proxy:extension-health']) {
        await window.taviscorHost.listen(name, (event) => window.received.push({ name, payload: event.payload }));
      }
    });

    const description = path.join(app.home, 'sequence.json');
    fs.writeFileSync(description, JSON.stringify(sequence));
    const sent = execFileSync(sidecarBinary, ['monitor', description], {
      env: { PATH: process.env.PATH, TAVISCOR_MONITORING_SOCKET_PATH: socket }, encoding: 'utf8',
    });
    assert.deepEqual(JSON.parse(sent.trim()), { sent: sequence.length, connections: 2 });

    await app.waitFor(() => app.sql('SELECT COUNT(*) FROM live_events') === '4', 'four live events');
    assert.equal(app.sql('SELECT id, signal_type, event_type FROM live_events ORDER BY timestamp'),
      ['ev-1|host_signal|detection', 'ev-2|full_extraction_signal|response', 'ev-3|policy_action_signal|policy',
        'ev-5|host_signal|detection'].join('\n'));
    assert.equal(app.sql(`SELECT lm.external_flow_id, lm.current_signal, lm.chat_id, a.key, h.key
      FROM live_monitoring lm JOIN registries a ON a.id = lm.app_id JOIN registries h ON h.id = lm.host_id
      ORDER BY lm.external_flow_id`),
    ['flow-a|full_extraction_signal|chat-1|ChatApp|api.chat.example',
      'flow-b|policy_action_signal||Other|api.other.example'].join('\n'));
    assert.equal(app.sql('SELECT decision, item_type, identifier FROM policy_action_history'),
      'block|host|api.other.example');
    assert.equal(app.sql(`SELECT p.key || '>' || c.key || ':' || c.display_name FROM registry_relations r
      JOIN registries p ON p.id = r.parent_id JOIN registries c ON c.id = r.child_id`), 'mcp-server-1>tool-search:Search');

    // Both come from one connection, in the order they were sent.
    await page.waitForFunction(() => window.received.some((e) => e.name === 'proxy:extension-health'));
    const heard = await page.evaluate(() => window.received.filter((e) => e.name === 'policies_updated' ||
      e.name === 'proxy:extension-health'));
    assert.deepEqual(heard, [
      { name: 'policies_updated', payload: { key: 'tool-search' } },
      { name: 'proxy:extension-health',
        payload: { state: 'unavailable', message: 'Local proxy is unreachable; traffic is bypassing Taviscor.' } },
    ]);

    const lines = log();
    assert.ok(lines.includes('[MonitoringIngest] Invalid monitoring frame: '), lines);
    assert.ok(lines.includes('[ExtensionProxy][warn][extension.proxy_unreachable][flow=flow-a] proxy down'), lines);
    assert.ok(lines.includes('[MonitoringIngest][ExtensionHealth] Force-stop timer armed generation=1 wait_secs=61'),
      lines);
    assert.ok(lines.includes('[MonitoringIngest] Client error: monitoring payload missing message_id'), lines);
    await page.context().close();
  } finally {
    assert.deepEqual(await app.stop(), { code: 0, signal: null }, app.stderr.slice(-4000));
  }
});
