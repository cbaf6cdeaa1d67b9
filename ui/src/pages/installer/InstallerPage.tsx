import { useEffect, useState } from 'react';

import { Button, Spinner, cn } from '../../components';
import { confirmDeliveryInstall, dismissDeliveryUpdate, getDeliveryState } from '../../lib/commands';
import { useEvent } from '../../lib/events';
import { closeWindow } from '../../lib/window';
import { INITIAL_VIEW, STARTING_TEXTS, applyPayload, phaseOf, type InstallerView, type Phase } from './installerState';

const ignore = () => {};

const NOTE =
  'Taviscor keeps this installer window focused while local runtime setup is in progress. Please keep in mind during this update you are not protected.';

// The page of the installer window ("delivery-installer"): the state the
// application pushes on "delivery:state", and its consent question when a
// release may be installed now or later. The application opens, raises and
// closes the window; the page closes it only after a failure ("Close").
export function InstallerPage() {
  const [view, setView] = useState<InstallerView>(INITIAL_VIEW);
  const [starting, setStarting] = useState(false);
  const [dismissing, setDismissing] = useState(false);

  useEvent('delivery:state', (payload) => setView((current) => applyPayload(current, payload ?? {})));

  useEffect(() => {
    let mounted = true;
    getDeliveryState().then((payload) => {
      if (mounted && payload) setView((current) => applyPayload(current, payload));
    }, ignore);
    return () => {
      mounted = false;
    };
  }, []);

  // Starting stays set for the life of the page: what follows comes from
  // the application's payloads.
  const start = () => {
    setStarting(true);
    setView((current) => ({ ...current, ...STARTING_TEXTS }));
    confirmDeliveryInstall().catch((reason: unknown) => console.error('confirm_delivery_install failed:', reason));
  };

  // The application records the dismissal and closes the window.
  const later = () => {
    setDismissing(true);
    dismissDeliveryUpdate().catch((reason: unknown) => {
      console.error('dismiss_delivery_update failed:', reason);
      setDismissing(false);
    });
  };

  const phase = phaseOf(view.state);
  const failed = phase === 'failed';
  const offering = phase === 'ready' && (view.canStart || view.canDismiss);

  return (
    <div
      data-installer-state={view.state}
      className="flex h-full flex-col overflow-hidden text-white"
      style={{
        background:
          'radial-gradient(circle at top left, rgba(99,102,241,0.16), transparent 34%), linear-gradient(180deg, #12131a, #171922)',
      }}
    >
      <div
        aria-hidden="true"
        className="h-1 shrink-0"
        style={{ background: 'linear-gradient(90deg, hsl(var(--primary)), rgba(255,255,255,0.18))' }}
      />
      <div className="flex min-h-0 flex-1 flex-col px-8 py-7">
        <header className="flex shrink-0 items-start justify-between gap-6">
          <div className="min-w-0">
            <p className="m-0 text-[11px] font-semibold tracking-[0.28em] text-primary uppercase">Taviscor Delivery</p>
            <h1 className="m-0 mt-5 text-[30px] leading-[1.05] font-semibold">Preparing local runtime</h1>
            <p className="m-0 mt-3 max-w-[420px] text-[14px] leading-7 text-text-secondary">{view.copy}</p>
          </div>
          <div
            aria-hidden="true"
            className="hidden size-24 shrink-0 rounded-full border border-white/10 md:block"
            style={{
              background: 'radial-gradient(circle at 30% 30%, hsl(var(--primary) / 0.45), rgba(255,255,255,0.04) 70%)',
            }}
          />
        </header>

        <section
          data-status-card=""
          className={cn(
            'mt-8 flex shrink-0 items-center gap-4 rounded-[20px] border border-white/8 bg-white/[0.035] px-5 py-4',
            failed && 'text-[#fda4af]',
          )}
        >
          <Indicator phase={phase} />
          <div className="min-w-0">
            <p className="m-0 text-[14px] font-semibold">{view.title}</p>
            <p className={cn('m-0 mt-0.5 text-[12px]', failed ? 'text-[#fda4af]/80' : 'text-text-muted')}>
              {view.subtitle}
            </p>
          </div>
        </section>

        <div className="mt-5 flex min-h-0 flex-1 flex-col">
          {view.detail !== null ? (
            <pre
              data-installer-detail=""
              className="taviscor-scrollbar m-0 min-h-0 flex-1 overflow-auto rounded-[18px] border border-white/7 bg-black/20 p-4 font-mono text-[11px] leading-6 break-words whitespace-pre-wrap text-text-muted"
            >
              {view.detail}
            </pre>
          ) : (
            <p className="m-0 mt-auto max-w-[500px] text-[12px] leading-6 text-text-muted">{NOTE}</p>
          )}
        </div>

        <footer
          className={cn(
            'mt-6 flex shrink-0 items-center justify-end gap-3 border-t pt-5',
            failed ? 'border-[#f43f5e]/20' : 'border-white/8',
          )}
        >
          {offering && view.canDismiss && (
            <Button variant="outline" size="lg" disabled={starting || dismissing} onClick={later}>
              Later
            </Button>
          )}
          {offering && view.canStart && (
            <Button size="lg" disabled={starting || dismissing} onClick={start}>
              Start Installation
            </Button>
          )}
          {failed && (
            <Button variant="outline" size="lg" onClick={() => closeWindow().catch(ignore)}>
              Close
            </Button>
          )}
        </footer>
      </div>
    </div>
  );
}

function Indicator({ phase }: { phase: Phase }) {
  if (phase === 'busy') return <Spinner className="size-[18px] shrink-0" label="Working" />;
  if (phase === 'failed') {
    return (
      <span
        data-indicator="failed"
        className="size-[18px] shrink-0 rounded-full bg-[#f43f5e]"
        style={{ boxShadow: '0 0 14px rgba(244,63,94,0.55)' }}
      />
    );
  }
  if (phase === 'ready') {
    return (
      <span data-indicator="ready" className="size-[18px] shrink-0 rounded-full border-2 border-primary/45 bg-primary/14" />
    );
  }
  return null;
}
