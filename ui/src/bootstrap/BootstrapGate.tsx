import type { ReactNode } from 'react';

import { EnrollmentScreen } from './EnrollmentScreen';
import { OnboardingWizard } from './OnboardingWizard';
import { signInConfig, MaybeSignInProvider, type SignInConfig } from './signIn';
import { useBootstrapGate } from './useBootstrapGate';

export interface BootstrapGateProps {
  // The window's own page, shown once enrollment and onboarding are done.
  children: ReactNode;
  signIn?: SignInConfig | null;
  // The wizard opened as a preview (the dashboard's development panel) at a
  // stage past onboarding: finishing or closing it only ends the preview.
  wizardPreview?: boolean;
  onWizardPreviewEnd?: () => void;
}

// Enrollment first, then the local setup, then the window's page.
export function BootstrapGate({
  children,
  signIn = signInConfig(),
  wizardPreview = false,
  onWizardPreviewEnd = () => {},
}: BootstrapGateProps) {
  const gate = useBootstrapGate();
  if (gate.loading || !gate.status) return null;
  const { status } = gate;
  if (status.stage === 'enrollment') {
    const deviceId = typeof status.enrollment?.device_id === 'string' ? status.enrollment.device_id : '';
    return (
      <MaybeSignInProvider config={signIn}>
        <EnrollmentScreen configured={signIn !== null} deviceId={deviceId} onEnrolled={gate.replaceStatus} />
      </MaybeSignInProvider>
    );
  }
  if (status.stage === 'onboarding') return <OnboardingWizard onFinish={gate.completeOnboarding} />;
  if (wizardPreview) {
    return <OnboardingWizard onFinish={async () => onWizardPreviewEnd()} onClose={onWizardPreviewEnd} />;
  }
  return <>{children}</>;
}
