import type { ReactNode } from 'react';

import { cn } from './cn';

export interface DataColumn<Row> {
  header: string;
  cell: (row: Row) => ReactNode;
  className?: string;
}

export interface DataTableProps<Row> {
  columns: readonly DataColumn<Row>[];
  rows: readonly Row[];
  rowKey: (row: Row) => string;
  // The one row shown when there is none.
  emptyText: ReactNode;
  // A row is chosen by click, Enter or Space.
  onSelect?: (row: Row) => void;
  selectedKey?: string | null;
  // Classes of the scrolling box (its maximum height, say).
  className?: string;
}

// A table with a sticky header inside a box that scrolls.
export function DataTable<Row>({
  columns,
  rows,
  rowKey,
  emptyText,
  onSelect,
  selectedKey = null,
  className,
}: DataTableProps<Row>) {
  return (
    <div className={cn('taviscor-scrollbar overflow-auto rounded-xl border border-white/8', className)}>
      <table className="w-full border-collapse text-left text-[12px]">
        <thead className="sticky top-0 z-10 bg-[var(--surface-shell)]">
          <tr>
            {columns.map((column) => (
              <th
                key={column.header}
                scope="col"
                className={cn(
                  'border-b border-white/8 px-3 py-2 text-[10px] font-medium uppercase tracking-[0.18em] text-white/45',
                  column.className,
                )}
              >
                {column.header}
              </th>
            ))}
          </tr>
        </thead>
        <tbody>
          {rows.length === 0 ? (
            <tr>
              <td colSpan={columns.length} className="px-3 py-4 text-center text-white/45">
                {emptyText}
              </td>
            </tr>
          ) : (
            rows.map((row) => {
              const key = rowKey(row);
              const selected = key === selectedKey;
              return (
                <tr
                  key={key}
                  data-selected={selected ? 'true' : undefined}
                  aria-selected={onSelect ? selected : undefined}
                  tabIndex={onSelect ? 0 : undefined}
                  onClick={onSelect ? () => onSelect(row) : undefined}
                  onKeyDown={
                    onSelect
                      ? (event) => {
                          if (event.key === 'Enter' || event.key === ' ') {
                            event.preventDefault();
                            onSelect(row);
                          }
                        }
                      : undefined
                  }
                  className={cn(
                    'border-b border-white/5 last:border-b-0',
                    onSelect && 'cursor-pointer hover:bg-white/[0.035] focus-visible:bg-white/[0.05] focus-visible:outline-none',
                    selected && 'bg-primary/15',
                  )}
                >
                  {columns.map((column) => (
                    <td key={column.header} className={cn('px-3 py-2 align-top text-white/80', column.className)}>
                      {column.cell(row)}
                    </td>
                  ))}
                </tr>
              );
            })
          )}
        </tbody>
      </table>
    </div>
  );
}
