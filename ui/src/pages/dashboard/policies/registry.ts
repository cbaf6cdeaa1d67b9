// The registry functions of the policies page and the Add Rule dialog: kind
// labels and icons, the wildcard test and matcher, rule matches, the
// registry catalogue with its scope options, wildcard suggestions from
// discovery, and the texts of a rule row. Pure functions of the view.

import type { DiscoveredRegistryItemView, PolicyRuleSummaryView } from '../../../lib/views';
import type { RuleMatch } from '../../../lib/commands';

export type RegistryKind = 'app' | 'host' | 'mcp_server' | 'mcp_tool' | 'native_tool';

const kinds: Record<RegistryKind, { label: string; icon: string }> = {
  app: { label: 'App', icon: 'monitor' },
  host: { label: 'Host', icon: 'globe' },
  mcp_server: { label: 'MCP Server', icon: 'bot' },
  mcp_tool: { label: 'MCP Tool', icon: 'workflow' },
  native_tool: { label: 'Native Tool', icon: 'radio' },
};

const known = (kind: string): kind is RegistryKind => Object.hasOwn(kinds, kind);

// "App", "Host", "MCP Server", ...; a kind the page does not know shows as it is.
export const kindLabel = (kind: string): string => (known(kind) ? kinds[kind].label : kind);
// The IconBadge hint of a kind; an unknown kind gets the shield.
export const kindIcon = (kind: string): string | null => (known(kind) ? kinds[kind].icon : null);

// Anything with a key and perhaps a display name.
export interface Named {
  key: string;
  display_name?: string | null;
}

// The display name trimmed, or the key when that is empty or missing.
export function displayLabel(item: Named): string {
  const name = item.display_name?.trim();
  return name ? name : item.key;
}

export const isWildcard = (key: string): boolean => key.includes('*');

// Whether `pattern` covers `key`: "*" covers everything; "*.example.com"
// every subdomain of example.com but not example.com; "a.b.*" every name
// below a.b but not a.b; any other pattern only itself.
export function matchesPattern(pattern: string, key: string): boolean {
  if (pattern === '*') return true;
  if (pattern.startsWith('*.')) {
    return key.endsWith(pattern.slice(1)) && key !== pattern.slice(2);
  }
  if (pattern.endsWith('.*')) {
    return key.startsWith(pattern.slice(0, -1)) && key !== pattern.slice(0, -2);
  }
  return pattern === key;
}

// The match of a rule as create_policy_rule takes it.
export function ruleMatch(rule: PolicyRuleSummaryView): RuleMatch {
  const match: RuleMatch = { registry_key: rule.registry_key, registry_kind: rule.kind };
  if (rule.scope_key && rule.scope_kind) {
    match.scope_key = rule.scope_key;
    match.scope_kind = rule.scope_kind;
  }
  return match;
}

// Two matches are the same rule target: key and scope equal (the kind is not compared).
export function sameMatch(a: RuleMatch, b: RuleMatch): boolean {
  return (
    a.registry_key === b.registry_key &&
    (a.scope_key ?? null) === (b.scope_key ?? null) &&
    (a.scope_kind ?? null) === (b.scope_kind ?? null)
  );
}

export interface CatalogueEntry {
  id: string;
  key: string;
  kind: string;
  display_name: string | null;
  description: string | null;
  vendor?: string | null;
  category?: string | null;
}

const byKindThenLabel = (a: { kind: string; label: string }, b: { kind: string; label: string }) =>
  a.kind.localeCompare(b.kind) || a.label.localeCompare(b.label);

// Every identity the page knows: the discovered items, then the keys that
// only rules name; by kind, then display label.
export function registryCatalogue(
  discovered: DiscoveredRegistryItemView[],
  rules: PolicyRuleSummaryView[],
): CatalogueEntry[] {
  const byKey = new Map<string, CatalogueEntry>();
  for (const item of discovered) if (!byKey.has(item.key)) byKey.set(item.key, item);
  for (const rule of rules) {
    if (byKey.has(rule.registry_key)) continue;
    byKey.set(rule.registry_key, {
      id: rule.id,
      key: rule.registry_key,
      kind: rule.kind,
      display_name: rule.display_name,
      description: rule.description,
    });
  }
  return [...byKey.values()]
    .map((entry) => ({ entry, kind: entry.kind, label: displayLabel(entry) }))
    .sort(byKindThenLabel)
    .map(({ entry }) => entry);
}

export interface ScopeOption {
  key: string;
  kind: 'app' | 'host';
  label: string;
}

// The apps and hosts of the catalogue a rule can be narrowed to.
export function scopeOptions(catalogue: CatalogueEntry[]): ScopeOption[] {
  return catalogue
    .filter((entry): entry is CatalogueEntry & { kind: 'app' | 'host' } => entry.kind === 'app' || entry.kind === 'host')
    .map((entry) => ({ key: entry.key, kind: entry.kind, label: displayLabel(entry) }))
    .sort(byKindThenLabel);
}

export interface WildcardSuggestion {
  key: string;
  label: string;
  kind: string;
  members: string[];
  examples: string[];
  description: string;
}

const parts = (key: string) => key.split('.').filter((part) => part !== '');

// The patterns one key suggests.
function suggestedPatterns(kind: string, key: string): string[] {
  const pieces = parts(key);
  if (kind === 'host') return pieces.length >= 3 ? [`*.${pieces.slice(1).join('.')}`] : [];
  if (kind === 'mcp_server' || kind === 'mcp_tool' || kind === 'native_tool') {
    const out: string[] = [];
    for (let k = 1; k < pieces.length; k++) out.push(`${pieces.slice(0, k).join('.')}.*`);
    return out;
  }
  return [];
}

// Patterns that more than one discovered key of a kind suggests: a host's
// parent domain, a tool's or server's namespaces. Most members first.
export function wildcardSuggestions(discovered: DiscoveredRegistryItemView[]): WildcardSuggestion[] {
  const gathered = new Map<string, { kind: string; pattern: string; keys: Set<string> }>();
  for (const item of discovered) {
    for (const pattern of suggestedPatterns(item.kind, item.key)) {
      const id = `${item.kind}\u0000${pattern}`;
      let entry = gathered.get(id);
      if (!entry) {
        entry = { kind: item.kind, pattern, keys: new Set() };
        gathered.set(id, entry);
      }
      entry.keys.add(item.key);
    }
  }
  return [...gathered.values()]
    .filter((entry) => entry.keys.size > 1)
    .map(({ kind, pattern, keys }) => {
      const members = [...keys].sort((a, b) => a.localeCompare(b));
      return {
        key: pattern,
        label: pattern,
        kind,
        members,
        examples: members.slice(0, 3),
        description:
          kind === 'host'
            ? `Matches observed subdomains under ${pattern.slice(2)}.`
            : `Matches observed ${kindLabel(kind)} entries in this namespace.`,
      };
    })
    .sort((a, b) => b.members.length - a.members.length || a.kind.localeCompare(b.kind) || a.key.localeCompare(b.key));
}

// "3 Host · 1 App": the number per kind, most first (ties in order of first
// appearance); "No entries yet." for none.
export function countLine(items: { kind: string }[]): string {
  const counts = new Map<string, number>();
  for (const item of items) counts.set(item.kind, (counts.get(item.kind) ?? 0) + 1);
  if (counts.size === 0) return 'No entries yet.';
  // A stable sort keeps first appearance among equal counts.
  return [...counts.entries()]
    .sort((a, b) => b[1] - a[1])
    .map(([kind, count]) => `${count} ${kindLabel(kind)}`)
    .join(' · ');
}

// The texts of a rule row and of the rule detail drawer.

const scoped = (rule: PolicyRuleSummaryView) => Boolean(rule.scope_key && rule.scope_kind);

export const ruleTitle = (rule: PolicyRuleSummaryView): string =>
  displayLabel({ key: rule.registry_key, display_name: rule.display_name });

export function ruleDescription(rule: PolicyRuleSummaryView): string {
  const title = ruleTitle(rule);
  if (scoped(rule)) {
    if (rule.kind === 'host' && rule.scope_kind === 'app') return `Applies when ${rule.scope_key} reaches ${title}.`;
    if (rule.kind === 'app' && rule.scope_kind === 'host') return `Applies when ${title} reaches ${rule.scope_key}.`;
    return `Applies when ${rule.scope_key} uses ${title}.`;
  }
  if (isWildcard(rule.registry_key)) {
    return `Broader ${kindLabel(rule.kind).toLowerCase()} pattern promoted from repeated discovery.`;
  }
  switch (rule.kind) {
    case 'app':
      return `Matches requests from ${title}.`;
    case 'host':
      return `Matches requests to ${title}.`;
    case 'mcp_server':
      return `Matches sessions against ${title}.`;
    default:
      return `Matches calls to ${title}.`;
  }
}

export function ruleHint(rule: PolicyRuleSummaryView): string {
  if (scoped(rule)) return rule.scope_kind === 'app' ? 'Scoped to app' : 'Scoped to host';
  return isWildcard(rule.registry_key) ? 'Wildcard' : 'Exact';
}

export function ruleMeta(rule: PolicyRuleSummaryView): string | null {
  if (scoped(rule)) return `${rule.scope_kind === 'app' ? 'App' : 'Host'} scope: ${rule.scope_key}`;
  if (rule.display_name && rule.display_name !== rule.registry_key) return `Key: ${rule.registry_key}`;
  return null;
}

// "App: com.example.chat" for a scoped rule, else "Any".
export function ruleScope(rule: PolicyRuleSummaryView): string {
  if (!scoped(rule)) return 'Any';
  return `${rule.scope_kind === 'app' ? 'App' : 'Host'}: ${rule.scope_key}`;
}

export type RuleGroupId = 'network' | 'servers' | 'tools' | 'scoped';

export interface RuleGroup {
  id: RuleGroupId;
  title: string;
  description: string;
  rules: PolicyRuleSummaryView[];
}

const groups: Omit<RuleGroup, 'rules'>[] = [
  { id: 'network', title: 'Apps & Hosts', description: 'Broad network rules that operate at the discovery perimeter.' },
  { id: 'servers', title: 'MCP Servers', description: 'Server-level rules for initialization and session surfaces.' },
  { id: 'tools', title: 'Tool Calls', description: 'Direct MCP and native tool matches without extra scope.' },
  { id: 'scoped', title: 'Scoped Rules', description: 'More specific rules tied to one app or host.' },
];

function groupOf(rule: PolicyRuleSummaryView): RuleGroupId | null {
  if (rule.scope_key) return 'scoped';
  if (rule.kind === 'app' || rule.kind === 'host') return 'network';
  if (rule.kind === 'mcp_server') return 'servers';
  if (rule.kind === 'mcp_tool' || rule.kind === 'native_tool') return 'tools';
  return null;
}

// The set's rules in their groups, in the groups' order; empty groups left out.
export function ruleGroups(rules: PolicyRuleSummaryView[]): RuleGroup[] {
  return groups
    .map((group) => ({ ...group, rules: rules.filter((rule) => groupOf(rule) === group.id) }))
    .filter((group) => group.rules.length > 0);
}

// The coverage lists of the rule detail drawer.
export function coveredIdentities(rule: PolicyRuleSummaryView, discovered: DiscoveredRegistryItemView[]): string[] {
  return discovered
    .filter((item) => item.kind === rule.kind && item.key !== rule.registry_key)
    .filter((item) => matchesPattern(rule.registry_key, item.key))
    .map((item) => item.key);
}

export function broaderRules(rule: PolicyRuleSummaryView, setRules: PolicyRuleSummaryView[]): string[] {
  return setRules
    .filter((other) => other.id !== rule.id && other.kind === rule.kind && isWildcard(other.registry_key))
    .filter((other) => matchesPattern(other.registry_key, rule.registry_key))
    .map((other) => other.registry_key);
}

export function narrowerRules(rule: PolicyRuleSummaryView, setRules: PolicyRuleSummaryView[]): string[] {
  if (!isWildcard(rule.registry_key)) return [];
  return setRules
    .filter((other) => other.id !== rule.id && other.kind === rule.kind)
    .filter((other) => matchesPattern(rule.registry_key, other.registry_key))
    .map((other) => other.registry_key);
}
