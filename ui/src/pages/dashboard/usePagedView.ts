// The refresh loop of a paged dashboard page (live monitoring, audits): the
// filters, page and selection the page asks for, the last view the
// application answered, and a poll that asks again every `intervalMs`.
//
// Whenever the query changes the page asks at once and restarts its timer.
// Only the latest request's answer or failure is applied (a request counter),
// so an older answer that arrives late never replaces a newer one. An answer
// moves the selection and the page to what the view chose; a failure keeps
// the last view and records its text.

import { useCallback, useEffect, useRef, useState } from 'react';

import type { PaginationView } from '../../lib/views';

export const PAGE_SIZE = 10;

export interface PagedQuery<F> {
  filters: F;
  page: number;
  selected: string | null;
}

export interface PagedViewOptions<F, V> {
  emptyFilters: F;
  // The window's selection and navigation sequence (the dashboard's state).
  windowSelection: string | null;
  navigationSequence: number;
  intervalMs: number;
  load: (query: PagedQuery<F>) => Promise<V>;
  selectedOf: (view: V) => string | null;
  paginationOf: (view: V) => PaginationView;
  // The filters to keep after `view`: the same object when nothing changes.
  filtersAfter?: (filters: F, view: V) => F;
}

export interface PagedView<F, V> {
  query: PagedQuery<F>;
  view: V | null;
  error: string | null;
  loading: boolean;
  setFilter: <K extends keyof F>(key: K, value: F[K]) => void;
  setPage: (page: number) => void;
  select: (id: string) => void;
  // Asks again now with `selected` as the selection (after a user action).
  refreshWith: (selected: string | null) => void;
}

export function usePagedView<F, V>(options: PagedViewOptions<F, V>): PagedView<F, V> {
  const { emptyFilters, windowSelection, navigationSequence, intervalMs } = options;
  const latest = useRef(options);
  latest.current = options;

  const [query, setQuery] = useState<PagedQuery<F>>(() => ({
    filters: emptyFilters,
    page: 0,
    selected: windowSelection,
  }));
  const [view, setView] = useState<V | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [loading, setLoading] = useState(false);
  const sequence = useRef(0);
  const mounted = useRef(true);

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const refresh = useCallback((asked: PagedQuery<F>) => {
    const mine = ++sequence.current;
    setLoading(true);
    const { load, selectedOf, paginationOf, filtersAfter } = latest.current;
    const isLatest = () => mounted.current && mine === sequence.current;
    load(asked).then(
      (answer) => {
        if (!isLatest()) return;
        setLoading(false);
        // The application always answers a view; anything else leaves the last one.
        if (answer === null || typeof answer !== 'object') return;
        setView(answer);
        setError(null);
        const selected = selectedOf(answer);
        const page = paginationOf(answer).page;
        setQuery((current) => {
          const filters = filtersAfter ? filtersAfter(current.filters, answer) : current.filters;
          if (current.selected === selected && current.page === page && filters === current.filters) return current;
          return { filters, page, selected };
        });
      },
      (reason) => {
        if (!isLatest()) return;
        setError(typeof reason === 'string' ? reason : String(reason));
        setLoading(false);
      },
    );
  }, []);

  // The window opened on a selection (or was sent to one again).
  const firstNavigation = useRef(true);
  useEffect(() => {
    if (firstNavigation.current) {
      firstNavigation.current = false;
      return;
    }
    if (windowSelection) setQuery((current) => ({ ...current, page: 0, selected: windowSelection }));
  }, [windowSelection, navigationSequence]);

  useEffect(() => {
    refresh(query);
    const timer = window.setInterval(() => refresh(query), intervalMs);
    return () => window.clearInterval(timer);
  }, [query, intervalMs, refresh]);

  const setFilter = useCallback(<K extends keyof F>(key: K, value: F[K]) => {
    setQuery((current) => ({ filters: { ...current.filters, [key]: value }, page: 0, selected: null }));
  }, []);
  const setPage = useCallback((page: number) => {
    setQuery((current) => ({ ...current, page, selected: null }));
  }, []);
  const select = useCallback((id: string) => {
    setQuery((current) => (current.selected === id ? current : { ...current, selected: id }));
  }, []);
  // A new query object even when nothing differs, so the effect asks again.
  const refreshWith = useCallback((selected: string | null) => {
    setQuery((current) => ({ ...current, selected }));
  }, []);

  return { query, view, error, loading, setFilter, setPage, select, refreshWith };
}
