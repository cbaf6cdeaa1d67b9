import { cn } from './cn';

export type StatusTone = 'safe' | 'active' | 'monitoring' | 'flagged' | 'blocked' | 'stopped' | 'inactive';

// Tinted tones: the palette's strong colour at 10 % behind its text colour,
// with the strong colour at 20 % as border.
const tones: Record<StatusTone, string> = {
  safe: 'border-[#10b981]/20 bg-[#10b981]/10 text-[#6ee7b7]',
  active: 'border-[#10b981]/20 bg-[#10b981]/10 text-[#6ee7b7]',
  monitoring: 'border-[#6366f1]/20 bg-[#6366f1]/10 text-[#a5b4fc]',
  flagged: 'border-[#f59e0b]/20 bg-[#f59e0b]/10 text-[#fcd34d]',
  blocked: 'border-[#f43f5e]/20 bg-[#f43f5e]/10 text-[#fda4af]',
  stopped: 'border-white/10 bg-white/5 text-white/45',
  inactive: 'border-white/10 bg-white/5 text-white/45',
};

// The tone for a status text from the application; anything else is
// "monitoring", the default tone.
export function toneOf(status: string | null | undefined): StatusTone {
  return status && Object.hasOwn(tones, status) ? (status as StatusTone) : 'monitoring';
}

export interface StatusBadgeProps {
  tone?: StatusTone | string | null;
  label: string;
  className?: string;
}

export function StatusBadge({ tone, label, className }: StatusBadgeProps) {
  const resolved = toneOf(tone);
  return (
    <span
      data-tone={resolved}
      className={cn(
        'inline-flex max-w-full items-center truncate rounded-full border px-2 py-0.5 text-[10px] font-medium uppercase tracking-[0.16em]',
        tones[resolved],
        className,
      )}
    >
      {label}
    </span>
  );
}
