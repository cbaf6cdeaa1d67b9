import { PageLoading } from '../../components';

// The dashboard window ("desktop").
export function DashboardRoot() {
  return (
    <div data-page="dashboard" className="taviscor-app-surface taviscor-shell flex h-full">
      <aside className="flex w-56 shrink-0 flex-col gap-2 border-r border-white/5 bg-[var(--surface-sidebar)] p-5">
        <div className="flex items-center gap-2">
          <img src="/images/logo.png" alt="" className="h-6 w-auto" />
          <span className="text-[14px] font-semibold text-text-main">Taviscor</span>
        </div>
      </aside>
      <main className="flex flex-1 flex-col">
        <PageLoading />
      </main>
    </div>
  );
}
