// The dashboard window's navigation state: the active page and the
// selections, read once from the window's query keys, then changed by the
// sidebar, the pages and the "desktop:navigate" event.

import type { DashboardPage } from '../../lib/commands';

export type PreviewType = 'app' | 'host';

export interface Navigation {
  page: DashboardPage;
  selectedAuditId: string | null;
  selectedLiveId: string | null;
  selectedPreviewType: PreviewType | null;
  selectedPreviewId: string | null;
  // Counts the "desktop:navigate" events: a page follows a repeated
  // navigation to the same selection.
  sequence: number;
}

export const PAGES: readonly DashboardPage[] = ['dashboard', 'live-monitoring', 'audits', 'policies', 'settings'];

// Pages a query key or an event may name: "policies" is reached only from
// inside the window.
const OUTSIDE_PAGES: readonly string[] = ['dashboard', 'live-monitoring', 'audits', 'settings'];

const outsidePage = (value: unknown): DashboardPage | null =>
  typeof value === 'string' && OUTSIDE_PAGES.includes(value) ? (value as DashboardPage) : null;

// An empty text counts as none.
const selection = (value: unknown): string | null => (typeof value === 'string' && value !== '' ? value : null);

const previewType = (value: unknown): PreviewType | null => (value === 'app' || value === 'host' ? value : null);

export function navigationFromQuery(search: string): Navigation {
  const query = new URLSearchParams(search);
  return {
    page: outsidePage(query.get('page')) ?? 'dashboard',
    selectedAuditId: selection(query.get('selectedAuditId')),
    selectedLiveId: selection(query.get('selectedLiveId')),
    selectedPreviewType: previewType(query.get('selectedPreviewType')),
    selectedPreviewId: selection(query.get('selectedPreviewId')),
    sequence: 0,
  };
}

const has = (payload: object, key: string) => Object.hasOwn(payload, key);

// One "desktop:navigate" event: a page it may name becomes active (any other
// leaves the page), and each selection key present, null included, is set.
export function applyNavigate(state: Navigation, payload: unknown): Navigation {
  const next = { ...state, sequence: state.sequence + 1 };
  if (typeof payload !== 'object' || payload === null || Array.isArray(payload)) return next;
  const fields = payload as Record<string, unknown>;
  next.page = outsidePage(fields.page) ?? state.page;
  if (has(fields, 'selectedAuditId')) next.selectedAuditId = selection(fields.selectedAuditId);
  if (has(fields, 'selectedLiveId')) next.selectedLiveId = selection(fields.selectedLiveId);
  if (has(fields, 'selectedPreviewId')) next.selectedPreviewId = selection(fields.selectedPreviewId);
  if (has(fields, 'selectedPreviewType')) next.selectedPreviewType = previewType(fields.selectedPreviewType);
  return next;
}

export const PAGE_HEADINGS: Record<DashboardPage, { title: string; subtitle: string }> = {
  dashboard: { title: 'Dashboard', subtitle: 'Current overview, active policies, history and live activity.' },
  'live-monitoring': { title: 'Live Monitoring', subtitle: 'Historical live traffic from the last 60 minutes.' },
  audits: { title: 'Audits', subtitle: 'Historical trails, filters and full audit detail.' },
  policies: {
    title: 'Policies',
    subtitle: 'Default rule set, active rules and discovery inputs for the policy engine.',
  },
  settings: { title: 'Settings', subtitle: 'Current Taviscor configuration.' },
};
