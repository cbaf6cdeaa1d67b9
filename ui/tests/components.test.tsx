import { fireEvent, render, screen } from '@testing-library/react';
import { Shield, Workflow } from 'lucide-react';
import { describe, expect, it, vi } from 'vitest';

import {
  ActivityRow,
  activityAccent,
  activityType,
  Button,
  EmptyState,
  ErrorNotice,
  iconFor,
  KpiCard,
  Panel,
  StatusBadge,
  Switch,
  toneOf,
  type ActivityItem,
} from '../src/components';

const item: ActivityItem = {
  audit_id: 'audit-1',
  title: 'Prompt to assistant',
  audit_type: 'request',
  app_name: 'Editor',
  host: 'api.example.test',
  decision: 'allow',
  risk_level: 'low',
  time_label: '09:41',
};

describe('icons', () => {
  it.each([
    ['workflow', Workflow],
    ['unknown-hint', Shield],
    ['', Shield],
    [null, Shield],
    [undefined, Shield],
    ['toString', Shield],
  ])('hint %j', (hint, icon) => {
    expect(iconFor(hint)).toBe(icon);
  });
});

describe('ActivityRow', () => {
  it.each([
    { decision: 'block', risk_level: 'high', accent: 'rose' },
    { decision: 'translate', risk_level: 'high', accent: 'amber' },
    { decision: 'translate', risk_level: 'low', accent: 'indigo' },
    { decision: 'allow', risk_level: 'high', accent: 'amber' },
    { decision: 'allow', risk_level: 'low', accent: 'emerald' },
  ])('decision $decision with risk $risk_level is $accent', ({ decision, risk_level, accent }) => {
    expect(activityAccent({ decision, risk_level })).toBe(accent);
  });

  it.each([
    ['tool', 'Tool', 'workflow'],
    ['mcp', 'MCP', 'bot'],
    ['a2a', 'A2A', 'bot'],
    ['response', 'Response', 'radio'],
    ['request', 'Request', 'activity'],
    ['constructor', 'Request', 'activity'],
  ])('type %s', (auditType, label, icon) => {
    expect(activityType(auditType)).toEqual({ label, icon });
  });

  it('selects its audit and renders intercepted text as text', () => {
    const onSelect = vi.fn();
    const hostile = '<img src=x onerror="window.hacked=1">';
    const view = render(<ActivityRow item={{ ...item, title: hostile, host: '<b>h</b>' }} onSelect={onSelect} />);
    expect(view.container.querySelector('img, b')).toBeNull();
    expect(screen.getByText(hostile)).toBeTruthy();
    fireEvent.click(screen.getByRole('button'));
    expect(onSelect).toHaveBeenCalledWith('audit-1');
    expect(screen.getByRole('button').dataset.accent).toBe('emerald');
    expect(screen.getByRole('button').textContent).toContain('Editor→<b>h</b>');
  });
});

describe('KpiCard', () => {
  it('with value and status: the value under the label, the badge in the bottom row', () => {
    const view = render(<KpiCard label="Latency" value="120 ms" status="flagged" statusLabel="High Latency" />);
    const texts = [...view.container.querySelectorAll('p, span')].map((e) => e.textContent);
    expect(texts).toContain('120 ms');
    const badge = screen.getByText('High Latency');
    expect(badge.dataset.tone).toBe('flagged');
    // The badge shares the bottom row, after the (empty) subtext.
    expect(badge.parentElement?.querySelector('p')?.textContent).toBe('');
  });

  it('with status only: the badge under the label and no bottom row', () => {
    const view = render(<KpiCard label="Protection" status="stopped" />);
    const badge = screen.getByText('stopped');
    expect(badge.dataset.tone).toBe('stopped');
    expect(view.container.querySelectorAll('section > div')).toHaveLength(1);
  });

  it('with status and subtext: a bottom row without the badge', () => {
    const view = render(<KpiCard label="Protection" status="safe" statusLabel="Safe" subtext="since 09:00" />);
    expect(view.container.querySelectorAll('section > div')).toHaveLength(2);
    expect(screen.getAllByText('Safe')).toHaveLength(1);
    expect(screen.getByText('since 09:00')).toBeTruthy();
  });
});

describe('StatusBadge', () => {
  it.each([
    ['safe', 'safe'],
    ['blocked', 'blocked'],
    ['inactive', 'inactive'],
    [null, 'monitoring'],
    ['ai_detected', 'monitoring'],
  ])('status %j has tone %s', (status, tone) => {
    expect(toneOf(status)).toBe(tone);
    render(<StatusBadge tone={status} label="x" />);
    expect(screen.getByText('x').dataset.tone).toBe(tone);
  });
});

describe('Switch', () => {
  it('asks for the opposite and keeps no state', () => {
    const onChange = vi.fn();
    render(<Switch checked={false} onCheckedChange={onChange} label="Protection" />);
    const control = screen.getByRole('switch', { name: 'Protection' });
    fireEvent.click(control);
    expect(onChange).toHaveBeenCalledWith(true);
    expect(control.getAttribute('aria-checked')).toBe('false');
  });

  it('ignores clicks when disabled and shows 50 % opacity', () => {
    const onChange = vi.fn();
    render(<Switch checked disabled onCheckedChange={onChange} label="Protection" />);
    const control = screen.getByRole('switch');
    fireEvent.click(control);
    expect(onChange).not.toHaveBeenCalled();
    expect(control.className).toContain('disabled:opacity-50');
    expect(control.hasAttribute('disabled')).toBe(true);
  });
});

describe('class merging and the simple components', () => {
  it('lets the caller override a conflicting utility', () => {
    render(
      <Button size="sm" className="h-12 px-8">
        Go
      </Button>,
    );
    const classes = screen.getByRole('button').className.split(' ');
    expect(classes).toContain('h-12');
    expect(classes).toContain('px-8');
    expect(classes).not.toContain('h-8');
    expect(classes).not.toContain('px-4');
  });

  it('gives a child element the button classes with as-child', () => {
    render(
      <Button asChild variant="link">
        <a href="#help">Help</a>
      </Button>,
    );
    expect(screen.getByRole('link').className).toContain('text-primary');
    expect(screen.queryByRole('button')).toBeNull();
  });

  it.each([
    ['none', 'p-0'],
    ['sm', 'p-3'],
    [undefined, 'p-4'],
    ['lg', 'p-6'],
  ] as const)('Panel padding %s', (padding, cls) => {
    const view = render(<Panel padding={padding} className="mt-2" />);
    const section = view.container.querySelector('section')!;
    expect(section.className.split(' ')).toEqual(expect.arrayContaining(['taviscor-panel', cls, 'mt-2']));
  });

  it('shows the empty state action only with both label and handler', () => {
    const onAction = vi.fn();
    const view = render(<EmptyState title="No audits" actionLabel="Refresh" />);
    expect(screen.queryByRole('button')).toBeNull();
    view.rerender(<EmptyState title="No audits" actionLabel="Refresh" onAction={onAction} />);
    fireEvent.click(screen.getByRole('button', { name: 'Refresh' }));
    expect(onAction).toHaveBeenCalledOnce();
  });

  it('shows an error text unchanged, as text', () => {
    render(<ErrorNotice text={'command failed: <script>alert(1)</script>'} />);
    expect(screen.getByRole('alert').textContent).toBe('command failed: <script>alert(1)</script>');
    expect(document.querySelector('script')).toBeNull();
  });
});
