import { DecisionPopup } from './DecisionPopup';

// The pop-up windows ("block-alert-" + id and "system-error-" + id).
export function PopupRoot() {
  return (
    <div data-page="popup" className="h-full text-white">
      <DecisionPopup />
    </div>
  );
}
