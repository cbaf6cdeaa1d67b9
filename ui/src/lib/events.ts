// The events the pages listen to and the one they emit.

import { useEffect, useRef } from 'react';

import { pageHost, type Unlisten } from './host';
import type { BootstrapStatusView, InstallerStatePayload } from './views';
import type { DashboardPage } from './commands';

export interface NavigatePayload {
  page: DashboardPage | null;
  selectedAuditId: string | null;
  selectedLiveId: string | null;
  selectedPreviewType: string | null;
  selectedPreviewId: string | null;
}

// Each listened event with its payload.
export interface PageEvents {
  'bootstrap:state': BootstrapStatusView;
  'delivery:state': InstallerStatePayload;
  'desktop:navigate': NavigatePayload;
  policies_updated: unknown;
}

export type PageEventName = keyof PageEvents;

// Registers `handler` for `event` (sent to any window); resolves with the
// operation that unregisters it.
export async function listen<E extends PageEventName>(
  event: E,
  handler: (payload: PageEvents[E]) => void,
): Promise<Unlisten> {
  const host = await pageHost();
  return host.listen(event, (message) => handler(message.payload as PageEvents[E]));
}

// Listens to `event` while the component is mounted. The handler may change
// between renders; the latest one runs. A registration that resolves after
// unmount is undone at once, and a payload that arrives after unmount is
// dropped. A failed registration is not reported.
export function useEvent<E extends PageEventName>(event: E, handler: (payload: PageEvents[E]) => void): void {
  const latest = useRef(handler);
  latest.current = handler;
  useEffect(() => {
    let cancelled = false;
    let unlisten: Unlisten | null = null;
    listen(event, (payload) => {
      if (!cancelled) latest.current(payload);
    }).then(
      (undo) => {
        if (cancelled) undo().catch(() => {});
        else unlisten = undo;
      },
      () => {},
    );
    return () => {
      cancelled = true;
      if (unlisten) unlisten().catch(() => {});
    };
  }, [event]);
}

export type BlockDecision = 'ignore' | 'block' | 'encode';

// The decision pop-up's answer for request `requestId`.
export async function emitBlockDecision(requestId: string, decision: BlockDecision): Promise<void> {
  const host = await pageHost();
  await host.emit(`block-decision://${requestId}`, decision);
}
