export interface SettingsPageProps {
  // Opens the onboarding wizard as a preview (the development panel).
  onOpenOnboarding: () => void;
}

// The settings page (a placeholder until it is built).
export function SettingsPage(_props: SettingsPageProps) {
  return <div data-dashboard-page="settings" />;
}
