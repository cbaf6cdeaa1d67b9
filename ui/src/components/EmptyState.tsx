import type { ReactNode } from 'react';

import { Button } from './Button';
import { cn } from './cn';

export interface EmptyStateProps {
  title: ReactNode;
  description?: ReactNode;
  actionLabel?: string;
  onAction?: () => void;
  icon?: ReactNode;
  className?: string;
}

export function EmptyState({ title, description, actionLabel, onAction, icon, className }: EmptyStateProps) {
  return (
    <div className={cn('taviscor-panel flex flex-col items-center px-10 py-6 text-center', className)}>
      {icon !== undefined && icon !== null && (
        <div className="mb-3 flex size-11 items-center justify-center rounded-xl border border-white/10 bg-white/5 text-white/70">
          {icon}
        </div>
      )}
      <p className="m-0 text-[13px] font-medium text-white">{title}</p>
      {description !== undefined && description !== null && (
        <p className="m-0 mt-1 text-[11px] text-white/45">{description}</p>
      )}
      {actionLabel && onAction && (
        <Button variant="secondary" size="sm" className="mt-4" onClick={onAction}>
          {actionLabel}
        </Button>
      )}
    </div>
  );
}
