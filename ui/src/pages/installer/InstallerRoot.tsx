import { InstallerPage } from './InstallerPage';

// The installer window ("delivery-installer").
export function InstallerRoot() {
  return (
    <div data-page="installer" className="taviscor-app-surface flex h-full flex-col">
      <InstallerPage />
    </div>
  );
}
