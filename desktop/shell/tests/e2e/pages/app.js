// Records the events the shell sends, and shows the window once connected,
// as the application's pages do.
window.received = [];
window.taviscorHost.connected().then(async () => {
  for (const name of ['bootstrap:state', 'enrollment:state', 'desktop:navigate']) {
    await window.taviscorHost.listen(name, (event) => window.received.push({ name, payload: event.payload }));
  }
  await window.taviscorHost.currentWindow.show().catch(() => {});
}).finally(() => { document.getElementById('status').textContent = 'ready'; });
