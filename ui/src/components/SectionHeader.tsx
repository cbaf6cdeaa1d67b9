import type { ReactNode } from 'react';

import { cn } from './cn';

export interface SectionHeaderProps {
  title: ReactNode;
  description?: ReactNode;
  action?: ReactNode;
  className?: string;
}

export function SectionHeader({ title, description, action, className }: SectionHeaderProps) {
  return (
    <div className={cn('flex items-start justify-between gap-3', className)}>
      <div className="min-w-0">
        <h2 className="m-0 text-[13px] font-semibold tracking-[0.025em] text-white">{title}</h2>
        {description !== undefined && description !== null && (
          <p className="m-0 mt-1 text-[11px] text-white/50">{description}</p>
        )}
      </div>
      {action !== undefined && action !== null && <div className="shrink-0">{action}</div>}
    </div>
  );
}
