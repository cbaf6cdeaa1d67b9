import { act, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';

import { BootstrapGate } from '../src/bootstrap/BootstrapGate';
import { OnboardingWizard } from '../src/bootstrap/OnboardingWizard';
import { signInConfig } from '../src/bootstrap/signIn';
import { installFakeHost, type FakeHost } from './fake_host';

const flush = () => act(async () => {});
const status = (stage: string) => ({
  stage,
  enrollment: { device_id: '0f6c1f2e-1111-4222-8333-444455556666' },
  onboarding_completed: false,
  delivery_ready: false,
});
const calls = (fake: FakeHost, cmd: string) => fake.invocations.filter((i) => i.cmd === cmd);
const SERVICE = { publishableKey: 'key-1', serviceUrl: 'http://127.0.0.1:1' };

afterEach(() => vi.unstubAllGlobals());

describe('bootstrap gate', () => {
  it.each([
    ['delivery', true],
    ['ready', true],
    ['onboarding', false],
  ])('at stage %s shows the page: %s', async (stage, shown) => {
    const fake = installFakeHost();
    fake.answers.set('get_bootstrap_status', () => status(stage));
    render(<BootstrapGate signIn={null}>page</BootstrapGate>);
    await flush();
    expect(screen.queryByText('page') !== null).toBe(shown);
  });

  it('stays empty without a status, then follows bootstrap:state', async () => {
    const fake = installFakeHost();
    fake.answers.set('get_bootstrap_status', () => {
      throw 'not yet';
    });
    const { container } = render(<BootstrapGate signIn={null}>page</BootstrapGate>);
    await flush();
    expect(container.innerHTML).toBe('');
    act(() => fake.deliver('bootstrap:state', status('onboarding')));
    expect(screen.getByText('Step 1 of 5')).toBeTruthy();
    act(() => fake.deliver('bootstrap:state', status('delivery')));
    expect(screen.getByText('page')).toBeTruthy();
  });

  it('treats a blank publishable key as not configured and starts no sign-in', async () => {
    expect(signInConfig({ VITE_TAVISCOR_SIGNIN_KEY: '   ' })).toBeNull();
    expect(signInConfig({ VITE_TAVISCOR_SIGNIN_KEY: ' k ', VITE_TAVISCOR_SIGNIN_URL: 'http://x/' })).toEqual({
      publishableKey: 'k',
      serviceUrl: 'http://x',
    });
    const fetcher = vi.fn();
    vi.stubGlobal('fetch', fetcher);
    const fake = installFakeHost();
    fake.answers.set('get_bootstrap_status', () => status('enrollment'));
    render(<BootstrapGate signIn={null}>page</BootstrapGate>);
    await flush();
    expect(screen.getByText('Clerk is not configured for this desktop build.')).toBeTruthy();
    expect(screen.getByText('0f6c1f2e-1111-4222-8333-444455556666')).toBeTruthy();
    expect(fetcher).not.toHaveBeenCalled();
  });
});

// The sign-in service: one account with two organisations.
function stubService(tokens: string[]) {
  let active: string | null = null;
  const reply = (body: unknown, status = 200) => new Response(JSON.stringify(body), { status });
  vi.stubGlobal('fetch', async (url: string, init: RequestInit) => {
    const route = url.slice(SERVICE.serviceUrl.length);
    const body = init.body ? JSON.parse(String(init.body)) : null;
    if (route === '/v1/client/sign_in') {
      return body.password === 'right'
        ? reply({ client_token: 'c1', user: { id: 'u', email: 'a@b.test', name: 'A' } })
        : reply({ error: 'invalid_credentials' }, 422);
    }
    if (route === '/v1/client/organizations')
      return reply({ organizations: [{ id: 'org_a', name: 'A Org' }, { id: 'org_b', name: 'B Org' }] });
    if (route === '/v1/client') return reply({ signed_in: true, active_organization_id: active });
    if (route === '/v1/client/active_organization') {
      active = body.organization_id;
      return reply({ active_organization_id: active });
    }
    if (route === '/v1/client/session_token') return reply({ session_token: tokens.shift() ?? '' });
    return reply({}, 404);
  });
}

async function signIn(password: string) {
  fireEvent.change(screen.getByLabelText('Email address'), { target: { value: 'a@b.test' } });
  fireEvent.change(screen.getByLabelText('Password'), { target: { value: password } });
  fireEvent.click(screen.getByText('Sign in'));
  await flush();
}

describe('enrollment screen', () => {
  it('signs in, enrolls into the chosen organisation, retries after a failure and moves on', async () => {
    stubService(['', 'tok-2', 'tok-3']);
    const fake = installFakeHost();
    fake.answers.set('get_bootstrap_status', () => status('enrollment'));
    let refuse = true;
    fake.answers.set('complete_enterprise_enrollment', () => {
      if (refuse) throw 'Enterprise enrollment failed: clerk_session_invalid';
      return status('onboarding');
    });
    render(<BootstrapGate signIn={SERVICE}>page</BootstrapGate>);
    await flush();
    expect(screen.getByText('Sign in with your company account to activate this device.')).toBeTruthy();
    await signIn('wrong');
    expect(screen.getByText('The email address or password is not correct.')).toBeTruthy();
    await signIn('right');
    expect(screen.getByText('Enterprise organization required')).toBeTruthy();
    fireEvent.change(screen.getByLabelText('Organization'), { target: { value: 'org_a' } });
    await flush();
    // The first token is empty: the attempt fails before any command.
    expect(screen.getByText('Missing Clerk session token.')).toBeTruthy();
    expect(calls(fake, 'complete_enterprise_enrollment')).toHaveLength(0);
    fireEvent.click(screen.getByText('Retry enrollment'));
    await flush();
    expect(screen.getByText('Enterprise enrollment failed: clerk_session_invalid')).toBeTruthy();
    expect(calls(fake, 'complete_enterprise_enrollment').map((c) => c.args)).toEqual([
      { clerkSessionToken: 'tok-2', clerkOrgId: 'org_a' },
    ]);
    refuse = false;
    fireEvent.click(screen.getByText('Retry enrollment'));
    await flush();
    expect(screen.getByText('Step 1 of 5')).toBeTruthy();
  });
});

describe('onboarding wizard', () => {
  function wizard(fails: Set<string>) {
    const fake = installFakeHost();
    for (const cmd of ['run_onboarding_helper_setup', 'run_onboarding_certificate_setup', 'run_onboarding_network_extension_setup']) {
      fake.answers.set(cmd, () => {
        if (fails.has(cmd)) throw `${cmd} was denied`;
        return null;
      });
    }
    return fake;
  }
  const stepOf = (container: HTMLElement) => container.querySelector('[data-wizard-step]')?.getAttribute('data-wizard-step');

  it('runs the three setups, shows a failure and retries it, and finishes only with both boxes ticked', async () => {
    const fails = new Set(['run_onboarding_certificate_setup']);
    const fake = wizard(fails);
    const finish = vi.fn(async () => null);
    const { container } = render(<OnboardingWizard onFinish={finish} />);
    expect(screen.queryByText('Back')).toBeNull();
    fireEvent.click(screen.getByText('Continue'));
    fireEvent.click(screen.getByText('Do It'));
    await flush();
    expect(screen.getByText('Trust the local CA')).toBeTruthy();
    fireEvent.click(screen.getByText('Do It'));
    await flush();
    expect(screen.getByRole('alert').textContent).toBe('run_onboarding_certificate_setup was denied');
    expect(stepOf(container)).toBe('2');
    fails.clear();
    fireEvent.click(screen.getByText('Do It'));
    await flush();
    expect(screen.queryByRole('alert')).toBeNull();
    fireEvent.click(screen.getByText('Do It'));
    await flush();
    expect(screen.getByText('Step 5 of 5')).toBeTruthy();
    const finishButton = screen.getByText('Finish Onboarding') as HTMLButtonElement;
    fireEvent.click(screen.getByText('I accept the Terms.'));
    expect(finishButton.disabled).toBe(true);
    // Back to the extension and again: the command runs again, the ticks stay.
    fireEvent.click(screen.getByText('Back'));
    fireEvent.click(screen.getByText('Do It'));
    await flush();
    expect(calls(fake, 'run_onboarding_network_extension_setup')).toHaveLength(2);
    expect((screen.getByLabelText('I accept the Terms.', { exact: false }) as HTMLInputElement).checked).toBe(true);
    fireEvent.click(screen.getByText('I accept the Privacy Policy.'));
    fireEvent.click(screen.getByText('Open Privacy Policy'));
    expect((screen.getByText('Finish Onboarding') as HTMLButtonElement).disabled).toBe(false);
    fireEvent.click(screen.getByText('Finish Onboarding'));
    await flush();
    expect(finish).toHaveBeenCalledTimes(1);
    expect(fake.operations).toContain('shell:open https://taviscor.com/privacy-policy');
  });

  it('keeps step 4 and its ticks when finishing fails; a preview closes', async () => {
    wizard(new Set());
    const close = vi.fn();
    render(<OnboardingWizard onFinish={() => Promise.reject('the settings store is read-only')} onClose={close} />);
    fireEvent.click(screen.getByText('Continue'));
    for (let i = 0; i < 3; i++) {
      fireEvent.click(screen.getByText('Do It'));
      await flush();
    }
    fireEvent.click(screen.getByText('I accept the Terms.'));
    fireEvent.click(screen.getByText('I accept the Privacy Policy.'));
    fireEvent.click(screen.getByText('Finish Onboarding'));
    await flush();
    expect(screen.getByRole('alert').textContent).toBe('the settings store is read-only');
    expect(screen.getByText('Step 5 of 5')).toBeTruthy();
    expect((screen.getByText('Finish Onboarding') as HTMLButtonElement).disabled).toBe(false);
    fireEvent.click(screen.getByText('Close Preview'));
    expect(close).toHaveBeenCalledTimes(1);
  });
});
