import { useEffect, useMemo, useState } from 'react';

import { Button, DataTable, Dialog, cn, type DataColumn } from '../../../components';
import type { RuleEffect, RuleMatch } from '../../../lib/commands';
import type { DiscoveredRegistryItemView, PolicyRuleSummaryView, PolicySetSummaryView } from '../../../lib/views';
import { displayLabel, ruleMatch, sameMatch, type ScopeOption, type WildcardSuggestion } from './registry';

export type RegistryMode = 'host' | 'app' | 'wildcard';
type OpenPanel = 'registry' | 'scope' | null;

export interface AddRuleDialogProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  policySets: PolicySetSummaryView[];
  discovered: DiscoveredRegistryItemView[];
  suggestions: WildcardSuggestion[];
  scopeOptions: ScopeOption[];
  // Every rule of every set: a match may exist once in the workspace.
  rules: PolicyRuleSummaryView[];
  selectedSetId: string | null;
  // Why nothing may be created now, or null.
  createDisabled: () => string | null;
  // create_policy_rule, then a refresh of the page; rejects with the error text.
  onAdd: (policySetId: string, match: RuleMatch, effect: RuleEffect) => Promise<void>;
}

const MODES: readonly { mode: RegistryMode; label: string }[] = [
  { mode: 'host', label: 'Host' },
  { mode: 'app', label: 'App' },
  { mode: 'wildcard', label: 'Wildcard' },
];

const id = (entry: { kind: string; key: string }) => `${entry.kind}:${entry.key}`;

const contains = (query: string, ...texts: (string | null | undefined)[]) =>
  texts.some((text) => (text ?? '').toLowerCase().includes(query));

// A scope text "kind:key" split at its first ":" (the key may hold more);
// only an app or host scope with a key counts.
export function parseScope(scope: string | null): { kind: 'app' | 'host'; key: string } | null {
  if (!scope) return null;
  const at = scope.indexOf(':');
  if (at < 0) return null;
  const kind = scope.slice(0, at);
  const key = scope.slice(at + 1);
  return (kind === 'app' || kind === 'host') && key !== '' ? { kind, key } : null;
}

const caption = 'text-[10px] font-medium uppercase tracking-[0.2em] text-white/45';
const sentenceButton =
  'h-9 rounded-lg border px-3 text-[12px] font-semibold uppercase tracking-[0.12em] transition-colors ' +
  'disabled:cursor-not-allowed disabled:opacity-50 focus-visible:ring-[3px] focus-visible:ring-ring/50 outline-none';
const searchField =
  'h-9 w-full rounded-md border border-white/10 bg-white/[0.03] px-3 text-[12px] text-white ' +
  'placeholder:text-white/35 outline-none focus-visible:ring-[3px] focus-visible:ring-ring/50';

// One network rule built as a sentence from discovery: "BLOCK interactions
// from api.example.com scoped on ALL".
export function AddRuleDialog({
  open,
  onOpenChange,
  policySets,
  discovered,
  suggestions,
  scopeOptions,
  rules,
  selectedSetId,
  createDisabled,
  onAdd,
}: AddRuleDialogProps) {
  const [effect, setEffect] = useState<RuleEffect>('block');
  const [mode, setMode] = useState<RegistryMode>('host');
  const [panel, setPanel] = useState<OpenPanel>('registry');
  const [query, setQuery] = useState('');
  const [subject, setSubject] = useState('');
  const [wildcard, setWildcard] = useState('');
  const [scope, setScope] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  // Closing resets every field.
  useEffect(() => {
    if (open) return;
    setEffect('block');
    setMode('host');
    setPanel('registry');
    setQuery('');
    setSubject('');
    setWildcard('');
    setScope(null);
    setError(null);
    setBusy(false);
  }, [open]);

  const targetSet = selectedSetId ?? policySets[0]?.id ?? null;
  const hostItems = useMemo(() => discovered.filter((item) => item.kind === 'host'), [discovered]);
  const appItems = useMemo(() => discovered.filter((item) => item.kind === 'app'), [discovered]);
  const hostWildcards = useMemo(() => suggestions.filter((s) => s.kind === 'host'), [suggestions]);
  const chosenSubject = [...hostItems, ...appItems].find((item) => id(item) === subject) ?? null;
  const chosenWildcard = hostWildcards.find((s) => id(s) === wildcard) ?? null;
  const chosenScope = parseScope(scope);
  const scopeChoices = scopeOptions.filter((option) => option.kind === (mode === 'app' ? 'host' : 'app'));
  const ruleKind = mode === 'wildcard' ? 'host' : mode;
  const ruleKey = mode === 'wildcard' ? chosenWildcard?.key : chosenSubject?.key;
  const warning = ruleKind && ruleKey ? createDisabled() : null;
  const scopeEnabled = scopeChoices.length > 0 && (mode === 'wildcard' ? chosenWildcard !== null : chosenSubject !== null);

  const openPanel = (next: OpenPanel) => {
    setPanel(next);
    setQuery('');
    setError(null);
  };
  const switchMode = (next: RegistryMode) => {
    setMode(next);
    setSubject('');
    setWildcard('');
    setScope(null);
    setQuery('');
    setError(null);
  };

  const subjectText =
    mode === 'wildcard'
      ? (chosenWildcard?.label ?? 'REGISTRY')
      : chosenSubject
        ? displayLabel(chosenSubject)
        : 'REGISTRY';

  async function submit() {
    let matchSubject: { key: string; kind: string };
    if (mode === 'wildcard') {
      if (!chosenWildcard) {
        setError('Choose a wildcard from discovery.');
        return;
      }
      matchSubject = { key: chosenWildcard.key, kind: chosenWildcard.kind };
    } else {
      if (!chosenSubject) {
        setError(`Choose a ${mode} from discovery.`);
        return;
      }
      matchSubject = chosenSubject;
    }
    const match: RuleMatch = { registry_key: matchSubject.key, registry_kind: matchSubject.kind };
    if (chosenScope && chosenScope.kind !== matchSubject.kind) {
      match.scope_key = chosenScope.key;
      match.scope_kind = chosenScope.kind;
    }
    if (rules.some((rule) => sameMatch(ruleMatch(rule), match))) {
      setError('A rule with the same match already exists in this workspace.');
      return;
    }
    if (warning) {
      setError(warning);
      return;
    }
    if (!targetSet) return;
    setBusy(true);
    setError(null);
    try {
      await onAdd(targetSet, match, effect);
      onOpenChange(false);
    } catch (reason) {
      setError(String(reason));
    } finally {
      setBusy(false);
    }
  }

  const q = query.trim().toLowerCase();
  const footer = (
    <>
      <Button variant="outline" disabled={busy} onClick={() => onOpenChange(false)}>
        Cancel
      </Button>
      <Button variant="secondary" disabled={busy || warning !== null || !targetSet} onClick={() => void submit()}>
        {busy ? 'Adding...' : 'Add Rule'}
      </Button>
    </>
  );

  return (
    <Dialog
      open={open}
      onOpenChange={onOpenChange}
      title="Add Rule"
      description="Build one network rule from discovery."
      footer={footer}
      className="h-[min(90vh,980px)] w-[min(1480px,94vw)] max-w-none"
      bodyClassName="taviscor-scrollbar overflow-y-auto"
    >
      <div data-add-rule="" className="flex flex-col gap-4">
        <div className="flex flex-wrap items-center gap-3 rounded-xl border border-white/8 bg-white/[0.02] p-3">
          {(['allow', 'block'] as const).map((value) => (
            <button
              key={value}
              type="button"
              aria-pressed={effect === value}
              onClick={() => setEffect(value)}
              className={cn(
                sentenceButton,
                effect === value
                  ? value === 'allow'
                    ? 'border-[#10b981] bg-[#10b981] text-white'
                    : 'border-[#f43f5e] bg-[#f43f5e] text-white'
                  : 'border-white/10 bg-transparent text-white/60 hover:text-white',
              )}
            >
              {value.toUpperCase()}
            </button>
          ))}
          <span className="text-[13px] text-white/60">interactions from</span>
          <button
            type="button"
            data-sentence="subject"
            onClick={() => openPanel('registry')}
            className={cn(sentenceButton, 'border-primary/40 bg-primary/10 normal-case tracking-normal text-white')}
          >
            {subjectText}
          </button>
          <span className="text-[13px] text-white/60">scoped on</span>
          <button
            type="button"
            data-sentence="scope"
            disabled={!scopeEnabled}
            title={
              scopeEnabled ? undefined : 'Choose a registry first. Scope becomes selectable once matching discovery exists.'
            }
            onClick={() => openPanel('scope')}
            className={cn(sentenceButton, 'border-white/15 bg-white/[0.04] normal-case tracking-normal text-white')}
          >
            {chosenScope?.key ?? 'ALL'}
          </button>
        </div>

        {panel === 'registry' && (
          <section data-panel="registry" className="flex flex-col gap-3">
            <div role="tablist" aria-label="Registry" className="flex gap-2">
              {MODES.map((entry) => (
                <button
                  key={entry.mode}
                  type="button"
                  role="tab"
                  aria-selected={mode === entry.mode}
                  onClick={() => switchMode(entry.mode)}
                  className={cn(
                    'h-8 rounded-md border px-3 text-[12px] transition-colors outline-none focus-visible:ring-[3px] focus-visible:ring-ring/50',
                    mode === entry.mode
                      ? 'border-primary/50 bg-primary/15 text-white'
                      : 'border-white/10 text-white/60 hover:text-white',
                  )}
                >
                  {entry.label}
                </button>
              ))}
            </div>
            <input
              type="search"
              value={query}
              onChange={(event) => setQuery(event.target.value)}
              placeholder={`Search ${mode}`}
              aria-label={`Search ${mode}`}
              className={searchField}
            />
            <RegistryTable
              mode={mode}
              query={q}
              hosts={hostItems}
              apps={appItems}
              wildcards={hostWildcards}
              selectedKey={mode === 'wildcard' ? wildcard : subject}
              onChooseItem={(item) => {
                setSubject(id(item));
                setWildcard('');
                setScope(null);
                openPanel(null);
              }}
              onChooseWildcard={(suggestion) => {
                setWildcard(id(suggestion));
                setSubject('');
                setScope(null);
                openPanel(null);
              }}
            />
          </section>
        )}

        {panel === 'scope' && (
          <section data-panel="scope" className="flex flex-col gap-3">
            <div className="flex items-start justify-between gap-3">
              <div>
                <p className={cn('m-0', caption)}>Scope Discovery</p>
                <p className="m-0 mt-1 text-[12px] text-white/60">
                  {mode === 'app' ? 'Choose one host scope or keep all.' : 'Choose one app scope or keep all.'}
                </p>
              </div>
              <Button variant="outline" size="sm" onClick={() => setScope(null)}>
                Keep All
              </Button>
            </div>
            <input
              type="search"
              value={query}
              onChange={(event) => setQuery(event.target.value)}
              placeholder="Search scope"
              aria-label="Search scope"
              className={searchField}
            />
            <DataTable<ScopeOption>
              columns={[
                { header: 'Name', cell: (option) => option.label },
                { header: 'Type', cell: (option) => (option.kind === 'app' ? 'App' : 'Host') },
                { header: 'Scope', cell: () => 'Specific' },
              ]}
              rows={scopeChoices.filter((option) => !q || contains(q, option.label, option.key))}
              rowKey={id}
              emptyText="No scope is available from current discovery."
              selectedKey={scope}
              onSelect={(option) => {
                setScope(id(option));
                openPanel(null);
              }}
              className="max-h-[320px]"
            />
          </section>
        )}

        {warning && (
          <div className="rounded-xl border border-[#f59e0b]/25 bg-[#f59e0b]/10 px-3 py-2 text-[12px] text-[#fcd34d]">
            {warning}
          </div>
        )}
        {error && (
          <div
            role="alert"
            className="rounded-xl border border-[#f43f5e]/25 bg-[#f43f5e]/10 px-3 py-2 text-[12px] text-[#fda4af]"
          >
            {error}
          </div>
        )}
      </div>
    </Dialog>
  );
}

interface RegistryTableProps {
  mode: RegistryMode;
  query: string;
  hosts: DiscoveredRegistryItemView[];
  apps: DiscoveredRegistryItemView[];
  wildcards: WildcardSuggestion[];
  selectedKey: string;
  onChooseItem: (item: DiscoveredRegistryItemView) => void;
  onChooseWildcard: (suggestion: WildcardSuggestion) => void;
}

const itemPasses = (query: string, item: DiscoveredRegistryItemView) =>
  !query || contains(query, item.key, item.display_name, item.description, item.vendor, item.category);

function RegistryTable({ mode, query, hosts, apps, wildcards, selectedKey, onChooseItem, onChooseWildcard }: RegistryTableProps) {
  const empty = 'No matching discovery entry yet.';
  const height = 'max-h-[420px]';
  if (mode === 'wildcard') {
    const columns: DataColumn<WildcardSuggestion>[] = [
      { header: 'Name', cell: (s) => <span className="font-mono">{s.label}</span> },
      { header: 'Type', cell: () => 'Wildcard' },
      { header: 'Coverage', cell: (s) => `${s.members.length} hosts` },
      { header: 'Details', cell: (s) => (s.examples.length > 0 ? s.examples.join(' · ') : s.description) },
    ];
    const rows = wildcards.filter(
      (s) => !query || contains(query, s.key, s.label, s.description, ...s.examples),
    );
    return (
      <DataTable
        columns={columns}
        rows={rows}
        rowKey={id}
        emptyText={empty}
        selectedKey={selectedKey || null}
        onSelect={onChooseWildcard}
        className={height}
      />
    );
  }
  const host = mode === 'host';
  const columns: DataColumn<DiscoveredRegistryItemView>[] = [
    { header: 'Name', cell: (item) => displayLabel(item) },
    { header: 'Type', cell: () => (host ? 'Host' : 'App') },
    { header: 'Coverage', cell: () => 'Exact' },
    {
      header: 'Details',
      cell: (item) =>
        item.description?.trim() || (host ? 'Observed network destination' : 'Observed source application'),
    },
  ];
  return (
    <DataTable
      columns={columns}
      rows={(host ? hosts : apps).filter((item) => itemPasses(query, item))}
      rowKey={id}
      emptyText={empty}
      selectedKey={selectedKey || null}
      onSelect={onChooseItem}
      className={height}
    />
  );
}
