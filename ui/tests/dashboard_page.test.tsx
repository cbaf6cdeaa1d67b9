import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';

import { DashboardPage } from '../src/pages/dashboard/DashboardPage';
import { historyBars, overviewOf, policyPosture, ratioFill, sortKpis } from '../src/pages/dashboard/dashboardView';
import type {
  DashboardPageView,
  KpiCardView,
  PoliciesPageView,
  PolicySetSummaryView,
  RecentAuditItemView,
  TopEntityRatioView,
} from '../src/lib/views';
import { installFakeHost, type FakeHost } from './fake_host';

const flush = () => act(async () => {});
const calls = (fake: FakeHost, cmd: string) => fake.invocations.filter((i) => i.cmd === cmd);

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

const audit = (n: number): RecentAuditItemView => ({
  audit_id: `audit-${n}`,
  trail_id: 't',
  title: `Audit ${n}`,
  audit_type: 'request',
  decision: 'allow',
  risk_level: 'low',
  timestamp_ms: 0,
  time_label: '10:00',
  app_name: 'Cursor',
  host: 'api.one.test',
});

const entity = (type: string, id: string, extra: Partial<TopEntityRatioView> = {}): TopEntityRatioView => ({
  entity_type: type,
  entity_id: id,
  label: id,
  approved_count: 3,
  blocked_count: 1,
  approved_ratio: 0.75,
  blocked_ratio: 0.25,
  ...extra,
});

function dashboardView(overrides: Partial<DashboardPageView> = {}): DashboardPageView {
  return {
    kpis: [
      kpi('avg_latency', { label: 'Avg Latency', value: '12ms' }),
      kpi('historical', { label: 'Historical', value: 900, subtext: 'All stored audits' }),
      kpi('current_status', { label: 'Status', value: 'Protected', status: 'safe', status_label: 'Safe', subtext: 'Proxy running' }),
      kpi('blocked_today', { label: 'Blocked Today', value: 4, status: 'blocked', status_label: 'Blocking' }),
    ],
    history: [
      { day_key: '2026-06-01', label: 'Mon', total_audits: 10, blocked_audits: 2 },
      { day_key: '2026-06-02', label: 'Tue', total_audits: 0, blocked_audits: 0 },
    ],
    live_preview: {
      apps: { active_items: 1, top_entities: [entity('app', 'Cursor')] },
      hosts: { active_items: 2, top_entities: [entity('host', 'api.one.test'), entity('host', 'api.two.test')] },
    },
    recent_audits: [audit(1), audit(2)],
    ...overrides,
  };
}

const set = (n: number, enabled = true, rules = 2): PolicySetSummaryView => ({
  id: `set-${n}`,
  name: `Set ${n}`,
  enabled,
  rule_count: rules,
});
const policiesView = (sets: PolicySetSummaryView[]): PoliciesPageView => ({
  policy_sets: sets,
  rules: [],
  discovered: [],
  policy_defaults: [],
});

type Answer = () => unknown;
function host(dashboard: Answer, policies: Answer = () => policiesView([set(1)])): FakeHost {
  const fake = installFakeHost();
  fake.answers.set('get_dashboard_page_view', () => dashboard());
  fake.answers.set('get_policies_page_view', () => policies());
  return fake;
}

const props = { onOpenAudit: () => {}, onOpenPolicies: () => {}, selectedPreviewType: null, selectedPreviewId: null };
const panel = (container: HTMLElement, name: string) => container.querySelector(`[data-panel="${name}"]`) as HTMLElement;
const figure = (root: HTMLElement, label: string) =>
  root.querySelector(`[data-figure="${label}"] p:last-child`)?.textContent;

afterEach(() => vi.useRealTimers());

describe('dashboard view rules', () => {
  it('orders the cards current_status, blocked_today, avg_latency, then the rest as given', () => {
    const keys = sortKpis([kpi('x'), kpi('avg_latency'), kpi('y'), kpi('blocked_today'), kpi('current_status')]).map((k) => k.key);
    expect(keys).toEqual(['current_status', 'blocked_today', 'avg_latency', 'x', 'y']);
  });

  it('takes blocked_today as headline without a current_status card, and has no overview without cards', () => {
    const overview = overviewOf([kpi('avg_latency', { value: '3ms' }), kpi('blocked_today', { value: 7 }), kpi('historical')])!;
    expect([overview.headline.key, overview.headlineText]).toEqual(['blocked_today', '7']);
    expect(overview.others.map((k) => k.key)).toEqual(['avg_latency']);
    expect(overview.historical?.key).toBe('historical');
    expect(overviewOf([])).toBeNull();
    expect(overviewOf([kpi('current_status', { value: 'Stopped' })])!.headlineText).toBe('Stopped right now');
  });

  it('shows four of five enabled sets with the singular line, and sums only enabled rules', () => {
    const posture = policyPosture([set(1), set(2, false, 50), set(3), set(4), set(5), set(6, true, 1)]);
    expect(posture.shown.map((s) => s.id)).toEqual(['set-1', 'set-3', 'set-4', 'set-5']);
    expect(posture.moreLine).toBe('1 more policy set available in Policies.');
    expect(posture.activeRules).toBe(9);
    expect(policyPosture([1, 2, 3, 4, 5, 6].map((n) => set(n))).moreLine).toBe('2 more policy sets available in Policies.');
    expect(policyPosture([set(1)]).moreLine).toBeNull();
  });

  it('draws one day 632 units wide; zero counts still scale by 1; seven days share the span', () => {
    const [one] = historyBars([{ day_key: 'd', label: 'Mon', total_audits: 0, blocked_audits: 0 }]);
    expect([one!.x, one!.width, one!.totalHeight]).toEqual([24, 632, 0]);
    const week = historyBars(
      Array.from({ length: 7 }, (_, i) => ({ day_key: `d${i}`, label: `D${i}`, total_audits: i * 10, blocked_audits: i })),
    );
    const width = (632 - 18 * 6) / 7;
    expect(week[6]!.x).toBeCloseTo(24 + 6 * (width + 18));
    expect(week[6]!.x + week[6]!.width).toBeCloseTo(656);
    expect(week[6]!.totalHeight).toBe(208);
    expect(week[3]!.blockedHeight).toBeCloseTo((3 / 60) * 208);
    expect(week[2]!.tooltip).toBe('D2: 20 audits, 2 blocked audits');
    // Many days keep bars at least 26 units wide.
    expect(historyBars(Array.from({ length: 40 }, (_, i) => ({ day_key: `${i}`, label: '', total_audits: 1, blocked_audits: 0 })))[0]!.width).toBe(26);
  });

  it('clamps a ratio bar to 0..100 per cent', () => {
    expect([ratioFill(1.2), ratioFill(-0.1), ratioFill(0.5), ratioFill(Number.NaN)]).toEqual([100, 0, 50, 0]);
  });
});

describe('dashboard page', () => {
  it('shows a skeleton before the first answer', async () => {
    host(() => new Promise(() => {}));
    const { container } = render(<DashboardPage {...props} />);
    await flush();
    expect(container.querySelector('[data-skeleton]')).not.toBeNull();
  });

  it('shows the overview, the policies, the history, the recent audits and the entities', async () => {
    host(() => dashboardView(), () => policiesView([set(1, true, 3), set(2, false, 8), set(3, true, 1)]));
    const { container } = render(<DashboardPage {...props} />);
    await flush();
    const overview = panel(container, 'overview');
    expect(within(overview).getByText('Safe right now')).toBeTruthy();
    expect(within(overview).getByText('Proxy running')).toBeTruthy();
    expect(within(overview).getByText('Safe').dataset.tone).toBe('safe');
    // The other cards: blocked_today, avg_latency, then historical alone.
    expect([...overview.querySelectorAll('[data-kpi]')].map((e) => (e as HTMLElement).dataset.kpi)).toEqual([
      'blocked_today',
      'avg_latency',
      'historical',
    ]);
    expect(within(overview).getByText('Blocking').dataset.tone).toBe('blocked');

    const policies = panel(container, 'policies');
    expect([figure(policies, 'Enabled sets'), figure(policies, 'Active rules')]).toEqual(['2', '4']);
    expect(within(policies).getByText('3 active rules')).toBeTruthy();
    expect(within(policies).queryByText('Set 2')).toBeNull();

    const history = panel(container, 'history');
    expect([figure(history, '7 day total'), figure(history, 'Blocked Audits')]).toEqual(['10', '2']);
    expect(within(history).getByRole('img', { name: 'Audit history bar chart' })).toBeTruthy();
    expect([...history.querySelectorAll('[data-day]')].map((g) => g.querySelector('title')!.textContent)).toEqual([
      'Mon: 10 audits, 2 blocked audits',
      'Tue: 0 audits, 0 blocked audits',
    ]);

    expect(within(panel(container, 'recent-audits')).getByText('Latest 2')).toBeTruthy();
    const entities = panel(container, 'entities');
    expect(within(entities).getByText('App distribution')).toBeTruthy();
    expect(within(entities).getByText('1 ratio card in the current window.')).toBeTruthy();
    expect(within(entities).getByText('Approved 75%')).toBeTruthy();
    fireEvent.click(within(entities).getByRole('button', { name: 'Hosts' }));
    expect(within(entities).getByText('2 ratio cards in the current window.')).toBeTruthy();
    expect(within(entities).getByRole('button', { name: 'Hosts' }).getAttribute('aria-pressed')).toBe('true');
  });

  it('shows five of twelve recent audits and opens one; "Open Policies" opens the policies', async () => {
    host(() => dashboardView({ recent_audits: Array.from({ length: 12 }, (_, i) => audit(i + 1)) }));
    const onOpenAudit = vi.fn();
    const onOpenPolicies = vi.fn();
    const { container } = render(<DashboardPage {...props} onOpenAudit={onOpenAudit} onOpenPolicies={onOpenPolicies} />);
    await flush();
    const recent = panel(container, 'recent-audits');
    expect(within(recent).getByText('Latest 5')).toBeTruthy();
    expect(within(recent).getAllByRole('button')).toHaveLength(5);
    fireEvent.click(within(recent).getByText('Audit 3'));
    expect(onOpenAudit).toHaveBeenCalledWith('audit-3');
    fireEvent.click(screen.getByRole('button', { name: 'Open Policies' }));
    expect(onOpenPolicies).toHaveBeenCalledTimes(1);
  });

  it('shows the empty states', async () => {
    host(
      () =>
        dashboardView({
          kpis: [],
          history: [],
          recent_audits: [],
          live_preview: { apps: { active_items: 0, top_entities: [] }, hosts: { active_items: 0, top_entities: [] } },
        }),
      () => policiesView([set(1, false)]),
    );
    const { container } = render(<DashboardPage {...props} />);
    await flush();
    expect(panel(container, 'overview')).toBeNull();
    expect(screen.getByText('No active policy sets')).toBeTruthy();
    expect(screen.getByText('No audit history')).toBeTruthy();
    expect(screen.getByText('History appears here once Taviscor records recent audit volume.')).toBeTruthy();
    expect(screen.getByText('No recent audits')).toBeTruthy();
    expect(screen.getByText('Latest 0')).toBeTruthy();
    expect(screen.getByText('No app ratios')).toBeTruthy();
    expect(screen.getByText('0 ratio cards in the current window.')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Hosts' }));
    expect(screen.getByText('No host ratios')).toBeTruthy();
  });

  it('fills a ratio of 1.2 to 100 per cent while its label reads 120%', async () => {
    const hosts = [entity('host', 'x.test', { approved_ratio: 1.2, blocked_ratio: 0 })];
    host(() => dashboardView({ live_preview: { apps: { active_items: 0, top_entities: [] }, hosts: { active_items: 1, top_entities: hosts } } }));
    const { container } = render(<DashboardPage {...props} selectedPreviewType="host" selectedPreviewId="x.test" />);
    await flush();
    // Opened with a host preview: the Hosts toggle is chosen.
    expect(screen.getByRole('button', { name: 'Hosts' }).getAttribute('aria-pressed')).toBe('true');
    expect(screen.getByText('Approved 120%')).toBeTruthy();
    const fills = [...container.querySelectorAll('[data-fill]')].map((e) => (e as HTMLElement).style.width);
    expect(fills).toEqual(['100%', '0%']);
  });

  it('follows the window preview whenever it changes', async () => {
    host(() => dashboardView());
    const { rerender } = render(<DashboardPage {...props} selectedPreviewType="host" selectedPreviewId="h" />);
    await flush();
    expect(screen.getByRole('button', { name: 'Hosts' }).getAttribute('aria-pressed')).toBe('true');
    rerender(<DashboardPage {...props} selectedPreviewType="app" selectedPreviewId="a" />);
    expect(screen.getByRole('button', { name: 'Apps' }).getAttribute('aria-pressed')).toBe('true');
    // A type without an id changes nothing.
    rerender(<DashboardPage {...props} selectedPreviewType="host" selectedPreviewId={null} />);
    expect(screen.getByRole('button', { name: 'Apps' }).getAttribute('aria-pressed')).toBe('true');
  });

  it('shows a first failure with Retry, then the interrupted strip over the last snapshot', async () => {
    vi.useFakeTimers();
    let answer: Answer = () => Promise.reject('database is locked');
    const fake = host(() => answer());
    render(<DashboardPage {...props} />);
    await flush();
    expect(screen.getByText('Dashboard unavailable')).toBeTruthy();
    expect(screen.getByText('database is locked')).toBeTruthy();
    answer = () => dashboardView();
    fireEvent.click(screen.getByRole('button', { name: 'Retry' }));
    await flush();
    expect(screen.getByText('Safe right now')).toBeTruthy();
    // The next poll fails: the snapshot stays under the strip.
    answer = () => Promise.reject('database is locked');
    await act(async () => vi.advanceTimersByTime(6000));
    expect(screen.getByText('Refresh interrupted')).toBeTruthy();
    expect(screen.getByText('Showing the last available dashboard snapshot.')).toBeTruthy();
    expect(screen.getByText('Safe right now')).toBeTruthy();
    expect(screen.queryByText('database is locked')).toBeNull();
    answer = () => dashboardView();
    fireEvent.click(screen.getByRole('button', { name: 'Retry' }));
    await flush();
    expect(screen.queryByText('Refresh interrupted')).toBeNull();
    expect(calls(fake, 'get_policies_page_view').length).toBe(calls(fake, 'get_dashboard_page_view').length);
  });

  it('reads both views every 6 s; a policies failure replaces only the policy body and keeps its figures', async () => {
    vi.useFakeTimers();
    let policies: Answer = () => policiesView([set(1, true, 5)]);
    const fake = host(() => dashboardView(), () => policies());
    const { container } = render(<DashboardPage {...props} />);
    await flush();
    expect(calls(fake, 'get_dashboard_page_view')).toHaveLength(1);
    expect(calls(fake, 'get_policies_page_view')).toHaveLength(1);
    policies = () => Promise.reject('policy store unavailable');
    await act(async () => vi.advanceTimersByTime(6000));
    expect(calls(fake, 'get_dashboard_page_view')).toHaveLength(2);
    const panelNode = panel(container, 'policies');
    expect(within(panelNode).getByText('Policy overview unavailable')).toBeTruthy();
    expect(within(panelNode).getByText('policy store unavailable')).toBeTruthy();
    expect(figure(panelNode, 'Active rules')).toBe('5');
    expect(screen.queryByText('Refresh interrupted')).toBeNull();
  });

  it('stops polling when left', async () => {
    vi.useFakeTimers();
    const fake = host(() => dashboardView());
    const { unmount } = render(<DashboardPage {...props} />);
    await flush();
    unmount();
    await act(async () => vi.advanceTimersByTime(30000));
    expect(calls(fake, 'get_dashboard_page_view')).toHaveLength(1);
  });
});
