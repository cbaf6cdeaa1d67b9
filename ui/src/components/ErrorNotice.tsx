import { TriangleAlert } from 'lucide-react';

import { cn } from './cn';

// A failed call's error text, shown unchanged and as text.
export function ErrorNotice({ text, className }: { text: string; className?: string }) {
  return (
    <div
      role="alert"
      className={cn(
        'flex items-start gap-2 rounded-xl border border-[#f43f5e]/20 bg-[#f43f5e]/10 px-3 py-2 text-[12px] text-[#fda4af]',
        className,
      )}
    >
      <TriangleAlert aria-hidden="true" className="mt-0.5 size-3.5 shrink-0 text-[#fb7185]" />
      <span className="min-w-0 break-words">{text}</span>
    </div>
  );
}
