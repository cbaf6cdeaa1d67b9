import { Button } from './Button';
import { cn } from './cn';
import type { PaginationView } from '../lib/views';

export interface PagerProps {
  pagination: PaginationView;
  onPageChange: (page: number) => void;
  // True while a refresh is in flight: both buttons are disabled.
  disabled?: boolean;
  className?: string;
}

// "21-23 of 23", or "0 items" for an empty list.
export function pagerRange({ page, page_size, total_items }: PaginationView): string {
  if (total_items === 0) return '0 items';
  const from = page * page_size + 1;
  const to = Math.min((page + 1) * page_size, total_items);
  return `${from}-${to} of ${total_items}`;
}

// "Page 3" for the page index 2, "Page 0" when there is no page.
export function pagerPage({ page, total_pages }: PaginationView): string {
  return total_pages === 0 ? 'Page 0' : `Page ${page + 1}`;
}

// The footer of a paged list.
export function Pager({ pagination, onPageChange, disabled = false, className }: PagerProps) {
  return (
    <div data-pager="" className={cn('flex items-center justify-between gap-3 text-[11px] text-white/50', className)}>
      <span>{pagerRange(pagination)}</span>
      <div className="flex items-center gap-2">
        <Button
          variant="ghost"
          size="sm"
          disabled={disabled || !pagination.has_previous}
          onClick={() => onPageChange(pagination.page - 1)}
        >
          Prev
        </Button>
        <span>{pagerPage(pagination)}</span>
        <Button
          variant="ghost"
          size="sm"
          disabled={disabled || !pagination.has_next}
          onClick={() => onPageChange(pagination.page + 1)}
        >
          Next
        </Button>
      </div>
    </div>
  );
}
