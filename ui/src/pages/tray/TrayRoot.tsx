import { useEffect, useState } from 'react';

import { Spinner } from '../../components';
import { BootstrapGate } from '../../bootstrap/BootstrapGate';
import { getDeliveryState } from '../../lib/commands';
import { useEvent } from '../../lib/events';
import type { InstallerStatePayload } from '../../lib/views';
import { TrayPage } from './TrayPage';
import { installing } from './trayView';

interface Delivery {
  state: string | null;
  subtitle: string;
}

function deliveryOf(payload: InstallerStatePayload): Delivery {
  return {
    state: typeof payload.state === 'string' ? payload.state : null,
    subtitle: typeof payload.subtitle === 'string' ? payload.subtitle : '',
  };
}

// The tray window ("main"): the gate, then the tray page under the
// installation notice while the application installs.
export function TrayRoot() {
  const [delivery, setDelivery] = useState<Delivery>({ state: null, subtitle: '' });

  useEffect(() => {
    let mounted = true;
    getDeliveryState().then(
      (payload) => {
        if (mounted && payload) setDelivery(deliveryOf(payload));
      },
      () => {},
    );
    return () => {
      mounted = false;
    };
  }, []);
  useEvent('delivery:state', (payload) => setDelivery(deliveryOf(payload ?? {})));

  return (
    <div data-page="tray" className="relative h-full">
      <BootstrapGate>
        <TrayPage />
        {installing(delivery.state) && <InstallationOverlay subtitle={delivery.subtitle} />}
      </BootstrapGate>
    </div>
  );
}

function InstallationOverlay({ subtitle }: { subtitle: string }) {
  return (
    <div
      data-overlay="installation"
      className="absolute inset-0 z-50 flex flex-col items-center justify-center gap-3 bg-black/55 backdrop-blur-[3px]"
    >
      <Spinner className="size-[18px]" label="Installation in progress" />
      <p className="m-0 text-[12px] font-semibold text-white/90">Installation in progress</p>
      {subtitle !== '' && <p className="m-0 max-w-[200px] text-center text-[11px] text-white/55">{subtitle}</p>}
    </div>
  );
}
