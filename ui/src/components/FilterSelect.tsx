import { Field, Label, Listbox, ListboxButton, ListboxOption, ListboxOptions } from '@headlessui/react';
import { Check, ChevronDown } from 'lucide-react';

import { cn } from './cn';

// The value of the "All" entry; the page's own state holds "" for it.
export const ALL = 'all';

export interface FilterSelectProps {
  label: string;
  // The chosen value, "" for all.
  value: string;
  // The offered values, shown verbatim.
  options: readonly string[];
  // Called with the chosen value, "" when "All" is chosen.
  onChange: (value: string) => void;
  disabled?: boolean;
  className?: string;
}

// A caption over a select box: "All" and then one entry per option, the
// chosen one checked. A value the options no longer hold shows the
// placeholder "All " + label.
export function FilterSelect({ label, value, options, onChange, disabled = false, className }: FilterSelectProps) {
  const selected = value === '' ? ALL : value;
  const shown = value === '' ? 'All' : options.includes(value) ? value : null;
  return (
    <Field className={cn('flex min-w-0 flex-col gap-1.5', className)} disabled={disabled}>
      <Label className="text-[10px] uppercase tracking-[0.2em] text-white/45">{label}</Label>
      <Listbox value={selected} onChange={(next: string) => onChange(next === ALL ? '' : next)}>
        <ListboxButton
          data-filter={label}
          className={cn(
            'flex h-9 w-full items-center justify-between gap-2 rounded-md border border-input bg-white/[0.03] px-3 text-left text-[13px]',
            'outline-none focus-visible:ring-[3px] focus-visible:ring-ring/50 disabled:cursor-not-allowed disabled:opacity-50',
          )}
        >
          <span className={cn('truncate', shown === null && 'text-muted-foreground')}>{shown ?? `All ${label}`}</span>
          <ChevronDown aria-hidden="true" className="size-4 shrink-0 opacity-50" />
        </ListboxButton>
        <ListboxOptions
          anchor={{ to: 'bottom start', gap: 4 }}
          className={cn(
            'taviscor-scrollbar z-50 max-h-72 w-[var(--button-width)] overflow-y-auto rounded-md border border-white/8 p-1',
            'bg-popover text-[13px] text-popover-foreground shadow-[var(--shadow-ambient)] outline-none',
          )}
        >
          {[ALL, ...options].map((option) => (
            <ListboxOption
              key={option}
              value={option}
              className="group relative flex cursor-default select-none items-center rounded-sm py-1.5 pl-2 pr-8 data-[focus]:bg-accent"
            >
              <span className="truncate">{option === ALL ? 'All' : option}</span>
              <Check aria-hidden="true" className="invisible absolute right-2 size-4 group-data-[selected]:visible" />
            </ListboxOption>
          ))}
        </ListboxOptions>
      </Listbox>
    </Field>
  );
}
