// The tray page's ordering and labels, apart from rendering.

import type { KpiCardView } from '../../lib/views';

const kpiRank: Record<string, number> = { current_status: 0, avg_latency: 1, blocked_today: 2 };

// Ranked keys first; equal ranks keep the view's order (the sort is stable).
export function orderKpis(kpis: readonly KpiCardView[]): KpiCardView[] {
  const rank = (key: string) => (Object.hasOwn(kpiRank, key) ? kpiRank[key]! : 99);
  return [...kpis].sort((a, b) => rank(a.key) - rank(b.key));
}

export const LIVE_ROWS = 3;

export function liveCounter(count: number): string {
  return count > LIVE_ROWS ? `Latest ${LIVE_ROWS}` : `${count} Live`;
}

export function eventCounter(count: number): string {
  return `${count} Event${count === 1 ? '' : 's'}`;
}

export type LiveColour = 'danger' | 'warning' | 'safe' | 'neutral';

const liveStatuses: Record<string, { label: string; colour: LiveColour }> = {
  blocked: { label: 'Blocked', colour: 'danger' },
  ai_detected: { label: 'AI Detected', colour: 'warning' },
  extracted: { label: 'Extracted', colour: 'safe' },
  analyzing: { label: 'Reviewing', colour: 'warning' },
  done: { label: 'Done', colour: 'safe' },
  detecting: { label: 'Live', colour: 'neutral' },
};

export function liveStatus(status: string): { label: string; colour: LiveColour } {
  return (Object.hasOwn(liveStatuses, status) ? liveStatuses[status] : undefined) ?? { label: 'Active', colour: 'neutral' };
}

// The overlay covers the page exactly while the application installs.
export function installing(state: string | null): boolean {
  return state === 'checking' || state === 'progress';
}
