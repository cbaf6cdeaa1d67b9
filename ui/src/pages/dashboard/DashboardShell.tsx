import type { ReactNode } from 'react';
import { LayoutDashboard, Power, Radio, ScrollText, Settings, Shield, type LucideIcon } from 'lucide-react';

import { Switch, cn } from '../../components';
import type { DashboardPage as PageName } from '../../lib/commands';
import { AuditsPage } from './AuditsPage';
import { DashboardPage } from './DashboardPage';
import { LiveMonitoringPage } from './LiveMonitoringPage';
import { PAGE_HEADINGS, type Navigation } from './navigation';
import { PoliciesPage } from './PoliciesPage';
import { SettingsPage } from './SettingsPage';

const ENTRIES: readonly { page: PageName; label: string; icon: LucideIcon }[] = [
  { page: 'dashboard', label: 'Dashboard', icon: LayoutDashboard },
  { page: 'live-monitoring', label: 'Live Monitoring', icon: Radio },
  { page: 'audits', label: 'Audits', icon: ScrollText },
  { page: 'policies', label: 'Policies', icon: Shield },
  { page: 'settings', label: 'Settings', icon: Settings },
];

export interface DashboardShellProps {
  navigation: Navigation;
  onNavigate: (page: PageName) => void;
  // Selects the audit and shows the Audits page.
  onOpenAudit: (auditId: string) => void;
  onOpenOnboarding: () => void;
  onPowerOff: () => void;
  // The protection switch: on while the proxy runs, disabled while busy.
  protectionOn: boolean;
  protectionBusy: boolean;
  onProtectionChange: (on: boolean) => void;
}

// The dashboard window's frame: the sidebar with the five pages, the sticky
// header with the page's title and the protection switch, and the page.
export function DashboardShell({
  navigation,
  onNavigate,
  onOpenAudit,
  onOpenOnboarding,
  onPowerOff,
  protectionOn,
  protectionBusy,
  onProtectionChange,
}: DashboardShellProps) {
  const heading = PAGE_HEADINGS[navigation.page];
  return (
    <div
      data-dashboard-shell=""
      data-active-page={navigation.page}
      data-selected-audit-id={navigation.selectedAuditId ?? ''}
      data-selected-live-id={navigation.selectedLiveId ?? ''}
      className="flex h-full min-h-0"
    >
      <aside className="taviscor-app-surface taviscor-shell flex w-60 shrink-0 flex-col border-r border-white/5 bg-[var(--surface-sidebar)] px-4 py-5">
        <div className="flex items-center gap-2 px-2">
          <img src="/images/logo.png" alt="Taviscor" className="h-6 w-auto" />
          <span className="text-[15px] font-semibold tracking-[-0.02em] text-text-main">Taviscor</span>
        </div>
        <nav aria-label="Pages" className="mt-8 flex flex-col gap-1">
          {ENTRIES.map(({ page, label, icon: Icon }) => {
            const active = page === navigation.page;
            return (
              <button
                key={page}
                type="button"
                aria-current={active ? 'page' : undefined}
                onClick={() => onNavigate(page)}
                className={cn(
                  'flex h-10 items-center gap-3 rounded-xl px-3 text-left text-[13px] transition-colors',
                  active
                    ? 'bg-primary/15 text-white shadow-[inset_0_0_0_1px_rgba(129,140,248,0.25)]'
                    : 'text-white/55 hover:bg-white/[0.04] hover:text-white',
                )}
              >
                <Icon aria-hidden="true" className={cn('size-4', active ? 'text-[#a5b4fc]' : 'text-white/45')} />
                {label}
              </button>
            );
          })}
        </nav>
        <div className="mt-auto border-t border-white/5 pt-4">
          <button
            type="button"
            onClick={onPowerOff}
            className="flex h-10 w-full items-center gap-3 rounded-xl px-3 text-left text-[13px] text-white/55 transition-colors hover:bg-white/[0.04] hover:text-white"
          >
            <Power aria-hidden="true" className="size-4 text-white/45" />
            Power Off
          </button>
        </div>
      </aside>
      <div className="taviscor-scrollbar flex min-w-0 flex-1 flex-col overflow-y-auto bg-[var(--surface-app)]">
        <header
          className="sticky top-0 z-20 flex shrink-0 items-center justify-between gap-4 border-b border-white/5 px-8 py-5 backdrop-blur-md"
          style={{ background: 'color-mix(in srgb, var(--surface-app) 88%, transparent)' }}
        >
          <div className="min-w-0">
            <h1 className="m-0 text-[22px] font-semibold tracking-[-0.02em] text-white">{heading.title}</h1>
            <p className="m-0 mt-1 truncate text-[12px] text-white/50">{heading.subtitle}</p>
          </div>
          <div className="flex shrink-0 items-center gap-3 rounded-[16px] border border-white/8 bg-white/[0.03] px-3 py-2">
            <span className="text-[10px] uppercase tracking-[0.18em] text-white/40">Protection</span>
            <Switch
              label="Protection"
              checked={protectionOn}
              disabled={protectionBusy}
              onCheckedChange={onProtectionChange}
            />
          </div>
        </header>
        <main className="flex-1 px-8 py-6">
          <PageContent navigation={navigation} onNavigate={onNavigate} onOpenAudit={onOpenAudit} onOpenOnboarding={onOpenOnboarding} />
        </main>
      </div>
    </div>
  );
}

function PageContent({
  navigation,
  onNavigate,
  onOpenAudit,
  onOpenOnboarding,
}: Pick<DashboardShellProps, 'navigation' | 'onNavigate' | 'onOpenAudit' | 'onOpenOnboarding'>): ReactNode {
  switch (navigation.page) {
    case 'dashboard':
      return (
        <DashboardPage
          onOpenAudit={onOpenAudit}
          onOpenPolicies={() => onNavigate('policies')}
          selectedPreviewType={navigation.selectedPreviewType}
          selectedPreviewId={navigation.selectedPreviewId}
        />
      );
    case 'live-monitoring':
      return <LiveMonitoringPage selectedLiveId={navigation.selectedLiveId} navigationSequence={navigation.sequence} />;
    case 'audits':
      return <AuditsPage selectedAuditId={navigation.selectedAuditId} navigationSequence={navigation.sequence} />;
    case 'policies':
      return <PoliciesPage />;
    case 'settings':
      return <SettingsPage onOpenOnboarding={onOpenOnboarding} />;
  }
}
