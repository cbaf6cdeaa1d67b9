// What the dashboard page derives from its two views: the KPI order and the
// headline, the policy posture, and the history chart's geometry.

import type { HistoryBarView, KpiCardView, PolicySetSummaryView } from '../../lib/views';

const KPI_RANK: Record<string, number> = { current_status: 0, blocked_today: 1, avg_latency: 2 };
const rank = (card: KpiCardView) => KPI_RANK[card.key] ?? 3;

// "current_status", "blocked_today", "avg_latency", then the others in the
// view's order (the sort is stable).
export function sortKpis(kpis: readonly KpiCardView[]): KpiCardView[] {
  return [...kpis].sort((a, b) => rank(a) - rank(b));
}

export const given = (text: string | number | null | undefined): text is string | number =>
  text !== null && text !== undefined && text !== '';

export interface Overview {
  headline: KpiCardView;
  headlineText: string;
  // The other cards but "historical", then "historical" (or none).
  others: KpiCardView[];
  historical: KpiCardView | null;
}

// The overview panel's parts; none without cards.
export function overviewOf(kpis: readonly KpiCardView[]): Overview | null {
  const sorted = sortKpis(kpis);
  const headline = sorted.find((card) => card.key === 'current_status') ?? sorted[0];
  if (!headline) return null;
  const rest = sorted.filter((card) => card !== headline);
  const headlineText =
    headline.key === 'current_status'
      ? `${given(headline.status_label) ? headline.status_label : (headline.value ?? '')} right now`
      : String(headline.value ?? '');
  return {
    headline,
    headlineText,
    others: rest.filter((card) => card.key !== 'historical'),
    historical: rest.find((card) => card.key === 'historical') ?? null,
  };
}

export const SHOWN_POLICY_SETS = 4;

export interface PolicyPosture {
  enabled: PolicySetSummaryView[];
  activeRules: number;
  shown: PolicySetSummaryView[];
  // "1 more policy set available in Policies.", or none.
  moreLine: string | null;
}

export function policyPosture(sets: readonly PolicySetSummaryView[]): PolicyPosture {
  const enabled = sets.filter((set) => set.enabled === true);
  const activeRules = enabled.reduce((sum, set) => sum + (Number.isFinite(set.rule_count) ? set.rule_count : 0), 0);
  const more = enabled.length - SHOWN_POLICY_SETS;
  return {
    enabled,
    activeRules,
    shown: enabled.slice(0, SHOWN_POLICY_SETS),
    moreLine: more > 0 ? `${more} more policy set${more === 1 ? '' : 's'} available in Policies.` : null,
  };
}

// The history chart: a drawing of 680 by 240 units, the bars on a base line
// 16 units above the bottom, scaled so that the largest count fills 208.
export const CHART = { width: 680, height: 240, top: 16, inner: 208, left: 24, gap: 18, span: 632, minBar: 26 } as const;

export interface HistoryBar {
  key: string;
  label: string;
  total: number;
  blocked: number;
  x: number;
  width: number;
  totalHeight: number;
  blockedHeight: number;
  tooltip: string;
}

const count = (value: number) => (Number.isFinite(value) && value > 0 ? value : 0);

export function historyBars(history: readonly HistoryBarView[]): HistoryBar[] {
  const n = history.length;
  if (n === 0) return [];
  const scale = Math.max(1, ...history.flatMap((day) => [count(day.total_audits), count(day.blocked_audits)]));
  const width = Math.max(CHART.minBar, (CHART.span - CHART.gap * (n - 1)) / n);
  return history.map((day, index) => ({
    key: day.day_key,
    label: day.label,
    total: day.total_audits,
    blocked: day.blocked_audits,
    x: CHART.left + index * (width + CHART.gap),
    width,
    totalHeight: (count(day.total_audits) / scale) * CHART.inner,
    blockedHeight: (count(day.blocked_audits) / scale) * CHART.inner,
    tooltip: `${day.label}: ${day.total_audits} audits, ${day.blocked_audits} blocked audits`,
  }));
}

// The four guide lines, from the top.
export const GUIDE_LINES = [0, 1, 2, 3].map((k) => CHART.top + (k * CHART.inner) / 3);

// A ratio's bar fill, in per cent: 0 to 100.
export const ratioFill = (ratio: number) => Math.min(100, Math.max(0, Number.isFinite(ratio) ? ratio * 100 : 0));
