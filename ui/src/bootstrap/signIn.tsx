// Our adapter for the organisation's sign-in service: sign in, the account's
// organisations and the active one, a session token for it, sign out. The
// client token is held in memory only: a reload signs the user out.

import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';

export interface SignInConfig {
  publishableKey: string;
  serviceUrl: string;
}

const buildEnv = (import.meta as unknown as { env?: Record<string, string | undefined> }).env ?? {};

// The build settings of the pages; sign-in counts as configured when the
// publishable key, trimmed, is not empty.
export function signInConfig(env: Record<string, string | undefined> = buildEnv): SignInConfig | null {
  const publishableKey = (env.VITE_TAVISCOR_SIGNIN_KEY ?? '').trim();
  if (publishableKey === '') return null;
  return { publishableKey, serviceUrl: (env.VITE_TAVISCOR_SIGNIN_URL ?? '').trim().replace(/\/+$/, '') };
}

export interface Organization {
  id: string;
  name: string;
}

export interface SignInUser {
  id: string;
  email: string;
  name: string;
}

export interface SignInState {
  loaded: boolean;
  signedIn: boolean;
  user: SignInUser | null;
  activeOrgId: string | null;
  organization: Organization | null;
  organizations: Organization[];
  error: string | null;
  signIn: (identifier: string, password: string) => Promise<void>;
  setActive: (organizationId: string | null) => Promise<void>;
  signOut: () => Promise<void>;
  // A session token for the active organisation; empty when there is none.
  getToken: () => Promise<string>;
}

const SignInContext = createContext<SignInState | null>(null);

export function useSignIn(): SignInState {
  const state = useContext(SignInContext);
  if (!state) throw new Error('useSignIn outside SignInProvider');
  return state;
}

const reasons: Record<string, string> = {
  invalid_credentials: 'The email address or password is not correct.',
  signed_out: 'The session has ended. Sign in again.',
  unknown_organization: 'That organization is not available to this account.',
};

async function call<T>(base: string, method: string, route: string, token: string | null, body?: unknown): Promise<T> {
  let response: Response;
  try {
    response = await fetch(base + route, {
      method,
      headers: { 'Content-Type': 'application/json', ...(token ? { Authorization: `Bearer ${token}` } : {}) },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
  } catch {
    throw new Error('The sign-in service cannot be reached.');
  }
  const answer = (await response.json().catch(() => ({}))) as Record<string, unknown>;
  if (!response.ok) {
    const code = typeof answer.error === 'string' ? answer.error : '';
    throw new Error(reasons[code] ?? `The sign-in service answered ${response.status}.`);
  }
  return answer as T;
}

const message = (reason: unknown) => (reason instanceof Error ? reason.message : String(reason));

export function SignInProvider({ config, children }: { config: SignInConfig; children: ReactNode }) {
  const base = config.serviceUrl;
  const client = useRef<string | null>(null);
  const [user, setUser] = useState<SignInUser | null>(null);
  const [organizations, setOrganizations] = useState<Organization[]>([]);
  const [activeOrgId, setActiveOrgId] = useState<string | null>(null);
  const [loaded, setLoaded] = useState(false);
  const [error, setError] = useState<string | null>(null);

  // Nothing is kept across loads: the kit is ready once mounted.
  useEffect(() => setLoaded(true), []);

  const signIn = useCallback(
    async (identifier: string, password: string) => {
      setError(null);
      try {
        const answer = await call<{ client_token: string; user: SignInUser }>(base, 'POST', '/v1/client/sign_in', null, {
          identifier,
          password,
        });
        client.current = answer.client_token;
        const listed = await call<{ organizations: Organization[] }>(base, 'GET', '/v1/client/organizations', answer.client_token);
        const current = await call<{ active_organization_id: string | null }>(base, 'GET', '/v1/client', answer.client_token);
        setOrganizations(listed.organizations);
        setActiveOrgId(current.active_organization_id ?? null);
        setUser(answer.user);
      } catch (reason) {
        client.current = null;
        setError(message(reason));
      }
    },
    [base],
  );

  const setActive = useCallback(
    async (organizationId: string | null) => {
      setError(null);
      try {
        const answer = await call<{ active_organization_id: string | null }>(
          base,
          'POST',
          '/v1/client/active_organization',
          client.current,
          { organization_id: organizationId },
        );
        setActiveOrgId(answer.active_organization_id ?? null);
      } catch (reason) {
        setError(message(reason));
      }
    },
    [base],
  );

  const signOut = useCallback(async () => {
    const token = client.current;
    client.current = null;
    setUser(null);
    setOrganizations([]);
    setActiveOrgId(null);
    if (token) await call(base, 'POST', '/v1/client/sign_out', token, {}).catch(() => {});
  }, [base]);

  const getToken = useCallback(async () => {
    if (!client.current) return '';
    const answer = await call<{ session_token?: string }>(base, 'POST', '/v1/client/session_token', client.current, {});
    return answer.session_token ?? '';
  }, [base]);

  const state = useMemo<SignInState>(
    () => ({
      loaded,
      signedIn: user !== null,
      user,
      activeOrgId,
      organization: organizations.find((org) => org.id === activeOrgId) ?? null,
      organizations,
      error,
      signIn,
      setActive,
      signOut,
      getToken,
    }),
    [loaded, user, activeOrgId, organizations, error, signIn, setActive, signOut, getToken],
  );
  return <SignInContext.Provider value={state}>{children}</SignInContext.Provider>;
}

// Wraps `children` in the provider when sign-in is configured; otherwise the
// kit is not started.
export function MaybeSignInProvider({ config, children }: { config: SignInConfig | null; children: ReactNode }) {
  return config ? <SignInProvider config={config}>{children}</SignInProvider> : <>{children}</>;
}
