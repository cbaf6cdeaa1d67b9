import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
import { ChevronRight, Globe, Monitor, Settings, X } from 'lucide-react';

import { ActivityRow, Button, EmptyState, IconBadge, KpiCard, Panel, SectionHeader, Switch, cn } from '../../components';
import { getTrayWindowView, openDesktopWindow, startProxy, stopProxy, type DashboardPage } from '../../lib/commands';
import type { TrayWindowView } from '../../lib/views';
import { DRAG_EXEMPT, closeWindow, dragRegion } from '../../lib/window';
import { LIVE_ROWS, eventCounter, liveCounter, liveStatus, orderKpis, type LiveColour } from './trayView';

export const REFRESH_MS = 500;
const ignore = () => {};

const open = (page: DashboardPage | null, auditId: string | null = null, liveId: string | null = null) => {
  openDesktopWindow(page, auditId, liveId).catch(ignore);
};

export function TrayPage() {
  const [view, setView] = useState<TrayWindowView | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const mounted = useRef(true);

  // Refreshes overlap when the view is slow; answers apply in arrival order.
  const refresh = useCallback(() => {
    getTrayWindowView().then(
      (answer) => {
        if (!mounted.current) return;
        setView(answer);
        setError(null);
      },
      (reason: unknown) => {
        if (mounted.current) setError(String(reason));
      },
    );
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

  // A failed start or stop is not shown: the next refresh shows the proxy's state.
  const toggle = (on: boolean) => {
    setBusy(true);
    (on ? startProxy() : stopProxy())
      .then(refresh, ignore)
      .finally(() => {
        if (mounted.current) setBusy(false);
      });
  };

  return (
    <div
      data-tray-page=""
      className="taviscor-tray-surface taviscor-shell flex h-full flex-col overflow-hidden border border-[rgba(133,144,255,0.18)]"
      style={{
        boxShadow:
          '0 32px 84px rgba(0,0,0,0.62), 0 0 0 1px rgba(133,144,255,0.08), inset 0 1px 0 rgba(255,255,255,0.08)',
      }}
    >
      <div
        className="taviscor-panel-elevated flex min-h-0 flex-1 flex-col"
        style={{ backgroundImage: 'radial-gradient(circle at top right, rgba(51,187,250,0.08), transparent 36%)' }}
      >
        <header
          onMouseDown={dragRegion(DRAG_EXEMPT.tray)}
          className="sticky top-0 z-10 flex shrink-0 select-none items-center justify-between gap-3 border-b border-white/6 p-4 backdrop-blur-sm"
          style={{ background: 'color-mix(in srgb, var(--surface-shell) 96%, transparent)' }}
        >
          <div className="flex min-w-0 items-center gap-2">
            <img src="/images/logo.png" alt="Taviscor" className="h-6 w-auto" />
            <span className="text-[14px] leading-[1.1] tracking-[-0.03em] text-text-main">Taviscor</span>
          </div>
          <div className="flex items-center gap-2">
            <div className="flex items-center gap-2 rounded-[16px] border border-white/8 bg-white/[0.03] px-3 py-2">
              <span className="text-[10px] uppercase tracking-[0.18em] text-white/32">Protection</span>
              <Switch
                label="Protection"
                checked={view?.protection_status.is_active ?? false}
                disabled={busy}
                onCheckedChange={toggle}
              />
            </div>
            <button
              type="button"
              onClick={() => {
                closeWindow().catch(ignore);
              }}
              className="flex size-9 items-center justify-center rounded-xl text-white/60 hover:bg-white/5 hover:text-white"
            >
              <X aria-hidden="true" className="size-4" />
              <span className="sr-only">Close tray window</span>
            </button>
          </div>
        </header>

        <main className="taviscor-scrollbar flex min-h-0 flex-1 flex-col gap-4 overflow-y-auto p-4">
          {view ? (
            <TrayContent view={view} />
          ) : (
            <EmptyState title="Loading tray data" description={error ?? 'Fetching Taviscor tray overview.'} />
          )}
        </main>

        <footer
          className="sticky bottom-0 z-10 flex shrink-0 items-center justify-between gap-3 border-t border-white/6 p-4 backdrop-blur-sm"
          style={{ background: 'color-mix(in srgb, var(--surface-shell) 96%, transparent)' }}
        >
          <div className="min-w-0">
            <p className="m-0 text-[10px] uppercase tracking-[0.2em] text-white/30">Desktop Workspace</p>
            <p className="m-0 mt-1 text-[11px] text-white/48">Detailed dashboard, audits, and policy control.</p>
          </div>
          <div className="flex shrink-0 items-center gap-1">
            <Button size="sm" variant="secondary" className="min-w-[114px]" onClick={() => open(null)}>
              Open Desktop
            </Button>
            <Button size="icon" variant="ghost" onClick={() => open('settings')}>
              <Settings aria-hidden="true" />
              <span className="sr-only">Open Settings</span>
            </Button>
          </div>
        </footer>
      </div>
    </div>
  );
}

function TrayContent({ view }: { view: TrayWindowView }) {
  const hasLive = view.active_apps.length > 0 || view.active_hosts.length > 0;
  return (
    <>
      <div className="grid grid-cols-3 gap-3">
        {orderKpis(view.kpis).map((kpi) =>
          kpi.key === 'current_status' ? (
            <KpiCard key={kpi.key} label={kpi.label} status={kpi.status} statusLabel={kpi.status_label} />
          ) : (
            <KpiCard key={kpi.key} label={kpi.label} value={kpi.value} />
          ),
        )}
      </div>

      <Panel padding="sm" className="flex flex-col gap-3">
        <SectionHeader title="Live Activity" />
        {hasLive ? (
          <div className="grid gap-3 md:grid-cols-2">
            <LiveColumn title="Apps" count={view.active_apps.length} empty="No active apps right now.">
              {view.active_apps.slice(0, LIVE_ROWS).map((app) => (
                <LiveRow key={app.live_id} icon={<Monitor />} kind="App" title={app.app_name} status={app.status} onClick={() => open('live-monitoring', null, app.live_id)} />
              ))}
            </LiveColumn>
            <LiveColumn title="Hosts" count={view.active_hosts.length} empty="No active hosts right now.">
              {view.active_hosts.slice(0, LIVE_ROWS).map((host) => (
                <LiveRow
                  key={host.live_id}
                  icon={<Globe />}
                  kind="Host"
                  title={host.display_name || host.host}
                  subtitle={host.display_name ? host.host : null}
                  status={host.status}
                  onClick={() => open('live-monitoring', null, host.live_id)}
                />
              ))}
            </LiveColumn>
          </div>
        ) : (
          <TrayEmpty
            title="No live activity"
            description="Apps and hosts appear here when Taviscor sees current AI traffic."
            className="min-h-[112px]"
          />
        )}
      </Panel>

      <Panel>
        <SectionHeader
          title="Recent Activity"
          description="The latest audit outcomes and reviewable events."
          action={
            <span className="rounded-full border border-white/8 bg-white/5 px-2.5 py-1 text-[10px] uppercase tracking-[0.18em] text-white/60">
              {eventCounter(view.last_activities.length)}
            </span>
          }
        />
        <div className="mt-4 flex flex-col gap-3">
          {view.last_activities.length > 0 ? (
            view.last_activities.map((item) => (
              <ActivityRow key={item.audit_id} item={item} onSelect={(auditId) => open('audits', auditId)} />
            ))
          ) : (
            <TrayEmpty
              title="No recent activity"
              description="Audit results appear here as Taviscor reviews live traffic."
              className="min-h-[152px]"
            />
          )}
        </div>
      </Panel>
    </>
  );
}

function LiveColumn({ title, count, empty, children }: { title: string; count: number; empty: string; children: ReactNode }) {
  return (
    <div data-column={title} className="min-w-0">
      <div className="flex items-center justify-between pb-2">
        <span className="text-[9px] uppercase tracking-[0.18em] text-white/38">{title}</span>
        <span className="text-[9px] text-white/24">{liveCounter(count)}</span>
      </div>
      <div className="flex flex-col gap-1 border-t border-white/6 pt-2">
        {count > 0 ? children : <p className="m-0 py-2 text-[11px] text-white/40">{empty}</p>}
      </div>
    </div>
  );
}

const liveColours: Record<LiveColour, string> = {
  danger: 'text-status-blocked',
  warning: 'text-status-flagged',
  safe: 'text-status-safe',
  neutral: 'text-white/38',
};

function LiveRow({
  icon,
  kind,
  title,
  subtitle = null,
  status,
  onClick,
}: {
  icon: ReactNode;
  kind: string;
  title: string;
  subtitle?: string | null;
  status: string;
  onClick: () => void;
}) {
  const shown = liveStatus(status);
  return (
    <button
      type="button"
      onClick={onClick}
      className="flex w-full items-center gap-2 rounded-lg px-1.5 py-1.5 text-left hover:bg-white/[0.04]"
    >
      <IconBadge label={kind} fallback={icon} className="size-7 rounded-[9px] [&_svg]:size-3.5 [&_svg]:text-white/70" />
      <span className="min-w-0 flex-1">
        <span className="block truncate text-[11px] font-medium text-white/90">{title}</span>
        {subtitle && <span className="block truncate text-[9px] text-white/40">{subtitle}</span>}
      </span>
      <span className={cn('shrink-0 text-[8px] uppercase tracking-[0.14em]', liveColours[shown.colour])}>{shown.label}</span>
      <ChevronRight aria-hidden="true" className="size-3 shrink-0 text-white/30" />
    </button>
  );
}

function TrayEmpty({ title, description, className }: { title: string; description: string; className?: string }) {
  return (
    <div
      className={cn(
        'flex flex-col items-center justify-center rounded-[16px] border border-dashed border-white/8 px-4 py-5 text-center',
        className,
      )}
      style={{ background: 'color-mix(in srgb, var(--surface-snippet) 50%, transparent)' }}
    >
      <p className="m-0 text-[12px] font-medium text-white">{title}</p>
      <p className="m-0 mt-1 max-w-[28ch] text-[11px] text-white/45">{description}</p>
    </div>
  );
}

