// The installer page's state: what the application last sent, over the
// page's own opening state and the state it moves to when the user starts.

import type { InstallerStatePayload } from '../../lib/views';

export interface InstallerView {
  state: string;
  title: string;
  subtitle: string;
  copy: string;
  detail: string | null;
  canStart: boolean;
  canDismiss: boolean;
}

export const INITIAL_VIEW: InstallerView = {
  state: 'checking',
  title: 'Checking for updates…',
  subtitle: 'Please wait.',
  copy: 'Taviscor needs to install or update required local components. This can include configs, models and system integrations.',
  detail: null,
  canStart: false,
  canDismiss: false,
};

// What the page shows at once when the user presses "Start Installation".
export const STARTING_TEXTS = {
  state: 'progress',
  title: 'Installation in progress',
  subtitle: 'Please keep this window open.',
  copy: 'Taviscor is installing or updating required local components before startup. This can include configs, models and system integrations.',
} as const;

const filled = (value: unknown): value is string => typeof value === 'string' && value !== '';

// The texts and the state change only to a non-empty value; detail and the
// two permissions always follow the payload (absent or empty: none, false).
export function applyPayload(view: InstallerView, payload: InstallerStatePayload): InstallerView {
  return {
    state: filled(payload.state) ? payload.state : view.state,
    title: filled(payload.title) ? payload.title : view.title,
    subtitle: filled(payload.subtitle) ? payload.subtitle : view.subtitle,
    copy: filled(payload.copy) ? payload.copy : view.copy,
    detail: filled(payload.detail) ? payload.detail : null,
    canStart: payload.canStart === true,
    canDismiss: payload.canDismiss === true,
  };
}

export type Phase = 'busy' | 'failed' | 'ready' | 'other';

export function phaseOf(state: string): Phase {
  if (state === 'checking' || state === 'progress') return 'busy';
  if (state === 'error') return 'failed';
  if (state === 'ready') return 'ready';
  return 'other';
}
