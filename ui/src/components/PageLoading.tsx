import { Spinner } from './Spinner';
import { cn } from './cn';

// What a window shows while its first answer is on the way.
export function PageLoading({ label = 'Loading…', className }: { label?: string; className?: string }) {
  return (
    <div className={cn('flex flex-1 items-center justify-center gap-3 text-[12px] text-text-secondary', className)}>
      <Spinner />
      <span>{label}</span>
    </div>
  );
}
