import { useCallback, useEffect, useRef, useState } from 'react';

import { completeDesktopOnboarding, getBootstrapStatus } from '../lib/commands';
import { useEvent } from '../lib/events';
import type { BootstrapStatusView } from '../lib/views';

export interface BootstrapGateState {
  loading: boolean;
  status: BootstrapStatusView | null;
  replaceStatus: (status: BootstrapStatusView) => void;
  completeOnboarding: () => Promise<BootstrapStatusView>;
}

// The window's start-up stage: the first answer of get_bootstrap_status, then
// every "bootstrap:state" payload and command answer, whichever came last.
export function useBootstrapGate(): BootstrapGateState {
  const [loading, setLoading] = useState(true);
  const [status, setStatus] = useState<BootstrapStatusView | null>(null);
  const mounted = useRef(true);

  useEffect(() => {
    mounted.current = true;
    getBootstrapStatus().then(
      (answer) => {
        if (!mounted.current) return;
        setStatus(answer);
        setLoading(false);
      },
      () => {
        if (!mounted.current) return;
        setStatus(null);
        setLoading(false);
      },
    );
    return () => {
      mounted.current = false;
    };
  }, []);

  useEvent('bootstrap:state', (payload) => setStatus(payload));

  const replaceStatus = useCallback((next: BootstrapStatusView) => {
    if (mounted.current) setStatus(next);
  }, []);

  const completeOnboarding = useCallback(async () => {
    const answer = await completeDesktopOnboarding();
    if (mounted.current) setStatus(answer);
    return answer;
  }, []);

  return { loading, status, replaceStatus, completeOnboarding };
}
