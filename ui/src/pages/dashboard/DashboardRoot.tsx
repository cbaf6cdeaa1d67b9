import { useCallback, useEffect, useRef, useState } from 'react';

import { BootstrapGate } from '../../bootstrap/BootstrapGate';
import { exitApp, getStatus, startProxy, stopProxy, type DashboardPage } from '../../lib/commands';
import { useEvent } from '../../lib/events';
import type { ProxyStatus } from '../../lib/views';
import { DashboardShell } from './DashboardShell';
import { applyNavigate, navigationFromQuery, type Navigation } from './navigation';

export const STATUS_REFRESH_MS = 4000;
const ignore = () => {};

// The dashboard window ("desktop"). The navigation state, the proxy status
// poll and the "desktop:navigate" subscription run from load on, whatever
// the start-up gate shows; the frame shows once the gate lets it.
export function DashboardRoot() {
  const [navigation, setNavigation] = useState<Navigation>(() => navigationFromQuery(window.location.search));
  const [status, setStatus] = useState<ProxyStatus>({ state: 'stopped', message: null });
  const [busy, setBusy] = useState(false);
  const [wizardPreview, setWizardPreview] = useState(false);
  const mounted = useRef(true);

  // Polls overlap when the application is slow; answers apply in arrival
  // order, and a failed poll leaves the last known status.
  const refreshStatus = useCallback(() => {
    getStatus().then((answer) => {
      if (mounted.current) setStatus(answer);
    }, ignore);
  }, []);

  useEffect(() => {
    mounted.current = true;
    refreshStatus();
    const timer = window.setInterval(refreshStatus, STATUS_REFRESH_MS);
    return () => {
      mounted.current = false;
      window.clearInterval(timer);
    };
  }, [refreshStatus]);

  useEvent('desktop:navigate', (payload) => setNavigation((state) => applyNavigate(state, payload)));

  const navigate = useCallback((page: DashboardPage) => setNavigation((state) => ({ ...state, page })), []);
  const openAudit = useCallback(
    (auditId: string) => setNavigation((state) => ({ ...state, page: 'audits', selectedAuditId: auditId })),
    [],
  );

  // A failed start or stop shows nothing: the next poll shows the proxy's state.
  const changeProtection = (on: boolean) => {
    setBusy(true);
    (on ? startProxy() : stopProxy())
      .then(refreshStatus, ignore)
      .finally(() => {
        if (mounted.current) setBusy(false);
      });
  };

  return (
    <div data-page="dashboard" className="taviscor-app-surface h-full">
      <BootstrapGate wizardPreview={wizardPreview} onWizardPreviewEnd={() => setWizardPreview(false)}>
        <DashboardShell
          navigation={navigation}
          onNavigate={navigate}
          onOpenAudit={openAudit}
          onOpenOnboarding={() => setWizardPreview(true)}
          onPowerOff={() => {
            exitApp().catch(ignore);
          }}
          protectionOn={status.state === 'running'}
          protectionBusy={busy}
          onProtectionChange={changeProtection}
        />
      </BootstrapGate>
    </div>
  );
}
