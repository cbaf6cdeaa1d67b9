import { Radio, X } from 'lucide-react';

import {
  Button,
  DecisionBadge,
  DetailPane,
  EmptyState,
  FilterSelect,
  KpiCard,
  Pager,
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
import { PAGE_SIZE, usePagedView } from './usePagedView';

export const LIVE_REFRESH_MS = 5000;

export interface LiveMonitoringPageProps {
  selectedLiveId: string | null;
  navigationSequence: number;
}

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
  const { view, error, loading, query } = paged;

  if (!view) {
    return (
      <div data-dashboard-page="live-monitoring">
        <EmptyState title="Loading live monitoring" description={error ?? 'Fetching active live monitors.'} />
      </div>
    );
  }

  // A decision, then a refresh that keeps this monitor selected; a failure
  // shows nothing and the badge keeps the stored decision.
  const decide = (monitor: SelectedMonitorView, run: () => Promise<unknown>) => {
    run().then(
      () => paged.refreshWith(monitor.live_id),
      () => {},
    );
  };

  return (
    <div data-dashboard-page="live-monitoring" className="flex flex-col gap-4">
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
            <SectionHeader title="Filters" description="Filter monitors by signal and status." />
            <div className="mt-4 grid grid-cols-2 gap-3">
              <FilterSelect
                label="Signal"
                value={query.filters.signal}
                options={view.filters.signals}
                onChange={(value) => paged.setFilter('signal', value)}
              />
              <FilterSelect
                label="Status"
                value={query.filters.status}
                options={view.filters.statuses}
                onChange={(value) => paged.setFilter('status', value)}
              />
            </div>
          </Panel>
          <Panel className="flex flex-1 flex-col gap-4">
            <SectionHeader
              title="Monitor History"
              description="Historical view of the last 60 minutes of live traffic."
              action={<span className="text-[11px] text-white/45">{`${view.pagination.page_size} per page`}</span>}
            />
            {view.monitors.length === 0 ? (
              <EmptyState
                title="No monitor history"
                description="Live monitoring rows appear here as soon as traffic is detected."
              />
            ) : (
              <ul className="m-0 flex list-none flex-col gap-2 p-0" data-monitor-list="">
                {view.monitors.map((monitor) => (
                  <li key={monitor.live_id}>
                    <MonitorRow
                      monitor={monitor}
                      selected={monitor.live_id === query.selected}
                      onSelect={() => paged.select(monitor.live_id)}
                    />
                  </li>
                ))}
              </ul>
            )}
            <Pager className="mt-auto" pagination={view.pagination} onPageChange={paged.setPage} disabled={loading} />
          </Panel>
        </div>
        <DetailPane title="Selected Monitor">
          {view.selected_monitor ? (
            <MonitorDetail
              monitor={view.selected_monitor}
              onDecide={(item, identifier, decision) =>
                decide(view.selected_monitor!, () => setPolicyDecision(identifier, item, decision))
              }
              onRemove={(identifier) => decide(view.selected_monitor!, () => removePolicyDecision(identifier))}
            />
          ) : (
            <EmptyState
              title="No monitor selected"
              description="Choose a monitor row to inspect current events, status, and policy actions."
            />
          )}
        </DetailPane>
      </div>
    </div>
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
    <button
      type="button"
      data-live-id={monitor.live_id}
      aria-pressed={selected}
      onClick={onSelect}
      className={cn(
        'relative flex w-full items-start gap-3 overflow-hidden rounded-[14px] border border-white/5 bg-white/[0.02] py-3 pl-4 pr-3 text-left',
        'transition-colors hover:border-white/12 hover:bg-white/[0.035]',
        selected && 'border-[#6366f1]/40 bg-[#6366f1]/10 hover:border-[#6366f1]/40 hover:bg-[#6366f1]/10',
      )}
    >
      <span aria-hidden="true" className={cn('absolute inset-y-0 left-0 w-[3px] opacity-70', railClass[status.rail])} />
      <span className="flex size-7 shrink-0 items-center justify-center rounded-lg border border-white/8 bg-white/5">
        <Radio aria-hidden="true" className="size-3.5 text-white/70" />
      </span>
      <span className="flex min-w-0 flex-1 flex-col gap-1">
        <span className="flex items-start justify-between gap-3">
          <span className="flex min-w-0 flex-col">
            <span className="truncate text-[12px] font-medium text-white">{monitor.app_name}</span>
            <span className="truncate text-[11px] text-white/55">
              {monitor.host}
              <span aria-hidden="true" className="px-1.5 text-white/30">
                •
              </span>
              {monitor.phase}
            </span>
          </span>
          <StatusBadge tone={status.tone} label={status.label} className="shrink-0" />
        </span>
        <span className="truncate text-[10px] uppercase tracking-[0.16em] text-white/35">
          {monitor.current_signal}
          <span aria-hidden="true" className="px-1.5">
            •
          </span>
          {formatClockTime(monitor.updated_at_ms)}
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
