import { PageLoading } from '../../components';
import { DRAG_EXEMPT, dragRegion } from '../../lib/window';

// The tray window ("main").
export function TrayRoot() {
  return (
    <div data-page="tray" className="taviscor-tray-surface flex h-full flex-col">
      <header
        onMouseDown={dragRegion(DRAG_EXEMPT.tray)}
        className="flex h-14 shrink-0 items-center gap-2 border-b border-white/5 px-5"
      >
        <img src="/images/logo.png" alt="" className="h-6 w-auto" />
        <span className="text-[14px] font-semibold text-text-main">Taviscor</span>
      </header>
      <PageLoading />
    </div>
  );
}
