// One call of every command wrapper, with every argument given, so that the
// objects they send show all their keys (nested ones included).

import * as commands from '../src/lib/commands';

type Wrapper = Exclude<keyof typeof commands, 'invoke'>;

export const sampleCalls: Record<Wrapper, () => Promise<unknown>> = {
  getStatus: () => commands.getStatus(),
  startProxy: () => commands.startProxy(),
  stopProxy: () => commands.stopProxy(),
  exitApp: () => commands.exitApp(),
  openDesktopWindow: () => commands.openDesktopWindow('audits', 'audit-1', 'live-1', 'request', 'preview-1'),
  getBootstrapStatus: () => commands.getBootstrapStatus(),
  completeDesktopOnboarding: () => commands.completeDesktopOnboarding(),
  completeEnterpriseEnrollment: () => commands.completeEnterpriseEnrollment('session-token', 'org-1'),
  runOnboardingHelperSetup: () => commands.runOnboardingHelperSetup(),
  runOnboardingCertificateSetup: () => commands.runOnboardingCertificateSetup(),
  runOnboardingNetworkExtensionSetup: () => commands.runOnboardingNetworkExtensionSetup(),
  getTrayWindowView: () => commands.getTrayWindowView(),
  getDashboardPageView: () => commands.getDashboardPageView(),
  getLiveMonitoringPageView: () =>
    commands.getLiveMonitoringPageView('live-1', 'request', 'preview-1', { signal: 'pii', status: 'done' }, {
      page: 2,
      page_size: 10,
    }),
  getAuditsPageView: () =>
    commands.getAuditsPageView(
      { app_name: 'Editor', host: 'api.example.test', audit_type: 'request', decision: 'block' },
      'audit-1',
      { page: 0, page_size: 10 },
    ),
  getSettingsPageView: () => commands.getSettingsPageView(),
  getPoliciesPageView: () => commands.getPoliciesPageView(),
  updatePolicyDefault: () => commands.updatePolicyDefault('app', 'default_block'),
  createPolicyRule: () =>
    commands.createPolicyRule(
      'set-1',
      { registry_key: 'tool:*', registry_kind: 'native_tool', scope_key: 'Editor', scope_kind: 'app' },
      'block',
    ),
  removePolicyRule: () => commands.removePolicyRule('rule-1'),
  togglePolicySet: () => commands.togglePolicySet('set-1', false),
  setPolicyDecision: () => commands.setPolicyDecision('api.example.test', 'host', 'allow'),
  removePolicyDecision: () => commands.removePolicyDecision('api.example.test'),
  saveSetting: () => commands.saveSetting('detection_mode', 'balanced'),
  getDeliveryState: () => commands.getDeliveryState(),
  confirmDeliveryInstall: () => commands.confirmDeliveryInstall(),
  dismissDeliveryUpdate: () => commands.dismissDeliveryUpdate(),
  isDevMode: () => commands.isDevMode(),
  getDecisionPopupOutcome: () => commands.getDecisionPopupOutcome(),
  openPreviewWindow: () =>
    commands.openPreviewWindow({ verdict: 'block', score: 1, content: 'x', reasons: [{ type: 'injection', message: 'm' }] }),
  openInstallerWindow: () => commands.openInstallerWindow(),
  resetDevDeliveryInstall: () => commands.resetDevDeliveryInstall(),
};
