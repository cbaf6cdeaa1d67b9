import type { PreviewType } from './navigation';

export interface DashboardPageProps {
  onOpenAudit: (auditId: string) => void;
  onOpenPolicies: () => void;
  selectedPreviewType: PreviewType | null;
  selectedPreviewId: string | null;
}

// The dashboard window's start page.
export function DashboardPage(_props: DashboardPageProps) {
  return <div data-dashboard-page="dashboard" />;
}
