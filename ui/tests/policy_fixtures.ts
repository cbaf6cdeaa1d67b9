// Registry items and policy rules for the policies page's tests: every field
// the views carry, the given ones overridden.

import type { DiscoveredRegistryItemView, PolicyRuleSummaryView } from '../src/lib/views';

export const registryItem = (
  kind: string,
  key: string,
  extra: Partial<DiscoveredRegistryItemView> = {},
): DiscoveredRegistryItemView => ({
  id: `id-${kind}-${key}`,
  kind,
  key,
  display_name: null,
  description: null,
  vendor: null,
  category: null,
  ...extra,
});

export const policyRule = (
  kind: string,
  key: string,
  extra: Partial<PolicyRuleSummaryView> = {},
): PolicyRuleSummaryView => ({
  id: `rule-${kind}-${key}`,
  policy_set_id: 'set-1',
  registry_key: key,
  kind,
  display_name: null,
  description: null,
  scope_key: null,
  scope_kind: null,
  effect: 'block',
  updated_at: 1,
  ...extra,
});
