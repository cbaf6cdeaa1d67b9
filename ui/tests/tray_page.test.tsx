import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';

import { TrayRoot } from '../src/pages/tray/TrayRoot';
import { TrayPage } from '../src/pages/tray/TrayPage';
import { eventCounter, liveCounter, liveStatus, orderKpis } from '../src/pages/tray/trayView';
import type { KpiCardView, TrayWindowView } from '../src/lib/views';
import { installFakeHost, type FakeHost } from './fake_host';

const flush = () => act(async () => {});

const kpi = (key: string, extra: Partial<KpiCardView> = {}): KpiCardView => ({
  key,
  label: key,
  value: null,
  subtext: null,
  status: null,
  status_label: null,
  icon: null,
  ...extra,
});

const app = (n: number) => ({
  live_id: `live-app-${n}`,
  app_id: `app-${n}`,
  app_name: `App ${n}`,
  process_id: null,
  status: 'blocked',
  action_state: '',
  icon_hint: 'bot',
});

function trayView(overrides: Partial<TrayWindowView> = {}): TrayWindowView {
  return {
    protection_status: { status: 'stopped', is_active: false, status_label: 'Stopped' },
    kpis: [
      kpi('blocked_today', { label: 'Blocked Today', value: 4 }),
      kpi('current_status', { label: 'Status', status: 'blocked', status_label: 'Danger' }),
      kpi('avg_latency', { label: 'Avg Latency', value: '12 ms' }),
    ],
    active_apps: [1, 2, 3, 4].map(app),
    active_hosts: [
      { live_id: 'live-host-1', host_id: 'h1', host: 'api.one.test', display_name: '', status: 'done', action_state: '', icon_hint: null },
      { live_id: 'live-host-2', host_id: 'h2', host: 'api.two.test', display_name: 'Two AI', status: 'odd', action_state: '', icon_hint: null },
    ],
    last_activities: [
      {
        audit_id: 'audit-7',
        trail_id: 't',
        title: 'Prompt with a key',
        audit_type: 'request',
        decision: 'block',
        risk_level: 'high',
        timestamp_ms: 0,
        time_label: 'now',
        app_name: 'App 1',
        host: 'api.one.test',
      },
    ],
    ...overrides,
  };
}

function host(view: () => TrayWindowView | Promise<never>): FakeHost {
  const fake = installFakeHost();
  fake.answers.set('get_tray_window_view', () => view());
  fake.answers.set('get_bootstrap_status', () => ({ stage: 'ready', enrollment: {}, onboarding_completed: true, delivery_ready: true }));
  return fake;
}

const calls = (fake: FakeHost, cmd: string) => fake.invocations.filter((i) => i.cmd === cmd);

afterEach(() => vi.useRealTimers());

describe('tray view helpers', () => {
  it('orders the KPIs by rank, keeping the view order within a rank', () => {
    const keys = orderKpis([kpi('extra'), kpi('blocked_today'), kpi('current_status'), kpi('other'), kpi('avg_latency')]).map(
      (k) => k.key,
    );
    expect(keys).toEqual(['current_status', 'avg_latency', 'blocked_today', 'extra', 'other']);
  });

  it.each([
    [0, '0 Live', '0 Events'],
    [1, '1 Live', '1 Event'],
    [3, '3 Live', '3 Events'],
    [4, 'Latest 3', '4 Events'],
  ])('counts %i entries', (count, live, events) => {
    expect(liveCounter(count)).toBe(live);
    expect(eventCounter(count)).toBe(events);
  });

  it.each([
    ['blocked', 'Blocked', 'danger'],
    ['ai_detected', 'AI Detected', 'warning'],
    ['extracted', 'Extracted', 'safe'],
    ['analyzing', 'Reviewing', 'warning'],
    ['done', 'Done', 'safe'],
    ['detecting', 'Live', 'neutral'],
    ['constructor', 'Active', 'neutral'],
  ])('labels live status %s', (status, label, colour) => {
    expect(liveStatus(status)).toEqual({ label, colour });
  });
});

describe('tray page', () => {
  it('shows the view: ordered KPIs, three rows per column, hosts, the recent audits', async () => {
    host(() => trayView());
    const { container } = render(<TrayPage />);
    await flush();
    const labels = [...container.querySelectorAll('.grid-cols-3 > section p:first-child')].map((p) => p.textContent);
    expect(labels).toEqual(['Status', 'Avg Latency', 'Blocked Today']);
    expect(screen.getByText('Danger')).toBeTruthy();
    const apps = container.querySelector('[data-column="Apps"]') as HTMLElement;
    expect(within(apps).getByText('Latest 3')).toBeTruthy();
    expect(within(apps).getAllByRole('button')).toHaveLength(3);
    const hosts = container.querySelector('[data-column="Hosts"]') as HTMLElement;
    expect(within(hosts).getByText('2 Live')).toBeTruthy();
    // Without a display name the host is the title and there is no subtitle.
    const plain = within(hosts).getByText('api.one.test');
    expect(plain.nextElementSibling).toBeNull();
    expect(within(hosts).getByText('Two AI')).toBeTruthy();
    expect(within(hosts).getByText('Active')).toBeTruthy();
    expect(screen.getByText('1 Event')).toBeTruthy();
  });

  it('opens the dashboard on what was clicked', async () => {
    const fake = host(() => trayView());
    const { container } = render(<TrayPage />);
    await flush();
    fireEvent.click(screen.getByText('Prompt with a key'));
    fireEvent.click(within(container.querySelector('[data-column="Hosts"]') as HTMLElement).getByText('Two AI'));
    fireEvent.click(screen.getByText('Open Desktop'));
    fireEvent.click(screen.getByText('Open Settings'));
    await flush();
    const nav = (page: unknown, audit: unknown, live: unknown) => ({
      page,
      selectedAuditId: audit,
      selectedLiveId: live,
      selectedPreviewType: null,
      selectedPreviewId: null,
    });
    expect(calls(fake, 'open_desktop_window').map((c) => c.args)).toEqual([
      nav('audits', 'audit-7', null),
      nav('live-monitoring', null, 'live-host-2'),
      nav(null, null, null),
      nav('settings', null, null),
    ]);
  });

  it('shows the empty boxes without live activity or audits', async () => {
    host(() => trayView({ active_apps: [], active_hosts: [], last_activities: [] }));
    render(<TrayPage />);
    await flush();
    expect(screen.getByText('No live activity')).toBeTruthy();
    expect(screen.getByText('No recent activity')).toBeTruthy();
    expect(screen.getByText('0 Events')).toBeTruthy();
  });

  it('refreshes every 500 ms, shows a first failure and keeps an old view over a later one', async () => {
    vi.useFakeTimers();
    let answer: () => TrayWindowView | Promise<never> = () => Promise.reject('store is busy');
    const fake = host(() => answer());
    render(<TrayPage />);
    await flush();
    expect(screen.getByText('Loading tray data')).toBeTruthy();
    expect(screen.getByText('store is busy')).toBeTruthy();
    answer = () => trayView();
    await act(async () => vi.advanceTimersByTime(500));
    expect(screen.getByText('1 Event')).toBeTruthy();
    answer = () => Promise.reject('store is busy');
    await act(async () => vi.advanceTimersByTime(1000));
    expect(screen.getByText('1 Event')).toBeTruthy();
    expect(screen.queryByText('store is busy')).toBeNull();
    expect(calls(fake, 'get_tray_window_view')).toHaveLength(4);
  });

  it('starts and stops the proxy from the switch and refreshes at once; a failure shows nothing', async () => {
    let running = false;
    const fake = host(() => trayView({ protection_status: { status: '', is_active: running, status_label: '' } }));
    fake.answers.set('start_proxy', () => {
      running = true;
      return null;
    });
    fake.answers.set('stop_proxy', () => {
      throw 'the helper is not installed';
    });
    render(<TrayPage />);
    await flush();
    const toggle = screen.getByRole('switch', { name: 'Protection' });
    expect(toggle.getAttribute('aria-checked')).toBe('false');
    fireEvent.click(toggle);
    await flush();
    expect(calls(fake, 'start_proxy')).toHaveLength(1);
    expect(toggle.getAttribute('aria-checked')).toBe('true');
    // Refreshed at once after the start, not only by the timer.
    const order = fake.invocations.map((i) => i.cmd);
    expect(order.slice(order.indexOf('start_proxy') + 1)).toContain('get_tray_window_view');
    fireEvent.click(toggle);
    await flush();
    expect(calls(fake, 'stop_proxy')).toHaveLength(1);
    expect(screen.queryByText('the helper is not installed')).toBeNull();
    expect(toggle.getAttribute('aria-checked')).toBe('true');
    expect(toggle.hasAttribute('disabled')).toBe(false);
  });
});

describe('tray root', () => {
  it('covers the page while the application installs', async () => {
    const fake = host(() => trayView());
    fake.answers.set('get_delivery_state', () => null);
    const { container } = render(<TrayRoot />);
    await flush();
    expect(container.querySelector('[data-overlay]')).toBeNull();
    act(() => fake.deliver('delivery:state', { state: 'progress', subtitle: '' }));
    const overlay = container.querySelector('[data-overlay="installation"]') as HTMLElement;
    expect(within(overlay).getByText('Installation in progress')).toBeTruthy();
    expect(overlay.querySelectorAll('p')).toHaveLength(1);
    act(() => fake.deliver('delivery:state', { state: 'checking', subtitle: 'Downloading 2 of 3' }));
    expect(screen.getByText('Downloading 2 of 3')).toBeTruthy();
    act(() => fake.deliver('delivery:state', { state: 'error' }));
    expect(container.querySelector('[data-overlay]')).toBeNull();
  });

  it('takes the delivery state the application already has', async () => {
    const fake = host(() => trayView());
    fake.answers.set('get_delivery_state', () => ({ state: 'checking', subtitle: 'Checking for updates' }));
    render(<TrayRoot />);
    await flush();
    expect(screen.getByText('Checking for updates')).toBeTruthy();
  });
});
