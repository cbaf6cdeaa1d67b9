import type { ReactNode } from 'react';

import { cn } from './cn';

export interface TimelineEntry {
  id: string;
  title: ReactNode;
  description?: ReactNode;
  timeLabel?: ReactNode;
  marker?: ReactNode;
}

export interface TimelineProps {
  entries: readonly TimelineEntry[];
  className?: string;
}

// A vertical list: each entry's 32 px marker joined to the next by a line.
export function Timeline({ entries, className }: TimelineProps) {
  return (
    <ol className={cn('m-0 flex list-none flex-col p-0', className)}>
      {entries.map((entry, index) => (
        <li key={entry.id} className="relative flex gap-3 pb-4 last:pb-0">
          {index < entries.length - 1 && (
            <span aria-hidden="true" className="absolute bottom-0 left-4 top-8 w-px bg-white/10" />
          )}
          <span className="flex size-8 shrink-0 items-center justify-center rounded-full border border-white/8 bg-white/5">
            {entry.marker ?? <span className="size-2 rounded-full bg-[#818cf8]" />}
          </span>
          <div className="flex min-w-0 flex-1 items-start justify-between gap-3 pt-1">
            <div className="min-w-0">
              <p className="m-0 truncate text-[12px] text-white">{entry.title}</p>
              {entry.description !== undefined && entry.description !== null && (
                <p className="m-0 mt-0.5 text-[11px] text-white/50">{entry.description}</p>
              )}
            </div>
            {entry.timeLabel !== undefined && entry.timeLabel !== null && (
              <span className="shrink-0 text-[10px] uppercase tracking-[0.16em] text-white/35">{entry.timeLabel}</span>
            )}
          </div>
        </li>
      ))}
    </ol>
  );
}
