// The frame of a paged dashboard page (live monitoring, audits) over
// `usePagedView`: the KPI row, the filters panel, the paged list with its
// pager and the detail pane of the selected row. The pages give the texts,
// the filters they offer, the rows and the detail.

import { Fragment, type ReactNode } from 'react';

import { DetailPane, EmptyState, FilterSelect, KpiCard, Pager, Panel, SectionHeader, cn } from '../../components';
import type { KpiCardView, PaginationView } from '../../lib/views';
import type { PagedView } from './usePagedView';

export interface PagedPageTexts {
  // The empty state while no view has arrived; the error text replaces its description.
  loadingTitle: string;
  loadingDescription: string;
  filtersDescription: string;
  listTitle: string;
  listDescription: string;
  // The list's data attribute ("data-audit-list").
  listAttribute: string;
  // The empty state of a list without rows.
  emptyTitle: string;
  emptyDescription: string;
  detailTitle: string;
  // The detail pane's empty state while no row is selected.
  noSelectionTitle: string;
  noSelectionDescription: string;
}

// What the page shows of one view.
export interface PagedPageContent<R> {
  kpis: KpiCardView[];
  filters: ReactNode;
  pagination: PaginationView;
  rows: R[];
  // The selected row's detail, or null when no row is selected.
  detail: ReactNode;
}

export interface PagedPageProps<F, V, R> {
  // The page's key, as the dashboard names it ("audits", "live-monitoring").
  page: string;
  paged: PagedView<F, V>;
  texts: PagedPageTexts;
  content: (view: V) => PagedPageContent<R>;
  rowId: (row: R) => string;
  renderRow: (row: R, selected: boolean, onSelect: () => void) => ReactNode;
}

export function PagedPage<F, V, R>({ page, paged, texts, content, rowId, renderRow }: PagedPageProps<F, V, R>) {
  const { view, error, loading, query } = paged;
  if (!view) {
    return (
      <div data-dashboard-page={page}>
        <EmptyState title={texts.loadingTitle} description={error ?? texts.loadingDescription} />
      </div>
    );
  }
  const shown = content(view);
  return (
    <div data-dashboard-page={page} className="flex flex-col gap-4">
      <div className="grid grid-cols-2 gap-3 xl:grid-cols-4">
        {shown.kpis.map((kpi) => (
          <KpiCard
            key={kpi.key}
            label={kpi.label}
            value={kpi.value}
            subtext={kpi.subtext}
            status={kpi.status}
            statusLabel={kpi.status_label}
            icon={kpi.icon}
          />
        ))}
      </div>
      <div className="grid min-h-[640px] gap-4 xl:grid-cols-[minmax(0,1fr)_380px]">
        <div className="flex min-w-0 flex-col gap-4">
          <Panel>
            <SectionHeader title="Filters" description={texts.filtersDescription} />
            <div className="mt-4 grid grid-cols-2 gap-3">{shown.filters}</div>
          </Panel>
          <Panel className="flex flex-1 flex-col gap-4">
            <SectionHeader
              title={texts.listTitle}
              description={texts.listDescription}
              action={<span className="text-[11px] text-white/45">{`${shown.pagination.page_size} per page`}</span>}
            />
            {shown.rows.length === 0 ? (
              <EmptyState title={texts.emptyTitle} description={texts.emptyDescription} />
            ) : (
              <ul className="m-0 flex list-none flex-col gap-2 p-0" {...{ [texts.listAttribute]: '' }}>
                {shown.rows.map((row) => {
                  const id = rowId(row);
                  return <li key={id}>{renderRow(row, id === query.selected, () => paged.select(id))}</li>;
                })}
              </ul>
            )}
            <Pager className="mt-auto" pagination={shown.pagination} onPageChange={paged.setPage} disabled={loading} />
          </Panel>
        </div>
        <DetailPane title={texts.detailTitle}>
          {shown.detail ?? <EmptyState title={texts.noSelectionTitle} description={texts.noSelectionDescription} />}
        </DetailPane>
      </div>
    </div>
  );
}

// One filter of the page's query: the chosen value and a change that starts
// again on the first page.
export function PagedFilter<F extends Record<keyof F, string>, V>({
  paged,
  label,
  filter,
  options,
}: {
  paged: PagedView<F, V>;
  label: string;
  filter: keyof F;
  options: readonly string[];
}) {
  return (
    <FilterSelect
      label={label}
      value={paged.query.filters[filter]}
      options={options}
      onChange={(value) => paged.setFilter(filter, value as F[keyof F])}
    />
  );
}

// One row of a paged list: a button with the accent rail on its left, the
// row's icon, its title over "first <separator> second", the badge on the
// right and the footer's parts between dots.
export function PagedRow({
  rowAttribute,
  selected,
  onSelect,
  railClass,
  icon,
  title,
  subtitle,
  badge,
  footer,
}: {
  // The row's data attribute and value ("data-audit-id", the audit id).
  rowAttribute: [string, string];
  selected: boolean;
  onSelect: () => void;
  railClass: string;
  icon: ReactNode;
  title: string;
  subtitle: [string, string, string];
  badge: ReactNode;
  footer: string[];
}) {
  const [first, separator, second] = subtitle;
  return (
    <button
      type="button"
      {...{ [rowAttribute[0]]: rowAttribute[1] }}
      aria-pressed={selected}
      onClick={onSelect}
      className={cn(
        'relative flex w-full items-start gap-3 overflow-hidden rounded-[14px] border border-white/5 bg-white/[0.02] py-3 pl-4 pr-3 text-left',
        'transition-colors hover:border-white/12 hover:bg-white/[0.035]',
        selected && 'border-[#6366f1]/40 bg-[#6366f1]/10 hover:border-[#6366f1]/40 hover:bg-[#6366f1]/10',
      )}
    >
      <span aria-hidden="true" className={cn('absolute inset-y-0 left-0 w-[3px] opacity-70', railClass)} />
      <span className="flex size-7 shrink-0 items-center justify-center rounded-lg border border-white/8 bg-white/5">
        {icon}
      </span>
      <span className="flex min-w-0 flex-1 flex-col gap-1">
        <span className="flex items-start justify-between gap-3">
          <span className="flex min-w-0 flex-col">
            <span className="truncate text-[12px] font-medium text-white">{title}</span>
            <span className="truncate text-[11px] text-white/55">
              {first}
              <span aria-hidden="true" className="px-1.5 text-white/30">
                {separator}
              </span>
              {second}
            </span>
          </span>
          {badge}
        </span>
        <span data-row-footer="" className="truncate text-[10px] uppercase tracking-[0.16em] text-white/35">
          {footer.map((part, index) => (
            <Fragment key={index}>
              {index > 0 && (
                <span aria-hidden="true" className="px-1.5">
                  •
                </span>
              )}
              {part}
            </Fragment>
          ))}
        </span>
      </span>
    </button>
  );
}

// A captioned value of a detail pane.
export function Tile({ label, value }: { label: string; value: string }) {
  return (
    <div className="min-w-0 rounded-[14px] border border-white/5 bg-white/[0.03] p-3">
      <p className="m-0 text-[10px] uppercase tracking-[0.2em] text-white/45">{label}</p>
      <p className="m-0 mt-1 break-words text-[13px] font-medium text-white">{value}</p>
    </div>
  );
}
