// Shows the installer state ("delivery:state", else get_delivery_state) and
// offers the prompt's two answers.
const host = window.taviscorHost;
function show(state) {
  document.getElementById('state').textContent = JSON.stringify(state, null, 2);
  if (!state || !state.state) return;
  document.getElementById('title').textContent = state.title;
  document.getElementById('subtitle').textContent = state.subtitle;
  document.getElementById('copy').textContent = state.copy;
  document.getElementById('detail').textContent = state.detail || '';
  document.getElementById('start').hidden = !(state.state === 'ready' && state.canStart);
  document.getElementById('later').hidden = !(state.state === 'ready' && state.canDismiss);
}
host.connected().then(async () => {
  await host.listen('delivery:state', (event) => show(event.payload !== undefined ? event.payload : event));
  show(await host.invoke('get_delivery_state', {}));
  document.getElementById('start').addEventListener('click', () => host.invoke('confirm_delivery_install', {}));
  document.getElementById('later').addEventListener('click', () => host.invoke('dismiss_delivery_update', {}));
  await host.currentWindow.show().catch(() => {});
}).catch((error) => {
  document.getElementById('state').textContent = String(error);
});
