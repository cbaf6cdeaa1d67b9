import { IconBadge } from './IconBadge';
import { StatusBadge } from './StatusBadge';
import { cn } from './cn';

export interface KpiCardProps {
  label: string;
  value?: string | number | null;
  subtext?: string | null;
  status?: string | null;
  statusLabel?: string | null;
  icon?: string | null;
  className?: string;
}

const given = <T,>(value: T | null | undefined): value is T => value !== undefined && value !== null && value !== '';

export function KpiCard({ label, value, subtext, status, statusLabel, icon, className }: KpiCardProps) {
  const hasValue = given(value);
  const hasStatus = given(status);
  const badge = hasStatus ? <StatusBadge tone={status} label={given(statusLabel) ? statusLabel : status} /> : null;
  const showBottom = given(subtext) || (hasStatus && hasValue);
  return (
    <section className={cn('taviscor-panel p-4', className)}>
      <div className="flex items-start justify-between gap-3">
        <div className="min-w-0">
          <p className="m-0 text-[10px] uppercase tracking-[0.22em] text-white/45">{label}</p>
          {hasValue ? (
            <p className="m-0 mt-2 text-[22px] font-semibold text-white">{value}</p>
          ) : (
            badge && <div className="mt-2">{badge}</div>
          )}
        </div>
        {given(icon) && <IconBadge icon={icon} label={label} />}
      </div>
      {showBottom && (
        <div className="mt-3 flex items-center justify-between gap-3">
          <p className="m-0 min-w-0 truncate text-[11px] text-white/50">{given(subtext) ? subtext : ''}</p>
          {hasValue && badge}
        </div>
      )}
    </section>
  );
}
