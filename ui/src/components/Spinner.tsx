import { cn } from './cn';

// A ring whose top and right edges carry the colour, turning once a second.
export function Spinner({ className, label = 'Loading' }: { className?: string; label?: string }) {
  return (
    <span
      role="status"
      aria-label={label}
      className={cn(
        'inline-block size-4 animate-spin rounded-full border-2 border-white/15 border-t-primary border-r-primary',
        className,
      )}
    />
  );
}
