// The live monitoring page's labels and rules, apart from rendering.

import { accentBackground, type StatusTone } from '../../components';
import type { LiveMonitoringPageView } from '../../lib/views';

export interface LiveFilterState {
  signal: string;
  status: string;
}

export const NO_LIVE_FILTERS: LiveFilterState = { signal: '', status: '' };

export type Rail = 'rose' | 'amber' | 'emerald' | 'indigo' | 'grey' | 'faint';

export interface MonitorStatus {
  tone: StatusTone;
  label: string;
  rail: Rail;
}

const statuses: Record<string, MonitorStatus> = {
  blocked: { tone: 'blocked', label: 'blocked', rail: 'rose' },
  ai_detected: { tone: 'flagged', label: 'AI Detected', rail: 'amber' },
  extracted: { tone: 'safe', label: 'Extracted', rail: 'emerald' },
  analyzing: { tone: 'monitoring', label: 'Reviewing', rail: 'indigo' },
  done: { tone: 'safe', label: 'Done', rail: 'emerald' },
  detecting: { tone: 'inactive', label: 'Live', rail: 'grey' },
};

export function monitorStatus(status: string): MonitorStatus {
  if (Object.hasOwn(statuses, status)) return statuses[status]!;
  return { tone: 'inactive', label: status.replaceAll('_', ' '), rail: 'faint' };
}

// The four accents as the audit rows draw them, and two greys.
export const railClass: Record<Rail, string> = {
  ...accentBackground,
  grey: 'bg-white/30',
  faint: 'bg-white/10',
};

// Each empty filter text is "all", sent as null.
export function liveFilterArgs(filters: LiveFilterState) {
  return { signal: filters.signal || null, status: filters.status || null };
}

// A filter value the view no longer offers goes back to "all"; the same object
// comes back when every value is still offered.
export function keepOfferedLiveFilters(filters: LiveFilterState, view: LiveMonitoringPageView): LiveFilterState {
  const signal = filters.signal && !view.filters.signals.includes(filters.signal) ? '' : filters.signal;
  const status = filters.status && !view.filters.statuses.includes(filters.status) ? '' : filters.status;
  return signal === filters.signal && status === filters.status ? filters : { signal, status };
}

export type Decision = 'allow' | 'block';

// What a decision row offers, left to right: "/" separators between them.
export type DecisionControl = { kind: 'set'; decision: Decision } | { kind: 'separator' } | { kind: 'remove' };

export function decisionControls(current: string | null | undefined): DecisionControl[] {
  const decided = current !== null && current !== undefined && current !== '';
  const controls: DecisionControl[] = [];
  if (current !== 'allow') controls.push({ kind: 'set', decision: 'allow' });
  if (!decided) controls.push({ kind: 'separator' });
  if (current !== 'block') controls.push({ kind: 'set', decision: 'block' });
  if (decided) controls.push({ kind: 'separator' }, { kind: 'remove' });
  return controls;
}
