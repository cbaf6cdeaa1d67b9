// The audits page's labels and rules, apart from rendering.

import type { AuditTrailTimelineItemView } from '../../lib/views';
import { formatLatency, plural, wordLabel } from '../../lib/format';

export interface AuditFilterState {
  app_name: string;
  host: string;
  audit_type: string;
  decision: string;
}

export const NO_AUDIT_FILTERS: AuditFilterState = { app_name: '', host: '', audit_type: '', decision: '' };

// Each empty filter text is "all", sent as null.
export function auditFilterArgs(filters: AuditFilterState) {
  return {
    app_name: filters.app_name || null,
    host: filters.host || null,
    audit_type: filters.audit_type || null,
    decision: filters.decision || null,
  };
}

export type AuditTypeIcon = 'workflow' | 'bot' | 'radio' | 'activity';

const auditTypes: Record<string, { icon: AuditTypeIcon; text: string }> = {
  tool: { icon: 'workflow', text: 'tool' },
  mcp: { icon: 'bot', text: 'MCP' },
  a2a: { icon: 'bot', text: 'A2A' },
  response: { icon: 'radio', text: 'response' },
};

export function auditTypeOf(auditType: string): { icon: AuditTypeIcon; text: string } {
  return (Object.hasOwn(auditTypes, auditType) ? auditTypes[auditType] : undefined) ?? { icon: 'activity', text: auditType };
}

export const CONTENT_PREVIEW_CHARS = 280;

export type ContentBlock =
  | { kind: 'empty' }
  | { kind: 'text'; full: string; preview: string; cut: boolean; note: string };

// Characters count as code points, so a cut never splits a surrogate pair.
export function contentBlock(text: string | null | undefined): ContentBlock {
  const full = (text ?? '').trim();
  if (full === '') return { kind: 'empty' };
  const chars = Array.from(full);
  if (chars.length <= CONTENT_PREVIEW_CHARS) return { kind: 'text', full, preview: full, cut: false, note: 'Full content available' };
  const preview = `${chars.slice(0, CONTENT_PREVIEW_CHARS).join('').trimEnd()}...`;
  return { kind: 'text', full, preview, cut: true, note: `${chars.length} chars` };
}

export function trailTimelineDescription(count: number): string {
  return `${count} ${plural(count, 'audit')} in chronological order.`;
}

export function trailEntry(item: AuditTrailTimelineItemView, selectedId: string | null) {
  return {
    title: `${wordLabel(item.audit_type)}${item.audit_id === selectedId ? ' • Current' : ''}`,
    description: [
      `Decision ${wordLabel(item.decision)}`,
      `Risk ${wordLabel(item.risk_level)}`,
      `Latency ${formatLatency(item.total_latency_ms)}`,
    ].join(' • '),
  };
}

export function threatLevelLabel(level: string | null | undefined): string {
  return level ? wordLabel(level) : 'Low';
}
