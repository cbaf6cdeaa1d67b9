import { useCallback, useEffect, useMemo, useRef, useState, type KeyboardEvent } from 'react';
import { Plus, X } from 'lucide-react';

import {
  Button,
  Dialog,
  EmptyState,
  IconBadge,
  KpiCard,
  Panel,
  SectionHeader,
  StatusBadge,
  Switch,
  cn,
} from '../../components';
import {
  createPolicyRule,
  getPoliciesPageView,
  removePolicyRule,
  togglePolicySet,
  updatePolicyDefault,
  type RuleEffect,
  type RuleMatch,
} from '../../lib/commands';
import { useEvent } from '../../lib/events';
import type { PoliciesPageView, PolicyRuleSummaryView, PolicySetSummaryView } from '../../lib/views';
import { AddRuleDialog } from './policies/AddRuleDialog';
import {
  broaderRules,
  countLine,
  coveredIdentities,
  isWildcard,
  kindIcon,
  kindLabel,
  narrowerRules,
  registryCatalogue,
  ruleDescription,
  ruleGroups,
  ruleHint,
  ruleMatch,
  ruleMeta,
  ruleScope,
  ruleTitle,
  scopeOptions,
  wildcardSuggestions,
} from './policies/registry';

const REFRESH_MS = 10_000;

// The five traffic layers, always in this order; only the network default
// can be changed yet.
const DEFAULTS = [
  {
    requestKind: 'plain_network_request',
    label: 'Network Default',
    description: 'Base rule for all observed app and host traffic.',
    editable: true,
  },
  {
    requestKind: 'mcp_initialize',
    label: 'MCP Server Handshake',
    description: 'Base rule for MCP server session setup.',
    editable: false,
  },
  {
    requestKind: 'mcp_tools_list',
    label: 'MCP Tool Discovery',
    description: 'Base rule for MCP tool discovery before invocation.',
    editable: false,
  },
  { requestKind: 'mcp_tools_call', label: 'MCP Tool Calls', description: 'Base rule for MCP tool execution.', editable: false },
  {
    requestKind: 'native_tool_call',
    label: 'Native Tool Calls',
    description: 'Base rule for native tool execution.',
    editable: false,
  },
] as const;

const caption = 'm-0 text-[10px] font-medium uppercase tracking-[0.2em] text-white/45';

// The "policies" page of the dashboard window: defaults per traffic layer,
// the rule sets with their switch, the selected set's rules, the coverage
// drawer and the Add Rule dialog. Every change is one command and then a
// re-read of the whole view.
export function PoliciesPage() {
  const [view, setView] = useState<PoliciesPageView | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [dialogOpen, setDialogOpen] = useState(false);
  const [chosenSetId, setChosenSetId] = useState<string | null>(null);
  const [selectedRuleId, setSelectedRuleId] = useState<string | null>(null);

  // Answers that arrive once the page is gone are dropped.
  const mounted = useRef(true);
  const refresh = useCallback(async () => {
    try {
      const next = await getPoliciesPageView();
      if (!mounted.current) return;
      setView(next);
      setError(null);
    } catch (reason) {
      if (mounted.current) setError(String(reason));
    }
  }, []);

  useEffect(() => {
    mounted.current = true;
    void refresh();
    const timer = setInterval(() => void refresh(), REFRESH_MS);
    return () => {
      mounted.current = false;
      clearInterval(timer);
    };
  }, [refresh]);
  useEvent('policies_updated', () => void refresh());

  const sets = view?.policy_sets ?? [];
  // The chosen set while it is in the view, else the first one.
  const selectedSet = sets.find((set) => set.id === chosenSetId) ?? sets[0] ?? null;
  const selectedSetId = selectedSet?.id ?? null;
  const setRules = useMemo(
    () => (view && selectedSetId ? view.rules.filter((rule) => rule.policy_set_id === selectedSetId) : []),
    [view, selectedSetId],
  );
  const selectedRule = setRules.find((rule) => rule.id === selectedRuleId) ?? null;
  useEffect(() => {
    if (chosenSetId !== selectedSetId) setChosenSetId(selectedSetId);
  }, [chosenSetId, selectedSetId]);
  useEffect(() => {
    if (view && selectedRuleId !== null && !selectedRule) setSelectedRuleId(null);
  }, [view, selectedRuleId, selectedRule]);

  const discovered = useMemo(() => view?.discovered ?? [], [view]);
  const allRules = useMemo(() => view?.rules ?? [], [view]);
  const suggestions = useMemo(() => wildcardSuggestions(discovered), [discovered]);
  const scopes = useMemo(() => scopeOptions(registryCatalogue(discovered, allRules)), [discovered, allRules]);

  // A change: the command, then the view again; a failure shows nothing.
  const change = (command: () => Promise<unknown>) => {
    command().then(
      () => refresh(),
      () => {},
    );
  };
  const changeEffect = (rule: PolicyRuleSummaryView, effect: RuleEffect) => {
    if (rule.effect === effect) return;
    const match = ruleMatch(rule);
    change(async () => {
      await removePolicyRule(rule.id);
      try {
        await createPolicyRule(rule.policy_set_id, match, effect);
      } catch (reason) {
        // Put the rule back as it was rather than lose it.
        if (rule.effect === 'allow' || rule.effect === 'block') {
          await createPolicyRule(rule.policy_set_id, match, rule.effect).catch(() => {});
        }
        throw reason;
      }
    });
  };
  const addRule = async (policySetId: string, match: RuleMatch, effect: RuleEffect) => {
    await createPolicyRule(policySetId, match, effect);
    await refresh();
  };

  if (!view) {
    return (
      <div data-dashboard-page="policies" className="p-6">
        <EmptyState title="Loading" description={error ?? 'Loading policy data.'} />
      </div>
    );
  }

  const openDialog = () => setDialogOpen(true);
  const unscoped = setRules.filter((rule) => !rule.scope_key).length;
  const wildcards = setRules.filter((rule) => isWildcard(rule.registry_key)).length;

  return (
    <div data-dashboard-page="policies" className="flex flex-col gap-5 p-6">
      {error !== null && (
        <Panel data-policies-error="" className="flex items-center justify-between gap-4 border-[#f43f5e]/25">
          <div className="min-w-0">
            <p className="m-0 text-[13px] font-semibold text-white">Action Failed</p>
            <p className="m-0 mt-1 break-words text-[12px] text-[#fda4af]">{error}</p>
          </div>
          <StatusBadge tone="blocked" label="Needs Retry" />
        </Panel>
      )}

      <Panel padding="lg" className="flex flex-col gap-4">
        <SectionHeader
          title="Quick Overview"
          description="Create specific rules inside a rule set, then enable the set to enforce those rules."
        />
        <div className="grid gap-3 md:grid-cols-3">
          <KpiCard label="Sets" value={sets.length} subtext={`${sets.filter((set) => set.enabled).length} enabled`} />
          <KpiCard label="Rules" value={view.rules.length} subtext={countLine(view.rules)} />
          <KpiCard label="Discovery" value={discovered.length} subtext={countLine(discovered)} />
        </div>
      </Panel>

      <Panel padding="lg" className="flex flex-col gap-4">
        <SectionHeader
          title="AI Traffic Default"
          description="These switches define the default decision for each AI traffic layer."
        />
        <div className="grid gap-3 sm:grid-cols-2 lg:grid-cols-3 xl:grid-cols-5">
          {DEFAULTS.map((entry) => {
            const effect =
              view.policy_defaults.find((d) => d.request_kind === entry.requestKind)?.effect ?? 'default_block';
            const allowed = effect === 'default_allow';
            return (
              <div
                key={entry.requestKind}
                data-default={entry.requestKind}
                title={entry.editable ? undefined : 'Coming soon.'}
                className={cn(
                  'flex flex-col gap-2 rounded-2xl border border-white/8 bg-white/[0.02] p-4',
                  !entry.editable && 'opacity-50',
                )}
              >
                <p className="m-0 text-[12px] font-semibold text-white">{entry.label}</p>
                <p className="m-0 flex-1 text-[11px] text-white/50">{entry.description}</p>
                <div className="flex items-center justify-between gap-2">
                  <span className="text-[11px] font-medium uppercase tracking-[0.16em] text-white/70">
                    {entry.editable ? (allowed ? 'Allow' : 'Block') : 'Coming soon'}
                  </span>
                  <Switch
                    label={entry.label}
                    checked={allowed}
                    disabled={!entry.editable}
                    onCheckedChange={(on) =>
                      change(() => updatePolicyDefault(entry.requestKind, on ? 'default_allow' : 'default_block'))
                    }
                  />
                </div>
              </div>
            );
          })}
        </div>
      </Panel>

      <div className="grid gap-5 xl:grid-cols-[424px_minmax(0,1fr)] 2xl:grid-cols-[448px_minmax(0,1fr)]">
        <Panel padding="lg" className="flex flex-col gap-4 self-start">
          <SectionHeader
            title="Rule Sets"
            description="Select a set, review what it owns, then add exact or scoped rules from discovery."
          />
          {sets.length === 0 ? (
            <EmptyState title="No rule sets" description="The policy engine has no set to edit yet." />
          ) : (
            <div className="flex flex-col gap-2">
              {sets.map((set) => (
                <SetCard
                  key={set.id}
                  set={set}
                  selected={set.id === selectedSetId}
                  onSelect={() => {
                    setChosenSetId(set.id);
                    setSelectedRuleId(null);
                  }}
                  onToggle={(enabled) => change(() => togglePolicySet(set.id, enabled))}
                />
              ))}
            </div>
          )}
        </Panel>

        {selectedSet === null ? (
          <EmptyState title="No rule set selected" description="Select a policy set to inspect its rules." />
        ) : (
          <Panel padding="lg" data-rule-set={selectedSet.id} className="flex min-w-0 flex-col gap-4">
            <SectionHeader
              title={selectedSet.name}
              description="Create dynamic rules for apps, hosts, MCP surfaces and native tools."
              action={
                <Button variant="secondary" size="sm" onClick={openDialog}>
                  <Plus aria-hidden="true" />
                  Add Rule
                </Button>
              }
            />
            <div className="grid gap-3 md:grid-cols-3">
              <SetFigure label="Rules" value={`${setRules.length} total`} detail={`${unscoped} exact or wildcard`} />
              <SetFigure
                label="Scoped"
                value={`${setRules.length - unscoped} context rules`}
                detail="Narrowed to one app or host"
              />
              <SetFigure
                label="Wildcards"
                value={`${wildcards} in set`}
                detail={`${suggestions.length} suggestions in Add Rule`}
              />
            </div>
            {setRules.length === 0 ? (
              <EmptyState
                title="No rules in this set"
                description="Start from observed discovery or promote repeated identities into a wildcard from the Add Rule flow."
                actionLabel="Add Rule"
                onAction={openDialog}
              />
            ) : (
              ruleGroups(setRules).map((group) => (
                <section key={group.id} data-rule-group={group.id} className="flex flex-col gap-2">
                  <div className="flex items-end justify-between gap-3">
                    <div className="min-w-0">
                      <h3 className="m-0 text-[12px] font-semibold text-white">{group.title}</h3>
                      <p className="m-0 mt-0.5 text-[11px] text-white/45">{group.description}</p>
                    </div>
                    <span className="shrink-0 text-[10px] uppercase tracking-[0.18em] text-white/40">
                      {group.rules.length} rules
                    </span>
                  </div>
                  {group.rules.map((rule) => (
                    <RuleRow
                      key={rule.id}
                      rule={rule}
                      onSelect={() => setSelectedRuleId(rule.id)}
                      onEffect={(effect) => changeEffect(rule, effect)}
                      onRemove={() => change(() => removePolicyRule(rule.id))}
                    />
                  ))}
                </section>
              ))
            )}
          </Panel>
        )}
      </div>

      <RuleDrawer
        rule={selectedRule}
        set={selectedSet}
        setRules={setRules}
        discovered={discovered}
        onClose={() => setSelectedRuleId(null)}
      />
      <AddRuleDialog
        open={dialogOpen}
        onOpenChange={setDialogOpen}
        policySets={sets}
        discovered={discovered}
        suggestions={suggestions}
        scopeOptions={scopes}
        rules={allRules}
        selectedSetId={selectedSetId}
        createDisabled={() => (selectedSetId ? null : 'No rule set is selected.')}
        onAdd={addRule}
      />
    </div>
  );
}

// One of the set panel's three figures: a short text rather than a number.
function SetFigure({ label, value, detail }: { label: string; value: string; detail: string }) {
  return (
    <div className="rounded-2xl border border-white/8 bg-white/[0.02] p-3">
      <p className={caption}>{label}</p>
      <p className="m-0 mt-1.5 text-[15px] font-semibold text-white">{value}</p>
      <p className="m-0 mt-1 text-[11px] text-white/50">{detail}</p>
    </div>
  );
}

function SetCard({
  set,
  selected,
  onSelect,
  onToggle,
}: {
  set: PolicySetSummaryView;
  selected: boolean;
  onSelect: () => void;
  onToggle: (enabled: boolean) => void;
}) {
  return (
    <div
      role="button"
      tabIndex={0}
      data-set-card={set.id}
      aria-pressed={selected}
      onClick={onSelect}
      onKeyDown={activateOn(onSelect)}
      className={cn(
        'flex cursor-pointer items-center justify-between gap-3 rounded-2xl border p-4 text-left transition-colors outline-none',
        'focus-visible:ring-[3px] focus-visible:ring-ring/50',
        selected ? 'border-primary/45 bg-primary/10' : 'border-white/8 bg-white/[0.02] hover:bg-white/[0.04]',
      )}
    >
      <div className="min-w-0">
        <div className="flex items-center gap-2">
          <p className="m-0 truncate text-[13px] font-semibold text-white">{set.name}</p>
          <StatusBadge tone={set.enabled ? 'active' : 'inactive'} label={set.enabled ? 'Enabled' : 'Disabled'} />
        </div>
        <p className="m-0 mt-1 text-[11px] text-white/50">{set.rule_count} rules in this set</p>
      </div>
      {/* The switch changes the set without selecting its card. */}
      <span onClick={(event) => event.stopPropagation()} onKeyDown={(event) => event.stopPropagation()}>
        <Switch label={`Enable ${set.name}`} checked={set.enabled} onCheckedChange={onToggle} />
      </span>
    </div>
  );
}

// Enter and Space act like a click on an element that plays a button.
const activateOn = (action: () => void) => (event: KeyboardEvent) => {
  if (event.target !== event.currentTarget) return;
  if (event.key === 'Enter' || event.key === ' ') {
    event.preventDefault();
    action();
  }
};

const effectColour = (effect: string) =>
  effect === 'block' ? 'bg-[#f43f5e]' : effect === 'allow' ? 'bg-[#10b981]' : 'bg-white/30';

function RuleRow({
  rule,
  onSelect,
  onEffect,
  onRemove,
}: {
  rule: PolicyRuleSummaryView;
  onSelect: () => void;
  onEffect: (effect: RuleEffect) => void;
  onRemove: () => void;
}) {
  const effect: string = rule.effect;
  const hasEffect = effect === 'allow' || effect === 'block';
  const meta = ruleMeta(rule);
  const stop = (action: () => void) => (event: { stopPropagation: () => void }) => {
    event.stopPropagation();
    action();
  };
  const actionClass =
    'rounded-md px-2 py-1 text-[11px] font-medium text-white/70 transition-colors hover:bg-white/[0.06] hover:text-white ' +
    'outline-none focus-visible:ring-[3px] focus-visible:ring-ring/50';
  return (
    <div
      role="button"
      tabIndex={0}
      data-rule={rule.id}
      onClick={onSelect}
      onKeyDown={activateOn(onSelect)}
      className="relative flex cursor-pointer items-center gap-3 overflow-hidden rounded-2xl border border-white/8 bg-white/[0.02] py-3 pl-4 pr-3 text-left transition-colors outline-none hover:bg-white/[0.04] focus-visible:ring-[3px] focus-visible:ring-ring/50"
    >
      <span aria-hidden="true" className={cn('absolute inset-y-0 left-0 w-1 opacity-70', effectColour(effect))} />
      <IconBadge icon={kindIcon(rule.kind)} label={kindLabel(rule.kind)} />
      <div className="min-w-0 flex-1">
        <p className={caption}>{kindLabel(rule.kind)}</p>
        <p className="m-0 mt-0.5 truncate text-[13px] font-medium text-white">{ruleTitle(rule)}</p>
        <p className="m-0 mt-0.5 text-[11px] text-white/55">{ruleDescription(rule)}</p>
        <p className="m-0 mt-1 flex flex-wrap items-center gap-2 text-[10px] uppercase tracking-[0.14em] text-white/45">
          <span>{effect === 'block' ? 'blocked' : effect === 'allow' ? 'allowed' : 'unset'}</span>
          <span aria-hidden="true" className={cn('size-1.5 rounded-full', effectColour(effect))} />
          <span>{ruleHint(rule)}</span>
          {meta && <span className="normal-case tracking-normal text-white/40">{meta}</span>}
        </p>
      </div>
      <div className="flex shrink-0 items-center gap-1 text-white/30">
        {effect !== 'allow' && (
          <button type="button" className={actionClass} onClick={stop(() => onEffect('allow'))} onKeyDown={(e) => e.stopPropagation()}>
            Allow
          </button>
        )}
        {!hasEffect && <span aria-hidden="true">/</span>}
        {effect !== 'block' && (
          <button type="button" className={actionClass} onClick={stop(() => onEffect('block'))} onKeyDown={(e) => e.stopPropagation()}>
            Block
          </button>
        )}
        {hasEffect && (
          <>
            <span aria-hidden="true">/</span>
            <button
              type="button"
              aria-label="Remove rule"
              className={actionClass}
              onClick={stop(onRemove)}
              onKeyDown={(e) => e.stopPropagation()}
            >
              <X aria-hidden="true" className="size-3.5" />
            </button>
          </>
        )}
      </div>
    </div>
  );
}

const SHOWN = 6;

function CoverageList({ title, keys, empty }: { title: string; keys: string[]; empty: string }) {
  return (
    <section className="flex flex-col gap-2">
      <p className={caption}>{title}</p>
      {keys.length === 0 ? (
        <p className="m-0 text-[12px] text-white/45">{empty}</p>
      ) : (
        <ul className="m-0 flex list-none flex-col gap-1 p-0">
          {keys.slice(0, SHOWN).map((key, index) => (
            <li key={`${index}:${key}`} className="truncate rounded-lg bg-white/[0.03] px-2 py-1 font-mono text-[11px] text-white/80">
              {key}
            </li>
          ))}
          {keys.length > SHOWN && <li className="px-2 text-[11px] text-white/45">+{keys.length - SHOWN} more</li>}
        </ul>
      )}
    </section>
  );
}

function RuleDrawer({
  rule,
  set,
  setRules,
  discovered,
  onClose,
}: {
  rule: PolicyRuleSummaryView | null;
  set: PolicySetSummaryView | null;
  setRules: PolicyRuleSummaryView[];
  discovered: PoliciesPageView['discovered'];
  onClose: () => void;
}) {
  const tiles: [string, string][] = rule
    ? [
        ['Match', rule.registry_key],
        ['Kind', kindLabel(rule.kind)],
        ['Effect', rule.effect === 'allow' ? 'Allow' : 'Block'],
        ['Rule Set', set?.name ?? ''],
        ['Scope', ruleScope(rule)],
        ['Pattern Type', isWildcard(rule.registry_key) ? 'Wildcard or namespace' : 'Exact identity'],
      ]
    : [];
  return (
    <Dialog
      open={rule !== null}
      onOpenChange={(open) => {
        if (!open) onClose();
      }}
      placement="right"
      title="Rule Detail"
      description="Inspect scope, effect and wildcard coverage without losing the set context."
      bodyClassName="taviscor-scrollbar overflow-y-auto"
    >
      {rule && (
        <div data-rule-detail={rule.id} className="flex flex-col gap-4">
          <div className="rounded-2xl border border-white/8 bg-white/[0.03] p-4">
            <p className={caption}>Selected Rule</p>
            <p className="m-0 mt-2 text-[14px] font-semibold text-white">{ruleTitle(rule)}</p>
            <p className="m-0 mt-1 text-[12px] text-white/55">{ruleDescription(rule)}</p>
          </div>
          <div className="grid grid-cols-2 gap-2">
            {tiles.map(([label, value]) => (
              <div key={label} className="rounded-xl border border-white/8 bg-white/[0.02] p-3">
                <p className={caption}>{label}</p>
                <p className="m-0 mt-1 break-words text-[12px] text-white">{value}</p>
              </div>
            ))}
          </div>
          <CoverageList
            title="Covers observed identities"
            keys={coveredIdentities(rule, discovered)}
            empty="No additional observed identities are covered yet."
          />
          <CoverageList
            title="Broader rules in this set"
            keys={broaderRules(rule, setRules)}
            empty="No broader wildcard in this set covers this rule."
          />
          <CoverageList
            title="More specific related rules"
            keys={narrowerRules(rule, setRules)}
            empty="No narrower sibling rules sit under this match."
          />
        </div>
      )}
    </Dialog>
  );
}
