import type { ReactNode } from 'react';

import { cn } from './cn';

export interface DetailPaneProps {
  title: ReactNode;
  children?: ReactNode;
  className?: string;
}

// The right-hand detail column of a list page: its content scrolls by itself.
export function DetailPane({ title, children, className }: DetailPaneProps) {
  return (
    <aside
      className={cn('taviscor-panel-elevated flex h-full min-h-0 flex-col gap-4 rounded-[24px] p-4', className)}
    >
      <p className="m-0 text-[11px] uppercase tracking-[0.24em] text-white/50">{title}</p>
      <div className="taviscor-scrollbar flex min-h-0 flex-1 flex-col gap-4 overflow-y-auto">{children}</div>
    </aside>
  );
}
