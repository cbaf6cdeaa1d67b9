import type { HTMLAttributes } from 'react';

import { cn } from './cn';

export type PanelPadding = 'none' | 'sm' | 'md' | 'lg';

const paddings: Record<PanelPadding, string> = { none: 'p-0', sm: 'p-3', md: 'p-4', lg: 'p-6' };

export interface PanelProps extends HTMLAttributes<HTMLElement> {
  padding?: PanelPadding;
}

export function Panel({ padding = 'md', className, ...rest }: PanelProps) {
  return <section className={cn('taviscor-panel', paddings[padding], className)} {...rest} />;
}
