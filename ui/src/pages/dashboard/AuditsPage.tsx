import { useState } from 'react';
import { Activity, Bot, Radio, Workflow, type LucideIcon } from 'lucide-react';

import {
  AuditDot,
  Button,
  Dialog,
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
import { PagedFilter, PagedPage, PagedRow, Tile, type PagedPageTexts } from './PagedPage';
import { PAGE_SIZE, usePagedView } from './usePagedView';

export const AUDITS_REFRESH_MS = 2000;

export interface AuditsPageProps {
  selectedAuditId: string | null;
  navigationSequence: number;
}

const typeIcons: Record<AuditTypeIcon, LucideIcon> = { workflow: Workflow, bot: Bot, radio: Radio, activity: Activity };

const AUDITS_TEXTS: PagedPageTexts = {
  loadingTitle: 'Loading audits',
  loadingDescription: 'Loading audit list and detail views.',
  filtersDescription: 'Filter by app, host, type and decision.',
  listTitle: 'Audit List',
  listDescription: 'Historical view of audits, decisions and trail context.',
  listAttribute: 'data-audit-list',
  emptyTitle: 'No audits',
  emptyDescription: 'No audits match the current filters.',
  detailTitle: 'Selected Audit',
  noSelectionTitle: 'No audit selected',
  noSelectionDescription: 'Choose an audit row to inspect trail context, content, and decision detail.',
};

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
  return (
    <PagedPage
      page="audits"
      paged={paged}
      texts={AUDITS_TEXTS}
      content={(view) => ({
        kpis: view.kpis,
        filters: (
          <>
            <PagedFilter paged={paged} label="App" filter="app_name" options={view.filters.apps} />
            <PagedFilter paged={paged} label="Host" filter="host" options={view.filters.hosts} />
            <PagedFilter paged={paged} label="Type" filter="audit_type" options={view.filters.types} />
            <PagedFilter paged={paged} label="Decision" filter="decision" options={view.filters.decisions} />
          </>
        ),
        pagination: view.pagination,
        rows: view.items,
        detail: view.selected_audit && <AuditDetail selected={view.selected_audit} />,
      })}
      rowId={(item) => item.audit_id}
      renderRow={(item, selected, onSelect) => <AuditRow item={item} selected={selected} onSelect={onSelect} />}
    />
  );
}

function AuditRow({ item, selected, onSelect }: { item: AuditListItemView; selected: boolean; onSelect: () => void }) {
  const type = auditTypeOf(item.audit_type);
  const Icon = typeIcons[type.icon];
  return (
    <PagedRow
      rowAttribute={['data-audit-id', item.audit_id]}
      selected={selected}
      onSelect={onSelect}
      railClass={accentBackground[auditAccent({ decision: item.decision, risk_level: item.risk_level })]}
      icon={<Icon aria-hidden="true" className="size-3.5 text-white/70" />}
      title={item.title}
      subtitle={[item.app_name, '→', item.host]}
      badge={<AuditDot decision={item.decision} riskLevel={item.risk_level} className="mt-1" />}
      footer={[type.text, item.decision, formatClockTime(item.timestamp_ms)]}
    />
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
