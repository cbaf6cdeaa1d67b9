// The answers and event payloads the pages read, as the application sends
// them (snake_case members). Only what the pages read is typed; the
// application may send more.

export type ProxyState = 'running' | 'stopped';

export interface ProxyStatus {
  state: ProxyState | string;
  message: string | null;
}

export type BootstrapStage = 'enrollment' | 'onboarding' | 'delivery' | 'ready';

export interface EnrollmentStatusView {
  [member: string]: unknown;
}

export interface BootstrapStatusView {
  stage: BootstrapStage;
  enrollment: EnrollmentStatusView;
  onboarding_completed: boolean;
  delivery_ready: boolean;
}

// The payload of "delivery:state" and the answer of get_delivery_state. The
// clearing payload is {state: null} alone.
export interface InstallerStatePayload {
  state?: string | null;
  title?: string;
  subtitle?: string;
  copy?: string;
  detail?: string | null;
  canStart?: boolean;
  canDismiss?: boolean;
  [member: string]: unknown;
}

// One sensitive span; start and end are UTF-8 byte offsets into the
// outcome's content.
export interface DetectedEntity {
  entity_group: string;
  word: string;
  score: number;
  start: number;
  end: number;
}

export type ReasonDetail =
  | { type: 'injection'; message: string }
  | { type: 'sensitive'; entities: DetectedEntity[] };

// What the detection engine concluded about one request: the decision
// pop-up's outcome, and the argument of open_preview_window.
export interface AnalysisOutcome {
  verdict: string;
  score: number;
  content?: string | null;
  reasons: ReasonDetail[];
}

export interface KpiCardView {
  key: string;
  label: string;
  value: string | number | null;
  subtext: string | null;
  status: string | null;
  status_label: string | null;
  icon: string | null;
}

export interface ProtectionStatusView {
  status: string;
  is_active: boolean;
  status_label: string;
}

export interface RecentAuditItemView {
  audit_id: string;
  trail_id: string;
  title: string;
  audit_type: string;
  decision: string;
  risk_level: string;
  timestamp_ms: number;
  time_label: string;
  app_name: string;
  host: string;
}

export interface TrayActiveAppView {
  live_id: string;
  app_id: string;
  app_name: string;
  process_id: number | null;
  status: string;
  action_state: string;
  icon_hint: string | null;
}

export interface TrayActiveHostView {
  live_id: string;
  host_id: string;
  host: string;
  display_name: string;
  status: string;
  action_state: string;
  icon_hint: string | null;
}

export interface TrayWindowView {
  protection_status: ProtectionStatusView;
  kpis: KpiCardView[];
  active_apps: TrayActiveAppView[];
  active_hosts: TrayActiveHostView[];
  last_activities: RecentAuditItemView[];
}

export interface HistoryBarView {
  day_key: string;
  label: string;
  total_audits: number;
  blocked_audits: number;
}

export interface TopEntityRatioView {
  entity_type: string;
  entity_id: string;
  label: string;
  approved_count: number;
  blocked_count: number;
  approved_ratio: number;
  blocked_ratio: number;
}

export interface LivePreviewGroupView {
  active_items: number;
  top_entities: TopEntityRatioView[];
}

export interface DashboardPageView {
  kpis: KpiCardView[];
  history: HistoryBarView[];
  live_preview: { apps: LivePreviewGroupView; hosts: LivePreviewGroupView };
  recent_audits: RecentAuditItemView[];
}

export interface PaginationView {
  page: number;
  page_size: number;
  total_items: number;
  total_pages: number;
  has_previous: boolean;
  has_next: boolean;
}

export interface LiveMonitorListItemView {
  live_id: string;
  trail_id: string | null;
  chat_id: string | null;
  app_name: string;
  host: string;
  status: string;
  phase: string;
  current_signal: string;
  risk_score: number | null;
  updated_at_ms: number;
}

export interface LiveEventItemView {
  event_id: string;
  event_type: string;
  signal_type: string;
  title: string;
  description: string;
  timestamp_ms: number;
  latency_ms: number | null;
  payload_json: string | null;
}

export interface SelectedMonitorView extends LiveMonitorListItemView {
  current_app_decision: string | null;
  current_host_decision: string | null;
  events: LiveEventItemView[];
  signals: unknown[];
}

export interface LiveMonitoringPageView {
  kpis: KpiCardView[];
  filters: { signals: string[]; statuses: string[] };
  monitors: LiveMonitorListItemView[];
  pagination: PaginationView;
  selected_monitor: SelectedMonitorView | null;
}

export interface AuditListItemView {
  audit_id: string;
  trail_id: string;
  chat_id: string | null;
  title: string;
  audit_type: string;
  app_name: string;
  host: string;
  decision: string;
  risk_level: string;
  timestamp_ms: number;
}

export interface AuditTrailTimelineItemView {
  audit_id: string;
  audit_type: string;
  decision: string;
  risk_level: string;
  started_at_ms: number;
  total_latency_ms: number | null;
}

export interface SelectedAuditView {
  trail: {
    trail_id: string;
    chat_id: string | null;
    app_name: string;
    host: string;
    created_at_ms: number;
    ended_at_ms: number | null;
    final_decision: string | null;
    threat_level: string | null;
    risk_score: number | null;
    audit_count: number;
  };
  audit: {
    audit_id: string;
    audit_type: string;
    decision: string;
    risk_level: string;
    started_at_ms: number;
    ended_at_ms: number | null;
    app_name: string;
    host: string;
    original_content: string | null;
    normalized_content: string | null;
    result_meta_json: string | null;
    metrics: {
      detection_latency_ms: number | null;
      model_latency_ms: number | null;
      total_latency_ms: number | null;
    } | null;
  };
  trail_audits: AuditTrailTimelineItemView[];
  feedback: { feedback_id: string; user_action: string; correct_label: string | null; created_at_ms: number } | null;
}

export interface AuditsPageView {
  kpis: KpiCardView[];
  filters: { apps: string[]; hosts: string[]; types: string[]; decisions: string[] };
  items: AuditListItemView[];
  pagination: PaginationView;
  selected_audit: SelectedAuditView | null;
}

export interface SettingItemView {
  key: string;
  value: string;
  updated_at: number;
}

export interface SettingsPageView {
  settings: SettingItemView[];
  protection_status: ProtectionStatusView;
}

export interface PolicySetSummaryView {
  id: string;
  name: string;
  enabled: boolean;
  rule_count: number;
}

export interface PolicyRuleSummaryView {
  id: string;
  policy_set_id: string;
  registry_key: string;
  kind: string;
  display_name: string | null;
  description: string | null;
  scope_key: string | null;
  scope_kind: string | null;
  effect: 'allow' | 'block';
  updated_at: number;
}

export interface DiscoveredRegistryItemView {
  id: string;
  kind: string;
  key: string;
  display_name: string | null;
  description: string | null;
  vendor: string | null;
  category: string | null;
}

export interface PolicyDefaultView {
  request_kind: string;
  effect: 'default_allow' | 'default_block';
  updated_at: number;
}

export interface PoliciesPageView {
  policy_sets: PolicySetSummaryView[];
  rules: PolicyRuleSummaryView[];
  discovered: DiscoveredRegistryItemView[];
  policy_defaults: PolicyDefaultView[];
}
