import { useState } from 'react';
import { Activity, Bot, Radio, Workflow, type LucideIcon } from 'lucide-react';

import {
  AuditDot,
  Button,
  DetailPane,
  Dialog,
  EmptyState,
  FilterSelect,
  KpiCard,
  Pager,
  Panel,
  SectionHeader,
  Timeline,
  accentBackground,
  auditAccent,
  cn,
} from '../../components';
import { getAuditsPageView } from '../../lib/commands';
import { formatClockTime, formatDateTime, formatLatency } from '../../lib/format';
import type { AuditListItemView, AuditsPageView, SelectedAuditView } from '../../lib/views';
import {
  NO_AUDIT_FILTERS,
  auditFilterArgs,
  auditTypeOf,
  contentBlock,
  threatLevelLabel,
  trailEntry,
  trailTimelineDescription,
  type AuditFilterState,
  type AuditTypeIcon,
} from './auditsView';
import { PAGE_SIZE, usePagedView } from './usePagedView';

export const AUDITS_REFRESH_MS = 2000;

export interface AuditsPageProps {
  selectedAuditId: string | null;
  navigationSequence: number;
}

const typeIcons: Record<AuditTypeIcon, LucideIcon> = { workflow: Workflow, bot: Bot, radio: Radio, activity: Activity };

// The "audits" page: the stored audits newest first, ten a page, with the
// selected one's content, trail and timeline.
export function AuditsPage({ selectedAuditId, navigationSequence }: AuditsPageProps) {
  const paged = usePagedView<AuditFilterState, AuditsPageView>({
    emptyFilters: NO_AUDIT_FILTERS,
    windowSelection: selectedAuditId,
    navigationSequence,
    intervalMs: AUDITS_REFRESH_MS,
    load: ({ filters, page, selected }) =>
      getAuditsPageView(auditFilterArgs(filters), selected, { page, page_size: PAGE_SIZE }),
    selectedOf: (view) => view.selected_audit?.audit.audit_id ?? null,
    paginationOf: (view) => view.pagination,
  });
  const { view, error, loading, query } = paged;

  if (!view) {
    return (
      <div data-dashboard-page="audits">
        <EmptyState title="Loading audits" description={error ?? 'Loading audit list and detail views.'} />
      </div>
    );
  }

  const filter = (label: string, key: keyof AuditFilterState, options: string[]) => (
    <FilterSelect
      label={label}
      value={query.filters[key]}
      options={options}
      onChange={(value) => paged.setFilter(key, value)}
    />
  );

  return (
    <div data-dashboard-page="audits" className="flex flex-col gap-4">
      <div className="grid grid-cols-2 gap-3 xl:grid-cols-4">
        {view.kpis.map((kpi) => (
          <KpiCard
            key={kpi.key}
            label={kpi.label}
            value={kpi.value}
            subtext={kpi.subtext}
            status={kpi.status}
            statusLabel={kpi.status_label}
            icon={kpi.icon}
          />
        ))}
      </div>
      <div className="grid min-h-[640px] gap-4 xl:grid-cols-[minmax(0,1fr)_380px]">
        <div className="flex min-w-0 flex-col gap-4">
          <Panel>
            <SectionHeader title="Filters" description="Filter by app, host, type and decision." />
            <div className="mt-4 grid grid-cols-2 gap-3">
              {filter('App', 'app_name', view.filters.apps)}
              {filter('Host', 'host', view.filters.hosts)}
              {filter('Type', 'audit_type', view.filters.types)}
              {filter('Decision', 'decision', view.filters.decisions)}
            </div>
          </Panel>
          <Panel className="flex flex-1 flex-col gap-4">
            <SectionHeader
              title="Audit List"
              description="Historical view of audits, decisions and trail context."
              action={<span className="text-[11px] text-white/45">{`${view.pagination.page_size} per page`}</span>}
            />
            {view.items.length === 0 ? (
              <EmptyState title="No audits" description="No audits match the current filters." />
            ) : (
              <ul className="m-0 flex list-none flex-col gap-2 p-0" data-audit-list="">
                {view.items.map((item) => (
                  <li key={item.audit_id}>
                    <AuditRow
                      item={item}
                      selected={item.audit_id === query.selected}
                      onSelect={() => paged.select(item.audit_id)}
                    />
                  </li>
                ))}
              </ul>
            )}
            <Pager className="mt-auto" pagination={view.pagination} onPageChange={paged.setPage} disabled={loading} />
          </Panel>
        </div>
        <DetailPane title="Selected Audit">
          {view.selected_audit ? (
            <AuditDetail selected={view.selected_audit} />
          ) : (
            <EmptyState
              title="No audit selected"
              description="Choose an audit row to inspect trail context, content, and decision detail."
            />
          )}
        </DetailPane>
      </div>
    </div>
  );
}

function Dot() {
  return (
    <span aria-hidden="true" className="px-1.5">
      •
    </span>
  );
}

function AuditRow({ item, selected, onSelect }: { item: AuditListItemView; selected: boolean; onSelect: () => void }) {
  const type = auditTypeOf(item.audit_type);
  const Icon = typeIcons[type.icon];
  const rail = accentBackground[auditAccent({ decision: item.decision, risk_level: item.risk_level })];
  return (
    <button
      type="button"
      data-audit-id={item.audit_id}
      aria-pressed={selected}
      onClick={onSelect}
      className={cn(
        'relative flex w-full items-start gap-3 overflow-hidden rounded-[14px] border border-white/5 bg-white/[0.02] py-3 pl-4 pr-3 text-left',
        'transition-colors hover:border-white/12 hover:bg-white/[0.035]',
        selected && 'border-[#6366f1]/40 bg-[#6366f1]/10 hover:border-[#6366f1]/40 hover:bg-[#6366f1]/10',
      )}
    >
      <span aria-hidden="true" className={cn('absolute inset-y-0 left-0 w-[3px] opacity-70', rail)} />
      <span className="flex size-7 shrink-0 items-center justify-center rounded-lg border border-white/8 bg-white/5">
        <Icon aria-hidden="true" className="size-3.5 text-white/70" />
      </span>
      <span className="flex min-w-0 flex-1 flex-col gap-1">
        <span className="flex items-start justify-between gap-3">
          <span className="flex min-w-0 flex-col">
            <span className="truncate text-[12px] font-medium text-white">{item.title}</span>
            <span className="truncate text-[11px] text-white/55">
              {item.app_name}
              <span aria-hidden="true" className="px-1.5 text-white/30">
                →
              </span>
              {item.host}
            </span>
          </span>
          <AuditDot decision={item.decision} riskLevel={item.risk_level} className="mt-1" />
        </span>
        <span data-row-footer="" className="truncate text-[10px] uppercase tracking-[0.16em] text-white/35">
          {type.text}
          <Dot />
          {item.decision}
          <Dot />
          {formatClockTime(item.timestamp_ms)}
        </span>
      </span>
    </button>
  );
}

function Tile({ label, value }: { label: string; value: string }) {
  return (
    <div className="min-w-0 rounded-[14px] border border-white/5 bg-white/[0.03] p-3">
      <p className="m-0 text-[10px] uppercase tracking-[0.2em] text-white/45">{label}</p>
      <p className="m-0 mt-1 break-words text-[13px] font-medium text-white">{value}</p>
    </div>
  );
}

function ContentBlock({
  label,
  text,
  appName,
  startedAtMs,
}: {
  label: string;
  text: string | null;
  appName: string;
  startedAtMs: number;
}) {
  const [open, setOpen] = useState(false);
  const block = contentBlock(text);
  return (
    <div className="flex flex-col gap-1.5" data-content-block={label}>
      <p className="m-0 text-[10px] uppercase tracking-[0.2em] text-white/45">{label}</p>
      {block.kind === 'empty' ? (
        <div className="rounded-[12px] border border-white/5 bg-[var(--surface-snippet)] p-3 text-[11px] text-white/40">
          No data available
        </div>
      ) : (
        <>
          <button
            type="button"
            onClick={() => setOpen(true)}
            className="flex w-full flex-col gap-2 rounded-[12px] border border-white/5 bg-[var(--surface-snippet)] p-3 text-left transition-colors hover:border-white/12"
          >
            <span className="whitespace-pre-wrap break-words font-mono text-[11px] text-white/80">{block.preview}</span>
            <span className="flex items-center justify-between gap-3 text-[10px] text-white/40">
              <span>{block.note}</span>
              <span className="text-[#a5b4fc]">Open full view</span>
            </span>
          </button>
          <Dialog
            open={open}
            onOpenChange={setOpen}
            title={label}
            description={`Full audit content for ${appName} at ${formatDateTime(startedAtMs)}.`}
            className="max-w-3xl"
            footer={
              <Button variant="secondary" onClick={() => setOpen(false)}>
                Close
              </Button>
            }
          >
            <pre
              data-full-content=""
              className="taviscor-scrollbar m-0 max-h-[70vh] overflow-y-auto whitespace-pre-wrap break-words rounded-[12px] border border-white/5 bg-[var(--surface-snippet)] p-3 font-mono text-[12px] text-white/85"
            >
              {block.full}
            </pre>
          </Dialog>
        </>
      )}
    </div>
  );
}

function Line({ label, value, mono = false }: { label: string; value: string; mono?: boolean }) {
  return (
    <div className="flex items-start justify-between gap-3 text-[11px]">
      <span className="shrink-0 text-white/45">{label}</span>
      <span className={cn('min-w-0 break-all text-right text-white/85', mono && 'font-mono')}>{value}</span>
    </div>
  );
}

function AuditDetail({ selected }: { selected: SelectedAuditView }) {
  const { audit, trail, trail_audits: trailAudits, feedback } = selected;
  return (
    <>
      <Panel data-panel="audit-detail">
        <SectionHeader title="Audit Detail" description={`${audit.app_name} -> ${audit.host}`} />
        <div className="mt-4 grid grid-cols-2 gap-2">
          <Tile label="Decision" value={audit.decision} />
          <Tile label="Risk" value={audit.risk_level} />
          <Tile label="Type" value={audit.audit_type} />
          <Tile label="Total" value={formatLatency(audit.metrics?.total_latency_ms)} />
        </div>
        <div className="mt-4 flex flex-col gap-3">
          <ContentBlock
            key={`${audit.audit_id}-original`}
            label="Original Content"
            text={audit.original_content}
            appName={audit.app_name}
            startedAtMs={audit.started_at_ms}
          />
          <ContentBlock
            key={`${audit.audit_id}-normalized`}
            label="Normalized Content"
            text={audit.normalized_content}
            appName={audit.app_name}
            startedAtMs={audit.started_at_ms}
          />
        </div>
      </Panel>
      <Panel data-panel="trail-context">
        <SectionHeader title="Trail Context" description={`${trail.app_name} -> ${trail.host}`} />
        <div className="mt-4 flex flex-col gap-2">
          <Line label="Trail ID" value={trail.trail_id} mono />
          <Line label="Chat ID" value={trail.chat_id || 'No linked chat'} mono />
          <Line label="Created" value={formatDateTime(trail.created_at_ms)} />
          <Line label="Final Decision" value={trail.final_decision || 'Pending'} />
          <Line label="Threat Level" value={threatLevelLabel(trail.threat_level)} />
          <Line label="Audit Count" value={String(trail.audit_count)} />
          {feedback && <Line label="Feedback" value={feedback.user_action} />}
        </div>
      </Panel>
      <Panel data-panel="trail-timeline">
        <SectionHeader title="Trail Timeline" description={trailTimelineDescription(trailAudits.length)} />
        <div className="mt-4">
          <Timeline
            entries={trailAudits.map((item) => ({
              id: item.audit_id,
              ...trailEntry(item, audit.audit_id),
              timeLabel: formatClockTime(item.started_at_ms),
            }))}
          />
        </div>
      </Panel>
    </>
  );
}
