// Calls every settings, page view, log, count, maintenance and backup
// command through the page host, as the application's pages do, and checks
// each reply. `window.runDataServiceChecks()` resolves with one record per
// check: {name, ok, detail}; the page also lists them as text.
'use strict';

(() => {
  const host = window.taviscorHost;

  // One call: {ok: true, value} or {ok: false, error}.
  async function call(cmd, args) {
    try {
      return { ok: true, value: await host.invoke(cmd, args) };
    } catch (error) {
      return { ok: false, error: String(error && error.message !== undefined ? error.message : error) };
    }
  }
  const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);
  const numbers = (events) => events.map((e) => e.n);

  // Each check: a title, the command, its arguments, and a test of the
  // reply that returns an empty text when it holds, else what was wrong.
  const answers = (test) => (r) => (r.ok ? test(r.value) : 'rejected: ' + r.error);
  const equals = (expected) => answers((v) => (same(v, expected) ? '' : 'got ' + JSON.stringify(v)));
  const rejects = (pattern) => (r) => (r.ok ? 'answered ' + JSON.stringify(r.value)
    : (pattern.test(r.error) ? '' : 'error text ' + JSON.stringify(r.error)));
  const holds = (what, predicate) => answers((v) => (predicate(v) ? '' : what + ' not so in ' + JSON.stringify(v).slice(0, 400)));

  const defaults = {
    detection_mode: 'protect', proxy_mode: 'extension', pi_detection_active: true, pii_detection_active: true,
    agent_mode_enabled: false, post_hoc_analysis_active: false, telemetry_enabled: true,
  };
  const checks = [
    // Settings.
    ['settings are the defaults', 'get_settings', {}, equals(defaults)],
    ['a proxy mode outside the two is refused', 'save_setting', { key: 'proxy_mode', value: 'system' },
      rejects(/^proxy_mode must be either 'extension' or 'regular'$/)],
    ['the onboarding flag is no setting', 'save_setting', { key: 'desktop_onboarding_completed', value: true },
      rejects(/^Unknown setting key: desktop_onboarding_completed$/)],
    ['a setting needs its key', 'save_setting', { value: true }, rejects(/missing its argument key/)],
    ['a boolean setting takes only booleans', 'save_setting', { key: 'telemetry_enabled', value: 'false' },
      rejects(/^telemetry_enabled must be a boolean$/)],
    ['agent mode is saved', 'save_setting', { key: 'agent_mode_enabled', value: true }, equals(null)],
    ['and read back', 'get_settings', {}, equals({ ...defaults, agent_mode_enabled: true })],
    // Page views, with the proxy stopped.
    ['the tray shows danger while the proxy is stopped', 'get_tray_window_view', {},
      holds('danger status', (v) => same(v.protection_status, { status: 'danger', is_active: false, status_label: 'Danger' })
        && v.last_activities.length === 2)],
    ['the dashboard cards read inactive', 'get_dashboard_page_view', {},
      holds('four cards, monitoring ones inactive', (v) => v.kpis.length === 4
        && v.kpis.filter((k) => k.key === 'audits_today')[0].status === 'inactive'
        && v.recent_audits.length === 2)],
    ['the audits page lists both audits', 'get_audits_page_view', {},
      holds('two items and a selection', (v) => v.items.length === 2 && v.pagination.total_items === 2
        && v.pagination.page_size === 20 && v.selected_audit.audit.audit_id === 'audit-2')],
    ['the audits page filters by decision', 'get_audits_page_view',
      { filters: { decision: 'block' }, selectedAuditId: null, pagination: { page: 0, page_size: 10 } },
      holds('one blocked audit', (v) => v.items.length === 1 && v.items[0].audit_id === 'audit-1')],
    ['the audits page takes filters as an array', 'get_audits_page_view',
      { filters: ['Chat App', null, null, null, null, null] }, holds('two items', (v) => v.items.length === 2)],
    ['a pagination needs its page size', 'get_audits_page_view', { pagination: { page: 0 } },
      rejects(/missing its argument pagination\.page_size/)],
    ['a page is not negative', 'get_audits_page_view', { pagination: { page: -1, page_size: 10 } },
      rejects(/pagination\.page must be a non-negative integer/)],
    ['the live page lists the live flow only', 'get_live_monitoring_page_view',
      { selectedLiveId: null, selectedPreviewType: null, selectedPreviewId: null, pagination: { page: 0, page_size: 10 } },
      holds('one monitor, selected', (v) => v.monitors.length === 1 && v.monitors[0].live_id === 'live-1'
        && v.selected_monitor.live_id === 'live-1')],
    ['a live selection is text', 'get_live_monitoring_page_view', { selectedLiveId: 5 },
      rejects(/selectedLiveId must be a string/)],
    ['the settings page shows the stored rows', 'get_settings_page_view', {},
      holds('the agent mode row and danger', (v) => v.settings.some((s) => s.key === 'agent_mode_enabled' && s.value === 'true')
        && v.protection_status.status === 'danger')],
    ['the policies page has its four lists in order', 'get_policies_page_view', {},
      holds('the four keys', (v) => same(Object.keys(v), ['policy_sets', 'rules', 'discovered', 'policy_defaults']))],
    // Live monitoring logs.
    ['the monitoring statistics', 'get_monitoring_stats', {},
      equals({ ai_flows_detected: 1, avg_latency: '10.0ms', monitored_flows: 1 })],
    ['the newest event of the flow at its highest level', 'get_monitoring_logs', {},
      holds('event 1', (v) => same(numbers(v), [1]) && v[0].chat_id === 'chat-1')],
    ['every recent event, newest first', 'get_monitoring_logs', { latestPerFlow: false },
      holds('events 2, 1', (v) => same(numbers(v), [2, 1]))],
    ['a page of the events', 'get_monitoring_logs', { latestPerFlow: false, page: 1, pageSize: 1 },
      holds('event 1', (v) => same(numbers(v), [1]))],
    ['the latest-per-flow switch is a boolean', 'get_monitoring_logs', { latestPerFlow: 'no' },
      rejects(/latestPerFlow must be a boolean/)],
    ['a flow in time order', 'get_flow_logs', { flowId: 'flow-1' }, holds('events 1, 2', (v) => same(numbers(v), [1, 2]))],
    ['an unknown flow has no events', 'get_flow_logs', { flowId: 'nope' }, equals([])],
    ['a flow needs its id', 'get_flow_logs', {}, rejects(/missing its argument flowId/)],
    // The audit log and its counts.
    ['one audit as a log record', 'get_log_detail_by_id', { requestId: 'audit-1' },
      holds('the blocked audit', (v) => v.request_id === 'audit-1' && v.action === 'block')],
    ['an unknown audit', 'get_log_detail_by_id', { requestId: 'nope' }, rejects(/^Log not found$/)],
    ['an audit needs its id', 'get_log_detail_by_id', { requestId: 7 }, rejects(/requestId must be a string/)],
    ['a page of the audit log, newest first', 'get_activity_logs', { page: 0, pageSize: 1 },
      holds('audit 2', (v) => v.length === 1 && v[0].request_id === 'audit-2')],
    ['the audit log page is not negative', 'get_activity_logs', { page: -1 },
      rejects(/page must be a non-negative integer/)],
    ['every audit', 'get_total_activity_count', {}, equals(2)],
    ['blocked audits', 'get_blocked_activity_count', {}, equals(1)],
    // Backup and maintenance.
    ['the conversations backup', 'export_conversations_backup', {},
      holds('a path in the backups folder', (v) => /\/backups\/taviscor-conversations-\d{8}-\d{6}\.json$/.test(v))],
    ['compacting', 'optimize_database', {}, equals(null)],
    ['and nothing lost', 'get_total_activity_count', {}, equals(2)],
    ['clearing the live data', 'clear_monitoring_logs', {}, equals(null)],
    ['leaves no events', 'get_monitoring_logs', { latestPerFlow: false }, equals([])],
    ['clearing the audit log', 'clear_activity_logs', {}, equals(null)],
    ['leaves no audits', 'get_total_activity_count', {}, equals(0)],
  ];

  window.runDataServiceChecks = async () => {
    const results = [];
    for (const [name, cmd, args, test] of checks) {
      const reply = await call(cmd, args);
      const detail = test(reply);
      results.push({ name, cmd, ok: detail === '', detail, value: reply.ok ? reply.value : undefined });
    }
    document.getElementById('results').textContent =
      results.map((r) => (r.ok ? 'ok   ' : 'FAIL ') + r.cmd + ': ' + r.name + (r.ok ? '' : ': ' + r.detail)).join('\n');
    return results;
  };

  host.connected().finally(() => { document.getElementById('status').textContent = 'ready'; });
})();
