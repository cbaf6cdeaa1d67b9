import { cn } from './cn';
import { iconFor } from './IconBadge';
import type { RecentAuditItemView } from '../lib/views';

export type ActivityItem = Pick<
  RecentAuditItemView,
  'audit_id' | 'title' | 'audit_type' | 'app_name' | 'host' | 'decision' | 'risk_level' | 'time_label'
>;

const types: Record<string, { label: string; icon: string }> = {
  tool: { label: 'Tool', icon: 'workflow' },
  mcp: { label: 'MCP', icon: 'bot' },
  a2a: { label: 'A2A', icon: 'bot' },
  response: { label: 'Response', icon: 'radio' },
};

export function activityType(auditType: string): { label: string; icon: string } {
  return (Object.hasOwn(types, auditType) ? types[auditType] : undefined) ?? { label: 'Request', icon: 'activity' };
}

export type Accent = 'rose' | 'amber' | 'indigo' | 'emerald';

// First match wins: a block, then a high risk, then an encoded request.
export function activityAccent(item: Pick<ActivityItem, 'decision' | 'risk_level'>): Accent {
  if (item.decision === 'block') return 'rose';
  if (item.risk_level === 'high') return 'amber';
  if (item.decision === 'translate') return 'indigo';
  return 'emerald';
}

export const accentColour: Record<Accent, string> = {
  rose: 'bg-[#fb7185]',
  amber: 'bg-[#fcd34d]',
  indigo: 'bg-[#a5b4fc]',
  emerald: 'bg-[#6ee7b7]',
};

export interface ActivityRowProps {
  item: ActivityItem;
  onSelect: (auditId: string) => void;
  className?: string;
}

// One recent audit. Its texts came from intercepted traffic: React renders
// them as text.
export function ActivityRow({ item, onSelect, className }: ActivityRowProps) {
  const type = activityType(item.audit_type);
  const accent = activityAccent(item);
  const Icon = iconFor(type.icon);
  return (
    <button
      type="button"
      data-accent={accent}
      onClick={() => onSelect(item.audit_id)}
      className={cn(
        'relative flex w-full items-start gap-3 overflow-hidden rounded-xl border border-white/5 bg-white/[0.02] p-3 text-left',
        'transition-colors hover:border-white/12 hover:bg-white/[0.035]',
        className,
      )}
    >
      <span aria-hidden="true" className={cn('absolute inset-y-0 left-0 w-px opacity-70', accentColour[accent])} />
      <span aria-hidden="true" className={cn('absolute right-3 top-3 size-1.5 rounded-full', accentColour[accent])} />
      <span className="flex size-7 shrink-0 items-center justify-center rounded-lg border border-white/8 bg-white/5">
        <Icon aria-hidden="true" className="size-3.5 text-white/70" />
      </span>
      <span className="min-w-0 flex-1 pr-3">
        <span data-activity-title="" className="block truncate text-[12px] text-white">
          {item.title}
        </span>
        <span className="mt-0.5 block truncate text-[11px]">
          <span className="text-white/66">{item.app_name}</span>
          <span className="mx-1 text-white/40">→</span>
          <span className="text-white/66">{item.host}</span>
        </span>
        <span className="mt-1 flex items-center gap-1.5 text-[10px] uppercase tracking-[0.16em] text-white/32">
          <span>{type.label}</span>
          <span aria-hidden="true" className="size-0.5 rounded-full bg-white/32" />
          <span>{item.time_label}</span>
        </span>
      </span>
    </button>
  );
}
