import { Switch as HeadlessSwitch } from '@headlessui/react';

import { cn } from './cn';

export interface SwitchProps {
  checked: boolean;
  disabled?: boolean;
  onCheckedChange?: (checked: boolean) => void;
  label: string;
  className?: string;
}

// Shows `checked` and keeps no state of its own: a click asks for the
// opposite through onCheckedChange.
export function Switch({ checked, disabled = false, onCheckedChange, label, className }: SwitchProps) {
  return (
    <HeadlessSwitch
      checked={checked}
      disabled={disabled}
      onChange={(next: boolean) => onCheckedChange?.(next)}
      aria-label={label}
      className={cn(
        'inline-flex h-[1.15rem] w-8 shrink-0 items-center rounded-full border outline-none transition-all',
        'focus-visible:ring-[3px] focus-visible:ring-ring/40',
        'disabled:cursor-not-allowed disabled:opacity-50',
        checked ? 'border-action-primary bg-action-primary' : 'border-white/10 bg-white/10',
        className,
      )}
    >
      <span
        aria-hidden="true"
        className={cn(
          'pointer-events-none block size-4 rounded-full bg-white shadow transition-transform',
          checked ? 'translate-x-[calc(100%-2px)]' : 'translate-x-0',
        )}
      />
    </HeadlessSwitch>
  );
}
