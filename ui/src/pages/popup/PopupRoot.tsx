import { PageLoading } from '../../components';

// The pop-up windows ("block-alert-" + id and "system-error-" + id).
export function PopupRoot() {
  return (
    <div data-page="popup" className="flex h-full flex-col bg-[var(--surface-popup)] text-white">
      <PageLoading />
    </div>
  );
}
