import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';

import { LiveMonitoringPage } from '../src/pages/dashboard/LiveMonitoringPage';
import {
  decisionControls,
  keepOfferedLiveFilters,
  monitorStatus,
} from '../src/pages/dashboard/liveMonitoringView';
import type { LiveMonitorListItemView, LiveMonitoringPageView, SelectedMonitorView } from '../src/lib/views';
import { installFakeHost, type FakeHost } from './fake_host';
import { chooseFilter } from './filter_select';

const flush = () => act(async () => {});

const monitor = (n: number, extra: Partial<LiveMonitorListItemView> = {}): LiveMonitorListItemView => ({
  live_id: `live-${n}`,
  trail_id: null,
  chat_id: null,
  app_name: `App ${n}`,
  host: `api${n}.example`,
  status: 'detecting',
  phase: 'request',
  current_signal: 'host_signal',
  risk_score: 0.5,
  updated_at_ms: 1_700_000_000_000,
  ...extra,
});

const detail = (base: LiveMonitorListItemView, extra: Partial<SelectedMonitorView> = {}): SelectedMonitorView => ({
  ...base,
  current_app_decision: null,
  current_host_decision: null,
  events: [],
  signals: [],
  ...extra,
});

function liveView(overrides: Partial<LiveMonitoringPageView> = {}): LiveMonitoringPageView {
  const monitors = overrides.monitors ?? [monitor(1), monitor(2)];
  return {
    kpis: [{ key: 'total_monitors', label: 'Total Monitors', value: '2', subtext: 'Current live entries', status: 'monitoring', status_label: 'Monitoring', icon: 'radio' }],
    filters: { signals: ['host_signal'], statuses: ['detecting'] },
    monitors,
    pagination: { page: 0, page_size: 10, total_items: monitors.length, total_pages: monitors.length ? 1 : 0, has_previous: false, has_next: false },
    selected_monitor: monitors[0] ? detail(monitors[0]) : null,
    ...overrides,
  };
}

const liveCalls = (host: FakeHost) => host.invocations.filter((call) => call.cmd === 'get_live_monitoring_page_view');
const lastLiveArgs = (host: FakeHost) => liveCalls(host).at(-1)!.args;

function request(selectedLiveId: string | null, page = 0, filters = { signal: null as string | null, status: null as string | null }) {
  return { selectedLiveId, selectedPreviewType: null, selectedPreviewId: null, filters, pagination: { page, page_size: 10 } };
}

afterEach(() => {
  vi.useRealTimers();
});

describe('live monitoring presentation', () => {
  it('gives each status its tone, label and rail', () => {
    expect(monitorStatus('blocked')).toEqual({ tone: 'blocked', label: 'blocked', rail: 'rose' });
    expect(monitorStatus('ai_detected')).toEqual({ tone: 'flagged', label: 'AI Detected', rail: 'amber' });
    expect(monitorStatus('analyzing')).toEqual({ tone: 'monitoring', label: 'Reviewing', rail: 'indigo' });
    expect(monitorStatus('detecting')).toEqual({ tone: 'inactive', label: 'Live', rail: 'grey' });
    expect(monitorStatus('blocked_by_policy')).toEqual({ tone: 'inactive', label: 'blocked by policy', rail: 'faint' });
  });

  it('offers the decisions a row does not hold yet', () => {
    const shown = (current: string | null) =>
      decisionControls(current)
        .map((c) => (c.kind === 'set' ? c.decision : c.kind === 'separator' ? '/' : 'x'))
        .join(' ');
    expect(shown(null)).toBe('allow / block');
    expect(shown('allow')).toBe('block / x');
    expect(shown('block')).toBe('allow / x');
  });

  it('resets only the filter values the view no longer offers', () => {
    const view = liveView({ filters: { signals: ['a'], statuses: ['done'] } });
    const kept = { signal: 'a', status: 'done' };
    expect(keepOfferedLiveFilters(kept, view)).toBe(kept);
    expect(keepOfferedLiveFilters({ signal: 'gone', status: 'done' }, view)).toEqual({ signal: '', status: 'done' });
  });
});

describe('LiveMonitoringPage', () => {
  it('asks for the window selection, shows the view and keeps an unlisted status as text', async () => {
    const host = installFakeHost();
    const hostile = '<img src=x onerror="window.hit=1">';
    const first = monitor(1, { app_name: hostile, status: 'blocked_by_policy' });
    host.answers.set('get_live_monitoring_page_view', () =>
      liveView({ monitors: [first], selected_monitor: detail(first, { events: [
        { event_id: 'e1', event_type: 'detection', signal_type: 'host_signal', title: 'Detection Signal', description: hostile, timestamp_ms: 0, latency_ms: null, payload_json: null },
      ] }) }),
    );
    const { container } = render(<LiveMonitoringPage selectedLiveId="live-1" navigationSequence={0} />);
    await flush();
    expect(liveCalls(host)[0]!.args).toEqual(request('live-1'));
    expect(liveCalls(host)[0]!.arity).toBe(2);
    expect(screen.getByText('Current live entries')).toBeTruthy();
    expect(screen.getByText('blocked by policy').getAttribute('data-tone')).toBe('inactive');
    expect(screen.getAllByText(hostile).length).toBeGreaterThan(0);
    expect(screen.getByText(`${hostile} -> api1.example`)).toBeTruthy();
    expect(container.querySelector('img')).toBeNull();
    expect(screen.getByText('Detection Signal')).toBeTruthy();
    expect(screen.getByText('Detection Score').nextSibling!.textContent).toBe('0.50');
  });

  it('shows a failure before the first view under the loading state', async () => {
    const host = installFakeHost();
    host.answers.set('get_live_monitoring_page_view', () => Promise.reject('database operation failed'));
    render(<LiveMonitoringPage selectedLiveId={null} navigationSequence={0} />);
    await flush();
    expect(screen.getByText('Loading live monitoring')).toBeTruthy();
    expect(screen.getByText('database operation failed')).toBeTruthy();
  });

  it('applies only the latest answer', async () => {
    vi.useFakeTimers();
    const host = installFakeHost();
    const pending: ((view: LiveMonitoringPageView) => void)[] = [];
    host.answers.set('get_live_monitoring_page_view', () => new Promise((resolve) => pending.push(resolve)));
    render(<LiveMonitoringPage selectedLiveId={null} navigationSequence={0} />);
    await act(async () => vi.advanceTimersByTime(5000));
    expect(pending).toHaveLength(2);
    await act(async () => pending[1]!(liveView({ monitors: [monitor(7)] })));
    await act(async () => pending[0]!(liveView({ monitors: [monitor(3)] })));
    expect(screen.getAllByText('App 7').length).toBeGreaterThan(0);
    expect(screen.queryByText('App 3')).toBeNull();
  });

  it('polls every 5 s with the same query, and pages with the pager', async () => {
    vi.useFakeTimers();
    const host = installFakeHost();
    const rows = [21, 22, 23].map((n) => monitor(n));
    host.answers.set('get_live_monitoring_page_view', (args) => {
      const page = (args.pagination as { page: number }).page;
      return liveView({
        monitors: page === 2 ? rows : [monitor(11)],
        selected_monitor: detail(page === 2 ? rows[0]! : monitor(11)),
        pagination: { page, page_size: 10, total_items: 23, total_pages: 3, has_previous: page > 0, has_next: page < 2 },
      });
    });
    render(<LiveMonitoringPage selectedLiveId={null} navigationSequence={0} />);
    await flush();
    // The view chose live-11: the selection follows and the page asks again with it.
    expect(liveCalls(host).map((c) => c.args)).toEqual([request(null), request('live-11')]);
    await act(async () => vi.advanceTimersByTime(5000));
    expect(lastLiveArgs(host)).toEqual(request('live-11'));
    expect(liveCalls(host)).toHaveLength(3);

    fireEvent.click(screen.getByRole('button', { name: 'Next' }));
    await flush();
    // Paging clears the selection; the view's first monitor is selected next.
    expect(liveCalls(host).slice(-2).map((c) => c.args)).toEqual([request(null, 1), request('live-11', 1)]);
    fireEvent.click(screen.getByRole('button', { name: 'Next' }));
    await flush();
    expect(screen.getByText('21-23 of 23')).toBeTruthy();
    expect(screen.getByText('Page 3')).toBeTruthy();
    expect((screen.getByRole('button', { name: 'Next' }) as HTMLButtonElement).disabled).toBe(true);
    expect((screen.getByRole('button', { name: 'Prev' }) as HTMLButtonElement).disabled).toBe(false);
  });

  it('reads 0 items and Page 0 with both buttons disabled for an empty list', async () => {
    const host = installFakeHost();
    host.answers.set('get_live_monitoring_page_view', () => liveView({ monitors: [] }));
    render(<LiveMonitoringPage selectedLiveId={null} navigationSequence={0} />);
    await flush();
    expect(screen.getByText('No monitor history')).toBeTruthy();
    expect(screen.getByText('No monitor selected')).toBeTruthy();
    expect(screen.getByText('0 items')).toBeTruthy();
    expect(screen.getByText('Page 0')).toBeTruthy();
    for (const name of ['Prev', 'Next']) expect((screen.getByRole('button', { name }) as HTMLButtonElement).disabled).toBe(true);
  });

  it('moves to the page the view returns without clearing the selection', async () => {
    const host = installFakeHost();
    const target = monitor(15);
    host.answers.set('get_live_monitoring_page_view', () =>
      liveView({
        monitors: [target],
        selected_monitor: detail(target),
        pagination: { page: 1, page_size: 10, total_items: 15, total_pages: 2, has_previous: true, has_next: false },
      }),
    );
    render(<LiveMonitoringPage selectedLiveId="live-15" navigationSequence={0} />);
    await flush();
    expect(lastLiveArgs(host)).toEqual(request('live-15', 1));
  });

  it('resets a filter the view stops offering and sends null next', async () => {
    const host = installFakeHost();
    let offered = ['host_signal', 'tool_signal'];
    host.answers.set('get_live_monitoring_page_view', () => liveView({ filters: { signals: offered, statuses: ['detecting'] } }));
    render(<LiveMonitoringPage selectedLiveId={null} navigationSequence={0} />);
    await flush();
    await chooseFilter('Signal', 'tool_signal');
    await flush();
    // Choosing clears the selection.
    expect(liveCalls(host).map((c) => c.args)).toContainEqual(request(null, 0, { signal: 'tool_signal', status: null }));
    offered = ['host_signal'];
    fireEvent.click(screen.getByRole('button', { name: /App 2/ }));
    await flush();
    expect(lastLiveArgs(host).filters).toEqual({ signal: null, status: null });
    expect(document.querySelector('[data-filter="Signal"]')!.textContent).toBe('All');
  });

  it('sends a decision for the host and refreshes on the same monitor; a failure refreshes nothing', async () => {
    const host = installFakeHost();
    const first = monitor(1);
    host.answers.set('get_live_monitoring_page_view', () =>
      liveView({ monitors: [first], selected_monitor: detail(first, { current_app_decision: 'allow' }) }),
    );
    render(<LiveMonitoringPage selectedLiveId={null} navigationSequence={0} />);
    await flush();
    const before = liveCalls(host).length;
    const hostRow = document.querySelector('[data-decision-row="host"]') as HTMLElement;
    fireEvent.click(within(hostRow).getByRole('button', { name: 'Block' }));
    await flush();
    expect(host.invocations.find((c) => c.cmd === 'set_policy_decision')!.args).toEqual({
      identifier: 'api1.example',
      itemType: 'host',
      decision: 'block',
    });
    expect(liveCalls(host).length).toBe(before + 1);
    expect(lastLiveArgs(host)).toEqual(request('live-1'));

    const appRow = document.querySelector('[data-decision-row="app"]') as HTMLElement;
    expect(within(appRow).queryByRole('button', { name: 'Allow' })).toBeNull();
    expect(within(appRow).getByText('allowed')).toBeTruthy();
    host.answers.set('remove_policy_decision', () => Promise.reject('database operation failed'));
    fireEvent.click(within(appRow).getByRole('button', { name: 'Remove the app decision' }));
    await flush();
    expect(host.invocations.find((c) => c.cmd === 'remove_policy_decision')!.args).toEqual({ identifier: 'App 1' });
    expect(liveCalls(host).length).toBe(before + 1);
  });

  it('goes to page 0 and the named monitor on each navigation', async () => {
    const host = installFakeHost();
    host.answers.set('get_live_monitoring_page_view', (args) =>
      liveView({
        pagination: { page: (args.pagination as { page: number }).page, page_size: 10, total_items: 30, total_pages: 3, has_previous: true, has_next: true },
        selected_monitor: detail(monitor(1)),
      }),
    );
    const { rerender } = render(<LiveMonitoringPage selectedLiveId={null} navigationSequence={0} />);
    await flush();
    fireEvent.click(screen.getByRole('button', { name: 'Next' }));
    await flush();
    expect(lastLiveArgs(host)).toEqual(request('live-1', 1));
    rerender(<LiveMonitoringPage selectedLiveId="live-9" navigationSequence={1} />);
    await flush();
    expect(liveCalls(host).map((c) => c.args)).toContainEqual(request('live-9', 0));
  });
});
