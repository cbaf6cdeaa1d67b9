import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
import { TriangleAlert } from 'lucide-react';

import { ActivityRow, Button, EmptyState, Panel, SectionHeader, StatusBadge, cn, toneOf } from '../../components';
import { getDashboardPageView, getPoliciesPageView } from '../../lib/commands';
import { formatPercent, plural } from '../../lib/format';
import type { DashboardPageView, KpiCardView, PoliciesPageView, TopEntityRatioView } from '../../lib/views';
import {
  CHART,
  GUIDE_LINES,
  given,
  historyBars,
  overviewOf,
  policyPosture,
  ratioFill,
  type Overview,
} from './dashboardView';
import type { PreviewType } from './navigation';

export const REFRESH_MS = 6000;
export const RECENT_AUDITS = 5;

export interface DashboardPageProps {
  onOpenAudit: (auditId: string) => void;
  onOpenPolicies: () => void;
  selectedPreviewType: PreviewType | null;
  selectedPreviewId: string | null;
}

const errorText = (reason: unknown) =>
  typeof reason === 'string' ? reason : reason instanceof Error ? reason.message : String(reason);

// The dashboard window's start page: the overview, the active policy sets,
// the seven-day history, the latest audits and the observed entities.
export function DashboardPage({ onOpenAudit, onOpenPolicies, selectedPreviewType, selectedPreviewId }: DashboardPageProps) {
  const [snapshot, setSnapshot] = useState<DashboardPageView | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [policies, setPolicies] = useState<PoliciesPageView | null>(null);
  const [policyError, setPolicyError] = useState<string | null>(null);
  const mounted = useRef(true);

  // Both reads at once; each result applies once both have settled.
  // Refreshes overlap when the application is slow, and apply in arrival order.
  const refresh = useCallback(() => {
    Promise.allSettled([getDashboardPageView(), getPoliciesPageView()]).then(([dashboard, policy]) => {
      if (!mounted.current) return;
      if (dashboard.status === 'fulfilled') {
        setSnapshot(dashboard.value);
        setError(null);
      } else {
        setError(errorText(dashboard.reason));
      }
      if (policy.status === 'fulfilled') {
        setPolicies(policy.value);
        setPolicyError(null);
      } else {
        setPolicyError(errorText(policy.reason));
      }
    });
  }, []);

  useEffect(() => {
    mounted.current = true;
    refresh();
    const timer = window.setInterval(refresh, REFRESH_MS);
    return () => {
      mounted.current = false;
      window.clearInterval(timer);
    };
  }, [refresh]);

  if (!snapshot) {
    return (
      <div data-dashboard-page="dashboard">
        {error !== null ? (
          <EmptyState
            icon={<TriangleAlert aria-hidden="true" className="size-4" />}
            title="Dashboard unavailable"
            description={error}
            actionLabel="Retry"
            onAction={refresh}
          />
        ) : (
          <DashboardSkeleton />
        )}
      </div>
    );
  }

  return (
    <div data-dashboard-page="dashboard" className="flex flex-col gap-6">
      {error !== null && (
        <div
          role="status"
          className="flex items-center justify-between gap-4 rounded-[16px] border border-[#f59e0b]/25 bg-[#f59e0b]/10 px-4 py-3"
        >
          <div className="min-w-0">
            <p className="m-0 text-[10px] font-medium uppercase tracking-[0.22em] text-[#fcd34d]">Refresh interrupted</p>
            <p className="m-0 mt-1 text-[12px] text-white/70">Showing the last available dashboard snapshot.</p>
          </div>
          <Button variant="secondary" size="sm" onClick={refresh}>
            Retry
          </Button>
        </div>
      )}
      <div className="grid gap-6 xl:grid-cols-[minmax(0,1.35fr)_minmax(320px,0.9fr)]">
        <OverviewPanel kpis={snapshot.kpis} />
        <PoliciesPanel policies={policies} error={policyError} onOpenPolicies={onOpenPolicies} />
      </div>
      <div className="grid gap-6 2xl:grid-cols-[minmax(0,1.15fr)_minmax(340px,0.85fr)]">
        <HistoryPanel view={snapshot} />
        <RecentAuditsPanel view={snapshot} onOpenAudit={onOpenAudit} />
      </div>
      <EntitiesPanel
        view={snapshot}
        selectedPreviewType={selectedPreviewType}
        selectedPreviewId={selectedPreviewId}
      />
    </div>
  );
}

function Caption({ children, className }: { children: ReactNode; className?: string }) {
  return <p className={cn('m-0 text-[10px] uppercase tracking-[0.22em] text-white/45', className)}>{children}</p>;
}

function Figure({ label, value }: { label: string; value: ReactNode }) {
  return (
    <div data-figure={label} className="min-w-[96px] rounded-[14px] border border-white/6 bg-white/[0.03] px-3 py-2">
      <Caption>{label}</Caption>
      <p className="m-0 mt-1 text-[20px] font-semibold text-white">{value}</p>
    </div>
  );
}

function OverviewPanel({ kpis }: { kpis: KpiCardView[] }) {
  const overview = overviewOf(kpis);
  if (!overview) return null;
  const { headline } = overview;
  return (
    <Panel padding="lg" data-panel="overview" className="grid gap-6 lg:grid-cols-[minmax(0,0.85fr)_minmax(0,1.15fr)]">
      <div className="flex min-w-0 flex-col">
        <div className="flex flex-wrap items-center gap-2">
          <Caption>Current overview</Caption>
          {given(headline.status_label) && <StatusBadge tone={toneOf(headline.status)} label={headline.status_label} />}
        </div>
        <p data-headline="" className="m-0 mt-4 text-[30px] font-semibold leading-tight tracking-[-0.02em] text-white">
          {overview.headlineText}
        </p>
        <p className="m-0 mt-2 text-[12px] text-white/55">
          {given(headline.subtext) ? headline.subtext : 'Current protection and monitoring posture for this machine.'}
        </p>
        <div className="mt-auto pt-6">
          <Caption>Refresh cadence</Caption>
          <p className="m-0 mt-1 text-[12px] text-white/70">Live snapshot every few seconds</p>
        </div>
      </div>
      {(overview.others.length > 0 || overview.historical) && <OverviewCards overview={overview} />}
    </Panel>
  );
}

function OverviewCards({ overview }: { overview: Overview }) {
  return (
    <div className="flex min-w-0 flex-col gap-3">
      {overview.others.length > 0 && (
        <div className="grid grid-cols-2 gap-3">
          {overview.others.map((card) => (
            <MetricCard key={card.key} card={card} />
          ))}
        </div>
      )}
      {overview.historical && <MetricCard card={overview.historical} />}
    </div>
  );
}

function MetricCard({ card }: { card: KpiCardView }) {
  return (
    <div data-kpi={card.key} className="min-w-0 rounded-[16px] border border-white/6 bg-white/[0.03] p-3">
      <Caption>{card.label}</Caption>
      <p className="m-0 mt-2 truncate text-[18px] font-semibold text-white">{card.value ?? ''}</p>
      {(given(card.subtext) || (given(card.status) && given(card.status_label))) && (
        <div className="mt-2 flex flex-wrap items-center justify-between gap-x-2 gap-y-1.5">
          <p className="m-0 min-w-0 text-[11px] text-white/50">{given(card.subtext) ? card.subtext : ''}</p>
          {given(card.status) && given(card.status_label) && (
            <StatusBadge tone={toneOf(card.status)} label={card.status_label} />
          )}
        </div>
      )}
    </div>
  );
}

function PoliciesPanel({
  policies,
  error,
  onOpenPolicies,
}: {
  policies: PoliciesPageView | null;
  error: string | null;
  onOpenPolicies: () => void;
}) {
  const posture = policyPosture(policies?.policy_sets ?? []);
  let body: ReactNode;
  if (error !== null) {
    body = <EmptyState title="Policy overview unavailable" description={error} />;
  } else if (posture.enabled.length === 0) {
    body = (
      <EmptyState
        title="No active policy sets"
        description="Enabled policy sets will appear here as soon as enforcement rules are active."
      />
    );
  } else {
    body = (
      <div className="flex flex-col gap-2">
        {posture.shown.map((set) => (
          <div
            key={set.id}
            data-policy-set={set.id}
            className="flex items-center justify-between gap-3 rounded-[14px] border border-white/6 bg-white/[0.03] px-3 py-2.5"
          >
            <div className="min-w-0">
              <p className="m-0 truncate text-[12px] text-white">{set.name}</p>
              <p className="m-0 mt-0.5 text-[11px] text-white/50">{set.rule_count} active rules</p>
            </div>
            <StatusBadge tone="active" label="Enabled" />
          </div>
        ))}
        {posture.moreLine && <p className="m-0 mt-1 text-[11px] text-white/50">{posture.moreLine}</p>}
      </div>
    );
  }
  return (
    <Panel padding="lg" data-panel="policies" className="flex min-w-0 flex-col gap-4">
      <div className="flex items-start justify-between gap-3">
        <div className="min-w-0">
          <Caption>Policy posture</Caption>
          <h2 className="m-0 mt-2 text-[13px] font-semibold tracking-[0.025em] text-white">Active Policies</h2>
          <p className="m-0 mt-1 text-[11px] text-white/50">
            Overview of enabled policy sets and their current rule coverage.
          </p>
        </div>
        <Button variant="secondary" size="sm" onClick={onOpenPolicies}>
          Open Policies
        </Button>
      </div>
      <div className="grid grid-cols-2 gap-3">
        <Figure label="Enabled sets" value={posture.enabled.length} />
        <Figure label="Active rules" value={posture.activeRules} />
      </div>
      {body}
    </Panel>
  );
}

function HistoryPanel({ view }: { view: DashboardPageView }) {
  const total = view.history.reduce((sum, day) => sum + day.total_audits, 0);
  const blocked = view.history.reduce((sum, day) => sum + day.blocked_audits, 0);
  return (
    <Panel padding="lg" data-panel="history" className="flex min-w-0 flex-col gap-4">
      <SectionHeader
        title="History"
        description="Last seven days of audit volume and blocked audits."
        action={
          <div className="flex gap-3">
            <Figure label="7 day total" value={total} />
            <Figure label="Blocked Audits" value={blocked} />
          </div>
        }
      />
      {view.history.length === 0 ? (
        <EmptyState title="No audit history" description="History appears here once Taviscor records recent audit volume." />
      ) : (
        <HistoryChart view={view} />
      )}
    </Panel>
  );
}

function HistoryChart({ view }: { view: DashboardPageView }) {
  const bars = historyBars(view.history);
  const base = CHART.top + CHART.inner;
  return (
    <div className="flex flex-col gap-3">
      <div className="flex items-center justify-between gap-3">
        <Caption>7 days</Caption>
        <div className="flex items-center gap-4 text-[11px] text-white/60">
          <span className="flex items-center gap-1.5">
            <span aria-hidden="true" className="size-2 rounded-full bg-white/70" />
            Total audits
          </span>
          <span className="flex items-center gap-1.5">
            <span aria-hidden="true" className="size-2 rounded-full bg-[#fb7185]" />
            Blocked audits
          </span>
        </div>
      </div>
      <div className="taviscor-scrollbar overflow-x-auto">
        <svg
          role="img"
          aria-label="Audit history bar chart"
          viewBox={`0 0 ${CHART.width} ${CHART.height}`}
          className="block h-[280px] w-full min-w-[680px]"
        >
          <defs>
            <linearGradient id="taviscor-history-total" x1="0" y1="0" x2="0" y2="1">
              <stop offset="0%" stopColor="rgba(255,255,255,0.55)" />
              <stop offset="100%" stopColor="rgba(255,255,255,0.12)" />
            </linearGradient>
            <linearGradient id="taviscor-history-blocked" x1="0" y1="0" x2="0" y2="1">
              <stop offset="0%" stopColor="#fb7185" />
              <stop offset="100%" stopColor="rgba(244,63,94,0.45)" />
            </linearGradient>
          </defs>
          {GUIDE_LINES.map((y) => (
            <line key={y} x1={0} x2={CHART.width} y1={y} y2={y} stroke="rgba(255,255,255,0.06)" strokeWidth={1} />
          ))}
          {bars.map((bar) => (
            <g key={bar.key} data-day={bar.key}>
              <title>{bar.tooltip}</title>
              <rect
                data-bar="total"
                x={bar.x}
                y={base - bar.totalHeight}
                width={bar.width}
                height={bar.totalHeight}
                rx={Math.min(8, bar.width / 2)}
                fill="url(#taviscor-history-total)"
                stroke="rgba(255,255,255,0.14)"
              />
              <rect
                data-bar="blocked"
                x={bar.x + 5}
                y={base - bar.blockedHeight}
                width={Math.max(0, bar.width - 10)}
                height={bar.blockedHeight}
                rx={Math.min(6, Math.max(0, bar.width - 10) / 2)}
                fill="url(#taviscor-history-blocked)"
              />
              <text
                x={bar.x + bar.width / 2}
                y={base - bar.totalHeight - 5}
                textAnchor="middle"
                fontSize={11}
                fill="rgba(255,255,255,0.75)"
              >
                {bar.total}
              </text>
              <text
                x={bar.x + bar.width / 2}
                y={CHART.height - 2}
                textAnchor="middle"
                fontSize={10}
                fill="rgba(255,255,255,0.45)"
              >
                {bar.label}
              </text>
            </g>
          ))}
        </svg>
      </div>
    </div>
  );
}

function RecentAuditsPanel({ view, onOpenAudit }: { view: DashboardPageView; onOpenAudit: (auditId: string) => void }) {
  const shown = view.recent_audits.slice(0, RECENT_AUDITS);
  return (
    <Panel padding="lg" data-panel="recent-audits" className="flex min-w-0 flex-col gap-4">
      <SectionHeader
        title="Recent Audits"
        description="Compact preview of recent decisions and outcomes."
        action={<span className="text-[10px] uppercase tracking-[0.2em] text-white/45">Latest {shown.length}</span>}
      />
      {shown.length === 0 ? (
        <EmptyState title="No recent audits" description="Recent audit activity will appear here." />
      ) : (
        <div className="flex flex-col gap-2">
          {shown.map((item) => (
            <ActivityRow key={item.audit_id} item={item} onSelect={onOpenAudit} />
          ))}
        </div>
      )}
    </Panel>
  );
}

type EntityKind = 'apps' | 'hosts';

function EntitiesPanel({
  view,
  selectedPreviewType,
  selectedPreviewId,
}: {
  view: DashboardPageView;
  selectedPreviewType: PreviewType | null;
  selectedPreviewId: string | null;
}) {
  const [kind, setKind] = useState<EntityKind>('apps');
  useEffect(() => {
    if (selectedPreviewType && selectedPreviewId) setKind(selectedPreviewType === 'app' ? 'apps' : 'hosts');
  }, [selectedPreviewType, selectedPreviewId]);
  const entities = view.live_preview[kind].top_entities;
  const apps = kind === 'apps';
  return (
    <Panel padding="lg" data-panel="entities" className="flex min-w-0 flex-col gap-4">
      <SectionHeader
        title="Observed Entities"
        description="Compare approval and block ratios across the apps and hosts Taviscor sees most often."
        action={
          <div role="group" aria-label="Entities" className="flex gap-1">
            {(['apps', 'hosts'] as const).map((option) => (
              <Button
                key={option}
                size="sm"
                variant={option === kind ? 'secondary' : 'ghost'}
                aria-pressed={option === kind}
                onClick={() => setKind(option)}
              >
                {option === 'apps' ? 'Apps' : 'Hosts'}
              </Button>
            ))}
          </div>
        }
      />
      <div className="flex items-center justify-between gap-3 rounded-[14px] border border-white/6 bg-white/[0.03] px-4 py-3">
        <div className="min-w-0">
          <p className="m-0 text-[12px] text-white">{apps ? 'App distribution' : 'Host distribution'}</p>
          <p className="m-0 mt-0.5 text-[11px] text-white/50">
            {entities.length} {plural(entities.length, 'ratio card')} in the current window.
          </p>
        </div>
        <Caption>Observed patterns</Caption>
      </div>
      {entities.length === 0 ? (
        apps ? (
          <EmptyState title="No app ratios" description="App-level approval and block ratios will appear here." />
        ) : (
          <EmptyState title="No host ratios" description="Host-level approval and block ratios will appear here." />
        )
      ) : (
        <div className="grid gap-3 xl:grid-cols-2 2xl:grid-cols-3">
          {entities.map((entity) => (
            <EntityCard key={`${entity.entity_type}:${entity.entity_id}`} entity={entity} />
          ))}
        </div>
      )}
    </Panel>
  );
}

function EntityCard({ entity }: { entity: TopEntityRatioView }) {
  return (
    <div
      data-entity={`${entity.entity_type}:${entity.entity_id}`}
      className="flex min-w-0 flex-col gap-3 rounded-[16px] border border-white/6 bg-white/[0.03] p-4"
    >
      <div className="flex items-start justify-between gap-3">
        <div className="min-w-0">
          <Caption>{entity.entity_type}</Caption>
          <p className="m-0 mt-1 break-all text-[13px] text-white">{entity.label}</p>
        </div>
        <div className="shrink-0 text-right text-[11px] text-white/60">
          <p className="m-0">Approved {entity.approved_count}</p>
          <p className="m-0 mt-0.5">Blocked {entity.blocked_count}</p>
        </div>
      </div>
      <RatioBar label={`Approved ${formatPercent(entity.approved_ratio)}`} ratio={entity.approved_ratio} colour="bg-[#34d399]" />
      <RatioBar label={`Blocked ${formatPercent(entity.blocked_ratio)}`} ratio={entity.blocked_ratio} colour="bg-[#fb7185]" />
    </div>
  );
}

function RatioBar({ label, ratio, colour }: { label: string; ratio: number; colour: string }) {
  const fill = ratioFill(ratio);
  return (
    <div>
      <p className="m-0 text-[10px] uppercase tracking-[0.16em] text-white/50">{label}</p>
      <div className="mt-1.5 h-1.5 overflow-hidden rounded-full bg-white/8">
        <div data-fill={fill} className={cn('h-full rounded-full', colour)} style={{ width: `${fill}%` }} />
      </div>
    </div>
  );
}

// Placeholder blocks in the layout's shape while the first view loads.
function DashboardSkeleton() {
  const block = 'taviscor-panel animate-pulse';
  return (
    <div data-skeleton="" aria-busy="true" className="flex flex-col gap-6">
      <div className="grid gap-6 xl:grid-cols-[minmax(0,1.35fr)_minmax(320px,0.9fr)]">
        <div className={cn(block, 'h-[260px]')} />
        <div className={cn(block, 'h-[260px]')} />
      </div>
      <div className="grid gap-6 2xl:grid-cols-[minmax(0,1.15fr)_minmax(340px,0.85fr)]">
        <div className={cn(block, 'h-[380px]')} />
        <div className={cn(block, 'h-[380px]')} />
      </div>
      <div className={cn(block, 'h-[240px]')} />
    </div>
  );
}
