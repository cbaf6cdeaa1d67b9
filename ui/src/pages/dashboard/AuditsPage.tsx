export interface AuditsPageProps {
  // The window's selected audit id.
  selectedAuditId: string | null;
  // The window's navigation sequence: a repeated navigation to the same
  // audit selects it again.
  navigationSequence: number;
}

// The audits page (a placeholder until it is built).
export function AuditsPage({ selectedAuditId }: AuditsPageProps) {
  return <div data-dashboard-page="audits" data-selected-audit-id={selectedAuditId ?? ''} />;
}
