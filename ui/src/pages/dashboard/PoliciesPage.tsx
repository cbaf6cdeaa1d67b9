// The policies page (a placeholder until it is built).
export function PoliciesPage() {
  return <div data-dashboard-page="policies" />;
}
