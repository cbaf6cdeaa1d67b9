import type { ReactNode } from 'react';
import {
  Activity,
  Ban,
  Bot,
  ChartColumn,
  Gauge,
  Globe,
  Lock,
  Monitor,
  Radio,
  Shield,
  Slash,
  TimerReset,
  TriangleAlert,
  Users,
  Workflow,
  type LucideIcon,
} from 'lucide-react';

import { cn } from './cn';

const icons: Record<string, LucideIcon> = {
  activity: Activity,
  alert: TriangleAlert,
  ban: Ban,
  bot: Bot,
  chart: ChartColumn,
  gauge: Gauge,
  globe: Globe,
  lock: Lock,
  monitor: Monitor,
  radio: Radio,
  shield: Shield,
  stopped: Slash,
  timer: TimerReset,
  users: Users,
  workflow: Workflow,
};

// The icon for a hint from the application; an absent or unknown hint gives
// the shield.
export function iconFor(hint: string | null | undefined): LucideIcon {
  return (hint && Object.hasOwn(icons, hint) ? icons[hint] : undefined) ?? Shield;
}

export interface IconBadgeProps {
  icon?: string | null;
  label: string;
  fallback?: ReactNode;
  className?: string;
}

export function IconBadge({ icon, label, fallback, className }: IconBadgeProps) {
  const Icon = iconFor(icon);
  return (
    <span
      className={cn(
        'inline-flex size-9 shrink-0 items-center justify-center rounded-[12px] border border-white/8 bg-white/5',
        className,
      )}
    >
      {fallback ?? <Icon aria-hidden="true" className="size-4 text-white/70" />}
      <span className="sr-only">{label}</span>
    </span>
  );
}
