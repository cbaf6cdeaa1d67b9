import type { ReactNode } from 'react';

import { cn } from '../components';

// The background of the enrollment screens and the wizard: an indigo glow at
// the top left over a dark vertical gradient, a thin primary bar on top.
export function BootstrapFrame({ children, className }: { children: ReactNode; className?: string }) {
  return (
    <div
      className={cn('relative flex h-full flex-col overflow-hidden px-8 py-7', className)}
      style={{
        background:
          'radial-gradient(circle at top left, rgba(99,102,241,0.16), transparent 34%), linear-gradient(180deg, #12131a, #171922)',
      }}
    >
      <div
        aria-hidden="true"
        className="absolute inset-x-0 top-0 h-1"
        style={{ background: 'linear-gradient(90deg, hsl(var(--primary)), rgba(255,255,255,0.18))' }}
      />
      {children}
    </div>
  );
}

export function Eyebrow({ children }: { children: ReactNode }) {
  return <p className="m-0 text-[11px] font-semibold uppercase tracking-[0.28em] text-primary">{children}</p>;
}
