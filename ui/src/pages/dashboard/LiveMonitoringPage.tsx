import { Radio, X } from 'lucide-react';

import {
  Button,
  DecisionBadge,
  EmptyState,
  Panel,
  SectionHeader,
  StatusBadge,
  Timeline,
  cn,
} from '../../components';
import {
  getLiveMonitoringPageView,
  removePolicyDecision,
  setPolicyDecision,
  type PolicyItemType,
} from '../../lib/commands';
import { formatClockTime, formatDateTime, formatScore } from '../../lib/format';
import type { LiveMonitorListItemView, LiveMonitoringPageView, SelectedMonitorView } from '../../lib/views';
import {
  NO_LIVE_FILTERS,
  decisionControls,
  keepOfferedLiveFilters,
  liveFilterArgs,
  monitorStatus,
  railClass,
  type Decision,
  type LiveFilterState,
} from './liveMonitoringView';
import { PagedFilter, PagedPage, PagedRow, Tile, type PagedPageTexts } from './PagedPage';
import { PAGE_SIZE, usePagedView } from './usePagedView';

export const LIVE_REFRESH_MS = 5000;

export interface LiveMonitoringPageProps {
  selectedLiveId: string | null;
  navigationSequence: number;
}

const LIVE_TEXTS: PagedPageTexts = {
  loadingTitle: 'Loading live monitoring',
  loadingDescription: 'Fetching active live monitors.',
  filtersDescription: 'Filter monitors by signal and status.',
  listTitle: 'Monitor History',
  listDescription: 'Historical view of the last 60 minutes of live traffic.',
  listAttribute: 'data-monitor-list',
  emptyTitle: 'No monitor history',
  emptyDescription: 'Live monitoring rows appear here as soon as traffic is detected.',
  detailTitle: 'Selected Monitor',
  noSelectionTitle: 'No monitor selected',
  noSelectionDescription: 'Choose a monitor row to inspect current events, status, and policy actions.',
};

// The "live-monitoring" page: the monitors of the last 60 minutes, ten a
// page, with the selected one's events and its app and host decisions.
export function LiveMonitoringPage({ selectedLiveId, navigationSequence }: LiveMonitoringPageProps) {
  const paged = usePagedView<LiveFilterState, LiveMonitoringPageView>({
    emptyFilters: NO_LIVE_FILTERS,
    windowSelection: selectedLiveId,
    navigationSequence,
    intervalMs: LIVE_REFRESH_MS,
    load: ({ filters, page, selected }) =>
      getLiveMonitoringPageView(selected, null, null, liveFilterArgs(filters), { page, page_size: PAGE_SIZE }),
    selectedOf: (view) => view.selected_monitor?.live_id ?? null,
    paginationOf: (view) => view.pagination,
    filtersAfter: keepOfferedLiveFilters,
  });
  // A decision, then a refresh that keeps this monitor selected; a failure
  // shows nothing and the badge keeps the stored decision.
  const decide = (monitor: SelectedMonitorView, run: () => Promise<unknown>) => {
    run().then(
      () => paged.refreshWith(monitor.live_id),
      () => {},
    );
  };

  return (
    <PagedPage
      page="live-monitoring"
      paged={paged}
      texts={LIVE_TEXTS}
      content={(view) => ({
        kpis: view.kpis,
        filters: (
          <>
            <PagedFilter paged={paged} label="Signal" filter="signal" options={view.filters.signals} />
            <PagedFilter paged={paged} label="Status" filter="status" options={view.filters.statuses} />
          </>
        ),
        pagination: view.pagination,
        rows: view.monitors,
        detail: view.selected_monitor && (
          <MonitorDetail
            monitor={view.selected_monitor}
            onDecide={(item, identifier, decision) =>
              decide(view.selected_monitor!, () => setPolicyDecision(identifier, item, decision))
            }
            onRemove={(identifier) => decide(view.selected_monitor!, () => removePolicyDecision(identifier))}
          />
        ),
      })}
      rowId={(monitor) => monitor.live_id}
      renderRow={(monitor, selected, onSelect) => (
        <MonitorRow monitor={monitor} selected={selected} onSelect={onSelect} />
      )}
    />
  );
}

function MonitorRow({
  monitor,
  selected,
  onSelect,
}: {
  monitor: LiveMonitorListItemView;
  selected: boolean;
  onSelect: () => void;
}) {
  const status = monitorStatus(monitor.status);
  return (
    <PagedRow
      rowAttribute={['data-live-id', monitor.live_id]}
      selected={selected}
      onSelect={onSelect}
      railClass={railClass[status.rail]}
      icon={<Radio aria-hidden="true" className="size-3.5 text-white/70" />}
      title={monitor.app_name}
      subtitle={[monitor.host, '•', monitor.phase]}
      badge={<StatusBadge tone={status.tone} label={status.label} className="shrink-0" />}
      footer={[monitor.current_signal, formatClockTime(monitor.updated_at_ms)]}
    />
  );
}

function MonitorDetail({
  monitor,
  onDecide,
  onRemove,
}: {
  monitor: SelectedMonitorView;
  onDecide: (item: PolicyItemType, identifier: string, decision: Decision) => void;
  onRemove: (identifier: string) => void;
}) {
  return (
    <>
      <Panel data-panel="monitor-detail">
        <SectionHeader title="Monitor Detail" description={`${monitor.app_name} -> ${monitor.host}`} />
        <div className="mt-4 grid grid-cols-2 gap-2">
          <Tile label="Status" value={monitor.status} />
          <Tile label="Highest Phase" value={monitor.phase} />
          <Tile label="Last Update" value={formatDateTime(monitor.updated_at_ms)} />
          <Tile label="Detection Score" value={formatScore(monitor.risk_score)} />
        </div>
      </Panel>
      <Panel data-panel="live-trails">
        <SectionHeader title="Live Trails" description="Ordered event timeline for the selected monitor." />
        <div className="mt-4">
          {monitor.events.length === 0 ? (
            <EmptyState title="No live events" description="Events appear here as signals move through the pipeline." />
          ) : (
            <Timeline
              entries={monitor.events.map((event) => ({
                id: event.event_id,
                title: event.title,
                description: event.description,
                timeLabel: formatClockTime(event.timestamp_ms),
              }))}
            />
          )}
        </div>
      </Panel>
      <Panel data-panel="policy-actions">
        <SectionHeader title="Policy Actions" description="Direct actions for the selected app and host." />
        <div className="mt-4 flex flex-col gap-2">
          <DecisionRow
            itemType="app"
            name={monitor.app_name}
            current={monitor.current_app_decision}
            onDecide={onDecide}
            onRemove={onRemove}
          />
          <DecisionRow
            itemType="host"
            name={monitor.host}
            current={monitor.current_host_decision}
            onDecide={onDecide}
            onRemove={onRemove}
          />
        </div>
      </Panel>
    </>
  );
}

function DecisionRow({
  itemType,
  name,
  current,
  onDecide,
  onRemove,
}: {
  itemType: PolicyItemType;
  name: string;
  current: string | null;
  onDecide: (item: PolicyItemType, identifier: string, decision: Decision) => void;
  onRemove: (identifier: string) => void;
}) {
  return (
    <div
      data-decision-row={itemType}
      className="flex items-center justify-between gap-3 rounded-[14px] border border-white/5 bg-white/[0.02] p-3"
    >
      <div className="flex min-w-0 flex-col gap-1">
        <span className="flex items-center gap-2">
          <span className="text-[10px] uppercase tracking-[0.2em] text-white/45">{itemType}</span>
          <DecisionBadge decision={current} />
        </span>
        <span className="truncate text-[12px] text-white">{name}</span>
      </div>
      <div className="flex shrink-0 items-center gap-1 text-[12px] text-white/35">
        {decisionControls(current).map((control, index) => {
          if (control.kind === 'separator') {
            return (
              <span key={index} aria-hidden="true">
                /
              </span>
            );
          }
          if (control.kind === 'remove') {
            return (
              <Button
                key={index}
                variant="ghost"
                size="icon"
                className="size-7 text-white/60"
                aria-label={`Remove the ${itemType} decision`}
                onClick={() => onRemove(name)}
              >
                <X aria-hidden="true" />
              </Button>
            );
          }
          const block = control.decision === 'block';
          return (
            <Button
              key={index}
              variant="ghost"
              size="sm"
              className={cn('h-7 px-2 text-[12px]', block ? 'text-[#fda4af]' : 'text-[#6ee7b7]')}
              onClick={() => onDecide(itemType, name, control.decision)}
            >
              {block ? 'Block' : 'Allow'}
            </Button>
          );
        })}
      </div>
    </div>
  );
}
