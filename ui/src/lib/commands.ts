// One wrapper per command the pages call. Each sends exactly one JSON object:
// camelCase keys at the top, the store's snake_case keys inside nested
// objects, every optional key present (null when not given), {} for a
// command without arguments. A failed call rejects with the application's
// error text (a string), which pages show unchanged.
//
// tests/command_table.test.ts holds these objects against the application's
// own command table.

import { errorText, pageHost } from './host';
import type {
  AnalysisOutcome,
  AuditsPageView,
  BootstrapStatusView,
  DashboardPageView,
  InstallerStatePayload,
  LiveMonitoringPageView,
  PoliciesPageView,
  ProxyStatus,
  SettingsPageView,
  TrayWindowView,
} from './views';

export type DashboardPage = 'dashboard' | 'live-monitoring' | 'audits' | 'policies' | 'settings';
export type RuleEffect = 'allow' | 'block';
export type PolicyDefaultEffect = 'default_allow' | 'default_block';
export type PolicyItemType = 'app' | 'host';

export interface Pagination {
  page: number;
  page_size: number;
}

export interface AuditFilters {
  app_name: string | null;
  host: string | null;
  audit_type: string | null;
  decision: string | null;
}

export interface LiveFilters {
  signal: string | null;
  status: string | null;
}

// A policy rule's match: the registry item, and its scope for a scoped rule.
export interface RuleMatch {
  registry_key: string;
  registry_kind: string;
  scope_key?: string;
  scope_kind?: string;
}

type Args = Record<string, unknown>;

// Calls `cmd` with `args`; rejects with the error text.
export async function invoke<T>(cmd: string, args: Args): Promise<T> {
  let host;
  try {
    host = await pageHost();
  } catch (reason) {
    throw errorText(reason);
  }
  try {
    return (await host.invoke(cmd, args)) as T;
  } catch (reason) {
    throw errorText(reason);
  }
}

const orNull = <T>(value: T | null | undefined): T | null => (value === undefined ? null : value);

function pagination(value: Pagination | null | undefined): Pagination | null {
  return value ? { page: value.page, page_size: value.page_size } : null;
}

// The proxy.
export const getStatus = () => invoke<ProxyStatus>('get_status', {});
export const startProxy = () => invoke<null>('start_proxy', {});
export const stopProxy = () => invoke<null>('stop_proxy', {});
// The process ends; no answer comes.
export const exitApp = () => invoke<null>('exit_app', {});

// The dashboard window, on `page` with a selection. The preview keys are
// taken but always sent as null.
export const openDesktopWindow = (
  page?: DashboardPage | null,
  selectedAuditId?: string | null,
  selectedLiveId?: string | null,
  _selectedPreviewType?: string | null,
  _selectedPreviewId?: string | null,
) =>
  invoke<null>('open_desktop_window', {
    page: orNull(page),
    selectedAuditId: orNull(selectedAuditId),
    selectedLiveId: orNull(selectedLiveId),
    selectedPreviewType: null,
    selectedPreviewId: null,
  });

// The start-up gate.
export const getBootstrapStatus = () => invoke<BootstrapStatusView>('get_bootstrap_status', {});
export const completeDesktopOnboarding = () => invoke<BootstrapStatusView>('complete_desktop_onboarding', {});
export const completeEnterpriseEnrollment = (clerkSessionToken: string, clerkOrgId: string) =>
  invoke<BootstrapStatusView>('complete_enterprise_enrollment', { clerkSessionToken, clerkOrgId });
export const runOnboardingHelperSetup = () => invoke<null>('run_onboarding_helper_setup', {});
export const runOnboardingCertificateSetup = () => invoke<null>('run_onboarding_certificate_setup', {});
export const runOnboardingNetworkExtensionSetup = () => invoke<null>('run_onboarding_network_extension_setup', {});

// Page views.
export const getTrayWindowView = () => invoke<TrayWindowView>('get_tray_window_view', {});
export const getDashboardPageView = () => invoke<DashboardPageView>('get_dashboard_page_view', {});
export const getLiveMonitoringPageView = (
  selectedLiveId: string | null,
  _selectedPreviewType: string | null,
  _selectedPreviewId: string | null,
  filters: LiveFilters | null,
  paging: Pagination | null,
) =>
  invoke<LiveMonitoringPageView>('get_live_monitoring_page_view', {
    selectedLiveId: orNull(selectedLiveId),
    selectedPreviewType: null,
    selectedPreviewId: null,
    filters: filters ? { signal: orNull(filters.signal), status: orNull(filters.status) } : null,
    pagination: pagination(paging),
  });
export const getAuditsPageView = (
  filters: AuditFilters | null,
  selectedAuditId: string | null,
  paging: Pagination | null,
) =>
  invoke<AuditsPageView>('get_audits_page_view', {
    filters: filters
      ? {
          app_name: orNull(filters.app_name),
          host: orNull(filters.host),
          audit_type: orNull(filters.audit_type),
          decision: orNull(filters.decision),
        }
      : null,
    selectedAuditId: orNull(selectedAuditId),
    pagination: pagination(paging),
  });
export const getSettingsPageView = () => invoke<SettingsPageView>('get_settings_page_view', {});
export const getPoliciesPageView = () => invoke<PoliciesPageView>('get_policies_page_view', {});

// Policies.
export const updatePolicyDefault = (requestKind: string, effect: PolicyDefaultEffect) =>
  invoke<null>('update_policy_default', { requestKind, effect });
export const createPolicyRule = (policySetId: string, matchJson: RuleMatch, effect: RuleEffect) =>
  invoke<null>('create_policy_rule', { policySetId, matchJson, effect });
export const removePolicyRule = (ruleId: string) => invoke<null>('remove_policy_rule', { ruleId });
export const togglePolicySet = (policySetId: string, enabled: boolean) =>
  invoke<null>('toggle_policy_set', { policySetId, enabled });
export const setPolicyDecision = (identifier: string, itemType: PolicyItemType, decision: RuleEffect) =>
  invoke<null>('set_policy_decision', { identifier, itemType, decision });
export const removePolicyDecision = (identifier: string) => invoke<null>('remove_policy_decision', { identifier });

// Settings.
export const saveSetting = (key: string, value: unknown) => invoke<null>('save_setting', { key, value });

// Delivery and the installer.
export const getDeliveryState = () => invoke<InstallerStatePayload | null>('get_delivery_state', {});
export const confirmDeliveryInstall = () => invoke<null>('confirm_delivery_install', {});
export const dismissDeliveryUpdate = () => invoke<null>('dismiss_delivery_update', {});

// The decision pop-up's outcome when its address could not carry it: the
// outcome's JSON text, held by the application for the calling window only.
export const getDecisionPopupOutcome = () => invoke<string>('get_decision_popup_outcome', {});

// Development builds only (the settings page's development sections).
export const isDevMode = () => invoke<boolean>('is_dev_mode', {});
export const openPreviewWindow = (outcome: AnalysisOutcome) => invoke<unknown>('open_preview_window', { outcome });
export const openInstallerWindow = () => invoke<unknown>('open_installer_window', {});
export const resetDevDeliveryInstall = () => invoke<null>('reset_dev_delivery_install', {});
