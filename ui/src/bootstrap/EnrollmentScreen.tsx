import { useCallback, useEffect, useRef, useState, type FormEvent, type ReactNode } from 'react';
import { Building2, CircleCheck, LoaderCircle, LogOut, ShieldAlert } from 'lucide-react';

import { Button, ErrorNotice, Spinner } from '../components';
import { completeEnterpriseEnrollment } from '../lib/commands';
import type { BootstrapStatusView } from '../lib/views';
import { DRAG_EXEMPT, dragRegion } from '../lib/window';
import { BootstrapFrame, Eyebrow } from './BootstrapFrame';
import { useSignIn, type SignInState } from './signIn';

export const MISSING_TOKEN = 'Missing Clerk session token.';

export interface EnrollmentScreenProps {
  configured: boolean;
  deviceId: string;
  onEnrolled: (status: BootstrapStatusView) => void;
}

export function EnrollmentScreen({ configured, deviceId, onEnrolled }: EnrollmentScreenProps) {
  if (!configured) {
    return (
      <EnrollmentLayout
        title="Enterprise enrollment"
        description="Clerk is not configured for this desktop build."
        deviceId={deviceId}
      >
        <div className="rounded-2xl border border-amber-400/25 bg-amber-400/10 px-4 py-3 text-[13px] text-amber-200">
          Set the publishable key of the sign-in service (VITE_TAVISCOR_SIGNIN_KEY) in the build settings of the
          desktop pages, then restart the application.
        </div>
      </EnrollmentLayout>
    );
  }
  return <SignedInEnrollment deviceId={deviceId} onEnrolled={onEnrolled} />;
}

// The organisation the device enrolls into: the active one, else the loaded one.
export function organizationIdOf(kit: Pick<SignInState, 'activeOrgId' | 'organization'>): string | null {
  return kit.activeOrgId ?? kit.organization?.id ?? null;
}

function SignedInEnrollment({ deviceId, onEnrolled }: Omit<EnrollmentScreenProps, 'configured'>) {
  const kit = useSignIn();
  const orgId = organizationIdOf(kit);
  const [registering, setRegistering] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const lastAttempted = useRef<string | null>(null);
  const latest = useRef({ onEnrolled, getToken: kit.getToken });
  latest.current = { onEnrolled, getToken: kit.getToken };

  const enroll = useCallback(async (organizationId: string, isCurrent: () => boolean) => {
    const token = await latest.current.getToken();
    if (!token) throw MISSING_TOKEN;
    const answer = await completeEnterpriseEnrollment(token, organizationId);
    if (isCurrent()) latest.current.onEnrolled(answer);
  }, []);

  // One automatic attempt per organisation; a failure waits for "Retry
  // enrollment" or another organisation.
  useEffect(() => {
    if (!kit.loaded || !kit.signedIn || !orgId || orgId === lastAttempted.current) return;
    let current = true;
    let settled = false;
    lastAttempted.current = orgId;
    setRegistering(true);
    setError(null);
    enroll(orgId, () => current)
      .catch((reason) => {
        if (!current) return;
        lastAttempted.current = null;
        setError(errorMessage(reason));
      })
      .finally(() => {
        settled = true;
        if (current) setRegistering(false);
      });
    return () => {
      current = false;
      // A dropped attempt does not count: the same organisation may be tried again.
      if (!settled && lastAttempted.current === orgId) lastAttempted.current = null;
    };
  }, [kit.loaded, kit.signedIn, orgId, enroll]);

  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const retry = () => {
    if (!orgId) return;
    lastAttempted.current = null;
    setRegistering(true);
    setError(null);
    enroll(orgId, () => mounted.current)
      .catch((reason) => {
        if (mounted.current) setError(errorMessage(reason));
      })
      .finally(() => {
        if (mounted.current) setRegistering(false);
      });
  };

  if (!kit.loaded) {
    return (
      <EnrollmentLayout title="Enterprise enrollment" description="Preparing secure sign in." deviceId={deviceId}>
        <div className="flex items-center gap-2 text-[13px] text-text-secondary">
          <LoaderCircle aria-hidden="true" className="size-4 animate-spin" />
          Loading Clerk session
        </div>
      </EnrollmentLayout>
    );
  }
  if (!kit.signedIn) {
    return (
      <EnrollmentLayout
        title="Enterprise enrollment"
        description="Sign in with your company account to activate this device."
        deviceId={deviceId}
      >
        <div className="rounded-2xl border border-white/10 bg-white/[0.03] p-5">
          <SignInForm />
        </div>
      </EnrollmentLayout>
    );
  }
  if (!orgId) {
    return (
      <EnrollmentLayout
        title="Enterprise organization required"
        description="Your Clerk account is signed in, but no active organization is selected."
        deviceId={deviceId}
      >
        <div className="flex items-center gap-3 rounded-2xl border border-white/10 bg-white/[0.03] px-4 py-3 text-[13px] text-white">
          <ShieldAlert aria-hidden="true" className="size-4 text-amber-300" />
          No company organization found
        </div>
        <div className="mt-4 flex flex-wrap items-center gap-3" data-no-drag="true">
          <OrganizationSwitcher />
          <AccountButton />
        </div>
      </EnrollmentLayout>
    );
  }
  return (
    <EnrollmentLayout
      title="Activating enterprise device"
      description="Registering this desktop with your company organization."
      deviceId={deviceId}
    >
      <div className="flex flex-col gap-3">
        <div className="flex items-center gap-2 text-[13px] text-white">
          <Building2 aria-hidden="true" className="size-4 text-white/60" />
          <span className="min-w-0 break-all">Organization {orgId}</span>
        </div>
        {registering ? (
          <div className="flex items-center gap-2 text-[13px] text-text-secondary">
            <Spinner label="Registering device" />
            Registering device
          </div>
        ) : (
          <div className="flex items-center gap-2 text-[13px] text-[#6ee7b7]">
            <CircleCheck aria-hidden="true" className="size-4" />
            Signed in
          </div>
        )}
        {error !== null && (
          <div className="flex flex-col gap-3 rounded-2xl border border-[#f43f5e]/25 bg-[#f43f5e]/10 p-4">
            <p role="alert" className="m-0 break-words text-[13px] text-[#fda4af]">
              {error}
            </p>
            <Button className="w-full" disabled={registering} onClick={retry}>
              Retry enrollment
            </Button>
          </div>
        )}
      </div>
    </EnrollmentLayout>
  );
}

function errorMessage(reason: unknown): string {
  if (typeof reason === 'string') return reason;
  if (reason instanceof Error) return reason.message;
  return String(reason);
}

function EnrollmentLayout({
  title,
  description,
  deviceId,
  children,
}: {
  title: string;
  description: string;
  deviceId: string;
  children: ReactNode;
}) {
  return (
    <BootstrapFrame>
      <header onMouseDown={dragRegion(DRAG_EXEMPT.enrollment)} className="flex shrink-0 items-start justify-between gap-6">
        <div className="min-w-0">
          <Eyebrow>Taviscor Enterprise</Eyebrow>
          <h1 className="m-0 mt-3 text-[34px] font-semibold leading-tight text-white md:text-[42px]">{title}</h1>
          <p className="m-0 mt-2 text-[14px] text-text-secondary">{description}</p>
        </div>
        <div
          aria-hidden="true"
          className="hidden size-24 shrink-0 rounded-full border border-white/10 bg-primary/15 md:block"
        />
      </header>
      <div className="mt-6 shrink-0 rounded-2xl border border-white/10 bg-white/[0.03] px-4 py-3">
        <p className="m-0 text-[11px] uppercase tracking-[0.2em] text-white/45">Device ID</p>
        <p className="m-0 mt-1 break-all font-mono text-[12px] text-white">{deviceId}</p>
      </div>
      <div className="taviscor-scrollbar mt-6 min-h-0 flex-1 overflow-y-auto">{children}</div>
    </BootstrapFrame>
  );
}

const field =
  'h-10 w-full rounded-lg border border-white/10 bg-white/5 px-3 text-[13px] text-white outline-none focus:border-primary';

// The sign-in component: the company account's email address and password.
function SignInForm() {
  const kit = useSignIn();
  const [identifier, setIdentifier] = useState('');
  const [password, setPassword] = useState('');
  const [busy, setBusy] = useState(false);
  const submit = (event: FormEvent) => {
    event.preventDefault();
    setBusy(true);
    kit.signIn(identifier, password).finally(() => setBusy(false));
  };
  return (
    <form onSubmit={submit} className="flex max-w-sm flex-col gap-3" data-no-drag="true">
      <label className="flex flex-col gap-1 text-[12px] text-text-secondary">
        Email address
        <input
          className={field}
          type="email"
          autoComplete="username"
          value={identifier}
          onChange={(event) => setIdentifier(event.target.value)}
        />
      </label>
      <label className="flex flex-col gap-1 text-[12px] text-text-secondary">
        Password
        <input
          className={field}
          type="password"
          autoComplete="current-password"
          value={password}
          onChange={(event) => setPassword(event.target.value)}
        />
      </label>
      {kit.error !== null && <ErrorNotice text={kit.error} />}
      <Button type="submit" disabled={busy || identifier === '' || password === ''}>
        Sign in
      </Button>
      <p className="m-0 text-[12px] text-text-secondary">
        No account? <a className="text-primary underline-offset-4 hover:underline" href="#/sign-up">Sign up</a>
      </p>
    </form>
  );
}

function OrganizationSwitcher() {
  const kit = useSignIn();
  return (
    <label className="flex items-center gap-2 text-[12px] text-text-secondary">
      Organization
      <select
        aria-label="Organization"
        className="h-9 rounded-lg border border-white/10 bg-[#171922] px-3 text-[13px] text-white"
        value={kit.activeOrgId ?? ''}
        onChange={(event) => {
          kit.setActive(event.target.value === '' ? null : event.target.value);
        }}
      >
        <option value="">Select an organization</option>
        {kit.organizations.map((org) => (
          <option key={org.id} value={org.id}>
            {org.name}
          </option>
        ))}
      </select>
    </label>
  );
}

function AccountButton() {
  const kit = useSignIn();
  return (
    <Button variant="secondary" size="sm" onClick={() => kit.signOut()}>
      <LogOut aria-hidden="true" />
      {kit.user ? `Sign out ${kit.user.email}` : 'Sign out'}
    </Button>
  );
}
