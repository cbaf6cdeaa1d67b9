import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { useState } from 'react';
import { describe, expect, it, vi } from 'vitest';

import { BootstrapGate } from '../src/bootstrap/BootstrapGate';
import { AuditDot, DataTable, DecisionBadge, Dialog, FilterSelect, Pager, Timeline } from '../src/components';
import {
  countOf,
  formatClockTime,
  formatDateTime,
  formatLatency,
  formatPercent,
  formatScore,
  wordLabel,
} from '../src/lib/format';
import type { PaginationView } from '../src/lib/views';
import { installFakeHost } from './fake_host';

const flush = () => act(async () => {});

describe('formatting rules', () => {
  it('formats latencies, percentages, scores, word labels and counts', () => {
    expect([formatLatency(1234.56), formatLatency(12), formatLatency(null), formatLatency(Number.NaN)]).toEqual([
      '1,234.6ms',
      '12ms',
      '0ms',
      '0ms',
    ]);
    expect([formatPercent(0.5), formatPercent(1.2), formatPercent(0.004)]).toEqual(['50%', '120%', '0%']);
    expect([formatScore(null), formatScore(0.456), formatScore(1)]).toEqual(['0.00', '0.46', '1.00']);
    expect(['mcp', 'a2a', 'tool_call', 'very_high', 'block'].map(wordLabel)).toEqual([
      'MCP',
      'A2A',
      'Tool Call',
      'Very High',
      'Block',
    ]);
    expect([countOf(1, 'audit'), countOf(0, 'audit'), countOf(3, 'ratio card')]).toEqual([
      '1 audit',
      '0 audits',
      '3 ratio cards',
    ]);
  });

  it('gives times in the local zone', () => {
    // The machine's zone decides the hour, whatever it is.
    const at = new Date(2026, 5, 3, 7, 5).getTime();
    expect(formatClockTime(at)).toMatch(/07.05/);
    expect(formatDateTime(at)).toMatch(/2026/);
    expect(formatDateTime(at)).toMatch(/7.05/);
  });
});

const paging = (overrides: Partial<PaginationView>): PaginationView => ({
  page: 0,
  page_size: 10,
  total_items: 0,
  total_pages: 0,
  has_previous: false,
  has_next: false,
  ...overrides,
});

describe('pager', () => {
  it.each<[Partial<PaginationView>, string, string]>([
    [{}, '0 items', 'Page 0'],
    [{ page: 2, total_items: 23, total_pages: 3, has_previous: true }, '21-23 of 23', 'Page 3'],
    [{ page: 0, total_items: 10, total_pages: 1 }, '1-10 of 10', 'Page 1'],
  ])('%j reads %s and %s', (overrides, range, page) => {
    render(<Pager pagination={paging(overrides)} onPageChange={() => {}} />);
    expect(screen.getByText(range)).toBeTruthy();
    expect(screen.getByText(page)).toBeTruthy();
  });

  it('moves by one page; both buttons are disabled while loading and at the ends', () => {
    const onPageChange = vi.fn();
    const pagination = paging({ page: 1, total_items: 30, total_pages: 3, has_previous: true, has_next: true });
    const { rerender } = render(<Pager pagination={pagination} onPageChange={onPageChange} />);
    fireEvent.click(screen.getByRole('button', { name: 'Prev' }));
    fireEvent.click(screen.getByRole('button', { name: 'Next' }));
    expect(onPageChange.mock.calls).toEqual([[0], [2]]);
    rerender(<Pager pagination={pagination} onPageChange={onPageChange} disabled />);
    expect(screen.getByRole('button', { name: 'Prev' }).hasAttribute('disabled')).toBe(true);
    expect(screen.getByRole('button', { name: 'Next' }).hasAttribute('disabled')).toBe(true);
    rerender(<Pager pagination={paging({})} onPageChange={onPageChange} />);
    expect(screen.getByRole('button', { name: 'Prev' }).hasAttribute('disabled')).toBe(true);
    expect(screen.getByRole('button', { name: 'Next' }).hasAttribute('disabled')).toBe(true);
  });
});

describe('filter select', () => {
  function Harness({ initial, onChange }: { initial: string; onChange: (value: string) => void }) {
    const [value, setValue] = useState(initial);
    return (
      <FilterSelect
        label="Signal"
        value={value}
        options={['ai_detected', 'pii']}
        onChange={(next) => {
          onChange(next);
          setValue(next);
        }}
      />
    );
  }

  it('offers All and the options verbatim; All gives ""', async () => {
    const onChange = vi.fn();
    render(<Harness initial="" onChange={onChange} />);
    const trigger = screen.getByRole('button', { name: /^Signal/ });
    expect(trigger.textContent).toBe('All');
    fireEvent.click(trigger);
    await flush();
    const list = screen.getByRole('listbox');
    expect(within(list).getAllByRole('option').map((o) => o.textContent)).toEqual(['All', 'ai_detected', 'pii']);
    fireEvent.click(within(list).getByRole('option', { name: 'pii' }));
    await flush();
    expect(onChange).toHaveBeenLastCalledWith('pii');
    expect(trigger.textContent).toBe('pii');
    fireEvent.click(trigger);
    await flush();
    fireEvent.click(within(screen.getByRole('listbox')).getByRole('option', { name: 'All' }));
    await flush();
    expect(onChange).toHaveBeenLastCalledWith('');
  });

  it('shows the placeholder for a value no longer offered', () => {
    render(<Harness initial="gone" onChange={() => {}} />);
    expect(screen.getByRole('button', { name: /^Signal/ }).textContent).toBe('All Signal');
  });
});

describe('dialog', () => {
  it('shows title, description, body and footer, and closes by its cross and by Escape', async () => {
    const onOpenChange = vi.fn();
    render(
      <Dialog open onOpenChange={onOpenChange} title="Original Content" description="Full audit content." footer={<button>Done</button>}>
        <pre>text</pre>
      </Dialog>,
    );
    await flush();
    const dialog = screen.getByRole('dialog');
    expect(within(dialog).getByText('Original Content')).toBeTruthy();
    expect(within(dialog).getByText('Full audit content.')).toBeTruthy();
    expect(within(dialog).getByText('text')).toBeTruthy();
    fireEvent.click(within(dialog).getByRole('button', { name: 'Close' }));
    expect(onOpenChange).toHaveBeenLastCalledWith(false);
    onOpenChange.mockClear();
    fireEvent.keyDown(dialog, { key: 'Escape' });
    await flush();
    expect(onOpenChange).toHaveBeenLastCalledWith(false);
  });
});

describe('table, timeline and decision badges', () => {
  it('chooses a row by click and by Enter, and shows its one row when empty', () => {
    const onSelect = vi.fn();
    const columns = [
      { header: 'Name', cell: (row: { key: string }) => row.key },
      { header: 'Type', cell: () => 'Host' },
    ];
    const { rerender } = render(
      <DataTable columns={columns} rows={[{ key: 'a.test' }, { key: 'b.test' }]} rowKey={(r) => r.key} emptyText="Nothing" onSelect={onSelect} selectedKey="b.test" />,
    );
    expect(screen.getAllByRole('columnheader').map((h) => h.textContent)).toEqual(['Name', 'Type']);
    fireEvent.click(screen.getByText('a.test'));
    fireEvent.keyDown(screen.getByText('b.test').closest('tr')!, { key: 'Enter' });
    expect(onSelect.mock.calls.map(([row]) => row.key)).toEqual(['a.test', 'b.test']);
    expect(screen.getByText('b.test').closest('tr')!.getAttribute('aria-selected')).toBe('true');
    rerender(<DataTable columns={columns} rows={[]} rowKey={(r) => r.key} emptyText="Nothing" />);
    expect(screen.getByText('Nothing').closest('td')!.getAttribute('colspan')).toBe('2');
  });

  it('joins timeline entries and uses the default marker', () => {
    const { container } = render(
      <Timeline entries={[{ id: '1', title: 'Request', description: 'Decision Block', timeLabel: '10:00' }, { id: '2', title: 'Response' }]} />,
    );
    expect(screen.getByText('Decision Block')).toBeTruthy();
    expect(container.querySelectorAll('li')).toHaveLength(2);
  });

  it.each<[string | null, string, string]>([
    ['block', 'blocked', 'blocked'],
    ['allow', 'allowed', 'safe'],
    [null, 'unset', 'inactive'],
  ])('a stored decision %s reads %s', (decision, label, tone) => {
    render(<DecisionBadge decision={decision} />);
    expect(screen.getByText(label).dataset.tone).toBe(tone);
  });

  it.each<[string, string, string]>([
    ['block', 'high', 'rose'],
    ['translate', 'high', 'amber'],
    ['translate', 'low', 'indigo'],
    ['allow', 'low', 'emerald'],
  ])('an audit dot for %s with risk %s is %s', (decision, riskLevel, accent) => {
    const { container } = render(<AuditDot decision={decision} riskLevel={riskLevel} />);
    expect((container.firstChild as HTMLElement).dataset.accent).toBe(accent);
  });
});

describe('wizard preview', () => {
  it('past onboarding shows the wizard with a close; finishing calls no command', async () => {
    const fake = installFakeHost();
    fake.answers.set('get_bootstrap_status', () => ({ stage: 'ready', enrollment: {}, onboarding_completed: true, delivery_ready: true }));
    const onEnd = vi.fn();
    const { rerender } = render(
      <BootstrapGate signIn={null} wizardPreview onWizardPreviewEnd={onEnd}>
        page
      </BootstrapGate>,
    );
    await flush();
    expect(screen.queryByText('page')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Close Preview' }));
    expect(onEnd).toHaveBeenCalledTimes(1);
    rerender(
      <BootstrapGate signIn={null} wizardPreview={false} onWizardPreviewEnd={onEnd}>
        page
      </BootstrapGate>,
    );
    expect(screen.getByText('page')).toBeTruthy();
    expect(fake.invocations.map((i) => i.cmd)).toEqual(['get_bootstrap_status']);
  });
});
