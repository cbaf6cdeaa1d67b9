export interface LiveMonitoringPageProps {
  // The window's selected live id.
  selectedLiveId: string | null;
  // The window's navigation sequence: a repeated navigation to the same
  // monitor selects it again.
  navigationSequence: number;
}

// The live monitoring page (a placeholder until it is built).
export function LiveMonitoringPage({ selectedLiveId }: LiveMonitoringPageProps) {
  return <div data-dashboard-page="live-monitoring" data-selected-live-id={selectedLiveId ?? ''} />;
}
