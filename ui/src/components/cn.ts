import { clsx, type ClassValue } from 'clsx';
import { twMerge } from 'tailwind-merge';

// A component's own classes first, the caller's after: of two utilities that
// set the same property the later wins, so a caller can override size,
// padding or colour.
export function cn(...classes: ClassValue[]): string {
  return twMerge(clsx(classes));
}
