import type { ReactNode } from 'react';
import { Description, Dialog as HeadlessDialog, DialogBackdrop, DialogPanel, DialogTitle } from '@headlessui/react';
import { X } from 'lucide-react';

import { cn } from './cn';

export type DialogPlacement = 'center' | 'right';

export interface DialogProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  title: ReactNode;
  description?: ReactNode;
  children?: ReactNode;
  footer?: ReactNode;
  // "right": a full-height panel at the window's right edge (a drawer).
  placement?: DialogPlacement;
  // Classes of the content box (its width, say), merged after its own.
  className?: string;
  // Classes of the body between header and footer.
  bodyClassName?: string;
}

// The modal dialog of the dashboard window: a black overlay at 50 %, the
// content with its header, body and right-aligned footer, a close cross
// labelled "Close". Escape and a click outside close it.
export function Dialog({
  open,
  onOpenChange,
  title,
  description,
  children,
  footer,
  placement = 'center',
  className,
  bodyClassName,
}: DialogProps) {
  const right = placement === 'right';
  return (
    <HeadlessDialog open={open} onClose={() => onOpenChange(false)} className="relative z-50">
      <DialogBackdrop className="fixed inset-0 bg-black/50" />
      <div className={cn('fixed inset-0 flex', right ? 'justify-end' : 'items-center justify-center p-4')}>
        <DialogPanel
          data-dialog=""
          className={cn(
            'relative flex max-h-full w-full flex-col gap-4 border border-white/8 bg-[var(--surface-shell)] p-6 text-white',
            'shadow-[var(--shadow-ambient)]',
            right ? 'h-full w-[min(560px,100%)] rounded-none border-y-0 border-r-0' : 'max-w-lg rounded-lg',
            className,
          )}
        >
          <div className="flex flex-col gap-1.5 pr-8 text-left">
            <DialogTitle className="m-0 text-[16px] font-semibold leading-none">{title}</DialogTitle>
            {description !== undefined && description !== null && (
              <Description className="m-0 text-[13px] text-muted-foreground">{description}</Description>
            )}
          </div>
          {children !== undefined && children !== null && (
            <div className={cn('min-h-0 flex-1', bodyClassName)}>{children}</div>
          )}
          {footer !== undefined && footer !== null && (
            <div className="flex flex-col-reverse gap-2 sm:flex-row sm:justify-end">{footer}</div>
          )}
          <button
            type="button"
            onClick={() => onOpenChange(false)}
            className="absolute right-4 top-4 rounded-sm text-white/60 opacity-70 transition-opacity hover:opacity-100 focus-visible:ring-[3px] focus-visible:ring-ring/50 focus-visible:outline-none"
          >
            <X aria-hidden="true" className="size-4" />
            <span className="sr-only">Close</span>
          </button>
        </DialogPanel>
      </div>
    </HeadlessDialog>
  );
}
