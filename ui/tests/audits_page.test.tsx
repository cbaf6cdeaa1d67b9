import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { describe, expect, it } from 'vitest';

import { AuditsPage } from '../src/pages/dashboard/AuditsPage';
import {
  auditTypeOf,
  contentBlock,
  threatLevelLabel,
  trailEntry,
  trailTimelineDescription,
} from '../src/pages/dashboard/auditsView';
import type { AuditListItemView, AuditsPageView, SelectedAuditView } from '../src/lib/views';
import { installFakeHost, type FakeHost } from './fake_host';
import { chooseFilter } from './filter_select';

const flush = () => act(async () => {});

const item = (n: number, extra: Partial<AuditListItemView> = {}): AuditListItemView => ({
  audit_id: `audit-${n}`,
  trail_id: 'trail-1',
  chat_id: null,
  title: `Prompt ${n}`,
  audit_type: 'request',
  app_name: 'Chat',
  host: 'api.example.com',
  decision: 'allow',
  risk_level: 'low',
  timestamp_ms: 1_700_000_000_000,
  ...extra,
});

function selected(id: string, extra: { audit?: Partial<SelectedAuditView['audit']>; trail?: Partial<SelectedAuditView['trail']> } & Partial<Pick<SelectedAuditView, 'trail_audits' | 'feedback'>> = {}): SelectedAuditView {
  return {
    trail: {
      trail_id: 'trail-1',
      chat_id: null,
      app_name: 'Chat',
      host: 'api.example.com',
      created_at_ms: 1_700_000_000_000,
      ended_at_ms: null,
      final_decision: null,
      threat_level: null,
      risk_score: null,
      audit_count: 1,
      ...extra.trail,
    },
    audit: {
      audit_id: id,
      audit_type: 'request',
      decision: 'allow',
      risk_level: 'low',
      started_at_ms: 1_700_000_000_000,
      ended_at_ms: null,
      app_name: 'Chat',
      host: 'api.example.com',
      original_content: 'hello',
      normalized_content: null,
      result_meta_json: null,
      metrics: null,
      ...extra.audit,
    },
    trail_audits: extra.trail_audits ?? [
      { audit_id: id, audit_type: 'request', decision: 'allow', risk_level: 'low', started_at_ms: 0, total_latency_ms: null },
    ],
    feedback: extra.feedback ?? null,
  };
}

function auditsView(overrides: Partial<AuditsPageView> = {}): AuditsPageView {
  const items = overrides.items ?? [item(1), item(2)];
  return {
    kpis: [{ key: 'audits_today', label: 'Audits Today', value: '2', subtext: 'All audits today', status: 'inactive', status_label: 'Inactive', icon: 'activity' }],
    filters: { apps: ['Chat'], hosts: ['api.example.com'], types: ['request', 'tool'], decisions: ['allow', 'block'] },
    items,
    pagination: { page: 0, page_size: 10, total_items: items.length, total_pages: items.length ? 1 : 0, has_previous: false, has_next: false },
    selected_audit: items[0] ? selected(items[0].audit_id) : null,
    ...overrides,
  };
}

const auditCalls = (host: FakeHost) => host.invocations.filter((c) => c.cmd === 'get_audits_page_view').map((c) => c.args);
const NO_FILTERS = { app_name: null, host: null, audit_type: null, decision: null };
const request = (selectedAuditId: string | null, page = 0, filters: Record<string, string | null> = NO_FILTERS) => ({
  filters,
  selectedAuditId,
  pagination: { page, page_size: 10 },
});

describe('audits presentation', () => {
  it('cuts content past 280 characters and refuses blank content', () => {
    const exact = 'a'.repeat(280);
    expect(contentBlock(`  ${exact}  `)).toMatchObject({ kind: 'text', preview: exact, cut: false, note: 'Full content available' });
    const long = `${'b'.repeat(279)} c`;
    expect(long).toHaveLength(281);
    expect(contentBlock(long)).toMatchObject({ preview: `${'b'.repeat(279)}...`, cut: true, note: '281 chars', full: long });
    expect(contentBlock('   \n\t ')).toEqual({ kind: 'empty' });
    expect(contentBlock(null)).toEqual({ kind: 'empty' });
  });

  it('names types, colours rows and labels the trail', () => {
    expect(['tool', 'mcp', 'a2a', 'response', 'request'].map((t) => auditTypeOf(t))).toEqual([
      { icon: 'workflow', text: 'tool' },
      { icon: 'bot', text: 'MCP' },
      { icon: 'bot', text: 'A2A' },
      { icon: 'radio', text: 'response' },
      { icon: 'activity', text: 'request' },
    ]);
    expect([threatLevelLabel('very_high'), threatLevelLabel(null)]).toEqual(['Very High', 'Low']);
    expect([trailTimelineDescription(1), trailTimelineDescription(3)]).toEqual([
      '1 audit in chronological order.',
      '3 audits in chronological order.',
    ]);
    const entry = { audit_id: 'a', audit_type: 'tool_call', decision: 'block', risk_level: 'high', started_at_ms: 0, total_latency_ms: 1234.56 };
    expect(trailEntry(entry, 'a')).toEqual({ title: 'Tool Call • Current', description: 'Decision Block • Risk High • Latency 1,234.6ms' });
    expect(trailEntry(entry, 'b').title).toBe('Tool Call');
  });
});

describe('AuditsPage', () => {
  it('shows the detail, trail context and timeline of the selected audit', async () => {
    const host = installFakeHost();
    const hostile = '<img src=x onerror="window.hit=1">';
    host.answers.set('get_audits_page_view', () =>
      auditsView({
        items: [item(1, { title: hostile, decision: 'block', audit_type: 'mcp' })],
        selected_audit: selected('audit-1', { audit: { original_content: hostile, normalized_content: '   ' }, trail: { threat_level: 'very_high' } }),
      }),
    );
    const { container } = render(<AuditsPage selectedAuditId={null} navigationSequence={0} />);
    await flush();
    expect(auditCalls(host)[0]).toEqual(request(null));
    // The view chose audit-1: the page adopts it and asks with it.
    expect(auditCalls(host)[1]).toEqual(request('audit-1'));
    expect(container.querySelector('img')).toBeNull();
    expect(screen.getByText(hostile, { selector: '[data-audit-id] span' })).toBeTruthy();
    const detail = container.querySelector('[data-panel="audit-detail"]') as HTMLElement;
    expect(within(detail).getByText('Total').nextSibling!.textContent).toBe('0ms');
    expect(within(detail).getByText(hostile)).toBeTruthy();
    expect(within(detail).getByText('No data available')).toBeTruthy();
    const trail = container.querySelector('[data-panel="trail-context"]') as HTMLElement;
    for (const [label, value] of [['Chat ID', 'No linked chat'], ['Final Decision', 'Pending'], ['Threat Level', 'Very High'], ['Audit Count', '1']]) {
      expect(within(trail).getByText(label!).nextSibling!.textContent).toBe(value);
    }
    expect(within(trail).queryByText('Feedback')).toBeNull();
    expect(screen.getByText('1 audit in chronological order.')).toBeTruthy();
    expect(screen.getByText('Request • Current')).toBeTruthy();
    expect(container.querySelector('[data-row-footer]')!.textContent).toMatch(/^MCP•block•\d\d/);
  });

  it('opens the full content in a dialog', async () => {
    const host = installFakeHost();
    const long = `${'x'.repeat(300)}\nend`;
    host.answers.set('get_audits_page_view', () =>
      auditsView({ selected_audit: selected('audit-1', { audit: { original_content: long }, feedback: { feedback_id: 'f', user_action: 'override_allow', correct_label: null, created_at_ms: 0 } }) }),
    );
    render(<AuditsPage selectedAuditId={null} navigationSequence={0} />);
    await flush();
    expect(screen.getByText('304 chars')).toBeTruthy();
    expect(screen.getByText('Feedback').nextSibling!.textContent).toBe('override_allow');
    fireEvent.click(screen.getByText('304 chars').closest('button')!);
    await flush();
    const dialog = await screen.findByRole('dialog');
    expect(within(dialog).getByText('Original Content')).toBeTruthy();
    expect(within(dialog).getByText(/^Full audit content for Chat at /)).toBeTruthy();
    expect(dialog.querySelector('[data-full-content]')!.textContent).toBe(long);
    fireEvent.click(within(dialog).getByText('Close', { selector: 'button' }));
    await flush();
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('sends each filter, clearing the selection, and pages', async () => {
    const host = installFakeHost();
    host.answers.set('get_audits_page_view', (args) => {
      const page = (args.pagination as { page: number }).page;
      return auditsView({
        items: [item(page * 10 + 1)],
        selected_audit: selected(`audit-${page * 10 + 1}`),
        pagination: { page, page_size: 10, total_items: 25, total_pages: 3, has_previous: page > 0, has_next: page < 2 },
      });
    });
    render(<AuditsPage selectedAuditId={null} navigationSequence={0} />);
    await flush();
    await chooseFilter('Type', 'tool');
    await chooseFilter('Decision', 'block');
    const filtered = { ...NO_FILTERS, audit_type: 'tool', decision: 'block' };
    expect(auditCalls(host)).toContainEqual(request(null, 0, filtered));
    expect(auditCalls(host).at(-1)).toEqual(request('audit-1', 0, filtered));
    fireEvent.click(screen.getByRole('button', { name: 'Next' }));
    await flush();
    expect(auditCalls(host).slice(-2)).toEqual([request(null, 1, filtered), request('audit-11', 1, filtered)]);
    expect(screen.getByText('11-20 of 25')).toBeTruthy();
    await chooseFilter('Decision', 'All');
    expect(auditCalls(host)).toContainEqual(request(null, 0, { ...NO_FILTERS, audit_type: 'tool' }));
  });

  it('opens on the window selection at page 0, and again on each navigation', async () => {
    const host = installFakeHost();
    host.answers.set('get_audits_page_view', (args) => {
      const id = (args.selectedAuditId as string | null) ?? 'audit-1';
      return auditsView({ selected_audit: selected(id) });
    });
    const { rerender } = render(<AuditsPage selectedAuditId="audit-77" navigationSequence={0} />);
    await flush();
    expect(auditCalls(host)).toEqual([request('audit-77')]);
    expect(screen.getByText('Audit Detail')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: /Prompt 2/ }));
    await flush();
    expect(auditCalls(host).at(-1)).toEqual(request('audit-2'));
    rerender(<AuditsPage selectedAuditId="audit-77" navigationSequence={1} />);
    await flush();
    expect(auditCalls(host).at(-1)).toEqual(request('audit-77'));
  });
});
