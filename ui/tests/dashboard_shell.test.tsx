import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';

import { DashboardRoot } from '../src/pages/dashboard/DashboardRoot';
import { applyNavigate, navigationFromQuery, type Navigation } from '../src/pages/dashboard/navigation';
import { installFakeHost, type FakeHost } from './fake_host';

const flush = () => act(async () => {});
const calls = (fake: FakeHost, cmd: string) => fake.invocations.filter((i) => i.cmd === cmd);
const status = (stage: string) => ({ stage, enrollment: {}, onboarding_completed: stage !== 'onboarding', delivery_ready: true });

function host(stage = 'ready'): FakeHost {
  const fake = installFakeHost();
  fake.answers.set('get_bootstrap_status', () => status(stage));
  fake.answers.set('get_status', () => ({ state: 'stopped', message: null }));
  // The pages' own reads: never answered, so only the frame is under test.
  for (const cmd of ['get_dashboard_page_view', 'get_policies_page_view']) fake.answers.set(cmd, () => new Promise(() => {}));
  return fake;
}

function openAt(search: string) {
  window.history.replaceState(null, '', `/desktop.html${search}`);
}

const shell = (container: HTMLElement) => container.querySelector('[data-dashboard-shell]') as HTMLElement;
const title = () => screen.getByRole('heading', { level: 1 }).textContent;

afterEach(() => {
  vi.useRealTimers();
  openAt('');
});

describe('navigation state', () => {
  it.each([
    ['', 'dashboard'],
    ['?page=audits', 'audits'],
    ['?page=live-monitoring', 'live-monitoring'],
    ['?page=settings', 'settings'],
    ['?page=policies', 'dashboard'],
    ['?page=nothing', 'dashboard'],
  ])('query %j opens %s', (search, page) => {
    expect(navigationFromQuery(search).page).toBe(page);
  });

  it('reads the selections from the query keys; an empty text or an unknown preview type is none', () => {
    expect(
      navigationFromQuery('?page=audits&selectedAuditId=a+1&selectedLiveId=&selectedPreviewType=bot&selectedPreviewId=p'),
    ).toEqual({
      page: 'audits',
      selectedAuditId: 'a 1',
      selectedLiveId: null,
      selectedPreviewType: null,
      selectedPreviewId: 'p',
      sequence: 0,
    });
    expect(navigationFromQuery('?selectedPreviewType=host').selectedPreviewType).toBe('host');
  });

  const start: Navigation = {
    page: 'audits',
    selectedAuditId: 'a-1',
    selectedLiveId: 'l-1',
    selectedPreviewType: 'app',
    selectedPreviewId: 'p-1',
    sequence: 4,
  };

  it.each<[string, unknown, Partial<Navigation>]>([
    ['a page and a selection', { page: 'live-monitoring', selectedLiveId: 'l-2' }, { page: 'live-monitoring', selectedLiveId: 'l-2' }],
    ['"policies": the page stays, the selection applies', { page: 'policies', selectedAuditId: 'a-2' }, { selectedAuditId: 'a-2' }],
    ['null clears a selection, an absent key leaves it', { selectedAuditId: null }, { selectedAuditId: null }],
    ['an empty text counts as none', { selectedLiveId: '' }, { selectedLiveId: null }],
    ['a preview type other than app or host is none', { selectedPreviewType: 'tool' }, { selectedPreviewType: null }],
    ['every key null (the tray without a page)', { page: null, selectedAuditId: null, selectedLiveId: null, selectedPreviewType: null, selectedPreviewId: null },
      { selectedAuditId: null, selectedLiveId: null, selectedPreviewType: null, selectedPreviewId: null }],
    ['a payload that is not an object', 'audits', {}],
  ])('a navigate event with %s', (_name, payload, change) => {
    expect(applyNavigate(start, payload)).toEqual({ ...start, ...change, sequence: 5 });
  });
});

describe('dashboard window frame', () => {
  it('lists the five pages, shows the header of the active one and moves by the sidebar', async () => {
    host();
    const { container } = render(<DashboardRoot />);
    await flush();
    const nav = screen.getByRole('navigation', { name: 'Pages' });
    expect(within(nav).getAllByRole('button').map((b) => b.textContent)).toEqual([
      'Dashboard',
      'Live Monitoring',
      'Audits',
      'Policies',
      'Settings',
    ]);
    expect(title()).toBe('Dashboard');
    expect(screen.getByText('Current overview, active policies, history and live activity.')).toBeTruthy();
    expect(within(nav).getByRole('button', { name: 'Dashboard' }).getAttribute('aria-current')).toBe('page');
    fireEvent.click(within(nav).getByRole('button', { name: 'Policies' }));
    expect(title()).toBe('Policies');
    expect(screen.getByText('Default rule set, active rules and discovery inputs for the policy engine.')).toBeTruthy();
    expect(shell(container).dataset.activePage).toBe('policies');
    expect(container.querySelector('[data-dashboard-page="policies"]')).not.toBeNull();
    expect(within(nav).getByRole('button', { name: 'Dashboard' }).hasAttribute('aria-current')).toBe(false);
  });

  it('opens on the page of the query keys and follows desktop:navigate, counting the events', async () => {
    openAt('?page=audits&selectedAuditId=audit-1');
    const fake = host();
    const { container } = render(<DashboardRoot />);
    await flush();
    expect(title()).toBe('Audits');
    expect(container.querySelector('[data-selected-audit-id="audit-1"]')).not.toBeNull();
    act(() => fake.deliver('desktop:navigate', { page: 'live-monitoring', selectedAuditId: null, selectedLiveId: 'live-9' }));
    expect(title()).toBe('Live Monitoring');
    expect(container.querySelector('[data-selected-live-id="live-9"]')).not.toBeNull();
    act(() => fake.deliver('desktop:navigate', { page: 'audits' }));
    expect(container.querySelector('[data-selected-audit-id=""]')).not.toBeNull();
  });

  it('keeps navigating while the onboarding wizard is shown, and the shell uses it once shown', async () => {
    const fake = host('onboarding');
    const { container } = render(<DashboardRoot />);
    await flush();
    expect(screen.getByText('Step 1 of 5')).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'Close Preview' })).toBeNull();
    act(() => fake.deliver('desktop:navigate', { page: 'settings' }));
    act(() => fake.deliver('bootstrap:state', status('ready')));
    expect(title()).toBe('Settings');
    expect(shell(container)).not.toBeNull();
  });

  it('polls the status every 4 s; the switch starts and stops the proxy, busy meanwhile; a failure shows nothing', async () => {
    vi.useFakeTimers();
    const fake = host();
    let state = 'stopped';
    fake.answers.set('get_status', () => ({ state, message: null }));
    let finishStart: () => void = () => {};
    fake.answers.set('start_proxy', () => new Promise<null>((resolve) => (finishStart = () => resolve(null))));
    fake.answers.set('stop_proxy', () => Promise.reject('the helper is not installed'));
    render(<DashboardRoot />);
    await flush();
    expect(calls(fake, 'get_status')).toHaveLength(1);
    await act(async () => vi.advanceTimersByTime(8000));
    expect(calls(fake, 'get_status')).toHaveLength(3);
    const toggle = screen.getByRole('switch', { name: 'Protection' });
    expect(toggle.getAttribute('aria-checked')).toBe('false');
    fireEvent.click(toggle);
    await flush();
    expect(calls(fake, 'start_proxy')).toHaveLength(1);
    expect(toggle.hasAttribute('disabled')).toBe(true);
    state = 'running';
    await act(async () => finishStart());
    // Re-read at once after the start.
    expect(calls(fake, 'get_status')).toHaveLength(4);
    expect(toggle.getAttribute('aria-checked')).toBe('true');
    expect(toggle.hasAttribute('disabled')).toBe(false);
    fireEvent.click(toggle);
    await flush();
    expect(calls(fake, 'stop_proxy')).toHaveLength(1);
    expect(calls(fake, 'get_status')).toHaveLength(4);
    expect(screen.queryByText('the helper is not installed')).toBeNull();
    expect(toggle.getAttribute('aria-checked')).toBe('true');
    expect(toggle.hasAttribute('disabled')).toBe(false);
  });

  it('keeps the last status when a poll fails', async () => {
    vi.useFakeTimers();
    const fake = host();
    fake.answers.set('get_status', () => ({ state: 'running', message: null }));
    render(<DashboardRoot />);
    await flush();
    fake.answers.set('get_status', () => Promise.reject('busy'));
    await act(async () => vi.advanceTimersByTime(4000));
    expect(screen.getByRole('switch', { name: 'Protection' }).getAttribute('aria-checked')).toBe('true');
  });

  it('powers off through exit_app', async () => {
    const fake = host();
    render(<DashboardRoot />);
    await flush();
    fireEvent.click(screen.getByRole('button', { name: 'Power Off' }));
    await flush();
    expect(calls(fake, 'exit_app')).toHaveLength(1);
  });
});
